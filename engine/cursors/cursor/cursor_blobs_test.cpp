/*
 * Drives memo and BLOB values through a table cursor: opened from a record buffer, written or
 * truncated, posted into block chains of the BLOB file, read back and freed. The link between
 * record and value is the field's nine bytes, which carry a negative handle while the value is
 * open and the stored first block and id otherwise. The same record buffer therefore has to go
 * through open, use and free, and a post has to come before the last free, because a value freed
 * unposted loses its changes. The base fixture supplies these steps as helpers, and the derived
 * ones change the table or its columns and reuse them. Against a server, posts go through the
 * cursor's own edits while a second, local cursor looks at the files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "engine_error.h"
#include "expression_tree.h"
#include "file_test_support.h"
#include "index_page.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NotesRequest;
using testkit::NumberedField;
using testkit::TPeerProcess;

using Bytes = std::vector<uint8_t>;

// Field numbers count from 1, so the definition of field n is at index n - 1.
constexpr int kTitle = 1, kCount = 2, kBody = 3;
constexpr auto kRead = TBlobOpenMode::Read;
constexpr auto kWrite = TBlobOpenMode::Write;

// Since 31 is odd, i * 31 alone repeats every 256 bytes; the i / 4093 term shifts the run so that
// distant stretches differ. With seed 0, bytes 0 and 256 are both 0, but byte 4096 is 1. A block
// read from the wrong place in a long value then tends to show, and the seed moves every byte by 7
// per step.
std::string Pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + size_t(seed) * 7 + i / 4093) & 0xFF);
    return s;
}

// The view borrows the string's bytes, so the string has to outlive the call it is passed to; a
// temporary lasts to the end of the full expression, which is enough for one PutBlob.
std::span<const uint8_t> View(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "Notes": Title, Count and the memo Body, records appended the way a post writes them.
class BlobsTest : public CursorTest {
  protected:
    // Request() is called virtually here, so a derived fixture gets its own table without
    // repeating the set-up.
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Notes", Request());
        cursor = OpenCursor("Notes");
        // Through a server the files are looked at beside it, as another process would.
        if (Remote()) beside = OpenLocalCursor("Notes");
    }
    virtual TCreateTableRequest Request() { return NotesRequest(true); }

    // The table as its files now hold it.
    TDataTable& Table() {
        // Without a second cursor the table is the tested cursor's own. With one, an empty read
        // step, begun and ended at once, lets the local table catch up with what the server wrote.
        // No lock is left behind, so callers that change blocks take the write lock themselves.
        if (!beside) return *cursor->GetTable();
        TDataTable& table = *beside->GetTable();
        const TReadResult ignored = table.BeginRead();
        (void)ignored;
        table.EndRead();
        return table;
    }
    // The blocks the BLOB file holds.
    int32_t Blocks() { return beside ? Table().GetBlockCount() : cursor->GetBlobFileValue(); }
    // All zeros means an empty Body: no value flag, first block 0, id 0.
    Bytes NewRecord() const { return Bytes(cursor->GetRecordSize(), 0); }
    // Start of Body's nine bytes in the record: the has-value flag at +0, a 32-bit little-endian
    // block number or handle at +1, and the 32-bit blob id at +5.
    size_t BodyAt() const { return cursor->GetFieldDefs()[kBody - 1].Offset(); }
    // Negative while the value is open, when it is a handle; 0 for a stored empty value; positive
    // for the first block of a stored chain.
    int32_t FirstBlockOf(const Bytes& r) const { return LoadLE<int32_t>(r.data() + BodyAt() + 1); }
    int32_t BlobIdOf(const Bytes& r) const { return LoadLE<int32_t>(r.data() + BodyAt() + 5); }
    uint8_t HasValueOf(const Bytes& r) const { return r[BodyAt()]; }

    // Opening replaces the block number in r with a handle, so r must be kept and passed to later
    // calls on the value. Without c the fixture's own cursor is used, and internal marks the value
    // as the engine's. The size starts at -1 so that an unset result cannot pass for an empty
    // value.
    int32_t Open(Bytes& r, TBlobOpenMode mode = kWrite, bool internal = false,
                 TDataCursor* c = nullptr) {
        int32_t size = -1;
        EXPECT_EQ((c ? c : cursor.get())->OpenBlob(kBody, r, mode, false, internal, size), 0);
        return size;
    }
    // Needs r to have been opened first; the bytes go to the cursor's buffer and reach the file
    // only with a post.
    void Write(Bytes& r, const std::string& value, int32_t offset = 0) {
        EXPECT_EQ(cursor->PutBlob(kBody, r, offset, View(value), int32_t(value.size())), 0);
    }
    // Asks for the size, then reads exactly that many bytes from offset 0. Should the size call
    // fail and leave -1, the max keeps the string from being built with a huge unsigned length.
    std::string Read(const Bytes& r, TDataCursor* c = nullptr) {
        TDataCursor& on = c ? *c : *cursor;
        int32_t size = -1, got = -1;
        EXPECT_EQ(on.GetBlobSize(kBody, r, size), 0);
        std::string value(size_t(std::max(size, 0)), '\0');
        EXPECT_EQ(on.GetBlob(kBody, r, 0,
                             std::span(reinterpret_cast<uint8_t*>(value.data()), value.size()),
                             size, got),
                  0);
        EXPECT_EQ(got, size);
        return value;
    }
    // Null when the handle in r names no open value of Body on this cursor, which tests use to see
    // whether a buffer is still there.
    const TBlobBuffer* BufferOf(const Bytes& r) { return cursor->FindOpenBlob(kBody, r); }

    // Posts the caller's record as the editing code does, under the write lock: a new
    // record (n = 0) or over record n. Returns the record number.
    int32_t Post(const Bytes& caller, int32_t n = 0) {
        // The caller's record is taken as const on both paths, so its handle stays in place and
        // the value still has to be freed after the post.
        if (Remote()) return PostThroughCursor(caller, n);
        return testkit::PostStoredRecord(*cursor, Table(), caller, n);
    }
    // The same through the cursor's own edits: a remote cursor posts no other way.
    int32_t PostThroughCursor(const Bytes& caller, int32_t n) {
        // The edit works on a copy, leaving the handle in the caller's own buffer.
        Bytes r = caller;
        if (n == 0) {
            cursor->AppendRecord(r, false);
        } else {
            // The order matters: the cursor moves to the record, locks it, and then writes the
            // change. The image used for locking is read from the files because the caller's copy
            // carries a handle in Body and would not match.
            GoTo(n);
            // Locked against the record as the files hold it.
            Bytes locked = Stored(n);
            EXPECT_EQ(cursor->GetCurrentRecord(locked, true), 0);
            cursor->ModifyRecord(r, true, false);
        }
        return cursor->GetCurrentRecordNumber();
    }
    // Onto record n, in record order.
    void GoTo(int32_t n) {
        // A bookmark buffer has room for the longest key plus one byte; in record order only the
        // number in its first four bytes is filled, and the rest stays zero.
        Bytes mark(kMaxKeySize + 1, 0);
        StoreLE<int32_t>(mark.data(), n);
        EXPECT_TRUE(cursor->GotoBookmark(mark.data(), false, false));
    }
    // A new record whose Body holds value.
    int32_t Store(const std::string& value) {
        // The value is posted while still open, because the post takes its bytes from the open
        // buffer; freeing first would drop them.
        Bytes r = NewRecord();
        Open(r);
        Write(r, value);
        const int32_t n = Post(r);
        EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
        return n;
    }
    // The bytes are copied out before the record goes back to the table, so the result stays valid
    // after later table calls and may be overwritten with a handle.
    Bytes Stored(int32_t n) {
        TDataTable& table = Table();
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        Bytes data(r->GetData(), r->GetData() + table.GetRecordSize());
        table.ReleaseRecord(r);
        return data;
    }
    // The stored value, read through a fresh open.
    std::string ReadStored(int32_t n) {
        // Works on its own copy of the stored record, so the handle written by the open touches no
        // buffer of the caller.
        Bytes r = Stored(n);
        Open(r, kRead);
        std::string value = Read(r);
        EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
        return value;
    }
    // The old cursor is destroyed before the new one is opened; assigning alone would keep both
    // alive for a moment, along with the old one's buffers.
    void Reopen() {
        cursor.reset();
        cursor = OpenCursor("Notes");
    }

    // The cursor under test; posts and value calls go through it.
    std::unique_ptr<TDataCursor> cursor;
    // Null unless the tests run against a server, and its presence is what Table() and Blocks() go
    // by.
    std::unique_ptr<TDataCursor> beside;
};

// ---- values through open, write, post and read ------------------------------------------------

TEST_F(BlobsTest, ValuesOfEveryLengthReadBackFromTheFileAfterThePost) {
    const size_t payload = Table().GetBlobBlockSize() - kBlockHeaderSize;
    // The lengths sit around the block limits: payload fills one block exactly, payload + 1 spills
    // one byte into a second, and 5 * payload + 7 needs six.
    const std::vector<size_t> lengths = {0, 1, 10, payload, payload + 1, 1000, 5 * payload + 7};
    std::vector<int32_t> numbers;
    int32_t blocks = 0;
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        Bytes r = NewRecord();
        EXPECT_EQ(Open(r), 0);
        // Even an empty value gets a handle on opening, while its has-value flag stays 0 until
        // something is written.
        EXPECT_LT(FirstBlockOf(r), 0);
        EXPECT_EQ(HasValueOf(r), 0);
        Write(r, Pattern(length, int(length)));
        EXPECT_EQ(HasValueOf(r), length > 0 ? 1 : 0);
        EXPECT_EQ(Read(r), Pattern(length, int(length)));
        numbers.push_back(Post(r));
        // A running total over all lengths, compared with the size of the file once the loop is
        // done.
        blocks += cursor->GetBlobBlockCount(int64_t(length));

        // The stored record holds a block number and the new id, never a handle.
        const Bytes stored = Stored(numbers.back());
        EXPECT_GE(FirstBlockOf(stored), 0);
        // A non-empty value must have a real first block and an empty one must store 0, so the two
        // conditions have to agree for each length.
        EXPECT_EQ(FirstBlockOf(stored) != 0, length > 0);
        EXPECT_EQ(HasValueOf(stored), length > 0 ? 1 : 0);
        if (length > 0) {
            // The value just posted was given the newest id, so the record and the table header
            // must agree on it.
            EXPECT_EQ(BlobIdOf(stored), Table().GetDataHeader().LastBlobId());
        }
        EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
    }
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
    EXPECT_EQ(Blocks(), blocks);  // an empty value takes no block

    // Reading through a new cursor shows that the values come from storage and not from buffers of
    // the cursor that wrote them.
    Reopen();
    for (size_t i = 0; i < lengths.size(); ++i)
        EXPECT_EQ(ReadStored(numbers[i]), Pattern(lengths[i], int(lengths[i]))) << lengths[i];
}

// The caller's buffer, freed after the post, holds the same pair as the stored record.
TEST_F(BlobsTest, AValueFreedAfterItsPostNamesTheStoredChain) {
    for (const size_t length : {size_t(0), size_t(10), size_t(3000)}) {
        SCOPED_TRACE(length);
        Bytes r = NewRecord();
        Open(r);
        Write(r, Pattern(length));
        // The stored image is taken while r still holds its handle; the free that follows must put
        // the new block and id into r, not the zeros it was opened with.
        const Bytes stored = Stored(Post(r));
        EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
        EXPECT_EQ(FirstBlockOf(r), FirstBlockOf(stored));
        EXPECT_EQ(BlobIdOf(r), BlobIdOf(stored));
        EXPECT_EQ(HasValueOf(r), HasValueOf(stored));
    }
}

TEST_F(BlobsTest, FiftyMegabytesWrittenInPiecesReadBackInPieces) {
    // Fifty pieces of 1,048,576 bytes make 52,428,800, which still fits the 32-bit offsets and
    // sizes of the calls.
    constexpr int32_t kPiece = 1 << 20, kPieces = 50;
    const std::string piece = Pattern(kPiece, 3);
    Bytes r = NewRecord();
    Open(r);
    for (int32_t i = 0; i < kPieces; ++i) {
        std::string p = piece;
        // Stamping the first byte with the piece's index makes otherwise equal pieces distinct, so
        // exchanged or repeated pieces are noticed when reading.
        p[0] = char(i);
        Write(r, p, i * kPiece);
    }
    const int32_t n = Post(r);
    EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
    // The product is formed in 64 bits, the type the block count takes its length in.
    EXPECT_EQ(Blocks(), cursor->GetBlobBlockCount(int64_t(kPiece) * kPieces));

    Reopen();
    Bytes stored = Stored(n);
    EXPECT_EQ(Open(stored, kRead), kPiece * kPieces);
    std::string got(kPiece, '\0');
    auto into = std::span(reinterpret_cast<uint8_t*>(got.data()), got.size());
    for (int32_t i = 0; i < kPieces; ++i) {
        int32_t read = 0;
        ASSERT_EQ(cursor->GetBlob(kBody, stored, i * kPiece, into, kPiece, read), 0);
        ASSERT_EQ(read, kPiece);
        std::string want = piece;
        want[0] = char(i);
        ASSERT_EQ(got, want) << "piece " << i;
    }
}

TEST_F(BlobsTest, ShorterAndLongerValuesReplaceTheStoredOneAndEmptyFreesItsBlocks) {
    const int32_t n = Store(Pattern(1500));
    const int32_t blocks = Blocks();
    // The cases build on each other: 1500 bytes are cut to 600, then grown to 2100 with 1500 zeros
    // after the first 600, then truncated to the length they already have.
    struct {
        const char* what;
        int32_t length;  // of the new value, by truncating; longer ones are zero-filled
    } const cases[] = {{"shorter", 600}, {"longer", 2100}, {"same", 2100}};
    std::string expected = Pattern(1500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r = Stored(n);
        EXPECT_EQ(Open(r), int32_t(expected.size()));
        EXPECT_EQ(cursor->TruncateBlob(kBody, r, c.length), 0);
        expected.resize(size_t(c.length), '\0');
        EXPECT_EQ(Read(r), expected);
        // Truncating to the present length is no change, so the last case must leave the buffer
        // unmodified and still post correctly.
        EXPECT_EQ(BufferOf(r)->IsModified(), std::string(c.what) != "same");
        Post(r, n);
        EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
        EXPECT_EQ(ReadStored(n), expected);
    }
    // The blocks the shorter value gave up went to the longer one.
    EXPECT_GT(cursor->GetBlobBlockCount(1500), cursor->GetBlobBlockCount(600));
    // The file does not shrink when a value gives blocks up, so its size is the larger of the
    // first value's need and the longest value's need.
    EXPECT_EQ(Blocks(), std::max(blocks, cursor->GetBlobBlockCount(2100)));

    // Emptied and posted: the field reads as null and its blocks are free for others.
    Bytes r = Stored(n);
    Open(r);
    EXPECT_EQ(cursor->TruncateBlob(kBody, r, 0), 0);
    EXPECT_EQ(HasValueOf(r), 0);
    Post(r, n);
    const Bytes stored = Stored(n);
    EXPECT_EQ(FirstBlockOf(stored), 0);
    EXPECT_EQ(HasValueOf(stored), 0);
    // A non-zero head means the free list holds blocks, here those of the emptied chain.
    EXPECT_NE(Table().GetBlobFile().GetFreeBlockHead(), 0);
    const int32_t before = Blocks();
    Store(Pattern(2100, 9));
    EXPECT_EQ(Blocks(), before);  // the freed blocks were taken again
}

// ---- opening and freeing -------------------------------------------------------------------

TEST_F(BlobsTest, OpenCountsUpAndOnlyTheLastFreePutsTheStoredValueBack) {
    const int32_t n = Store("hello");
    Bytes r = Stored(n);
    // The stored pair is noted before the open writes a handle over it, to compare with what the
    // last free restores.
    const int32_t first = FirstBlockOf(r), id = BlobIdOf(r);
    EXPECT_EQ(Open(r, kRead), 5);
    const int32_t handle = FirstBlockOf(r);
    EXPECT_LT(handle, 0);
    EXPECT_EQ(HasValueOf(r), 1);
    EXPECT_EQ(Open(r, kRead), 5);
    // A second open returns the same handle and raises the count of the one buffer, so the number
    // of open values stays 1.
    EXPECT_EQ(FirstBlockOf(r), handle);
    EXPECT_EQ(BufferOf(r)->GetOpenCount(), 2);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 1u);
    EXPECT_FALSE(Table().IsReadLocked());  // the read step ended with the open

    EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
    EXPECT_EQ(FirstBlockOf(r), handle);
    EXPECT_EQ(Read(r), "hello");
    EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
    EXPECT_EQ(FirstBlockOf(r), first);
    EXPECT_EQ(BlobIdOf(r), id);
    EXPECT_EQ(HasValueOf(r), 1);
    // The last free put the block number back, so the field no longer names an open value and one
    // free too many is refused.
    EXPECT_EQ(cursor->FreeBlob(kBody, r), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);

    // A value freed with changes drops them.
    Open(r);
    Write(r, "changed");
    EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
    EXPECT_EQ(ReadStored(n), "hello");
}

TEST_F(BlobsTest, AWriterOfTheOtherKindTakesAnOpenValueOver) {
    // Writing from the other side changes the owner. An engine write on a component's value raises
    // the count to 2 and makes it the engine's, so it goes with the engine's values; a component
    // write on the engine's value keeps the count at 1 and makes it survive. A read from the other
    // side raises the count and leaves the owner as it was.
    struct {
        const char* what;
        bool firstInternal, secondInternal;
        TBlobOpenMode secondMode;
        uint16_t count;
        bool survivesEngineFree;
    } const cases[] = {
        {"the engine writes a component's value", false, true, kWrite, 2, false},
        {"a component writes the engine's value", true, false, kWrite, 1, true},
        {"the engine reads a component's value", false, true, kRead, 2, true},
        {"a component reads the engine's value", true, false, kRead, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r = NewRecord();
        Open(r, kWrite, c.firstInternal);
        Open(r, c.secondMode, c.secondInternal);
        EXPECT_EQ(BufferOf(r)->GetOpenCount(), c.count);
        // False frees the engine's values only, and does so whatever their open count: the cases
        // with a count of 2 include values that disappear here.
        cursor->FreeAllBlobs(false);
        EXPECT_EQ(BufferOf(r) != nullptr, c.survivesEngineFree);
        cursor->FreeAllBlobs(true);
    }
}

TEST_F(BlobsTest, FreeAllFreesEveryValueOrOnlyTheEnginesAndCloseFreesThemAll) {
    Bytes mine = NewRecord(), engines = NewRecord(), also = NewRecord();
    Open(mine);
    Open(engines, kWrite, true);
    Open(also, kRead);
    cursor->FreeAllBlobs(false);
    int32_t size = 0;
    // FreeAllBlobs is given no record, so the buffer still carries its old handle, which now names
    // nothing and is refused.
    EXPECT_EQ(cursor->GetBlobSize(kBody, engines, size), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->GetBlobSize(kBody, mine, size), 0);
    EXPECT_EQ(cursor->GetBlobSize(kBody, also, size), 0);
    cursor->FreeAllBlobs(true);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
    EXPECT_EQ(cursor->GetBlobSize(kBody, mine, size), OSTRIM_INVALIDBLOBHANDLE);

    Bytes another = NewRecord();
    Open(another);
    Write(another, "unsaved");
    // Closing with an unposted write raises nothing; the value is simply dropped.
    cursor->Close();
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
}

TEST_F(BlobsTest, FreeRecordBlobsFreesTheHandlesOfTheRecordAndRaisesAStaleOne) {
    const int32_t n = Store("kept");
    Bytes r = Stored(n);
    const Bytes before = r;
    Open(r, kRead);
    cursor->FreeRecordBlobs(r);
    // Unlike FreeAllBlobs, this call has the record at hand and puts its stored block and id back,
    // so the bytes equal those before the open.
    EXPECT_EQ(r, before);
    cursor->FreeRecordBlobs(r);  // nothing open: nothing to do
    Open(r, kRead);
    // Frees the buffer behind the record's back, leaving r with a stale handle. FreeRecordBlobs
    // raises on it, where FreeBlob would return the same code.
    cursor->FreeAllBlobs(true);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->FreeRecordBlobs(r); }), OSTRIM_INVALIDBLOBHANDLE);
}

// Two kinds of refusal are told apart: a wrong field type or a missing handle comes back as a
// result code, while a field number or record buffer out of range raises an error.
TEST_F(BlobsTest, ABadFieldOrAFieldWithoutAnOpenValueIsRefused) {
    Bytes r = NewRecord();
    int32_t size = 0, read = 0;
    uint8_t byte = 0;
    EXPECT_EQ(cursor->OpenBlob(kCount, r, kRead, false, false, size), OSTRIM_NOTABLOB);
    EXPECT_EQ(cursor->OpenBlob(kTitle, r, kRead, true, false, size), OSTRIM_NOTABLOB);
    EXPECT_EQ(cursor->GetBlob(kCount, r, 0, std::span(&byte, 1), 1, read), OSTRIM_NOTABLOB);
    EXPECT_EQ(cursor->GetBlob(kBody, r, 0, std::span(&byte, 1), 1, read), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->PutBlob(kBody, r, 0, std::span(&byte, 1), 1), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->TruncateBlob(kBody, r, 0), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->GetBlobSize(kBody, r, size), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->FreeBlob(kBody, r), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->OpenBlob(99, r, kRead, false, false, size); }),
              OSTRIM_OUTOFRANGE);
    // Body's nine bytes cannot lie within a record of 8, so the buffer is refused before the field
    // is read.
    EXPECT_EQ(ErrorCodeOf([&] {
                  cursor->OpenBlob(kBody, std::span(r).first(8), kRead, false, false, size);
              }),
              OSTRIM_OUTOFRANGE);

    StoreLE<int32_t>(r.data() + BodyAt() + 1, INT32_MIN);  // never given as a handle
    const Bytes before = r;
    // A negative number is taken as a handle, not a block, so one that matches no open value is
    // refused with the offset code, and the record must stay as it was.
    EXPECT_EQ(cursor->OpenBlob(kBody, r, kRead, false, false, size), OSTRIM_INVALIDBLOBOFFSET);
    EXPECT_EQ(r, before);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
}

TEST_F(BlobsTest, AHandleOfAnotherCursorNamesNoneOfItsValues) {
    auto other = OpenCursor("Notes");
    Bytes mine = NewRecord(), theirs = NewRecord();
    Open(mine);
    Write(mine, "mine");
    Open(theirs, kWrite, false, other.get());
    EXPECT_NE(FirstBlockOf(mine), FirstBlockOf(theirs));  // a handle is never reused across
    EXPECT_LT(FirstBlockOf(theirs), 0);

    int32_t size = 0, read = 0;
    uint8_t byte = 0;
    // Each call must look the handle up among the cursor's own values. Reading, writing and
    // freeing report an invalid handle; opening reports an invalid offset, since it found a
    // negative number where a block or one of its own handles belongs.
    EXPECT_EQ(other->GetBlobSize(kBody, mine, size), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(other->GetBlob(kBody, mine, 0, std::span(&byte, 1), 1, read),
              OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(other->PutBlob(kBody, mine, 0, std::span(&byte, 1), 1), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(other->FreeBlob(kBody, mine), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(other->OpenBlob(kBody, mine, kRead, false, false, size), OSTRIM_INVALIDBLOBOFFSET);
    EXPECT_EQ(Read(mine), "mine");
    EXPECT_EQ(cursor->FindOpenBlob(kBody, theirs), nullptr);
}

TEST_F(BlobsTest, The129thOpenValueIsRefused) {
    // One record more than there are buffers, each with a handle of its own, so the limit is
    // reached by distinct values and not by repeated opens.
    std::vector<Bytes> records(TDataCursor::kMaxOpenBlobs + 1, NewRecord());
    for (size_t i = 0; i < TDataCursor::kMaxOpenBlobs; ++i) Open(records[i]);
    Bytes& last = records.back();
    const Bytes before = last;
    int32_t size = 0;
    EXPECT_EQ(cursor->OpenBlob(kBody, last, kWrite, false, false, size), OSTRIM_OPENBLOBLIMIT);
    // The refused open must not have put a handle into the record.
    EXPECT_EQ(last, before);
    // An open value opens again: it takes no new buffer, up to what its count holds.
    for (int i = 1; i < UINT16_MAX; ++i)
        ASSERT_EQ(cursor->OpenBlob(kBody, records[0], kRead, false, false, size), 0);
    // The first open and the 65,534 in the loop make 65,535, the highest count 16 bits hold. One
    // more has to be refused, as a count wrapped to 0 would lose track of the opens still to be
    // freed.
    EXPECT_EQ(cursor->OpenBlob(kBody, records[0], kRead, false, false, size), OSTRIM_OPENBLOBLIMIT);
    EXPECT_EQ(BufferOf(records[0])->GetOpenCount(), UINT16_MAX);
    for (int i = 0; i < UINT16_MAX; ++i) ASSERT_EQ(cursor->FreeBlob(kBody, records[0]), 0);
    EXPECT_EQ(cursor->FreeBlob(kBody, records[0]), OSTRIM_INVALIDBLOBHANDLE);
    // Taking the count back to zero gave up one buffer, so the record refused earlier now fits.
    EXPECT_EQ(cursor->OpenBlob(kBody, last, kWrite, false, false, size), 0);
}

// ---- offsets and counts ---------------------------------------------------------------------

TEST_F(BlobsTest, ReadsAreBoundedByTheValueAndBadOffsetsOrCountsCopyNothing) {
    Bytes r = NewRecord();
    Open(r);
    Write(r, "0123456789");
    // A read past the value's end returns what is there with the end code: offset 8 and count 5 on
    // ten bytes give 2. Offset 10 with count 0 is still within bounds, 11 is not. Negative
    // numbers, an end beyond 32 bits (INT32_MAX + 1) and a count above the destination's room are
    // refused with nothing copied.
    struct {
        int32_t offset, count;
        size_t room;  // of the destination
        uint16_t result;
        int32_t read;
    } const cases[] = {
        {0, 10, 10, 0, 10},
        {3, 4, 4, 0, 4},
        {10, 0, 0, 0, 0},
        {8, 5, 5, OSTRIM_ENDOFBLOB, 2},
        {9, 5, 5, OSTRIM_ENDOFBLOB, 1},
        {10, 5, 5, OSTRIM_ENDOFBLOB, 0},
        {11, 0, 0, OSTRIM_ENDOFBLOB, 0},
        {INT32_MAX, 0, 0, OSTRIM_ENDOFBLOB, 0},
        {0, INT32_MAX, 16, OSTRIM_INVALIDBLOBHANDLE, 0},  // more than the destination holds
        {-1, 5, 5, OSTRIM_INVALIDBLOBHANDLE, 0},
        {INT32_MIN, 5, 5, OSTRIM_INVALIDBLOBHANDLE, 0},
        {0, -1, 16, OSTRIM_INVALIDBLOBHANDLE, 0},
        {INT32_MAX, 1, 1, OSTRIM_INVALIDBLOBHANDLE, 0},
        {1, INT32_MAX, 16, OSTRIM_INVALIDBLOBHANDLE, 0},
        {2, 3, 2, OSTRIM_INVALIDBLOBHANDLE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << " + " << c.count);
        // One byte more than the room handed over, filled with a mark that does not occur in the
        // value, shows a write beyond the destination.
        Bytes into(c.room + 1, '#');
        int32_t read = -1;
        EXPECT_EQ(cursor->GetBlob(kBody, r, c.offset, std::span(into).first(c.room), c.count, read),
                  c.result);
        EXPECT_EQ(read, c.read);
        const std::string copied(into.begin(), into.begin() + c.read);
        if (c.read > 0) {
            EXPECT_EQ(copied, std::string("0123456789").substr(size_t(c.offset), size_t(c.read)));
        }
        // Everything after the bytes reported as read must still be the mark: for offset 8 and
        // count 5 the buffer has 6 bytes, 2 are copied and 4 marks remain.
        EXPECT_EQ(std::count(into.begin() + c.read, into.end(), '#'),
                  std::ptrdiff_t(into.size()) - c.read);
    }
}

TEST_F(BlobsTest, WritesAndTruncationsCheckTheirBoundsBeforeTheyGrowTheValue) {
    const std::string ten = "0123456789", abc = "abc";
    const std::string zeros(10, '\0');
    // Writing 3 bytes at offset 20 of a 10-byte value leaves a gap of 10 zeros and a length of 23.
    // An end of INT32_MAX + 3 does not fit 32 bits and gives the handle code, while INT32_MAX - 1
    // + 1 fits but exceeds the longest value and gives the length code. Each refused case must
    // leave the ten bytes as they were.
    struct {
        const char* what;
        bool truncate;
        int32_t offset, count;  // the length for a truncation
        size_t source;          // bytes the source holds
        uint16_t result;
        std::string value;
    } const cases[] = {
        {"inside", false, 2, 3, 3, 0, "01abc56789"},
        {"over the end", false, 8, 3, 3, 0, "01234567abc"},
        {"past the end", false, 20, 3, 3, 0, ten + zeros + abc},
        {"nothing", false, 4, 0, 0, 0, ten},
        {"negative offset", false, -1, 3, 3, OSTRIM_INVALIDBLOBHANDLE, ten},
        {"negative count", false, 0, -1, 3, OSTRIM_INVALIDBLOBHANDLE, ten},
        {"past 32 bits", false, INT32_MAX, 3, 3, OSTRIM_INVALIDBLOBHANDLE, ten},
        {"source too short", false, 0, 3, 2, OSTRIM_INVALIDBLOBHANDLE, ten},
        // Within 32 bits, but a value of 2 GB: refused before anything is allocated.
        {"at 2^31 - 2", false, INT32_MAX - 1, 1, 3, OSTRIM_INVALIDBLOBLEN, ten},
        {"past the longest value", false, TDataCursor::kMaxBlobSize, 1, 3, OSTRIM_INVALIDBLOBLEN,
         ten},
        {"truncate shorter", true, 4, 0, 0, 0, "0123"},
        {"truncate longer", true, 13, 0, 0, 0, ten + std::string(3, '\0')},
        {"truncate to the same", true, 10, 0, 0, 0, ten},
        {"truncate below 0", true, -1, 0, 0, OSTRIM_INVALIDBLOBHANDLE, ten},
        {"truncate to 2 GB", true, INT32_MAX, 0, 0, OSTRIM_INVALIDBLOBLEN, ten},
    };
    // Stored once for all cases: each round frees its value without a post, so the next one starts
    // from the same ten bytes.
    const int32_t n = Store(ten);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r = Stored(n);
        Open(r);
        const uint16_t result =
            c.truncate ? cursor->TruncateBlob(kBody, r, c.offset)
                       : cursor->PutBlob(kBody, r, c.offset, View(abc).first(c.source), c.count);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Read(r), c.value);
        // Refused calls, a write of nothing and a truncation to the same length must not mark the
        // value, or a later post would save it needlessly.
        EXPECT_EQ(BufferOf(r)->IsModified(), c.value != ten);
        EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
    }
}

// A cursor keeps the room of the value it freed last for the next one it opens: none of
// the old bytes shows through a gap written past the end or a longer truncation.
TEST_F(BlobsTest, TheRoomOfAFreedValueShowsNoneOfItsBytesInTheNext) {
    const std::string old = Pattern(5000, 4);
    const int32_t n = Store(old);
    for (const bool truncate : {false, true}) {
        SCOPED_TRACE(truncate);
        // Opening and freeing the 5000-byte value first leaves its room, full of old bytes, for
        // the next open.
        Bytes stored = Stored(n);
        ASSERT_EQ(Open(stored, kRead), 5000);
        EXPECT_TRUE(Read(stored) == old);
        EXPECT_EQ(cursor->FreeBlob(kBody, stored), 0);

        Bytes r = NewRecord();
        ASSERT_EQ(Open(r), 0);
        // Both ways reach 4000 bytes, less than the 5000 kept, so the part not written lies wholly
        // within the old room. The write puts 3 bytes at 3997 and must zero the 3997 before them.
        if (truncate)
            EXPECT_EQ(cursor->TruncateBlob(kBody, r, 4000), 0);
        else
            Write(r, "end", 3997);
        std::string want(4000, '\0');
        if (!truncate) want.replace(3997, 3, "end");
        EXPECT_TRUE(Read(r) == want);
        EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
    }
}

// ---- saving at post -------------------------------------------------------------------------

TEST_F(BlobsTest, APostTakesOnlyTheValuesItsRecordNames) {
    const int32_t first = Store("first record");
    Bytes fresh = NewRecord();
    Open(fresh);
    Write(fresh, "a new record");
    // The current record's value, open for a view: the last open value of the field.
    Bytes current = Stored(first);
    Open(current, kRead);
    // Two values of Body are open now and the viewed one was opened last; the post has to choose
    // by the handle in its record, not by field or by order of opening.
    const int32_t second = Post(fresh);
    EXPECT_NE(FirstBlockOf(Stored(second)), FirstBlockOf(Stored(first)));
    EXPECT_EQ(ReadStored(second), "a new record");
    EXPECT_EQ(Read(current), "first record");
    EXPECT_EQ(cursor->FreeBlob(kBody, current), 0);
    // After the free the viewed record must be byte for byte the stored one, untouched by the
    // other record's post.
    EXPECT_EQ(current, Stored(first));

    // An unmodified value posts as it was and takes no new id.
    Bytes again = Stored(first);
    Open(again, kRead);
    const int32_t lastId = Table().GetDataHeader().LastBlobId();
    Post(again, first);
    // The post had to turn the handle back into the block and id already stored, without writing
    // the chain again.
    EXPECT_EQ(Stored(first), current);
    EXPECT_EQ(Table().GetDataHeader().LastBlobId(), lastId);
}

TEST_F(BlobsTest, ModifiedValuesOfTwoRecordsAreNotSavedAsOne) {
    // Two records each hold a modified value of the same field, so a save without a record to go
    // by cannot tell which chain belongs to the post.
    const int32_t a = Store("a"), b = Store("b");
    Bytes ra = Stored(a), rb = Stored(b);
    Open(ra);
    Write(ra, "changed a");
    Open(rb);
    Write(rb, "changed b");
    const int32_t blocks = Blocks();
    // Through a server the save is the post's: the twin is sent every modified value.
    EXPECT_EQ(ErrorCodeOf([&] {
                  if (Remote())
                      Post(ra, a);
                  else
                      cursor->SaveModifiedBlobs();
              }),
              OSTRIM_MEMOCORRUPT);
    // The refusal comes before anything is written: the file takes no block and both buffers keep
    // their changes.
    EXPECT_EQ(Blocks(), blocks);
    EXPECT_TRUE(BufferOf(ra)->IsModified());
    EXPECT_TRUE(BufferOf(rb)->IsModified());
    // The remote post had already locked the record when the save was refused; cancelling ends
    // that edit before the values are freed.
    if (Remote()) cursor->CancelRecord();
    cursor->FreeAllBlobs(true);
    EXPECT_EQ(ReadStored(a), "a");
    EXPECT_EQ(ReadStored(b), "b");
}

TEST_F(BlobsTest, DeletingTruncatesEveryBlobFieldAndTheSaveFreesTheChains) {
    const int32_t n = Store(Pattern(2000));
    Bytes r = Stored(n);
    // Opens the record's BLOB fields as the engine's values and cuts them to length 0. The chain
    // in the file stays as it is until the save below.
    cursor->TruncateRecordBlobs(r);
    EXPECT_LT(FirstBlockOf(r), 0);
    EXPECT_EQ(HasValueOf(r), 0);
    EXPECT_TRUE(BufferOf(r)->IsModified());
    const TReadResult ignored = Table().BeginWrite();
    (void)ignored;
    // Under the write lock the steps depend on each other: ids are given, the modified values are
    // saved, and SetBlobHandles puts the resulting pair into r while the buffers still exist. Only
    // then may the values be freed, since FreeAllBlobs does not touch the record.
    cursor->AssignNewBlobIds(r);
    EXPECT_TRUE(cursor->SaveModifiedBlobs());
    cursor->SetBlobHandles(r);
    cursor->FreeAllBlobs(false);
    // The changed buffers go to the files before the write lock is given up.
    Table().WriteBuffers(false, false, false, false, false);
    Table().EndWrite();
    EXPECT_EQ(FirstBlockOf(r), 0);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
    EXPECT_NE(Table().GetBlobFile().GetFreeBlockHead(), 0);
    // With no modified value left open, the save has nothing to do and says so by returning false.
    EXPECT_FALSE(cursor->SaveModifiedBlobs());
}

TEST_F(BlobsTest, BlockCountsFollowThePayloadOfABlock) {
    const int64_t payload = int64_t(Table().GetBlobBlockSize()) - kBlockHeaderSize;
    const struct {
        int64_t length;
        int32_t blocks;
    } cases[] = {{0, 0}, {1, 1}, {payload, 1}, {payload + 1, 2}, {3 * payload, 3}, {-5, 0}};
    for (const auto& c : cases) EXPECT_EQ(cursor->GetBlobBlockCount(c.length), c.blocks);
}

// Another process empties a value this cursor has read and writes a new one into the
// freed blocks: with strict change detection the next open reads the new bytes, none of
// the blocks read before.
TEST_F(BlobsTest, AValueAnotherProcessWroteIntoFreedBlocksOpensWithItsBytes) {
    // Equal lengths make the new value need just as many blocks as the old one, and the two seeds
    // make every byte differ, so old blocks cannot pass for new ones.
    const std::string before = Pattern(5000, 1), after = Pattern(5000, 2);
    // Used here and in the other process, where a failed expectation would not reach this test; a
    // failing step therefore aborts.
    const auto append = [](TDataCursor& c, const std::string& value) {
        Bytes r(c.GetRecordSize(), 0);
        c.InitRecord(r);
        int32_t size = 0;
        if (c.OpenBlob(kBody, r, kWrite, false, false, size) != 0 ||
            c.PutBlob(kBody, r, 0, View(value), int32_t(value.size())) != 0)
            std::abort();
        c.AppendRecord(r, false);
        if (c.FreeBlob(kBody, r) != 0) std::abort();
    };
    // The values of the records in record order, empty ones left out.
    const auto readAll = [&] {
        std::vector<std::string> values;
        Bytes r = NewRecord();
        cursor->First();
        while (cursor->GetNextRecord(r) == 0) {
            if (Open(r, kRead) > 0) values.push_back(Read(r));
            // Freed before the next record is read into r, as that read would overwrite the handle
            // and leave the value open. Empty values are freed too, since opening gave them a
            // handle as well.
            EXPECT_EQ(cursor->FreeBlob(kBody, r), 0);
        }
        return values;
    };
    append(*cursor, before);
    Reopen();
    session.SetStrictChangeDetection(true);
    // This first pass makes the cursor read the old chain, so that it has something outdated to
    // fall back on later.
    ASSERT_TRUE(readAll() == std::vector<std::string>{before});

    const std::string path = folder.Path();
    TPeerProcess peer([&](const TPeerProcess::THold&) {
        // The other process has a session and cursor of its own and shares only the files with
        // this one.
        TDataSession other{false};
        other.SetFileLockRetry({3, 3});
        TDataCursor writer(other.OpenDataDirectory("Notes", path));
        writer.SetTableName("Notes");
        writer.Open();
        Bytes r(writer.GetRecordSize(), 0);
        writer.First();
        int32_t size = 0;
        if (writer.GetNextRecord(r) != 0 || writer.GetCurrentRecord(r, true) != 0 ||
            writer.OpenBlob(kBody, r, kWrite, false, false, size) != 0 ||
            writer.TruncateBlob(kBody, r, 0) != 0)
            std::abort();
        // Posting the emptied value frees its chain, so it has to come before the append that is
        // to take those blocks.
        writer.ModifyRecord(r, true, false);
        if (writer.FreeBlob(kBody, r) != 0) std::abort();
        append(writer, after);
        writer.Close();
    });
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(peer.Release());
    const std::vector<std::string> now = readAll();
    // The table has two records by now, but the emptied one is left out of the list.
    ASSERT_EQ(now.size(), 1u);
    // The message tells blocks kept from the first pass apart from a mixture of old and new ones.
    EXPECT_TRUE(now[0] == after) << (now[0] == before ? "the old bytes" : "neither value");
    // The new value took the freed blocks, the ones read before.
    EXPECT_EQ(Blocks(), cursor->GetBlobBlockCount(int64_t(before.size())));
}

// ---- damage in the BLOB file ----------------------------------------------------------------

TEST_F(BlobsTest, AChainOfAnotherValueOrPastTheFileOpensNothing) {
    const int32_t n = Store(Pattern(1200));
    const Bytes good = Stored(n);
    const int32_t blocks = Blocks();
    // Three blocks for 1200 bytes put a block's payload between 400 and 599 bytes; the cases below
    // build on a chain of more than one block.
    EXPECT_EQ(blocks, 3);
    struct {
        const char* what;
        int32_t firstBlock, blobId;
        uint16_t code;
    } const cases[] = {
        {"another value's id", FirstBlockOf(good), BlobIdOf(good) + 1, OSTRIM_KEYORRECDELETED},
        {"a first block past the file", blocks + 1, BlobIdOf(good), OSTRIM_MEMOCORRUPT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r = good;
        StoreLE<int32_t>(r.data() + BodyAt() + 1, c.firstBlock);
        StoreLE<int32_t>(r.data() + BodyAt() + 5, c.blobId);
        const Bytes before = r;
        int32_t size = 0;
        // Damage is raised as an error, not returned, and must leave no handle in the record, no
        // open value and no read lock.
        EXPECT_EQ(ErrorCodeOf([&] { cursor->OpenBlob(kBody, r, kRead, false, false, size); }),
                  c.code);
        EXPECT_EQ(r, before);
        EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
        EXPECT_FALSE(Table().IsReadLocked());
    }
    // The good pair still opens.
    EXPECT_EQ(ReadStored(n), Pattern(1200));
}

TEST_F(BlobsTest, AChainWhoseNextBlockIsPastTheFileOpensNothing) {
    const int32_t n = Store(Pattern(1200));
    const Bytes good = Stored(n);
    const int32_t blocks = Blocks();
    // Written into the file as another process's damage would be, the header's change
    // count moved with it, so that a reader beside sees it too.
    TDataTable& table = Table();
    const TReadResult ignored = table.BeginWrite();
    (void)ignored;
    TBlobFile& file = table.GetBlobFile();
    TBlock* block = nullptr;
    EXPECT_TRUE(file.GetBlock(nullptr, FirstBlockOf(good), false, 1, block));
    if (block) {
        // The first block stays intact and still carries the right id, so the damage shows only
        // when the chain is followed: with 3 blocks in the file, the link points to block 43.
        block->SetNextBlock(blocks + 40);
        block->SetModified();
        // The block goes back to the file's buffers before they are written; the modified mark set
        // above is what has it written.
        file.ReleaseBlock(block);
    }
    table.WriteBuffers(false, false, false, true, false);
    table.EndWrite();
    Bytes r = good;
    int32_t size = 0;
    EXPECT_EQ(ErrorCodeOf([&] { cursor->OpenBlob(kBody, r, kRead, false, false, size); }),
              OSTRIM_MEMOCORRUPT);
    EXPECT_EQ(r, good);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
}

// ---- two BLOB fields ------------------------------------------------------------------------

class TwoBlobsTest : public BlobsTest {
  protected:
    // The field is added after the three of the notes table, so its number is 4 and its definition
    // is at index 3.
    static constexpr int kPicture = 4;
    TCreateTableRequest Request() override {
        TCreateTableRequest r = NotesRequest(true);
        r.Fields.push_back(NumberedField(kPicture, "Picture", ftBlob, 0, fstGraphic));
        return r;
    }
    size_t PictureAt() const { return cursor->GetFieldDefs()[kPicture - 1].Offset(); }
    // A new record with 700 bytes in Body and 900 in Picture, both open.
    Bytes WithBothValues() {
        // The record returned holds two handles; the caller posts it and then frees both values.
        Bytes r = NewRecord();
        Open(r);
        Write(r, Pattern(700));
        int32_t size = 0;
        EXPECT_EQ(cursor->OpenBlob(kPicture, r, kWrite, false, false, size), 0);
        EXPECT_EQ(cursor->PutBlob(kPicture, r, 0, View(Pattern(900)), 900), 0);
        return r;
    }
};

TEST_F(TwoBlobsTest, AHandleCopiedIntoAnotherFieldNamesNoValueOfIt) {
    Bytes r = NewRecord();
    Open(r);
    Write(r, "body");
    // Copies Body's flag, handle and id over Picture's. The handle is a live one of this cursor,
    // but a value is found by field and handle together, so it must name nothing under Picture.
    std::memcpy(r.data() + PictureAt(), r.data() + BodyAt(), 9);
    int32_t size = 0;
    EXPECT_EQ(cursor->GetBlobSize(kPicture, r, size), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->TruncateBlob(kPicture, r, 0), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->OpenBlob(kPicture, r, kRead, false, false, size), OSTRIM_INVALIDBLOBOFFSET);
    EXPECT_EQ(cursor->FreeBlob(kPicture, r), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(Read(r), "body");
}

TEST_F(TwoBlobsTest, DeletingEmptiesEveryBlobFieldOfTheRecord) {
    Bytes r = WithBothValues();
    const int32_t n = Post(r);
    cursor->FreeAllBlobs(true);
    const int32_t blocks = Blocks();

    Bytes stored = Stored(n);
    cursor->TruncateRecordBlobs(stored);
    // Both fields were opened by the truncation alone, as the values from the post had been freed
    // before.
    EXPECT_EQ(cursor->GetOpenBlobCount(), 2u);
    const TReadResult ignored = Table().BeginWrite();
    (void)ignored;
    cursor->AssignNewBlobIds(stored);
    cursor->SaveModifiedBlobs();
    cursor->SetBlobHandles(stored);
    Table().EndWrite();
    // SetBlobHandles has to cover both fields, not only the first BLOB it meets.
    EXPECT_EQ(FirstBlockOf(stored), 0);
    EXPECT_EQ(LoadLE<int32_t>(stored.data() + PictureAt() + 1), 0);
    // Every block is free again: as many values of the same lengths take no new one.
    cursor->FreeAllBlobs(false);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
    // One value of 1600 bytes never needs more blocks than separate chains of 700 and 900, because
    // only one block is partly filled, so the freed blocks suffice.
    Store(Pattern(700 + 900));
    EXPECT_EQ(Blocks(), blocks);
}

// Deleted through the cursor: the chains of both fields are free for the next values.
TEST_F(TwoBlobsTest, ADeleteFreesTheChainOfEveryBlobField) {
    Bytes r = WithBothValues();
    // Keyed as editing keys it, for the delete to take the keys out.
    const int32_t n = PostThroughCursor(r, 0);
    cursor->FreeAllBlobs(true);
    const int32_t blocks = Blocks();
    // The delete acts on the current record, so the cursor is placed on it first.
    GoTo(n);
    cursor->DeleteRecord(Stored(n), false);
    // The values the delete opened to empty the fields must be gone again when it returns.
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
    EXPECT_NE(Table().GetBlobFile().GetFreeBlockHead(), 0);
    Store(Pattern(700 + 900));
    EXPECT_EQ(Blocks(), blocks);
}

// ---- the old value of a full-text field -----------------------------------------------------

class TextIndexedBlobsTest : public BlobsTest {
  protected:
    TCreateTableRequest Request() override {
        TCreateTableRequest r = NotesRequest(true);
        // Placing Body in the text index is what makes the cursor keep the loaded value beside the
        // changed one.
        r.Indexes[kTextIndexSlot] = IndexOver("", {kBody});
        return r;
    }
};

TEST_F(TextIndexedBlobsTest, AFieldOfTheTextIndexKeepsTheValueAsLoaded) {
    const int32_t n = Store("red green");
    Bytes r = Stored(n);
    Open(r);
    Write(r, "blue and more");
    const TBlobBuffer* buffer = BufferOf(r);
    // The old value is the 9 bytes of the stored text, not the 13 written over it.
    ASSERT_EQ(buffer->GetOldSize(), 9);
    // Built with an explicit length, as the old bytes come as a plain pointer and need not end in
    // a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->GetOldData()), 9), "red green");
    EXPECT_EQ(Read(r), "blue and more");
}

TEST_F(BlobsTest, AFieldOutsideTheTextIndexKeepsNoOldValue) {
    const int32_t n = Store("red green");
    Bytes r = Stored(n);
    Open(r);
    EXPECT_EQ(BufferOf(r)->GetOldSize(), 0);
}

// ---- computed columns over a BLOB -----------------------------------------------------------

// "Head", a computed string(10) column: the first characters of Body.
class ComputedBlobTest : public BlobsTest {
  protected:
    void SetUp() override {
        // The base set-up has to run first, since the definitions extended below come from the
        // cursor it opens.
        BlobsTest::SetUp();
        // The expression is a single column token that names Body, so the computed column takes
        // the memo's text as its value.
        body = NewExpToken();
        body->Kind = enkColumn;
        body->ColumnName = "Body";
        body->FieldNumber = kBody;
        body->DataType = ftBlob;
        body->SubType = fstMemo;
        std::vector<FieldDescriptor> defs = cursor->GetFieldDefs();
        FieldDescriptor head = NumberedField(100, "Head", ftString, 10);
        head.SetComputed(true);
        defs.push_back(head);
        // The trees run parallel to the definitions: null for the stored fields, and the last
        // entry for Head.
        std::vector<const TExpToken*> trees(defs.size(), nullptr);
        trees.back() = body.Get();
        cursor->SetFieldDefs(defs, trees);
    }
    // Puts Count, which has every computed column filled again.
    void Touch(Bytes& r) {
        Bytes v(4);
        StoreLE<int32_t>(v.data(), 1);
        // The value written does not matter; the write to a stored field is what sets off the
        // computing.
        cursor->PutFieldValue(kCount, r, false, false, std::span<const uint8_t>(v));
    }
    std::pair<std::string, bool> Head(const Bytes& r) {
        // Ten characters and a terminating zero, cleared beforehand so that a shorter or null
        // result still reads as a string.
        Bytes v(11, 0);
        // Head is asked for as 4, its place after the three stored fields, and not by the 100
        // given in its definition.
        const bool isNull = cursor->GetFieldValue(4, r, std::span<uint8_t>(v));
        return {reinterpret_cast<const char*>(v.data()), isNull};
    }

    ExpressionTree body;
};

TEST_F(ComputedBlobTest, AComputedColumnReadsTheStoredOrTheOpenValueWhole) {
    const int32_t n = Store("hello world");
    Bytes r = Stored(n);
    // The stored image has the table's record size, and the cursor's record also has room for the
    // computed column; the resize keeps the stored bytes and clears the added ones.
    r.resize(cursor->GetRecordSize(), 0);
    const int32_t first = FirstBlockOf(r);
    Touch(r);
    // The 11 characters of the stored text are cut to the column's 10.
    EXPECT_EQ(Head(r), std::make_pair(std::string("hello worl"), false));
    EXPECT_EQ(FirstBlockOf(r), first);  // opened, read and freed again
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);

    // An open value is read as it stands and stays open.
    Open(r);
    Write(r, "changed text");
    Touch(r);
    // The unposted text of the open buffer is used, not the stored one: 12 characters cut to 10.
    EXPECT_EQ(Head(r).first, "changed te");
    // The computing may open the value for itself but has to undo that, or the caller's single
    // free would not be the last.
    EXPECT_EQ(BufferOf(r)->GetOpenCount(), 1);

    Bytes empty(cursor->GetRecordSize(), 0);
    Touch(empty);
    EXPECT_TRUE(Head(empty).second);

    // A handle of no value of this cursor cannot be read.
    StoreLE<int32_t>(empty.data() + BodyAt() + 1, INT32_MIN);
    // With the flag at 0 the field would read as null, as just seen; set to 1 it makes the
    // computing open the value and meet the bad handle.
    empty[BodyAt()] = 1;
    EXPECT_EQ(ErrorCodeOf([&] { Touch(empty); }), OSTRIM_INVALIDBLOBOFFSET);
}

}  // namespace
}  // namespace ostrim
