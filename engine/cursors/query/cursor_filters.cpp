// The cursor's record filters: the list, its activation, the filter bitmaps and the visible
// set built from them, and the record-by-record evaluation the optimiser falls back to.
//
// A filter's bitmap holds the records it accepts among its candidates (the live records in
// the range, and the earlier filters' records for one that builds on them). Building one
// runs inside a positioning step: a record or page read that reports a reload leaves the
// step with the restart flag set and the whole build starts over.
#include <algorithm>
#include <cstring>
#include <exception>

#include "all_steps.h"
#include "data_cursor.h"
#include "engine_error.h"
#include "expression_folding.h"
#include "field_types.h"
#include "filter_plan.h"
#include "filter_text.h"
#include "operator_eval.h"
#include "remote_protocol.h"

namespace ostrim {
namespace {

// Slot size recorded for a BLOB field in place of its physical size. A BLOB slot is never InPlace,
// so the in-place readers do not hand this size out.
constexpr size_t kBlobHandleSize = 4;

// Columns by name among the table's fields.
class TFilterBinder final : public ColumnBinder {
  public:
    TFilterBinder(const TDataFile& file, ExpressionCursor& cursor) : file_(file), cursor_(cursor) {}
    // An unknown name returns false before the token is touched. On success the token carries all
    // that later steps need, and evaluation finds the column by FieldNumber, no longer by name.
    bool BindColumn(TExpToken& column) override {
        FieldDescriptor d;
        if (!file_.FindFieldDescriptorByName(column.ColumnName, d)) return false;
        column.FieldNumber = d.FieldNumber();
        // The text-search functions over the column ask the cursor for the table's rules.
        column.Cursor = &cursor_;
        column.TableName.clear();
        column.DataType = d.DataType();
        column.SubType = d.SubType();
        column.SetDataSize(d.PhysicalSize());
        column.Scale = d.PhysicalDecimals();
        return true;
    }

  private:
    const TDataFile& file_;
    ExpressionCursor& cursor_;
};

}  // namespace

// Values where they stand in the record for every field with a has-value byte; BLOB and
// auto-increment fields go through the cursor.
class TFilterColumnReader final : public ColumnValueReader {
  public:
    explicit TFilterColumnReader(TDataCursor& cursor) : cursor_(cursor) {}

    void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) override {
        cursor_.GetFilterColumnValue(record, column, result);
    }
    bool ReadColumnInPlace(const TExpToken& column, const uint8_t* record,
                           TOperandValue& value) override {
        const TSlot* s = SlotOf(column);
        if (!s || !s->InPlace) return false;
        // The has-value byte stands at the field's offset and the value right after it. With
        // Offset 20 and Size 4, byte 20 is the flag (0 means null) and bytes 21 to 24 are the
        // value.
        value.IsNull = record[s->Offset] == 0;
        value.Bytes = {record + s->Offset + 1, s->Size};
        return true;
    }
    bool ColumnPlace(const TExpToken& column, TColumnPlace& place) override {
        const TSlot* s = SlotOf(column);
        if (!s || !s->InPlace) return false;
        // These are positions within a record, not addresses, so one answer serves every record of
        // the table.
        place = {s->Offset, s->Offset + 1u, s->Size};
        return true;
    }

    // One entry per field number. Numbers that no field uses leave gaps in the vector, and Known
    // stays false there so that SlotOf can refuse them.
    struct TSlot {
        bool Known = false;
        bool InPlace = false;
        uint32_t Offset = 0;
        uint32_t Size = 0;
        FieldDescriptor Field;
    };
    // The returned pointer leads into slots_, so it holds only until the cursor's table changes
    // and Load fills the vector again.
    const TSlot* SlotOf(const TExpToken& column) {
        Load();
        if (column.FieldNumber >= slots_.size() || !slots_[column.FieldNumber].Known)
            return nullptr;
        return &slots_[column.FieldNumber];
    }

  private:
    // The map is kept per table and rebuilt only when the cursor's table pointer differs from the
    // one it was loaded for. Without a table it stays empty, and every lookup then returns null.
    void Load() {
        TDataTable* table = cursor_.GetTable();
        if (table == loadedFor_) return;
        slots_.clear();
        loadedFor_ = table;
        if (!table) return;
        const TDataFile& file = cursor_.TableDataFile();
        const uint32_t recordSize = file.GetRecordSize();
        for (int p = 1; p <= file.GetFieldCount(); ++p) {
            const FieldDescriptor& d = file.GetFieldDescriptor(p);
            // Fields are visited by position but stored by field number, so the vector grows on
            // demand: field number 7 needs 8 entries. The reference below is taken after the
            // resize, which may move the entries.
            if (d.FieldNumber() >= slots_.size()) slots_.resize(d.FieldNumber() + 1u);
            TSlot& s = slots_[d.FieldNumber()];
            s.Known = true;
            s.Field = d;
            s.Offset = d.Offset();
            s.Size = d.DataType() == ftBlob ? uint32_t(kBlobHandleSize) : d.PhysicalSize();
            // A field is read in place only if its flag byte lies past the record header and its
            // value ends within the record. With a record of 100 bytes, offset 90 and size 9 just
            // fit (90 + 1 + 9 = 100), while size 10 does not.
            s.InPlace = d.DataType() != ftBlob && !d.IsAutoInc() && s.Offset >= kRecordHeaderSize &&
                        s.Offset + 1 + s.Size <= recordSize;
        }
    }

    TDataCursor& cursor_;
    TDataTable* loadedFor_ = nullptr;
    std::vector<TSlot> slots_;
};

// ---- TFilter ------------------------------------------------------------------------------

TFilter::TFilter(TDataCursor& cursor, TExpToken* expression, bool ownsExpression,
                 bool restrictToEarlier, bool estimateCounts, bool costBased, void* callbackOwner,
                 TFilterCallback callback)
    : cursor_(cursor),
      restrictToEarlier_(restrictToEarlier),
      estimateCounts_(estimateCounts),
      costBased_(costBased) {
    // The expression decides the kind: when there is one, the callback arguments are ignored.
    if (!expression) {
        isCallback_ = true;
        callbackOwner_ = callbackOwner;
        callback_ = std::move(callback);
    } else {
        expression_ = expression;
        ownsExpression_ = ownsExpression;
    }
    // The destructor does not run for an object whose constructor throws, so an owned tree has to
    // be freed here. A remote cursor skips the whole block and leaves bitmap_ null.
    try {
        if (!cursor.IsRemote()) {
            if (expression_) {
                const bool costCheck =
                    costBased && cursor.IsSQLInternal() && !cursor.IsQueryResult();
                optimizeLevel_ = cursor.OptimizeExpression(*expression_, estimateCounts, costCheck);
                cursor.ReorderAndChain(*expression_);
            }
            bitmap_ = AllocRecordsBitmap();
        }
    } catch (...) {
        FreeExpression();
        throw;
    }
}

TFilter::~TFilter() {
    evaluators_.clear();
    FreeExpression();
}

// The evaluators go first because they are built over the tree's nodes and found by node address;
// one left behind could match a new node placed at the same address. A borrowed tree is only
// forgotten. Afterwards expression_ is null, so a second call does nothing.
void TFilter::FreeExpression() noexcept {
    evaluators_.clear();
    if (ownsExpression_ && expression_) ::ostrim::FreeExpression(expression_);
    expression_ = nullptr;
    ownsExpression_ = false;
}

// Nodes are matched by address, not by content. Each evaluator sits behind its own unique_ptr, so
// a returned reference survives growth of the vector, but not FreeExpression.
FilterEvaluator& TFilter::EvaluatorFor(const TExpToken& node) {
    for (auto& [tree, evaluator] : evaluators_)
        if (tree == &node) return *evaluator;
    evaluators_.emplace_back(&node, std::make_unique<FilterEvaluator>(
                                        node, &cursor_.FilterColumnReader(), cursor_.GetLocale()));
    return *evaluators_.back().second;
}

// BuildOneFilter must have filled the bitmap with the candidates first, since both branches work
// in eocAnd mode and start from the bits already set. The null node tells the scan to put each
// record to the whole filter, which is how a callback gets called.
void TFilter::Evaluate() {
    if (isCallback_) {
        optimizeLevel_ = 0;
        cursor_.ScanFilterRecords(*this, *bitmap_, nullptr, eocAnd);
    } else {
        cursor_.OptimizeFilter(*this, *bitmap_, *expression_, eocAnd);
    }
}

// Only the filter's own test is applied here; UpdateVisibleForRecord keeps the range and live bits
// in bitmaps of their own.
void TFilter::UpdateRecord(int32_t n, const uint8_t* record) {
    if (bitmap_->Size() < n) bitmap_->SetSize(n);
    // Clear until the record is known to pass: an evaluation that fails hides it.
    bitmap_->Exclude(n);
    if (Accepts(record, n)) bitmap_->Include(n);
}

void TFilter::ExcludeRecord(int32_t n) noexcept {
    if (bitmap_) bitmap_->Exclude(n);
}

// Ownership is taken before the optimiser runs, so the new tree is freed with the filter even if
// that call throws. A callback filter becomes an expression filter. The bitmap still reflects the
// old condition until the caller rebuilds it, as SetFilterOptimizer does.
void TFilter::ReplaceExpression(TExpToken* tree) {
    FreeExpression();
    expression_ = tree;
    ownsExpression_ = true;
    isCallback_ = false;
    optimizeLevel_ = cursor_.OptimizeExpression(*expression_, false, false);
}

bool TFilter::Accepts(const uint8_t* record, int32_t recordNumber) {
    if (!isCallback_) return EvaluatorFor(*expression_).Holds(record);
    try {
        return callback_(callbackOwner_, cursor_, record, recordNumber) != 0;
    } catch (const EOSTRIMEngineError&) {
        // Caught ahead of the other handlers so that an engine error keeps its own code instead of
        // being wrapped as an invalid filter.
        throw;
    } catch (const std::exception& e) {
        RaiseEngineError(
            OSTRIM_INVALIDFILTER,
            {.DatabaseName = cursor_.GetDirectoryText(),
             .TableName = cursor_.GetTableName(),
             .Message = ShortString(std::string("record filter failed: ") + e.what())});
    } catch (...) {
        RaiseEngineError(OSTRIM_INVALIDFILTER, {.DatabaseName = cursor_.GetDirectoryText(),
                                                .TableName = cursor_.GetTableName(),
                                                .Message = "record filter failed"});
    }
}

// ---- the list -----------------------------------------------------------------------------

namespace {

// A copied tree's column nodes still name the source cursor; the copy answers for its own.
void PointColumnsAt(TExpToken* node, ExpressionCursor* from, ExpressionCursor* to) noexcept {
    // The loop follows Left and recursion covers Right and the arguments, so a long left-leaning
    // chain of conditions does not deepen the stack. Nodes that name another cursor, or none, stay
    // as they are.
    for (; node; node = node->Left) {
        if (node->Cursor == from) node->Cursor = to;
        PointColumnsAt(node->Right, from, to);
        for (TExpToken* argument : node->Arguments) PointColumnsAt(argument, from, to);
    }
}

}  // namespace

void TDataCursor::CopyFiltersTo(TDataCursor& clone) const {
    // In list order with their options, so that restrictions to earlier filters stay
    // restrictions to the same filters.
    for (const std::unique_ptr<TFilter>& f : filters_) {
        // The two text options are not carried over: they were applied when the source's text was
        // prepared, and the copy starts from that prepared tree.
        const TFilterOptions options{.RestrictToEarlier = f->RestrictsToEarlier(),
                                     .EstimateCounts = f->EstimatesCounts(),
                                     .CostBased = f->IsCostBased()};
        TFilter* copy = nullptr;
        if (f->IsCallback()) {
            copy = clone.AddFilter(f->CallbackOwner(), f->Callback(), options);
        } else {
            ExpressionTree tree = CloneExpression(f->Expression());
            // The const_cast gives only an address to compare with; the source cursor is not
            // changed through it.
            PointColumnsAt(tree.Get(), const_cast<TDataCursor*>(this), &clone);
            copy = clone.AddFilter(nullptr, std::nullopt, tree.Release(), true, nullptr, options);
        }
        // Activating in list order means that a filter restricting to earlier ones finds their
        // bitmaps already built.
        if (f->IsActive()) clone.ActivateFilter(copy);
    }
}

void TDataCursor::RaiseFilterError(std::string_view context) const {
    RaiseEngineError(
        OSTRIM_INVALIDFILTER,
        {.DatabaseName = GetDirectoryText(), .TableName = tableName_, .Message = context});
}

// Only addresses are compared and the argument is never dereferenced, so a pointer to a filter
// already dropped is simply not found.
TFilter* TDataCursor::FindFilter(const TFilter* filter) const noexcept {
    for (const std::unique_ptr<TFilter>& f : filters_)
        if (f.get() == filter) return f.get();
    return nullptr;
}

// Made on first use and then shared by all filters of the cursor, so the field map is loaded once
// per table and not once per filter.
ColumnValueReader& TDataCursor::FilterColumnReader() {
    if (!filterReader_) filterReader_ = std::make_unique<TFilterColumnReader>(*this);
    return *filterReader_;
}

ExpressionTree TDataCursor::ParseFilter(std::string_view text) {
    return ParseFilterText(text, {OSTRIM_INVALIDFILTER, GetDirectoryText(), tableName_});
}

void TDataCursor::CheckFilter(TExpToken& tree) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    TFilterBinder binder(TableDataFile(), *this);
    CheckFilterTree(tree, &binder, {OSTRIM_INVALIDFILTER, GetDirectoryText(), tableName_});
}

void TDataCursor::NormalizeFilterComparison(TExpToken& node) {
    // Looks through unary operators to a single comparison at the top of the tree; comparisons
    // below an AND or OR are not reached. A filter such as 5 < Qty is handed to ReverseComparison
    // to bring the column to the left, while Qty > 5 and a comparison of two columns stay as
    // written.
    TExpToken* at = &node;
    while (at->Kind == enkUnary && at->Left) at = at->Left;
    // The range test relies on the comparison codes lying side by side from eocEqual to
    // eocLessOrEqual.
    if (at->Kind != enkBinary || at->Code < eocEqual || at->Code > eocLessOrEqual) return;
    if (!at->Left || !at->Right) return;
    if (!ContainsColumnReference(at->Left) && ContainsColumnReference(at->Right))
        ReverseComparison(*at);
}

TFilter* TDataCursor::AddFilter(void* owner, std::optional<std::string_view> text, TExpToken* tree,
                                bool ownsTree, TFilterCallback callback,
                                const TFilterOptions& options) {
    // Holds an owned tree from the start, so the checks below can raise without leaking it. With a
    // text the tree argument is not used.
    ExpressionTree given(ownsTree && !text ? tree : nullptr);
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (filters_.size() >= kMaxFilters) RaiseCursorError(OSTRIM_INTERNALLIMIT);
    if (IsRemote())
        return AddFilterRemote(owner, text, ownsTree && !text ? given.Release() : tree, ownsTree,
                               std::move(callback), options);
    TExpToken* expression = nullptr;
    bool owns = false;
    if (text) {
        // The order matters: CheckFilter binds the names to fields, the comparison is then turned
        // round, and only then is the tree prepared with the text options. The parsed tree is
        // freed at the end of this block and the prepared one goes to the filter.
        ExpressionTree parsed = ParseFilter(*text);
        CheckFilter(*parsed);
        NormalizeFilterComparison(*parsed);
        ExpressionTree prepared = PrepareExpression(*parsed, &FilterColumnReader(),
                                                    {.NoPartialCompare = options.NoPartialCompare,
                                                     .CaseInsensitive = options.CaseInsensitive},
                                                    locale_);
        expression = prepared.Release();
        owns = true;
    } else if (tree) {
        // A tree handed in is used as it is, without binding, checking or preparing, so the caller
        // must supply one that is ready. If it is borrowed, it must outlive the filter.
        expression = ownsTree ? given.Release() : tree;
        owns = ownsTree;
    } else if (!callback) {
        RaiseFilterError("filter expression is invalid");
    }
    // The filter owns an owned expression from here, also when it fails to construct.
    auto filter = std::make_unique<TFilter>(*this, expression, owns, options.RestrictToEarlier,
                                            options.EstimateCounts, options.CostBased, owner,
                                            expression ? nullptr : std::move(callback));
    return InsertFilter(std::move(filter));
}

TFilter* TDataCursor::InsertFilter(std::unique_ptr<TFilter> filter) {
    // Taken before the move below empties the pointer. The new filter is inactive and changes
    // nothing in the visible set until ActivateFilter.
    TFilter* made = filter.get();
    // The filters that restrict to the earlier ones stay behind all the others.
    auto at = filters_.end();
    // A filter that stands alone goes in front of the first restricting one: adding S3 to S1, S2,
    // R1 gives S1, S2, S3, R1. BuildOneFilter depends on this order, as it takes a lower index to
    // mean earlier.
    if (!filter->RestrictsToEarlier())
        at = std::find_if(filters_.begin(), filters_.end(), [](const std::unique_ptr<TFilter>& f) {
            return f->RestrictsToEarlier();
        });
    filters_.insert(at, std::move(filter));
    return made;
}

// Null drops every filter. A dropped filter is destroyed here, so the caller's pointer to it must
// not be used again.
void TDataCursor::DropFilter(TFilter* filter) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (filter && !FindFilter(filter)) RaiseCursorError(OSTRIM_NOSUCHFILTER);
    if (IsRemote()) return ChangeFilterRemote(REQUEST_DROPFILTER, filter);
    if (filter) {
        std::erase_if(filters_,
                      [&](const std::unique_ptr<TFilter>& f) { return f.get() == filter; });
    } else {
        filters_.clear();
    }
    UpdateNavigationFlag();
    InFilterReadBracket([&] {
        CombineVisibleSet();
        Reposition();
    });
}

void TDataCursor::ActivateFilter(TFilter* filter) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (filter && !FindFilter(filter)) RaiseCursorError(OSTRIM_NOSUCHFILTER);
    if (IsRemote()) return ChangeFilterRemote(REQUEST_ACTIVATEFILTER, filter);
    // Remembers only the filters this call switched on, so that undoing a failure leaves those
    // that were active before untouched.
    std::vector<TFilter*> activated;
    for (const std::unique_ptr<TFilter>& f : filters_) {
        if ((filter && f.get() != filter) || f->IsActive()) continue;
        f->Activate();
        activated.push_back(f.get());
    }
    UpdateNavigationFlag();
    try {
        // A named filter is rebuilt even if it was already active. Null rebuilds the bitmaps of
        // all active filters.
        InFilterReadBracket([&] {
            if (filter)
                RebuildFilterBitmap(*filter);
            else
                RebuildVisibleSet();
            CombineVisibleSet();
            Reposition();
        });
    } catch (...) {
        // A filter whose bitmap could not be built takes no part: the cursor goes on as it
        // was before the call.
        for (TFilter* f : activated) f->Deactivate();
        // The flag was computed with the failed filters counted as active, so it has to be worked
        // out again before the visible set is combined.
        UpdateNavigationFlag();
        try {
            InFilterReadBracket([&] {
                CombineVisibleSet();
                Reposition();
            });
        } catch (...) {
            // The build's failure is the one to report.
        }
        throw;
    }
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (filter && !FindFilter(filter)) RaiseCursorError(OSTRIM_NOSUCHFILTER);
    if (IsRemote()) return ChangeFilterRemote(REQUEST_DEACTIVATEFILTER, filter);
    // The bitmap stays allocated but gets no further updates while the filter is inactive;
    // ActivateFilter builds it afresh.
    for (const std::unique_ptr<TFilter>& f : filters_)
        if (!filter || f.get() == filter) f->Deactivate();
    UpdateNavigationFlag();
    InFilterReadBracket([&] {
        CombineVisibleSet();
        Reposition();
    });
}

void TDataCursor::SetFilterOptimizer(TExpToken* tree, TFilter* filter) {
    if (!tree) return;
    // Owned from entry, so each error raised below frees the tree. Ownership passes on only once
    // the filter is known to be active and the cursor local.
    ExpressionTree given(tree);
    CheckOpenFor(OSTRIM_FILENOACCESS);
    TFilter* found = FindFilter(filter);
    if (!found || !found->IsActive()) RaiseCursorError(OSTRIM_NOSUCHFILTER);
    if (IsRemote()) RaiseRemoteUnavailable();
    found->ReplaceExpression(given.Release());
    InFilterReadBracket([&] {
        RebuildFilterBitmap(*found);
        CombineVisibleSet();
        Reposition();
    });
}

// ---- the visible set ----------------------------------------------------------------------

void TDataCursor::UpdateBitmapNavigation() noexcept {
    // Bitmaps are needed in record order or as soon as one filter is active; otherwise
    // UpdateNavigationFlag empties them.
    bool anyActive = false;
    for (const std::unique_ptr<TFilter>& f : filters_) anyActive = anyActive || f->IsActive();
    bitmapNavigation_ = IsRecordOrder() || anyActive;
}

void TDataCursor::UpdateNavigationFlag() {
    DropListedKeys();
    UpdateBitmapNavigation();
    if (bitmapNavigation_ || IsRemote()) return;
    // Size 0 doubles as the mark for a set that is not built: RebuildFilterBitmap then does a full
    // rebuild, and ExcludeRecordFromVisible has nothing to clear.
    for (TRecordsBitmapRef* b : {&rangeBitmap_, &liveBitmap_, &visibleBitmap_})
        if (*b) (*b)->SetSize(0);
}

// Expects the live and range bitmaps to be current, and runs inside a NavigateStep. It first
// gathers the candidates, then lets Evaluate strike out those that fail. With live records 1, 2,
// 3, 5 and range records 2, 3, 4, the filter tests only 2 and 3.
void TDataCursor::BuildOneFilter(size_t index) {
    TFilter& filter = *filters_[index];
    TRecordsBitmap& bitmap = *filter.Bitmap();
    bitmap.Assign(*liveBitmap_);
    if (rangeActive_) bitmap.AndWith(*rangeBitmap_);
    // At optimise level 2 even a restricting filter starts from all live records in the range.
    // Otherwise the bitmaps of the active filters before it must already be complete, hence the
    // ascending order in RebuildVisibleSet.
    if (filter.OptimizeLevel() != 2 && filter.RestrictsToEarlier()) {
        for (size_t i = 0; i < index; ++i)
            if (filters_[i]->IsActive()) bitmap.AndWith(*filters_[i]->Bitmap());
    }
    filter.Evaluate();
}

namespace {
// Clears the flag on every way out, exceptions included. It sets false rather than the former
// value, so users must test the flag before taking the guard.
struct TFlagGuard {
    bool& Flag;
    explicit TFlagGuard(bool& flag) : Flag(flag) { Flag = true; }
    ~TFlagGuard() { Flag = false; }
};
}  // namespace

void TDataCursor::RebuildVisibleSet() {
    // A build can run a callback that is given this cursor; a rebuild requested from there returns
    // at once instead of overwriting bitmaps in use.
    if (rebuildingFilters_) return;
    TFlagGuard guard(rebuildingFilters_);
    // The step may run more than once, so it begins again from the live set and relies on nothing
    // left by an earlier attempt.
    NavigateStep([&] {
        BuildLiveSet();
        BuildRangeSet();
        if (resyncPending_ || !bitmapNavigation_) return;
        const int32_t physical = GetPhysicalRecordCount();
        // Only the size is set here; the bits come from CombineVisibleSet, which callers run
        // afterwards.
        visibleBitmap_->SetSize(physical);
        for (size_t i = 0; i < filters_.size(); ++i) {
            if (!filters_[i]->IsActive()) continue;
            if (physical == 0) {
                filters_[i]->Bitmap()->SetSize(0);
                continue;
            }
            BuildOneFilter(i);
            // Stops before a later filter can build on a bitmap that was left half done.
            if (resyncPending_) return;
        }
    });
}

void TDataCursor::RebuildFilterBitmap(TFilter& filter) {
    if (rebuildingFilters_ || !filter.IsActive()) return;
    if (visibleBitmap_->Size() == 0) return RebuildVisibleSet();
    TFlagGuard guard(rebuildingFilters_);
    NavigateStep([&] {
        BuildLiveSet();
        BuildRangeSet();
        if (resyncPending_) return;
        visibleBitmap_->SetSize(GetPhysicalRecordCount());
        // The position is needed, not just the filter, because BuildOneFilter uses it to tell
        // which filters come earlier. The other filters' bitmaps are taken as they stand.
        for (size_t i = 0; i < filters_.size(); ++i)
            if (filters_[i].get() == &filter) BuildOneFilter(i);
    });
}

// Brings the range, live and filter bitmaps in line with one written record. Of the visible bitmap
// only the size is adjusted, so record n's own bit there is not decided here.
void TDataCursor::UpdateVisibleForRecord(int32_t n, const uint8_t* record) {
    DropListedKeys();
    if (!bitmapNavigation_ || IsRemote()) return;
    const int32_t physical = GetPhysicalRecordCount();
    visibleBitmap_->SetSize(physical);
    if (physical == 0) {
        rangeBitmap_->SetSize(0);
        liveBitmap_->SetSize(0);
        return;
    }
    if (rangeActive_) {
        rangeBitmap_->SetSize(physical);
        // Whether the record is in the range is decided from a key built out of the bytes just
        // written, so an edit that changes the key can move the record in or out.
        std::array<uint8_t, kMaxKeySize> key{};
        keyState_.BuildKey(record, key.data());
        if (!BelowRangeStart(key.data()) && !AboveRangeEnd(key.data()))
            rangeBitmap_->Include(n);
        else
            rangeBitmap_->Exclude(n);
    } else {
        rangeBitmap_->SetSize(0);
    }
    liveBitmap_->SetSize(physical);
    liveBitmap_->Include(n);
    for (const std::unique_ptr<TFilter>& f : filters_)
        if (f->IsActive()) f->UpdateRecord(n, record);
}

void TDataCursor::ExcludeRecordFromVisible(int32_t n) {
    DropListedKeys();
    if (!bitmapNavigation_ || IsRemote() || visibleBitmap_->Size() == 0) return;
    if (rangeActive_) rangeBitmap_->Exclude(n);
    liveBitmap_->Exclude(n);
    for (const std::unique_ptr<TFilter>& f : filters_)
        if (f->IsActive()) f->ExcludeRecord(n);
    // The count drops only if the bit was set, so excluding the same record twice counts once:
    // from 8 it goes to 7 and stays there.
    if (visibleBitmap_->IsSet(n)) {
        visibleBitmap_->Exclude(n);
        if (filteredCount_ > 0) --filteredCount_;
    }
}

// ---- evaluation ---------------------------------------------------------------------------

void TDataCursor::ScanFilterRecords(TFilter& filter, TRecordsBitmap& bitmap, const TExpToken* node,
                                    uint8_t mode) {
    // Tests one record and clears its bit if it fails; it never sets a bit. False means the read
    // failed, and with resyncPending_ set the scan ends and its partial bitmap is thrown away by
    // the restart.
    const auto visit = [&](int32_t n, bool skipDeleted) {
        const TTableRecordHold r = ReadTableRecord(n);
        if (!r) {
            resyncPending_ = true;
            return false;
        }
        if (skipDeleted && r->IsDeleted()) return true;
        if (!EvaluateFilterRecord(filter, node, r->GetData(), n)) bitmap.Exclude(n);
        return true;
    };
    // In this mode only the records already set are read, so a narrow candidate set makes a cheap
    // scan. With bits 2, 5 and 9 set there are three reads, and if 5 fails, 2 and 9 remain.
    // Clearing the current bit does not disturb the walk, which only moves forward.
    if (mode == eocAnd) {
        int32_t position = 0, counter = 0;
        while (bitmap.SkipForward(position, 1, counter))
            if (!visit(position, false)) return;
        return;
    }
    // In the other modes the earlier bits are discarded and every record number is visited. A
    // deleted record is passed over untested and keeps its set bit.
    bitmap.SetAll();
    const int32_t size = bitmap.Size();
    for (int32_t n = 1; n <= size; ++n)
        if (!visit(n, true)) return;
}

bool TDataCursor::EvaluateFilterRecord(TFilter& filter, const TExpToken* node,
                                       const uint8_t* record, int32_t recordNumber) {
    // Null stands for the whole filter, callback included; a node asks for that subtree alone.
    if (!node) return filter.Accepts(record, recordNumber);
    return filter.EvaluatorFor(*node).Holds(record);
}

void TDataCursor::GetFilterColumnValue(const uint8_t* record, const TExpToken& column,
                                       TExpToken& result) {
    auto& reader = static_cast<TFilterColumnReader&>(FilterColumnReader());
    const TFilterColumnReader::TSlot* slot = reader.SlotOf(column);
    // Raises for a column the table does not have, so the slot can be dereferenced below.
    if (!slot) CheckErrorWithField(OSTRIM_INVALIDFLDTYPE, column.ColumnName);
    const FieldDescriptor& field = slot->Field;
    if (field.DataType() != ftBlob) {
        const size_t size = field.DataType() == ftBlob ? 0 : field.PhysicalSize();
        result.SetDataSize(int32_t(size));
        const bool isNull = GetFieldValueByNumber(
            field.FieldNumber(), std::span<const uint8_t>(record, TableRecordSize()),
            std::span<uint8_t>(result.Value(), size));
        result.IsNull = isNull ? 1 : 0;
        // Strings are cut to their text plus one zero byte. In a field of 20 bytes, Oslo has
        // length 4 and gets data size 5. Text that fills all 20 bytes keeps size 20 and has no
        // terminator.
        if (field.DataType() == ftString) {
            const auto* at = result.Value();
            const size_t length = strnlen(reinterpret_cast<const char*>(at), size);
            result.SetDataSize(int32_t(std::min(length + 1, size)));
            if (length < size) result.Value()[length] = 0;
        }
        return;
    }
    const bool memo = field.SubType() == fstMemo;
    // A null memo still yields a valid empty text of one zero byte, and other BLOBs yield size 0.
    // Nothing is opened, so nothing needs freeing.
    if (record[field.Offset()] == 0) {
        result.SetDataSize(memo ? 1 : 0);
        if (memo) result.Value()[0] = 0;
        result.IsNull = 1;
        return;
    }
    // Opening writes a handle into the record: into a copy, never the table's record.
    filterRecordCopy_.assign(record, record + TableRecordSize());
    // Open, read and free must all be given this same copy, because the handle written by the open
    // lives in it. A failed open raises before the try block, so no free is attempted.
    const std::span<uint8_t> copy(filterRecordCopy_);
    const int number = field.FieldNumber();
    int32_t size = 0;
    CheckErrorWithField(OpenBlob(number, copy, TBlobOpenMode::Read, true, true, size),
                        field.Name());
    uint16_t code = 0;
    try {
        // Computed in 64 bits so that the memo's extra byte cannot overflow: a memo of 2147483647
        // bytes needs 2147483648 and is refused, while another BLOB of that size passes the check.
        const int64_t room = int64_t(size) + (memo ? 1 : 0);
        if (room > INT32_MAX) CheckErrorWithField(OSTRIM_INVALIDBLOBLEN, field.Name());
        result.SetDataSize(int32_t(room));
        int32_t read = 0;
        // The code is kept rather than raised at once, so that the BLOB is freed first.
        code = GetBlob(number, copy, 0, std::span<uint8_t>(result.Value(), size_t(size)), size,
                       read, true);
        if (memo) result.Value()[size] = 0;
        result.IsNull = 0;
    } catch (...) {
        try {
            (void)FreeBlob(number, copy, true, true);
        } catch (...) {
            // The failure that ended the read is the one to report.
        }
        throw;
    }
    const uint16_t freed = FreeBlob(number, copy, true, true);
    // An error from the read takes precedence; the one from freeing is reported only if the read
    // succeeded.
    CheckErrorWithField(code ? code : freed, field.Name());
}

}  // namespace ostrim
