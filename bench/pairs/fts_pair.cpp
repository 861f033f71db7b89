/*
 * Loads one set of generated documents into an engine table and into a SQLite database, then
 * counts the same searches on both. The vocabulary comes first: texts, row numbers and search
 * expressions are all derived from it or from a document's number, so both sides work on equal
 * data. Each side's constructor creates, loads and times its files, and leaves behind an open
 * cursor or two prepared statements that its Count reuses. The searches address words by rank, so
 * the vocabulary must hold at least 300 words.
 */
#include "fts_pair.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "field_descriptor.h"
#include "field_types.h"
#include "little_endian.h"
#include "pair_report.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

namespace {

constexpr uint16_t kBody = 1, kNumber = 2;
// The page cache of each side: the engine's word index and SQLite's pages get the same.
constexpr int32_t kCacheBytes = 1 << 30;
constexpr const char* kNumberIndex = "ByNumber";

// The engine's default stop words, lower-cased: no word of the texts may be one.
const std::set<std::string>& StopWords() {
    static const std::set<std::string> words = {
        "a",  "an",   "and", "be",   "for", "how", "in",   "is",   "it",    "of",  "on",
        "or", "that", "the", "this", "to",  "was", "what", "when", "which", "why", "will"};
    return words;
}

}  // namespace

TFtsVocabulary::TFtsVocabulary(int size) {
    std::mt19937 rng(2026);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(3, 10);
    std::set<std::string> seen;
    while (int(words_.size()) < size) {
        std::string w(size_t(length(rng)), ' ');
        for (char& c : w) c = char(letter(rng));
        // A stop word or a repeat is drawn again, so the loop ends with exactly `size` distinct
        // words, and a word's place in the order of drawing is its rank.
        if (StopWords().count(w) || !seen.insert(w).second) continue;
        words_.push_back(std::move(w));
    }
    cumulative_.resize(words_.size());
    double sum = 0;
    // Running sums of 1/rank, divided below by the total to end at 1. Three words give 1, 1.5 and
    // 1.833, which become 0.545, 0.818 and 1, so the first word is drawn about 55 times in a
    // hundred.
    for (size_t r = 0; r < words_.size(); ++r) cumulative_[r] = sum += 1.0 / double(r + 1);
    for (double& c : cumulative_) c /= sum;
}

std::string TFtsVocabulary::Document(int i, size_t bytes) const {
    // Each document seeds its own generator from its number, so it can be made again in any order,
    // and both loads produce it independently.
    std::mt19937 rng(uint32_t(i) * 2654435761u);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::string text;
    text.reserve(bytes + 16);
    // Stops at the first word that reaches `bytes`; with a space and a word of up to ten letters
    // the text runs at most ten bytes over, within the reserve.
    while (text.size() < bytes) {
        // The first cumulative value not below the draw picks the word: with 0.545, 0.818 and 1, a
        // draw of 0.6 gives index 1, the second word.
        const size_t rank =
            size_t(std::lower_bound(cumulative_.begin(), cumulative_.end(), pick(rng)) -
                   cumulative_.begin());
        if (!text.empty()) text += ' ';
        text += words_[std::min(rank, words_.size() - 1)];
    }
    return text;
}

int32_t TFtsVocabulary::DocumentNumber(int i, int n) {
    // Steps of 7919 modulo n scatter the numbers over the documents: with n = 1000, document 1
    // gets 920 and document 2 gets 839. As 7919 is prime, no number repeats unless n is a multiple
    // of it. The product is taken in 64 bits, where it cannot overflow.
    return int32_t(uint64_t(i) * 7919u % uint64_t(n)) + 1;
}

std::vector<TFtsSearch> MakeFtsSearches(const TFtsVocabulary& words, int documents) {
    std::vector<TFtsSearch> searches;
    const auto text = [](const std::string& w) { return "TEXTSEARCH('" + w + "' IN Body)"; };
    const std::string& one = words.Word(40);
    searches.push_back({"fts one word", text(one), one});
    const std::string two = words.Word(25) + " " + words.Word(300);
    searches.push_back({"fts two words", text(two), two});
    // Three letters of a common word: a few dozen words of the vocabulary begin so.
    const std::string prefix = words.Word(12).substr(0, 3) + "*";
    searches.push_back({"fts prefix", text(prefix), prefix});
    // Both ends belong to the range: 1000 documents give 201 to 300, exactly a tenth of the
    // numbers.
    const int32_t low = documents / 5 + 1, high = documents / 5 + documents / 10;
    searches.push_back({"fts indexed range",
                        "Number BETWEEN " + std::to_string(low) + " AND " + std::to_string(high),
                        "", low, high});
    return searches;
}

// ---- engine -------------------------------------------------------------------------------

struct TEngineFts::TState {
    TDataSession Session{false};
    TDataDirectory* Directory = nullptr;
    // Declared last and so destroyed first, while the session it was opened through still exists.
    std::unique_ptr<TDataCursor> Cursor;
};

TEngineFts::TEngineFts(const std::filesystem::path& folder, const TFtsVocabulary& words,
                       int documents, size_t bytes)
    : state_(std::make_unique<TState>()) {
    std::filesystem::create_directories(folder / "private");
    TDataSession& session = state_->Session;
    session.SetPrivateDirectory((folder / "private").string());
    // SQLite's page cache, shared by the table's three indexes (Number, "Sys Deleted", "Sys
    // Text"): the setting is each index's share.
    session.SetPageCacheBytes(kCacheBytes / 3);
    state_->Directory = &session.OpenDataDirectory("Bench", folder.string());
    {
        TCreateTableRequest request;
        FieldDescriptor body = MakeFieldDescriptor("Body", ftBlob, 0, fstMemo);
        body.SetFieldNumber(kBody);
        FieldDescriptor number = MakeFieldDescriptor("Number", ftInteger);
        number.SetFieldNumber(kNumber);
        request.Fields = {body, number};
        request.AllowNoPrimary = true;
        request.Indexes[1].Name = kNumberIndex;
        request.Indexes[1].FieldNumbers[0] = kNumber;
        request.SecondaryCount = 1;
        request.Indexes[kTextIndexSlot].FieldNumbers[0] = kBody;
        // This cursor lives only to create the table; it is gone at the end of the block, before
        // another one opens the same table exclusively.
        TDataCursor creator(*state_->Directory);
        creator.SetTableName("Docs");
        creator.SetExclusive(true);
        creator.CreateTable(request);
    }
    state_->Cursor = std::make_unique<TDataCursor>(*state_->Directory);
    TDataCursor& cursor = *state_->Cursor;
    cursor.SetTableName("Docs");
    cursor.SetExclusive(true);
    cursor.Open();
    // NW_BENCH_WORD_BATCH_BYTES sets the budget of the words gathered over the appends (0
    // adds each document's words with it), for comparing the two.
    if (const char* budget = std::getenv("NW_BENCH_WORD_BATCH_BYTES"))
        cursor.SetWordBatchBytes(size_t(std::strtoull(budget, nullptr, 10)));
    const std::clock_t cpuStart = std::clock();
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> record(cursor.GetRecordSize());
    for (int i = 1; i <= documents; ++i) {
        const std::string text = words.Document(i, bytes);
        cursor.InitRecord(record);
        uint8_t value[4];
        StoreLE<int32_t>(value, TFtsVocabulary::DocumentNumber(i, documents));
        cursor.PutFieldValueByNumber(kNumber, record, false, std::span<const uint8_t>(value, 4));
        int32_t size = 0;
        // The memo has a fixed order: its buffer is opened for writing, filled, carried into the
        // table by the append and freed after it. A non-zero result ends the program, so no load
        // goes on with a text missing.
        if (cursor.OpenBlob(kBody, record, TBlobOpenMode::Write, false, false, size) != 0 ||
            cursor.PutBlob(kBody, record, 0,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                    text.size()),
                           int32_t(text.size())) != 0)
            std::abort();
        cursor.AppendRecord(record, false);
        if (cursor.FreeBlob(kBody, record) != 0) std::abort();
        // An exclusive cursor leaves every page it changed in the cache until it is told
        // to write them, and a cache of changed pages is searched end to end for one to
        // reuse: written before the changed pages fill it, it has clean ones at hand.
        if (i % 500 == 0) cursor.FlushBuffers(true, false, true, true, true);
    }
    // Writes what the last full batch of 500 left, the final 200 of 1200 documents for instance,
    // and does so before both clocks are read, so the load times include it.
    cursor.FlushBuffers(true, false, true, true, true);
    loadCpuSeconds_ = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    loadSeconds_ = SecondsSince(start);
}

TEngineFts::~TEngineFts() = default;

int64_t TEngineFts::Count(const TFtsSearch& search) {
    TDataCursor& cursor = *state_->Cursor;
    TFilter* filter = cursor.AddFilter(search.EngineFilter);
    cursor.ActivateFilter(filter);
    const int64_t count = cursor.GetRecordCount();
    cursor.DropFilter(filter);
    return count;
}

bool TEngineFts::AnsweredByIndex(const TFtsSearch& search) {
    TDataCursor& cursor = *state_->Cursor;
    TFilter* filter = cursor.AddFilter(search.EngineFilter);
    // The level is read without activating the filter, and before the drop, after which the
    // pointer is no longer used.
    const bool whole = filter->OptimizeLevel() == 2;
    cursor.DropFilter(filter);
    return whole;
}

// ---- SQLite -------------------------------------------------------------------------------

struct TSqliteFts::TState {
    explicit TState(const std::string& path) : Db(path) {}
    TSqliteDb Db;
    // Declared after the database, so the statements are destroyed before the connection they were
    // prepared on.
    std::unique_ptr<TSqliteStatement> Match, Range;
};

TSqliteFts::TSqliteFts(const std::filesystem::path& folder, const TFtsVocabulary& words,
                       int documents, size_t bytes)
    : state_(std::make_unique<TState>((folder / "docs.db").string())) {
    TSqliteDb& db = state_->Db;
    {
        TSqliteStatement options(db, "PRAGMA compile_options");
        bool fts5 = false;
        while (options.Step()) {
            const auto* o = reinterpret_cast<const char*>(sqlite3_column_text(options.Get(), 0));
            if (o && std::strcmp(o, "ENABLE_FTS5") == 0) fts5 = true;
        }
        module_ = fts5 ? "FTS5" : "FTS4";
    }
    db.Exec("PRAGMA synchronous=OFF");
    // A negative cache_size counts KiB instead of pages: 1 << 30 bytes become -1048576.
    db.Exec("PRAGMA cache_size=-" + std::to_string(kCacheBytes / 1024));
    const auto start = std::chrono::steady_clock::now();
    db.Exec(module_ == "FTS5" ? "CREATE VIRTUAL TABLE docs USING fts5(body)"
                              : "CREATE VIRTUAL TABLE docs USING fts4(body)");
    db.Exec("CREATE TABLE nums(id INTEGER PRIMARY KEY, num INTEGER)");
    db.Exec("BEGIN");
    {
        TSqliteStatement doc(db, "INSERT INTO docs(rowid, body) VALUES(?, ?)");
        TSqliteStatement num(db, "INSERT INTO nums VALUES(?, ?)");
        for (int i = 1; i <= documents; ++i) {
            const std::string text = words.Document(i, bytes);
            sqlite3_bind_int(doc.Get(), 1, i);
            // SQLITE_STATIC makes no copy, so the text must stay alive until the step is done; it
            // is a local of the same pass.
            sqlite3_bind_text(doc.Get(), 2, text.data(), int(text.size()), SQLITE_STATIC);
            doc.Step();
            doc.Reset();
            sqlite3_bind_int(num.Get(), 1, i);
            sqlite3_bind_int(num.Get(), 2, TFtsVocabulary::DocumentNumber(i, documents));
            num.Step();
            num.Reset();
        }
    }
    // Built once over the finished rows, while the engine keeps its number index up to date with
    // each append; both are inside the timed load.
    db.Exec("CREATE INDEX by_num ON nums(num)");
    db.Exec("COMMIT");
    loadSeconds_ = SecondsSince(start);
    state_->Match =
        std::make_unique<TSqliteStatement>(db, "SELECT count(*) FROM docs WHERE docs MATCH ?");
    state_->Range = std::make_unique<TSqliteStatement>(
        db, "SELECT count(*) FROM nums WHERE num BETWEEN ? AND ?");
}

TSqliteFts::~TSqliteFts() = default;

int64_t TSqliteFts::Count(const TFtsSearch& search) {
    TSqliteStatement& s = search.SqliteMatch.empty() ? *state_->Range : *state_->Match;
    // SQLite refuses to bind to a statement that is still being stepped, so it is reset first; the
    // reset after the count ends its read.
    s.Reset();
    if (search.SqliteMatch.empty()) {
        sqlite3_bind_int(s.Get(), 1, search.Low);
        sqlite3_bind_int(s.Get(), 2, search.High);
    } else {
        sqlite3_bind_text(s.Get(), 1, search.SqliteMatch.c_str(), -1, SQLITE_TRANSIENT);
    }
    const int64_t count = s.QueryInt64();
    s.Reset();
    return count;
}

}  // namespace nwbench
