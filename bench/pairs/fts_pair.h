// Full-text search over the same documents on both sides: on the engine's side a table with
// the text in a memo field in its full-text index and a number with an index of its own,
// counted through a cursor filter (the optimiser answering it from the indexes); on
// SQLite's side an FTS5 table of the texts counted with MATCH, and a table of the numbers
// with an index, counted with WHERE.
//
// The texts are lower-case ASCII words separated by single spaces, none of them one of the
// engine's stop words: both sides then cut them into the same words, and a word is a
// word on both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nwbench {

// Words ranked 1..size, drawn with Zipf's law (the chance of rank r is proportional to 1/r).
class TFtsVocabulary {
  public:
    explicit TFtsVocabulary(int size);
    const std::string& Word(int rank) const { return words_[size_t(rank - 1)]; }
    int Size() const noexcept { return int(words_.size()); }
    // Document i (1-based) of about `bytes` bytes: the same text every time it is asked for.
    std::string Document(int i, size_t bytes) const;
    // The number stored with document i of n: every value 1..n once.
    static int32_t DocumentNumber(int i, int n);

  private:
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

// The searches both sides count, each written in its own syntax from the same words.
struct TFtsSearch {
    std::string Name;
    std::string EngineFilter;
    std::string SqliteMatch;  // empty: the number range instead
    int32_t Low = 0, High = 0;
};
// A one-word, a two-word and a prefix search, and a range of a tenth of the numbers.
std::vector<TFtsSearch> MakeFtsSearches(const TFtsVocabulary& words, int documents);

class TEngineFts {
  public:
    // Creates the table and appends the documents through the cursor (the memo written
    // through its BLOB buffer, the keys and words kept by editing); not timed by the caller.
    TEngineFts(const std::filesystem::path& folder, const TFtsVocabulary& words, int documents,
               size_t bytes);
    ~TEngineFts();
    TEngineFts(const TEngineFts&) = delete;
    TEngineFts& operator=(const TEngineFts&) = delete;

    // The processor time of the load, for runs on a busy machine.
    double LoadCpuSeconds() const noexcept { return loadCpuSeconds_; }
    double LoadSeconds() const noexcept { return loadSeconds_; }
    // The filter added, activated (its bitmap built) and counted, then dropped.
    int64_t Count(const TFtsSearch& search);
    // Whether the filter is answered wholly through indexes (optimise level 2).
    bool AnsweredByIndex(const TFtsSearch& search);

  private:
    struct TState;
    std::unique_ptr<TState> state_;
    double loadCpuSeconds_ = 0;
    double loadSeconds_ = 0;
};

class TSqliteFts {
  public:
    // An FTS5 table docs(body) and a table nums(id, num) with an index on num, in one
    // transaction, synchronous=OFF, with a page cache as large as the engine's.
    TSqliteFts(const std::filesystem::path& folder, const TFtsVocabulary& words, int documents,
               size_t bytes);
    ~TSqliteFts();
    TSqliteFts(const TSqliteFts&) = delete;
    TSqliteFts& operator=(const TSqliteFts&) = delete;

    double LoadSeconds() const noexcept { return loadSeconds_; }
    int64_t Count(const TFtsSearch& search);
    // "FTS5", or "FTS4" where the library lacks FTS5.
    const std::string& Module() const noexcept { return module_; }

  private:
    struct TState;
    std::unique_ptr<TState> state_;
    double loadSeconds_ = 0;
    std::string module_;
};

}  // namespace nwbench
