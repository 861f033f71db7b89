/*
 * Exercises TBlobFile against real files: the stored layout, the free chain, scrambling, header
 * checks, locks, caching, flushing and change detection. Values go in through SaveValue and are
 * written out by Persist; the tests then compare the raw bytes, or reopen the file and load the
 * value again. Damage is made either through cached blocks or in the raw bytes before a new handle
 * opens them. With the usual 512-byte blocks a header of 512 bytes comes first, blocks count from
 * 1, and each has 18 bytes of its own header and 494 of payload.
 */
#include "blob_file.h"

#include "blob_file_testing.h"
#include "test_file_layers.h"

namespace ostrim::testkit {
namespace {

// CreateFile alone puts nothing on disk; the header bytes appear with WriteHeader. The fields end
// before offset 18 and the rest of the 512 bytes is zero.
TEST_F(BlobFileTest, NewFileIsEmptyUntilItsHeaderIsWritten) {
    auto file = NewHandle();
    file->CreateFile();
    EXPECT_EQ(ReadWholeFile(Path()).size(), 0u);
    file->WriteHeader(false);
    const std::string raw = ReadWholeFile(Path());
    ASSERT_EQ(raw.size(), 512u);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data());
    EXPECT_EQ(LoadLE<int32_t>(p + bh::ChangeCount), 1);
    EXPECT_EQ(p[bh::Version], 5);
    EXPECT_EQ(LoadLE<int32_t>(p + bh::FreeBlockHead), 0);
    EXPECT_EQ(LoadLE<int32_t>(p + bh::NextBlockNumber), 1);
    EXPECT_EQ(std::count(raw.begin() + 18, raw.end(), '\0'), 512 - 18);
    // Blocks count from 1, so block 1 starts right after the header and block 0 can mean none.
    EXPECT_EQ(file->BlockOffset(1), 512);
}

// Another process may have left any counter: bumping it wraps, at the largest signed value
// and at the largest unsigned one alike.
TEST_F(BlobFileTest, ChangeCounterWrapsFromAnyValue) {
    // Written is the counter after WriteHeader(true), Marked after the MarkHeaderChanged that
    // follows. From 0xFFFFFFFF the steps are 0 and 1.
    const struct {
        uint32_t Stored, Written, Marked;
    } cases[] = {
        {0x7FFFFFFFu, 0x80000000u, 0x80000001u},
        {0xFFFFFFFFu, 0u, 1u},
        {0xFFFFFFFEu, 0xFFFFFFFFu, 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored);
        Create()->Close();
        std::string raw = ReadWholeFile(Path());
        StoreLE<uint32_t>(raw.data() + bh::ChangeCount, c.Stored);
        WriteWholeFile(Path(), raw);
        auto file = NewHandle();
        file->Open();
        // Compared as unsigned, since values from 0x80000000 up would be negative as signed ones.
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Stored);
        EXPECT_TRUE(file->WriteHeader(true));
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Written);
        EXPECT_EQ(LoadLE<uint32_t>(ReadWholeFile(Path()).data() + bh::ChangeCount), c.Written);
        file->MarkHeaderChanged();
        EXPECT_EQ(uint32_t(file->GetChangeCount()), c.Marked);
        file->Close();
    }
}

// 1000 bytes split into 494 + 494 + 12. The first block alone carries the total length, and the
// links run both ways with 0 at either end.
TEST_F(BlobFileTest, ThousandBytesTakeThreeBlocksWithTheLengthInTheFirst) {
    auto file = Create();
    const std::string value = Bytes(1000);
    const int32_t first = SaveValue(*file, value, 7);
    Persist(*file);
    ASSERT_EQ(ReadWholeFile(Path()).size(), 512u + 3 * 512);
    const struct {
        int32_t Prior, Next;
        uint16_t Used;
        int32_t Total;
    } expected[] = {{0, 2, 494, 1000}, {1, 3, 494, 0}, {2, 0, 12, 0}};
    for (int32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const TStoredBlock b = StoredBlock(n);
        EXPECT_EQ(b.PriorBlock, expected[n - 1].Prior);
        EXPECT_EQ(b.NextBlock, expected[n - 1].Next);
        EXPECT_EQ(b.BytesUsed, expected[n - 1].Used);
        EXPECT_EQ(b.TotalLength, expected[n - 1].Total);
        EXPECT_EQ(b.BlobId, 7);
        // Block n holds the value from (n - 1) * 494 on: block 3 starts at byte 988 and holds the
        // last 12.
        EXPECT_EQ(b.Payload, value.substr(size_t(n - 1) * 494, expected[n - 1].Used));
    }
    EXPECT_EQ(first, 1);
    // Reopening makes the block count and the value come from the file and not from what the
    // handle remembers.
    file->Close();
    file->Open();
    EXPECT_EQ(file->GetBlockCount(), 3);
    EXPECT_EQ(LoadValue(*file, first, 7), value);
}

// A freed block becomes the head and points to the head before it, so freeing 7, 8 and 9 gives 9,
// 8, 7, 0. Allocation takes from the head, and once the chain is empty it extends the file, here
// with block 10.
TEST_F(BlobFileTest, FreeChainHandsBlocksBackLastFreedFirst) {
    auto file = Create();
    for (int i = 0; i < 9; ++i) {
        TBlock* b = nullptr;
        ASSERT_TRUE(file->AllocateBlock(nullptr, b));
        file->ReleaseBlock(b);
    }
    for (int32_t n : {7, 8, 9}) {
        TBlock* b = nullptr;
        file->GetBlock(nullptr, n, false, 1, b);
        file->FreeBlock(b);
        file->ReleaseBlock(b);
    }
    Persist(*file);
    EXPECT_EQ(file->GetFreeBlockHead(), 9);
    EXPECT_EQ(StoredBlock(9).NextBlock, 8);
    EXPECT_EQ(StoredBlock(8).NextBlock, 7);
    EXPECT_EQ(StoredBlock(7).NextBlock, 0);
    std::vector<int32_t> handedOut;
    for (int i = 0; i < 4; ++i) {
        TBlock* b = nullptr;
        ASSERT_TRUE(file->AllocateBlock(nullptr, b));
        handedOut.push_back(b->GetBlockNumber());
        // A block taken from the free chain must lose its link, or the value stored in it would
        // run on into free blocks.
        EXPECT_EQ(b->GetNextBlock(), 0);
        file->ReleaseBlock(b);
    }
    EXPECT_EQ(handedOut, (std::vector<int32_t>{9, 8, 7, 10}));
    EXPECT_EQ(file->GetFreeBlockHead(), 0);
}

TEST_F(BlobFileTest, AFreeChainThatLoopsOrLeavesTheFileIsNeverFollowed) {
    // The file has three blocks: 3 is the freed block itself, 99 lies past the end and -1 is no
    // block number.
    for (int32_t link : {3, 99, -1}) {
        SCOPED_TRACE(link);
        auto file = Create();
        SaveValue(*file, Bytes(1000), 1);
        TBlock* b = nullptr;
        file->GetBlock(nullptr, 3, false, 1, b);
        file->FreeBlock(b);
        // Set after FreeBlock, which writes the link itself and would replace the damage.
        b->SetNextBlock(link);
        file->ReleaseBlock(b);
        TBlock* got = nullptr;
        EXPECT_EQ(ErrorCodeOf([&] { file->AllocateBlock(nullptr, got); }), OSTRIM_MEMOCORRUPT);
        // A failed allocation must not leave the caller holding a block.
        EXPECT_EQ(got, nullptr);
        file->Close();
    }
}

// 600 bytes fill block 1 with 494 and put 106 into block 2. The file header is unscrambled as one
// piece of 512 bytes, a block as two pieces, its header and its payload.
TEST_F(BlobFileTest, EncryptedFileScramblesTheHeaderWholeAndEachBlockInTwoParts) {
    auto file = Create(512, true);
    const std::string value = Bytes(600, 3);
    SaveValue(*file, value, 42);
    Persist(*file);
    const std::string raw = ReadWholeFile(Path());
    ASSERT_EQ(raw.size(), 512u + 2 * 512);

    std::string header = raw.substr(0, 512);
    UnscrambleBlock(header.data(), 512, FileContentSeeds);
    const uint8_t* h = reinterpret_cast<const uint8_t*>(header.data());
    EXPECT_EQ(h[bh::Version], 5);
    EXPECT_EQ(LoadLE<int32_t>(h + bh::NextBlockNumber), 3);
    // The byte on disk must differ from the plain version, or the header would not have been
    // scrambled.
    EXPECT_NE(raw[bh::Version], 5);

    // The header and the payload each start the scrambler's stream afresh.
    const TStoredBlock second = StoredBlock(2, 512, true);
    EXPECT_EQ(second.PriorBlock, 1);
    EXPECT_EQ(second.BlobId, 42);
    EXPECT_EQ(second.BytesUsed, 106);
    EXPECT_EQ(second.Payload, value.substr(494));
    // Skips the file header, block 1 and the 18 header bytes of block 2, so offset 1042.
    // Unscrambling from there gives plain text only if the stream restarts at the payload.
    std::string payload = raw.substr(512 + 512 + 18, 106);
    EXPECT_NE(payload, value.substr(494));
    UnscrambleBlock(payload.data(), 106, FileContentSeeds);
    EXPECT_EQ(payload, value.substr(494));

    file->Close();
    file->Open();
    EXPECT_EQ(LoadValue(*file, 1, 42), value);
    // Read as plain, the same file is not a BLOB file of this version.
    auto plain = NewHandle(512, false);
    // Without unscrambling, the version byte does not read as 5, so a wrong encryption setting
    // shows up as an old version.
    EXPECT_EQ(ErrorCodeOf([&] { plain->Open(); }), OSTRIM_OLDVERSION);
}

TEST_F(BlobFileTest, ABlockSizeWithoutRoomForDataIsRefusedWhenTheFileOpens) {
    {
        auto file = Create();
        file->Close();
    }
    // 18 leaves no payload at all, and 19 would leave one byte but is still under the minimum.
    // 65536 is the first size above the upper bound.
    for (uint32_t size : {1u, 10u, 18u, 19u, 63u, 65536u, 70000u}) {
        SCOPED_TRACE(size);
        auto file = NewHandle(size);
        EXPECT_EQ(ErrorCodeOf([&] { file->Open(); }), OSTRIM_HEADERCORRUPT);
        // The refused open has to let the file go again, not leave a half-open handle.
        EXPECT_FALSE(file->IsOpen());
        EXPECT_EQ(ErrorCodeOf([&] { file->CheckHeader(); }), OSTRIM_HEADERCORRUPT);
    }
    // Creating and verifying check the block size before they touch the file, since both depend on
    // it.
    for (uint32_t size : {18u, 65536u}) {
        auto file = NewHandle(size);
        EXPECT_EQ(ErrorCodeOf([&] { file->CreateFile(); }), OSTRIM_HEADERCORRUPT);
        EXPECT_EQ(ErrorCodeOf([&] { file->VerifyFile({}, true); }), OSTRIM_HEADERCORRUPT);
    }
    EXPECT_EQ(ReadWholeFile(Path()).size(), 512u);  // the refused create cut nothing
    // A size of 0 stands for the default of 512, which leaves 512 - 18 = 494 bytes of payload.
    auto file = NewHandle(0);
    file->Open();
    EXPECT_EQ(file->GetBlockSize(), 512u);
    EXPECT_EQ(file->GetPayloadSize(), 494);
}

// The sound file has 3 blocks, so its next block number is 4 and a free head of 4 is just past the
// last block. INT32_MIN is there because subtracting one from it would overflow.
TEST_F(BlobFileTest, DamagedHeaderCountersAreRefusedByTheHeaderCheck) {
    const struct {
        size_t Offset;
        int32_t Value;
        uint16_t Error;
    } cases[] = {
        {bh::NextBlockNumber, 0, OSTRIM_HEADERCORRUPT},
        {bh::NextBlockNumber, -5, OSTRIM_HEADERCORRUPT},
        {bh::NextBlockNumber, INT32_MIN, OSTRIM_HEADERCORRUPT},
        {bh::FreeBlockHead, 4, OSTRIM_HEADERCORRUPT},
        {bh::FreeBlockHead, -1, OSTRIM_HEADERCORRUPT},
        {bh::Version, 4, OSTRIM_OLDVERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        {
            auto file = Create();
            SaveValue(*file, Bytes(1000), 1);
            Persist(*file);
        }
        std::string raw = ReadWholeFile(Path());
        // The version is one byte; storing four there would overwrite the bytes after it and test
        // more than the version.
        if (c.Offset == bh::Version) {
            raw[bh::Version] = char(c.Value);
        } else {
            StoreLE(raw.data() + c.Offset, c.Value);
        }
        WriteWholeFile(Path(), raw);
        auto file = NewHandle();
        // A wrong version is refused by the open itself; damaged counters by the check
        // that the first cursor runs, so that a repair can still open the file.
        EXPECT_EQ(ErrorCodeOf([&] {
                      file->Open();
                      file->CheckHeader();
                  }),
                  c.Error);
    }
}

// Three blocks exist, so 4 is the next number. GetBlock would extend the file with it, which is
// why 5 is the first number refused. GetBlockForOverwrite does not extend the file and refuses 4
// as well.
TEST_F(BlobFileTest, BlockNumbersOutsideTheFileAreRefused) {
    auto file = Create();
    SaveValue(*file, Bytes(1000), 1);
    TBlock* b = nullptr;
    for (int32_t n : {0, -1, 5}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ErrorCodeOf([&] { file->GetBlock(nullptr, n, true, 4, b); }), OSTRIM_MEMOCORRUPT);
        EXPECT_EQ(b, nullptr);
    }
    EXPECT_EQ(ErrorCodeOf([&] { file->GetBlockForOverwrite(4); }), OSTRIM_MEMOCORRUPT);
}

TEST_F(BlobFileTest, AppendingPastTheFileLimitIsTableFull) {
    // With 65535-byte blocks the 4000000000-byte limit falls after block 61036.
    {
        auto file = Create(65535);
        file->Close();
    }
    std::string raw = ReadWholeFile(Path());
    // The header claims the blocks, so the test gets near the limit without writing 4 GB. 512 +
    // 61036 * 65535 is 3999994772 and still fits; one more block would make 4000060307.
    StoreLE<int32_t>(raw.data() + bh::NextBlockNumber, 61036);
    WriteWholeFile(Path(), raw);
    auto file = NewHandle(65535);
    file->Open();
    TBlock* b = nullptr;
    // Asking for the next block number appends that block and moves the number on to 61037.
    ASSERT_TRUE(file->GetBlock(nullptr, 61036, false, 1, b));
    file->ReleaseBlock(b);
    EXPECT_EQ(ErrorCodeOf([&] { file->GetBlock(nullptr, 61037, false, 1, b); }), OSTRIM_TABLEFULL);
    // The refused append must not move the counter.
    EXPECT_EQ(file->GetNextBlockNumber(), 61037);
}

// The cache limit is Bytes / BlockSize, capped by Limit and at least 1: 32768 / 512 = 64, or 10
// where Limit is 10. The expected read-ahead matches 16384 / BlockSize, also at least 1, and does
// not change with the two settings.
TEST_F(BlobFileTest, ReadAheadAndCacheLimitFollowTheBlockSize) {
    const struct {
        uint32_t BlockSize, Bytes, Limit;
        int32_t ReadAhead;
        size_t CacheLimit;
    } cases[] = {
        {512, 32768, 8192, 32, 64}, {4096, 32768, 8192, 4, 8},
        {65535, 32768, 8192, 1, 1},  // the budget holds no block: one block, not 8192
        {32769, 32768, 8192, 1, 1}, {16384, 32768, 8192, 1, 2},
        {512, 32768, 10, 32, 10},   {512, 0, 8192, 32, 1},
        {512, 32768, 0, 32, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.BlockSize);
        // Both settings are in place before the file is created, so that its limits are worked out
        // from them.
        owner.Settings.BlockCacheBytes = c.Bytes;
        owner.Settings.BlockCacheLimit = c.Limit;
        auto file = Create(c.BlockSize);
        EXPECT_EQ(file->GetReadAheadCount(), c.ReadAhead);
        EXPECT_EQ(file->GetCacheLimit(), c.CacheLimit);
        file->Close();
    }
}

TEST_F(BlobFileTest, MissesReadAheadAndAReloadReportsFalse) {
    auto file = Create();
    // Exactly 40 full blocks, which makes block 40 the last one.
    const int32_t first = SaveValue(*file, Bytes(494 * 40), 3);
    Persist(*file);
    file->ClearBlockCache();
    TBlock* b = nullptr;
    ASSERT_TRUE(file->GetBlock(nullptr, first, true, 10, b));
    file->ReleaseBlock(b);
    EXPECT_EQ(file->GetCachedBlockCount(), 10u);  // the blocks wanted, not the whole read-ahead
    // The cursor asks for one reload. GetBlock then returns false without a block, and the caller
    // has to start again because what it knew of the file may be out of date; the second call goes
    // through.
    TReloadingCursor cursor(1);
    EXPECT_FALSE(file->GetBlock(&cursor, 20, true, 50, b));
    EXPECT_EQ(b, nullptr);
    ASSERT_TRUE(file->GetBlock(&cursor, 20, true, 50, b));
    file->ReleaseBlock(b);
    // From block 20 to the last, 40, are 21 blocks, although 50 were wanted. The ten cached
    // earlier stay.
    EXPECT_EQ(file->GetCachedBlockCount(), 10u + 21);  // up to the last block
    // A cached block needs no table read.
    ASSERT_TRUE(file->GetBlock(&cursor, 5, false, 1, b));
    file->ReleaseBlock(b);
    // Two misses made two calls; the hit on block 5 added none.
    EXPECT_EQ(cursor.calls, 2);
}

// FreeBlobChain walks the whole chain before it frees a block. Otherwise an error found halfway
// would leave part of the value in the free chain while the record still points to it.
TEST_F(BlobFileTest, FreeingAChainChecksItWhole) {
    auto file = Create();
    int32_t first = SaveValue(*file, Bytes(1000), 5);
    // A block pointing to itself.
    Damage(*file, 2, [](TBlock& b) { b.SetNextBlock(2); });
    EXPECT_EQ(ErrorCodeOf([&] { file->FreeBlobChain(nullptr, first, false, 5); }),
              OSTRIM_MEMOCORRUPT);
    // The reference is kept on failure, as the value still owns its blocks.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(file->GetFreeBlockHead(), 0);  // nothing freed
    // A two-block loop is caught as well.
    Damage(*file, 2, [](TBlock& b) { b.SetNextBlock(3); });
    Damage(*file, 3, [](TBlock& b) { b.SetNextBlock(2); });
    // Adopting excuses a foreign id but not a loop.
    EXPECT_EQ(ErrorCodeOf([&] { file->FreeBlobChain(nullptr, first, true, 5); }),
              OSTRIM_MEMOCORRUPT);
    EXPECT_EQ(file->GetFreeBlockHead(), 0);
    Damage(*file, 3, [](TBlock& b) { b.SetNextBlock(0); });
    // Another value's block: refused unless adopted.
    Damage(*file, 3, [](TBlock& b) { b.SetBlobId(6); });
    EXPECT_EQ(ErrorCodeOf([&] { file->FreeBlobChain(nullptr, first, false, 5); }),
              OSTRIM_MEMOCORRUPT);
    EXPECT_EQ(file->GetFreeBlockHead(), 0);
    // With adopt the foreign block takes the value's id and the chain is freed from 1 to 3, so 3
    // becomes the head and the free chain runs 3, 2, 1. The reference is cleared.
    ASSERT_TRUE(file->FreeBlobChain(nullptr, first, true, 5));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(file->GetFreeBlockHead(), 3);
    Persist(*file);
    EXPECT_EQ(StoredBlock(3).BlobId, 5);
    EXPECT_EQ(StoredBlock(3).NextBlock, 2);
    EXPECT_EQ(StoredBlock(2).NextBlock, 1);
    EXPECT_EQ(StoredBlock(1).NextBlock, 0);
}

TEST_F(BlobFileTest, ALoopIsCaughtWhereTheHeaderClaimsFarMoreBlocks) {
    // The walk must not run on round the loop until it has taken as many steps as a damaged
    // header says the file has blocks.
    {
        auto file = Create();
        SaveValue(*file, Bytes(1000), 5);
        Damage(*file, 3, [](TBlock& b) { b.SetNextBlock(2); });
        Persist(*file);
        file->Close();
    }
    std::string raw = ReadWholeFile(Path());
    // The header now claims about a billion blocks, so a limit taken from the block count would
    // not end the walk in reasonable time.
    StoreLE<int32_t>(raw.data() + bh::NextBlockNumber, 1 << 30);
    WriteWholeFile(Path(), raw);
    auto file = NewHandle();
    file->Open();
    // Block 1 leads into the loop from outside, while 2 and 3 lie on it. The walk has to notice in
    // all three cases.
    for (const int32_t first : {1, 2, 3}) {
        SCOPED_TRACE(first);
        std::vector<int32_t> chain;
        EXPECT_EQ(ErrorCodeOf([&] {
                      file->CollectChain(nullptr, first, 5, 0, false, OSTRIM_MEMOCORRUPT, chain);
                  }),
                  OSTRIM_MEMOCORRUPT);
        // Allows a few rounds of the two-block loop before it is noticed, but no more.
        EXPECT_LE(chain.size(), 8u);
    }
}

// Two handles on the same file stand in for two processes. Readers may overlap, while a writer
// needs the file without any other reader or writer.
TEST_F(BlobFileTest, AWriterShutsOutReadersAndReadersShareTheFile) {
    // Keeps the expected refusals short.
    owner.Settings.FileLockRetry.Tries = 2;
    auto a = Create();
    a->Close();
    a->Open();
    auto b = NewHandle();
    b->Open();
    uint16_t slotA = 0, slotB = 0;
    ASSERT_TRUE(a->LockRead(slotA));
    EXPECT_GE(slotA, 1);
    ASSERT_TRUE(b->LockRead(slotB));
    // Readers share the file by holding different slots, so an unlock has to name the slot its own
    // lock returned.
    EXPECT_NE(slotA, slotB);
    // One refused write lock must leave nothing behind, or the locks taken after the readers are
    // gone would fail.
    EXPECT_FALSE(b->LockWrite());
    EXPECT_TRUE(a->UnlockRead(slotA));
    EXPECT_TRUE(b->UnlockRead(slotB));
    ASSERT_TRUE(a->LockWrite());
    EXPECT_FALSE(b->LockRead(slotB));
    EXPECT_FALSE(b->LockWrite());
    EXPECT_TRUE(a->UnlockWrite());
    EXPECT_TRUE(b->LockWrite());
    EXPECT_TRUE(b->UnlockWrite());
}

// With 7 tries a refused lock sleeps 6 times, between the tries and not after the last. Two
// refusals make 12 sleeps of 3 milliseconds, 36 in all.
TEST_F(BlobFileTest, RefusedLocksGiveUpAfterTheSessionsTriesWaitingThroughTheClock) {
    auto writer = Create();
    writer->Close();
    writer->Open();
    auto other = NewHandle();
    other->Open();
    ASSERT_TRUE(writer->LockWrite());
    // Set after both handles are open, so the lock calls have to read the setting when they run.
    owner.Settings.FileLockRetry = {7, 3};
    // Counts the sleeps without really waiting.
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer scoped(clock);
    uint16_t slot = 0;
    EXPECT_FALSE(other->LockRead(slot));
    EXPECT_EQ(clock.Sleeps(), 6);
    EXPECT_FALSE(other->LockWrite());
    EXPECT_EQ(clock.Sleeps(), 12);
    EXPECT_EQ(clock.SleptMilliseconds(), 36);
    EXPECT_TRUE(writer->UnlockWrite());
}

// HeaderChanged compares with the header on disk and, when it differs, takes it over. A second
// call therefore returns false, and the taken-over header does not count as modified by this
// handle.
TEST_F(BlobFileTest, AnotherHandlesHeaderWriteIsTakenOver) {
    auto a = Create();
    a->Close();
    a->Open();
    auto b = NewHandle();
    b->Open();
    EXPECT_FALSE(b->HeaderChanged());
    SaveValue(*a, Bytes(1000), 1);
    Persist(*a);
    ASSERT_TRUE(b->HeaderChanged());
    EXPECT_EQ(b->GetBlockCount(), 3);
    EXPECT_FALSE(b->IsHeaderModified());
    EXPECT_FALSE(b->HeaderChanged());
    // The blocks were written by the other handle and can be reached only because the new block
    // count was taken over.
    EXPECT_EQ(LoadValue(*b, 1, 1), Bytes(1000));
}

// Empty resets the counters in memory and leaves the header marked, so the file is complete again
// only after WriteHeader. What remains is the 512-byte header.
TEST_F(BlobFileTest, EmptyCutsTheFileAfterItsHeader) {
    auto file = Create();
    SaveValue(*file, Bytes(3000), 1);
    Persist(*file);
    file->Empty();
    EXPECT_EQ(file->GetBlockCount(), 0);
    EXPECT_EQ(file->GetFreeBlockHead(), 0);
    EXPECT_TRUE(file->IsHeaderModified());
    file->WriteHeader(false);
    EXPECT_EQ(ReadWholeFile(Path()).size(), 512u);
}

TEST_F(BlobFileTest, AFailedRunWriteRaisesAndKeepsTheBlocksToWrite) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        auto file = Create(512, encrypted);
        SaveValue(*file, Bytes(1000, 1), 1);
        SaveValue(*file, Bytes(100, 2), 2);
        SaveValue(*file, Bytes(100, 3), 3);
        Persist(*file);
        // Two runs to write: blocks 1 to 3 and block 5; block 4 stays as it was.
        const auto resave = [&](int32_t first, int32_t id, size_t size, int seed) {
            TBlobBuffer buffer(*file, nullptr);
            buffer.SetBlobId(id);
            buffer.SetFirstBlock(first);
            buffer.SetSize(int32_t(size));
            std::memcpy(buffer.GetData(), Bytes(size, seed).data(), size);
            // Saving gives the value a new id, so the loads at the end ask for 11 and 13 while the
            // untouched value keeps 2.
            buffer.Save(id + 10);
        };
        resave(1, 1, 1000, 4);
        resave(5, 3, 100, 5);
        {
            // The faults last for this scope only; the Persist after it writes normally.
            TFaultFileLayer faults(OSFileLayer());
            TScopedOSFileLayer scoped(faults);
            faults.Arm(TFileOperation::Write, 2, EIO);
            // The error has to come out of FlushBlocks, and the blocks not written must stay
            // marked. If they were taken as written, the next flush would skip them and the
            // reopened file would show old bytes.
            EXPECT_EQ(ErrorCodeOf([&] { file->FlushBlocks(); }), OSTRIM_WRITEERR);
        }
        Persist(*file);
        file->Close();
        file->Open();
        EXPECT_EQ(LoadValue(*file, 1, 11), Bytes(1000, 4));
        // Block 4 lies between the two runs and must come through the failed flush and the
        // repeated one unchanged.
        EXPECT_EQ(LoadValue(*file, 4, 2), Bytes(100, 2));
        EXPECT_EQ(LoadValue(*file, 5, 13), Bytes(100, 5));
        file->Close();
    }
}

// A flush writes the blocks changed since the one before: a block in use at the flush
// after it is let go, and a change of more blocks than the cache holds whole.
TEST_F(BlobFileTest, AFlushWritesEveryBlockChangedSinceTheLast) {
    auto file = Create();
    const int32_t first = SaveValue(*file, Bytes(1000, 1), 1);
    Persist(*file);
    // FlushBlocks returns whether it wrote anything; Persist has left nothing to write.
    EXPECT_FALSE(file->FlushBlocks());
    TBlock* held = nullptr;
    ASSERT_TRUE(file->GetBlock(nullptr, first, false, 1, held));
    held->SetTotalLength(4321);
    // The changed block is still held, so this flush skips it and reports no write. The change
    // must stay marked until the block is released.
    EXPECT_FALSE(file->FlushBlocks());
    EXPECT_NE(StoredBlock(first).TotalLength, 4321);
    file->ReleaseBlock(held);
    EXPECT_TRUE(file->FlushBlocks());
    EXPECT_EQ(StoredBlock(first).TotalLength, 4321);
    EXPECT_FALSE(file->FlushBlocks());

    // A block holds 494 bytes and not 512, so this value needs more than 40 blocks beyond the
    // cache limit. Blocks pushed out of the cache along the way must reach the file too.
    const std::string big = Bytes((file->GetCacheLimit() + 40) * 512, 5);
    const int32_t bigFirst = SaveValue(*file, big, 2);
    Persist(*file);
    file->Close();
    file->Open();
    EXPECT_EQ(LoadValue(*file, bigFirst, 2), big);
    file->Close();
}

// ---- session settings ----

// With ForceBufferFlush the file flushes after the writes it makes on its own (emptying,
// a repair that cuts the file); blocks and header are flushed by the table after its
// whole write. Without it, nothing the file does syncs.
TEST_F(BlobFileTest, ForceBufferFlushSyncsAfterTheFilesOwnWrites) {
    // The steps run in order on one file, each starting from what the one before left, so their
    // order matters.
    struct Case {
        const char* What;
        std::function<void(std::unique_ptr<TBlobFile>&)> Step;
        int SyncsWhenForced;
    };
    const Case cases[] = {
        {"create", [&](auto& f) { f = Create(); }, 0},
        {"blocks and header",
         [&](auto& f) {
             SaveValue(*f, Bytes(1000), 7);
             Persist(*f);
         },
         0},
        {"repair cuts a torn block",
         [&](auto& f) {
             // Four bytes past the last block are what a broken-off write would leave. The repair
             // cuts them off, and that cut is the one sync expected.
             f->WriteAt(f->GetSize(), "torn", 4);
             EXPECT_FALSE(f->VerifyFile({}, false));
         },
         1},
        {"empty", [&](auto& f) { f->Empty(); }, 1},
    };
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        owner.Settings.ForceBufferFlush = force;
        // No fault is armed; the layer serves to count the sync calls.
        TFaultFileLayer counting(OSFileLayer());
        TScopedOSFileLayer use(counting);
        std::unique_ptr<TBlobFile> file;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.What);
            // The counter runs on through the steps, so each one is judged by the difference.
            const int before = counting.Calls(TFileOperation::Sync);
            c.Step(file);
            EXPECT_EQ(counting.Calls(TFileOperation::Sync) - before, force ? c.SyncsWhenForced : 0);
        }
        file->Close();
    }
}

// Without strict change detection a block that must come from disk first runs the
// cursor's table-read step, which rereads the header and finds another handle's change;
// with it the caller has checked already, and the block is read straight away.
TEST_F(BlobFileTest, StrictChangeDetectionLeavesTheTableReadToTheCaller) {
    // Does what a table would do before a read: it rereads the header, and if another handle
    // changed it, drops the cached blocks and returns true, which makes GetBlock give up with
    // false.
    struct TRereadingCursor : TTableFileCursor {
        bool BeginTableRead() override {
            ++Calls;
            if (!File->HeaderChanged()) return false;
            // Blocks cached under the old header may be out of date.
            File->ClearBlockCache();
            return true;
        }
        int32_t EstimateReadCount(TReadDirection) override { return 1; }
        TBlobFile* File = nullptr;
        int Calls = 0;
    };
    // Remembers the reads that reach the system.
    struct TReadLog : TForwardingFileLayer {
        using TForwardingFileLayer::TForwardingFileLayer;
        int64_t Read(int fd, void* buffer, size_t count, int64_t offset) override {
            Reads.push_back({offset, int64_t(count)});
            return TForwardingFileLayer::Read(fd, buffer, count, offset);
        }
        std::vector<std::pair<int64_t, int64_t>> Reads;
    };
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        owner.Settings.StrictChangeDetection = strict;
        {
            auto created = Create();
            SaveValue(*created, Bytes(1000), 7);
            Persist(*created);
        }
        auto file = NewHandle();
        file->Open();
        auto other = NewHandle();
        other->Open();
        TBlock* b = nullptr;
        // Puts block 1 into the cache before the other handle writes, so that the later request
        // for it is a hit and block 2 a miss.
        ASSERT_TRUE(file->GetBlock(nullptr, 1, false, 1, b));
        file->ReleaseBlock(b);
        // The second value takes block 4, so the count on disk becomes 4 while the first handle
        // still believes in 3.
        SaveValue(*other, Bytes(300), 8);
        Persist(*other);

        TRereadingCursor cursor;
        cursor.File = file.get();
        // Installed after the preparations, so that the log holds just the reads of the calls
        // below.
        TReadLog log(OSFileLayer());
        TScopedOSFileLayer use(log);
        ASSERT_TRUE(file->GetBlock(&cursor, 1, false, 1, b));  // cached: no table read
        file->ReleaseBlock(b);
        EXPECT_EQ(cursor.Calls, 0);
        EXPECT_TRUE(log.Reads.empty());

        const bool got = file->GetBlock(&cursor, 2, false, 1, b);
        using TRead = std::pair<int64_t, int64_t>;
        if (strict) {
            ASSERT_TRUE(got);
            EXPECT_EQ(cursor.Calls, 0);
            // A single read of block 2 at offset 1024, with no header read before it.
            EXPECT_EQ(log.Reads, (std::vector<TRead>{{file->BlockOffset(2), 512}}));
            EXPECT_EQ(file->GetBlockCount(), 3);  // the header was not read again
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(b, nullptr);
            EXPECT_EQ(cursor.Calls, 1);
            // The header was read and nothing else: the change was found before the block was
            // fetched.
            EXPECT_EQ(log.Reads, (std::vector<TRead>{{0, 512}}));
            EXPECT_EQ(file->GetBlockCount(), 4);
            // The header is now up to date, so the cursor finds no change and the repeated call
            // reads the block.
            ASSERT_TRUE(file->GetBlock(&cursor, 2, false, 1, b));
            EXPECT_EQ(cursor.Calls, 2);
        }
        EXPECT_EQ(b->GetBlobId(), 7);
        file->ReleaseBlock(b);
        other->Close();
        file->Close();
    }
}

}  // namespace
}  // namespace ostrim::testkit
