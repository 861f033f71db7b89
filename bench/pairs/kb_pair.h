// The program's own workload on its document table: documents with a title, the categories
// they are filed under ("\\12345" entries) and about 2 KB of plain text, kept in the
// full-text index over all three; loaded, saved one at a time with and without syncing,
// and a category's first page of 50 rows read as the program's grid reads it after a click
// on the category (in record order and in the primary index's order, in this process and
// in a newly started one). Next to SQLite holding the same columns in a table with an
// external-content FTS5 table over them, joined by rowid.
//
// Both sides cut the texts into the same words: the texts are lower-case ASCII words none
// of which is an engine stop word, category numbers are digits, and the only other bytes
// are spaces and backslashes, which separate words on both sides.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fts_pair.h"

namespace nwbench {

// One save: document Document, found by its ArticleId, gets a new body whose replaced
// words are drawn from seed Body.
struct TKbSave {
    int32_t ArticleId = 0;
    int Document = 0;
    int Body = 0;
};

// N generated documents. Document i (1-based) is record i on both sides; its ArticleID is
// a permutation of 1..N, so record order and the primary index's order differ. Every
// fifth document is filed under the large category; the rest of the one to three
// entries come from small categories of about 28 documents each.
class TKbDataSet {
  public:
    TKbDataSet(const TFtsVocabulary& words, int documents, size_t bodyBytes, int saves);

    int Documents() const noexcept { return documents_; }
    int32_t ArticleId(int i) const { return TFtsVocabulary::DocumentNumber(i, documents_); }
    std::string Title(int i) const;
    std::string Categories(int i) const;
    std::string Body(int i) const;

    int32_t SmallCategory() const noexcept { return small_; }
    int32_t LargeCategory() const noexcept { return kLargeCategory; }
    int CategorySize(int32_t category) const;
    // The documents filed under the category, in record order.
    std::vector<int> Members(int32_t category) const;

    // Two rounds of saves on random documents (a document may be saved twice); each new
    // body is the document's text with one word in twenty replaced and the round's marker
    // word added, a word of no generated text: how many documents hold the marker after
    // the round tells whether each save kept the document's words.
    const std::vector<TKbSave>& Saves(int round) const { return saves_[size_t(round)]; }
    static const char* Marker(int round);
    std::string SavedBody(const TKbSave& save, int round) const;

  private:
    std::vector<int32_t> EntriesOf(int i) const;

    static constexpr int32_t kLargeCategory = 12345;
    const TFtsVocabulary& words_;
    int documents_;
    size_t bodyBytes_;
    int32_t smallCategories_;
    int32_t small_ = 0;
    std::vector<int> categorySizes_;  // of the small categories, by number - kFirstSmall
    std::array<std::vector<TKbSave>, 2> saves_;
};

// The rows of a first page: how many, and the digest of their ArticleID, Title and
// CategoriesID in page order.
struct TKbPage {
    int64_t Rows = 0;
    uint64_t Digest = 0;
    friend bool operator==(const TKbPage&, const TKbPage&) = default;
};
// What a side reads back after a round of saves (not timed): the documents holding the
// round's marker word, through the full-text index, and the digest of the saved
// documents' bodies in save order.
struct TKbSaveCheck {
    int64_t Saved = 0;
    int64_t Marked = 0;
    uint64_t BodyDigest = 0;
    friend bool operator==(const TKbSaveCheck&, const TKbSaveCheck&) = default;
};

// The first pages in pair order.
enum TKbPageKind { kSmallRecordOrder, kSmallIndexOrder, kLargeRecordOrder, kLargeIndexOrder };
inline constexpr int kKbPageKinds = 4;
inline constexpr int kKbPageRows = 50;

struct TKbOptions {
    int PageRepeats = 20;
    // New processes each side starts for the first page after opening; the median counts.
    int OpenedRuns = 5;
    // The load and the first pages only (their answers checked), no saves, no new process.
    bool LoadOnly = false;
};

struct TKbRun {
    double LoadSeconds = 0;
    std::array<double, 2> SaveSeconds{};  // synced, then not synced
    std::array<TKbSaveCheck, 2> Saves{};
    std::array<double, kKbPageKinds> PageSeconds{};  // one page's
    std::array<TKbPage, kKbPageKinds> Pages{};
    double OpenedSeconds = 0;  // from before the open to the answer, in the new process
    TKbPage Opened;
};
bool SameAnswer(const TKbRun& a, const TKbRun& b);

// SQLite's full-text table keeps positions (detail=full) or only columns (detail=column).
enum class TKbDetail { Full, Column };
const char* DetailName(TKbDetail detail);

// The engine: the table created (not timed); an exclusive cursor appends every document
// (the memo through its BLOB buffer, the full-text keys kept by the append), every change
// written out and each file synced, the cursor closed. Then a shared cursor: each save
// finds the document on the primary index, locks it, replaces the memo through OpenBlob,
// TruncateBlob and PutBlob and posts it with ModifyRecord, which writes the change out
// (and syncs the files in the synced round). Then the first pages: the TEXTSEARCH filter
// added and activated, First and GetNextRecord until 50 rows are read, the filter dropped.
TKbRun RunEngineKb(const std::filesystem::path& folder, const TKbDataSet& data,
                   const TKbOptions& options);
// SQLite: the tables and their triggers created (not timed); the documents inserted in one
// transaction committed with synchronous=FULL; each save one transaction of an UPDATE
// whose trigger takes the old text out of the full-text table and puts the new one in;
// the first pages a SELECT of the rowids the full-text MATCH gives, ordered and limited.
TKbRun RunSqliteKb(const std::filesystem::path& folder, const TKbDataSet& data, TKbDetail detail,
                   const TKbOptions& options);

// The new-process page: a program started with these arguments (the benchmark and the
// pairs' test start themselves) opens the database, answers the small category's first
// page in the primary index's order, writes the answer to standard output and exits.
// Whether argv asks for that; then the exit code of doing it.
bool IsKbOpenedPageRequest(int argc, char** argv);
int RunKbOpenedPageRequest(int argc, char** argv);

}  // namespace nwbench
