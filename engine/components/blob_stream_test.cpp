// BLOB values through the cursor dataset: memo text both ways, files, the stream's modes and
// edge cases, positions the engine cannot address, the one refresh on a changed record and
// the stream's destructor.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "component_fixtures.h"
#include "data_source.h"
#include "notes_dataset.h"
#include "ostrim_blob_stream.h"

namespace ostrim {
namespace {

using testkit::TNotesDataSet;

using testkit::ErrorText;

// Turns the outcome of a step into a number, so that a refusal compares with one engine constant.
// 0 stands for a step that raised nothing, and an exception not derived from std::exception passes
// through to the test runner.
uint16_t ErrorCode(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return GetEngineErrorCode(e);
    }
    return 0;
}

// Each test gets a fresh table of two rows, T0 with Count 0 and T1 with Count 10, read through
// ByCount, so the dataset opens on T0. The session owns the database component and db_ only
// borrows it, while ds_ belongs to the fixture.
class BlobTest : public testkit::TComponentTest {
  protected:
    void SetUp() override {
        // The base comes first because Database() makes its component under the session created
        // there.
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
        testkit::MakeNotesTable(*Db(), "Notes", 2, false,
                                testkit::IndexedNotesRequest(false, true, true));
        ds_ = std::make_unique<TNotesDataSet>(Db(), "Notes", "ByCount");
        ds_->Open();
    }
    void TearDown() override {
        // The dataset goes before the base frees the session, which takes with it the database
        // whose directory the dataset was given.
        ds_.reset();
        TComponentTest::TearDown();
    }
    TDataDirectory* Db() { return db_->Handle(); }
    TBlobField& Body() { return static_cast<TBlobField&>(ds_->FieldByName("Body")); }
    // Writes the current record through a whole Edit and Post cycle without moving, so the caller
    // chooses the row beforehand.
    void Store(const std::string& text) {
        ds_->Edit();
        Body().SetAsString(text);
        ds_->Post();
    }
    TOSTRIMDatabase* db_ = nullptr;
    std::unique_ptr<TNotesDataSet> ds_;
};

TEST_F(BlobTest, MemoTextRoundTripsAtEverySize) {
    for (size_t n : {size_t(0), size_t(1), size_t(1000000)}) {
        SCOPED_TRACE(n);
        std::string text(n, '\0');
        // The letters repeat every 23 bytes, which divides no power of two, so a block of such a
        // size read back from the wrong place shows as wrong letters.
        for (size_t i = 0; i < n; ++i) text[i] = char('a' + i % 23);
        Store(text);
        EXPECT_EQ(Body().AsString(), text);
        EXPECT_EQ(Body().BlobSize(), int32_t(n));
        // Reopening makes the second comparison depend on what the table stored, not on what the
        // edited field still holds.
        ds_->Close();
        ds_->Open();
        EXPECT_EQ(Body().AsString(), text);
        // Reading a value must also close it again, or handles would pile up on the cursor.
        EXPECT_EQ(ds_->Cursor()->GetOpenBlobCount(), 0u);
    }
}

TEST_F(BlobTest, FilesLoadAndSaveByteEqual) {
    testkit::TTestFolder folder;
    const std::string in = folder.Path() + "/in.bin";
    const std::string out = folder.Path() + "/out.bin";
    std::string bytes(70000, '\0');
    // 7 shares no factor with 256, so each run of 256 bytes holds every byte value once, zero and
    // line ends included. A text-mode copy, or one that stops at a zero byte, would not compare
    // equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 % 256);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // LoadFromFile opens it.
    std::ofstream(in, std::ios::binary) << bytes;
    ds_->Edit();
    Body().LoadFromFile(in);
    ds_->Post();
    Body().SaveToFile(out);
    std::ifstream f(out, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, bytes);
    // The dataset is back in browse after Post, so the missing file must be the error that
    // surfaces, not the lack of an edit.
    EXPECT_EQ(ErrorCode([&] { Body().LoadFromFile(folder.Path() + "/none"); }),
              OSTRIM_FILENOACCESS);
}

TEST_F(BlobTest, ClearAndCancelLeaveNothingOpen) {
    Store("kept");
    ds_->Edit();
    Body().SetAsString("discarded");
    EXPECT_TRUE(Body().Modified);
    // Cancel has to undo both the value and the Modified flag, as a flag left set would describe
    // an edit that no longer exists.
    ds_->Cancel();
    EXPECT_FALSE(Body().Modified);
    EXPECT_EQ(Body().AsString(), "kept");
    ds_->Edit();
    Body().Clear();
    ds_->Post();
    EXPECT_EQ(Body().AsString(), "");
    EXPECT_EQ(ds_->Cursor()->GetOpenBlobCount(), 0u);
}

// The cases run in order over one stored value. Those that edit cancel before they return, so the
// next one starts in browse with the ten digits intact.
TEST_F(BlobTest, StreamEdgeCases) {
    Store("0123456789");
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string expected;
    };
    auto read = [&](TStream& s, int32_t n) {
        std::string b(size_t(n), '\0');
        // Cuts the buffer to the count Read returned, so a short read shows in the compared text.
        b.resize(size_t(s.Read(b.data(), n)));
        return b;
    };
    const Case cases[] = {
        {"reading past the end gives what is there",
         [&] {
             TOSTRIMBlobStream s(Body(), bmRead);
             // From position 6 only four of the 100 bytes asked for exist: Read returns "6789" and
             // the position stops at 10, not at 106.
             s.Seek(6, soBeginning);
             const std::string got = read(s, 100);
             return got + "|" + std::to_string(s.Position());
         },
         "6789|10"},
        {"seek from the end with 0 is the size",
         [&] {
             TOSTRIMBlobStream s(Body(), bmRead);
             return std::to_string(s.Seek(0, soEnd));
         },
         "10"},
        {"a negative position is kept",
         [&] {
             TOSTRIMBlobStream s(Body(), bmRead);
             // Seek itself takes a position below zero, here 0 - 5. The refusal comes later, from
             // a Read or Write made there.
             return std::to_string(s.Seek(-5, soCurrent));
         },
         "-5"},
        {"a writing stream in browse is refused",
         [&] { return ErrorText([&] { TOSTRIMBlobStream s(Body(), bmWrite); }); },
         "Table is not in edit or insert mode."},
        {"a writing stream on a read-only field is refused",
         [&] {
             ds_->Edit();
             Body().ReadOnly = true;
             std::string e = ErrorText([&] { TOSTRIMBlobStream s(Body(), bmReadWrite); });
             // The flag is put back before Cancel because the next case writes through the same
             // field object.
             Body().ReadOnly = false;
             ds_->Cancel();
             return e;
         },
         "Field Body cannot be modified."},
        {"a second writing stream reuses the value and empties it",
         [&] {
             ds_->Edit();
             {
                 TOSTRIMBlobStream s(Body(), bmWrite);
                 s.Write("first", 5);
             }
             // The inner block has destroyed the first stream, yet one blob is still open: the
             // value stays open for the rest of the edit.
             const size_t open = ds_->Cursor()->GetOpenBlobCount();
             {
                 // Opening with bmWrite again must empty the value. Without that the three new
                 // bytes would overwrite only the start of "first" and leave "2ndst".
                 TOSTRIMBlobStream s(Body(), bmWrite);
                 s.Write("2nd", 3);
             }
             const std::string v = Body().AsString();
             ds_->Cancel();
             return v + "|" + std::to_string(open) + "|" +
                    std::to_string(ds_->Cursor()->GetOpenBlobCount());
         },
         "2nd|1|0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
    EXPECT_EQ(Body().AsString(), "0123456789");
}

TEST_F(BlobTest, AStreamWithoutARecordReadsNothingAndIgnoresWrites) {
    testkit::MakeNotesTable(*Db(), "Empty", 0, false,
                            testkit::IndexedNotesRequest(false, true, true));
    TNotesDataSet empty(Db(), "Empty");
    empty.Open();
    // With no rows there is no record to open a blob on, so the stream is built unopened and its
    // calls return 0 and raise nothing. Declared after the dataset, it is also destroyed before
    // it.
    TOSTRIMBlobStream s(static_cast<TBlobField&>(empty.FieldByName("Body")), bmRead);
    char b[4];
    EXPECT_FALSE(s.Opened());
    EXPECT_EQ(s.Read(b, 4), 0);
    EXPECT_EQ(s.Write("abcd", 4), 0);
    EXPECT_EQ(s.Size(), 0);
}

TEST_F(BlobTest, PositionsTheEngineCannotAddressAreRefusedWithTheFieldName) {
    Store("abc");
    ds_->Edit();
    for (int32_t at : {-1, INT32_MIN}) {
        SCOPED_TRACE(at);
        // A new stream for each position, destroyed at the end of the pass and so before the
        // Cancel below.
        TOSTRIMBlobStream s(Body(), bmReadWrite);
        s.Seek(at, soBeginning);
        char b[8];
        // Caught here and not through ErrorCode(), because the field name in the exception is
        // checked as well as its code.
        try {
            s.Read(b, 8);
            FAIL();
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_INVALIDBLOBHANDLE);
            EXPECT_EQ(e.FieldName(), "Body");
        }
        EXPECT_EQ(ErrorCode([&] { s.Write("x", 1); }), OSTRIM_INVALIDBLOBHANDLE);
    }
    ds_->Cancel();
    EXPECT_EQ(Body().AsString(), "abc");
}

TEST_F(BlobTest, ADestructorWhoseEventThrowsHandsItToTheProgram) {
    class TThrowingLink : public TDataLink {
      protected:
        void RecordChanged(TField* field) override {
            // Throws only for an event that names a field, so events about the whole record pass
            // quietly.
            if (field) throw std::runtime_error("from the event");
        }
    };
    TDataSource source(nullptr);
    source.SetDataSet(ds_.get());
    TThrowingLink link;
    link.SetDataSource(&source);
    std::string heard;
    // The handler is global to the program and holds a reference to heard, so it must be taken off
    // again before this test returns.
    SetApplicationExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            heard = x.what();
        }
    });
    ds_->Edit();
    {
        // The inner scope makes the destructor run during the edit. An exception from Write would
        // leave the test, so the one expected has to come from the destructor's field event, which
        // may not throw and passes it to the handler.
        TOSTRIMBlobStream s(Body(), bmWrite);
        s.Write("v", 1);
    }
    SetApplicationExceptionHandler(nullptr);
    EXPECT_EQ(heard, "from the event");
    // The link is taken off first, so that Post raises no events into it.
    link.SetDataSource(nullptr);
    ds_->Post();
    // The failed event must not cost the written value.
    EXPECT_EQ(Body().AsString(), "v");
}

// A writer that changes the record before each open of a read: one refresh, then 8708.
TEST_F(BlobTest, AChangedRecordIsRefreshedOnceThenReported) {
    Store("old" + std::string(3000, 'x'));
    ds_->Next();
    Store("second" + std::string(3000, 'y'));
    ds_->First();
    TDataCursor writer(*Db());
    writer.SetTableName("Notes");
    writer.Open();
    writer.SetIndexName("ByCount");
    int turn = 0;
    // The reader's stale record names blocks that now hold another record's value.
    auto put = [&](int row, const std::string& v) {
        std::vector<uint8_t> r(writer.GetRecordSize());
        writer.First();
        for (int i = 0; i <= row; ++i) ASSERT_EQ(writer.GetNextRecord(r), 0);
        ASSERT_EQ(writer.GetCurrentRecord(r, true), 0);
        int32_t size = 0;
        ASSERT_EQ(writer.OpenBlob(3, r, TBlobOpenMode::Write, false, false, size), 0);
        // The old value is emptied before the new one is written, which frees its blocks for reuse
        // by either row.
        ASSERT_EQ(writer.TruncateBlob(3, r, 0), 0);
        ASSERT_EQ(
            writer.PutBlob(3, r, 0, std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()),
                           int32_t(v.size())),
            0);
        // The record is stored after PutBlob, so that it carries the reference to the new value,
        // and the blob is released last.
        writer.ModifyRecord(r, true, false);
        writer.FreeBlob(3, r);
    };
    auto rewrite = [&] {
        ++turn;
        put(0, "new" + std::to_string(turn) + std::string(3000, 'n'));
        put(1, "other" + std::to_string(turn) + std::string(3000, 'o'));
    };
    rewrite();
    EXPECT_EQ(Body().AsString().substr(0, 4), "new1");  // one refresh, then the current value
    rewrite();
    int refreshes = 0;
    // Changing the rows again inside the refresh makes the fresh record stale at once, so a second
    // attempt fails too. The count proves that the reader gives up and does not loop.
    ds_->AfterRefresh = [&](TDataSet&) {
        ++refreshes;
        rewrite();
    };
    EXPECT_EQ(ErrorCode([&] { (void)Body().AsString(); }), OSTRIM_KEYORRECDELETED);
    EXPECT_EQ(refreshes, 1);
    ds_->AfterRefresh = nullptr;
    rewrite();
    refreshes = 0;
    ds_->AfterRefresh = [&](TDataSet&) {
        ++refreshes;
        rewrite();
    };
    // Opening the stream is enough to meet the stale record, without any Read, and it follows the
    // same limit of one refresh.
    EXPECT_EQ(ErrorCode([&] { TOSTRIMBlobStream s(Body(), bmRead); }), OSTRIM_KEYORRECDELETED);
    EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace ostrim
