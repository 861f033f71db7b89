// A join link: how a query over several tables reaches one table (the target) from another
// (the owner) in its nested loops. The link's condition is rewritten for every owner row
// into a filter on the target's cursor, with the owner side's columns replaced by their
// current values, so the target's filter optimiser finds the matching rows through its
// indexes. The link keeps that one filter for its whole life and only replaces the
// filter's expression per owner row, so the cursor keeps its filter slot.
//
// The common link, an equality between a target column that leads an ascending index and
// a column of a row read before the target, needs no filter at all: each owner row's value
// becomes a range of keys of that index: the target seeks the range's first key (one
// descent) and reads on while the keys stay in it, where a filter would rebuild bitmaps
// over the whole target table for every owner row. The rows are the ones the filter
// passes, the value compared the same way (NULL matches NULL), in the index's order.
//
// A unique key's lookups during a canned row walk keep what they found (the record, or that
// there was none) by the value looked up: owner rows that come back to a value (documents
// to their few users and products) copy the record kept instead of descending the index
// and loading the record again. What is kept holds only while the target table's change
// counters stay as they were, as the record cache's records do, and goes with the seek.
//
// Thread contract: externally synchronised, by the statement that owns the query.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "expression_services.h"
#include "expression_tree.h"

namespace ostrim {

class TDataCursor;
class TDataTable;
class TFilter;
class TSourceTable;

// Kinds of a link: 0 only nests the target (no condition yet), then the JOIN kinds.
inline constexpr uint8_t kJoinPlain = 0;
inline constexpr uint8_t kJoinInner = 1;
inline constexpr uint8_t kJoinLeft = 2;
inline constexpr uint8_t kJoinRight = 3;

// left AND right, as a boolean node; either alone when the other is empty.
ExpressionTree JoinByAnd(ExpressionTree left, ExpressionTree right);

class TJoin {
  public:
    TJoin(TSourceTable& owner, TSourceTable& target, ExpressionTree condition,
          uint8_t joinKind) noexcept;
    // Drops the filter; the condition goes with the link.
    ~TJoin();
    TJoin(const TJoin&) = delete;
    TJoin& operator=(const TJoin&) = delete;

    // A link without a kind takes the kind and the condition; otherwise the condition is
    // joined to the one there by AND (the conditions a link collects all come from under
    // AND: the planner sends a NOT or OR over several tables whole to the join filter).
    void AddCondition(uint8_t joinKind, ExpressionTree condition);
    // Every comparison of the condition turned round in place (a op b into b op' a).
    void ReverseCondition();
    void DropFilter() noexcept;
    // The condition rewritten for the current owner row, installed on the target's cursor.
    void ApplyFilter();
    ExpressionTree BuildFilterExpression(TExpToken& node);
    // The target positioned on its first match; a LEFT link succeeds without one.
    bool FindFirstMatch();
    // The target's reading while the link serves it by its key range: onto the range's
    // first record (copied into the buffer), and whether the cursor stands in the range.
    bool SeekFirstInRange(std::span<uint8_t> buffer);
    bool InKeyRange();
    // The cursor stands on the range's last key: its next key, on the same index page, is
    // past the range, so the range ends without a read of the record there.
    bool NextKeyPastRange();
    // The range's last key, for a read of the records after the cursor's up to it.
    const uint8_t* RangeEnd();
    // Records of the range read in a block, past InKeyRange.
    void CountBlockRecords(int32_t count) noexcept;
    // The range is one value of a unique index: one record at the most.
    bool HoldsOneRecord() const noexcept { return seek_.OneRecord; }
    // The owner rows come in the target's key order, each range reached on from the last:
    // a read of the keys after a range runs on past its end, into the next ones.
    bool ReadsPastRange() const noexcept {
        return seek_.InOrder && seek_.Stepping && !seek_.Strict;
    }

    TSourceTable* Owner;
    uint8_t JoinKind;
    TSourceTable* Target;
    ExpressionTree Condition;
    TFilter* Filter = nullptr;

  private:
    // The value of a subtree over the current rows, as a constant in like's type where
    // the value converts exactly.
    ExpressionTree ValueOf(const TExpToken& like, const TExpToken& operand);
    bool RefersToTarget(const TExpToken* node) const noexcept;
    bool IsTargetColumn(const TExpToken* node) const noexcept;

    // The key range form of the link, planned at the first owner row of an execution
    // (the target's own filters are in place by then) and ended with the filter; the
    // target's SeekLink names the link meanwhile.
    struct TKeySeek {
        bool Planned = false;
        bool Active = false;
        // The target cursor's index before the seek chose one.
        uint8_t SavedIndex = 0;
        // The other side's column and the value it has for the current rows.
        const TExpToken* Column = nullptr;
        TSourceTable* ColumnSource = nullptr;
        // Where the column's value stands in its source's record buffer, when it does, for
        // the table whose layout that is.
        bool HasPlace = false;
        TColumnPlace Place;
        const TDataTable* PlaceTable = nullptr;
        // The buffer bytes the place needs: its value's and its flag's.
        size_t PlaceBytes = 0;
        ExpressionTree Value;
        // The current value's stored bytes, and whether Low and High hold its keys yet.
        uint8_t Bytes[8] = {};
        bool IsNull = false;
        bool Encoded = false;
        uint8_t FieldType = 0;
        uint8_t FieldSize = 0;
        uint8_t PhysicalSize = 0;
        // The first index field's key bytes, its has-value byte included.
        int FieldKeyLength = 0;
        // The index is unique over the field alone; the current range is one value of it.
        bool UniqueKey = false;
        bool OneRecord = false;
        // Whether the next owner row's record is looked for one step on, and the finds
        // since a step missed.
        bool Stepping = true;
        int Finds = 0;
        // The current range's first record came one step on from the last range, or from
        // the keys read ahead, not by a find.
        bool InOrder = false;
        // The session's strict change detection: each range read from the table itself.
        bool Strict = false;
        std::vector<uint8_t> Low, High;
        // Owner rows served so far, and the records the first one's range held.
        int64_t Ranges = 0;
        int64_t FirstRangeRecords = 0;
    };
    // The records of a unique key's lookups by the field's stored bytes (kMemoAbsent: no
    // record has that value), for a target whose reads need nothing but its record buffer.
    struct TLookupMemo {
        static constexpr int32_t kMemoAbsent = -1;
        bool Usable = false;
        // The current owner row's value and what the memo holds for it (kMemoUnknown
        // when it holds nothing: the lookup runs and is kept).
        static constexpr int32_t kMemoUnknown = -2;
        uint64_t Value = 0;
        int32_t Slot = kMemoUnknown;
        uint64_t Changes = 0;
        size_t RecordSize = 0;
        // The values looked up and what each found. A small value (the common key: a
        // number counted up from 1) has a place of its own, the value its index, in a room
        // grown by doubling as larger ones come; the others go by open addressing: a
        // multiplicative hash of the value picks the first place, the next ones follow
        // until an empty one; half the places stay empty at the most.
        struct TValueSlots {
            static constexpr int32_t kEmpty = -3;
            // Values below this have places of their own (a quarter MiB at the most).
            static constexpr uint64_t kDirectValues = uint64_t(64) * 1024;
            // What each small value found, kMemoUnknown where none is kept.
            std::vector<int32_t> Direct;
            std::vector<uint64_t> Values;
            std::vector<int32_t> Found;
            // Values kept in all, and of them by hash.
            size_t Count = 0;
            size_t Hashed = 0;
            int Shift = 64;
            // What the value found, kMemoUnknown when it is not kept.
            int32_t Find(uint64_t value) const noexcept {
                if (value < Direct.size()) return Direct[size_t(value)];
                return Hashed == 0 ? kMemoUnknown : FindHashed(value);
            }
            void Insert(uint64_t value, int32_t found);
            void Clear() noexcept;
            void Release() noexcept;

          private:
            size_t PlaceOf(uint64_t value) const noexcept;
            int32_t FindHashed(uint64_t value) const noexcept;
            // False where the value is kept already.
            bool InsertHashed(uint64_t value, int32_t found);
            void Grow();
        };
        TValueSlots Slots;
        std::vector<uint8_t> Records;
        // Lookups and hits since the memo filled up: a memo that rarely helps stops being
        // asked.
        int64_t LookupsWhenFull = 0;
        int64_t HitsWhenFull = 0;
    };
    // Whether the memo may serve this seek: a unique key read in a canned row walk.
    void StartMemo();
    void DropMemo() noexcept;
    // The memo's answer for the current value (the field's stored bytes, zeros after them
    // to eight), the memo dropped first when the target changed.
    void LookUpMemo(const uint8_t* bytes);
    void KeepInMemo(std::span<const uint8_t> buffer, bool found);
    bool MemoFull() const noexcept;
    // Whether the condition and the target's cursor allow the key range form; when they
    // do, the cursor is on the index that serves it.
    bool PlanKeySeek();
    // Whether the first range shows ranges so large that reading the target in its own
    // order under the filter costs less.
    bool RangesTooLarge() const;
    bool StandsBelowRange() const;
    // The current range as the target's run of keys read ahead tells it: 1 (its first
    // record copied into the buffer), 0 (no record), -1 (not the run's to tell).
    int RangeFromRun(std::span<uint8_t> buffer);
    bool SeekInRange(std::span<uint8_t> buffer);
    void ApplyKeySeek();
    // ApplyFilter at the first owner row, and wherever the link serves no key range: the
    // key range planned, else the filter built and installed.
    [[gnu::noinline]] void ApplyFirstFilter();
    // The range's first record read from the target, and what it found kept in the memo.
    [[gnu::noinline]] bool SeekAndKeep(std::span<uint8_t> buffer);
    // A lookup of a full memo counted: false when the memo rarely helps and is given up.
    [[gnu::noinline]] bool KeepsAskingFullMemo(int32_t found) noexcept;
    // The column's value where the record buffer's place cannot tell it: read in place
    // or into a copy; null for NULL.
    const uint8_t* ReadSeekValue();
    void EncodeRange();
    void EndKeySeek() noexcept;
    TKeySeek seek_;
    TLookupMemo memo_;
};

}  // namespace ostrim
