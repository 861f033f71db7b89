// Each engine-against-SQLite pair of the benchmarks run on a small size: both sides must
// give the same answer (counts of hits, order and content of rows), and the answer must be
// the one the workload was built to give, so that a pair cannot agree by both doing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blob_pair.h"
#include "cursor_pair.h"
#include "data_pair.h"
#include "edit_pair.h"
#include "file_test_support.h"
#include "filter_pair.h"
#include "fts_pair.h"
#include "index_file.h"
#include "index_pair.h"
#include "join_pair.h"
#include "kb_pair.h"
#include "row_digest.h"
#include "sort_pair.h"
#include "sql_group_pair.h"
#include "sql_change_pair.h"
#include "sql_pair.h"
#include "text_pair.h"

namespace {

using namespace nwbench;
using ostrim::testkit::TTestFolder;

TEST(BenchPairs, RowOffsetsMatchTheRecordLayout) {
    const auto fields = RowFields();
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].Offset(), kTitleAt);
    EXPECT_EQ(fields[1].Offset(), kCountAt);
    EXPECT_EQ(fields[2].Offset(), kPriceAt);
    EXPECT_EQ(fields[3].Offset(), kNoteAt);
}

TEST(SqlPair, BothSidesReturnTheSameRowsAndTheEngineReadsItsTableLive) {
    constexpr int kRows = 2000;
    TTestFolder engineFolder, sqliteFolder;
    const TSqlRun ours = RunEngineSql(engineFolder.Path(), kRows, 1);
    const TSqlRun theirs = RunSqliteSql(sqliteFolder.Path(), kRows, 1);
    EXPECT_TRUE(SameAnswer(ours, theirs));
    for (const TSqlResult& r : ours) {
        EXPECT_TRUE(r.Live);
        // A condition that keeps all rows or none would agree whatever either side did.
        EXPECT_GT(r.Rows, 0);
        EXPECT_LT(r.Rows, kRows);
    }
}

TEST(SqlPair, CannedSelectsAndJoinsGiveTheSameRowsOnBothSides) {
    constexpr int kDocs = 2000;
    TTestFolder engineFolder, sqliteFolder;
    const TSqlRun ours = RunEngineJoins(engineFolder.Path(), kDocs, 1);
    const TSqlRun theirs = RunSqliteJoins(sqliteFolder.Path(), kDocs, 1);
    EXPECT_TRUE(SameAnswer(ours, theirs));
    // A tenth of the documents; a tenth with their three attachments; all of them twice.
    const std::vector<int64_t> rows = {kDocs / 10, 3 * kDocs / 10, kDocs, kDocs};
    ASSERT_EQ(ours.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(ours[i].Rows, rows[i]) << i;
}

TEST(SqlChangePair, BothSidesChangeTheSameRows) {
    constexpr int kRows = 3000;
    TTestFolder engineFolder, sqliteFolder;
    const TChangeRun ours = RunEngineChanges(engineFolder.Path(), kRows);
    const TChangeRun theirs = RunSqliteChanges(sqliteFolder.Path(), kRows);
    EXPECT_TRUE(SameChanges(ours, theirs));
    ASSERT_EQ(ours.size(), 4u);
    EXPECT_EQ(ours[0].Changed, kRows);
    EXPECT_EQ(ours[1].Changed, kRows);
    EXPECT_EQ(ours[2].Changed, kRows);
    EXPECT_GT(ours[3].Changed, 0);
    EXPECT_LT(ours[3].Rows, kRows);
}

TEST(SqlPair, TheDocumentListReadsTheSameDocumentsThroughTheTextIndex) {
    constexpr int kRows = 3000;
    TTestFolder engineFolder, sqliteFolder;
    const TSqlRun ours = RunEngineDocList(engineFolder.Path(), kRows, 1);
    const TSqlRun theirs = RunSqliteDocList(sqliteFolder.Path(), kRows, 1);
    EXPECT_TRUE(SameAnswer(ours, theirs));
    ASSERT_EQ(ours.size(), 2u);
    for (const TSqlResult& r : ours) {
        // Live, and the whole condition answered from the index.
        EXPECT_TRUE(r.Live);
        EXPECT_GT(r.Rows, 0);
        EXPECT_LT(r.Rows, kRows);
    }
    EXPECT_LT(ours[0].Rows, ours[1].Rows);
}

TEST(SqlGroupPair, BothSidesSortGroupAndDropDuplicatesAlike) {
    constexpr int kRows = 5000;
    TTestFolder engineFolder, sqliteFolder;
    const TSqlRun ours = RunEngineSqlGroups(engineFolder.Path(), kRows, 1);
    const TSqlRun theirs = RunSqliteSqlGroups(sqliteFolder.Path(), kRows, 1);
    EXPECT_TRUE(SameAnswer(ours, theirs));
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0].Rows, kRows);
    EXPECT_EQ(ours[1].Rows, kSqlGroups);
    EXPECT_EQ(ours[2].Rows, kSqlGroups);
    for (const TSqlResult& r : ours) EXPECT_FALSE(r.Live);
}

class IndexPair : public testing::TestWithParam<uint8_t> {};

TEST_P(IndexPair, BothSidesRefuseTheSameKeysAndFindTheSameRecords) {
    const std::vector<uint64_t> keys = MakeIndexKeys(3000);
    TTestFolder engineFolder, sqliteFolder;
    const TIndexRun ours = RunEngineIndex(engineFolder.Path(), keys, GetParam(), 1 << 20);
    const TIndexRun theirs = RunSqliteIndex(sqliteFolder.Path(), keys, 1 << 20);
    EXPECT_TRUE(SameAnswer(ours, theirs));
    // Keys 999, 1999 and 2999 repeat earlier ones; every lookup finds the first record.
    EXPECT_EQ(ours.Refused, 3);
    EXPECT_EQ(ours.Inserted, 2997);
    EXPECT_EQ(ours.Found, 3000);
    int64_t expected = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        size_t first = i;
        while (first % 1000 == 999) first /= 2;
        expected += int64_t(first) + 1;
    }
    EXPECT_EQ(ours.RecordSum, expected);
    EXPECT_EQ(theirs.RecordSum, expected);
}
// Rounds that alternate between the sides (three thousand keys in rounds of 700, the last
// one short) leave each side with the answer of a run of its own.
TEST_P(IndexPair, RoundsInTurnGiveTheAnswersOfWholeRuns) {
    const std::vector<uint64_t> keys = MakeIndexKeys(3000);
    TTestFolder aloneFolder, engineFolder, sqliteFolder;
    const TIndexRun alone = RunEngineIndex(aloneFolder.Path(), keys, GetParam(), 1 << 20);
    const TIndexPairRun pair =
        RunIndexPair(engineFolder.Path(), sqliteFolder.Path(), keys, GetParam(), 1 << 20, 700);
    EXPECT_TRUE(SameAnswer(pair.Engine, alone));
    EXPECT_TRUE(SameAnswer(pair.Sqlite, alone));
    EXPECT_GT(pair.Engine.LookupSeconds, 0);
    EXPECT_GT(pair.Sqlite.InsertSeconds, 0);
}
INSTANTIATE_TEST_SUITE_P(Compression, IndexPair,
                         testing::Values(ostrim::kCompressNone, ostrim::kCompressBoth),
                         [](const auto& info) {
                             return info.param == ostrim::kCompressNone ? "None" : "Both";
                         });

// The digest of the rows in Title, Count order, worked out without either engine.
uint64_t ExpectedSortDigest(std::vector<TRow> rows) {
    std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) {
        const int c = std::strcmp(a.Title, b.Title);
        return c != 0 ? c < 0 : a.Count < b.Count;
    });
    uint64_t digest = kDigestStart;
    for (const TRow& r : rows) digest = DigestRow(digest, r);
    return digest;
}

class SortPair : public testing::TestWithParam<bool> {};

TEST_P(SortPair, BothSidesReadBackEveryRowInTheSameOrder) {
    const bool inMemory = GetParam();
    // Runs of 1 MiB: a few runs for the run-file pair.
    const int count = inMemory ? 3000 : 20000;
    const std::vector<TRow> rows = MakeSortRows(count);
    TTestFolder engineFolder, sqliteFolder;
    const TSortRun ours = RunEngineSort(engineFolder.Path(), rows, inMemory, 16u << 20, 1u << 20);
    const TSortRun theirs = RunSqliteSort(sqliteFolder.Path(), rows, inMemory, 16u << 20);
    EXPECT_EQ(ours.Rows, count);
    EXPECT_TRUE(SameAnswer(ours, theirs));
    EXPECT_EQ(ours.OrderDigest, ExpectedSortDigest(rows));
    // The in-memory pair must not slip into run files, nor the run-file pair stay in memory.
    EXPECT_EQ(ours.RunFiles == 0, inMemory);
}
INSTANTIATE_TEST_SUITE_P(Mode, SortPair, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InMemory" : "RunFiles"; });

TEST(BenchPairs, DataFileAndSqliteReadTheSameRows) {
    const auto [ours, theirs] = RunPair(RunEngineDataFile, RunSqliteDataFile, 2000);
    EXPECT_EQ(ours.Rows, 2000);
    EXPECT_TRUE(SameAnswer(ours, theirs));
    uint64_t expected = kDigestStart;
    for (int i = 1; i <= 2000; ++i) expected = DigestRow(expected, MakeDataRow(i));
    EXPECT_EQ(ours.Digest, expected);
}

// The cursor pair's rows read in Count order (both ways), found by Count and read in row
// order: both
// sides give the rows the table was filled with, in those orders. More rows than the caches
// hold a page of, so that the walks cross pages.
TEST(BenchPairs, CursorAndSqliteWalkAndFindTheSameRows) {
    constexpr int kRows = 3000;
    const std::vector<int32_t> lookups = MakeCursorLookups(kRows, 500);
    const auto [ours, theirs] = RunPair(RunEngineCursor, RunSqliteCursor, kRows, lookups);
    EXPECT_TRUE(SameAnswer(ours, theirs));

    std::vector<TRow> rows(kRows + 1);
    std::vector<int> rowOfCount(kRows + 1, 0);
    for (int i = 1; i <= kRows; ++i) {
        rows[size_t(i)] = CursorRow(i, kRows);
        rowOfCount[size_t(rows[size_t(i)].Count)] = i;
    }
    uint64_t byCount = kDigestStart, byCountBack = kDigestStart, byRow = kDigestStart,
             found = kDigestStart;
    for (int c = 1; c <= kRows; ++c) {
        ASSERT_NE(rowOfCount[size_t(c)], 0) << "a count no row holds: " << c;
        byCount = DigestRow(byCount, rows[size_t(rowOfCount[size_t(c)])]);
    }
    for (int c = kRows; c >= 1; --c)
        byCountBack = DigestRow(byCountBack, rows[size_t(rowOfCount[size_t(c)])]);
    for (int i = 1; i <= kRows; ++i) byRow = DigestRow(byRow, rows[size_t(i)]);
    for (int32_t c : lookups) found = DigestRow(found, rows[size_t(rowOfCount[size_t(c)])]);
    EXPECT_EQ(ours.IndexWalkRows, kRows);
    EXPECT_EQ(ours.IndexWalkDigest, byCount);
    EXPECT_EQ(ours.IndexWalkBackRows, kRows);
    EXPECT_EQ(ours.IndexWalkBackDigest, byCountBack);
    EXPECT_EQ(ours.RecordWalkRows, kRows);
    EXPECT_EQ(ours.RecordWalkDigest, byRow);
    EXPECT_EQ(ours.Found, int64_t(lookups.size()));
    EXPECT_EQ(ours.LookupDigest, found);
    EXPECT_NE(byCount, byRow);
}

// Both sides of a BLOB pair store and read back the same values, every one of them.
template <typename FEngine, typename FSqlite>
void ExpectTheSameValues(FEngine&& engine, FSqlite&& sqlite, int count) {
    const auto [ours, theirs] = RunPair(engine, sqlite, TBlobValues(count));
    EXPECT_EQ(ours.Values, count);
    EXPECT_TRUE(SameAnswer(ours, theirs));
}

TEST(BenchPairs, BlobFileAndSqliteReadTheSameBytes) {
    ExpectTheSameValues(RunEngineBlobs, RunSqliteBlobs, 24);
}

// The edit pair's rows after inserts, modifies of both keys and deletes: both sides hold the
// rows worked out here, in record, Count and Title order. More rows than a page of each
// index holds, and a modify list that changes some rows twice.
TEST(BenchPairs, CursorEditsAndSqliteLeaveTheSameRows) {
    constexpr int kRows = 3000;
    const TEditWork work = MakeEditWork(kRows, 800, 700);
    const auto [ours, theirs] = RunPair(RunEngineEdits, RunSqliteEdits, work);
    EXPECT_TRUE(SameAnswer(ours, theirs));

    std::vector<TRow> rows(kRows + 1);
    std::vector<bool> live(kRows + 1, true);
    std::vector<int> rowOfCount(kRows + 800 + 1, 0);
    for (int i = 1; i <= kRows; ++i) {
        rows[size_t(i)] = MakeDataRow(i);
        rowOfCount[size_t(i)] = i;
    }
    bool changedTwice = false;
    for (const TEditModify& m : work.Modifies) {
        const int row = rowOfCount[size_t(m.OldCount)];
        ASSERT_NE(row, 0);
        changedTwice = changedTwice || m.OldCount > kRows;
        std::snprintf(rows[size_t(row)].Title, sizeof rows[0].Title, "%s", EditTitle(m.NewTitle));
        rows[size_t(row)].Count = m.NewCount;
        rowOfCount[size_t(m.OldCount)] = 0;
        rowOfCount[size_t(m.NewCount)] = row;
    }
    EXPECT_TRUE(changedTwice);
    for (int32_t c : work.Deletes) live[size_t(rowOfCount[size_t(c)])] = false;
    std::vector<int> kept;
    for (int i = 1; i <= kRows; ++i)
        if (live[size_t(i)]) kept.push_back(i);
    const auto digestOf = [&](const std::vector<int>& order) {
        uint64_t h = kDigestStart;
        for (int i : order) h = DigestRow(h, rows[size_t(i)]);
        return h;
    };
    std::vector<int> byCount = kept, byTitle = kept;
    std::sort(byCount.begin(), byCount.end(),
              [&](int a, int b) { return rows[size_t(a)].Count < rows[size_t(b)].Count; });
    std::stable_sort(byTitle.begin(), byTitle.end(), [&](int a, int b) {
        return std::strcmp(rows[size_t(a)].Title, rows[size_t(b)].Title) < 0;
    });
    EXPECT_EQ(ours.Modified, 800);
    EXPECT_EQ(ours.Deleted, 700);
    EXPECT_EQ(ours.Rows, kRows - 700);
    EXPECT_EQ(ours.RecordDigest, digestOf(kept));
    EXPECT_EQ(ours.CountDigest, digestOf(byCount));
    EXPECT_EQ(ours.TitleDigest, digestOf(byTitle));
}

TEST(BenchPairs, CursorBlobsAndSqliteReadTheSameValues) {
    ExpectTheSameValues(RunEngineCursorBlobs, RunSqliteCursorBlobs, 40);
}

TEST(BenchPairs, TextPrimitivesAgreeCaseByCase) {
    // Before, equal, after, after; in base 3 with -1 for before.
    EXPECT_EQ(EngineCompareSigns(), -1 + 0 * 3 + 1 * 9 + 1 * 27);
    EXPECT_EQ(SqliteCompareSigns(), EngineCompareSigns());
    EXPECT_EQ(EngineCompareSigns({1031, 0}), EngineCompareSigns());  // German orders them alike
    // The first two patterns match, the third does not, nor the lower-case "lorem%".
    EXPECT_EQ(EngineLikeMatches(), 0b1100u);
    EXPECT_EQ(SqliteGlobMatches(), EngineLikeMatches());
}

// One table pair for every filter test: small, as the test build runs under sanitizers.
class FilterPair : public testing::Test {
  protected:
    static constexpr int kRows = 600;
    static void SetUpTestSuite() {
        engineFolder_ = new TTestFolder;
        sqliteFolder_ = new TTestFolder;
        const auto rows = MakeFilterRows(kRows);
        engine_ = new TEngineFilterTable(engineFolder_->Path(), rows, 4u << 20);
        sqlite_ = new TSqliteFilterTable(sqliteFolder_->Path(), rows, 4u << 20);
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete sqlite_;
        delete engineFolder_;
        delete sqliteFolder_;
    }
    static void ExpectSameCount(const char* text) {
        SCOPED_TRACE(text);
        ostrim::ExpressionTree filter = engine_->Prepare(text);
        TSqliteStatement count(sqlite_->Db(), TSqliteFilterTable::CountSql(text));
        const int64_t ours = engine_->CountHits(*filter);
        EXPECT_EQ(ours, count.QueryInt64());
        // A filter that passes all records or none would agree whatever either side did.
        EXPECT_GT(ours, 0);
        EXPECT_LT(ours, kRows);
        // The evaluator is reused from pass to pass: a second pass gives the same count.
        EXPECT_EQ(engine_->CountHits(*filter), ours);
    }

    static inline TTestFolder* engineFolder_ = nullptr;
    static inline TTestFolder* sqliteFolder_ = nullptr;
    static inline TEngineFilterTable* engine_ = nullptr;
    static inline TSqliteFilterTable* sqlite_ = nullptr;
};

TEST_F(FilterPair, EveryBenchmarkedFilterCountsTheSameHitsOnBothSides) {
    for (const TFilterCase& c : kFilterCases) ExpectSameCount(c.Text);
    ExpectSameCount(kParseFilter);
}

// Case and byte order matter the same way on both sides: LIKE is case-sensitive, and
// 'Smith' sorts before 'jones' by bytes.
TEST_F(FilterPair, CaseMattersTheSameWayOnBothSides) {
    for (const char* text :
         {"Name LIKE 'Sm%'", "Name < 'jones'", "Name >= 'smith'", "UPPER(Name) LIKE 'SMITH2%'"})
        ExpectSameCount(text);
}

// The full-text pair on a small size: every search counts the same documents on both sides,
// neither none nor all, and each is answered wholly through the engine's indexes.
TEST(FtsPair, EverySearchCountsTheSameDocumentsOnBothSides) {
    constexpr int kDocuments = 1500;
    const TFtsVocabulary words(3000);
    TTestFolder engineFolder, sqliteFolder;
    TEngineFts ours(engineFolder.Path(), words, kDocuments, 400);
    TSqliteFts theirs(sqliteFolder.Path(), words, kDocuments, 400);
    const std::vector<TFtsSearch> searches = MakeFtsSearches(words, kDocuments);
    ASSERT_EQ(searches.size(), 4u);
    for (const TFtsSearch& search : searches) {
        SCOPED_TRACE(search.EngineFilter);
        const int64_t count = ours.Count(search);
        EXPECT_EQ(count, theirs.Count(search));
        EXPECT_GT(count, 0);
        EXPECT_LT(count, kDocuments);
        EXPECT_TRUE(ours.AnsweredByIndex(search));
        EXPECT_EQ(ours.Count(search), count);
    }
    EXPECT_EQ(ours.Count(searches[3]), kDocuments / 10);
}

// A page as the data set says it must be: the members' ArticleID, Title and CategoriesID
// in record order or in ArticleID order, the first 50 at most.
TKbPage ExpectedKbPage(const TKbDataSet& data, int32_t category, bool byArticleId) {
    std::vector<int> members = data.Members(category);
    if (byArticleId)
        std::sort(members.begin(), members.end(),
                  [&](int a, int b) { return data.ArticleId(a) < data.ArticleId(b); });
    TKbPage page;
    page.Digest = kDigestStart;
    for (const int i : members) {
        if (page.Rows == kKbPageRows) break;
        page.Digest =
            DigestRow(page.Digest, data.Title(i), data.ArticleId(i), 0.0, data.Categories(i));
        ++page.Rows;
    }
    return page;
}

// The knowledge-base pairs on a small size: the engine and both of SQLite's full-text
// layouts read back the same saved bodies, find each round's marker word in exactly the
// documents saved in it (every save kept the document's words), and give the first pages
// the data set says, which only a category number cut out of "\\...\\..." finds; the page
// a new process answers is the one read in this process.
TEST(KbPair, EveryPairGivesTheAnswerTheDataSetSaysOnEverySide) {
    const TFtsVocabulary words(3000);
    const TKbDataSet data(words, 2000, 300, 60);
    const int32_t small = data.SmallCategory(), large = data.LargeCategory();
    ASSERT_EQ(data.CategorySize(large), 400);
    ASSERT_EQ(int(data.Members(large).size()), 400);
    ASSERT_EQ(int(data.Members(small).size()), data.CategorySize(small));
    ASSERT_GE(data.CategorySize(small), 20);
    ASSERT_LT(data.CategorySize(small), kKbPageRows);

    TKbOptions options;
    options.PageRepeats = 1;
    options.OpenedRuns = 1;
    TTestFolder engineFolder, fullFolder, columnFolder;
    const TKbRun ours = RunEngineKb(engineFolder.Path(), data, options);
    const TKbRun full = RunSqliteKb(fullFolder.Path(), data, TKbDetail::Full, options);
    const TKbRun column = RunSqliteKb(columnFolder.Path(), data, TKbDetail::Column, options);

    for (const TKbRun* run : {&ours, &full, &column}) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            std::vector<int> saved;
            for (const TKbSave& save : data.Saves(round)) saved.push_back(save.Document);
            std::sort(saved.begin(), saved.end());
            saved.erase(std::unique(saved.begin(), saved.end()), saved.end());
            EXPECT_EQ(run->Saves[size_t(round)].Saved, 60);
            EXPECT_EQ(run->Saves[size_t(round)].Marked, int64_t(saved.size()));
        }
        EXPECT_EQ(run->Pages[kSmallRecordOrder], ExpectedKbPage(data, small, false));
        EXPECT_EQ(run->Pages[kSmallIndexOrder], ExpectedKbPage(data, small, true));
        EXPECT_EQ(run->Pages[kLargeRecordOrder], ExpectedKbPage(data, large, false));
        EXPECT_EQ(run->Pages[kLargeIndexOrder], ExpectedKbPage(data, large, true));
        EXPECT_EQ(run->Opened, run->Pages[kSmallIndexOrder]);
    }
    EXPECT_EQ(ours.Saves, full.Saves);
    EXPECT_EQ(ours.Saves, column.Saves);
    EXPECT_TRUE(SameAnswer(ours, full));
    EXPECT_TRUE(SameAnswer(ours, column));
}

}  // namespace

// The knowledge-base pair starts this program again for a first page after opening.
int main(int argc, char** argv) {
    if (nwbench::IsKbOpenedPageRequest(argc, argv))
        return nwbench::RunKbOpenedPageRequest(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
