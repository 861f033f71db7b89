// The dataset over a cursor on real tables: opening, events, the crack rules, links over the
// ring, record numbers, bookmarks, block reads and hidden columns, and a model walk that
// checks every move against a raw cursor on the same table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "component_fixtures.h"
#include "data_source.h"
#include "db_messages.h"
#include "notes_dataset.h"

namespace ostrim {
namespace {

using testkit::TNotesDataSet;

// Drives datasets over small tables whose Count column holds 0, 10, 20 and so on, so that a row's
// place in the ByCount index can be read from its value. The fixture opens one database, and the
// tests make their tables in it through Table. Record and Joined turn a dataset's events into text
// to compare, and TShown attaches a link of several rows. ModelWalk makes the same random moves on
// a dataset and on TModel, which states the expected rules on a second cursor, and compares the
// two after each move.
class CursorDataSetTest : public testkit::TComponentTest {
  protected:
    void SetUp() override {
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
    }
    TDataDirectory* Db() { return db_->Handle(); }
    // With reversed, the rows are stored from the highest Count down, so record order and ByCount
    // order differ: eight rows begin with 70 in record order and with 0 in the index.
    void Table(const std::string& name, int rows, bool reversed = false) {
        testkit::MakeNotesTable(*Db(), name, rows, reversed);
    }
    TOSTRIMDatabase* db_ = nullptr;
};

// Empties the log as it reads it, so each check sees only the events since the last call; no
// events give an empty string.
std::string Joined(std::vector<std::string>& log) {
    std::string s;
    for (auto& e : log) s += (s.empty() ? "" : ",") + e;
    log.clear();
    return s;
}

// The handlers keep a reference to log, so the dataset must raise no events once log is gone.
// Handlers already set are replaced.
void Record(TDataSet& ds, std::vector<std::string>& log) {
    for (auto [event, name] :
         std::initializer_list<std::pair<TDataSet::TDataSetNotifyEvent*, const char*>>{
             {&ds.BeforeOpen, "BeforeOpen"},
             {&ds.AfterOpen, "AfterOpen"},
             {&ds.BeforeClose, "BeforeClose"},
             {&ds.AfterClose, "AfterClose"},
             {&ds.BeforeScroll, "BeforeScroll"},
             {&ds.AfterScroll, "AfterScroll"}}) {
        std::string text = name;
        *event = [&log, text](TDataSet&) { log.push_back(text); };
    }
}

TEST_F(CursorDataSetTest, NoCursorIsAnErrorCreatingTheTableHandle) {
    TNotesDataSet ds(nullptr, "Notes");
    try {
        ds.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Error creating table handle.");
    }
    EXPECT_FALSE(ds.Active());
}

TEST_F(CursorDataSetTest, EventsOfEachStepInOrder) {
    Table("Notes", 5);
    TNotesDataSet ds(Db(), "Notes", "ByCount");
    std::vector<std::string> log;
    Record(ds, log);
    struct Step {
        const char* name;
        std::function<void()> run;
        const char* events;
    };
    // The steps run on one dataset in order, each starting where the last one stopped. The second
    // prior starts on the first row with Bof still false, so it runs into the start and raises
    // both events; after last, Eof is already set, so next raises only BeforeScroll.
    const Step steps[] = {
        {"open", [&] { ds.Open(); }, "BeforeOpen,AfterOpen,AfterScroll"},
        {"next", [&] { ds.Next(); }, "BeforeScroll,AfterScroll"},
        {"prior", [&] { ds.Prior(); }, "BeforeScroll,AfterScroll"},
        {"prior at the start", [&] { ds.Prior(); }, "BeforeScroll,AfterScroll"},
        {"last", [&] { ds.Last(); }, "BeforeScroll,AfterScroll"},
        {"next at the end", [&] { ds.Next(); }, "BeforeScroll"},
        {"first", [&] { ds.First(); }, "BeforeScroll,AfterScroll"},
        {"move by 3", [&] { ds.MoveBy(3); }, "BeforeScroll,AfterScroll"},
        {"same record number", [&] { ds.SetRecNo(ds.RecNo()); }, ""},
        {"record number 2", [&] { ds.SetRecNo(2); }, "BeforeScroll,AfterScroll"},
        {"close", [&] { ds.Close(); }, "BeforeClose,AfterClose"},
    };
    for (const Step& s : steps) {
        s.run();
        EXPECT_EQ(Joined(log), s.events) << s.name;
    }
}

TEST_F(CursorDataSetTest, BofAndEofOverTables) {
    struct Case {
        int rows;
        bool last;
        bool bof, eof;
    };
    // The flags tell how the row was reached, not only where it is: in a table of one row, opening
    // sets Bof and Last sets Eof, though the row is the same. Only the empty table has both.
    const Case cases[] = {{0, false, true, true}, {0, true, true, true},   {1, false, true, false},
                          {1, true, false, true}, {4, false, true, false}, {4, true, false, true}};
    for (const Case& c : cases) {
        const std::string name = "T" + std::to_string(c.rows) + (c.last ? "L" : "F");
        Table(name, c.rows);
        TNotesDataSet ds(Db(), name);
        ds.Open();
        if (c.last) ds.Last();
        SCOPED_TRACE(name);
        EXPECT_EQ(ds.Bof(), c.bof);
        EXPECT_EQ(ds.Eof(), c.eof);
        EXPECT_EQ(ds.IsEmpty(), c.rows == 0);
        EXPECT_EQ(ds.RecordCount(), c.rows);
        if (c.rows > 0) {
            EXPECT_EQ(ds.Count(), c.last ? (c.rows - 1) * 10 : 0);
            ds.Next();
            // One step from the first of four rows lands on the second, so Eof stays false; with
            // one row, or after Last, there is no next row to reach.
            EXPECT_EQ(ds.Eof(), c.last || c.rows == 1);
        }
    }
}

class TRowsLink : public TDataLink {
  public:
    std::vector<int> Scrolls;
    // ds.Count() reads the row that the link's active record points at, so each row is chosen in
    // turn and the saved one put back; otherwise the dataset would go on reading the last row of
    // the window.
    std::vector<int> Counts(TNotesDataSet& ds) {
        std::vector<int> v;
        const int saved = ActiveRecord();
        for (int i = 0; i < RecordCount(); ++i) {
            SetActiveRecord(i);
            v.push_back(ds.Count() / 10);
        }
        SetActiveRecord(saved);
        return v;
    }

  protected:
    void DataSetScrolled(int distance) override { Scrolls.push_back(distance); }
};

// A link of rows rows on a dataset, through a source of its own.
struct TShown {
    // Declare a TShown after its dataset, so that it is destroyed first. Within it, the link is
    // declared after the source and so goes before it.
    TShown(TDataSet& ds, int rows) {
        source.SetDataSet(&ds);
        link.SetBufferCount(rows);
        link.SetDataSource(&source);
    }
    TDataSource source{nullptr};
    TRowsLink link;
};

std::vector<int> Range(int from, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(from + i);
    return v;
}

TEST_F(CursorDataSetTest, ALinkOfTenRowsFollowsTheScrolling) {
    Table("Notes", 60, true);
    TNotesDataSet ds(Db(), "Notes", "ByCount");
    TShown shownBy(ds, 10);
    TRowsLink& link = shownBy.link;
    ds.Open();
    // The window first shows rows 0 to 9. Nine steps stay inside it, and the tenth reaches row 10
    // and pushes it on by one, reported as -1 in the tenth entry. MoveBy(25) then ends on row 35,
    // the bottom of a window that starts at 26.
    EXPECT_EQ(link.Counts(ds), Range(0, 10));
    for (int i = 0; i < 10; ++i) ds.Next();
    EXPECT_EQ(link.Counts(ds), Range(1, 10));
    ds.MoveBy(25);
    EXPECT_EQ(link.Counts(ds), Range(26, 10));
    EXPECT_EQ(ds.Count(), 350);
    EXPECT_EQ(link.Scrolls.back(), -25);
    EXPECT_EQ(link.Scrolls[9], -1);
    ds.Last();
    EXPECT_EQ(link.Counts(ds), Range(50, 10));
}

TEST_F(CursorDataSetTest, BookmarksCompareAndGoStale) {
    Table("Notes", 10);
    // A peer's change is taken in at the next read.
    session_->SetStrictChangeDetection(true);
    TNotesDataSet ds(Db(), "Notes", "ByCount");
    ds.Open();
    ds.MoveBy(2);
    const TBookmark two = ds.GetBookmark();
    ds.MoveBy(3);
    const TBookmark five = ds.GetBookmark();
    // The two marks stand on Counts 20 and 50. An empty bookmark sorts after a real one and equals
    // another empty one.
    EXPECT_EQ(ds.CompareBookmarks(two, five), -1);
    EXPECT_EQ(ds.CompareBookmarks(five, two), 1);
    EXPECT_EQ(ds.CompareBookmarks(two, two), 0);
    EXPECT_EQ(ds.CompareBookmarks({}, {}), 0);
    EXPECT_EQ(ds.CompareBookmarks({}, two), 1);
    EXPECT_EQ(ds.CompareBookmarks(two, {}), -1);
    EXPECT_TRUE(ds.BookmarkValid(two));
    // The check moved the cursor: the next step puts it back on the active row first.
    ds.Next();
    EXPECT_EQ(ds.Count(), 60);
    ds.GotoBookmark(two);
    EXPECT_EQ(ds.Count(), 20);

    // Another session deletes record 5: its bookmark is no longer valid.
    TOSTRIMSession other(nullptr);
    other.SetSessionName(SessionName() + "_other");
    auto& otherDb = TComponent::Make<TOSTRIMDatabase>(other);
    otherDb.SetDatabaseName("Data");
    otherDb.SetDirectory(data_.Path());
    otherDb.Open();
    {
        TSessionLockGuard lock(other);
        TDataCursor c(*otherDb.Handle());
        c.SetTableName("Notes");
        c.Open();
        c.SetIndexName("ByCount");
        c.First();
        std::vector<uint8_t> r(c.GetRecordSize());
        // First stands before the first row, so the sixth read gives Count 50, the row that the
        // bookmark five marks.
        for (int i = 0; i < 6; ++i) ASSERT_EQ(c.GetNextRecord(r), 0);
        c.DeleteRecord(r, false);
        c.Close();
    }
    TSessionLockGuard lock(*session_);
    EXPECT_FALSE(ds.BookmarkValid(five));
    EXPECT_TRUE(ds.BookmarkValid(two));
}

TEST_F(CursorDataSetTest, RecordNumbersAndSequence) {
    Table("Notes", 8, true);
    TNotesDataSet inIndex(Db(), "Notes", "ByCount");
    inIndex.Open();
    EXPECT_TRUE(inIndex.IsSequenced());
    // Record numbers count from 1, so number 4 in the index is the row with Count 30.
    inIndex.SetRecNo(4);
    EXPECT_EQ(inIndex.RecNo(), 4);
    EXPECT_EQ(inIndex.Count(), 30);
    TNotesDataSet inRecordOrder(Db(), "Notes");
    inRecordOrder.Open();
    EXPECT_FALSE(inRecordOrder.IsSequenced());
    EXPECT_EQ(inRecordOrder.RecNo(), 1);
    EXPECT_EQ(inRecordOrder.Count(), 70);
}

TEST_F(CursorDataSetTest, BlockReadsWalkInBlocksOnlyWithOneBuffer) {
    Table("Notes", 25);
    TNotesDataSet ds(Db(), "Notes", "ByCount");
    ds.Open();
    ds.MoveBy(3);
    ds.SetBlockReadSize(4);
    EXPECT_EQ(ds.State(), dsBlockRead);
    std::vector<int> seen;
    while (!ds.Eof()) {
        seen.push_back(ds.Count() / 10);
        ds.Next();
    }
    // Rows 3 to 24 are 22 rows, not a multiple of the block size 4, so a partly filled block must
    // also be walked without losing or repeating a row.
    EXPECT_EQ(seen, Range(3, 22));
    ds.SetBlockReadSize(0);
    EXPECT_EQ(ds.State(), dsBrowse);

    // A dataset shown in several rows does not read blocks.
    TNotesDataSet shown(Db(), "Notes", "ByCount");
    TShown shownBy(shown, 5);
    shown.Open();
    shown.SetBlockReadSize(4);
    EXPECT_EQ(shown.State(), dsBrowse);
    EXPECT_EQ(shown.BlockReadSize(), 0);
}

TEST_F(CursorDataSetTest, HiddenColumnsGetNoFieldDefinition) {
    Table("Notes", 2);
    TNotesDataSet ds(Db(), "Notes");
    // Runs on the dataset's cursor during Open, early enough for the field definitions to follow
    // the changed columns. SetFieldDefs gets one null expression for each definition.
    ds.Opened = [](TDataCursor& c) {
        std::vector<FieldDescriptor> defs = c.GetFieldDefs();
        defs[0].SetHidden(true);
        std::vector<const TExpToken*> none(defs.size(), nullptr);
        c.SetFieldDefs(defs, none);
    };
    ds.Open();
    EXPECT_EQ(ds.FieldDefs().Count(), 1);
    EXPECT_EQ(ds.FieldDefs().Items(0).Name, "Count");
    EXPECT_EQ(ds.FindField("Title"), nullptr);
}

TEST_F(CursorDataSetTest, MemoValuesReadWholeThroughTheField) {
    testkit::MakeNotesTable(*Db(), "Memo", 0, false, testkit::NotesRequest(true));
    const std::string body(3000, 'm');
    {
        TDataCursor c(*Db());
        c.SetTableName("Memo");
        c.Open();
        std::vector<uint8_t> r = testkit::NotesRecord(c, "A", 1);
        int32_t size = -1;
        ASSERT_EQ(c.OpenBlob(3, r, TBlobOpenMode::Write, false, false, size), 0);
        ASSERT_EQ(c.PutBlob(3, r, 0,
                            std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                            int32_t(body.size())),
                  0);
        c.AppendRecord(r, false);
        c.FreeBlob(3, r);
        c.Close();
    }
    TNotesDataSet ds(Db(), "Memo");
    ds.Open();
    TField& memo = ds.FieldByName("Body");
    EXPECT_EQ(memo.DataType(), TFieldType::ftMemo);
    EXPECT_EQ(memo.AsString(), body);
    EXPECT_EQ(memo.Value(), TVariant::String(body));
}

TEST_F(CursorDataSetTest, TranslateCopiesBytesUnchanged) {
    // The literal is split because a hex escape takes in all the hex digits that follow, and the e
    // would become part of the escape before it. The result 5 counts the bytes without the closing
    // zero.
    const char text[] =
        "Gr\xfc\xdf"
        "e";
    char out[16] = {};
    EXPECT_EQ(TOSTRIMDataSet::Translate(text, out, true), 5);
    EXPECT_STREQ(out, text);
}

// ---- the model walk -----------------------------------------------------------------------

// What a dataset's move should leave, worked out on a raw cursor that goes back to the
// current row by its bookmark before each move.
struct TModel {
    TDataCursor& c;
    std::vector<uint8_t> record;
    std::vector<uint8_t> mark;
    int count = -1, recNo = -1;
    // Both flags start true, the state of an empty table, and First and Last change them only when
    // they read a row.
    bool bof = true, eof = true;

    explicit TModel(TDataCursor& cursor)
        : c(cursor), record(cursor.GetRecordSize()), mark(cursor.GetBookmarkSize()) {}
    void Take() {
        count = testkit::NotesCount(c, record);
        recNo = c.GetRecordNumber();
        c.GetBookmark(mark);
    }
    void First() {
        c.First();
        if (c.GetNextRecord(record) == 0) {
            Take();
            bof = true;
            eof = false;
        }
    }
    void Last() {
        c.Last();
        if (c.GetPriorRecord(record) == 0) {
            Take();
            bof = false;
            eof = true;
        }
    }
    // A flag is set by running into an end, not by landing on the end row. From the second row,
    // MoveBy(-5) takes one step to the first, fails on the next, and leaves the model on the first
    // row with bof true; MoveBy(-1) also ends there, but with bof false.
    void MoveBy(int n) {
        if ((n > 0 && eof) || (n < 0 && bof) || n == 0) return;
        bof = eof = false;
        for (; n != 0; n += n > 0 ? -1 : 1) {
            // A failed read can leave the cursor off the last row taken, so each step starts again
            // from the bookmark, which only Take renews.
            c.GotoBookmark(mark.data(), false, false);
            const uint16_t code = n > 0 ? c.GetNextRecord(record) : c.GetPriorRecord(record);
            if (code != 0) {
                (n > 0 ? eof : bof) = true;
                break;
            }
            Take();
        }
    }
    void Goto(const std::vector<uint8_t>& bookmark) {
        c.GotoBookmark(bookmark.data(), false, false);
        c.GetCurrentRecord(record);
        Take();
        bof = eof = false;
    }
    void SetRecNo(int n) {
        // Asking for the current number changes nothing, flags included: after First, number 1
        // leaves bof true.
        if (n == recNo) return;
        c.SetRecordNumber(n);
        c.GetCurrentRecord(record);
        Take();
        bof = eof = false;
    }
};

class ModelWalk : public CursorDataSetTest,
                  public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(ModelWalk, EveryMoveMatchesTheRawCursor) {
    const auto [inIndex, ringSize] = GetParam();
    const int rows = 120;
    Table("Walk", rows, true);
    TNotesDataSet ds(Db(), "Walk", inIndex ? "ByCount" : "");
    TShown shownBy(ds, ringSize);
    ds.Open();
    TDataCursor raw(*Db());
    raw.SetTableName("Walk");
    raw.Open();
    if (inIndex) raw.SetIndexName("ByCount");
    TModel model(raw);
    model.First();
    // The seed comes only from the parameters, so a failing walk repeats with the same moves: 117
    // for the index with a ring of 17.
    std::mt19937 random(inIndex * 100 + ringSize);
    std::vector<std::pair<TBookmark, std::vector<uint8_t>>> marks;
    for (int step = 0; step < 3000; ++step) {
        const int op = int(random() % 8);
        std::string what;
        switch (op) {
            case 0:
                ds.First();
                model.First();
                what = "first";
                break;
            case 1:
                ds.Last();
                model.Last();
                what = "last";
                break;
            case 2:
                ds.Next();
                model.MoveBy(1);
                what = "next";
                break;
            case 3:
                ds.Prior();
                model.MoveBy(-1);
                what = "prior";
                break;
            case 4: {
                // Gives -20 to 20, so moves by zero and moves longer than a ring of 17 can both
                // come up.
                const int n = int(random() % 41) - 20;
                ds.MoveBy(n);
                model.MoveBy(n);
                what = "move by " + std::to_string(n);
                break;
            }
            case 5: {
                const int n = 1 + int(random() % rows);
                ds.SetRecNo(n);
                model.SetRecNo(n);
                what = "record number " + std::to_string(n);
                break;
            }
            case 6:
                // Each side keeps its own form of the mark, so a later goto checks the dataset's
                // bookmark against one taken from the raw cursor.
                marks.emplace_back(ds.GetBookmark(), model.mark);
                what = "mark";
                break;
            case 7:
                if (marks.empty()) continue;
                {
                    const auto& m = marks[random() % marks.size()];
                    ds.GotoBookmark(m.first);
                    model.Goto(m.second);
                }
                what = "goto";
                break;
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        ASSERT_EQ(ds.Count(), model.count);
        ASSERT_EQ(ds.Bof(), model.bof);
        ASSERT_EQ(ds.Eof(), model.eof);
        ASSERT_EQ(ds.RecNo(), model.recNo);
    }
}

// Four walks: both orders, each with a link of 1 and of 17 rows. The names read like IndexRing17
// or RecordOrderRing1.
INSTANTIATE_TEST_SUITE_P(Orders, ModelWalk,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 17)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Index" : "RecordOrder") +
                                    "Ring" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace ostrim
