/*
 * Runs SQL definition, transaction and script statements against a test database and checks what
 * they leave behind: field lists, index descriptors, table options, rows and error codes. The
 * tests change tables through SQL text and mostly read the result back through a newly opened
 * cursor rather than from the statement itself. The small readers of the fixture let go of their
 * cursor on return, so a check can be followed at once by a statement that alters or drops the
 * same table. A test that holds a cursor of its own releases it before such a statement or takes
 * it as the last step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_query.h"
#include "engine_error.h"
#include "field_types.h"
#include "index_file.h"
#include "index_page.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NumberedField;

using sqltest::Bytes;
using sqltest::FirstColumn;
using sqltest::PutInt;
using sqltest::RunSql;

class DefinitionTest : public CursorTest {
  protected:
    void Run(std::string_view sql) { RunSql(db, sql); }
    // Name and field number of every field in field order.
    std::vector<std::pair<std::string, int>> Fields(const std::string& table) {
        auto c = OpenLocalCursor(table);
        std::vector<std::pair<std::string, int>> out;
        // Positions run from 1 to the field count. The number put into the pair is the one stored
        // in the descriptor, so a field whose number differed from its position would show.
        for (int p = 1; p <= c->GetFieldCount(); ++p) {
            const FieldDescriptor d = c->GetFieldDefByNumber(p);
            out.emplace_back(std::string(d.Name()), d.FieldNumber());
        }
        return out;
    }
    // Leaves the numbers out, for the tests that move fields about and compare the order of the
    // names.
    std::vector<std::string> Names(const std::string& table) {
        std::vector<std::string> out;
        for (const auto& [name, number] : Fields(table)) out.push_back(name);
        return out;
    }
    // The first row as one text, in the form 7|seven|- where the dash stands for NULL. An empty
    // table gives (none), so a lost row fails the comparison instead of reading from an empty
    // list.
    std::string Row(const std::string& table) {
        const auto rows = sqltest::Rows(*OpenLocalCursor(table));
        return rows.empty() ? "(none)" : rows.front();
    }
    // Slot 0 holds the primary index, slot 1 the first index created after it, and kTextIndexSlot
    // the text index.
    TIndexDefinition Index(const std::string& table, uint8_t slot) {
        auto c = OpenLocalCursor(table);
        return TIndexFile::DecodeIndexDescriptor(c->GetIndexDef(slot).data());
    }
    // Only the first FieldCount entries of FieldNumbers belong to the index; cutting there lets a
    // test compare with a plain list.
    std::vector<uint16_t> IndexFields(const TIndexDefinition& index) {
        return {index.FieldNumbers.begin(), index.FieldNumbers.begin() + index.FieldCount};
    }
    bool Verifies(const std::string& table) {
        return NewLocalCursor(table, true)->VerifyOrRepairTable(false, false, false);
    }
    // True when the table has no declared primary key and runs on an internal one; the tests check
    // both answers.
    bool InternalPrimary(const std::string& table) { return OpenLocalCursor(table)->GetIndexState(); }
};

TEST_F(DefinitionTest, CreateTableBuildsFieldsKeyAndOptions) {
    // The key names the field in lower case although it is declared as PriorityID. The field
    // number 1 expected for the primary index below shows that names match without regard to case.
    Run("CREATE TABLE \"priority\" ( \"PriorityID\" AUTOINC NOT NULL, \"Priority\" CHARACTER(50) "
        "DEFAULT 'normal', Cost NUMERIC(10,2), PRIMARY KEY (\"priorityid\") COMPRESS DUPBYTE "
        "DESCRIPTION \"Priority Table\" LANGUAGE \"ANSI Standard\" SORT \"Default Order\" "
        "USER MAJOR VERSION 2 USER MINOR VERSION 1 )");
    EXPECT_EQ(Fields("priority"), (std::vector<std::pair<std::string, int>>{
                                      {"PriorityID", 1}, {"Priority", 2}, {"Cost", 3}}));
    auto c = OpenLocalCursor("priority");
    const FieldDescriptor id = c->GetFieldDefByNumber(1);
    EXPECT_TRUE(id.IsAutoInc());
    EXPECT_TRUE(id.Required());
    const FieldDescriptor name = c->GetFieldDefByNumber(2);
    EXPECT_EQ(name.DataType(), ftString);
    EXPECT_EQ(name.Size(), 50);
    EXPECT_EQ(name.DefaultValue(), "normal");
    EXPECT_EQ(c->GetFieldDefByNumber(3).Decimals(), 2);
    EXPECT_EQ(c->GetDescription(), "Priority Table");
    EXPECT_EQ(c->GetUserMajorVersion(), 2);
    EXPECT_EQ(c->GetUserMinorVersion(), 1);
    EXPECT_FALSE(c->GetIndexState());
    // The cursor goes before the index is read through another one and before the next statements
    // name the same table.
    c.reset();
    const TIndexDefinition primary = Index("priority", 0);
    EXPECT_EQ(IndexFields(primary), (std::vector<uint16_t>{1}));
    EXPECT_EQ(primary.Compression, icDupByte);

    // Once more with IF NOT EXISTS: nothing happens; without it the table-exists error.
    Run("CREATE TABLE IF NOT EXISTS priority (Other INTEGER)");
    // A size of 1 would mean that the one-column definition had replaced the table.
    EXPECT_EQ(Fields("priority").size(), 3u);
    EXPECT_EQ(ErrorCodeOf([&] { Run("CREATE TABLE priority (Other INTEGER)"); }),
              OSTRIM_TABLEEXISTS);
}

TEST_F(DefinitionTest, ATableWithoutKeyGetsAnInternalPrimaryAndTheTextIndexItsRules) {
    Run("CREATE TABLE Note (Title CHAR(40), Body MEMO, Qty INTEGER, "
        "TEXT INDEX (Title, \"body\") STOP WORDS \"THE A\" SPACE CHARS \"-\" INCLUDE CHARS \"_\")");
    EXPECT_TRUE(InternalPrimary("Note"));
    const TIndexDefinition text = Index("Note", kTextIndexSlot);
    EXPECT_EQ(text.Name, "Sys Text");
    // The index lists body in lower case and still finds Body, field 2; Qty is not listed and
    // stays out.
    EXPECT_EQ(IndexFields(text), (std::vector<uint16_t>{1, 2}));
    auto c = OpenLocalCursor("Note");
    // The settings of the text index are loaded on request, so this call has to come before the
    // getter.
    c->LoadTextIndexParams();
    const TTextIndexParams& params = c->GetTextIndexParams();
    // The stop words are written as the single text THE A and count as two once split at the
    // blank.
    EXPECT_EQ(params.StopWords.Count(), 2);
    EXPECT_TRUE(params.SpaceChars.Contains('-'));
    EXPECT_TRUE(params.IncludeChars.Contains('_'));
}

TEST_F(DefinitionTest, IndexesAreCreatedAndDroppedByName) {
    Run("CREATE TABLE t (a INTEGER, b CHAR(10), PRIMARY KEY (A))");
    Run("CREATE UNIQUE DESC INDEX ByB ON t (B, a) COMPRESS FULL");
    // The primary key on a holds slot 0, so the first index created by name lands in slot 1.
    const TIndexDefinition byB = Index("t", 1);
    EXPECT_EQ(byB.Name, "ByB");
    EXPECT_TRUE(byB.Unique);
    EXPECT_TRUE(byB.Descending);
    // The one DESC in front of INDEX reaches both columns, though neither carries the word itself.
    EXPECT_EQ(byB.FieldDescending[0], 1);
    EXPECT_EQ(byB.FieldDescending[1], 1);
    // The numbers follow the index columns as written, B before a, hence 2 before 1.
    EXPECT_EQ(IndexFields(byB), (std::vector<uint16_t>{2, 1}));
    Run("CREATE INDEX IF NOT EXISTS ByB ON t (a)");
    // Had the second definition been taken, the list would hold 1 alone.
    EXPECT_EQ(IndexFields(Index("t", 1)), (std::vector<uint16_t>{2, 1}));
    Run("DROP INDEX t.ByB");
    EXPECT_FALSE(OpenLocalCursor("t")->IndexExists("ByB"));
    Run("DROP INDEX IF EXISTS t.ByB");
    EXPECT_EQ(ErrorCodeOf([&] { Run("DROP INDEX t.ByB"); }), OSTRIM_INVALIDINDEXNAME);
    // The table is free again after every one of them, failed or not.
    EXPECT_NE(OpenLocalCursor("t", true), nullptr);

    // The primary: dropped, the table falls back to an internal one; IF EXISTS then leaves it.
    Run("DROP INDEX t.PRIMARY");
    EXPECT_TRUE(InternalPrimary("t"));
    Run("DROP INDEX IF EXISTS t.primary");
    EXPECT_TRUE(InternalPrimary("t"));

    Run("DROP TABLE t");
    EXPECT_FALSE(db->TableExists("t", false));
    Run("DROP TABLE IF EXISTS t");
    // Any error code will do here; 0 would mean that the statement ran although the table is gone.
    EXPECT_NE(ErrorCodeOf([&] { Run("DROP TABLE t"); }), 0);
}

TEST_F(DefinitionTest, AlterTableAddsRedefinesAndDropsKeepingTheRows) {
    Run("CREATE TABLE t (a INTEGER, b CHAR(10), c INTEGER, PRIMARY KEY (a))");
    {
        // The block ends the life of this cursor before ALTER TABLE needs the table.
        auto w = OpenLocalCursor("t");
        // The single row is 7, seven, 70. The 70 sits in the field that is dropped next, so a
        // reused field number would show as 7|seven|70 instead of 7|seven|-.
        Bytes r(w->GetRecordSize(), 0);
        PutInt(*w, r, 1, 7);
        w->PutFieldValue(2, r, false, false, sqltest::TextBytes("seven"));
        PutInt(*w, r, 3, 70);
        w->AppendRecord(r, false);
    }
    // A dropped field's number is not given again: the new field does not take its values.
    Run("ALTER TABLE t DROP c, ADD d INTEGER");
    EXPECT_EQ(Names("t"), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(Row("t"), "7|seven|-");
    // Moved first, renamed and widened, its values with it.
    Run("ALTER TABLE t REDEFINE b \"Name\" CHAR(20) AT 1");
    EXPECT_EQ(Names("t"), (std::vector<std::string>{"Name", "a", "d"}));
    EXPECT_EQ(OpenLocalCursor("t")->GetFieldDefByNumber(1).Size(), 20);
    EXPECT_EQ(Row("t"), "seven|7|-");
    // AT beyond the fields appends, for ADD as for REDEFINE.
    Run("ALTER TABLE t ADD e INTEGER AT 9, REDEFINE Name AT 7");
    EXPECT_EQ(Names("t"), (std::vector<std::string>{"a", "d", "e", "Name"}));
    EXPECT_EQ(Row("t"), "7|-|-|seven");
    // Options not written stay the table's.
    Run("ALTER TABLE t DESCRIPTION \"Tee\"");
    // A statement of its own, so the description has to survive an ALTER TABLE that does not
    // mention it.
    Run("ALTER TABLE t USER MAJOR VERSION 3");
    auto c = OpenLocalCursor("t");
    EXPECT_EQ(c->GetDescription(), "Tee");
    EXPECT_EQ(c->GetUserMajorVersion(), 3);
}

TEST_F(DefinitionTest, PrimaryKeyClausesOfAlterTable) {
    Run("CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a))");
    // Insertion order and the order by b both give 2, 1 for a. The 1, 2 expected at the end
    // therefore has to come from a key on a.
    Run("INSERT INTO t VALUES (2, 10)");
    Run("INSERT INTO t VALUES (1, 20)");
    // A declared primary key is in place, so ADD alone is refused; dropping it earlier in the same
    // statement, as the next one does, makes room.
    EXPECT_EQ(sqltest::SqlErrorOf(db, "ALTER TABLE t ADD PRIMARY KEY (b)"),
              "Cannot REDEFINE the primary key using the ADD keyword");
    Run("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (b)");
    EXPECT_EQ(IndexFields(Index("t", 0)), (std::vector<uint16_t>{2}));
    Run("ALTER TABLE t REDEFINE PRIMARY KEY (a, b) COMPRESS DUPBYTE");
    EXPECT_EQ(IndexFields(Index("t", 0)), (std::vector<uint16_t>{1, 2}));
    Run("ALTER TABLE t DROP PRIMARY KEY");
    EXPECT_TRUE(InternalPrimary("t"));
    EXPECT_TRUE(Verifies("t"));
    // With only the internal primary ADD is allowed.
    Run("ALTER TABLE t ADD PRIMARY KEY (a)");
    EXPECT_FALSE(InternalPrimary("t"));
    EXPECT_TRUE(Verifies("t"));
    EXPECT_EQ(FirstColumn(*OpenLocalCursor("t")), (std::vector<int32_t>{1, 2}));
}

TEST_F(DefinitionTest, AlterTableKeepsThePasswordOfAnEncryptedTable) {
    Run("CREATE TABLE t (a INTEGER ENCRYPTED WITH \"plumbo\")");
    Run("CREATE TABLE u (a INTEGER)");
    // ALTER TABLE has to open the existing table t, and that takes a password added beforehand;
    // CREATE TABLE carried its own in the text.
    AddPassword("plumbo");
    Run("ALTER TABLE t ADD b INTEGER");
    // And a table gets one by ALTER TABLE.
    Run("ALTER TABLE u ENCRYPTED WITH \"plumbo\"");
    for (const char* table : {"t", "u"}) {
        SCOPED_TRACE(table);
        // Without a password the open has to fail. If ALTER TABLE had lost the encryption, the
        // open would succeed and the expected error would be missing.
        RemoveAllPasswords();
        EXPECT_EQ(ErrorCodeOf([&] { OpenLocalCursor(table); }), OSTRIM_NOTSUFFTABLERIGHTS);
        AddPassword("plumbo");
        auto c = OpenLocalCursor(table);
        EXPECT_TRUE(c->IsEncrypted());
        EXPECT_TRUE(c->StoredPasswordMatches("plumbo"));
    }
}

TEST_F(DefinitionTest, TransactionsActOnTheStatementsDatabase) {
    Run("CREATE TABLE t (a INTEGER)");
    const auto error = testkit::CatchEngineError([&] { Run("COMMIT"); });
    // ASSERT ends the test here if COMMIT raised nothing, because the lines below read through
    // error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), OSTRIM_SQLPARSE);
    const std::string text = db->GetDirectoryText();
    EXPECT_EQ(error->ErrorMessage(), "Transaction not in progress for database '" + text + "'");
    // The table name of this error carries the directory text of the database, the same text as in
    // the message.
    EXPECT_EQ(error->TableName(), text);
    EXPECT_EQ(sqltest::SqlErrorOf(db, "ROLLBACK WORK"),
              "Transaction not in progress for database '" + text + "'");
    Run("START TRANSACTION");
    EXPECT_TRUE(db->InTransaction);
    EXPECT_EQ(sqltest::SqlErrorOf(db, "START TRANSACTION"),
              "Transaction already in progress for database '" + text + "'");
    Run("INSERT INTO t VALUES (1)");
    Run("ROLLBACK");
    EXPECT_FALSE(db->InTransaction);
    EXPECT_TRUE(FirstColumn(*OpenLocalCursor("t")).empty());
    Run("START TRANSACTION");
    Run("INSERT INTO t VALUES (2)");
    // The same steps as before but with COMMIT, so this time the row has to stay.
    Run("COMMIT WORK FLUSH");
    EXPECT_EQ(FirstColumn(*OpenLocalCursor("t")), (std::vector<int32_t>{2}));
}

TEST_F(DefinitionTest, ScriptTotalsLeaveOutWhatWasRolledBack) {
    Run("CREATE TABLE t (a INTEGER)");
    TQueryStatement s(db);
    // The insert of 1 runs outside a transaction and counts. The insert of 2 is undone by ROLLBACK
    // and drops out, which makes the total 1 and not 2.
    s.Prepare("INSERT INTO t VALUES (1); START TRANSACTION; INSERT INTO t VALUES (2); ROLLBACK;");
    s.Execute();
    EXPECT_EQ(s.RowsAffected, 1);
    // The same statement object is prepared again: 2 and not 3 shows that the total starts afresh
    // with each script.
    s.Prepare("INSERT INTO t VALUES (3); INSERT INTO t VALUES (4);");
    s.Execute();
    EXPECT_EQ(s.RowsAffected, 2);
    EXPECT_EQ(FirstColumn(*OpenLocalCursor("t")), (std::vector<int32_t>{1, 3, 4}));
}

}  // namespace
}  // namespace ostrim
