// Joins: the links planning builds from FROM, JOIN and WHERE, the filters they put on their
// targets, the rows the nested loops give, RIGHT joins and the driving-table choice, and
// IN (SELECT ...) over live and canned sub-selects.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "canned_test_fixture.h"
#include "cursor_filters.h"
#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using sqltest::Bytes;
using sqltest::CannedTest;
using sqltest::PutInt;
using sqltest::RowList;
using sqltest::Rows;
using sqltest::TextBytes;
using testkit::IndexOver;
using testkit::NumberedField;

// The rows of an equi-join as "owner|target", sorted: for each owner (its label and key)
// the targets of its key; an unmatched owner as "owner|-" in a left join.
RowList JoinedRows(const std::vector<std::pair<std::string, int32_t>>& owners,
                   const std::vector<std::pair<int32_t, std::string>>& targets, bool left) {
    RowList rows;
    for (const auto& [label, key] : owners) {
        bool any = false;
        for (const auto& [k, name] : targets)
            if (k == key) {
                rows.push_back(label + "|" + name);
                any = true;
            }
        if (!any && left) rows.push_back(label + "|-");
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// "owner>target:kind" for every link, in source order.
std::string LinksOf(const TDataQuery& q) {
    std::string out;
    for (const auto& source : q.SourceTables)
        for (const auto& link : source->JoinLinks) {
            if (!out.empty()) out += ' ';
            out += link->Owner->CorrelationName + ">" + link->Target->CorrelationName + ":" +
                   std::to_string(link->JoinKind);
        }
    return out;
}

TEST_F(CannedTest, JoinedRowsFollowTheirLinkKinds) {
    struct Case {
        const char* Sql;
        RowList Rows;
    };
    const Case cases[] = {
        // INNER: doc 3 has no attachment and goes.
        {"SELECT d.DocID, a.Name FROM Doc d JOIN Att a ON d.DocID = a.DocID",
         {"1|a1", "1|b1", "2|a2", "4|a4"}},
        // LEFT: doc 3 once, the attachment's columns NULL, its counter too.
        {"SELECT d.DocID, a.AttID, a.Name FROM Doc d LEFT OUTER JOIN Att a ON a.DocID = d.DocID",
         {"1|1|a1", "1|2|b1", "2|3|a2", "3|-|-", "4|4|a4"}},
        // A comma join whose WHERE holds the condition.
        {"SELECT d.Title, u.Name FROM Doc d, Usr u WHERE d.UserID = u.UserID",
         {"alpha|ann", "beta|bob", "gamma|ann"}},
        // The cross product without a condition.
        {"SELECT u.UserID, u2.UserID FROM Usr u, Usr u2", {"1|1", "1|2", "2|1", "2|2"}},
        // An ordering comparison: the filter on the target is d.UserID > <u.UserID>.
        {"SELECT u.UserID, d.DocID FROM Usr u JOIN Doc d ON u.UserID < d.UserID",
         {"1|2", "1|4", "2|4"}},
        // Three tables through LEFT links from the first.
        {"SELECT d.DocID, u.Name, a.Name FROM Doc d LEFT JOIN Usr u ON d.UserID = u.UserID "
         "LEFT JOIN Att a ON d.DocID = a.DocID WHERE d.DocID > 2",
         {"3|ann|-", "4|-|a4"}},
        // The same as INNER joins.
        {"SELECT d.DocID, u.Name, a.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID "
         "JOIN Att a ON d.DocID = a.DocID",
         {"1|ann|a1", "1|ann|b1", "2|bob|a2"}},
        // A WHERE on the target of a LEFT join drops joined rows, never NULL-extends them.
        {"SELECT d.DocID, a.Name FROM Doc d LEFT JOIN Att a ON d.DocID = a.DocID "
         "WHERE a.Name = 'a1' OR d.DocID = 3",
         {"1|a1", "3|-"}},
        {"SELECT d.DocID, a.Name FROM Doc d LEFT JOIN Att a ON d.DocID = a.DocID "
         "WHERE a.DocID = 2",
         {"2|a2"}},
        // Across a LEFT join the WHERE comparison is a join filter.
        {"SELECT d.DocID, a.Name FROM Doc d LEFT JOIN Att a ON d.DocID = a.DocID "
         "WHERE a.Name <> d.Title",
         {"1|a1", "1|b1", "2|a2", "3|-", "4|a4"}},
        // An OR over two tables is tested per joined row.
        {"SELECT d.DocID, u.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID "
         "WHERE d.DocID = 3 OR u.Name = 'bob'",
         {"2|bob", "3|ann"}},
        // A NOT over two tables keeps its negation.
        {"SELECT d.DocID, u.UserID FROM Doc d, Usr u WHERE NOT (d.UserID = u.UserID)",
         {"1|2", "2|1", "3|2", "4|1", "4|2"}},
        // RIGHT: every document, driven from Doc.
        {"SELECT a.Name, d.DocID FROM Att a RIGHT OUTER JOIN Doc d ON a.DocID = d.DocID",
         {"-|3", "a1|1", "a2|2", "a4|4", "b1|1"}},
        // A condition on the third table over the first two is evaluated for their rows.
        {"SELECT d.DocID, u.UserID, u2.UserID FROM Doc d JOIN Usr u ON d.UserID = u.UserID "
         "JOIN Usr u2 ON d.UserID = u.UserID",
         {"1|1|1", "1|1|2", "2|2|1", "2|2|2", "3|1|1", "3|1|2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        RowList rows = Select(s, c.Sql, true);
        RowList expected = c.Rows;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows, expected);
        // The plan is changed in place at execution; a second run gives the same rows.
        TDataCursor* again = s.Execute();
        ASSERT_NE(again, nullptr);
        RowList second = Rows(*again);
        std::sort(second.begin(), second.end());
        EXPECT_EQ(second, expected);
    }
}

TEST_F(CannedTest, PlanningBuildsOneLinkPerJoinedTable) {
    struct Case {
        const char* Sql;
        const char* Links;
        bool JoinFilter;
    };
    const Case cases[] = {
        {"SELECT * FROM Doc d, Att a WHERE d.DocID = a.DocID NOJOINOPTIMIZE", "d>a:1", false},
        // Two conditions on one INNER link.
        {"SELECT * FROM Doc d, Att a WHERE d.DocID = a.DocID AND a.Name > d.Title "
         "NOJOINOPTIMIZE",
         "d>a:1", false},
        {"SELECT * FROM Doc d LEFT JOIN Att a ON d.DocID = a.DocID WHERE d.Title = a.Name", "d>a:2",
         true},
        {"SELECT * FROM Doc d, Usr u WHERE d.UserID = 1 OR u.UserID = 2", "d>u:0", true},
        // RIGHT becomes LEFT from the other side.
        {"SELECT * FROM Att a RIGHT JOIN Doc d ON a.DocID = d.DocID", "d>a:2", false},
        {"SELECT * FROM Doc d, Usr u, Att a WHERE a.DocID = d.DocID AND u.UserID = d.UserID "
         "NOJOINOPTIMIZE",
         "d>u:1 d>a:1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        s.Prepare(c.Sql);
        const TDataQuery& q = *s.MainQuery();
        EXPECT_EQ(LinksOf(q), c.Links);
        EXPECT_EQ(q.HasJoinFilter, c.JoinFilter);
    }
    // The two conditions of one link are joined by AND.
    TQueryStatement s(db);
    s.Prepare("SELECT * FROM Doc d, Att a WHERE d.DocID = a.DocID AND a.Name > d.Title");
    const TJoin& link = *s.MainQuery()->SourceTables[0]->JoinLinks.at(0);
    EXPECT_EQ(link.Condition->Code, eocAnd);
}

TEST_F(CannedTest, TheLinkFilterHasTheTargetsColumnLeftAndTheOwnersValueRight) {
    TQueryStatement s(db);
    s.Prepare(
        "SELECT u.UserID, d.DocID FROM Usr u JOIN Doc d ON u.UserID < d.UserID "
        "NOJOINOPTIMIZE");
    TDataCursor& result = *s.Execute();
    EXPECT_EQ(Rows(result).size(), 3u);
    const TJoin& link = *s.MainQuery()->SourceTables[0]->JoinLinks.at(0);
    ASSERT_NE(link.Filter, nullptr);
    const TExpToken& filter = *link.Filter->Expression();
    EXPECT_EQ(filter.Code, eocGreater);
    ASSERT_NE(filter.Left, nullptr);
    EXPECT_EQ(filter.Left->Kind, enkColumn);
    EXPECT_EQ(filter.Left->ColumnName, "UserID");
    EXPECT_EQ(filter.Right->Kind, enkConstant);
    // Replaced per owner row, never added again.
    EXPECT_EQ(link.Target->Cursor->GetFilterCount(), 1u);
}

TEST_F(CannedTest, AnEqualityOnALeadingIndexFieldReadsTheTargetThroughAKeyRange) {
    // A document without a user, an attachment without a document: NULL meets NULL.
    {
        auto w = OpenLocalCursor("Doc");
        Bytes r(w->GetRecordSize(), 0);
        PutInt(*w, r, 1, 5);
        w->PutFieldValue(2, r, false, false, TextBytes("eps"));
        w->AppendRecord(r, false);
    }
    {
        auto w = OpenLocalCursor("Att");
        Bytes r(w->GetRecordSize(), 0);
        w->PutFieldValue(3, r, false, false, TextBytes("loose"));
        w->AppendRecord(r, false);
    }
    struct Case {
        const char* Sql;
        RowList Rows;
        // The index the target is read through, or null where the link keeps its filter.
        const char* SeekIndex;
    };
    const Case cases[] = {
        // A secondary index of the target; the documents' other columns stay as they are.
        {"SELECT d.DocID, a.Name FROM Doc d JOIN Att a ON d.DocID = a.DocID NOJOINOPTIMIZE",
         {"1|a1", "1|b1", "2|a2", "4|a4"},
         "ByDoc"},
        // The target's primary index; the unmatched document once with NULLs.
        {"SELECT d.DocID, u.Name FROM Doc d LEFT JOIN Usr u ON u.UserID = d.UserID",
         {"1|ann", "2|bob", "3|ann", "4|-", "5|-"},
         ""},
        // An unmatched attachment's NULL document meets the document without a user's NULL.
        {"SELECT a.Name, d.DocID FROM Att a LEFT JOIN Doc d ON d.UserID = a.DocID",
         {"a1|1", "a1|3", "a2|2", "a4|-", "b1|1", "b1|3", "loose|5"},
         "ByUser"},
        // The target's own filter keeps the link on its filter too.
        {"SELECT d.DocID, a.Name FROM Doc d JOIN Att a ON d.DocID = a.DocID "
         "WHERE a.DocID = 1 NOJOINOPTIMIZE",
         {"1|a1", "1|b1"},
         nullptr},
        // A computed side is the filter's business.
        {"SELECT d.DocID, a.Name FROM Doc d JOIN Att a ON a.DocID = d.DocID + 0 NOJOINOPTIMIZE",
         {"1|a1", "1|b1", "2|a2", "4|a4"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        const RowList first = Select(s, c.Sql);
        RowList sorted = first;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.Rows);
        for (int run = 0; run < 2; ++run) {
            const TJoin& link = *s.MainQuery()->FirstSourceTable()->JoinLinks.at(0);
            const TDataCursor& target = *link.Target->Cursor;
            if (c.SeekIndex) {
                EXPECT_EQ(link.Filter, nullptr);
                EXPECT_EQ(link.Target->SeekLink, &link);
                EXPECT_EQ(target.KeyState().GetIndexName(), c.SeekIndex);
            } else {
                EXPECT_NE(link.Filter, nullptr);
                EXPECT_EQ(link.Target->SeekLink, nullptr);
            }
            EXPECT_FALSE(target.IsRangeActive());
            // The next run starts from the cursor as it was: the same rows in the same order.
            if (run == 0) {
                TDataCursor* again = s.Execute();
                ASSERT_NE(again, nullptr);
                EXPECT_EQ(Rows(*again), first);
            }
        }
    }
}

TEST_F(CannedTest, RangesHoldingMuchOfTheTargetGoBackToTheFilterWithTheSameRows) {
    // Document 1's attachments fill the first owner row's range: 72 of 75.
    for (int i = 0; i < 70; ++i) AddAtt(1, "many", "");
    TQueryStatement s(db);
    const RowList rows = Select(
        s, "SELECT d.DocID, a.Name FROM Doc d JOIN Att a ON d.DocID = a.DocID NOJOINOPTIMIZE");
    std::map<std::string, int> counts;
    for (const std::string& row : rows) ++counts[row];
    EXPECT_EQ(counts, (std::map<std::string, int>{
                          {"1|a1", 1}, {"1|b1", 1}, {"1|many", 70}, {"2|a2", 1}, {"4|a4", 1}}));
    const TJoin& link = *s.MainQuery()->FirstSourceTable()->JoinLinks.at(0);
    EXPECT_NE(link.Filter, nullptr);
    EXPECT_EQ(link.Target->SeekLink, nullptr);
    EXPECT_EQ(link.Target->Cursor->GetIndexNumber(), kNoIndex);
    TDataCursor* again = s.Execute();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Rows(*again), rows);
}

// Ranges of none to six keys over an index of several pages: ranges that end inside a
// page, at its end and on the next one give every matching row once.
TEST_F(CannedTest, KeyRangesOverSeveralIndexPagesGiveEveryMatchingRowOnce) {
    constexpr int32_t kDocs = 300;
    for (int32_t d = 5; d <= kDocs; ++d) AddDoc(d, "more", 1, "");
    RowList expected = {"1|a1", "1|b1", "2|a2", "4|a4"};
    for (int k = 0; k < 6; ++k) {
        for (int32_t d = 5; d <= kDocs; ++d) {
            if (k >= d % 7) continue;
            const std::string name = "n" + std::to_string(d) + "_" + std::to_string(k);
            AddAtt(d, name.c_str(), "");
            expected.push_back(std::to_string(d) + "|" + name);
        }
    }
    std::sort(expected.begin(), expected.end());
    TQueryStatement s(db);
    RowList rows = Select(
        s, "SELECT d.DocID, a.Name FROM Doc d JOIN Att a ON d.DocID = a.DocID NOJOINOPTIMIZE");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
    const TJoin& link = *s.MainQuery()->FirstSourceTable()->JoinLinks.at(0);
    EXPECT_EQ(link.Target->SeekLink, &link);
    // The records a range reads in a block are the ones the table holds at the time.
    EXPECT_EQ(sqltest::RunSql(db, "UPDATE Att SET Name = 'renamed' WHERE Name = 'n103_3'"), 1);
    std::replace(expected.begin(), expected.end(), std::string("103|n103_3"),
                 std::string("103|renamed"));
    std::sort(expected.begin(), expected.end());
    TDataCursor* again = s.Execute();
    ASSERT_NE(again, nullptr);
    rows = Rows(*again);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
}

// Owner rows mostly in the target's key order, so that runs of keys read ahead serve
// several ranges each: ranges empty, ending inside a page, at its end and on the next, the
// owners jumping back and coming to a value again; records next to each other in the file
// and far apart. Every matching row comes once, and the records are the table's as it is.
TEST_F(CannedTest, KeyRunsReadAheadGiveEachOwnerRowsRangeOnce) {
    // A table without BLOBs, read ahead in the row loop.
    TCreateTableRequest part;
    part.Fields = {NumberedField(1, "PartID", ftInteger), NumberedField(2, "DocID", ftInteger),
                   NumberedField(3, "Name", ftString, 20)};
    part.Indexes[0] = IndexOver("", {1}, true);
    part.Indexes[1] = IndexOver("ByDoc", {2});
    part.SecondaryCount = 1;
    CreateLocally("Part", part);
    constexpr int32_t kDocs = 700;
    // Some left out, to come after the others out of order, with one without parts.
    const auto later = [](int32_t d) { return d % 50 == 7; };
    const int32_t back[] = {57, kDocs + 3, 7, kDocs + 1, 407};
    std::vector<int32_t> docs{1, 2, 3, 4};
    for (int32_t d = 5; d <= kDocs; ++d)
        if (!later(d)) {
            AddDoc(d, "more", 1, "");
            docs.push_back(d);
        }
    for (const int32_t d : back) {
        AddDoc(d, "back", 1, "");
        docs.push_back(d);
    }
    std::vector<std::pair<int32_t, std::string>> parts;
    {
        auto w = OpenLocalCursor("Part");
        Bytes r(w->GetRecordSize(), 0);
        const auto add = [&](int32_t doc, const std::string& name) {
            std::fill(r.begin(), r.end(), uint8_t{0});
            PutInt(*w, r, 1, int32_t(parts.size()) + 1);
            PutInt(*w, r, 2, doc);
            w->PutFieldValue(3, r, false, false, TextBytes(name));
            w->AppendRecord(r, false);
            parts.emplace_back(doc, name);
        };
        // None to four parts a document, in the documents' order; then a few more each for
        // some, far from the first ones in the file.
        for (int32_t d = 1; d <= kDocs + 1; ++d)
            for (int k = 0; k < d % 5; ++k) add(d, "p" + std::to_string(d) + "_" + std::to_string(k));
        for (int32_t d = 3; d <= kDocs; d += 37) add(d, "late" + std::to_string(d));
    }
    // Owners hopping ahead in blocks, each several index pages past the last: a range
    // past every key of the page the cursor stands on, found with its run, the keys below
    // it passed over unread.
    TCreateTableRequest hop;
    hop.Fields = {NumberedField(1, "HopID", ftInteger), NumberedField(2, "DocID", ftInteger)};
    hop.Indexes[0] = IndexOver("", {1}, true);
    hop.SecondaryCount = 0;
    CreateLocally("Hop", hop);
    std::vector<std::pair<std::string, int32_t>> hops;
    {
        auto w = OpenLocalCursor("Hop");
        Bytes r(w->GetRecordSize(), 0);
        for (int32_t first = 1; first <= kDocs; first += 230)
            for (int32_t d = first; d < first + 12; ++d) {
                PutInt(*w, r, 1, int32_t(hops.size()) + 1);
                PutInt(*w, r, 2, d);
                w->AppendRecord(r, false);
                hops.emplace_back(std::to_string(d), d);
            }
    }
    std::vector<std::pair<std::string, int32_t>> owners;
    for (const int32_t d : docs) owners.emplace_back(std::to_string(d), d);
    const auto joined = [&](bool left) { return JoinedRows(owners, parts, left); };
    RowList pairs;
    for (const auto& a : parts)
        for (const auto& b : parts)
            if (a.first == b.first) pairs.push_back(a.second + "|" + b.second);
    std::sort(pairs.begin(), pairs.end());
    struct Case {
        const char* Sql;
        RowList Rows;
    };
    const Case cases[] = {
        {"SELECT d.DocID, p.Name FROM Doc d JOIN Part p ON d.DocID = p.DocID NOJOINOPTIMIZE",
         joined(false)},
        {"SELECT d.DocID, p.Name FROM Doc d LEFT JOIN Part p ON d.DocID = p.DocID",
         joined(true)},
        {"SELECT a.Name, b.Name FROM Part a JOIN Part b ON a.DocID = b.DocID NOJOINOPTIMIZE",
         pairs},
        {"SELECT h.DocID, p.Name FROM Hop h JOIN Part p ON h.DocID = p.DocID NOJOINOPTIMIZE",
         JoinedRows(hops, parts, false)},
        {"SELECT h.DocID, p.Name FROM Hop h LEFT JOIN Part p ON h.DocID = p.DocID",
         JoinedRows(hops, parts, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        EXPECT_EQ(Select(s, c.Sql, true), c.Rows);
        const TJoin& link = *s.MainQuery()->FirstSourceTable()->JoinLinks.at(0);
        EXPECT_EQ(link.Target->SeekLink, &link);
    }
    // Strict change detection reads each range from the table: the same rows.
    session.SetStrictChangeDetection(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement strict(db);
        EXPECT_EQ(Select(strict, c.Sql, true), c.Rows);
    }
    session.SetStrictChangeDetection(false);
    // A run read in one execution is not the next one's: it reads the table as it is then.
    TQueryStatement s(db);
    EXPECT_EQ(Select(s, cases[0].Sql, true), cases[0].Rows);
    EXPECT_EQ(sqltest::RunSql(db, "UPDATE Part SET Name = 'renamed' WHERE Name = 'p104_2'"), 1);
    RowList expected = cases[0].Rows;
    std::replace(expected.begin(), expected.end(), std::string("104|p104_2"),
                 std::string("104|renamed"));
    std::sort(expected.begin(), expected.end());
    TDataCursor* again = s.Execute();
    ASSERT_NE(again, nullptr);
    RowList rows = Rows(*again);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
}

// Key runs over indexes of other shapes: the join's field the first of two (the second
// descending, or the whole index case-insensitive and compressed), or alone and compressed;
// owner values mostly rising, with NULLs, repeats, gaps and jumps back. Each owner row gets
// exactly its range's rows, read ahead or not.
TEST_F(CannedTest, KeyRunsOverCompoundAndCompressedIndexesGiveEachRangeOnce) {
    struct Shape {
        const char* Name;
        bool TwoFields;
        bool SecondDescending;
        bool CaseInsensitive;
        uint8_t Compression;
    };
    const Shape shapes[] = {
        {"KS_desc", true, true, false, 0},
        {"KS_ci_packed", true, false, true, 3},
        {"K_packed", false, false, false, 3},
    };
    int table = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.Name);
        const std::string own = "Own" + std::to_string(table);
        const std::string tgt = "Tgt" + std::to_string(table);
        ++table;
        TCreateTableRequest o;
        o.Fields = {NumberedField(1, "OID", ftInteger), NumberedField(2, "V", ftInteger)};
        o.Indexes[0] = IndexOver("", {1}, true);
        CreateLocally(own, o);
        TCreateTableRequest t;
        t.Fields = {NumberedField(1, "TID", ftInteger), NumberedField(2, "K", ftInteger),
                    NumberedField(3, "S", ftString, 12)};
        t.Indexes[0] = IndexOver("", {1}, true);
        t.Indexes[1] = shape.TwoFields ? IndexOver("ByK", {2, 3}) : IndexOver("ByK", {2});
        t.Indexes[1].CaseInsensitive = shape.CaseInsensitive;
        t.Indexes[1].Compression = shape.Compression;
        if (shape.SecondDescending) t.Indexes[1].FieldDescending[1] = 1;
        t.SecondaryCount = 1;
        CreateLocally(tgt, t);
        // Target rows: K from 0 to 399 (some without any), 0..9 rows each, K NULL for a few;
        // added in two passes so that a key's records lie apart in the file.
        std::vector<std::pair<int32_t, std::string>> rowsOf;  // K (-1: NULL), S
        {
            auto w = OpenLocalCursor(tgt);
            Bytes r(w->GetRecordSize(), 0);
            int32_t id = 0;
            const auto add = [&](int32_t k, const std::string& s) {
                std::fill(r.begin(), r.end(), uint8_t{0});
                PutInt(*w, r, 1, ++id);
                if (k >= 0) PutInt(*w, r, 2, k);
                w->PutFieldValue(3, r, false, false, TextBytes(s));
                w->AppendRecord(r, false);
                rowsOf.emplace_back(k, s);
            };
            for (int pass = 0; pass < 2; ++pass)
                for (int32_t k = 0; k < 400; ++k)
                    for (int j = pass; j < (k * 7) % 10; j += 2)
                        add(k, (j % 3 == 0 ? "Ab" : "aB") + std::to_string(k * 10 + j));
            for (int j = 0; j < 5; ++j) add(-1, "null" + std::to_string(j));
        }
        std::vector<int32_t> values;  // -1: NULL
        for (int32_t v = 0; v < 420; v += 1 + (v % 3)) {
            values.push_back(v);
            if (v % 17 == 0) values.push_back(v);
            if (v % 41 == 0) values.push_back(-1);
            if (v % 53 == 0) values.push_back(v / 2);
        }
        {
            auto w = OpenLocalCursor(own);
            Bytes r(w->GetRecordSize(), 0);
            int32_t id = 0;
            for (const int32_t v : values) {
                std::fill(r.begin(), r.end(), uint8_t{0});
                PutInt(*w, r, 1, ++id);
                if (v >= 0) PutInt(*w, r, 2, v);
                w->AppendRecord(r, false);
            }
        }
        // NULL finds the keys without a value, as the filter's comparison has it.
        std::vector<std::pair<std::string, int32_t>> owners;
        for (size_t i = 0; i < values.size(); ++i)
            owners.emplace_back(std::to_string(i + 1), values[i]);
        const auto expected = [&](bool left) { return JoinedRows(owners, rowsOf, left); };
        for (const bool strict : {false, true}) {
            session.SetStrictChangeDetection(strict);
            for (const bool left : {false, true}) {
                SCOPED_TRACE(std::string(strict ? "strict " : "") + (left ? "left" : "inner"));
                const std::string sql = "SELECT o.OID, t.S FROM " + own + " o " +
                                        (left ? "LEFT " : "") + "JOIN " + tgt +
                                        " t ON o.V = t.K NOJOINOPTIMIZE";
                TQueryStatement s(db);
                EXPECT_EQ(Select(s, sql, true), expected(left));
                const TJoin& link = *s.MainQuery()->FirstSourceTable()->JoinLinks.at(0);
                EXPECT_EQ(link.Target->SeekLink, &link);
            }
        }
        session.SetStrictChangeDetection(false);
    }
}

TEST_F(CannedTest, UniqueKeysLookedUpAgainGiveTheRecordTheTableHoldsThen) {
    // Owner rows that come back to a user, found and missing, out of the key order.
    const int32_t users[] = {2, 9, 1, 2, 9, 2, 1, 9};
    for (int32_t i = 0; i < 8; ++i) AddDoc(10 + i, "more", users[i], "");
    const auto expected = [](const std::map<int32_t, std::string>& names, bool left) {
        const int32_t docUsers[] = {1, 2, 1, 9, 2, 9, 1, 2, 9, 2, 1, 9};
        const int32_t docIds[] = {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 17};
        RowList rows;
        for (size_t i = 0; i < std::size(docIds); ++i) {
            const auto name = names.find(docUsers[i]);
            if (name != names.end())
                rows.push_back(std::to_string(docIds[i]) + "|" + name->second);
            else if (left)
                rows.push_back(std::to_string(docIds[i]) + "|-");
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const char* const left =
        "SELECT d.DocID, u.Name FROM Doc d LEFT JOIN Usr u ON d.UserID = u.UserID";
    const char* const inner =
        "SELECT d.DocID, u.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID NOJOINOPTIMIZE";
    TQueryStatement leftRun(db);
    TQueryStatement innerRun(db);
    EXPECT_EQ(Select(leftRun, left, true), expected({{1, "ann"}, {2, "bob"}}, true));
    EXPECT_EQ(Select(innerRun, inner, true), expected({{1, "ann"}, {2, "bob"}}, false));
    // The user missing so far comes, a user found so far goes: the next runs see both.
    AddUser(9, "ivy");
    EXPECT_EQ(sqltest::RunSql(db, "DELETE FROM Usr WHERE UserID = 1"), 1);
    for (TQueryStatement* s : {&leftRun, &innerRun}) {
        TDataCursor* again = s->Execute();
        ASSERT_NE(again, nullptr);
        RowList rows = Rows(*again);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, expected({{2, "bob"}, {9, "ivy"}}, s == &leftRun));
    }
}

// The users' numbers start at the parameter: small ones, ones past the room small numbers
// are kept in by the lookups, and ones below zero, each beside the fixture's small ones.
class UniqueKeyValuesTest : public CannedTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(UniqueKeyValuesTest, LookedUpOverManyValuesFindEachOnesOwnRecord) {
    // Enough users that the lookups kept outgrow their first room, every other value
    // missing, the documents coming back to them out of order.
    constexpr int32_t kUsers = 1500;
    const int32_t base = GetParam();
    std::map<int32_t, std::string> names{{1, "ann"}, {2, "bob"}};
    for (int32_t u = 11; u <= kUsers; u += 2) {
        names[base + u] = "u" + std::to_string(u);
        AddUser(base + u, names[base + u].c_str());
    }
    // The fixture's documents 1 to 4 first.
    std::vector<int32_t> docUsers{1, 2, 1, 9};
    for (int32_t d = 5; d <= 3 * kUsers; ++d) {
        docUsers.push_back(base + 1 + int32_t((int64_t(d) * 7919) % kUsers));
        AddDoc(d, "t", docUsers.back(), "");
    }
    for (const bool left : {true, false}) {
        SCOPED_TRACE(left);
        RowList expected;
        for (size_t i = 0; i < docUsers.size(); ++i) {
            const auto name = names.find(docUsers[i]);
            if (name != names.end())
                expected.push_back(std::to_string(i + 1) + "|" + name->second);
            else if (left)
                expected.push_back(std::to_string(i + 1) + "|-");
        }
        std::sort(expected.begin(), expected.end());
        const std::string sql = std::string("SELECT d.DocID, u.Name FROM Doc d ") +
                                (left ? "LEFT JOIN" : "JOIN") +
                                " Usr u ON d.UserID = u.UserID NOJOINOPTIMIZE";
        EXPECT_EQ(Select(sql, true), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Joins, UniqueKeyValuesTest, ::testing::Values(0, 100000, -5000));

TEST_F(CannedTest, TheSmallestInnerJoinedTableDrivesUnlessNoJoinOptimize) {
    for (const bool optimize : {true, false}) {
        SCOPED_TRACE(optimize);
        TQueryStatement s(db);
        const std::string sql =
            std::string("SELECT d.DocID, u.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID") +
            (optimize ? "" : " NOJOINOPTIMIZE");
        const RowList rows = Select(s, sql, true);
        EXPECT_EQ(rows, (RowList{"1|ann", "2|bob", "3|ann"}));
        EXPECT_EQ(s.MainQuery()->FirstSourceTable()->CorrelationName, optimize ? "u" : "d");
        // An index-served WHERE makes Doc the smaller one.
        TQueryStatement filtered(db);
        Select(filtered,
               "SELECT d.DocID FROM Usr u JOIN Doc d ON d.UserID = u.UserID WHERE d.DocID = 2" +
                   std::string(optimize ? "" : " NOJOINOPTIMIZE"));
        EXPECT_EQ(filtered.MainQuery()->FirstSourceTable()->CorrelationName, optimize ? "d" : "u");
    }
}

TEST_F(CannedTest, InSubSelectsTestEveryOuterRowAgainstTheSubSelectsResult) {
    struct Case {
        const char* Sql;
        RowList Rows;
    };
    const Case cases[] = {
        {"SELECT DocID FROM Doc WHERE DocID IN (SELECT DocID FROM Att)", {"1", "2", "4"}},
        {"SELECT DocID FROM Doc WHERE DocID NOT IN (SELECT DocID FROM Att)", {"3"}},
        // A canned sub-select: its column is the result table's.
        {"SELECT DocID FROM Doc WHERE DocID IN (SELECT DocID + 0 FROM Att WHERE Name LIKE 'a%')",
         {"1", "2", "4"}},
        {"SELECT d.DocID, u.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID "
         "WHERE d.DocID IN (SELECT DocID FROM Att WHERE Name = 'b1')",
         {"1|ann"}},
        {"SELECT Name FROM Usr WHERE UserID IN (SELECT UserID FROM Doc WHERE Title > 'b')",
         {"ann", "bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        for (const bool live : {false, true}) {
            TQueryStatement s(db);
            s.RequestLive = live;
            EXPECT_EQ(Select(s, c.Sql, true), c.Rows) << "live " << live;
            // Again: the sub-select runs anew and its filter is made afresh.
            RowList again = Rows(*s.Execute());
            std::sort(again.begin(), again.end());
            EXPECT_EQ(again, c.Rows) << "live " << live;
            // Every outer row after the first replaced the filter's expression.
            for (const auto& query : s.Queries)
                if (query->IsSubSelect && query->ResultCursor) {
                    EXPECT_LE(query->ResultCursor->GetFilterCount(), 2u);
                }
        }
    }
}

TEST_F(CannedTest, PlansTheRulesCannotBuildFailWithTheirTexts) {
    struct Case {
        const char* Sql;
        const char* Message;
    };
    const Case cases[] = {
        {"SELECT * FROM Doc WHERE DocID", "WHERE or JOIN clause must be a boolean expression"},
        // WHERE is type-checked before it is spread over the tables, so an unknown
        // qualifier is the checker's error.
        {"SELECT * FROM Doc WHERE x.DocID = 1",
         "Invalid column name 'DocID' or table correlation name 'x' specified in WHERE or JOIN "
         "clause"},
        {"SELECT * FROM Doc d JOIN Att a ON d.DocID + a.DocID",
         "Internal join error - JOIN clause expression for table \"a\" is invalid"},
        {"SELECT * FROM Doc d JOIN Att a ON a.DocID = 1",
         "Internal join error - JOIN clause expression for table \"a\" is invalid"},
        {"SELECT * FROM Doc d JOIN Att a ON a.DocID = u.UserID JOIN Usr u ON u.UserID = d.UserID",
         "Internal join error - table correlation name \"u\" in JOIN clause expression is "
         "invalid"},
        {"SELECT * FROM Doc d, Att a, Usr u WHERE d.DocID + a.DocID = u.UserID",
         "The join condition cannot contain multiple table correlation names in either the left "
         "or right operand in WHERE or JOIN clause"},
        {"SELECT * FROM Doc d, Att a WHERE d.DocID = x.DocID",
         "Internal join error attempting to validate table correlation names involved in join"},
        {"SELECT * FROM Doc d JOIN Att a ON d.DocID = a.DocID JOIN Usr u ON d.UserID = u.UserID "
         "WHERE a.DocID = u.UserID",
         "Internal join error - table correlation name \"u\" is target of multiple join "
         "conditions in WHERE or JOIN clause"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        try {
            s.Prepare(c.Sql);
            s.Execute();
            ADD_FAILURE() << "no error";
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_SQLPARSE);
            EXPECT_EQ(e.ErrorMessage(), c.Message);
        }
    }
    // A DELETE (as an UPDATE) keeps its first table driving, so it cannot be turned round
    // into the LEFT side of a RIGHT join.
    TQueryStatement s(db);
    s.SetText("DELETE FROM Doc d RIGHT OUTER JOIN Att a ON d.DocID = a.DocID");
    TDataQuery& q = s.ParseNext();
    for (size_t i = 0; i < q.SourceTables.size(); ++i) {
        q.SourceTables[i]->JoinPosition = int16_t(i + 1);
        q.SourceTables[i]->Open(s, false);
    }
    try {
        q.PlanJoins();
        ADD_FAILURE() << "no error";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorMessage(),
                  "Internal join error - table correlation name \"a\" cannot be "
                  "the target of a RIGHT OUTER JOIN");
    }
}

}  // namespace
}  // namespace ostrim
