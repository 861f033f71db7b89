// The model each good statement gives: kinds, flags, node lists, names and options.
#include <gtest/gtest.h>

#include <string>

#include "collation.h"
#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "field_types.h"
#include "language_list.h"
#include "query_statement.h"

namespace ostrim {
namespace {

// Every test drives one TQueryStatement: SetText loads the SQL, ParseNext reads a statement from
// it, and the test then reads the flags and node lists of the returned query. Sub-selects, union
// parts and the SELECT of an INSERT are further entries of statement.Queries, and the parameter
// markers of them all are counted in statement.Params. The statement is shared within a test, so
// each new parse replaces the queries of the one before.
class StatementParser : public ::testing::Test {
  protected:
    // The reference lasts only until the next Parse, ParseNext or SetText, because the queries it
    // points into are dropped then. Finish checking one result before parsing the next statement,
    // as the tests below do.
    TDataQuery& Parse(std::string_view sql) {
        statement.SetText(sql);
        return statement.ParseNext();
    }
    // Index 0 is the statement's outer query and the nested or chained ones follow it. at() turns
    // a missing query into an exception instead of an invalid read.
    TDataQuery& Query(size_t i) { return *statement.Queries.at(i); }

    TQueryStatement statement;
};

// One bit per character, lowest bit first: tab (9) is bit 1 of byte 1, '_' (95) is bit 7 of byte
// 11. The unsigned parameter keeps codes above 127 from becoming negative indexes.
bool HasChar(const TSqlCharSet& set, unsigned char c) {
    return (set[c / 8] >> (c % 8)) & 1;
}

// ---- SELECT ----

TEST_F(StatementParser, SelectAllIsOneAllColumnsColumnAndNothingElse) {
    TDataQuery& all = Parse("SELECT * FROM t");
    EXPECT_EQ(all.Kind, qkSelect);
    EXPECT_TRUE(all.SelectAll);
    ASSERT_EQ(all.SourceTables.size(), 1u);
    EXPECT_EQ(all.SourceTables[0]->TableName, "t");
    // Without a correlation name the table's own name stands in, so this field is filled either
    // way.
    EXPECT_EQ(all.SourceTables[0]->CorrelationName, "t");
    // Source numbers start at 1, while positions in SourceTables start at 0.
    EXPECT_EQ(all.SourceTables[0]->SourceNumber, 1);
    EXPECT_FALSE(all.HasJoins);
    // SelectAll needs the star to be the whole list; a qualified star next to another column does
    // not set it.
    EXPECT_FALSE(Parse("SELECT t.*, a FROM t").SelectAll);
    TDataQuery& count = Parse("SELECT COUNT(*) FROM t");
    EXPECT_FALSE(count.SelectAll);
    ASSERT_EQ(count.ResultFields.size(), 1u);
    EXPECT_EQ(count.ResultFields[0]->AggregateKind, akCount);
    // The star of COUNT(*) is kept as the column name and must not be mistaken for SELECT *.
    EXPECT_EQ(count.ResultFields[0]->ColumnName, "*");
    EXPECT_TRUE(count.ResultFields[0]->Alias.empty());
}

TEST_F(StatementParser, AliasesCorrelationNamesAndKeywordsThatEndThem) {
    TDataQuery& q = Parse("SELECT a b FROM t x");
    EXPECT_EQ(q.ResultFields[0]->ColumnName, "a");
    EXPECT_EQ(q.ResultFields[0]->Alias, "b");
    EXPECT_FALSE(q.ResultFields[0]->DefaultAlias);
    EXPECT_EQ(q.SourceTables[0]->CorrelationName, "x");

    // The lower-case "where" could be read as a bare correlation name of t. It has to match the
    // excluded keyword whatever its case, or the table would be called "where" and the condition
    // lost.
    TDataQuery& w = Parse("SELECT a FROM t where a = 1");
    EXPECT_EQ(w.SourceTables[0]->CorrelationName, "t");
    EXPECT_TRUE(w.HasWhere);
    EXPECT_TRUE(w.WhereExpression);
    EXPECT_EQ(w.ResultFields[0]->Alias, "a");
    // A plain column without an alias takes its own name, and DefaultAlias tells that apart from
    // an alias the statement wrote. Aggregates without one keep an empty Alias instead.
    EXPECT_TRUE(w.ResultFields[0]->DefaultAlias);
}

TEST_F(StatementParser, SelectColumnsAggregatesAndTheIntoClause) {
    TDataQuery& q = Parse(
        "SELECT ALL DISTINCT a AS \"A b\", t.c AS x.y, SUM(d), AVG(e + 1), f || 'x' "
        "INTO db\\res FROM t");
    EXPECT_TRUE(q.Distinct);
    ASSERT_EQ(q.ResultFields.size(), 5u);
    const auto& f = q.ResultFields;
    EXPECT_EQ(f[0]->Alias, "A b");
    EXPECT_EQ(f[1]->TableName, "t");
    EXPECT_EQ(f[1]->ColumnName, "c");
    // Of a dotted alias only the last part stays: "x.y" gives "y".
    EXPECT_EQ(f[1]->Alias, "y");
    EXPECT_EQ(f[2]->AggregateKind, akSum);
    EXPECT_EQ(f[2]->ColumnName, "d");
    EXPECT_TRUE(f[2]->Alias.empty());
    // An aggregate over a bare column is no expression and keeps the column's name; AVG(e + 1) has
    // to be computed, so IsExpression is set beside its aggregate kind.
    EXPECT_FALSE(f[2]->IsExpression);
    EXPECT_EQ(f[3]->AggregateKind, akAvg);
    EXPECT_TRUE(f[3]->IsExpression);
    EXPECT_EQ(f[4]->AggregateKind, akNone);
    EXPECT_TRUE(f[4]->IsExpression);
    EXPECT_EQ(f[4]->ExpressionText, "f || 'x'");
    EXPECT_TRUE(q.HasAvg);
    EXPECT_TRUE(q.HasComputedColumns);
    // The target of INTO keeps its database prefix in TableName, whereas a source table has the
    // prefix split off, as the INSERT test shows.
    EXPECT_EQ(q.TableName, "db\\res");
    EXPECT_FALSE(q.InMemory);

    // MEMORY may stand without a table name. FROM must then start its clause and not be taken as
    // the name, which leaves TableName empty.
    TDataQuery& memory = Parse("SELECT a INTO MEMORY FROM t");
    EXPECT_TRUE(memory.InMemory);
    EXPECT_TRUE(memory.TableName.empty());
    EXPECT_EQ(Parse("SELECT a INTO MEMORY r FROM t").TableName, "r");
    EXPECT_FALSE(Parse("SELECT a, b FROM t").HasComputedColumns);
}

TEST_F(StatementParser, FromListWithParenthesesAndEveryKindOfJoin) {
    // Six sources come out in reading order: t, u, v, x, y, z. MEMORY before v is a prefix and not
    // a table, so v is the name and w its correlation name.
    TDataQuery& q = Parse(
        "SELECT * FROM (t INNER JOIN u ON t.a = u.a) LEFT OUTER JOIN MEMORY v w ON u.b = w.b, "
        "x RIGHT JOIN y ON x.c = ? JOIN z AS zz ON zz.d = y.d");
    ASSERT_EQ(q.SourceTables.size(), 6u);
    for (size_t i = 0; i < q.SourceTables.size(); ++i)
        EXPECT_EQ(q.SourceTables[i]->SourceNumber, int(i + 1));
    const TSourceTable& v = *q.SourceTables[2];
    EXPECT_TRUE(v.InMemory);
    EXPECT_EQ(v.DatabaseName, "Memory");
    EXPECT_EQ(v.CorrelationName, "w");
    EXPECT_EQ(q.SourceTables[5]->CorrelationName, "zz");
    EXPECT_TRUE(q.HasJoins);
    ASSERT_EQ(q.JoinClauses.size(), 4u);
    const uint8_t kinds[] = {jkInner, jkLeft, jkRight, jkInner};
    // Zero-based positions in SourceTables of the table each join brings in: u, v, y and z. The
    // missing 0 and 3 are t and x, which open the two comma-separated items and so have no join
    // clause.
    const size_t tables[] = {1, 2, 4, 5};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(q.JoinClauses[i]->JoinKind, kinds[i]);
        EXPECT_EQ(q.JoinClauses[i]->Table, q.SourceTables[tables[i]].get());
        // JoinClauses and JoinConditions run in parallel, and a clause points at the very node its
        // condition list holds. Adding to or reordering one list without the other breaks this;
        // the fuzz target traps on the same mismatch.
        EXPECT_EQ(q.JoinClauses[i]->Condition, q.JoinConditions[i].Get());
    }
    EXPECT_EQ(statement.Params.size(), 1u);
    // A comma list alone counts as a join, even though it adds no JoinClauses.
    EXPECT_TRUE(Parse("SELECT a FROM t, u").HasJoins);
}

TEST_F(StatementParser, GroupHavingOrderAndTheOptionsInTheirOrder) {
    TDataQuery& q = Parse(
        "SELECT a, COUNT(b) FROM t GROUP BY t.a, 1 HAVING COUNT(b) > 1 ORDER BY a DESC, 2 "
        "ASCENDING, t.c NOCASE TOP 10 WITH LOCKS LANGUAGE 'German (Standard)' SORT 'German "
        "Phone Book Order' ENCRYPTED WITH 'pw' NOJOINOPTIMIZE;  ");
    EXPECT_TRUE(q.HasGroupBy);
    ASSERT_EQ(q.GroupByFields.size(), 2u);
    EXPECT_EQ(q.GroupByFields[0]->TableName, "t");
    EXPECT_EQ(q.GroupByFields[0]->ColumnName, "a");
    // A number in GROUP BY or ORDER BY is stored as a column number, not as a name.
    EXPECT_EQ(q.GroupByFields[1]->ColumnNumber, 1);
    EXPECT_TRUE(q.HavingGiven && q.HasHaving && q.HavingExpression);
    EXPECT_TRUE(q.HasOrderBy);
    ASSERT_EQ(q.OrderByFields.size(), 3u);
    EXPECT_TRUE(q.OrderByFields[0]->Descending);
    EXPECT_EQ(q.OrderByFields[1]->ColumnNumber, 2);
    EXPECT_FALSE(q.OrderByFields[1]->Descending);
    EXPECT_EQ(q.OrderByFields[2]->TableName, "t");
    EXPECT_TRUE(q.OrderByNoCase);
    EXPECT_EQ(q.TopCount, 10);
    EXPECT_TRUE(q.WithLocks);
    EXPECT_TRUE(q.LanguageGiven && q.SortGiven);
    EXPECT_EQ(q.LanguageId, 1031);
    // The phone-book order has an id of its own: naming it is not the default order.
    EXPECT_EQ(q.SortId, 1);
    // The byte FC is u-umlaut in the Windows Latin code page. Phone-book order treats it as "ue",
    // so the two spellings compare equal under sort id 1 and differ under the default order 0.
    // This proves that the parsed id selects the order in the collation code.
    const EngineLocale chosen{q.LanguageId, static_cast<uint16_t>(q.SortId)};
    EXPECT_EQ(CompareLocaleStrings(chosen, "M\xFCller", "Mueller", 0, false), 0);
    EXPECT_NE(CompareLocaleStrings({q.LanguageId, 0}, "M\xFCller", "Mueller", 0, false), 0);
    EXPECT_TRUE(q.Encrypted && q.EncryptedGiven);
    EXPECT_EQ(q.Password, "pw");
    EXPECT_TRUE(q.NoJoinOptimize);

    TDataQuery& plain = Parse("SELECT a FROM t LANGUAGE 'German (Standard)' ENCRYPTED WITH ''");
    EXPECT_EQ(plain.SortId, 0);
    EXPECT_FALSE(plain.SortGiven);
    // An empty password counts as a clause that was given but asks for no encryption, which is why
    // the two flags are separate.
    EXPECT_TRUE(plain.EncryptedGiven);
    EXPECT_FALSE(plain.Encrypted);
}

TEST_F(StatementParser, UnionChainsKeepTheirPartsAndTheOrderOfTheWhole) {
    // ORDER BY and TOP after the last part belong to the whole union, so they are stored on the
    // first query although they are read after the third.
    TDataQuery& q =
        Parse("SELECT a FROM t UNION SELECT b FROM u UNION ALL (SELECT c FROM v) ORDER BY 1 TOP 3");
    ASSERT_EQ(statement.Queries.size(), 3u);
    TDataQuery& second = Query(1);
    TDataQuery& third = Query(2);
    EXPECT_TRUE(q.HasUnion && q.RequestLive);
    EXPECT_FALSE(q.UnionAll);
    EXPECT_EQ(q.NextUnionPart, &second);
    // UnionAll sits on the part before the operator: the first query holds the plain UNION to the
    // second, the second holds the UNION ALL to the third. The last part has no operator after it,
    // so its HasUnion is false.
    EXPECT_TRUE(second.IsUnionPart && second.HasUnion && second.UnionAll);
    EXPECT_EQ(second.PreviousQuery, &q);
    EXPECT_EQ(second.NextUnionPart, &third);
    EXPECT_TRUE(third.Parenthesized && third.IsUnionPart && third.RequestLive);
    EXPECT_FALSE(third.HasUnion);
    EXPECT_TRUE(q.HasOrderBy);
    ASSERT_EQ(q.OrderByFields.size(), 1u);
    EXPECT_EQ(q.OrderByFields[0]->ColumnNumber, 1);
    EXPECT_EQ(q.TopCount, 3);
    EXPECT_FALSE(second.HasOrderBy);
}

TEST_F(StatementParser, SubSelectsAreLiveQueriesOfTheStatementAndMarkersAreCounted) {
    TDataQuery& q = Parse("SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = ?) AND e = ?");
    ASSERT_EQ(statement.Queries.size(), 2u);
    EXPECT_TRUE(Query(1).IsSubSelect);
    EXPECT_TRUE(Query(1).RequestLive);
    // RequestLive is set on the sub-select by the parser itself; it does not spread to the outer
    // SELECT.
    EXPECT_FALSE(q.RequestLive);
    EXPECT_EQ(statement.Params.size(), 2u);
    // The parser must stand at the end of the text after the last statement. The fuzz target ends
    // its loop on the same test.
    EXPECT_TRUE(statement.Parser().IsToken(0));
}

TEST_F(StatementParser, AScriptIsReadOneStatementAtATime) {
    statement.SetText("SELECT a FROM t; DELETE FROM u;  COMMIT");
    EXPECT_EQ(statement.ParseNext().Kind, qkSelect);
    EXPECT_EQ(statement.ParseNext().Kind, qkDelete);
    EXPECT_EQ(statement.ParseNext().Kind, qkCommit);
    // Three statements were read but one query remains, because ParseNext discards the queries of
    // the statement before it.
    EXPECT_EQ(statement.Queries.size(), 1u);
}

// ---- INSERT, UPDATE, DELETE, transactions ----

TEST_F(StatementParser, InsertValuesTargetsAllColumnsOrTheListedOnes) {
    TDataQuery& q = Parse("INSERT INTO t VALUES (1, 'x')");
    EXPECT_EQ(q.Kind, qkInsert);
    EXPECT_TRUE(q.RequestLive);
    // Without a column list a single "*" entry stands for all columns, so UpdateFields and
    // UpdateValues may differ in length: here 1 against 2.
    ASSERT_EQ(q.UpdateFields.size(), 1u);
    EXPECT_EQ(q.UpdateFields[0]->ColumnName, "*");
    ASSERT_EQ(q.UpdateValues.size(), 2u);
    // ValueText is the source text with its quotes, unlike the default and limit texts of CREATE
    // TABLE, which lose them.
    EXPECT_EQ(q.UpdateValues[1]->ValueText, "'x'");

    // Quoted names are accepted in the column list, in single or double quotes. In the values, "1
    // = 2" is one comparison, so four columns meet four values.
    TDataQuery& listed = Parse(
        "INSERT INTO MEMORY db\\t x ('a b', \"c\", '', d) VALUES (?, 1 = 2, 'q', NULL) "
        "NOAUTOINC COMMIT FLUSH");
    const TSourceTable& target = *listed.SourceTables[0];
    EXPECT_TRUE(target.InMemory);
    EXPECT_EQ(target.TableName, "t");
    EXPECT_EQ(target.CorrelationName, "x");
    ASSERT_EQ(listed.UpdateFields.size(), 4u);
    const TUpdateField& quoted = *listed.UpdateFields[0];
    EXPECT_EQ(quoted.ColumnName, "a b");
    // A string constant in the column list is turned into a column node in place, while ColumnText
    // still shows it as written.
    EXPECT_EQ(quoted.Expression->Kind, enkColumn);
    EXPECT_EQ(quoted.Expression->DataType, ftString);  // the constant's type data stays
    EXPECT_EQ(quoted.ColumnText, "'a b'");
    EXPECT_EQ(listed.UpdateFields[1]->ColumnName, "c");
    // An empty string cannot name a column, so it stays a constant and ColumnName is left empty.
    EXPECT_EQ(listed.UpdateFields[2]->Expression->Kind, enkConstant);
    EXPECT_TRUE(listed.UpdateFields[2]->ColumnName.empty());
    EXPECT_EQ(listed.UpdateFields[3]->ColumnName, "d");
    EXPECT_EQ(listed.UpdateValues.size(), 4u);
    EXPECT_TRUE(listed.NoAutoInc);
    EXPECT_TRUE(listed.CommitFlush);
    EXPECT_FALSE(listed.CommitIntervalGiven);
    EXPECT_EQ(statement.Params.size(), 1u);
}

TEST_F(StatementParser, InsertFromSelectLeavesCommitAndNoAutoIncToTheInsert) {
    // COMMIT follows the inner SELECT's last table directly. It must not become the correlation
    // name of u, or the INSERT would lose its interval; the longer keyword list for a SELECT
    // inside an INSERT prevents that.
    TDataQuery& q = Parse("INSERT INTO t (a, b) SELECT a, b FROM u COMMIT INTERVAL 100");
    ASSERT_EQ(statement.Queries.size(), 2u);
    EXPECT_TRUE(q.InsertFromSelect);
    EXPECT_EQ(q.InsertSelectQuery, &Query(1));
    EXPECT_TRUE(Query(1).IsSubSelect && Query(1).RequestLive);
    EXPECT_EQ(Query(1).SourceTables[0]->CorrelationName, "u");
    EXPECT_EQ(q.CommitInterval, 100);
    EXPECT_TRUE(q.CommitIntervalGiven);

    TDataQuery& n = Parse("INSERT INTO t SELECT a FROM u WHERE a IN (SELECT b FROM v) NOAUTOINC");
    EXPECT_TRUE(n.NoAutoInc);
    // A parenthesis after the table may open a column list or a SELECT. Here SELECT follows it, so
    // no columns are listed and the target is "*".
    TDataQuery& open = Parse("INSERT INTO t (SELECT a FROM u");
    ASSERT_EQ(open.UpdateFields.size(), 1u);
    EXPECT_EQ(open.UpdateFields[0]->ColumnName, "*");
    EXPECT_TRUE(open.InsertFromSelect);
}

TEST_F(StatementParser, UpdateTargetsSetValuesAndItsFromList) {
    TDataQuery& q = Parse("UPDATE t SET a = 1 FROM t, u WHERE t.b = u.b");
    EXPECT_EQ(q.Kind, qkUpdate);
    EXPECT_TRUE(q.RequestLive);
    // The FROM list names the target t again, and it is not added twice: t stays source 1 and u
    // becomes source 2.
    ASSERT_EQ(q.SourceTables.size(), 2u);
    EXPECT_EQ(q.SourceTables[1]->SourceNumber, 2);
    EXPECT_TRUE(q.HasJoins);

    TDataQuery& comparison = Parse("UPDATE t SET a = b = 1");
    // Only the first equals sign assigns. The rest, "b = 1", is a comparison whose result is the
    // value.
    EXPECT_EQ(comparison.UpdateValues[0]->ValueText, "b = 1");
    EXPECT_EQ(comparison.UpdateValues[0]->Expression->Code, eocEqual);

    TDataQuery& full = Parse(
        "UPDATE t AS x SET x.a = 1, 'b c' = ? FROM t x LEFT JOIN u ON x.k = u.k WHERE x.k > 0 "
        "NOAUTOINC COMMIT INTERVAL 5 FLUSH NOJOINOPTIMIZE");
    EXPECT_EQ(full.UpdateFields[0]->TableName, "x");
    EXPECT_EQ(full.UpdateFields[0]->ColumnName, "a");
    EXPECT_EQ(full.UpdateFields[1]->ColumnName, "b c");
    ASSERT_EQ(full.JoinClauses.size(), 1u);
    EXPECT_EQ(full.JoinClauses[0]->JoinKind, jkLeft);
    EXPECT_TRUE(full.NoAutoInc && full.CommitFlush && full.NoJoinOptimize);
    EXPECT_EQ(full.CommitInterval, 5);
}

TEST_F(StatementParser, DeleteAndTheTransactionStatements) {
    TDataQuery& d = Parse(
        "DELETE FROM t x JOIN u ON x.a = u.a WHERE x.b IN (SELECT c FROM v) COMMIT FLUSH "
        "NOJOINOPTIMIZE");
    EXPECT_EQ(d.Kind, qkDelete);
    EXPECT_TRUE(d.RequestLive && d.HasJoins && d.HasWhere && d.CommitFlush && d.NoJoinOptimize);
    EXPECT_EQ(d.SourceTables[0]->CorrelationName, "x");
    EXPECT_EQ(Parse("START TRANSACTION").Kind, qkStartTransaction);
    EXPECT_EQ(Parse("ROLLBACK WORK;").Kind, qkRollback);
    TDataQuery& c = Parse("COMMIT WORK FLUSH");
    EXPECT_EQ(c.Kind, qkCommit);
    EXPECT_TRUE(c.CommitFlush);
    EXPECT_FALSE(Parse("COMMIT").CommitFlush);
}

// ---- data definition ----

TEST_F(StatementParser, CreateTableWithColumnsKeyAndEveryOption) {
    // The adjacent literals form one statement. No comma stands before CONSTRAINT or between the
    // options, so each clause must stop exactly where the next keyword begins.
    TDataQuery& q = Parse(
        "CREATE TABLE IF NOT EXISTS MEMORY db\\t (a INTEGER NOT NULL, \"b c\" VARCHAR(20) "
        "DESCRIPTION 'B' DEFAULT 'x' MIN 'a' MAXIMUM \"z\" CHARCASE UPPER, c DECIMAL(10, 2) "
        "DEFAULT 1.5, d BLOB(1, 2), e TIMESTAMP DEFAULT CURRENT_TIMESTAMP "
        "CONSTRAINT pk UNIQUE DESC NOCASE PRIMARY KEY (a, c) COMPRESS TRAILBYTE "
        "TEXT INDEX (\"b c\", e) STOP WORDS 'a the' + '  x' SPACE CHARS #9 + ' ' "
        "INCLUDE CHARS 'abc' || '_' DESCRIPTION 'x' BLOB BLOCK SIZE 1024 "
        "LANGUAGE 'German (Standard)' ENCRYPTED WITH 'pw' USER MINOR VERSION 3 "
        "USER MAJOR VERSION 4 LAST AUTOINC -5)");
    EXPECT_EQ(q.Kind, qkCreateTable);
    EXPECT_TRUE(q.IfNotExists && q.InMemory);
    EXPECT_EQ(q.TableName, "db\\t");
    ASSERT_EQ(q.CreateFields.size(), 5u);
    // LoadDefinition runs before the names, types and sizes are read, and is given the column's
    // position counted from 1.
    for (size_t i = 0; i < q.CreateFields.size(); ++i)
        q.CreateFields[i]->LoadDefinition(static_cast<int16_t>(i + 1));
    const TCreateField& a = *q.CreateFields[0];
    EXPECT_EQ(a.Name, "a");
    EXPECT_EQ(a.DataType, ftInteger);
    EXPECT_TRUE(a.Required);
    const TCreateField& b = *q.CreateFields[1];
    EXPECT_EQ(b.Name, "b c");
    EXPECT_EQ(b.DataType, ftString);
    EXPECT_EQ(b.Size, 20);
    EXPECT_EQ(b.Description, "B");
    EXPECT_EQ(b.DefaultText, "x");
    EXPECT_EQ(b.MinimumText, "a");
    EXPECT_EQ(b.MaximumText, "z");
    EXPECT_EQ(b.CharCase, 2);
    // The definition text covers the name and type only and ends before DESCRIPTION.
    EXPECT_EQ(b.DefinitionText, "\"b c\" VARCHAR(20)");
    EXPECT_EQ(q.CreateFields[2]->DataType, ftBCD);
    EXPECT_EQ(q.CreateFields[2]->Scale, 2);
    EXPECT_EQ(q.CreateFields[2]->DefaultText, "1.5");
    EXPECT_EQ(q.CreateFields[3]->DataType, ftBlob);
    EXPECT_EQ(q.CreateFields[4]->DefaultText, "CURRENT_TIMESTAMP");
    ASSERT_EQ(q.CreateIndexes.size(), 1u);
    TCreateIndex& key = *q.CreateIndexes[0];
    EXPECT_TRUE(key.Unique && key.Descending && key.NoCase);
    EXPECT_EQ(key.Compression, icTrailByte);
    // The column names of an index are built on request, so this call has to come before
    // ColumnNames is read.
    key.BuildColumnNames();
    EXPECT_EQ(key.ColumnNames, (std::vector<std::string>{"a", "c"}));
    ASSERT_TRUE(q.TextIndex);
    q.TextIndex->BuildColumnNames();
    EXPECT_EQ(q.TextIndex->ColumnNames, (std::vector<std::string>{"b c", "e"}));
    EXPECT_TRUE(q.StopWordsGiven);
    // The two pieces join to "a the  x", which is split at every single space. The double space
    // therefore leaves an empty word between "the" and "x".
    EXPECT_EQ(q.StopWords, (std::vector<std::string>{"a", "the", "", "x"}));
    // #9 is a character given by its code, here the tab. Pieces may be joined with + or, as in
    // INCLUDE CHARS, with ||.
    EXPECT_TRUE(HasChar(q.SpaceChars, 9) && HasChar(q.SpaceChars, ' '));
    EXPECT_FALSE(HasChar(q.SpaceChars, 'a'));
    EXPECT_TRUE(HasChar(q.IncludeChars, 'b') && HasChar(q.IncludeChars, '_'));
    EXPECT_EQ(q.Description, "x");
    EXPECT_EQ(q.BlobBlockSize, 1024);
    EXPECT_EQ(q.LanguageId, 1031);
    EXPECT_EQ(q.Password, "pw");
    EXPECT_EQ(q.UserMinorVersion, 3);
    EXPECT_EQ(q.UserMajorVersion, 4);
    EXPECT_EQ(q.LastAutoInc, -5);
}

TEST_F(StatementParser, TheKeyAndTheOptionsSitInsideTheParenthesesWithoutCommas) {
    TDataQuery& q = Parse(
        "CREATE TABLE t (a INTEGER, b MEMO, c CHAR(5), PRIMARY KEY (a) TEXT INDEX (b, c) STOP "
        "WORDS 'a the' DESCRIPTION 'x')");
    EXPECT_EQ(q.CreateFields.size(), 3u);
    EXPECT_EQ(q.CreateIndexes.size(), 1u);
    EXPECT_EQ(q.StopWords.size(), 2u);
    EXPECT_EQ(q.Description, "x");
    EXPECT_TRUE(q.DescriptionGiven);
    // An option may follow the last column directly, with no key in between.
    EXPECT_EQ(Parse("CREATE TABLE t (a INTEGER LAST AUTOINC 100)").LastAutoInc, 100);
    EXPECT_EQ(Parse("CREATE TABLE t (a INTEGER LAST AUTOINC +7)").LastAutoInc, 7);
}

TEST_F(StatementParser, AlterTableRedefinesRenamesAndDrops) {
    TDataQuery& rename = Parse("ALTER TABLE t REDEFINE a b VARCHAR(20)");
    ASSERT_EQ(rename.CreateFields.size(), 1u);
    TCreateField& r = *rename.CreateFields[0];
    EXPECT_TRUE(r.IsRedefine);
    r.LoadDefinition(1);
    // Two names before the type mean a rename. With a single name, as in the next statement, the
    // word after it is the type and NewName stays empty.
    EXPECT_EQ(r.Name, "a");
    EXPECT_EQ(r.NewName, "b");
    EXPECT_EQ(r.Size, 20);

    TDataQuery& retype = Parse("ALTER TABLE t REDEFINE a VARCHAR(30)");
    TCreateField& t = *retype.CreateFields[0];
    t.LoadDefinition(1);
    EXPECT_EQ(t.Name, "a");
    EXPECT_TRUE(t.NewName.empty());
    EXPECT_EQ(t.Size, 30);

    TDataQuery& drops = Parse("ALTER TABLE t DROP a, DROP PRIMARY KEY");
    // Dropped columns and keys share the lists used for new ones; IsDrop, IsAdd and IsRedefine say
    // which action an entry stands for.
    ASSERT_EQ(drops.CreateFields.size(), 1u);
    EXPECT_TRUE(drops.CreateFields[0]->IsDrop);
    ASSERT_EQ(drops.CreateIndexes.size(), 1u);
    EXPECT_TRUE(drops.CreateIndexes[0]->IsDrop);

    TDataQuery& q = Parse(
        "ALTER TABLE MEMORY t ADD COLUMN a INTEGER AT 2 DESCRIPTION 'd' NOT NULL DEFAULT 1 MIN 0 "
        "MAX 9 CHARCASE LOWER, REDEFINE COLUMN b c, ADD CONSTRAINT pk PRIMARY KEY (a), "
        "DESCRIPTION 'x' LAST AUTOINC 7 NOBACKUP");
    EXPECT_EQ(q.Kind, qkAlterTable);
    EXPECT_TRUE(q.InMemory);
    ASSERT_EQ(q.CreateFields.size(), 2u);
    const TCreateField& added = *q.CreateFields[0];
    EXPECT_TRUE(added.IsAdd);
    EXPECT_EQ(added.Position, 2);
    // The Given flags record that a clause was written, so a value such as MIN 0 can be told from
    // no MIN at all.
    EXPECT_TRUE(added.DescriptionGiven && added.RequiredGiven && added.DefaultGiven &&
                added.MinimumGiven && added.MaximumGiven && added.CharCaseGiven);
    EXPECT_EQ(added.CharCase, 1);
    q.CreateFields[1]->LoadDefinition(2);
    EXPECT_EQ(q.CreateFields[1]->Name, "b");
    EXPECT_EQ(q.CreateFields[1]->NewName, "c");
    ASSERT_EQ(q.CreateIndexes.size(), 1u);
    EXPECT_TRUE(q.CreateIndexes[0]->IsAdd);
    EXPECT_TRUE(q.DescriptionGiven);
    EXPECT_FALSE(q.UserMajorVersionGiven);
    EXPECT_EQ(q.LastAutoInc, 7);
    EXPECT_TRUE(q.NoBackup);
}

TEST_F(StatementParser, CreateIndexDropTableAndDropIndex) {
    TDataQuery& ix = Parse("CREATE UNIQUE NOCASE INDEX ix ON t (a, b) COMPRESS FULL");
    EXPECT_EQ(ix.Kind, qkCreateIndex);
    ASSERT_EQ(ix.CreateIndexes.size(), 1u);
    EXPECT_TRUE(ix.CreateIndexes[0]->Unique && ix.CreateIndexes[0]->NoCase);
    EXPECT_EQ(ix.CreateIndexes[0]->Compression, icFull);
    EXPECT_EQ(ix.CreateIndexes[0]->Name, "ix");
    // After the list (a, b) ColumnText holds just the last column; the full list comes from
    // BuildColumnNames.
    EXPECT_EQ(ix.CreateIndexes[0]->ColumnText, "b");
    EXPECT_EQ(ix.TableName, "t");
    EXPECT_TRUE(Parse("CREATE INDEX IF NOT EXISTS ix ON MEMORY t (a)").IfNotExists);

    TDataQuery& dt = Parse("DROP TABLE IF EXISTS MEMORY t");
    EXPECT_EQ(dt.Kind, qkDropTable);
    EXPECT_TRUE(dt.IfExists && dt.InMemory);
    EXPECT_EQ(dt.TableName, "t");

    struct Case {
        std::string_view Sql;
        std::string_view Table;
        std::string_view Index;
        bool IfExists;
        bool InMemory;
    };
    // The last dot outside quotes separates table from index. The dot in "t.dat" is part of the
    // quoted table name, whose extension is then dropped, giving table t and index ix.
    const Case cases[] = {
        {"DROP INDEX t.ix", "t", "ix", false, false},
        {"DROP INDEX db\\t.ix", "db\\t", "ix", false, false},
        {"DROP INDEX \"t.dat\".ix", "t", "ix", false, false},
        {"DROP INDEX IF EXISTS MEMORY t.PRIMARY;", "t", "PRIMARY", true, true},
        {"DROP INDEX \"my table\".\"my index\"", "my table", "my index", false, false},
    };
    for (const Case& c : cases) {
        TDataQuery& q = Parse(c.Sql);
        EXPECT_EQ(q.Kind, qkDropIndex) << c.Sql;
        EXPECT_EQ(q.TableName, c.Table) << c.Sql;
        EXPECT_EQ(q.IndexName, c.Index) << c.Sql;
        EXPECT_EQ(q.IfExists, c.IfExists) << c.Sql;
        EXPECT_EQ(q.InMemory, c.InMemory) << c.Sql;
    }
}

TEST_F(StatementParser, AnEncryptedWithPasswordIsWipedWithItsStatement) {
    TDataQuery& q = Parse("ALTER TABLE t ENCRYPTED WITH 'plumbo'");
    EXPECT_EQ(q.Password, "plumbo");
    EXPECT_TRUE(q.EncryptedGiven);
    // From here q is no longer valid: new text drops the old queries along with the password they
    // hold.
    statement.SetText("SELECT a FROM t");
    EXPECT_TRUE(statement.Queries.empty());
    // TextLength counts the terminating zero, as sizeof does: 15 characters give 16.
    EXPECT_EQ(statement.Parser().TextLength(), int32_t(sizeof("SELECT a FROM t")));
}

}  // namespace
}  // namespace ostrim
