#include "blob_buffer.h"

#include "blob_file_testing.h"

namespace ostrim::testkit {
namespace {

TEST_F(BlobFileTest, SavingOverAChainReusesItsBlocksAndFreesOrAppendsTheRest) {
    const struct {
        size_t Size;
        std::vector<int32_t> Chain;
        int32_t FreeHead, FreeNext, BlockCount;
    } cases[] = {
        {600, {1, 2}, 3, 0, 3},
        {1000, {1, 2, 3}, 0, 0, 3},
        {1500, {1, 2, 3, 4}, 0, 0, 4},
        {494, {1}, 3, 2, 3},  // freed in chain order: the last block heads the free chain
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        auto file = Create();
        TBlobBuffer buffer(*file, nullptr);
        buffer.SetSize(1000);
        std::memcpy(buffer.GetData(), Bytes(1000).data(), 1000);
        buffer.Save(1);
        const std::string value = Bytes(c.Size, 9);
        buffer.SetSize(int32_t(c.Size));
        std::memcpy(buffer.GetData(), value.data(), c.Size);
        buffer.Save(2);
        EXPECT_FALSE(buffer.IsModified());
        EXPECT_EQ(buffer.GetBlobId(), 2);
        EXPECT_EQ(Chain(*file, buffer.GetFirstBlock()), c.Chain);
        EXPECT_EQ(file->GetFreeBlockHead(), c.FreeHead);
        EXPECT_EQ(file->GetBlockCount(), c.BlockCount);
        Persist(*file);
        EXPECT_EQ(StoredBlock(1).TotalLength, int32_t(c.Size));
        EXPECT_EQ(StoredBlock(c.Chain.back()).NextBlock, 0);
        if (c.FreeHead != 0) {
            EXPECT_EQ(StoredBlock(c.FreeHead).NextBlock, c.FreeNext);
        }
        file->ClearBlockCache();
        EXPECT_EQ(LoadValue(*file, 1, 2), value);
        EXPECT_EQ(ErrorCodeOf([&] { LoadValue(*file, 1, 1); }), OSTRIM_KEYORRECDELETED);
    }
}

TEST_F(BlobFileTest, ASaveAfterShrinkingTakesTheFreedBlockBack) {
    auto file = Create();
    TBlobBuffer buffer(*file, nullptr);
    buffer.SetSize(1000);
    buffer.Save(1);
    buffer.SetSize(600);
    buffer.Save(2);
    buffer.SetSize(1500);
    buffer.Save(3);
    EXPECT_EQ(Chain(*file, 1), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(file->GetFreeBlockHead(), 0);
}

TEST_F(BlobFileTest, ASaveOverAChainAnotherValueOwnsChangesNeither) {
    auto file = Create();
    const std::string a = Bytes(1000, 1), b = Bytes(1200, 2);
    TBlobBuffer stale(*file, nullptr);
    stale.SetSize(1000);
    std::memcpy(stale.GetData(), a.data(), 1000);
    stale.Save(1);
    // The value is freed elsewhere and its blocks go to another one; this buffer still
    // holds the old reference.
    {
        TBlobBuffer other(*file, nullptr);
        other.SetBlobId(1);
        other.SetFirstBlock(1);
        other.FreeBlocks();
    }
    const int32_t bFirst = SaveValue(*file, b, 2);
    EXPECT_EQ(Chain(*file, bFirst), (std::vector<int32_t>{3, 2, 1}));
    Persist(*file);
    const std::string before = ReadWholeFile(Path());
    stale.SetSize(1500);
    EXPECT_EQ(ErrorCodeOf([&] { stale.Save(3); }), OSTRIM_KEYORRECDELETED);
    EXPECT_EQ(ErrorCodeOf([&] { stale.FreeBlocks(); }), OSTRIM_KEYORRECDELETED);
    Persist(*file);
    EXPECT_EQ(ReadWholeFile(Path()), before);
    EXPECT_EQ(LoadValue(*file, bFirst, 2), b);
}

TEST_F(BlobFileTest, ASaveOverAChainCrossLinkedIntoAnotherValueWritesNothing) {
    auto file = Create();
    const std::string a = Bytes(1000, 1), b = Bytes(300, 2);
    const int32_t aFirst = SaveValue(*file, a, 1);
    const int32_t bFirst = SaveValue(*file, b, 2);
    ASSERT_EQ(bFirst, 4);
    Damage(*file, 2, [](TBlock& block) { block.SetNextBlock(4); });
    const std::string before = ReadWholeFile(Path());
    for (const size_t size : {size_t(100), size_t(1000), size_t(2000)}) {
        SCOPED_TRACE(size);
        TBlobBuffer buffer(*file, nullptr);
        buffer.SetBlobId(1);
        buffer.SetFirstBlock(aFirst);
        buffer.SetSize(int32_t(size));
        EXPECT_EQ(ErrorCodeOf([&] { buffer.Save(9); }), OSTRIM_KEYORRECDELETED);
        EXPECT_EQ(ErrorCodeOf([&] { buffer.FreeBlocks(); }), OSTRIM_KEYORRECDELETED);
        Persist(*file);
        EXPECT_EQ(ReadWholeFile(Path()), before);
    }
    EXPECT_EQ(LoadValue(*file, bFirst, 2), b);
    EXPECT_EQ(StoredBlock(1).Payload, a.substr(0, 494));
    EXPECT_EQ(StoredBlock(2).Payload, a.substr(494, 494));
}

TEST_F(BlobFileTest, LoadingAReplacedValueFailsBeforeAnyByteIsCopied) {
    auto file = Create();
    const int32_t first = SaveValue(*file, Bytes(1000), 5);
    TBlobBuffer buffer(*file, nullptr);
    buffer.SetBlobId(4);
    buffer.SetFirstBlock(first);
    buffer.SetSize(10);
    EXPECT_EQ(ErrorCodeOf([&] { buffer.Load(); }), OSTRIM_KEYORRECDELETED);
    EXPECT_EQ(buffer.GetSize(), 10);
    EXPECT_TRUE(buffer.IsModified());
    EXPECT_EQ(std::count(buffer.GetData(), buffer.GetData() + 10, 0), 10);
}

TEST_F(BlobFileTest, DamagedChainsFailToLoadWithTheirCodes) {
    const struct {
        const char* Name;
        int32_t Block;
        std::function<void(TBlock&)> Damage;
        uint16_t Error;
    } cases[] = {
        {"cut chain", 2, [](TBlock& b) { b.SetNextBlock(0); }, OSTRIM_ENDOFBLOB},
        {"short block", 2, [](TBlock& b) { b.SetBytesUsed(400); }, OSTRIM_ENDOFBLOB},
        {"foreign block", 3, [](TBlock& b) { b.SetBlobId(8); }, OSTRIM_KEYORRECDELETED},
        {"self-loop", 2, [](TBlock& b) { b.SetNextBlock(2); }, OSTRIM_MEMOCORRUPT},
        {"pointer out of range", 2, [](TBlock& b) { b.SetNextBlock(9); }, OSTRIM_MEMOCORRUPT},
        {"negative pointer", 2, [](TBlock& b) { b.SetNextBlock(-3); }, OSTRIM_MEMOCORRUPT},
        {"length past the file", 1, [](TBlock& b) { b.SetTotalLength(2000000000); },
         OSTRIM_ENDOFBLOB},
        {"negative length", 1, [](TBlock& b) { b.SetTotalLength(-1); }, OSTRIM_ENDOFBLOB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto file = Create();
        const int32_t first = SaveValue(*file, Bytes(1400), 7);
        Damage(*file, c.Block, c.Damage);
        EXPECT_EQ(ErrorCodeOf([&] { LoadValue(*file, first, 7); }), c.Error);
        file->Close();
    }
}

TEST_F(BlobFileTest, LoadingRestartsAfterAReloadButNotForEver) {
    auto file = Create();
    const std::string value = Bytes(5000);
    const int32_t first = SaveValue(*file, value, 2);
    Persist(*file);
    file->ClearBlockCache();
    TReloadingCursor twice(2);
    EXPECT_EQ(LoadValue(*file, first, 2, &twice), value);
    EXPECT_EQ(twice.calls, 2 + 1 + 1);  // two reloads, then the first run and one more run
    file->ClearBlockCache();
    TReloadingCursor always(-1);
    EXPECT_EQ(ErrorCodeOf([&] { LoadValue(*file, first, 2, &always); }), OSTRIM_LOCKTIMEOUT);
    EXPECT_EQ(always.calls, TBlobBuffer::kMaxLoadRestarts + 1);
}

// A load copies a value out of its reads without taking the blocks into the cache: the
// first block alone, then what the chain still needs, 128 blocks of 512 at a time.
TEST_F(BlobFileTest, ALoadReadsWhatTheChainNeedsAndLeavesTheCacheAlone) {
    const struct {
        int32_t Blocks;
        int Reads;
    } cases[] = {{1, 1}, {2, 2}, {129, 2}, {130, 3}, {300, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Blocks);
        auto file = Create();
        const std::string value = Bytes(size_t(c.Blocks) * 494 - 3, c.Blocks);
        const int32_t first = SaveValue(*file, value, 4);
        Persist(*file);
        file->ClearBlockCache();
        TReloadingCursor reads(0);
        EXPECT_EQ(LoadValue(*file, first, 4, &reads), value);
        EXPECT_EQ(reads.calls, c.Reads);
        EXPECT_EQ(file->GetCachedBlockCount(), 0u);
        file->Close();
    }
}

// Values loaded one after the other in block order, as a walk in record order over appended
// values meets them, come out of shared reads: once a value starts right after the last
// block viewed, a read takes as many blocks as the file has (up to 128 of 512), not just
// the chain's. Loads in any other order read each chain on its own.
TEST_F(BlobFileTest, ValuesLoadedInBlockOrderShareTheirReads) {
    constexpr int kValues = 10;
    const struct {
        const char* Name;
        std::vector<int> Order;
        int Reads;
    } cases[] = {
        // The first value alone (first block, then the rest), then one read for all others.
        {"in block order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3},
        {"backwards", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 2 * kValues},
        {"every other one", {0, 2, 4, 6, 8, 1, 3, 5, 7, 9}, 2 * kValues},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto file = Create();
        std::vector<std::string> values;
        std::vector<int32_t> firsts;
        for (int i = 0; i < kValues; ++i) {
            values.push_back(Bytes(5 * 494 - i, i));
            firsts.push_back(SaveValue(*file, values.back(), i + 1));
        }
        Persist(*file);
        file->ClearBlockCache();
        TReloadingCursor reads(0);
        for (int i : c.Order)
            EXPECT_EQ(LoadValue(*file, firsts[size_t(i)], i + 1, &reads), values[size_t(i)]);
        EXPECT_EQ(reads.calls, c.Reads);
        EXPECT_EQ(file->GetCachedBlockCount(), 0u);
        file->Close();
        std::filesystem::remove(Path());
    }
}

// A read that goes on past a chain may reach blocks only the cache holds, beyond the end
// of the file: it takes what the file has, and every block the cache holds, written or
// not, is loaded from the cache rather than from that read.
TEST_F(BlobFileTest, ALoadReadingOnPastItsChainStillSeesUnsavedBlocks) {
    auto file = Create();
    const std::string a = Bytes(1000, 1), b = Bytes(1000, 2), c = Bytes(3000, 3);
    const std::string newB = Bytes(1000, 4);
    const int32_t aFirst = SaveValue(*file, a, 1);
    const int32_t bFirst = SaveValue(*file, b, 2);
    Persist(*file);
    file->ClearBlockCache();
    // Appended in the cache only: the file ends after b.
    const int32_t cFirst = SaveValue(*file, c, 3);
    ASSERT_EQ(file->GetSize(), 512 + 6 * 512);

    TReloadingCursor reads(0);
    EXPECT_EQ(LoadValue(*file, aFirst, 1, &reads), a);
    EXPECT_EQ(LoadValue(*file, bFirst, 2, &reads), b);
    EXPECT_EQ(LoadValue(*file, cFirst, 3, &reads), c);
    // b rewritten in the cache after the read that took it in.
    {
        TBlobBuffer buffer(*file, nullptr);
        buffer.SetBlobId(2);
        buffer.SetFirstBlock(bFirst);
        buffer.SetSize(int32_t(newB.size()));
        std::memcpy(buffer.GetData(), newB.data(), newB.size());
        buffer.Save(5);
    }
    EXPECT_EQ(LoadValue(*file, aFirst, 1, &reads), a);
    EXPECT_EQ(LoadValue(*file, bFirst, 5, &reads), newB);
    EXPECT_EQ(ErrorCodeOf([&] { LoadValue(*file, bFirst, 2, &reads); }), OSTRIM_KEYORRECDELETED);
    // Written out and gone from the cache: read afresh, never the read from before.
    Persist(*file);
    file->ClearBlockCache();
    EXPECT_EQ(LoadValue(*file, bFirst, 5, &reads), newB);
    EXPECT_EQ(LoadValue(*file, cFirst, 3, &reads), c);
}

// What a load copies is what the cache holds when it holds the block, and never an older
// read of a block that has been written since.
TEST_F(BlobFileTest, ALoadSeesUnsavedBlocksAndNeverAnEarlierReadOfThem) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        auto file = Create(512, encrypted);
        const std::string before = Bytes(5000, 1), after = Bytes(5000, 2);
        const int32_t first = SaveValue(*file, before, 3);
        const int32_t other = SaveValue(*file, Bytes(494 * 80), 4);
        Persist(*file);
        file->ClearBlockCache();
        ASSERT_EQ(LoadValue(*file, first, 3), before);

        // The same chain rewritten in the cache, not yet in the file.
        {
            TBlobBuffer buffer(*file, nullptr);
            buffer.SetBlobId(3);
            buffer.SetFirstBlock(first);
            buffer.SetSize(5000);
            std::memcpy(buffer.GetData(), after.data(), after.size());
            buffer.Save(3);
            ASSERT_EQ(buffer.GetFirstBlock(), first);
        }
        EXPECT_EQ(LoadValue(*file, first, 3), after);
        // Written out and pushed out of the cache by another value's blocks, all but the
        // first: the others are read afresh.
        Persist(*file);
        ASSERT_EQ(Chain(*file, other).size(), 80u);
        TBlock* head = nullptr;
        ASSERT_TRUE(file->GetBlock(nullptr, first, false, 1, head));
        file->ReleaseBlock(head);
        EXPECT_EQ(LoadValue(*file, first, 3), after);
        file->Close();
        std::filesystem::remove(Path());
    }
}

TEST_F(BlobFileTest, SizeChangesKeepTheFrontAndZeroWhatIsAdded) {
    auto file = Create();
    TBlobBuffer buffer(*file, nullptr);
    buffer.SetSize(5000);
    std::memset(buffer.GetData(), 'x', 5000);
    buffer.SetSize(10);
    buffer.SetSize(9000);
    EXPECT_EQ(std::count(buffer.GetData(), buffer.GetData() + 10, 'x'), 10);
    EXPECT_EQ(std::count(buffer.GetData() + 10, buffer.GetData() + 9000, 0), 8990);
    buffer.KeepOldValue();
    buffer.GetData()[0] = 'y';
    EXPECT_EQ(buffer.GetOldSize(), 9000);
    EXPECT_EQ(buffer.GetOldData()[0], 'x');
    buffer.SetSize(0);
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(ErrorCodeOf([&] { buffer.SetSize(-1); }), OSTRIM_INVALIDBLOBLEN);
}

TEST_F(BlobFileTest, ReservedRoomKeepsTheValueAndLaterGrowthStillZeroes) {
    auto file = Create();
    TBlobBuffer buffer(*file, nullptr);
    buffer.SetSize(100);
    std::memset(buffer.GetData(), 'x', 100);
    buffer.SetSize(20);
    buffer.Reserve(50000, 60000);
    EXPECT_EQ(buffer.GetSize(), 20);
    const uint8_t* room = buffer.GetData();
    buffer.SetSize(40000);  // inside the room: not moved, and zero past the old size
    EXPECT_EQ(buffer.GetData(), room);
    EXPECT_EQ(std::count(buffer.GetData(), buffer.GetData() + 20, 'x'), 20);
    EXPECT_EQ(std::count(buffer.GetData() + 20, buffer.GetData() + 40000, 0), 39980);
    // Past the room it grows by more than was asked, up to the limit.
    buffer.Reserve(50001 + 4096, 60000);
    room = buffer.GetData();
    buffer.SetSize(60000);
    EXPECT_EQ(buffer.GetData(), room);
    EXPECT_EQ(std::count(buffer.GetData() + 40000, buffer.GetData() + 60000, 0), 20000);
}

TEST_F(BlobFileTest, AnEmptyValueIsNeverWrittenAndFreeingReturnsEveryBlock) {
    auto file = Create();
    TBlobBuffer buffer(*file, nullptr);
    buffer.Save(1);
    EXPECT_EQ(buffer.GetFirstBlock(), 0);
    EXPECT_EQ(file->GetBlockCount(), 0);
    buffer.SetSize(1000);
    buffer.Save(1);
    buffer.FreeBlocks();
    EXPECT_EQ(buffer.GetFirstBlock(), 0);
    EXPECT_EQ(file->GetFreeBlockHead(), 3);
    EXPECT_EQ(Chain(*file, 3), (std::vector<int32_t>{3, 2, 1}));
    buffer.Load();
    EXPECT_EQ(buffer.GetSize(), 0);
}

}  // namespace
}  // namespace ostrim::testkit
