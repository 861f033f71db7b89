// Sorting the records of a result table in place: ORDER BY, DISTINCT, GROUP BY with its
// merge, finish and HAVING steps, and a row limit. A table whose records are all cached
// is sorted in memory; a larger one is cut into sorted runs kept in private temporary
// files and merged back into the data file, through bigger runs first when the runs
// outnumber the files the process may still open.
//
// Only keys and entries move while sorting: each record is keyed once, into a shared key
// buffer that the sort and the row steps after it both read (in a byte-order table with
// an entry holding the first eight key bytes that differ between records, or, where the
// sort fields take few values, gathered by equal fields through a hash), and the records
// themselves are copied once, into the output (a plain sort in memory then hands its rows
// to the cached objects, which keep them: from the rows it gathered when they fit the
// sort's memory, else read back from the file). A result table's packed rows are read
// where they lie, and the rows kept are packed anew, in sort order, as they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "data_file.h"
#include "engine_locale.h"
#include "field_descriptor.h"

namespace ostrim {

// What the SQL engine does with the rows of a GROUP BY. Rows are record images (the
// stored layout, unscrambled) that stay valid for the call only.
class TGroupRowCallbacks {
  public:
    // Without start: folds source's aggregate columns into target. With start: target
    // opens a new group and source is the previous group's row (target itself for the
    // first group), so that running sums go on across groups.
    virtual void MergeGroupRow(bool start, uint8_t* source, uint8_t* target) = 0;
    // Completes a finished row in place (averages from their sums and counts).
    virtual void FinishGroupRow(uint8_t* row) = 0;
    // Whether a finished row stays (HAVING).
    virtual bool TestGroupRow(uint8_t* row) = 0;

  protected:
    ~TGroupRowCallbacks() = default;
};

struct TSortRecordsRequest {
    // In sort order; each descriptor's Descending byte sorts its field downwards.
    std::span<const FieldDescriptor> SortFields;
    // Negative: no limit. Otherwise at most that many finished rows are kept (with
    // GroupMode, whole groups that passed the test), and 0 keeps none.
    int32_t Limit = -1;
    // The three steps below are taken only when Callbacks is set.
    TGroupRowCallbacks* Callbacks = nullptr;
    // Records with equal sort fields fold into one row.
    bool GroupMode = false;
    // With GroupMode every finished group row is completed with FinishGroupRow, then tested
    // with TestGroupRow. Without it the rows are kept as they come: the test decides only
    // at the limit (the output stops when it accepts the row just kept, and goes on
    // otherwise), and only the last row is completed and tested at the end.
    bool FinishAssigned = false;
    bool FilterAssigned = false;
    // Of records with equal sort fields only the first is kept.
    bool Distinct = false;
    // Strings sort without regard to case (upper-cased by the table's locale).
    bool CaseInsensitive = false;
    // Where the run files go: the session's private folder. Empty: the process's own
    // private temporary folder.
    std::string_view TempDirectory;
    // The memory a sort through run files may take for one run, and shares among the
    // inputs of a merge; a plain sort in memory gathers its rows whole within it. 0: the session's
    // record cache budget, and at least 4 MiB.
    size_t RunBytes = 0;
};

struct TSortRecordsResult {
    // Rows in the table afterwards: its new record count.
    int32_t RowCount = 0;
    // Sorted runs cut from the table and written to run files; 0 when the sort ran in
    // memory or the table made a single run.
    int32_t RunCount = 0;
    // Merges that wrote a bigger run from smaller ones because the runs outnumbered the
    // files a merge may hold open (or the memory it may share among them).
    int32_t MergeCount = 0;
};

// The sort key of one sort and its order. A key holds, per sort field, the has-value
// byte and the encoded value, then the record's unique id, which makes every key
// distinct: records with equal sort fields keep the order of their unique ids.
class TSortKeyLayout {
  public:
    // Raises 8961 for a sort field whose bytes do not lie inside the record.
    TSortKeyLayout(std::span<const FieldDescriptor> sortFields, uint16_t recordSize,
                   EngineLocale locale, bool caseInsensitive);

    uint32_t KeySize() const noexcept { return keySize_; }
    // The key's bytes before the unique id: the sort fields alone.
    uint32_t FieldsSize() const noexcept { return fieldsSize_; }
    // Whether unsigned byte order of whole keys is the sort order (a byte-order table).
    bool ByteOrder() const noexcept { return locale_.IsByteOrder(); }

    void BuildSortKey(const uint8_t* record, uint8_t* key) const;
    // Negative, 0 or positive. Without full, keys equal in every sort field are equal
    // whatever their unique ids.
    int CompareSortKeys(const uint8_t* a, const uint8_t* b, bool full) const;

  private:
    struct TKeyField {
        uint8_t Type;
        uint8_t DeclaredSize;
        uint16_t RecordOffset;  // has-value byte; the value follows
        uint32_t KeyOffset;
        uint32_t KeySpan;  // has-value byte and value bytes
        bool AutoInc;
        bool Descending;
        bool LocaleString;  // compared by collation, not by bytes
    };
    std::vector<TKeyField> fields_;
    uint32_t keySize_ = 0;
    uint32_t fieldsSize_ = 0;  // the key without its unique id
    EngineLocale locale_;
    bool caseInsensitive_;
};

// Rewrites the table's records in the order of the sort fields, keeping what the request
// asks for; the file ends after the rows kept. The record cache is empty afterwards, but
// for a plain sort (no DISTINCT, no callbacks) in memory, which leaves the rows it wrote
// cached, unmodified, under their new numbers. Packed rows (TDataFile::TakePackedRecords)
// are left packed, as written; a sort of them that fails leaves the old rows packed and
// unwritten, so the table keeps its records in the old order.
// The table's record count becomes the result's RowCount. A sort field outside the
// record raises 8961 before anything changes. Read and write errors (9217,
// 9218) and file-creation errors pass through; run files are removed whatever happens,
// and the table then holds its records in the old order (failure before the output
// began) or a partly rewritten file.
TSortRecordsResult SortRecords(TDataFile& file, const TSortRecordsRequest& request);

}  // namespace ostrim
