// The dataset base over rows held in memory: the ring, the crack rules, events and links,
// apart from any cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_session.h"
#include "data_source.h"
#include "dataset.h"
#include "db_messages.h"
#include "little_endian.h"

namespace ostrim {
namespace {

// Rows 0..n-1 whose one integer field "N" holds the row's number times 10. The cursor
// stands on a row, or on a crack (-1 before the first, n after the last).
class TRowsDataSet : public TDataSet {
  public:
    // The log is optional and not owned. The handlers write to it through this object, so it must
    // outlive the dataset; several datasets may share one.
    TRowsDataSet(int rows, std::vector<std::string>* log = nullptr)
        : TDataSet(nullptr), rows_(rows), log_(log) {
        if (log_) {
            for (auto [event, name] :
                 std::initializer_list<std::pair<TDataSetNotifyEvent*, const char*>>{
                     {&BeforeOpen, "BeforeOpen"},
                     {&AfterOpen, "AfterOpen"},
                     {&BeforeClose, "BeforeClose"},
                     {&AfterClose, "AfterClose"},
                     {&BeforeScroll, "BeforeScroll"},
                     {&AfterScroll, "AfterScroll"}}) {
                std::string text = name;
                *event = [this, text](TDataSet&) { log_->push_back(text); };
            }
        }
    }
    // Closes here rather than in the base destructor, where the overrides of this class, such as
    // InternalClose, can no longer be reached.
    ~TRowsDataSet() override { CloseForDestruction(); }
    int Row() { return FieldByName("N").AsInteger() / 10; }
    int Reads = 0;
    // Editing: allowed when set; the edit step fails this many times first.
    bool Modifiable = false;
    int EditFailures = 0;
    bool CanModify() const override { return Modifiable; }

  protected:
    // A buffer holds the record (a has-value byte, then the 32-bit N), the calculated fields, the
    // info (32-bit row number from 1, then the bookmark flag at byte 4) and the bookmark. Without
    // calculated fields the info starts at 5, the bookmark at 13, and the whole is 17 bytes.
    static constexpr int kRecord = 5, kInfo = 8, kMark = 4;
    // The order matters: fields are created from the definitions, and binding needs both. Position
    // -1 is the crack before the first row, so the first gmNext reads row 0.
    void InternalOpen() override {
        open_ = true;
        FieldDefs().Clear();
        FieldDefs().Add({.Name = "N", .FieldNo = 1, .DataType = TFieldType::ftInteger});
        if (DefaultFields()) CreateFields();
        BindFields(true);
        pos_ = -1;
    }
    // Undoes the open in reverse, unbinding fields before destroying them. Fields a test declared
    // itself are only unbound and serve the next open.
    void InternalClose() override {
        BindFields(false);
        if (DefaultFields()) DestroyFields();
        open_ = false;
    }
    bool IsCursorOpen() const override { return open_; }
    // Each failure uses up one count, so EditFailures = 2 means two throws and then success.
    void InternalEdit() override {
        if (EditFailures > 0) {
            --EditFailures;
            throw EDatabaseError("record locked");
        }
    }
    void InternalInitFieldDefs() override {}
    void InternalFirst() override { pos_ = -1; }
    // Stands on the crack after the last row, so a following gmPrior reads row rows_ - 1.
    void InternalLast() override { pos_ = rows_; }
    // Moves first, then reads; a mode other than gmNext and gmPrior reads the row the cursor is
    // on. A move onto a crack returns without touching the buffer.
    TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override {
        ++Reads;
        if (mode == gmNext) ++pos_;
        if (mode == gmPrior) --pos_;
        if (pos_ >= rows_) {
            // Held at the crack so that repeated reads do not drift. With 3 rows, two gmNext from
            // row 2 both end at 3, and one gmPrior then returns to row 2.
            pos_ = rows_;
            return grEOF;
        }
        if (pos_ < 0) {
            pos_ = -1;
            return grBOF;
        }
        // Marks N as having a value; GetFieldData reports a zero here as null.
        buffer[0] = 1;
        StoreLE<int32_t>(buffer + 1, pos_ * 10);
        uint8_t* info = buffer + kRecord + CalcFieldsSize();
        StoreLE<int32_t>(info, pos_ + 1);
        info[4] = bfCurrent;
        StoreLE<int32_t>(info + kInfo, pos_);
        // Comes after N is stored, because OnCalcFields reads N from this row to work out its own
        // fields.
        GetCalcFields(buffer);
        (void)doCheck;
        return grOK;
    }
    // Puts the cursor back on the row a buffer was read from, using the bookmark stored in it, so
    // the next read continues from there.
    void InternalSetToRecord(uint8_t* buffer) override {
        pos_ = LoadLE<int32_t>(buffer + kRecord + CalcFieldsSize() + kInfo);
    }
    void InternalGotoBookmark(const uint8_t* bookmark) override {
        pos_ = LoadLE<int32_t>(bookmark);
    }
    int GetRecordSize() const override { return kRecord; }
    // Depends on CalcFieldsSize, as do the offsets of the info and the bookmark; all of these must
    // use the same sum.
    size_t RecordBufferSize() const override {
        return size_t(kRecord + CalcFieldsSize() + kInfo + kMark);
    }
    int BookmarkSize() const override { return kMark; }
    TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const override {
        return TBookmarkFlag(buffer[kRecord + CalcFieldsSize() + 4]);
    }
    void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override {
        buffer[kRecord + CalcFieldsSize() + 4] = flag;
    }
    void GetBookmarkData(const uint8_t* buffer, uint8_t* bookmark) const override {
        std::memcpy(bookmark, buffer + kRecord + CalcFieldsSize() + kInfo, kMark);
    }
    void SetBookmarkData(uint8_t* buffer, const uint8_t* bookmark) override {
        std::memcpy(buffer + kRecord + CalcFieldsSize() + kInfo, bookmark, kMark);
    }
    // Returns false for null. A null dest only asks whether there is a value, and calculated
    // fields are left to the base, which keeps them in their own part of the buffer.
    bool GetFieldData(const TField& field, uint8_t* dest) const override {
        if (field.IsCalculated()) return TDataSet::GetFieldData(field, dest);
        const uint8_t* buffer = GetActiveRecordBuffer();
        if (!buffer || buffer[0] == 0) return false;
        if (dest) std::memcpy(dest, buffer + 1, 4);
        return true;
    }

  private:
    int rows_;
    std::vector<std::string>* log_;
    bool open_ = false;
    int pos_ = -1;
};

// Empties the log as well, so each check sees only the events since the one before.
std::string Joined(std::vector<std::string>& log) {
    std::string s;
    for (auto& e : log) s += (s.empty() ? "" : ",") + e;
    log.clear();
    return s;
}

TEST(DataSetCracks, BofAndEofFollowTheClassLibraryRules) {
    struct Case {
        int rows;
        const char* steps;  // o open, n next, p prior, f first, l last
        bool bof, eof;
        int row;  // -1: empty
    };
    // Bof and Eof tell of a move that ran into a crack, not of standing on an end row. With 3
    // rows, "onn" reaches row 2 with Eof false, and only the third n sets it, leaving row 2
    // current.
    const Case cases[] = {
        {0, "o", true, true, -1},     {0, "on", true, true, -1},  {0, "ol", true, true, -1},
        {1, "o", true, false, 0},     {1, "on", false, true, 0},  {1, "onp", true, false, 0},
        {1, "ol", false, true, 0},    {3, "o", true, false, 0},   {3, "onn", false, false, 2},
        {3, "onnn", false, true, 2},  {3, "ol", false, true, 2},  {3, "olp", false, false, 1},
        {3, "olppp", true, false, 0}, {3, "olf", true, false, 0},
    };
    for (const Case& c : cases) {
        TRowsDataSet ds(c.rows);
        for (const char* s = c.steps; *s; ++s) {
            switch (*s) {
                case 'o':
                    ds.Open();
                    break;
                case 'n':
                    ds.Next();
                    break;
                case 'p':
                    ds.Prior();
                    break;
                case 'f':
                    ds.First();
                    break;
                case 'l':
                    ds.Last();
                    break;
            }
        }
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + c.steps);
        EXPECT_EQ(ds.Bof(), c.bof);
        EXPECT_EQ(ds.Eof(), c.eof);
        EXPECT_EQ(ds.IsEmpty(), c.row < 0);
        if (c.row >= 0) {
            EXPECT_EQ(ds.Row(), c.row);
        }
    }
}

TEST(DataSetEvents, EachStepFiresItsEventsInOrder) {
    std::vector<std::string> log;
    TRowsDataSet ds(3, &log);
    ds.Open();
    EXPECT_EQ(Joined(log), "BeforeOpen,AfterOpen,AfterScroll");
    ds.Next();
    EXPECT_EQ(Joined(log), "BeforeScroll,AfterScroll");
    ds.Last();
    EXPECT_EQ(Joined(log), "BeforeScroll,AfterScroll");
    ds.Next();  // already at the end: asked, but nothing moves
    EXPECT_EQ(Joined(log), "BeforeScroll");
    ds.Close();
    EXPECT_EQ(Joined(log), "BeforeClose,AfterClose");
    // With no row to land on, opening fires no AfterScroll, unlike the open with three rows above.
    TRowsDataSet empty(0, &log);
    empty.Open();
    EXPECT_EQ(Joined(log), "BeforeOpen,AfterOpen");
}

TEST(DataSetFields, DefaultFieldsComeFromTheDefinitionsAndGoWithTheClose) {
    TRowsDataSet ds(2);
    ds.Open();
    ASSERT_EQ(ds.FieldCount(), 1);
    // Names are matched without regard to case, and the field answers with its declared spelling.
    // FindField returns null for an unknown name where FieldByName throws.
    EXPECT_EQ(ds.FieldByName("n").FieldName(), "N");
    EXPECT_EQ(ds.FindField("missing"), nullptr);
    try {
        ds.FieldByName("Missing");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Field 'Missing' not found");
    }
    ds.Close();
    // Default fields are destroyed by the close, so a reference taken from FieldByName must not be
    // used after it.
    EXPECT_EQ(ds.FieldCount(), 0);
}

TEST(DataSetFields, CalculatedFieldsAreWorkedOutForEachRowRead) {
    TRowsDataSet ds(5);
    TIntegerField twice(nullptr);
    twice.SetFieldName("Twice");
    twice.FieldKind = TFieldKind::fkCalculated;
    TIntegerField n(nullptr);
    n.SetFieldName("N");
    // Attaching a declared field turns default fields off, so N has to be declared as well; the
    // open would not create it.
    n.SetDataSet(&ds);
    twice.SetDataSet(&ds);
    ds.OnCalcFields = [&](TDataSet&) { twice.SetAsInteger(n.AsInteger() * 2); };
    ds.Open();
    EXPECT_FALSE(ds.DefaultFields());
    // Row i holds 10 * i, so Twice is 20 * i, worked out as the row is read.
    for (int i = 0; i < 5; ++i, ds.Next()) EXPECT_EQ(twice.AsInteger(), i * 20);
    // A declared field the definitions do not have is refused by name.
    ds.Close();
    TIntegerField stray(nullptr);
    stray.SetFieldName("Stray");
    stray.SetDataSet(&ds);
    try {
        ds.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Field 'Stray' not found");
    }
    EXPECT_FALSE(ds.Active());
}

// A link that keeps what it heard.
class TRecordingLink : public TDataLink {
  public:
    std::vector<int> Scrolls;
    int Changes = 0;
    // Fields read the link's active record, so each row of the window is made active in turn. The
    // saved one is put back, or the dataset would seem to stand on another row.
    std::vector<int> Rows(TRowsDataSet& ds) {
        std::vector<int> rows;
        const int saved = ActiveRecord();
        for (int i = 0; i < RecordCount(); ++i) {
            SetActiveRecord(i);
            rows.push_back(ds.Row());
        }
        SetActiveRecord(saved);
        return rows;
    }

  protected:
    void DataSetScrolled(int distance) override { Scrolls.push_back(distance); }
    void DataSetChanged() override { ++Changes; }
};

std::vector<int> Range(int from, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(from + i);
    return v;
}

// A dataset of rows seen through a link of that many rows.
struct TLinkedRows {
    // The window size is set before the open, so the first fill already reads that many rows. The
    // members are destroyed in reverse order: link, source, then dataset.
    TLinkedRows(int rows, int linkRows) : ds(rows) {
        source.SetDataSet(&ds);
        link.SetBufferCount(linkRows);
        link.SetDataSource(&source);
        ds.Open();
    }
    TRowsDataSet ds;
    TDataSource source{nullptr};
    TRecordingLink link;
};

TEST(DataSetRing, ALinkOfTenRowsSeesTheRightRowsWhileTheDataSetScrolls) {
    TLinkedRows fixture(100, 10);
    TRowsDataSet& ds = fixture.ds;
    TRecordingLink& link = fixture.link;
    ASSERT_TRUE(link.Active());
    EXPECT_EQ(ds.BufferCount(), 10);
    EXPECT_EQ(link.Rows(ds), Range(0, 10));
    // Nine steps stay inside the window of rows 0 to 9. Only the active record moves, so the link
    // hears nine scrolls of distance 0.
    for (int i = 0; i < 9; ++i) ds.Next();
    EXPECT_EQ(link.ActiveRecord(), 9);
    EXPECT_EQ(link.Rows(ds), Range(0, 10));
    EXPECT_EQ(link.Scrolls, std::vector<int>(9, 0));
    link.Scrolls.clear();
    ds.Next();
    EXPECT_EQ(link.Rows(ds), Range(1, 10));
    // From row 10, the last of the window 1 to 10, to row 35: the window must move by 25 to rows
    // 26 to 35. Moving forward is heard as a negative distance.
    ds.MoveBy(25);
    EXPECT_EQ(link.Rows(ds), Range(26, 10));
    EXPECT_EQ(ds.Row(), 35);
    EXPECT_EQ(link.Scrolls, (std::vector<int>{-1, -25}));
    link.Scrolls.clear();
    // The first nine steps go up within the window to row 26; the tenth needs row 25, so the
    // window moves back by one and the link hears 1.
    for (int i = 0; i < 10; ++i) ds.Prior();
    EXPECT_EQ(ds.Row(), 25);
    EXPECT_EQ(link.ActiveRecord(), 0);
    EXPECT_EQ(link.Rows(ds), Range(25, 10));
    EXPECT_EQ(link.Scrolls, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    ds.Last();
    EXPECT_EQ(link.Rows(ds), Range(90, 10));
    EXPECT_EQ(link.ActiveRecord(), 9);
    // A smaller window keeps the active row.
    link.SetBufferCount(3);
    EXPECT_EQ(ds.Row(), 99);
    EXPECT_EQ(link.Rows(ds), Range(97, 3));
}

TEST(DataSetRing, ExactCentredResyncAfterGotoBookmark) {
    TLinkedRows fixture(50, 5);
    TRowsDataSet& ds = fixture.ds;
    TRecordingLink& link = fixture.link;
    ds.MoveBy(30);
    const TBookmark mark = ds.GetBookmark();
    ds.First();
    ds.GotoBookmark(mark);
    EXPECT_EQ(ds.Row(), 30);
    // The window is rebuilt around the bookmarked row, with two rows on each side of row 30,
    // whereas MoveBy had left that row last in the window.
    EXPECT_EQ(link.Rows(ds), Range(28, 5));
    EXPECT_EQ(ds.CompareBookmarks(mark, ds.GetBookmark()), 0);
    EXPECT_EQ(ds.CompareBookmarks({}, {}), 0);
    // An empty bookmark sorts after a set one, and two empty ones are equal.
    EXPECT_EQ(ds.CompareBookmarks({}, mark), 1);
    EXPECT_EQ(ds.CompareBookmarks(mark, {}), -1);
}

TEST(DataSetControls, DisabledControlsHearOneChangeWhenEnabledAgain) {
    TRowsDataSet ds(20);
    TDataSource source(nullptr);
    source.SetDataSet(&ds);
    int changes = 0;
    source.OnDataChange = [&](TDataSource&, TField*) { ++changes; };
    ds.Open();
    // Opening already reports a data change, so the count starts again from here.
    changes = 0;
    ds.DisableControls();
    for (int i = 0; i < 5; ++i) ds.Next();
    EXPECT_EQ(changes, 0);
    ds.EnableControls();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(ds.Row(), 5);
}

TEST(DataSetControls, ASourceHearsADataChangeWhenItsDataSetOpens) {
    std::vector<std::string> heard;
    TRowsDataSet ds(3);
    TDataSource source(nullptr);
    source.OnStateChange = [&](TDataSource& s) {
        heard.push_back("state " + std::to_string(int(s.State())));
    };
    source.OnDataChange = [&](TDataSource&, TField* field) {
        heard.push_back(field ? "field" : "data");
    };
    source.SetDataSet(&ds);
    ds.Open();
    ds.Close();
    ds.Open();
    // Attaching the closed dataset is not heard. Each open gives the state change before the data
    // change, and the close gives a state change alone.
    EXPECT_EQ(heard, (std::vector<std::string>{"state 1", "data", "state 0", "state 1", "data"}));
}

TEST(DataSetControls, ADataSetFreedWhileASourceNamesItLeavesTheSourceAndItsLinksInactive) {
    TDataSource source(nullptr);
    // Held by pointer so that it can be destroyed while the source and the link still exist.
    auto ds = std::make_unique<TRowsDataSet>(20);
    TRecordingLink link;
    source.SetDataSet(ds.get());
    link.SetBufferCount(5);
    link.SetDataSource(&source);
    ds->Open();
    ASSERT_TRUE(link.Active());
    ds.reset();
    EXPECT_EQ(source.DataSet(), nullptr);
    EXPECT_EQ(source.State(), dsInactive);
    EXPECT_FALSE(link.Active());
}

TEST(DataSetErrors, EditErrorsFailAbortOrRetryAsTheHandlerSays) {
    TRowsDataSet ds(3);
    ds.Modifiable = true;
    ds.Open();
    int heard = 0;
    // Captured by reference, so changing it between edits changes what the handler answers.
    TDataAction answer = daFail;
    ds.OnEditError = [&](TDataSet&, const EDatabaseError& e, TDataAction& action) {
        ++heard;
        EXPECT_STREQ(e.what(), "record locked");
        action = answer;
    };
    ds.EditFailures = 1;
    EXPECT_THROW(ds.Edit(), EDatabaseError);
    EXPECT_EQ(ds.State(), dsBrowse);
    ds.EditFailures = 1;
    answer = daAbort;
    EXPECT_THROW(ds.Edit(), EAbort);
    ds.EditFailures = 2;
    // A retry runs the edit step again: two failures reach the handler, and the third attempt
    // succeeds and enters dsEdit.
    answer = daRetry;
    heard = 0;
    ds.Edit();
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(ds.State(), dsEdit);
    ds.Cancel();
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_EQ(ds.Row(), 0);
}

TEST(DataSetErrors, ClosedDataSetMisuseIsADatabaseError) {
    TRowsDataSet ds(2);
    EXPECT_THROW(ds.Next(), EDatabaseError);
    try {
        ds.First();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Cannot perform this operation on a closed dataset");
    }
    ds.Open();
    // Modifiable is still false, so CanModify refuses the edit although the dataset is open.
    EXPECT_THROW(ds.Edit(), EDatabaseError);  // the base cannot modify
}

}  // namespace
}  // namespace ostrim
