/*
 * Builds small BLOB files on disk, damages them in a known way and compares what VerifyBlobChain
 * and VerifyFile report, return and leave behind. The chain cases edit blocks through the file
 * object, while the file cases change the raw bytes once the handle that wrote them is gone. Both
 * tables run each case on a fresh file, first verifying and then repairing, since a repair changes
 * what a later run would see. Verifying must leave the reference or the file as it was; after the
 * repairs the same check must pass.
 */
#include "blob_file_check.h"

#include "blob_file_testing.h"

namespace ostrim::testkit {
namespace {

using Texts = std::vector<std::string>;

// One kind of damage with the outcome expected from both runs. The members with defaults stand
// last, so that the plain cases can stop after RepairedChain.
struct TChainCase {
    const char* Name;
    std::function<void(TBlobFile&)> Damage;
    Texts Findings;       // verify texts; a repair adds ", error fixed" to each
    int32_t RepairedRef;  // the record's first-block reference after the repair
    // The length the repair stores in the first block: the sum of the bytes walked. The cut chain
    // gives 494 + 494 = 988, and a second block claiming 400 bytes gives 494 + 400 = 894. In the
    // loop to the first block the walk counts blocks 1, 2 and 1 again, 988 + 494 = 1482, although
    // the cut leaves block 1 alone. Not compared where RepairedRef is 0.
    int32_t RepairedLength;
    std::vector<int32_t> RepairedChain;
    bool Adopt = false;
    int32_t Reference = 1;  // the record's first-block reference before the check
    // One repair leaves a chain that verifies clean; false where the repair that ends a
    // loop leaves a length that only the next repair sets right.
    bool Settled = true;
};

// Wraps one edit of block n as a damage step. The block has to be released again, since a flush
// passes over a block still in use and the damage would not reach the file.
template <class Fn>
std::function<void(TBlobFile&)> AtBlock(int32_t n, Fn fn) {
    return [n, fn](TBlobFile& file) {
        TBlock* b = nullptr;
        file.GetBlock(nullptr, n, false, 1, b);
        fn(*b);
        b->SetModified();
        file.ReleaseBlock(b);
    };
}

// Has to match the record number 12 passed to VerifyBlobChain below, which ends up in the texts.
const std::string kRecord = "12";

// A value of 1000 bytes with BLOB id 7 in blocks 1, 2, 3 (494, 494 and 12 bytes) and a
// second value of 300 bytes with id 8 in block 4, both of physical record 12.
TEST_F(BlobFileTest, ChainFindingsAndTheirRepairs) {
    using namespace blob_findings;
    // Where a walk is cut short this text comes second: first the reason for the cut is reported,
    // then that the bytes walked differ from the stored length.
    const std::string size = std::string(kSizeMismatch) + kRecord;
    const std::string blockSize = std::string(kInvalidBlockSize) + kRecord;
    const std::string pointer = std::string(kInvalidPointer) + kRecord;
    const std::string recursive = std::string(kRecursivePointer) + kRecord;
    const std::string offset = std::string(kInvalidOffset) + kRecord;
    // clang-format off
    const TChainCase cases[] = {
        {"sound chain", [](TBlobFile&) {}, {}, 1, 1000, {1, 2, 3}},
        {"cut chain", AtBlock(2, [](TBlock& b) { b.SetNextBlock(0); }), {size}, 1, 988, {1, 2}},
        {"wrong length", AtBlock(2, [](TBlock& b) { b.SetBytesUsed(400); }),
         {blockSize, size}, 1, 894, {1, 2}},
        {"foreign id", AtBlock(2, [](TBlock& b) { b.SetBlobId(8); }), {pointer, size}, 1, 494, {1}},
        {"foreign id adopted", AtBlock(2, [](TBlock& b) { b.SetBlobId(8); }), {}, 1, 1000,
         {1, 2, 3}, true},
        {"self-loop", AtBlock(2, [](TBlock& b) { b.SetNextBlock(2); }), {recursive, size}, 1, 988,
         {1, 2}},
        // The first block is let go once the walk leaves it: met again it is full where
        // 12 bytes are left, the chain is cut there and the length set to what was walked.
        {"loop to the first block", AtBlock(2, [](TBlock& b) { b.SetNextBlock(1); }),
         {blockSize, size}, 1, 1482, {1}, false, 1, false},
        {"loop of three blocks to the first", AtBlock(3, [](TBlock& b) { b.SetNextBlock(1); }),
         {blockSize, size}, 1, 1494, {1}, false, 1, false},
        {"loop to the second block", AtBlock(3, [](TBlock& b) { b.SetNextBlock(2); }),
         {blockSize, size}, 1, 1494, {1, 2}, false, 1, false},
        {"pointer out of range", AtBlock(2, [](TBlock& b) { b.SetNextBlock(99); }),
         {pointer, size}, 1, 988, {1, 2}},
        {"cross-linked into another value", AtBlock(2, [](TBlock& b) { b.SetNextBlock(4); }),
         {pointer, size}, 1, 988, {1, 2}},
        {"first block of another value", AtBlock(1, [](TBlock& b) { b.SetBlobId(8); }), {offset},
         0, 0, {}},
        {"no length", AtBlock(1, [](TBlock& b) { b.SetTotalLength(0); }), {size}, 0, 0, {}},
        {"length too large", AtBlock(1, [](TBlock& b) { b.SetTotalLength(1200); }), {size}, 1,
         1000, {1, 2, 3}},
        {"reference outside the file", [](TBlobFile&) {}, {offset}, 0, 0, {}, false, 5},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool verifyOnly : {true, false}) {
            SCOPED_TRACE(verifyOnly ? "verify" : "repair");
            auto file = Create();
            // The cases name blocks by number, so the layout is asserted first: one value starts
            // at block 1, the other at block 4.
            ASSERT_EQ(SaveValue(*file, Bytes(1000), 7), 1);
            ASSERT_EQ(SaveValue(*file, Bytes(300), 8), 4);
            c.Damage(*file);
            Persist(*file);
            // With the cache emptied, the check has to read the damaged blocks back from the file.
            file->ClearBlockCache();
            // A copy, because a repair sets the reference to 0 when it points outside the file, at
            // another value's block or at a value without length.
            int32_t ref = c.Reference;
            Texts log;
            const bool clean = file->VerifyBlobChain(
                nullptr, [&](std::string_view t) { log.emplace_back(t); }, verifyOnly, c.Adopt, 12,
                7, ref);
            Texts expected = c.Findings;
            if (!verifyOnly)
                for (std::string& t : expected) t += kFixedSuffix;
            EXPECT_EQ(log, expected);
            // The result says whether anything was found, so a repair that fixed the damage still
            // returns false.
            EXPECT_EQ(clean, c.Findings.empty());
            if (verifyOnly) {
                EXPECT_EQ(ref, c.Reference);
                continue;
            }
            EXPECT_EQ(ref, c.RepairedRef);
            // A cleared reference leaves no chain to follow.
            if (ref == 0) continue;
            EXPECT_EQ(Chain(*file, ref), c.RepairedChain);
            Persist(*file);
            file->ClearBlockCache();
            EXPECT_EQ(StoredBlock(1).TotalLength, c.RepairedLength);
            if (!c.Settled) {
                // The stored length still counts a block the first repair cut off, so this run
                // finds a size mismatch and corrects it: 1482 becomes 494 for the chain {1}, and
                // 1494 becomes 988 for {1, 2}.
                EXPECT_FALSE(file->VerifyBlobChain(nullptr, {}, false, false, 12, 7, ref));
                EXPECT_EQ(Chain(*file, ref), c.RepairedChain);
                Persist(*file);
                file->ClearBlockCache();
            }
            // The second repair keeps the full blocks the first one left.
            const int32_t length =
                c.Settled ? c.RepairedLength : int32_t(494 * c.RepairedChain.size());
            EXPECT_EQ(StoredBlock(1).TotalLength, length);
            // A repaired chain passes and loads; the other value is untouched.
            EXPECT_TRUE(file->VerifyBlobChain(nullptr, {}, true, false, 12, 7, ref));
            // Repairs cut a value at its end, so what loads is a prefix of the original bytes.
            EXPECT_EQ(LoadValue(*file, ref, 7), Bytes(1000).substr(0, size_t(length)));
            EXPECT_EQ(LoadValue(*file, 4, 8), Bytes(300));
        }
    }
}

// Back links are not judged, so wrong ones give no finding and the result stays true. A repair
// rewrites them on its way: 0 in the first block, then in each next block the number of the one
// just left.
TEST_F(BlobFileTest, RepairRebuildsTheBackLinks) {
    auto file = Create();
    SaveValue(*file, Bytes(1000), 7);
    AtBlock(1, [](TBlock& b) { b.SetPriorBlock(3); })(*file);
    AtBlock(3, [](TBlock& b) { b.SetPriorBlock(0); })(*file);
    Persist(*file);
    int32_t ref = 1;
    EXPECT_TRUE(file->VerifyBlobChain(nullptr, {}, false, false, 1, 7, ref));
    Persist(*file);
    EXPECT_EQ(StoredBlock(1).PriorBlock, 0);
    EXPECT_EQ(StoredBlock(2).PriorBlock, 1);
    EXPECT_EQ(StoredBlock(3).PriorBlock, 2);
}

TEST_F(BlobFileTest, ALoopOfEmptyBlocksEndsTheWalk) {
    // 494 bytes fill the first block; the chain goes on through blocks that hold nothing
    // and point at each other.
    auto file = Create();
    SaveValue(*file, Bytes(494), 7);
    for (int i = 0; i < 2; ++i) {
        TBlock* b = nullptr;
        file->AllocateBlock(nullptr, b);
        // With the value's own id the blocks pass the id check, so the walk has to end for another
        // reason.
        b->SetBlobId(7);
        file->ReleaseBlock(b);
    }
    AtBlock(1, [](TBlock& b) { b.SetNextBlock(2); })(*file);
    AtBlock(2, [](TBlock& b) { b.SetNextBlock(3); })(*file);
    AtBlock(3, [](TBlock& b) { b.SetNextBlock(2); })(*file);
    int32_t ref = 1;
    Texts log;
    EXPECT_FALSE(file->VerifyBlobChain(
        nullptr, [&](std::string_view t) { log.emplace_back(t); }, true, false, 3, 7, ref));
    // Block 1 uses up all 494 bytes, so at block 2 nothing is left and the size check ends the
    // walk. The sum is 494 + 0, equal to the stored length, hence no size mismatch follows.
    EXPECT_EQ(log, Texts{std::string(blob_findings::kInvalidBlockSize) + "3"});
}

// NextBlockNumber and FreeBlockHead are written into the raw header before the check; the Repaired
// members are what the repair leaves.
struct TFileCase {
    const char* Name;
    size_t ExtraBytes;
    int32_t NextBlockNumber, FreeBlockHead;
    Texts Findings;
    size_t RepairedSize;
    int32_t RepairedNext, RepairedFree;
};

TEST_F(BlobFileTest, FileFindingsAndTheirRepairs) {
    using namespace blob_findings;
    const std::string aligned(kBlocksNotAligned), count(kBlockCountWrong),
        free(kFreePointerInvalid);
    // The header and three blocks, 2048 bytes. Ten bytes more leave 1546 after the header, which
    // is 3 blocks and a remainder of 10: the repair cuts back to 2048 and wants 4 as the next
    // block number. A free head of 2 passes although block 2 holds data, because only its range is
    // judged.
    const size_t three = 512 + 3 * 512;
    const TFileCase cases[] = {
        {"sound file", 0, 4, 2, {}, three, 4, 2},
        {"ten bytes past the last block", 10, 4, 0, {aligned}, three, 4, 0},
        {"unaligned and miscounted", 10, 5, 0, {aligned, count}, three, 4, 0},
        {"block count too high", 0, 6, 0, {count}, three, 4, 0},
        {"free pointer past the blocks", 0, 4, 5, {free}, three, 4, 0},
        {"free pointer negative", 0, 4, -2, {free}, three, 4, 0},
        {"miscounted with a free pointer outside", 0, 6, 7, {count, free}, three, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool verifyOnly : {true, false}) {
            SCOPED_TRACE(verifyOnly ? "verify" : "repair");
            {
                auto file = Create();
                SaveValue(*file, Bytes(1000), 7);
                Persist(*file);
            }
            std::string raw = ReadWholeFile(Path());
            raw.append(c.ExtraBytes, 'z');
            StoreLE<int32_t>(raw.data() + bh::NextBlockNumber, c.NextBlockNumber);
            StoreLE<int32_t>(raw.data() + bh::FreeBlockHead, c.FreeBlockHead);
            WriteWholeFile(Path(), raw);
            // A new handle takes its header from the edited bytes. Open accepts the wrong
            // counters, which lets a repair reach them.
            auto file = NewHandle();
            file->Open();
            Texts log;
            const bool clean =
                file->VerifyFile([&](std::string_view t) { log.emplace_back(t); }, verifyOnly);
            Texts expected = c.Findings;
            if (!verifyOnly)
                for (std::string& t : expected) t += kFixedSuffix;
            EXPECT_EQ(log, expected);
            EXPECT_EQ(clean, c.Findings.empty());
            if (verifyOnly) {
                EXPECT_FALSE(file->IsHeaderModified());
                EXPECT_EQ(ReadWholeFile(Path()).size(), raw.size());
                continue;
            }
            // A repair marks the header modified even when it found nothing.
            EXPECT_TRUE(file->IsHeaderModified());
            // The cut reaches the file at once, but the corrected counters stay in memory until
            // the header is written.
            file->WriteHeader(false);
            EXPECT_EQ(ReadWholeFile(Path()).size(), c.RepairedSize);
            EXPECT_EQ(file->GetNextBlockNumber(), c.RepairedNext);
            EXPECT_EQ(file->GetFreeBlockHead(), c.RepairedFree);
            EXPECT_TRUE(file->VerifyFile({}, true));
            EXPECT_NO_THROW(file->CheckHeader());
        }
    }
}

}  // namespace
}  // namespace ostrim::testkit
