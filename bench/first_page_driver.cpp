// The document list's first page, timed: a table of documents whose CategoriesID field holds
// "\<id>" entries in the full-text index, filtered with TEXTSEARCH on one category and read
// 50 rows from the top (First, then GetNextRecord), in record order and in the primary
// index's order.
//
//   nw_first_page create <folder> <documents>
//   nw_first_page read <folder> <category> record|index [repeats]
//       one process: open, filter, 50 rows; then the same again `repeats` times (warm)
//   nw_first_page fresh <folder> <category> record|index [runs]
//       runs `read` in a new process each time (fork + exec) and reports each run
//
// The categories: 12345 holds 28 documents spread over the table, 777 every fifth
// document, and every document holds three more drawn from 2,000 others.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "field_descriptor.h"
#include "field_types.h"
#include "little_endian.h"
#include "text_index_words.h"

using namespace ostrim;

namespace {

constexpr uint16_t kId = 1, kTitle = 2, kCategories = 3;
constexpr const char* kTable = "Documents";
constexpr int kPageRows = 50;
constexpr int kSmallCategory = 12345, kLargeCategory = 777;
constexpr int kSmallCategorySize = 28;

using TClock = std::chrono::steady_clock;
double MsSince(TClock::time_point start) {
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// A primary key unlike the record order, so that the index's order is a real order.
int32_t DocumentId(int i, int n) {
    // The product is taken in 64 bits so that it cannot overflow an int. With n = 1000, i = 1
    // gives 7919 % 1000 + 1 = 920 and i = 2 gives 839. 7919 is prime, so the IDs 1 to n come out
    // once each, as the unique index needs, provided n is not a multiple of it.
    return int32_t(uint64_t(i) * 7919u % uint64_t(n)) + 1;
}

std::string DocumentCategories(int i, int n, std::mt19937& rng) {
    std::uniform_int_distribution<int> other(1, 2000);
    std::string text;
    // For 100,000 documents the stride is 3571, so the small category falls on 3571, 7142 and so
    // on to 99,988. The cap matters when the division drops a large remainder: 100 documents give
    // stride 3 and 33 multiples, of which the first 28 count. Below 28 documents the stride is
    // held at 1, which avoids a modulo by zero, and every document gets the category.
    const int stride = std::max(1, n / kSmallCategorySize);
    if (i % stride == 0 && i / stride <= kSmallCategorySize)
        text += "\\" + std::to_string(kSmallCategory);
    if (i % 5 == 0) text += "\\" + std::to_string(kLargeCategory);
    // These run from 1001 to 3000 and so never meet the two fixed categories; the same one can be
    // drawn twice for a document.
    for (int k = 0; k < 3; ++k) text += "\\" + std::to_string(1000 + other(rng));
    return text;
}

void Create(const std::filesystem::path& folder, int documents) {
    std::filesystem::create_directories(folder / "private");
    TDataSession session(false);
    session.SetPrivateDirectory((folder / "private").string());
    TDataDirectory& db = session.OpenDataDirectory("Docs", folder.string());
    TCreateTableRequest request;
    FieldDescriptor id = MakeFieldDescriptor("ID", ftInteger);
    id.SetFieldNumber(kId);
    FieldDescriptor title = MakeFieldDescriptor("Title", ftString, 80);
    title.SetFieldNumber(kTitle);
    FieldDescriptor categories = MakeFieldDescriptor("CategoriesID", ftString, 200);
    categories.SetFieldNumber(kCategories);
    request.Fields = {id, title, categories};
    request.Indexes[0].Unique = true;
    request.Indexes[0].FieldNumbers[0] = kId;
    request.Indexes[kTextIndexSlot].FieldNumbers[0] = kCategories;
    // The separators are the table's own: "\" cuts the entries into words.
    TLanguageStringList stopWords;
    // The defaults fill both sets, so the two changes for the backslash have to follow this call;
    // with them \777\1500 yields the words 777 and 1500.
    GetDefaultTextIndexParams(stopWords, request.SpaceChars, request.IncludeChars);
    request.SpaceChars.Include(uint8_t('\\'));
    request.IncludeChars.Exclude(uint8_t('\\'));
    request.Overwrite = true;
    {
        // The scope ends the creating cursor before another opens the same table exclusively.
        TDataCursor creator(db);
        creator.SetTableName(kTable);
        creator.SetExclusive(true);
        creator.CreateTable(request);
    }
    TDataCursor cursor(db);
    cursor.SetTableName(kTable);
    cursor.SetExclusive(true);
    cursor.Open();
    std::vector<uint8_t> record(cursor.GetRecordSize());
    // A fixed seed makes the drawn categories repeat from one run to the next for the same number
    // of documents.
    std::mt19937 rng(2026);
    const auto put = [&](uint16_t field, const std::string& text) {
        cursor.PutFieldValueByNumber(
            field, record, false,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.c_str()),
                                     text.size() + 1));
    };
    for (int i = 1; i <= documents; ++i) {
        cursor.InitRecord(record);
        uint8_t value[4];
        StoreLE<int32_t>(value, DocumentId(i, documents));
        cursor.PutFieldValueByNumber(kId, record, false, std::span<const uint8_t>(value, 4));
        put(kTitle, "Document " + std::to_string(i));
        put(kCategories, DocumentCategories(i, documents, rng));
        cursor.AppendRecord(record, false);
        // Flushes every 1000 records; the call after the loop takes the rest, such as the last 500
        // of 2500.
        if (i % 1000 == 0) cursor.FlushBuffers(true, false, true, true, true);
    }
    cursor.FlushBuffers(true, false, true, true, true);
    std::printf("created %d documents in %s\n", documents, folder.c_str());
}

struct TPageTimes {
    double OpenMs = 0, FilterMs = 0, ReadMs = 0;
    int Rows = 0;
    int32_t Count = 0;
    uint64_t Digest = 1469598103934665603ull;
};

// Times one filtered page on an open cursor. The filter time covers adding and activating the
// filter and the record count; the read time covers First, the rows and their digest. Fewer than
// 50 rows come back when the category is smaller, as with the 28 of 12345.
TPageTimes FirstPage(TDataCursor& cursor, int category, std::vector<uint8_t>& buffer) {
    TPageTimes t;
    auto start = TClock::now();
    TFilter* filter =
        cursor.AddFilter("TEXTSEARCH('" + std::to_string(category) + "' IN CategoriesID)");
    cursor.ActivateFilter(filter);
    t.Count = cursor.GetRecordCount();
    t.FilterMs = MsSince(start);
    start = TClock::now();
    cursor.First();
    while (t.Rows < kPageRows && cursor.GetNextRecord(buffer) == 0) {
        ++t.Rows;
        // Each byte is xored in before the multiply, so the digest depends on row order as well as
        // content.
        for (uint8_t b : buffer) t.Digest = (t.Digest ^ b) * 1099511628211ull;
    }
    t.ReadMs = MsSince(start);
    // Dropped outside the timed spans, so that the next warm pass adds and activates its filter
    // anew.
    cursor.DropFilter(filter);
    return t;
}

void Print(const char* what, const TPageTimes& t) {
    std::printf(
        "%s open %.3f ms filter %.3f ms read %.3f ms total %.3f ms rows %d count %d "
        "digest %016llx\n",
        what, t.OpenMs, t.FilterMs, t.ReadMs, t.OpenMs + t.FilterMs + t.ReadMs, t.Rows, t.Count,
        (unsigned long long)t.Digest);
}

int Read(const std::filesystem::path& folder, int category, bool indexOrder, int repeats) {
    const auto start = TClock::now();
    TDataSession session(false);
    session.SetPrivateDirectory((folder / "private").string());
    TDataDirectory& db = session.OpenDataDirectory("Docs", folder.string());
    TDataCursor cursor(db);
    cursor.SetTableName(kTable);
    cursor.Open();
    if (!indexOrder) cursor.SelectIndexNumber(kNoIndex);
    std::vector<uint8_t> buffer(cursor.GetRecordSize());
    // The opening time takes in the session, the directory, the table and the choice of order.
    // FirstPage leaves OpenMs at 0, so warm lines show 0.000 for it.
    const double openMs = MsSince(start);
    TPageTimes first = FirstPage(cursor, category, buffer);
    first.OpenMs = openMs;
    Print("first", first);
    for (int r = 0; r < repeats; ++r) Print("warm", FirstPage(cursor, category, buffer));
    return 0;
}

int Fresh(const char* self, const std::filesystem::path& folder, int category, const char* order,
          int runs) {
    const std::string categoryText = std::to_string(category);
    for (int r = 0; r < runs; ++r) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            // The child gets 0 repeats, so each process prints just its first page. execl returns
            // only on failure; _exit then ends the child without running the exit handlers or
            // flushing buffers copied from the parent, and 127 makes the check below stop the
            // runs.
            execl(self, self, "read", folder.c_str(), categoryText.c_str(), order, "0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "create") == 0) {
        Create(argv[2], std::atoi(argv[3]));
        return 0;
    }
    if (argc >= 5 && (std::strcmp(argv[1], "read") == 0 || std::strcmp(argv[1], "fresh") == 0)) {
        // Any word other than index means record order.
        const bool index = std::strcmp(argv[4], "index") == 0;
        // Repeats for read, runs for fresh; 5 when left out.
        const int count = argc >= 6 ? std::atoi(argv[5]) : 5;
        if (argv[1][0] == 'r') return Read(argv[2], std::atoi(argv[3]), index, count);
        return Fresh(argv[0], argv[2], std::atoi(argv[3]), argv[4], count);
    }
    std::fprintf(stderr,
                 "usage: %s create <folder> <documents>\n"
                 "       %s read|fresh <folder> <category> record|index [count]\n",
                 argv[0], argv[0]);
    return 2;
}
