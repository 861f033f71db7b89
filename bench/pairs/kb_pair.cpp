#include "kb_pair.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "field_descriptor.h"
#include "field_types.h"
#include "index_key_compression.h"
#include "index_keys.h"
#include "little_endian.h"
#include "pair_report.h"
#include "row_digest.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

namespace {

constexpr int32_t kFirstSmall = 20000;
// Small categories get this many documents on average.
constexpr double kSmallCategorySize = 28;
// The small entries of a document on average: one to three entries, one of them the
// large category's in every fifth document.
constexpr double kSmallEntriesPerDocument = 1.8;

constexpr const char* kTable = "Article";
constexpr uint16_t kArticleId = 1, kCategoriesId = 2, kTitle = 3, kPlainText = 4;
constexpr uint8_t kStringSize = 250;
// The program's document table keeps its memos in blocks of 512 bytes.
constexpr uint16_t kBlobBlockSize = 512;

// The same 64 MiB on both sides: SQLite's page cache, and the engine's three caches split
// as the table uses them: most for the index pages ("Sys Text" takes a key for every
// distinct word of every document), a quarter for the memos' blocks, the rest for records.
constexpr int32_t kCacheBytes = 64 << 20;
constexpr int32_t kRecordCacheBytes = kCacheBytes / 8;
constexpr int32_t kBlockCacheBytes = kCacheBytes / 4;
// The page cache setting is each index's share: the table keeps three (ArticleID, "Sys
// Deleted", "Sys Text"), whose pages are held together.
constexpr int32_t kPageCacheBytes = (kCacheBytes - kRecordCacheBytes - kBlockCacheBytes) / 3;

constexpr uint8_t kPrimaryIndex = 0;

// The load writes its changes every so many documents, as many as the record and block
// caches hold (a record of some 520 bytes, a body of four blocks); between two writes the
// documents' words stay gathered up to the batch's budget of keys (68 bytes of key and
// four of record number each), so that each write puts runs of many keys into a leaf.
constexpr int kLoadWriteEvery = 5000;
constexpr size_t kWordBatchBytes = size_t(64) << 20;

constexpr const char* kOpenedPageArgument = "--nw-kb-opened-page";

// A cursor result a pair cannot go on after: the run would measure nothing.
void Expect(uint16_t result, const char* what) {
    if (result == 0) return;
    std::fprintf(stderr, "%s: engine result %u\n", what, unsigned(result));
    std::abort();
}

uint32_t Seed(int i, uint32_t salt) {
    return uint32_t(i) * 2654435761u ^ salt;
}

std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string CategoryFilter(int32_t category) {
    return "TEXTSEARCH('" + std::to_string(category) + "' IN CategoriesID)";
}

std::string CategoryMatch(int32_t category) {
    return "CategoriesID:" + std::to_string(category);
}

std::string MarkerMatch(int round) {
    return std::string("ArticlePlainText:") + TKbDataSet::Marker(round);
}

uint64_t DigestPageRow(uint64_t digest, int32_t articleId, std::string_view title,
                       std::string_view categories) {
    return DigestRow(digest, title, articleId, 0.0, categories);
}

uint64_t DigestBody(uint64_t digest, int32_t articleId, std::string_view body) {
    return DigestRow(digest, body, articleId, 0.0, "");
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The program's separators and word characters for its full-text index: control
// characters, the space and some punctuation (the backslash among them) end a word;
// digits, letters, "_", "?" and most of the upper half of windows-1252 belong to one.
TCharSet ProgramSpaceChars() {
    TCharSet set;
    for (unsigned c = 1; c <= 32; ++c) set.Include(uint8_t(c));
    for (const char c : std::string_view("*+,-./:;<=>\\`")) set.Include(uint8_t(c));
    return set;
}

TCharSet ProgramIncludeChars() {
    static constexpr uint8_t kUpper[] = {
        0x80, 0x81, 0x82, 0x84, 0x85, 0x86, 0x87, 0x89, 0x8A, 0x8B, 0x8E, 0x90, 0x91, 0x92, 0x93,
        0x94, 0x95, 0x96, 0x97, 0x99, 0x9A, 0x9B, 0x9E, 0xA0, 0xA2, 0xA3, 0xA4, 0xA6, 0xA7, 0xA8,
        0xA9, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8,
        0xB9, 0xBB, 0xBC, 0xBD, 0xBE, 0xC4, 0xC5, 0xC6, 0xC9, 0xD3, 0xD5, 0xD6, 0xD7, 0xD8, 0xDC,
        0xDF, 0xE4, 0xE5, 0xE6, 0xE9, 0xF3, 0xF5, 0xF6, 0xF7, 0xF8, 0xFC};
    TCharSet set =
        StringToCharSet("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz?");
    for (const uint8_t c : kUpper) set.Include(c);
    return set;
}

}  // namespace

// ---- the data set -------------------------------------------------------------------------

TKbDataSet::TKbDataSet(const TFtsVocabulary& words, int documents, size_t bodyBytes, int saves)
    : words_(words),
      documents_(documents),
      bodyBytes_(bodyBytes),
      smallCategories_(std::max<int32_t>(
          1, int32_t(documents * kSmallEntriesPerDocument / kSmallCategorySize + 0.5))) {
    categorySizes_.assign(size_t(smallCategories_), 0);
    for (int i = 1; i <= documents_; ++i)
        for (const int32_t c : EntriesOf(i))
            if (c >= kFirstSmall) ++categorySizes_[size_t(c - kFirstSmall)];
    // The small category of the pairs: the first of the size the program's small ones have.
    int best = 0;
    for (int k = 0; k < smallCategories_; ++k) {
        const auto off = [&](int at) { return std::abs(categorySizes_[size_t(at)] - 28); };
        if (off(k) < off(best)) best = k;
    }
    small_ = kFirstSmall + best;
    for (int round = 0; round < 2; ++round) {
        std::mt19937 rng(77u + uint32_t(round));
        std::uniform_int_distribution<int> pick(1, documents_);
        for (int k = 0; k < saves; ++k) {
            const int i = pick(rng);
            saves_[size_t(round)].push_back({ArticleId(i), i, documents_ + 1 + round * saves + k});
        }
    }
}

std::vector<int32_t> TKbDataSet::EntriesOf(int i) const {
    std::mt19937 rng(Seed(i, 0x6b62u));
    const int count = 1 + int(rng() % 3);
    std::vector<int32_t> entries;
    if (i % 5 == 0) entries.push_back(kLargeCategory);
    while (int(entries.size()) < count) {
        const int32_t c = kFirstSmall + int32_t(rng() % uint32_t(smallCategories_));
        if (std::find(entries.begin(), entries.end(), c) == entries.end()) entries.push_back(c);
        // Fewer small categories than entries: as many as there are.
        if (smallCategories_ < count && int(entries.size()) >= smallCategories_) break;
    }
    return entries;
}

std::string TKbDataSet::Title(int i) const {
    std::mt19937 rng(Seed(i, 0x7469u));
    std::uniform_int_distribution<int> rank(1, words_.Size());
    const int count = 2 + int(rng() % 4);
    std::string title;
    for (int w = 0; w < count; ++w) {
        if (w > 0) title += ' ';
        title += words_.Word(rank(rng));
    }
    return title;
}

std::string TKbDataSet::Categories(int i) const {
    std::string text;
    for (const int32_t c : EntriesOf(i)) text += "\\\\" + std::to_string(c);
    return text;
}

std::string TKbDataSet::Body(int i) const {
    return words_.Document(i, bodyBytes_);
}

int TKbDataSet::CategorySize(int32_t category) const {
    if (category == kLargeCategory) return documents_ / 5;
    const int32_t k = category - kFirstSmall;
    return k >= 0 && k < smallCategories_ ? categorySizes_[size_t(k)] : 0;
}

std::vector<int> TKbDataSet::Members(int32_t category) const {
    std::vector<int> members;
    for (int i = 1; i <= documents_; ++i) {
        const std::vector<int32_t> entries = EntriesOf(i);
        if (std::find(entries.begin(), entries.end(), category) != entries.end())
            members.push_back(i);
    }
    return members;
}

const char* TKbDataSet::Marker(int round) {
    // Longer than any word of the vocabulary (ten letters at most), so no text holds it.
    return round == 0 ? "markedsynced" : "markedunsynced";
}

std::string TKbDataSet::SavedBody(const TKbSave& save, int round) const {
    const std::string old = Body(save.Document);
    std::mt19937 rng(Seed(save.Body, 0x7361u));
    std::uniform_int_distribution<int> rank(1, words_.Size());
    std::string text;
    text.reserve(old.size() + 32);
    size_t word = 0, at = 0;
    while (at < old.size()) {
        size_t end = old.find(' ', at);
        if (end == std::string::npos) end = old.size();
        if (!text.empty()) text += ' ';
        if (word++ % 20 == 19)
            text += words_.Word(rank(rng));
        else
            text.append(old, at, end - at);
        at = end + 1;
    }
    text += ' ';
    text += Marker(round);
    return text;
}

bool SameAnswer(const TKbRun& a, const TKbRun& b) {
    return a.Saves == b.Saves && a.Pages == b.Pages && a.Opened == b.Opened;
}

const char* DetailName(TKbDetail detail) {
    return detail == TKbDetail::Full ? "detail=full" : "detail=column";
}

// ---- engine -------------------------------------------------------------------------------

namespace {

// The session's folder for its private files inside the pair's folder, one per process:
// the new-process page opens beside a running side.
std::filesystem::path PrivateFolder(const std::filesystem::path& folder) {
    return folder / ("private-" + std::to_string(getpid()));
}

// Makes the process's private folder, as the program finds its own already there: the
// new process makes it before its clock starts, as SQLite's side has nothing to make.
void MakePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(PrivateFolder(folder));
}

// A session over the folder with the pair's caches, its private files in the process's
// private folder (MakePrivateFolder).
struct TKbEngine {
    explicit TKbEngine(const std::filesystem::path& folder) : Session(false) {
        Session.SetPrivateDirectory(PrivateFolder(folder).string());
        Session.SetRecordCacheBytes(kRecordCacheBytes);
        Session.SetPageCacheBytes(kPageCacheBytes);
        Session.SetBlockCacheBytes(kBlockCacheBytes);
        Db = &Session.OpenDataDirectory("Bench", folder.string());
    }
    std::unique_ptr<TDataCursor> OpenCursor(bool exclusive) {
        auto cursor = std::make_unique<TDataCursor>(*Db);
        cursor->SetTableName(kTable);
        cursor->SetExclusive(exclusive);
        cursor->Open();
        return cursor;
    }
    TDataSession Session;
    TDataDirectory* Db = nullptr;
};

void CreateEngineTable(TDataDirectory& db) {
    TCreateTableRequest request;
    FieldDescriptor id = MakeFieldDescriptor("ArticleID", ftInteger);
    FieldDescriptor categories = MakeFieldDescriptor("CategoriesID", ftString, kStringSize);
    FieldDescriptor title = MakeFieldDescriptor("Title", ftString, kStringSize);
    FieldDescriptor text = MakeFieldDescriptor("ArticlePlainText", ftBlob, 0, fstMemo);
    id.SetFieldNumber(kArticleId);
    categories.SetFieldNumber(kCategoriesId);
    title.SetFieldNumber(kTitle);
    text.SetFieldNumber(kPlainText);
    request.Fields = {id, categories, title, text};
    request.Indexes[0].Unique = true;
    request.Indexes[0].Compression = kCompressDuplicates;
    request.Indexes[0].FieldNumbers[0] = kArticleId;
    request.Indexes[kTextIndexSlot].FieldNumbers[0] = kTitle;
    request.Indexes[kTextIndexSlot].FieldNumbers[1] = kCategoriesId;
    request.Indexes[kTextIndexSlot].FieldNumbers[2] = kPlainText;
    // A table gets its word rules at creation; unset sets would give the engine's defaults.
    request.SpaceChars = ProgramSpaceChars();
    request.IncludeChars = ProgramIncludeChars();
    request.BlobBlockSize = kBlobBlockSize;
    TDataCursor creator(db);
    creator.SetTableName(kTable);
    creator.SetExclusive(true);
    creator.CreateTable(request);
}

void PutInteger(TDataCursor& cursor, uint16_t field, std::span<uint8_t> record, int32_t value) {
    uint8_t bytes[4];
    StoreLE<int32_t>(bytes, value);
    cursor.PutFieldValueByNumber(field, record, false, std::span<const uint8_t>(bytes, 4));
}

// Replaces the memo of a record buffer with text, as the program's editor saves it.
void WriteMemo(TDataCursor& cursor, std::span<uint8_t> record, std::string_view text) {
    int32_t size = 0;
    Expect(cursor.OpenBlob(kPlainText, record, TBlobOpenMode::Write, true, false, size),
           "OpenBlob");
    Expect(cursor.TruncateBlob(kPlainText, record, 0, true), "TruncateBlob");
    Expect(cursor.PutBlob(kPlainText, record, 0, Bytes(text), int32_t(text.size()), true),
           "PutBlob");
}

// The memo's handle stays in the buffer after a post; the value is the caller's to free.
void FreeMemo(TDataCursor& cursor, std::span<uint8_t> record) {
    const size_t at = cursor.GetFieldDefByNumber(kPlainText).Offset();
    if (LoadLE<int32_t>(record.data() + at + 1) < 0)
        Expect(cursor.FreeBlob(kPlainText, record, true), "FreeBlob");
}

std::string ReadMemo(TDataCursor& cursor, std::span<uint8_t> record) {
    int32_t size = 0, got = 0;
    Expect(cursor.OpenBlob(kPlainText, record, TBlobOpenMode::Read, true, false, size), "OpenBlob");
    std::vector<uint8_t> bytes(size_t(std::max(size, 1)));
    Expect(cursor.GetBlob(kPlainText, record, 0, bytes, size, got, true), "GetBlob");
    Expect(cursor.FreeBlob(kPlainText, record, true), "FreeBlob");
    return std::string(reinterpret_cast<const char*>(bytes.data()), size_t(got));
}

std::string_view StringField(TDataCursor& cursor, uint16_t field, std::span<const uint8_t> record,
                             std::span<uint8_t> room) {
    if (cursor.GetFieldValueByNumber(field, record, room)) return {};
    const char* p = reinterpret_cast<const char*>(room.data());
    return {p, strnlen(p, room.size())};
}

// Onto the document holding articleId on the primary index, its record into `record`.
bool FindArticle(TDataCursor& cursor, std::span<uint8_t> probe, std::span<uint8_t> record,
                 int32_t articleId) {
    PutInteger(cursor, kArticleId, probe, articleId);
    return cursor.FindKey(false, probe.data(), 0, false, 0, record);
}

// The grid's first page after a click on the category: every field of the row read but
// the memo, which the grid does not show.
TKbPage ReadEnginePage(TDataCursor& cursor, int32_t category, bool indexOrder) {
    // By number: in record order the cursor's index name is the primary index's (""), so
    // SetIndexName("") would leave it in record order.
    cursor.SelectIndexNumber(indexOrder ? kPrimaryIndex : kNoIndex);
    std::vector<uint8_t> record(cursor.GetRecordSize());
    std::array<uint8_t, kStringSize + 8> title{}, categories{}, id{};
    TKbPage page;
    page.Digest = kDigestStart;
    TFilter* filter = cursor.AddFilter(CategoryFilter(category));
    cursor.ActivateFilter(filter);
    cursor.First();
    while (page.Rows < kKbPageRows && cursor.GetNextRecord(record) == 0) {
        cursor.GetFieldValueByNumber(kArticleId, record, id);
        page.Digest = DigestPageRow(page.Digest, LoadLE<int32_t>(id.data()),
                                    StringField(cursor, kTitle, record, title),
                                    StringField(cursor, kCategoriesId, record, categories));
        ++page.Rows;
    }
    cursor.DropFilter(filter);
    return page;
}

int64_t CountEngine(TDataCursor& cursor, const std::string& text) {
    TFilter* filter = cursor.AddFilter(text);
    cursor.ActivateFilter(filter);
    const int64_t count = cursor.GetRecordCount();
    cursor.DropFilter(filter);
    return count;
}

double LoadEngine(TKbEngine& db, const TKbDataSet& data) {
    auto cursor = db.OpenCursor(true);
    cursor->SetWordBatchBytes(kWordBatchBytes);
    std::vector<uint8_t> record(cursor->GetRecordSize());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= data.Documents(); ++i) {
        const std::string categories = data.Categories(i), title = data.Title(i);
        const std::string body = data.Body(i);
        cursor->InitRecord(record);
        PutInteger(*cursor, kArticleId, record, data.ArticleId(i));
        cursor->PutFieldValueByNumber(kCategoriesId, record, false, Bytes(categories));
        cursor->PutFieldValueByNumber(kTitle, record, false, Bytes(title));
        int32_t size = 0;
        Expect(cursor->OpenBlob(kPlainText, record, TBlobOpenMode::Write, true, false, size),
               "OpenBlob");
        Expect(cursor->PutBlob(kPlainText, record, 0, Bytes(body), int32_t(body.size()), true),
               "PutBlob");
        cursor->AppendRecord(record, false);
        Expect(cursor->FreeBlob(kPlainText, record, true), "FreeBlob");
        // Written before the exclusive cursor's changed records and blocks fill their
        // caches, which then have clean ones at hand to reuse.
        if (i % kLoadWriteEvery == 0) cursor->FlushBuffers(true, false, true, true, true);
    }
    db.Session.SetForceBufferFlush(true);
    cursor->FlushBuffers(true, false, true, true, true);
    cursor->Close();
    db.Session.SetForceBufferFlush(false);
    return SecondsSince(start);
}

double SaveEngine(TKbEngine& db, TDataCursor& cursor, const TKbDataSet& data, int round) {
    // A post of a shared cursor writes its change out at once; with the session's forced
    // flush each file it wrote is synced before the post returns.
    db.Session.SetForceBufferFlush(round == 0);
    cursor.SelectIndexNumber(kPrimaryIndex);
    std::vector<uint8_t> probe(cursor.GetRecordSize()), record(cursor.GetRecordSize());
    cursor.InitRecord(probe);
    std::vector<std::string> bodies;
    for (const TKbSave& save : data.Saves(round)) bodies.push_back(data.SavedBody(save, round));
    const auto start = std::chrono::steady_clock::now();
    for (size_t k = 0; k < bodies.size(); ++k) {
        // The lock compares the record as the caller read it with the stored one.
        if (!FindArticle(cursor, probe, record, data.Saves(round)[k].ArticleId)) std::abort();
        Expect(cursor.GetCurrentRecord(record, true), "GetCurrentRecord");
        WriteMemo(cursor, record, bodies[k]);
        cursor.ModifyRecord(record, true, false);
        FreeMemo(cursor, record);
    }
    const double seconds = SecondsSince(start);
    db.Session.SetForceBufferFlush(false);
    return seconds;
}

TKbSaveCheck CheckEngineSaves(TDataCursor& cursor, const TKbDataSet& data, int round) {
    cursor.SelectIndexNumber(kPrimaryIndex);
    std::vector<uint8_t> probe(cursor.GetRecordSize()), record(cursor.GetRecordSize());
    cursor.InitRecord(probe);
    TKbSaveCheck check;
    check.BodyDigest = kDigestStart;
    for (const TKbSave& save : data.Saves(round)) {
        if (!FindArticle(cursor, probe, record, save.ArticleId)) continue;
        check.BodyDigest = DigestBody(check.BodyDigest, save.ArticleId, ReadMemo(cursor, record));
        ++check.Saved;
    }
    check.Marked = CountEngine(
        cursor, "TEXTSEARCH('" + std::string(TKbDataSet::Marker(round)) + "' IN ArticlePlainText)");
    return check;
}

// ---- the new-process page -----------------------------------------------------------------

struct TOpenedAnswer {
    TKbPage Page;
    double Seconds = 0;
};

// Starts this program again to answer the page and reads its answer.
TOpenedAnswer RunOpenedPage(const char* side, const std::filesystem::path& path, int32_t category) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    const std::string where = path.string(), number = std::to_string(category);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/proc/self/exe", "/proc/self/exe", kOpenedPageArgument, side, where.c_str(),
              number.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string reply;
    char buffer[256];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            reply.append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    TOpenedAnswer answer;
    long long rows = -1;
    unsigned long long digest = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(reply.c_str(), "%lld %llu %lf", &rows, &digest, &answer.Seconds) != 3) {
        std::fprintf(stderr, "the new process of the %s side failed: %s\n", side, reply.c_str());
        std::abort();
    }
    answer.Page = {rows, uint64_t(digest)};
    return answer;
}

// One run first, which the file cache of the side's files takes as it takes the runs
// after it; then the median of the timed runs.
void TimeOpenedPage(const char* side, const std::filesystem::path& path, int32_t category, int runs,
                    TKbRun& run) {
    run.Opened = RunOpenedPage(side, path, category).Page;
    std::vector<double> seconds;
    for (int k = 0; k < runs; ++k) {
        const TOpenedAnswer answer = RunOpenedPage(side, path, category);
        if (!(answer.Page == run.Opened)) run.Opened.Rows = -1;
        seconds.push_back(answer.Seconds);
    }
    run.OpenedSeconds = Median(std::move(seconds));
}

template <typename FPage>
void TimePages(const TKbDataSet& data, int repeats, TKbRun& run, FPage&& page) {
    for (int kind = 0; kind < kKbPageKinds; ++kind) {
        const int32_t category =
            kind < kLargeRecordOrder ? data.SmallCategory() : data.LargeCategory();
        const bool indexOrder = kind == kSmallIndexOrder || kind == kLargeIndexOrder;
        TKbPage answer = page(category, indexOrder);
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r)
            if (!(page(category, indexOrder) == answer)) answer.Rows = -1;
        run.PageSeconds[size_t(kind)] = SecondsSince(start) / repeats;
        run.Pages[size_t(kind)] = answer;
    }
}

}  // namespace

TKbRun RunEngineKb(const std::filesystem::path& folder, const TKbDataSet& data,
                   const TKbOptions& options) {
    TKbRun run;
    {
        MakePrivateFolder(folder);
        TKbEngine db(folder);
        CreateEngineTable(*db.Db);
        run.LoadSeconds = LoadEngine(db, data);
        auto cursor = db.OpenCursor(false);
        for (int round = 0; round < 2 && !options.LoadOnly; ++round) {
            run.SaveSeconds[size_t(round)] = SaveEngine(db, *cursor, data, round);
            run.Saves[size_t(round)] = CheckEngineSaves(*cursor, data, round);
        }
        TimePages(data, options.PageRepeats, run, [&](int32_t category, bool indexOrder) {
            return ReadEnginePage(*cursor, category, indexOrder);
        });
    }
    if (!options.LoadOnly)
        TimeOpenedPage("engine", folder, data.SmallCategory(), options.OpenedRuns, run);
    return run;
}

// ---- SQLite -------------------------------------------------------------------------------

namespace {

void CreateSqliteTables(TSqliteDb& db, TKbDetail detail) {
    db.Exec("PRAGMA cache_size=-" + std::to_string(kCacheBytes / 1024));
    db.Exec(
        "CREATE TABLE article(id INTEGER PRIMARY KEY, ArticleID INTEGER NOT NULL UNIQUE, "
        "CategoriesID TEXT, Title TEXT, ArticlePlainText TEXT)");
    // unicode61 separates at every byte that is no letter or digit, the backslash
    // included; it is named all the same, as the engine's table names it.
    db.Exec(std::string("CREATE VIRTUAL TABLE article_fts USING fts5(Title, CategoriesID, "
                        "ArticlePlainText, content='article', content_rowid='id', ") +
            DetailName(detail) + ", tokenize=\"unicode61 separators '\\'\")");
    db.Exec(
        "CREATE TRIGGER article_ai AFTER INSERT ON article BEGIN "
        "INSERT INTO article_fts(rowid, Title, CategoriesID, ArticlePlainText) "
        "VALUES(new.id, new.Title, new.CategoriesID, new.ArticlePlainText); END");
    db.Exec(
        "CREATE TRIGGER article_au AFTER UPDATE ON article BEGIN "
        "INSERT INTO article_fts(article_fts, rowid, Title, CategoriesID, ArticlePlainText) "
        "VALUES('delete', old.id, old.Title, old.CategoriesID, old.ArticlePlainText); "
        "INSERT INTO article_fts(rowid, Title, CategoriesID, ArticlePlainText) "
        "VALUES(new.id, new.Title, new.CategoriesID, new.ArticlePlainText); END");
}

void BindText(TSqliteStatement& s, int column, const std::string& text) {
    sqlite3_bind_text(s.Get(), column, text.data(), int(text.size()), SQLITE_STATIC);
}

std::string_view ColumnText(sqlite3_stmt* row, int column) {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return {p ? p : "", size_t(sqlite3_column_bytes(row, column))};
}

const char* PageSql(bool indexOrder) {
    return indexOrder ? "SELECT ArticleID, Title, CategoriesID FROM article WHERE id IN "
                        "(SELECT rowid FROM article_fts WHERE article_fts MATCH ?) "
                        "ORDER BY ArticleID LIMIT 50"
                      : "SELECT ArticleID, Title, CategoriesID FROM article WHERE id IN "
                        "(SELECT rowid FROM article_fts WHERE article_fts MATCH ?) "
                        "ORDER BY id LIMIT 50";
}

TKbPage ReadSqlitePage(TSqliteStatement& select, int32_t category) {
    select.Reset();
    const std::string match = CategoryMatch(category);
    BindText(select, 1, match);
    TKbPage page;
    page.Digest = kDigestStart;
    while (select.Step()) {
        page.Digest = DigestPageRow(page.Digest, sqlite3_column_int(select.Get(), 0),
                                    ColumnText(select.Get(), 1), ColumnText(select.Get(), 2));
        ++page.Rows;
    }
    select.Reset();
    return page;
}

double LoadSqlite(TSqliteDb& db, const TKbDataSet& data) {
    db.Exec("PRAGMA synchronous=FULL");
    const auto start = std::chrono::steady_clock::now();
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO article VALUES(?, ?, ?, ?, ?)");
        for (int i = 1; i <= data.Documents(); ++i) {
            const std::string categories = data.Categories(i), title = data.Title(i);
            const std::string body = data.Body(i);
            sqlite3_bind_int(insert.Get(), 1, i);
            sqlite3_bind_int(insert.Get(), 2, data.ArticleId(i));
            BindText(insert, 3, categories);
            BindText(insert, 4, title);
            BindText(insert, 5, body);
            insert.Step();
            insert.Reset();
        }
    }
    db.Exec("COMMIT");
    return SecondsSince(start);
}

double SaveSqlite(TSqliteDb& db, const TKbDataSet& data, int round) {
    db.Exec(round == 0 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    std::vector<std::string> bodies;
    for (const TKbSave& save : data.Saves(round)) bodies.push_back(data.SavedBody(save, round));
    TSqliteStatement begin(db, "BEGIN"), commit(db, "COMMIT");
    TSqliteStatement update(db, "UPDATE article SET ArticlePlainText = ? WHERE ArticleID = ?");
    const auto start = std::chrono::steady_clock::now();
    for (size_t k = 0; k < bodies.size(); ++k) {
        begin.Step();
        begin.Reset();
        BindText(update, 1, bodies[k]);
        sqlite3_bind_int(update.Get(), 2, data.Saves(round)[k].ArticleId);
        update.Step();
        update.Reset();
        commit.Step();
        commit.Reset();
    }
    const double seconds = SecondsSince(start);
    db.Exec("PRAGMA synchronous=FULL");
    return seconds;
}

TKbSaveCheck CheckSqliteSaves(TSqliteDb& db, const TKbDataSet& data, int round) {
    TKbSaveCheck check;
    check.BodyDigest = kDigestStart;
    TSqliteStatement body(db, "SELECT ArticlePlainText FROM article WHERE ArticleID = ?");
    for (const TKbSave& save : data.Saves(round)) {
        body.Reset();
        sqlite3_bind_int(body.Get(), 1, save.ArticleId);
        if (!body.Step()) continue;
        check.BodyDigest = DigestBody(check.BodyDigest, save.ArticleId, ColumnText(body.Get(), 0));
        ++check.Saved;
    }
    body.Reset();
    TSqliteStatement marked(db, "SELECT count(*) FROM article_fts WHERE article_fts MATCH ?");
    const std::string match = MarkerMatch(round);
    BindText(marked, 1, match);
    check.Marked = marked.QueryInt64();
    return check;
}

}  // namespace

TKbRun RunSqliteKb(const std::filesystem::path& folder, const TKbDataSet& data, TKbDetail detail,
                   const TKbOptions& options) {
    TKbRun run;
    const std::filesystem::path path = folder / "kb.db";
    {
        TSqliteDb db(path.string());
        CreateSqliteTables(db, detail);
        run.LoadSeconds = LoadSqlite(db, data);
        for (int round = 0; round < 2 && !options.LoadOnly; ++round) {
            run.SaveSeconds[size_t(round)] = SaveSqlite(db, data, round);
            run.Saves[size_t(round)] = CheckSqliteSaves(db, data, round);
        }
        TSqliteStatement recordOrder(db, PageSql(false)), indexOrder(db, PageSql(true));
        TimePages(data, options.PageRepeats, run, [&](int32_t category, bool byIndex) {
            return ReadSqlitePage(byIndex ? indexOrder : recordOrder, category);
        });
    }
    if (!options.LoadOnly)
        TimeOpenedPage("sqlite", path, data.SmallCategory(), options.OpenedRuns, run);
    return run;
}

// ---- the new process's side ---------------------------------------------------------------

bool IsKbOpenedPageRequest(int argc, char** argv) {
    return argc == 5 && std::strcmp(argv[1], kOpenedPageArgument) == 0;
}

int RunKbOpenedPageRequest(int /*argc*/, char** argv) {
    const std::string side = argv[2];
    const std::filesystem::path path = argv[3];
    const int32_t category = int32_t(std::atol(argv[4]));
    try {
        if (side == "engine") MakePrivateFolder(path);
        const auto start = std::chrono::steady_clock::now();
        TKbPage page;
        if (side == "engine") {
            TKbEngine db(path);
            auto cursor = db.OpenCursor(false);
            page = ReadEnginePage(*cursor, category, true);
        } else {
            TSqliteDb db(path.string());
            db.Exec("PRAGMA cache_size=-" + std::to_string(kCacheBytes / 1024));
            TSqliteStatement select(db, PageSql(true));
            page = ReadSqlitePage(select, category);
        }
        const double seconds = SecondsSince(start);
        if (side == "engine")
            std::filesystem::remove_all(PrivateFolder(path));
        std::printf("%lld %llu %.9f\n", static_cast<long long>(page.Rows),
                    static_cast<unsigned long long>(page.Digest), seconds);
        return 0;
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}

}  // namespace nwbench
