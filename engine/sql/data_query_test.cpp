/*
 * Checks the state a query object and its nodes keep before and around execution: defaults and
 * reset, statement kinds, column aliases, column definitions and source tables. The first tests
 * work on bare objects, with a statement that has no database where none is needed. The source
 * table tests build a statement on a database, then a query on that statement, then tables inside
 * the query. Teardown runs the other way, and the scopes in the tests are drawn to keep that
 * order.
 */
#include "data_query.h"

#include <gtest/gtest.h>

#include <string>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "field_types.h"
#include "query_statement.h"
#include "sql_services_testing.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::NotesRequest;
using testkit::TFakeStatement;
using testkit::VaultRequest;

// Each field gets a value other than its expected reset value before Reset, so a field that Reset
// forgets shows up. RequestLive, MaxRowCount, OrderByNoCase and Executed must survive; the others
// set here must go back, TopCount for instance from 5 to -1 and UnionAll from false to true.
TEST(DataQuery, StartsWithTheDefaultsAndResetKeepsWhatTheCreatorSet) {
    TQueryStatement statement;
    TDataQuery query(statement);
    EXPECT_EQ(query.MaxRowCount, -1);
    EXPECT_EQ(query.ResultIndex, 255);
    EXPECT_TRUE(query.UnionAll);
    EXPECT_EQ(query.TopCount, -1);
    EXPECT_EQ(query.LastAutoInc, -1);
    EXPECT_EQ(query.BlobBlockSize, 512);
    EXPECT_EQ(query.UserMajorVersion, 1);
    EXPECT_EQ(query.UserMinorVersion, 0);
    EXPECT_FALSE(query.RequestLive);

    query.RequestLive = true;
    query.MaxRowCount = 10;
    query.OrderByNoCase = true;
    query.Executed = true;
    query.TopCount = 5;
    query.UnionAll = false;
    query.LastAutoInc = 7;
    query.Kind = qkDelete;
    query.Password = "secret";
    query.StopWords = {"a", "b"};
    query.SpaceChars[1] = 0xFF;
    query.TableName = "x";
    query.Reset();
    EXPECT_TRUE(query.RequestLive);
    EXPECT_EQ(query.MaxRowCount, 10);
    EXPECT_TRUE(query.OrderByNoCase);
    EXPECT_TRUE(query.Executed);
    EXPECT_EQ(query.TopCount, -1);
    EXPECT_TRUE(query.UnionAll);
    EXPECT_EQ(query.LastAutoInc, -1);
    EXPECT_EQ(query.Kind, qkNone);
    EXPECT_TRUE(query.Password.empty());
    EXPECT_TRUE(query.StopWords.empty());
    EXPECT_EQ(query.SpaceChars[1], 0);
    EXPECT_TRUE(query.TableName.empty());
}

TEST(DataQuery, KindNamesAndStatementHookCodes) {
    // Hook is the code passed on to the session's statement hook; -1 means the kind has none.
    struct Case {
        uint8_t Kind;
        std::string_view Name;
        int Hook;
    };
    // Codes are not unique per kind: creating a table or an index gives 4, dropping either gives
    // 6. The last three rows are numbers outside the known kinds, which must give a name and -1
    // rather than fail.
    const Case cases[] = {
        {qkSelect, "SELECT", 0},
        {qkInsert, "INSERT", 1},
        {qkUpdate, "UPDATE", 2},
        {qkDelete, "DELETE", 3},
        {qkCreateTable, "CREATE TABLE", 4},
        {qkAlterTable, "ALTER TABLE", 5},
        {qkDropTable, "DROP TABLE", 6},
        {qkCreateIndex, "CREATE INDEX", 4},
        {qkDropIndex, "DROP INDEX", 6},
        {qkStartTransaction, "START TRANSACTION", -1},
        {qkRollback, "ROLLBACK", -1},
        {qkCommit, "COMMIT", -1},
        {0, "UNKNOWN", -1},
        {13, "UNKNOWN", -1},
        {255, "UNKNOWN", -1},
    };
    for (const Case& c : cases) {
        // The cast makes a failure print the kind as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(TDataQuery::GetKindName(c.Kind), c.Name) << int(c.Kind);
        EXPECT_EQ(TDataQuery::StatementHookCode(c.Kind), c.Hook) << int(c.Kind);
    }
}

TEST(DataQuery, ReportStatementKindCallsTheSessionHookOnlyForKindsWithACode) {
    TDataSession session(false);
    TDataDirectory& db = session.OpenDataDirectory("Memory", "");
    std::vector<int> reported;
    // The lambda captures nothing, so the vector reaches it through the owner pointer and must
    // outlive the hook's use.
    session.SetStatementHook(&reported, [](void* owner, TDataDirectory&, uint8_t kind) {
        static_cast<std::vector<int>*>(owner)->push_back(kind);
    });
    {
        // A statement is registered with its database, so it goes first.
        TQueryStatement statement(&db);
        TDataQuery query(statement);
        // Four kinds go in and three codes come out: qkSelect gives 0, qkCreateIndex 4 and
        // qkDropIndex 6, while qkCommit maps to -1 and is not reported.
        for (uint8_t kind : {qkSelect, qkCreateIndex, qkCommit, qkDropIndex}) {
            query.Kind = kind;
            query.ReportStatementKind(db);
        }
    }
    EXPECT_EQ(reported, (std::vector<int>{0, 4, 6}));
    session.CloseDataDirectory(&db);
}

TEST(QueryNodes, SetColumnNameFillsAnEmptyAliasExceptForTheAllColumnsSymbol) {
    TQueryStatement statement;
    TDataQuery query(statement);
    TResultField all(query);
    all.SetColumnName("*");
    EXPECT_EQ(all.ColumnName, "*");
    EXPECT_TRUE(all.Alias.empty());
    TResultField named(query);
    named.Alias = "Given";
    named.SetColumnName("a");
    EXPECT_EQ(named.Alias, "Given");
    TResultField plain(query);
    plain.SetColumnName("a");
    EXPECT_EQ(plain.Alias, "a");
    // The flag tells an alias copied from the column name from one given explicitly.
    EXPECT_TRUE(plain.DefaultAlias);
}

TEST(QueryNodes, LoadDefinitionReadsSizesAndTheRenameOfARedefinition) {
    TQueryStatement statement;
    TDataQuery query(statement);
    TCreateField field(query);
    field.LoadDefinition(3);  // no definition: nothing
    EXPECT_EQ(field.FieldNumber, 0);

    ExpressionTree old = NewExpToken();
    old->ColumnName = "a";
    ExpressionTree renamed = NewExpToken();
    renamed->ColumnName = "b";
    renamed->DataType = ftString;
    renamed->SetDataSize(21);
    // Release gives up old's hold on the node, which from here on belongs to the tree as its left
    // child.
    renamed->Left = old.Release();
    field.Definition = std::move(renamed);
    field.LoadDefinition(3);
    EXPECT_EQ(field.Name, "b");
    // A string column's size is one less than the data size of its node, so 21 gives 20. The
    // ftBytes case below keeps all 21.
    EXPECT_EQ(field.Size, 20);
    EXPECT_TRUE(field.NewName.empty());  // not a REDEFINE
    // With the flag set, the same tree is read differently: the left child supplies the existing
    // name "a", and the top node's "b" moves from Name to NewName.
    field.IsRedefine = true;
    field.LoadDefinition(3);
    EXPECT_EQ(field.Name, "a");
    EXPECT_EQ(field.NewName, "b");
    EXPECT_EQ(field.FieldNumber, 3);

    // Loading leaves the definition in the field, so it can be changed in place and loaded again.
    field.Definition->DataType = ftBytes;
    field.LoadDefinition(3);
    EXPECT_EQ(field.Size, 21);
}

// ---- source tables ----

struct NameCase {
    // The text handed to SetTableName: a bare name or a path, with or without an extension.
    std::string_view Reference;
    bool InMemory;
    std::string_view Correlation;  // set before the name, empty for none
    std::string_view TableName;
    std::string_view DatabaseName;  // "=" for the statement's database
    std::string_view CorrelationName;
};

TEST(SourceTable, SetTableNameSplitsTheReference) {
    TDataSession session(false);
    TDataDirectory& db = session.OpenDataDirectory("", "/data/kb/");
    {
        // A statement is registered with its database, so it goes first.
        TQueryStatement statement(&db);
        TDataQuery query(statement);
        // Either slash ends the folder part, and the folder comes out with forward slashes and no
        // trailing one, except for the root. So "c:\\work/notes\\Article.dat" splits into
        // "c:/work/notes" and "Article". Only a .dat extension is dropped, in any letter case;
        // ".txt" stays in the name. An in-memory table loses its folder and gets the database
        // "Memory".
        const NameCase cases[] = {
            {"Article", false, "", "Article", "/data/kb", "Article"},
            {"Article.dat", false, "", "Article", "/data/kb", "Article"},
            {"c:\\work/notes\\Article.dat", false, "", "Article", "c:/work/notes", "Article"},
            {"/srv/tables/Article.DaT", false, "a", "Article", "/srv/tables", "a"},
            {"/Article", false, "", "Article", "/", "Article"},
            {"other\\Article.txt", false, "", "Article.txt", "other", "Article.txt"},
            {"/srv/tables/Article", true, "", "Article", "Memory", "Article"},
            {"Article", true, "", "Article", "Memory", "Article"},
        };
        for (const NameCase& c : cases) {
            TSourceTable table(query);
            // InMemory and the correlation name are set first because SetTableName depends on
            // both: it picks the database by the flag and fills the correlation name only when it
            // is still empty.
            table.InMemory = c.InMemory;
            if (!c.Correlation.empty()) table.SetCorrelationName(c.Correlation);
            table.SetTableName(c.Reference);
            EXPECT_EQ(table.TableName, c.TableName) << c.Reference;
            EXPECT_EQ(table.DatabaseName, c.DatabaseName) << c.Reference;
            EXPECT_EQ(table.CorrelationName, c.CorrelationName) << c.Reference;
        }
    }
    session.CloseDataDirectory(&db);
}

class SourceTableOpen : public CursorTest {
  protected:
    // The query owns the table through a unique_ptr, so the returned reference stays good when a
    // later call makes the vector grow.
    TSourceTable& AddTable(TDataQuery& query, std::string_view name) {
        query.SourceTables.push_back(std::make_unique<TSourceTable>(query));
        query.SourceTables.back()->SetTableName(name);
        return *query.SourceTables.back();
    }
};

TEST_F(SourceTableOpen, OpensAnSqlInternalCursorReadOnlyUnlessLive) {
    CreateThroughCursor("Notes", NotesRequest());
    TQueryStatement statement(db);
    TDataQuery query(statement);
    TSourceTable& table = AddTable(query, "notes.dat");
    table.Open(statement, false);
    ASSERT_TRUE(table.Cursor && table.Cursor->IsOpen());
    EXPECT_TRUE(table.Cursor->IsSQLInternal());
    EXPECT_TRUE(table.Cursor->IsReadOnly());
    EXPECT_FALSE(table.Cursor->IsExclusive());
    EXPECT_TRUE(table.Cursor->IsRecordOrder());
    EXPECT_FALSE(table.Cursor->HasAnyHook());
    // Opening does not size the record; RecordSize stays 0 until AllocRecordBuffer takes it from
    // the cursor.
    EXPECT_EQ(table.RecordSize, 0);
    EXPECT_EQ(table.FindFieldPosition("COUNT"), 2);
    // Positions count from 1, which leaves 0 free to mean that no such field exists.
    EXPECT_EQ(table.FindFieldPosition("nothing"), 0);
    int16_t number = 0;
    std::string name;
    table.GetFirstField(number, name);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(name, table.Cursor->GetFieldDefs()[0].Name());
    table.AllocRecordBuffer();
    EXPECT_EQ(table.RecordSize, table.Cursor->GetRecordSize());
    EXPECT_EQ(table.GetRecordBuffer().size(), table.RecordSize);
    // The name of an open source table stays.
    table.SetTableName("other");
    table.SetCorrelationName("o");
    EXPECT_EQ(table.TableName, "notes");
    EXPECT_EQ(table.CorrelationName, "notes");

    TSourceTable& live = AddTable(query, "Notes");
    live.Open(statement, true);
    EXPECT_FALSE(live.Cursor->IsReadOnly());
}

TEST_F(SourceTableOpen, ThePasswordHookIsOnTheCursorOnlyWhileItOpens) {
    CreateThroughCursor("Vault", VaultRequest("pw"));
    TQueryStatement statement(db);
    TFakeStatement component({1});
    // The password joins the session while the hook is running, and the open then succeeds after
    // asking just once.
    component.OnAsk = [this](TDataCursor*) { session.AddPassword("pw"); };
    statement.PasswordHook = component.Hook();
    TDataQuery query(statement);
    TSourceTable& table = AddTable(query, "Vault");
    table.Open(statement, false);
    EXPECT_EQ(component.AskedBy().size(), 1u);
    EXPECT_FALSE(table.Cursor->HasAnyHook());
}

TEST_F(SourceTableOpen, AFailedOpenTakesTheHookOffAndTheTableGoesWithTheQuery) {
    CreateThroughCursor("Vault", VaultRequest("pw"));
    TQueryStatement statement(db);
    TFakeStatement component({0});
    statement.PasswordHook = component.Hook();
    // Taken after the statement exists, so any later difference comes from the query and its
    // tables.
    const uint16_t before = db->RefCount;
    {
        TDataQuery query(statement);
        TSourceTable& refused = AddTable(query, "Vault");
        EXPECT_EQ(ErrorCodeOf([&] { refused.Open(statement, false); }), 10498);
        // A refused open still leaves a cursor object in the table, closed and without the hook.
        EXPECT_FALSE(refused.Cursor->IsOpen());
        EXPECT_FALSE(refused.Cursor->HasAnyHook());
        TSourceTable& missing = AddTable(query, "Missing");
        EXPECT_NE(ErrorCodeOf([&] { missing.Open(statement, false); }), 0);
        EXPECT_FALSE(missing.Cursor->HasAnyHook());
        // The cursors of both failed opens are still held by their tables, and the database's
        // count stays raised until the query goes.
        EXPECT_GT(db->RefCount, before);
    }
    // Destroying the query destroyed its tables and their cursors, which brings the count back
    // although the statement is still alive.
    EXPECT_EQ(db->RefCount, before);
}

}  // namespace
}  // namespace ostrim
