// Keys and ranges of the cursor dataset: index information, the key operations on one- and
// two-field indexes with partial keys, inclusive ranges, range editing, the link ranges a
// detail uses, and switching the index while open.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "component_fixtures.h"
#include "notes_dataset.h"

namespace ostrim {
namespace {

using testkit::ErrorText;
using testkit::TNotesDataSet;

// Builds the table Pairs anew for each test. Rows and Here write a record as title then count, so
// an expected string such as "A2 C2 B3" checks order as well as content.
class KeysTest : public testkit::TComponentTest {
  protected:
    void SetUp() override {
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
        // (Title, Count) rows under a one-field and a two-field index.
        TCreateTableRequest r = testkit::NotesRequest();
        // The lists hold field numbers: 2 is Count, and 1 then 2 is Title then Count.
        // SecondaryCount has to agree with the two slots filled here.
        r.Indexes[1] = testkit::IndexOver("ByCount", {2});
        r.Indexes[2] = testkit::IndexOver("ByTitleCount", {1, 2});
        r.SecondaryCount = 2;
        testkit::MakeNotesTable(*db_->Handle(), "Pairs", 0, false, r);
        TDataCursor c(*db_->Handle());
        c.SetTableName("Pairs");
        c.Open();
        // Counts 1 and 2 each occur twice, so ByCount has ties. The rows read A1 B1 A2 C2 B3 C5
        // under ByCount, and A1 A2 B1 B3 C2 C5 under ByTitleCount.
        for (auto [t, n] : std::vector<std::pair<const char*, int>>{
                 {"A", 1}, {"A", 2}, {"B", 1}, {"B", 3}, {"C", 2}, {"C", 5}}) {
            std::vector<uint8_t> rec = testkit::NotesRecord(c, t, n);
            c.AppendRecord(rec, false);
        }
    }
    // Moves the dataset: it walks from First to Eof, so it sees just the records of the range in
    // force and leaves the dataset at its end. Here reads the current record without moving.
    std::string Rows(TNotesDataSet& ds) {
        std::string out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out += (out.empty() ? "" : " ") + ds.FieldByName("Title").AsString() +
                   std::to_string(ds.Count());
        return out;
    }
    std::string Here(TNotesDataSet& ds) {
        return ds.FieldByName("Title").AsString() + std::to_string(ds.Count());
    }
    TOSTRIMDatabase* db_ = nullptr;
};

TEST_F(KeysTest, IndexInformationAndMapping) {
    TNotesDataSet ds(db_->Handle(), "Pairs", "ByTitleCount");
    ds.Open();
    TField& title = ds.FieldByName("Title");
    TField& count = ds.FieldByName("Count");
    EXPECT_EQ(ds.IndexFieldCount(), 2);
    EXPECT_EQ(&ds.IndexFields(0), &title);
    EXPECT_EQ(&ds.IndexFields(1), &count);
    EXPECT_EQ(ErrorText([&] { ds.IndexFields(2); }), "Field index out of range.");
    // A field list maps when it is a leading part of the index, in index order. Title alone fits,
    // Count alone skips the first field, and three fields are more than the index has.
    EXPECT_TRUE(ds.MapsToIndex({&title}, false));
    EXPECT_TRUE(ds.MapsToIndex({&title, &count}, false));
    EXPECT_FALSE(ds.MapsToIndex({&title}, true));
    EXPECT_FALSE(ds.MapsToIndex({&count}, false));
    EXPECT_FALSE(ds.MapsToIndex({&title, &count, &title}, false));
    ds.UseIndex("ByCount");
    EXPECT_EQ(ds.IndexFieldCount(), 1);
    EXPECT_TRUE(ds.MapsToIndex({&count}, true));
    EXPECT_TRUE(ds.IsIndexField(count));
    EXPECT_FALSE(ds.IsIndexField(title));
}

TEST_F(KeysTest, KeysFindExactNearestAndPartial) {
    TNotesDataSet ds(db_->Handle(), "Pairs", "ByTitleCount");
    ds.Open();
    struct Case {
        const char* name;
        std::function<bool()> run;
        bool found;
        const char* at;
    };
    // The cases share one dataset and run in this order, each starting from the record and key the
    // one before left. The missed FindKey expects the C2 found just before it, and EditKey expects
    // the title "A" of the previous SetKey.
    const Case cases[] = {
        {"FindKey of both fields",
         [&] {
             return ds.FindKey({TVariant::String("B"), TVariant::Integer(3)});
         },
         true, "B3"},
        {"FindKey of the first field only", [&] { return ds.FindKey({TVariant::String("C")}); },
         true, "C2"},
        {"FindKey that misses stays",
         [&] {
             return ds.FindKey({TVariant::String("B"), TVariant::Integer(2)});
         },
         false, "C2"},
        {"FindNearest lands after",
         [&] {
             // No record is (B, 2); the next one in index order after B1 is B3.
             ds.FindNearest({TVariant::String("B"), TVariant::Integer(2)});
             return true;
         },
         true, "B3"},
        {"SetKey and GotoKey with a partial count",
         [&] {
             ds.SetKey();
             ds.FieldByName("Title").SetAsString("A");
             // Limits the comparison to Title, so the first A record matches although no Count was
             // entered.
             ds.SetKeyFieldCount(1);
             return ds.GotoKey();
         },
         true, "A1"},
        {"EditKey keeps the title",
         [&] {
             ds.EditKey();
             EXPECT_EQ(ds.FieldByName("Title").AsString(), "A");
             // Brings Count back into the key, which is now (A, 2) with the title kept from
             // before.
             ds.SetKeyFieldCount(2);
             ds.FieldByName("Count").SetAsInteger(2);
             return ds.GotoKey();
         },
         true, "A2"},
        {"GotoNearest past the end stays on the last",
         [&] {
             ds.SetKey();
             ds.FieldByName("Title").SetAsString("Z");
             ds.GotoNearest();
             // Expected to be false: "Z" sorts after every title, yet the dataset stands on C5
             // without reporting Eof.
             return ds.Eof();
         },
         false, "C5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.found);
        EXPECT_EQ(Here(ds), c.at);
        EXPECT_EQ(ds.State(), dsBrowse);
    }
}

TEST_F(KeysTest, SetKeyStateRulesAndCancel) {
    TNotesDataSet ds(db_->Handle(), "Pairs", "ByCount");
    ds.Open();
    ds.SetKey();
    EXPECT_EQ(ds.State(), dsSetKey);
    // While a key is being entered, only fields of the current index take a value, and ByCount has
    // no Title.
    EXPECT_EQ(ErrorText([&] { ds.FieldByName("Title").SetAsString("x"); }),
              "Field Title is not in the current index.");
    ds.FieldByName("Count").ReadOnly = true;
    ds.FieldByName("Count").SetAsInteger(3);  // read-only does not bind a key
    ds.Post();
    ds.FieldByName("Count").ReadOnly = false;
    EXPECT_TRUE(ds.GotoKey());
    EXPECT_EQ(Here(ds), "B3");
    ds.EditKey();
    ds.FieldByName("Count").SetAsInteger(5);
    ds.Cancel();  // the key is 3 again
    // Moves off B3 first, so the second GotoKey really searches. Had the cancelled 5 been kept, it
    // would land on C5.
    ds.First();
    EXPECT_TRUE(ds.GotoKey());
    EXPECT_EQ(Here(ds), "B3");
}

TEST_F(KeysTest, RangesIncludeBothEndsAndEditKeepsTheOtherEnd) {
    TNotesDataSet ds(db_->Handle(), "Pairs", "ByCount");
    ds.Open();
    ds.SetRange({TVariant::Integer(2)}, {TVariant::Integer(3)});
    EXPECT_EQ(Rows(ds), "A2 C2 B3");
    EXPECT_EQ(ds.RecordCount(), 3);
    // Starts from the range in force, so only the start changes: 2 to 3 becomes 1 to 3, which lets
    // in A1 and B1.
    ds.EditRangeStart();
    ds.FieldByName("Count").SetAsInteger(1);
    ds.ApplyRange();
    EXPECT_EQ(Rows(ds), "A1 B1 A2 C2 B3");
    // Unchanged buffers change nothing on the cursor.
    EXPECT_FALSE(ds.SetCursorRange());
    ds.SetRangeEnd();  // an empty end: open to the last record
    ds.Post();
    ds.ApplyRange();
    EXPECT_EQ(Rows(ds), "A1 B1 A2 C2 B3 C5");
    // The end is still open from the step before, so a start of 4 leaves only the record with
    // Count 5.
    ds.SetRangeStart();
    ds.FieldByName("Count").SetAsInteger(4);
    ds.ApplyRange();
    EXPECT_EQ(Rows(ds), "C5");
    ds.CancelRange();
    EXPECT_EQ(ds.RecordCount(), 6);

    ds.UseIndex("ByTitleCount");
    // Each end gives only the first of the two index fields, so the range takes every count of B
    // and of C, including those of the end title.
    ds.SetRange({TVariant::String("B")}, {TVariant::String("C")});
    EXPECT_EQ(Rows(ds), "B1 B3 C2 C5");
}

TEST_F(KeysTest, LinkRangesKeepExactlyTheMastersRecords) {
    TNotesDataSet master(db_->Handle(), "Pairs", "ByTitleCount");
    TNotesDataSet detail(db_->Handle(), "Pairs", "ByTitleCount");
    master.Open();
    detail.Open();
    for (const char* t : {"A", "B", "C"}) {
        master.FindKey({TVariant::String(t)});
        detail.SetLinkRanges({&master.FieldByName("Title")});
        // SetLinkRanges fills in the range from the master's value and SetCursorRange puts it on
        // the cursor. It returns true here because each pass brings a different title; an
        // unchanged range would give false.
        ASSERT_TRUE(detail.SetCursorRange());
        // Brings the detail onto the first record of the new range before its fields are read.
        detail.First();
        EXPECT_EQ(detail.RecordCount(), 2) << t;
        EXPECT_EQ(detail.FieldByName("Title").AsString(), t);
    }
}

TEST_F(KeysTest, AnIndexSwitchWhileOpenKeepsTheRecordAndDropsTheRange) {
    TNotesDataSet ds(db_->Handle(), "Pairs", "ByCount");
    ds.Open();
    // Only B3 and C5 lie in this range, so a count of 6 after the switch shows that the range is
    // gone, while Here shows that the record stayed.
    ds.SetRange({TVariant::Integer(3)}, {TVariant::Integer(5)});
    ds.Last();
    EXPECT_EQ(Here(ds), "C5");
    ds.UseIndex("ByTitleCount");
    EXPECT_EQ(Here(ds), "C5");
    EXPECT_EQ(ds.RecordCount(), 6);
    EXPECT_EQ(Rows(ds), "A1 A2 B1 B3 C2 C5");
    ds.UseIndex("");
    EXPECT_EQ(ds.IndexFieldCount(), 0);
    EXPECT_EQ(ds.RecordCount(), 6);
}

}  // namespace
}  // namespace ostrim
