// The table component: binding by names (the database held exactly while needed), the
// table name's path split, index choice by name and by fields, the definitions of a closed
// table, exclusive opens between sessions, GotoCurrent, and master-detail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_fixtures.h"
#include "data_source.h"
#include "index_file.h"
#include "little_endian.h"
#include "ostrim_table.h"

namespace ostrim {
namespace {

using testkit::ErrorText;

class TableTest : public testkit::TComponentTest {
  protected:
    void SetUp() override {
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
        testkit::MakeNotesTable(*db_->Handle(), "Notes", 4);
    }
    TOSTRIMTable& Table(const std::string& name = "Notes", const std::string& database = "Data") {
        auto& t = TComponent::Make<TOSTRIMTable>(*session_);
        t.SetSessionName(SessionName());
        t.SetDatabaseName(database);
        t.SetTableName(name);
        return t;
    }
    TOSTRIMDatabase* db_ = nullptr;
};

TEST_F(TableTest, TheDatabaseIsHeldExactlyWhileAFlagIsSet) {
    TOSTRIMTable& a = Table();
    TOSTRIMTable& b = Table();
    EXPECT_EQ(a.Database(), nullptr);
    a.Open();
    b.Open();
    EXPECT_EQ(a.Database(), db_);
    EXPECT_EQ(db_->DataSetCount(), 2);
    EXPECT_EQ(ErrorText([&] { a.SetDatabaseName("Other"); }),
              "Cannot perform this operation on an open dataset");
    a.Close();
    EXPECT_EQ(a.Database(), nullptr);
    EXPECT_TRUE(db_->Connected());
    db_->Close();
    EXPECT_FALSE(b.Active());
    EXPECT_EQ(b.Database(), nullptr);

    // A failed open gives the database back.
    TOSTRIMTable& missing = Table("NoSuchTable");
    EXPECT_NE(ErrorText([&] { missing.Open(); }), "");
    EXPECT_EQ(missing.Database(), nullptr);
    EXPECT_FALSE(missing.DBFlag(TOSTRIMDBDataSet::dbfOpened));
    TOSTRIMTable& unknown = Table();
    unknown.SetSessionName("NoSuchSession");
    EXPECT_EQ(ErrorText([&] { unknown.Open(); }), "Session name NoSuchSession is not valid.");
}

TEST_F(TableTest, WithoutKeepConnectionTheLastDataSetsCloseClosesTheDatabase) {
    db_->SetKeepConnection(false);
    EXPECT_FALSE(db_->Connected());  // no use: closed at once
    TOSTRIMTable& a = Table();
    TOSTRIMTable& b = Table();
    a.Open();
    b.Open();
    EXPECT_TRUE(db_->Connected());
    a.Close();
    EXPECT_TRUE(db_->Connected());
    EXPECT_TRUE(b.Active());
    b.Close();
    EXPECT_FALSE(db_->Connected());
    EXPECT_EQ(db_->Handle(), nullptr);
    // Opened again by the next dataset.
    a.Open();
    EXPECT_TRUE(db_->Connected());
    EXPECT_EQ(a.RecordCount(), 4);
}

TEST_F(TableTest, DeactivationClosesTheDatabasesLastFirst) {
    Database("Second");
    Database("Third");
    std::vector<std::string> closed;
    auto opened = [&](const std::string& database) {
        TOSTRIMTable& t = Table("Notes", database);
        t.AfterClose = [&closed, database](TDataSet&) { closed.push_back(database); };
        t.Open();
    };
    // Opened in an order that is neither the databases' nor its reverse.
    opened("Third");
    opened("Data");
    opened("Second");
    session_->Close();
    EXPECT_EQ(closed, (std::vector<std::string>{"Third", "Second", "Data"}));
    for (int i = 0; i < session_->DatabaseCount(); ++i)
        EXPECT_FALSE(session_->Databases(i)->Connected()) << i;
}

TEST_F(TableTest, ADatabaseLeftWithTheDefaultSessionMovesToItsOwn) {
    const std::string later = SessionName() + "_later";
    TComponent module(nullptr);
    // Named for a session that does not exist yet: it stays with the default session.
    auto& stray = TComponent::Make<TOSTRIMDatabase>(module);
    stray.SetSessionName(later);
    stray.SetDatabaseName("Strayed");
    stray.SetDirectory(data_.Path());
    EXPECT_EQ(stray.Session(), Sessions().DefaultSession());
    // One bound to the default session on purpose stays there.
    auto& home = TComponent::Make<TOSTRIMDatabase>(module);
    home.SetDatabaseName("Home");
    home.SetDirectory(data_.Path());
    TOSTRIMSession session(nullptr);
    session.SetSessionName(later);
    session.SetPrivateDir(private_.Path());
    auto& t = TComponent::Make<TOSTRIMTable>(module);
    t.SetSessionName(later);
    t.SetDatabaseName("Strayed");
    t.SetTableName("Notes");
    t.Open();
    EXPECT_EQ(stray.Session(), &session);
    EXPECT_EQ(session.DatabaseCount(), 1);
    EXPECT_TRUE(session.Active());
    EXPECT_EQ(t.Database(), &stray);
    EXPECT_EQ(t.RecordCount(), 4);
    EXPECT_EQ(home.Session(), Sessions().DefaultSession());
    t.Close();
}

TEST_F(TableTest, APathNameOpensThroughATemporaryDatabase) {
    TOSTRIMTable& t = TComponent::Make<TOSTRIMTable>(*session_);
    t.SetSessionName(SessionName());
    t.SetTableName(data_.Path() + "/Notes");
    EXPECT_EQ(t.TableName(), "Notes");
    EXPECT_EQ(t.DatabaseName(), data_.Path() + "/");
    t.Open();
    EXPECT_EQ(t.RecordCount(), 4);
    EXPECT_TRUE(t.Database()->Temporary());
    t.Close();
    // In memory: the name is all the table keeps.
    TOSTRIMTable& m = TComponent::Make<TOSTRIMTable>(*session_);
    m.SetDatabaseName("Memory");
    m.SetTableName("/some/where/Scratch");
    EXPECT_TRUE(m.InMemory());
    EXPECT_EQ(m.TableName(), "Scratch");
    EXPECT_EQ(m.DatabaseName(), "Memory");
}

TEST_F(TableTest, IndexChoiceByNameAndByFields) {
    TOSTRIMTable& t = Table();
    t.SetIndexFieldNames("Title");
    t.Open();
    EXPECT_EQ(t.IndexFieldNames(), "Title");
    EXPECT_EQ(t.IndexName(), "");
    EXPECT_EQ(t.IndexFieldCount(), 1);
    t.Last();
    EXPECT_EQ(t.FieldByName("Title").AsString(), "T3");
    t.SetIndexName("ByCount");
    EXPECT_EQ(t.IndexFieldNames(), "");
    EXPECT_EQ(t.FieldByName("Title").AsString(), "T3");  // the same record, re-read
    t.SetIndexName("bycount");                           // another case: a switch to the same index
    EXPECT_EQ(t.IndexName(), "bycount");
    t.SetIndexFieldNames("");
    EXPECT_EQ(t.IndexName(), "");
    EXPECT_EQ(t.IndexFieldCount(), 0);
    EXPECT_EQ(t.RecordCount(), 4);
    EXPECT_NE(ErrorText([&] { t.SetIndexFieldNames("Nothing"); }), "");
}

// The table's lookup cursor: made on a fitting index, kept while the same fields are asked for
// again, never made while a range is applied; Locate through it moves the table.
TEST_F(TableTest, TheLookupCursorIsKeptForTheSameFields) {
    struct TProbe : TOSTRIMTable {
        using TOSTRIMTable::FindLookupCursor;
        using TOSTRIMTable::TOSTRIMTable;
    };
    auto& t = TComponent::Make<TProbe>(*session_);
    t.SetSessionName(SessionName());
    t.SetDatabaseName("Data");
    t.SetTableName("Notes");
    t.Open();
    TDataCursor* byCount = t.FindLookupCursor("Count", false);
    ASSERT_NE(byCount, nullptr);
    EXPECT_EQ(byCount->GetIndexNumber(), 1);
    EXPECT_EQ(t.FindLookupCursor("Count", false), byCount);
    // Other fields or another case rule: the old one goes, a fitting one or none comes.
    TDataCursor* byTitle = t.FindLookupCursor("Title", false);
    ASSERT_NE(byTitle, nullptr);
    EXPECT_EQ(byTitle->GetIndexNumber(), 2);
    EXPECT_EQ(t.FindLookupCursor("Title", true), nullptr);  // ByTitle is case-sensitive
    EXPECT_EQ(t.FindLookupCursor("Nothing", false), nullptr);
    EXPECT_EQ(t.FindLookupCursor("Title;Count", false), nullptr);
    // Locate by Count from record order goes through the lookup cursor and moves the table.
    EXPECT_TRUE(t.Locate("Count", {TVariant::Integer(20)}, 0));
    EXPECT_EQ(t.FieldByName("Title").AsString(), "T2");
    // While a range is applied, none is made.
    t.SetIndexName("ByCount");
    t.SetRange({TVariant::Integer(10)}, {TVariant::Integer(20)});
    EXPECT_EQ(t.FindLookupCursor("Title", false), nullptr);
    EXPECT_TRUE(t.Locate("Title", {TVariant::String("T1")}, 0));
    EXPECT_FALSE(t.Locate("Title", {TVariant::String("T3")}, 0));  // outside the range
    t.CancelRange();
    EXPECT_NE(t.FindLookupCursor("Title", false), nullptr);
}

TEST_F(TableTest, DefinitionsOfAClosedTable) {
    TOSTRIMTable& t = Table();
    t.UpdateFieldDefs();
    ASSERT_EQ(t.FieldDefs().Count(), 2);
    EXPECT_EQ(t.FieldDefs().Items(0).Name, "Title");
    t.UpdateIndexDefs();
    EXPECT_EQ(t.Database(), nullptr);  // flags 4 and 5 gave it back
    // No primary of its own: the engine's slot 0 is not reported.
    ASSERT_EQ(t.IndexDefs().Count(), 2);
    EXPECT_EQ(t.IndexDefs().Items(0).Name, "ByCount");
    EXPECT_EQ(t.IndexDefs().Items(0).Fields, "Count");
    EXPECT_EQ(t.IndexDefs().Items(1).Fields, "Title");
    EXPECT_FALSE(t.IndexDefs().Items(0).Has(ixPrimary));

    // A field number past the definitions is left out of the field list.
    std::array<uint8_t, kIdxDescriptorSize> d{};
    d[kDescName] = 2;
    d[kDescName + 1] = 'P';
    d[kDescName + 2] = 'K';
    d[kDescFieldCount] = 2;
    d[kDescUnique] = 1;
    StoreLE<uint16_t>(d.data() + kDescFieldNumbers, 1);
    StoreLE<uint16_t>(d.data() + kDescFieldNumbers + 2, 9);
    const TIndexDef pk = DecodeIndexDesc(d, 0, {"Title", "Count"});
    EXPECT_EQ(pk.Name, "PK");
    EXPECT_EQ(pk.Fields, "Title");
    EXPECT_EQ(pk.Options, ixPrimary | ixUnique);
}

TEST_F(TableTest, ReadOnlyAndExclusive) {
    TOSTRIMTable& t = Table();
    t.SetReadOnly(true);
    t.Open();
    EXPECT_FALSE(t.CanModify());
    EXPECT_THROW(t.Edit(), EDatabaseError);
    EXPECT_EQ(ErrorText([&] { t.SetExclusive(true); }),
              "Cannot perform this operation on an open dataset");
    t.Close();

    TOSTRIMTable& held = Table();
    held.SetExclusive(true);
    held.Open();
    testkit::TTestFolder otherPrivate;
    TOSTRIMSession other(nullptr);
    other.SetSessionName(SessionName() + "_B");
    other.SetPrivateDir(otherPrivate.Path());
    auto& otherDb = TComponent::Make<TOSTRIMDatabase>(other);
    otherDb.SetDatabaseName("Data");
    otherDb.SetDirectory(data_.Path());
    TOSTRIMTable& theirs = TComponent::Make<TOSTRIMTable>(other);
    theirs.SetSessionName(other.SessionName());
    theirs.SetDatabaseName("Data");
    theirs.SetTableName("Notes");
    try {
        theirs.Open();
        FAIL();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_OSEACCES);
    }
    EXPECT_FALSE(theirs.Active());
    held.Close();
    theirs.Open();
    EXPECT_EQ(theirs.RecordCount(), 4);
    theirs.Close();
}

TEST_F(TableTest, GotoCurrentMovesWithScrollEvents) {
    TOSTRIMTable& a = Table();
    TOSTRIMTable& b = Table();
    a.SetIndexName("ByCount");
    b.SetIndexName("ByTitle");
    a.Open();
    b.Open();
    b.Last();
    std::vector<std::string> log;
    a.BeforeScroll = [&](TDataSet&) { log.push_back("BeforeScroll"); };
    a.AfterScroll = [&](TDataSet&) { log.push_back("AfterScroll"); };
    a.GotoCurrent(b);
    EXPECT_EQ(a.FieldByName("Title").AsString(), "T3");
    EXPECT_EQ(log, (std::vector<std::string>{"BeforeScroll", "AfterScroll"}));
    testkit::MakeNotesTable(*db_->Handle(), "Other", 1);
    TOSTRIMTable& c = Table("Other");
    c.Open();
    EXPECT_EQ(ErrorText([&] { a.GotoCurrent(c); }),
              "Source and destination tables are incompatible.");
}

TEST_F(TableTest, ADetailFollowsItsMaster) {
    // Masters: Count 0..30 by ByCount; details: Count of the master, two rows each.
    testkit::MakeNotesTable(*db_->Handle(), "Detail", 0);
    {
        TDataCursor c(*db_->Handle());
        c.SetTableName("Detail");
        c.Open();
        for (int m = 0; m < 4; ++m)
            for (int k = 0; k < 2; ++k) {
                auto r =
                    testkit::NotesRecord(c, "D" + std::to_string(m) + std::to_string(k), m * 10);
                c.AppendRecord(r, false);
            }
    }
    TOSTRIMTable& master = Table();
    master.SetIndexName("ByCount");
    TOSTRIMTable& detail = Table("Detail");
    detail.SetIndexName("ByCount");
    TDataSource source(nullptr);
    source.SetDataSet(&master);
    detail.SetMasterSource(&source);
    detail.SetMasterFields("Count");
    master.Open();
    detail.Open();
    EXPECT_EQ(detail.RecordCount(), 2);
    EXPECT_EQ(detail.FieldByName("Title").AsString(), "D00");
    master.Next();
    master.Next();
    EXPECT_EQ(detail.RecordCount(), 2);
    EXPECT_TRUE(detail.Bof());
    EXPECT_EQ(detail.FieldByName("Title").AsString(), "D20");

    int seen = -1;
    detail.OnNewRecord = [&](TDataSet& ds) { seen = ds.FieldByName("Count").AsInteger(); };
    detail.Append();
    EXPECT_EQ(seen, 20);
    detail.FieldByName("Title").SetAsString("D22");
    detail.Post();
    EXPECT_EQ(detail.RecordCount(), 3);

    TDataSource back(nullptr);
    back.SetDataSet(&detail);
    EXPECT_EQ(ErrorText([&] { master.SetMasterSource(&back); }),
              "Circular data links are not allowed.");
    detail.SetMasterSource(nullptr);
    EXPECT_EQ(detail.RecordCount(), 9);
    detail.Close();
    master.Close();
}

}  // namespace
}  // namespace ostrim
