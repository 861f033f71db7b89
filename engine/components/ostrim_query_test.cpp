// The query component against the SQL engine: preparing and unpreparing with the DB flags,
// parameters through the block, ExecSQL of each kind, scripts, live results edited like a
// table, detail queries following a master, the progress event and the single-SELECT limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_fixtures.h"
#include "data_source.h"
#include "ostrim_query.h"
#include "ostrim_table.h"
#include "query_statement.h"

namespace ostrim {
namespace {

using testkit::ErrorText;

// Notes: Title "T0".."T3", Count 0, 10, 20, 30.
class QueryTest : public testkit::TComponentTest {
  protected:
    // The database is opened here because MakeNotesTable needs its handle. It also stays open
    // apart from any query's hold, so tests can read the transaction state after a query has let
    // go.
    void SetUp() override {
        TComponentTest::SetUp();
        db_ = &Database();
        db_->Open();
        testkit::MakeNotesTable(*db_->Handle(), "Notes", 4);
    }
    // Returns a closed query. The text is set last and parsed at once, so a test can call
    // ParamByName straight away.
    TOSTRIMQuery& Query(std::string_view sql, bool live = true) {
        auto& q = TComponent::Make<TOSTRIMQuery>(*session_);
        q.SetSessionName(SessionName());
        q.SetDatabaseName("Data");
        q.SetRequestLive(live);
        q.SetSQLText(sql);
        return q;
    }
    TOSTRIMTable& Table() {
        auto& t = TComponent::Make<TOSTRIMTable>(*session_);
        t.SetSessionName(SessionName());
        t.SetDatabaseName("Data");
        t.SetTableName("Notes");
        return t;
    }
    // Walks the whole dataset and leaves it at the end, so a test that cares about the current
    // record has to position it again.
    static std::vector<int> Counts(TDataSet& ds) {
        std::vector<int> out;
        for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("Count").AsInteger());
        return out;
    }
    TOSTRIMDatabase* db_ = nullptr;
};

TEST_F(QueryTest, TextsWithoutAStatementAndUnsetParametersAreRefused) {
    // One character is below the two that SetPrepared asks for; the empty line list that follows
    // is caught earlier, in OpenStatementCursor.
    TOSTRIMQuery& q = Query("X");
    EXPECT_EQ(ErrorText([&] { q.Open(); }), "No SQL statement available");
    q.SetSQL({});
    EXPECT_EQ(ErrorText([&] { q.Open(); }), "No SQL statement available");
    q.SetSQLText("SELECT * FROM Notes WHERE \"Count\" = :c AND Title = :t");
    q.ParamByName("t").SetAsString("T1");
    // Only "t" has a value, so binding fails on "c", through Open and through ExecSQL alike.
    EXPECT_EQ(ErrorText([&] { q.Open(); }), "No value for parameter 'c'");
    EXPECT_EQ(ErrorText([&] { q.ExecSQL(); }), "No value for parameter 'c'");
    // Nothing is held after a failure.
    EXPECT_FALSE(q.DBFlag(TOSTRIMDBDataSet::dbfOpened));
    // The query has given up its own hold, although the fixture's database component is still
    // open.
    EXPECT_EQ(q.Database(), nullptr);
    q.ParamByName("c").SetAsInteger(10);
    q.Open();
    // The same component recovers once the value is there: Count 10 and Title T1 meet in one row.
    EXPECT_EQ(Counts(q), (std::vector<int>{10}));
}

TEST_F(QueryTest, ParametersTakeTheirValuesByNameAcrossTextChanges) {
    TOSTRIMQuery& q = Query("SELECT * FROM Notes WHERE \"Count\" >= :lo");
    q.ParamByName("lo").SetAsInteger(20);
    // The new text keeps "lo" with its 20 and adds "hi" without a value; with both at 20 only one
    // row is left.
    q.SetSQLText("SELECT * FROM Notes WHERE \"Count\" >= :lo AND \"Count\" <= :hi");
    EXPECT_EQ(q.StatementText(), "SELECT * FROM Notes WHERE \"Count\" >= ? AND \"Count\" <= ?");
    q.ParamByName("hi").SetAsInteger(20);
    q.Open();
    EXPECT_EQ(Counts(q), (std::vector<int>{20}));
    // A string with trailing blanks matches without them; an all-blank one is NULL.
    q.SetSQLText("SELECT * FROM Notes WHERE Title = :t");
    q.ParamByName("t").SetAsString("T2   ");
    q.Open();
    EXPECT_EQ(Counts(q), (std::vector<int>{20}));
    q.Close();
    q.ParamByName("t").SetAsString("  ");
    q.Open();
    // A comparison with NULL is not true for any row, so the result is empty rather than an error.
    EXPECT_TRUE(q.IsEmpty());
}

TEST_F(QueryTest, ExecSQLOfASelectStaysOpenAndOtherKindsCloseAndUnprepare) {
    TOSTRIMQuery& q = Query("SELECT * FROM Notes WHERE \"Count\" > 0");
    q.ExecSQL();
    EXPECT_TRUE(q.Active());
    EXPECT_TRUE(q.Prepared());
    // Counts 10, 20 and 30 pass the condition; 0 does not.
    EXPECT_EQ(q.RowsAffected(), 3);
    EXPECT_EQ(Counts(q), (std::vector<int>{10, 20, 30}));
    // The same whole text leaves it open; another closes it.
    q.SetSQL({"SELECT * FROM Notes WHERE \"Count\" > 0"});
    EXPECT_TRUE(q.Active());
    // The line break in place of a blank makes the joined text differ, which is enough to close
    // and unprepare the query.
    q.SetSQLText("SELECT * FROM Notes\nWHERE \"Count\" > 0");
    EXPECT_FALSE(q.Active());
    EXPECT_FALSE(q.Prepared());
    EXPECT_EQ(q.Database(), nullptr);

    q.SetSQLText("START TRANSACTION");
    q.ExecSQL();
    EXPECT_FALSE(q.Active());
    // With no result to show, ExecSQL clears flag 0; no other flag is set, so the statement and
    // the database go too.
    EXPECT_FALSE(q.Prepared());
    EXPECT_EQ(q.Database(), nullptr);
    // The transaction outlives the query's hold because it belongs to the directory the fixture
    // keeps open.
    EXPECT_TRUE(db_->Handle()->InTransaction);
    q.SetSQLText("COMMIT");
    q.ExecSQL();
    EXPECT_FALSE(db_->Handle()->InTransaction);
    // Closing unprepares too: every open prepares the text anew.
    q.SetSQLText("SELECT * FROM Notes");
    q.Open();
    EXPECT_TRUE(q.Prepared());
    q.Close();
    EXPECT_FALSE(q.Prepared());
}

// A live result's computed column reads a field outside the select list from a hidden copy
// behind the result's columns: the query shows the select list only.
TEST_F(QueryTest, ALiveResultShowsItsSelectListWithoutTheHiddenCopies) {
    TOSTRIMQuery& q = Query("SELECT Title, \"Count\" * 2 AS Twice FROM Notes WHERE \"Count\" < 30");
    q.Open();
    EXPECT_TRUE(q.CanModify());
    // An assertion, because the lines below index both fields.
    ASSERT_EQ(q.FieldCount(), 2);
    EXPECT_EQ(q.Fields(0).FieldName(), "Title");
    EXPECT_EQ(q.Fields(1).FieldName(), "Twice");
    EXPECT_EQ(q.FieldDefs().Count(), 2);
    std::vector<int> twice;
    for (q.First(); !q.Eof(); q.Next()) twice.push_back(q.FieldByName("Twice").AsInteger());
    // Counts 0, 10 and 20 are below 30 and come out doubled.
    EXPECT_EQ(twice, (std::vector<int>{0, 20, 40}));
    // The copy cannot be reached by name either.
    EXPECT_EQ(ErrorText([&] { q.FieldByName("Count"); }), "Field 'Count' not found");
}

TEST_F(QueryTest, APublicPrepareHoldsTheDatabaseUntilUnPrepare) {
    TOSTRIMQuery& q = Query("SELECT * FROM Notes");
    q.Prepare();
    EXPECT_TRUE(q.Prepared());
    EXPECT_NE(q.Database(), nullptr);
    TQueryStatement* statement = q.Statement();
    q.Open();
    // Freeing the statement now would pull the cursor from under the open dataset.
    EXPECT_EQ(ErrorText([&] { q.SetPrepared(false); }),
              "Cannot perform this operation on an open dataset");
    q.Close();
    // Flag 1 keeps the statement over the close.
    EXPECT_EQ(q.Statement(), statement);
    q.Open();
    EXPECT_EQ(Counts(q), (std::vector<int>{0, 10, 20, 30}));
    // The dataset's filter leaves the statement's cursor at every close.
    q.Close();
    q.SetFilter("Title = 'T1'");
    q.SetFiltered(true);
    q.Open();
    // The filter narrows the same prepared statement's result to T1, and the next open must show
    // T2 alone, not the two filters combined.
    EXPECT_EQ(Counts(q), (std::vector<int>{10}));
    q.Close();
    q.SetFilter("Title = 'T2'");
    q.Open();
    EXPECT_EQ(Counts(q), (std::vector<int>{20}));
    q.Close();
    q.UnPrepare();
    EXPECT_FALSE(q.Prepared());
    // Flag 1 was the last one set, so clearing it returns the database.
    EXPECT_EQ(q.Database(), nullptr);
}

TEST_F(QueryTest, AnSqlErrorDuringExecutionUnpreparesSoACorrectedTextRuns) {
    // The script's second statement is parsed only when the first has run.
    TOSTRIMQuery& q = Query("SELECT * FROM Notes; SELEC Title FROM Notes");
    // The error comes out of Execute, not Prepare, which is the case ExecuteStatement handles by
    // dropping the statement.
    EXPECT_TRUE(ErrorText([&] { q.ExecSQL(); }).starts_with("OSTRIM Engine Error # 11949"));
    EXPECT_FALSE(q.Prepared());
    EXPECT_FALSE(q.Active());
    EXPECT_EQ(q.Database(), nullptr);
    q.SetSQLText("SELECT * FROM Notes; SELECT * FROM Notes WHERE \"Count\" < 20");
    q.ExecSQL();
    // The rows are those of the script's last SELECT; the first one would have given all four.
    EXPECT_EQ(Counts(q), (std::vector<int>{0, 10}));
}

TEST_F(QueryTest, AScriptOfThreeStatementsRunsThroughExecSQLAndOpen) {
    TOSTRIMQuery& q =
        Query("START TRANSACTION;\nCOMMIT;\nSELECT * FROM Notes WHERE \"Count\" >= 20");
    q.ExecSQL();
    EXPECT_TRUE(q.Active());
    EXPECT_EQ(Counts(q), (std::vector<int>{20, 30}));
    // The script's own COMMIT has ended the transaction it started.
    EXPECT_FALSE(db_->Handle()->InTransaction);
    q.Close();
    // Parameters bind to the first statement only; a later marker is NULL.
    q.SetSQLText(
        "SELECT * FROM Notes WHERE \"Count\" = :a; START TRANSACTION; SELECT * FROM Notes WHERE "
        "\"Count\" = :b OR \"Count\" = 30");
    q.ParamByName("a").SetAsInteger(0);
    q.ParamByName("b").SetAsInteger(10);
    q.Open();
    // Although "b" holds 10, its marker stands in the third statement and counts as NULL, so only
    // the fixed 30 matches.
    EXPECT_EQ(Counts(q), (std::vector<int>{30}));
    q.Close();
    // The script before it started a transaction and left it open, which this ends.
    q.SetSQLText("ROLLBACK");
    q.ExecSQL();
    EXPECT_FALSE(db_->Handle()->InTransaction);
}

TEST_F(QueryTest, ALiveResultEditsTheTableAndTheUsersReadOnlyStaysApart) {
    TOSTRIMQuery& q = Query("SELECT * FROM Notes WHERE \"Count\" >= 20");
    q.Open();
    EXPECT_TRUE(q.CanModify());
    EXPECT_FALSE(q.ReadOnly());
    q.First();
    q.Edit();
    // The first row is the one with Count 20, whose Title was "T2".
    q.FieldByName("Title").SetAsString("Z");
    q.Post();
    TOSTRIMTable& t = Table();
    t.Open();
    // Read through a separate table component, which shows that the edit reached the table and not
    // just the query's result.
    ASSERT_TRUE(t.Locate("Count", {TVariant::Integer(20)}, 0));
    EXPECT_EQ(t.FieldByName("Title").AsString(), "Z");
    t.Close();
    q.Close();

    q.SetReadOnly(true);
    q.Open();
    // The result is as live as before; the user's setting alone blocks the edit.
    EXPECT_FALSE(q.CanModify());
    EXPECT_EQ(ErrorText([&] { q.Edit(); }), "Cannot modify a read-only dataset");
    // The option can only change while the query is closed, so the attempt fails and the setting
    // stays until the Close below.
    EXPECT_EQ(ErrorText([&] { q.SetReadOnly(false); }),
              "Cannot perform this operation on an open dataset");
    q.Close();
    q.SetReadOnly(false);
    q.Open();
    EXPECT_TRUE(q.CanModify());
}

TEST_F(QueryTest, ALiveResultLocksItsRecordAndWritesItsBlobsAsATableDoes) {
    testkit::MakeNotesTable(*db_->Handle(), "Docs", 3, false,
                            testkit::IndexedNotesRequest(false, true, true));
    // No retries on either session, so the lock conflict is reported without repeated attempts.
    session_->SetLockRetryCount(0);
    TOSTRIMQuery& q = Query("SELECT * FROM Docs WHERE \"Count\" >= 10");
    q.Open();
    // The query stands on the row with Count 10 and keeps its lock until Post.
    q.Edit();
    const std::string body(100000, 'b');
    q.FieldByName("Body").SetAsString(body);
    // Another user meets the query's lock on the record.
    TOSTRIMSession other(nullptr);
    // A second session needs a name of its own, since components find their session by name; its
    // database component points at the same folder.
    other.SetSessionName(SessionName() + "_B");
    testkit::TTestFolder otherPrivate;
    other.SetPrivateDir(otherPrivate.Path());
    other.SetLockRetryCount(0);
    auto& otherDb = TComponent::Make<TOSTRIMDatabase>(other);
    otherDb.SetDatabaseName("Data");
    otherDb.SetDirectory(data_.Path());
    auto& theirs = TComponent::Make<TOSTRIMTable>(other);
    theirs.SetSessionName(other.SessionName());
    theirs.SetDatabaseName("Data");
    theirs.SetTableName("Docs");
    theirs.SetIndexName("ByCount");
    theirs.Open();
    ASSERT_TRUE(theirs.Locate("Count", {TVariant::Integer(10)}, 0));
    // Stays 0 if Edit succeeds, so a missing lock fails the comparison below.
    uint16_t code = 0;
    try {
        theirs.Edit();
    } catch (const std::exception& e) {
        code = GetEngineErrorCode(e);
    }
    EXPECT_EQ(code, OSTRIM_RECLOCKFAILED);
    q.Post();
    // This table was open before the Post, so it reads the data again before the 100000 characters
    // are compared.
    theirs.Refresh();
    ASSERT_TRUE(theirs.Locate("Count", {TVariant::Integer(10)}, 0));
    EXPECT_EQ(theirs.FieldByName("Body").AsString(), body);
    theirs.Close();
}

TEST_F(QueryTest, ADetailQueryFollowsItsMasterButNotWhileTheMasterSetsAKey) {
    TOSTRIMTable& master = Table();
    master.SetIndexName("ByCount");
    auto& source = TComponent::Make<TDataSource>(*session_);
    source.SetDataSet(&master);
    TOSTRIMQuery& detail =
        Query("SELECT * FROM Notes WHERE \"Count\" = :Count OR \"Count\" = :Extra");
    // Setting a value binds the parameter. No row has Count -1, so this half of the condition adds
    // nothing and the rows show the master's value alone.
    detail.ParamByName("Extra").SetAsInteger(-1);
    detail.SetDataSource(&source);
    int opens = 0;
    detail.AfterOpen = [&](TDataSet&) { ++opens; };
    master.Open();
    detail.Open();
    EXPECT_EQ(Counts(detail), (std::vector<int>{0}));
    master.Next();
    // The move from Count 0 to 10 closed and reopened the detail with the new value.
    EXPECT_EQ(Counts(detail), (std::vector<int>{10}));
    // The bound parameter keeps its own value.
    EXPECT_EQ(detail.ParamByName("Extra").AsString(), "-1");
    const int before = opens;
    master.SetKey();
    master.FieldByName("Count").SetAsInteger(30);
    // The master is in its key state, so the typed 30 must not reopen the detail; RefreshParams
    // checks for this.
    EXPECT_EQ(opens, before);
    EXPECT_TRUE(master.GotoKey());
    // GotoKey lands on Count 30 and ends the key state, so the detail follows again.
    EXPECT_EQ(Counts(detail), (std::vector<int>{30}));
    std::vector<TField*> masterFields, detailFields;
    detail.GetDetailLinkFields(masterFields, detailFields);
    // The master has no field "Extra", so that parameter is left out and "Count" is the single
    // pair.
    ASSERT_EQ(masterFields.size(), 1u);
    EXPECT_EQ(masterFields[0], &master.FieldByName("Count"));
    ASSERT_EQ(detailFields.size(), 1u);
    EXPECT_EQ(detailFields[0], &detail.FieldByName("Count"));

    // A master that follows this query closes the circle.
    auto& detailSource = TComponent::Make<TDataSource>(*session_);
    detailSource.SetDataSet(&detail);
    master.Close();
    // The detail already follows the master, so letting the master follow the detail would make
    // each reopen the other.
    EXPECT_EQ(ErrorText([&] { master.SetMasterSource(&detailSource); }),
              "Circular data links are not allowed.");
}

TEST_F(QueryTest, TheProgressEventHearsTheStatementAndCanAbortIt) {
    TOSTRIMQuery& q = Query("SELECT * FROM Notes");
    std::vector<uint16_t> heard;
    // Assigned before Open, because the hook is chosen when the statement executes.
    q.OnQueryProgress = [&](TOSTRIMQuery& sender, uint16_t percent, bool& abort) {
        EXPECT_EQ(&sender, &q);
        heard.push_back(percent);
        abort = percent >= 50;
    };
    q.Open();
    ASSERT_NE(q.Statement(), nullptr);
    bool abort = false;
    // The hook is called directly, which makes the percentages exact: 20 stays under the limit of
    // 50 and goes on, 50 reaches it and aborts.
    q.Statement()->CallProgressHook(20, abort);
    EXPECT_FALSE(abort);
    q.Statement()->CallProgressHook(50, abort);
    EXPECT_TRUE(abort);
    // Only the two direct calls are heard, so opening this result reported no progress.
    EXPECT_EQ(heard, (std::vector<uint16_t>{20, 50}));
}

TEST_F(QueryTest, ASingleSelectLimitRefusesScriptsAndOtherKindsBeforeAnythingRuns) {
    TOSTRIMQuery& q = Query("");
    q.SetSelectOnly(true);
    // The first and third texts fail on the kind of their first statement; the second and fourth
    // begin with a SELECT and fail on what follows it.
    for (const char* sql :
         {"DELETE FROM Notes; SELECT * FROM Notes", "SELECT * FROM Notes; DELETE FROM Notes",
          "START TRANSACTION", "SELECT * FROM Notes; START TRANSACTION"}) {
        q.SetSQLText(sql);
        EXPECT_EQ(ErrorText([&] { q.Open(); }), "Only a single SELECT statement is allowed here")
            << sql;
        EXPECT_EQ(ErrorText([&] { q.ExecSQL(); }), "Only a single SELECT statement is allowed here")
            << sql;
        EXPECT_FALSE(q.Prepared());
        // Neither START TRANSACTION may have taken effect.
        EXPECT_FALSE(db_->Handle()->InTransaction) << sql;
    }
    q.SetSQLText("SELECT * FROM Notes WHERE \"Count\" < 20");
    q.Open();
    // Both rows are still there, which also shows that no DELETE of the refused scripts ran.
    EXPECT_EQ(Counts(q), (std::vector<int>{0, 10}));
    q.Close();
    // A closing semicolon ends the one statement.
    q.SetSQLText("SELECT * FROM Notes WHERE \"Count\" = 30;");
    q.Open();
    EXPECT_EQ(Counts(q), (std::vector<int>{30}));
}

TEST_F(QueryTest, ExecSQLOfAnUpdateLeavesTheQueryClosedWithRowsAffected) {
    TOSTRIMQuery& q = Query("UPDATE Notes SET Title = 'U' WHERE \"Count\" >= :c");
    q.ParamByName("c").SetAsInteger(20);
    q.ExecSQL();
    EXPECT_FALSE(q.Active());
    EXPECT_FALSE(q.Prepared());
    // Counts 20 and 30 are updated. The number is still readable because ExecuteStatement copied
    // it before the statement was freed.
    EXPECT_EQ(q.RowsAffected(), 2);
}

// A canned result is a private result table: it can be edited, and its edits reach the result
// only, never the source table; a later live result of the same component edits the source.
TEST_F(QueryTest, ACannedResultIsEditedApartFromItsSourceAndALiveOneEditsTheSource) {
    TOSTRIMQuery& q = Query("SELECT * FROM Notes ORDER BY Title", false);
    // The query was made with live results off, so this opens on a canned result.
    q.Open();
    EXPECT_FALSE(q.ReadOnly());
    EXPECT_TRUE(q.CanModify());
    q.Edit();
    q.FieldByName("Title").SetAsString("Canned");
    q.Post();
    EXPECT_EQ(q.FieldByName("Title").AsString(), "Canned");
    q.Close();
    TOSTRIMTable& t = Table();
    t.Open();
    // Every source row is checked, since the edit must not have reached any of them.
    for (t.First(); !t.Eof(); t.Next()) EXPECT_NE(t.FieldByName("Title").AsString(), "Canned");
    t.Close();
    // The query is closed and unprepared here, so the next open prepares a statement with the new
    // setting.
    q.SetRequestLive(true);
    q.SetSQLText("SELECT * FROM Notes");
    q.Open();
    EXPECT_TRUE(q.CanModify());
    q.Edit();
    q.FieldByName("Title").SetAsString("Live");
    q.Post();
    q.Close();
    t.Open();
    int live = 0;
    // Each comparison adds 0 or 1; exactly one source row may carry the new title.
    for (t.First(); !t.Eof(); t.Next()) live += t.FieldByName("Title").AsString() == "Live";
    EXPECT_EQ(live, 1);
}

// A canned statement reports its progress through OnQueryProgress, whose abort ends the row
// walk: the result holds the rows produced so far.
TEST_F(QueryTest, OnQueryProgressStopsALongStatement) {
    TOSTRIMQuery& q = Query("SELECT Title, COUNT(*) FROM Notes GROUP BY Title", false);
    q.Open();
    // The full number of groups, taken without a handler, is the measure for the aborted run.
    const int all = q.RecordCount();
    q.Close();
    std::vector<uint16_t> heard;
    q.OnQueryProgress = [&](TOSTRIMQuery&, uint16_t percent, bool& abort) {
        heard.push_back(percent);
        abort = true;
    };
    // The earlier close freed the statement, so this open executes again, now with the handler
    // hooked.
    q.Open();
    // The handler aborts at its first call, so a second report would mean the walk went on.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_LT(heard[0], 100);
    // With a single group the comparison below could pass only on an empty result, so there must
    // be more than one.
    EXPECT_GT(all, 1);
    EXPECT_LT(q.RecordCount(), all);
}

}  // namespace
}  // namespace ostrim
