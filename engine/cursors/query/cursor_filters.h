// A cursor's record filters: a boolean expression over the record's fields or a callback of
// the owning component, each with the bitmap of the records it accepts. The cursor owns its
// filters (at most kMaxFilters) and keeps them in evaluation order; active ones restrict
// the visible set, and their bitmaps follow the cursor's own edits record by record.
//
// Thread contract: a filter belongs to its cursor and runs on the cursor's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "exp_token.h"
#include "records_bitmap.h"

namespace ostrim {

class TDataCursor;
class FilterEvaluator;
class ColumnValueReader;

// Called with the owner given at AddFilter, the cursor, the record's bytes and its number;
// nonzero keeps the record. It may throw: the filter's build then fails with that error (an
// exception that is no engine error becomes 10051) and the cursor stays usable.
using TFilterCallback = std::function<uint8_t(void* owner, TDataCursor& cursor,
                                              const uint8_t* record, int32_t recordNumber)>;

struct TFilterOptions {
    // The filter looks only at the records the active filters before it accept; such
    // filters go after those that stand alone.
    bool RestrictToEarlier = false;
    bool EstimateCounts = false;
    bool CostBased = false;
    // Applied when the filter is a text.
    bool CaseInsensitive = false;
    bool NoPartialCompare = false;
};

class TFilter {
  public:
    // An expression filter (tree, owned when ownsExpression) or a callback filter (tree
    // null). The optimiser annotates the tree at once on a local cursor.
    TFilter(TDataCursor& cursor, TExpToken* expression, bool ownsExpression, bool restrictToEarlier,
            bool estimateCounts, bool costBased, void* callbackOwner, TFilterCallback callback);
    ~TFilter();
    TFilter(const TFilter&) = delete;
    TFilter& operator=(const TFilter&) = delete;

    void Activate() noexcept { active_ = true; }
    void Deactivate() noexcept { active_ = false; }
    // Narrows the bitmap, which holds the candidates, to the records the filter accepts.
    void Evaluate();
    // Record n was written: its bit follows the record.
    void UpdateRecord(int32_t n, const uint8_t* record);
    void ExcludeRecord(int32_t n) noexcept;
    // The filter takes the tree (which it then owns) in place of its expression.
    void ReplaceExpression(TExpToken* tree);

    // Whether the record passes; false clears nothing. The prepared tree runs through the
    // compiled plan where it compiles, else through the reusable evaluator.
    bool Accepts(const uint8_t* record, int32_t recordNumber);

    TDataCursor& Cursor() const noexcept { return cursor_; }
    const TExpToken* Expression() const noexcept { return expression_; }
    TExpToken* MutableExpression() noexcept { return expression_; }
    bool IsCallback() const noexcept { return isCallback_; }
    void* CallbackOwner() const noexcept { return callbackOwner_; }
    const TFilterCallback& Callback() const noexcept { return callback_; }
    bool IsActive() const noexcept { return active_; }
    uint8_t OptimizeLevel() const noexcept { return optimizeLevel_; }
    void SetOptimizeLevel(uint8_t level) noexcept { optimizeLevel_ = level; }
    bool RestrictsToEarlier() const noexcept { return restrictToEarlier_; }
    bool EstimatesCounts() const noexcept { return estimateCounts_; }
    bool IsCostBased() const noexcept { return costBased_; }
    uint32_t RemoteHandle() const noexcept { return remoteHandle_; }
    void SetRemoteHandle(uint32_t handle) noexcept { remoteHandle_ = handle; }
    // Null on a remote cursor.
    TRecordsBitmap* Bitmap() const noexcept { return bitmap_.get(); }

  private:
    void FreeExpression() noexcept;

  public:
    // The evaluator of a node of the expression, made on first use and kept for the next
    // records (the optimiser scans subtrees too).
    FilterEvaluator& EvaluatorFor(const TExpToken& node);

  private:
    TDataCursor& cursor_;
    bool ownsExpression_ = false;
    TExpToken* expression_ = nullptr;
    void* callbackOwner_ = nullptr;
    TFilterCallback callback_;
    TRecordsBitmapRef bitmap_;
    bool active_ = false;
    bool isCallback_ = false;
    uint8_t optimizeLevel_ = 0;
    bool restrictToEarlier_ = false;
    bool estimateCounts_ = false;
    bool costBased_ = false;
    uint32_t remoteHandle_ = 0;
    std::vector<std::pair<const TExpToken*, std::unique_ptr<FilterEvaluator>>> evaluators_;
};

}  // namespace ostrim
