// A table a statement reads or changes: its reference as written (database, table and
// correlation names), and once opened its database, its SQL-internal cursor and a record
// buffer, and the join links it owns to the tables it reaches (query_join.h), with the
// nested-loop iteration over them.
//
// Thread contract: externally synchronised, by the statement that owns the query.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expression_tree.h"
#include "query_join.h"

namespace ostrim {

class TDataCursor;
class TDataDirectory;
class TDataQuery;
class FilterPlan;
class StatementPasswordOwner;

class TSourceTable {
  public:
    explicit TSourceTable(TDataQuery& query) noexcept : Query(&query) {}
    // Frees the record buffer, closes and frees the cursor, lets go of the database.
    ~TSourceTable();
    TSourceTable(const TSourceTable&) = delete;
    TSourceTable& operator=(const TSourceTable&) = delete;

    // From a reference as written: "t", "t.dat", "folder\t", "Memory" when InMemory.
    // Nothing while the cursor is open or when the reference names the table already.
    void SetTableName(std::string_view reference);
    // Nothing while the cursor is open.
    void SetCorrelationName(std::string_view name);
    // Opens the database and a read-only (unless live), shared, SQL-internal cursor on the
    // table. The password owner's hook is on the cursor only while it opens, and is taken
    // off again when the open fails.
    void Open(StatementPasswordOwner& passwords, bool live);

    void AllocRecordBuffer();
    void FreeRecordBuffer() noexcept;
    std::span<uint8_t> GetRecordBuffer() noexcept { return RecordBuffer; }

    // ---- join links and the row iteration (query_join.cpp) ----
    // Adds the condition to the first link to target of that kind or still of kind 0, or
    // appends a new link.
    void AddJoinLink(uint8_t joinKind, ExpressionTree condition, TSourceTable& target);
    bool HasJoinLink(uint8_t joinKind, const TSourceTable& target) const noexcept;
    TJoin* FindJoinLink(uint8_t joinKind, const TSourceTable& target) const noexcept;
    // Every typed link's target one position below its owner, down the tree.
    void SetJoinDepth();
    void CheckJoinConditions();
    // Reading sets AtEnd at the end of the table; a source at its end reads as NULLs.
    void ReadFirstRecord();
    void ReadNextRecord();
    bool FirstRow(uint8_t joinKind);
    bool ContinueRow();
    bool NextRow();
    bool AdvanceLinks(int index);
    // From the current record on, the first whose links all find a match.
    bool MatchFromCurrent();
    // The links, and with them their filters on the targets' cursors, go.
    void FreeJoinLinks() noexcept;

    // 1-based position of the field of that name (ASCII case ignored), 0 when none.
    int FindFieldPosition(std::string_view columnName) const;
    // Binds a column node to the field of that name and number of this source.
    void BindColumnNode(TExpToken& node, std::string_view columnName, int16_t fieldNumber) const;
    // Number and name of the field numbered 1.
    void GetFirstField(int16_t& number, std::string& name) const;

    TDataQuery* Query;
    TDataDirectory* Database = nullptr;
    std::unique_ptr<TDataCursor> Cursor;
    bool InMemory = false;
    int16_t JoinPosition = 0;
    int16_t SourceNumber = 0;
    // The folder of the table (no trailing separator), or "Memory".
    std::string DatabaseName;
    // The file name without folder and without ".DAT".
    std::string TableName;
    std::string CorrelationName;
    uint16_t RecordSize = 0;
    std::vector<uint8_t> RecordBuffer;
    bool AtEnd = false;
    std::vector<std::unique_ptr<TJoin>> JoinLinks;
    // The link whose key range this table is read in, while it is.
    TJoin* SeekLink = nullptr;
    // Records read so far since the first (each read lands on another record).
    int64_t RecordsRead = 0;
    // While set (a canned SELECT's row loop over a table without BLOBs), the records come
    // a block at a time, under one read of the cursor, each copied into RecordBuffer as
    // its turn comes; so too a key range's records that share an index page.
    void SetReadAhead(bool on);
    bool ReadsAhead() const noexcept { return readAhead_; }
    // While the records come a block at a time in record order: up to `most` of the
    // block's records after the current one asked of condition where they lie, the first
    // it holds for (landed) copied into RecordBuffer, each asked one counted as read. How
    // many were asked; none when the block is used up or the records come otherwise.
    int32_t PassOverAhead(FilterPlan& condition, int32_t most, bool& landed);
    // While a link reads this table by key range in a row loop that reads ahead: a run of
    // the index's keys after the cursor's and their records, read in one go, answers the
    // ranges it covers. The run read as far as one read goes (bound null) or up to bound;
    // the keys it holds, -1 where the next key lies past bound. With low, the run starts at
    // the first key not below it on the page (TDataCursor::kKeyRunBelow where the page
    // holds none after the cursor's).
    int32_t ReadKeyRunAhead(const uint8_t* bound, const uint8_t* low = nullptr);
    enum class TRunAnswer : uint8_t { InRange, Empty, Unknown };
    // The range low..high of the cursor's keys as the run tells it: its first record copied
    // into out (InRange), no key in it (Empty), or not the run's to tell (Unknown: used up,
    // read before the table changed, or starting past the range's start).
    TRunAnswer RangeFromRun(const uint8_t* low, const uint8_t* high, std::span<uint8_t> out);
    // The range low..high found from the index's root with the run after its first key read
    // in the same go, up to bound (null: as far as one read goes): its first record copied
    // into out (InRange), no key in it (Empty), or Unknown where no run could be read (the
    // cursor then wants a find).
    TRunAnswer FindRangeWithRun(const uint8_t* low, const uint8_t* high, const uint8_t* bound,
                                std::span<uint8_t> out);
    void DropKeyRun() noexcept;

  private:
    // The records a block read ahead holds: of a scan in record order, or of a key run.
    static int32_t AheadRows(size_t recordSize, bool scan) noexcept;
    // Room for a key run's records and keys; the records it may hold.
    int32_t PrepareKeyRun();
    // The run's next key where it is not above high: its record copied into out.
    TRunAnswer TakeRunKeyUpTo(const uint8_t* high, std::span<uint8_t> out);
    bool NextAheadRecord();
    // ReadNextRecord past a unique key's range: the next record read ahead, of the key
    // range, or from the cursor.
    [[gnu::noinline]] void ReadOnwards();
    // The next record of the link's key range from the run read ahead, the run read anew
    // when it is used up: kRangeRecord (in RecordBuffer), kRangeEnded, or kRangeUnread
    // where the range's reads go one by one.
    static constexpr int kRangeRecord = 1;
    static constexpr int kRangeEnded = 0;
    static constexpr int kRangeUnread = -1;
    int NextRangeRecord();
    // The key of the run's record i; i = -1: the key the cursor stood on before the run.
    const uint8_t* RunKey(int32_t i) const noexcept {
        return aheadKeys_.data() + size_t(i + 1) * aheadKeySize_;
    }
    bool readAhead_ = false;
    bool aheadEnd_ = false;
    int32_t aheadCount_ = 0;
    int32_t aheadAt_ = 0;
    std::vector<uint8_t> ahead_;
    // A key run's keys (see RunKey), one key size each, and the target's change stamp as
    // the run was read.
    std::vector<uint8_t> aheadKeys_;
    uint16_t aheadKeySize_ = 0;
    uint64_t aheadStamp_ = 0;
};

// The folder part of a normalised table reference, without trailing separators.
std::string ReferenceFolder(std::string_view path);

// Orders for sorting a query's source tables: as written, and in join order.
bool CompareSourceNumbers(const TSourceTable* a, const TSourceTable* b) noexcept;
bool CompareSourcePositions(const TSourceTable* a, const TSourceTable* b) noexcept;

}  // namespace ostrim
