// The program's own workload on a knowledge base of 100,000 documents of about 2 KB (words
// of a Zipf-distributed vocabulary of 50,000) filed under one large category and many
// small ones: the load, a document's body saved with and without syncing, and a category's
// first page of 50 rows in record order and in the primary index's order, in this process
// and in a new one right after opening. Next to SQLite with an external-content FTS5
// table; SQLite runs twice, with detail=full and detail=column, and each pair takes the
// faster of the two. NW_BENCH_LARGE=1 runs the load once more with a million documents.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kb_pair.h"
#include "pair_bench.h"

namespace {

using namespace nwbench;

constexpr int kDefaultDocuments = 100000;
constexpr int kLargeDocuments = 1000000;
constexpr size_t kDocumentBytes = 2000;
constexpr int kVocabulary = 50000;
// Saves in each of the two rounds; it is both the number handed to the data set and the unit count
// of the save measures, so the two stay in step.
constexpr int kSaves = 200;

// SQLite's two full-text layouts, each on the whole workload; a pair takes the faster.
struct TSqliteSides {
    // Results of the detail=full and the detail=column run over the same data.
    TKbRun Full, Column;
    // Both layouts have to match the engine, since either may supply the time of a pair.
    bool Agree(const TKbRun& ours) const {
        return SameAnswer(ours, Full) && SameAnswer(ours, Column);
    }
    // The member pointer names the time to compare, and chosen receives the name of the layout it
    // came from. With 2.0 s for Full and 1.5 s for Column it returns 1.5 and names Column; a tie
    // goes to Full. Each measure is decided on its own, so one report can mix the layouts.
    double Best(double TKbRun::*measure, std::string& chosen) const {
        const bool full = Full.*measure <= Column.*measure;
        chosen = DetailName(full ? TKbDetail::Full : TKbDetail::Column);
        return full ? Full.*measure : Column.*measure;
    }
    // The same choice for one element of an array of times, such as a save round or a page kind. N
    // is deduced from the member; at is not checked and must be below N.
    template <size_t N>
    double Best(std::array<double, N> TKbRun::*measure, size_t at, std::string& chosen) const {
        const bool full = (Full.*measure)[at] <= (Column.*measure)[at];
        chosen = DetailName(full ? TKbDetail::Full : TKbDetail::Column);
        return full ? (Full.*measure)[at] : (Column.*measure)[at];
    }
};

TSqliteSides RunSqliteSides(const TKbDataSet& data, const TKbOptions& options) {
    TSqliteSides sides;
    {
        // The inner block ends this folder's lifetime before the second run makes its own, so the
        // two layouts never share a database folder.
        TBenchFolder folder;
        sides.Full = RunSqliteKb(folder.Path, data, TKbDetail::Full, options);
    }
    TBenchFolder folder;
    sides.Column = RunSqliteKb(folder.Path, data, TKbDetail::Column, options);
    return sides;
}

// Every side on the whole workload; an iteration's time is the engine's load.
void RunSides(benchmark::State& state, const TKbDataSet& data, const TKbOptions& options,
              TKbRun& ours, TSqliteSides& theirs) {
    // Each pass overwrites ours and theirs, so the caller sees the last one; the benchmarks here
    // are registered with a single iteration.
    for (auto _ : state) {
        TBenchFolder folder;
        ours = RunEngineKb(folder.Path, data, options);
        theirs = RunSqliteSides(data, options);
        state.SetIterationTime(ours.LoadSeconds);
    }
}

// Takes the layout name that Best stored. Every call of Best overwrites that name, so the text of
// a measure has to be built before Best is called for the next one.
std::string Fts(const std::string& chosen) {
    return " (external-content FTS5, " + chosen + ", the faster of detail=full and column)";
}

void BM_KnowledgeBaseVersusSQLite(benchmark::State& state) {
    // NW_BENCH_KB_DOCUMENTS sets a smaller count for profiling runs.
    const int documents = CountFromEnvironment("NW_BENCH_KB_DOCUMENTS", kDefaultDocuments);
    const TFtsVocabulary words(kVocabulary);
    // One data set serves the engine and both SQLite runs, which is what makes their answers
    // comparable.
    const TKbDataSet data(words, documents, kDocumentBytes, kSaves);
    const TKbOptions options;
    TKbRun ours;
    TSqliteSides theirs;
    RunSides(state, data, options, ours, theirs);
    // Equal answers are not enough, as empty ones would be equal too. Both save rounds must have
    // marked something, the small category's page must hold all its documents, the large one must
    // fill a page, and the page read after opening must equal the one read in this process.
    const bool agree =
        theirs.Agree(ours) && ours.Saves[0].Marked > 0 && ours.Saves[1].Marked > 0 &&
        ours.Pages[kSmallRecordOrder].Rows == data.CategorySize(data.SmallCategory()) &&
        ours.Pages[kLargeIndexOrder].Rows == kKbPageRows &&
        ours.Opened == ours.Pages[kSmallIndexOrder];
    if (!agree) state.SkipWithError("the engine and SQLite disagree");
    std::printf(
        "knowledge base of %d documents: small category %d of %d documents, large "
        "category %d of %d\n",
        documents, int(data.SmallCategory()), data.CategorySize(data.SmallCategory()),
        int(data.LargeCategory()), data.CategorySize(data.LargeCategory()));

    std::string chosen;
    std::vector<TMeasure> measures;
    // Best has to run in a statement of its own ahead of the push_back, because the description
    // there already reads chosen.
    const double load = theirs.Best(&TKbRun::LoadSeconds, chosen);
    measures.push_back(
        {"kb load", "documents", "kb_load_per_s", double(documents), ours.LoadSeconds, load,
         "exclusive cursor: InitRecord, PutFieldValueByNumber, the memo through OpenBlob and "
         "PutBlob, AppendRecord keeping the primary key and gathering the \"Sys Text\" keys (up "
         "to 64 MiB of them, put in as sorted runs), written out every 5,000 documents; "
         "at the end every change written and each file synced, Close",
         "INSERT of each row in one transaction, a trigger filling the full-text table, COMMIT "
         "with synchronous=FULL" +
             Fts(chosen)});
    // Names and counters are indexed by round like SaveSeconds: 0 is the synced round, 1 the
    // unsynced one.
    const char* saveNames[2] = {"kb save synced", "kb save unsynced"};
    const char* saveCounters[2] = {"kb_save_sync_per_s", "kb_save_nosync_per_s"};
    for (size_t round = 0; round < 2; ++round) {
        const double seconds = theirs.Best(&TKbRun::SaveSeconds, round, chosen);
        const std::string sync = round == 0 ? ", each file synced before the post returns"
                                            : ", written to the files, never synced";
        measures.push_back(
            {saveNames[round], "saves", saveCounters[round], double(kSaves),
             ours.SaveSeconds[round], seconds,
             "shared cursor: FindKey of the ArticleID on the primary index, GetCurrentRecord "
             "with the lock, the memo replaced through OpenBlob, TruncateBlob and PutBlob, "
             "ModifyRecord keeping the changed words' keys" +
                 sync,
             "BEGIN; UPDATE of the body WHERE ArticleID = ?, a trigger deleting the old text "
             "from the full-text table and adding the new; COMMIT with " +
                 std::string(round == 0 ? "synchronous=FULL" : "synchronous=OFF") + Fts(chosen)});
    }
    // Indexed by page kind, as are the counters below, so both lists must keep the order of the
    // kind constants: small before large, and record order before ArticleID order within each.
    const char* pageNames[kKbPageKinds] = {
        "kb page small, record order", "kb page small, ArticleID order",
        "kb page large, record order", "kb page large, ArticleID order"};
    const char* pageCounters[kKbPageKinds] = {"kb_small_page_per_s", "kb_small_id_page_per_s",
                                              "kb_large_page_per_s", "kb_large_id_page_per_s"};
    for (size_t kind = 0; kind < kKbPageKinds; ++kind) {
        const bool byIndex = kind == kSmallIndexOrder || kind == kLargeIndexOrder;
        // Relies on both small kinds being numbered below kLargeRecordOrder; a new kind put in
        // between would pick the wrong category.
        const int32_t category =
            kind < kLargeRecordOrder ? data.SmallCategory() : data.LargeCategory();
        // The unit count of a page measure is 1.0, so this has to be the time of a single page:
        // 0.002 s stands for 500 pages per second.
        const double seconds = theirs.Best(&TKbRun::PageSeconds, kind, chosen);
        measures.push_back(
            {pageNames[kind], "pages", pageCounters[kind], 1.0, ours.PageSeconds[kind], seconds,
             std::string("cursor ") + (byIndex ? "on the primary index" : "in record order") +
                 ": filter TEXTSEARCH('" + std::to_string(category) +
                 "' IN CategoriesID) added and activated, First, GetNextRecord until 50 rows, "
                 "ArticleID, Title and CategoriesID read, the filter dropped",
             std::string("SELECT ArticleID, Title, CategoriesID WHERE id IN (SELECT rowid ... "
                         "MATCH 'CategoriesID:") +
                 std::to_string(category) + "') ORDER BY " + (byIndex ? "ArticleID" : "rowid") +
                 " LIMIT 50" + Fts(chosen)});
    }
    // A single time rather than an array, so this uses the first overload of Best. Only the small
    // category in ArticleID order is measured after opening.
    const double opened = theirs.Best(&TKbRun::OpenedSeconds, chosen);
    measures.push_back(
        {"kb page small after opening", "pages", "kb_opened_page_per_s", 1.0, ours.OpenedSeconds,
         opened,
         "a new process (this program started again; median of 5 after one run for the file "
         "cache): session, database and shared cursor opened, the small category's first "
         "page on the primary index as above",
         "a new process likewise: the database opened with the same cache, the small "
         "category's first page in ArticleID order as above" +
             Fts(chosen)});
    // Runs after a disagreement as well; agree goes along with the measures.
    ReportMeasures(state, agree, measures);
}
BENCHMARK(BM_KnowledgeBaseVersusSQLite)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_KnowledgeBaseLoadVersusSQLite(benchmark::State& state) {
    const TFtsVocabulary words(kVocabulary);
    // With no saves in the data set, the agreement check below leaves out the tests on marked
    // saves that the smaller run makes.
    const TKbDataSet data(words, kLargeDocuments, kDocumentBytes, 0);
    TKbOptions options;
    options.LoadOnly = true;
    // The pages are read here to compare answers, not to be timed, so one repeat is enough.
    options.PageRepeats = 1;
    TKbRun ours;
    TSqliteSides theirs;
    RunSides(state, data, options, ours, theirs);
    // The full page of the large category guards against sides that agree only because they found
    // nothing.
    const bool agree = theirs.Agree(ours) && ours.Pages[kLargeIndexOrder].Rows == kKbPageRows;
    if (!agree) state.SkipWithError("the engine and SQLite disagree");
    std::string chosen;
    const double load = theirs.Best(&TKbRun::LoadSeconds, chosen);
    ReportMeasures(state, agree,
                   {{"kb load 1,000,000 documents", "documents", "kb_load_per_s",
                     double(kLargeDocuments), ours.LoadSeconds, load,
                     "as the load of 100,000 above; the four first pages read after it agree",
                     "as the load of 100,000 above" + Fts(chosen)}});
}

// Only asked for: the engine's load of a million documents takes most of an hour.
[[maybe_unused]] const bool kLargeRegistered = [] {
    const char* large = std::getenv("NW_BENCH_LARGE");
    // Only the exact text "1" registers the run. The null test must come first, because a
    // std::string cannot be built from a null pointer.
    if (large && std::string(large) == "1")
        benchmark::RegisterBenchmark("BM_KnowledgeBaseLoadVersusSQLite",
                                     BM_KnowledgeBaseLoadVersusSQLite)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
