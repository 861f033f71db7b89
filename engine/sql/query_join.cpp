// Join links and the nested-loop iteration over a tree of them: each source reads its own
// cursor, and for every row it lands on positions the targets of its links on their first
// match; the next combination is found by advancing the last link that still has one.
#include "query_join.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "cursor_filters.h"
#include "data_cursor.h"
#include "data_query.h"
#include "data_session.h"
#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "field_descriptor.h"
#include "field_types.h"
#include "filter_plan.h"
#include "index_keys.h"
#include "little_endian.h"
#include "nw_assert.h"
#include "operator_eval.h"
#include "sortable_key.h"
#include "source_table.h"

namespace ostrim {

namespace {

bool IsComparison(const TExpToken& node) noexcept {
    return node.Kind == enkBinary && node.Code >= eocEqual && node.Code <= eocLessOrEqual;
}

void ReverseComparisons(TExpToken* node) {
    if (!node) return;
    if (node->Kind == enkUnary) {
        ReverseComparisons(node->Left);
    } else if (node->Kind == enkBinary) {
        if (IsComparison(*node)) {
            ReverseComparison(*node);
        } else {
            ReverseComparisons(node->Left);
            ReverseComparisons(node->Right);
        }
    }
}

// Types whose keys order and compare exactly as the evaluator's equality does: no text
// order, no rounding, no two encodings of one value.
bool IsSeekableType(uint8_t type) noexcept {
    switch (type) {
        case ftSmallInt:
        case ftInteger:
        case ftWord:
        case ftLargeInt:
        case ftDate:
        case ftTime:
            return true;
        default:
            return false;
    }
}

// The widest value of a seekable type.
constexpr size_t kSeekValueBytes = 8;

// Enough to keep every user or product of a knowledge base, little beside the caches.
constexpr size_t kMemoBytes = size_t(4) << 20;
constexpr size_t kMemoEntries = 64 * 1024;

bool HasActiveFilter(const TDataCursor& cursor) noexcept {
    for (size_t i = 0; i < cursor.GetFilterCount(); ++i)
        if (cursor.GetFilter(i)->IsActive()) return true;
    return false;
}

// Whether the cursor's current index leads with the field, ascending: the keys of one value
// then form one range.
bool LeadsAscendingWith(const TDataCursor& cursor, uint16_t fieldNumber) noexcept {
    if (cursor.IsRecordOrder()) return false;
    const TIndexKeyState& keys = cursor.KeyState();
    const FieldDescriptor* first = keys.GetIndexFieldDef(0);
    return first && first->FieldNumber() == fieldNumber && !keys.IsDescending() &&
           !keys.IsFieldDescending(0);
}

// Puts the cursor on an index that leads with the field: its current one where it does, so
// the rows keep the order the cursor gives them.
bool SelectIndexLeadingWith(TDataCursor& cursor, uint16_t fieldNumber) {
    const uint8_t current = cursor.GetIndexNumber();
    if (LeadsAscendingWith(cursor, fieldNumber)) return true;
    const uint8_t count = cursor.GetSecondaryIndexCount();
    for (uint8_t n = cursor.GetIndexState() ? 1 : 0; n <= count; ++n) {
        if (n == current || cursor.GetIndexFieldNumbers(n)[0] != fieldNumber) continue;
        cursor.SelectIndexNumber(n);
        if (LeadsAscendingWith(cursor, fieldNumber)) return true;
    }
    cursor.SelectIndexNumber(current);
    return false;
}

bool IsSourceColumn(const TDataQuery& query, const TExpToken& column) noexcept {
    for (const auto& source : query.SourceTables)
        if (source->Cursor.get() == column.Cursor) return true;
    return false;
}

// A node like the given one with no children of its own yet.
ExpressionTree ShallowCopy(const TExpToken& node) {
    ExpressionTree copy = NewExpToken();
    copy->Assign(node);
    copy->Left = nullptr;
    copy->Right = nullptr;
    copy->Arguments.clear();
    copy->Parent = nullptr;
    return copy;
}

}  // namespace

ExpressionTree JoinByAnd(ExpressionTree left, ExpressionTree right) {
    if (!left) return right;
    if (!right) return left;
    ExpressionTree both = NewExpToken();
    both->Kind = enkBinary;
    both->Code = eocAnd;
    both->Text = "AND";
    both->DataType = ftBoolean;
    both->SetDataSize(2);
    both->Left = left.Release();
    both->Right = right.Release();
    both->Left->Parent = both.Get();
    both->Right->Parent = both.Get();
    return both;
}

TJoin::TJoin(TSourceTable& owner, TSourceTable& target, ExpressionTree condition,
             uint8_t joinKind) noexcept
    : Owner(&owner), JoinKind(joinKind), Target(&target), Condition(std::move(condition)) {}

TJoin::~TJoin() {
    DropFilter();
}

void TJoin::AddCondition(uint8_t joinKind, ExpressionTree condition) {
    if (!condition) return;
    if (JoinKind == kJoinPlain || !Condition) {
        if (JoinKind == kJoinPlain) JoinKind = joinKind;
        Condition = std::move(condition);
        return;
    }
    Condition = JoinByAnd(std::move(Condition), std::move(condition));
}

void TJoin::ReverseCondition() {
    if (JoinKind != kJoinPlain) ReverseComparisons(Condition.Get());
}

void TJoin::DropFilter() noexcept {
    EndKeySeek();
    if (!Filter) return;
    try {
        if (Target && Target->Cursor && Target->Cursor->IsOpen())
            Target->Cursor->DropFilter(Filter);
    } catch (...) {
        // The filter goes with the cursor's close at the latest.
    }
    Filter = nullptr;
}

bool TJoin::RefersToTarget(const TExpToken* node) const noexcept {
    if (!node) return false;
    if (node->Kind == enkColumn && node->Cursor == Target->Cursor.get()) return true;
    if (RefersToTarget(node->Left) || RefersToTarget(node->Right)) return true;
    for (const TExpToken* argument : node->Arguments)
        if (RefersToTarget(argument)) return true;
    return false;
}

bool TJoin::IsTargetColumn(const TExpToken* node) const noexcept {
    return node && node->Kind == enkColumn && node->FieldNumber != 0 &&
           node->Cursor == Target->Cursor.get();
}

bool TJoin::PlanKeySeek() {
    seek_.Planned = true;
    const TExpToken* node = Condition.Get();
    if (!node || node->Kind != enkBinary || node->Code != eocEqual || !node->Left || !node->Right ||
        node->CaseInsensitive)
        return false;
    const bool left = IsTargetColumn(node->Left);
    const TExpToken* kept = left ? node->Left : node->Right;
    const TExpToken* other = left ? node->Right : node->Left;
    if (!IsTargetColumn(kept) || other->Kind != enkColumn || RefersToTarget(other) ||
        !IsSourceColumn(*Owner->Query, *other))
        return false;
    if (!IsSeekableType(kept->DataType) || other->DataType != kept->DataType ||
        kept->SubType == fstAutoInc)
        return false;
    TDataCursor& cursor = *Target->Cursor;
    // The target's own filters and ranges stay the filter's business.
    if (!cursor.IsOpen() || cursor.IsRemote() || cursor.IsRangeActive() || HasActiveFilter(cursor))
        return false;
    const uint8_t saved = cursor.GetIndexNumber();
    if (!SelectIndexLeadingWith(cursor, kept->FieldNumber)) return false;
    const FieldDescriptor& field = *cursor.KeyState().GetIndexFieldDef(0);
    if (field.DataType() != kept->DataType || field.IsAutoInc()) {
        cursor.SelectIndexNumber(saved);
        return false;
    }
    if (!seek_.Value) seek_.Value = NewExpToken();
    // The column's value comes in its field's layout (the type is the target field's), as
    // the key encoder takes it.
    Owner->Query->ReadColumn(*other, nullptr, *seek_.Value);
    if (field.PhysicalSize() > kSeekValueBytes ||
        (!seek_.Value->IsNull && seek_.Value->DataSize < field.PhysicalSize())) {
        cursor.SelectIndexNumber(saved);
        return false;
    }
    seek_.SavedIndex = saved;
    seek_.Column = other;
    seek_.ColumnSource = nullptr;
    for (const auto& source : Owner->Query->SourceTables)
        if (source->Cursor.get() == other->Cursor) seek_.ColumnSource = source.get();
    // Every owner row reads the value from the same place of its record buffer.
    seek_.HasPlace =
        seek_.ColumnSource &&
        seek_.ColumnSource->Cursor->FilterColumnReader().ColumnPlace(*other, seek_.Place) &&
        seek_.Place.Size >= field.PhysicalSize();
    seek_.PlaceTable = seek_.HasPlace ? seek_.ColumnSource->Cursor->GetTable() : nullptr;
    seek_.PlaceBytes = std::max<size_t>(size_t(seek_.Place.Value) + seek_.Place.Size,
                                        size_t(seek_.Place.Flag) + 1);
    // The bytes past the value's width stay zero: the memo takes all of them as its key.
    std::fill(std::begin(seek_.Bytes), std::end(seek_.Bytes), uint8_t{0});
    seek_.FieldType = field.DataType();
    seek_.FieldSize = field.Size();
    seek_.PhysicalSize = field.PhysicalSize();
    seek_.FieldKeyLength = GetFieldKeySize(field) + 1;
    seek_.Low.assign(kMaxKeySize, 0);
    seek_.High.assign(kMaxKeySize, 0);
    seek_.Ranges = 0;
    seek_.FirstRangeRecords = 0;
    seek_.UniqueKey = cursor.KeyState().IsUnique() && cursor.KeyState().GetFieldCount() == 1;
    seek_.Stepping = true;
    seek_.InOrder = false;
    seek_.Strict = cursor.GetSession().StrictChangeDetection();
    seek_.Finds = 0;
    seek_.Active = true;
    Target->SeekLink = this;
    Target->DropKeyRun();
    StartMemo();
    return true;
}

size_t TJoin::TLookupMemo::TValueSlots::PlaceOf(uint64_t value) const noexcept {
    return size_t((value * 0x9E3779B97F4A7C15ull) >> Shift);
}

int32_t TJoin::TLookupMemo::TValueSlots::FindHashed(uint64_t value) const noexcept {
    const size_t mask = Found.size() - 1;
    for (size_t at = PlaceOf(value);; at = (at + 1) & mask) {
        const int32_t found = Found[at];
        if (found == kEmpty) return kMemoUnknown;
        if (Values[at] == value) return found;
    }
}

void TJoin::TLookupMemo::TValueSlots::Insert(uint64_t value, int32_t found) {
    if (value < kDirectValues) {
        constexpr size_t kFirstDirect = 1024;
        if (value >= Direct.size())
            Direct.resize(std::max(kFirstDirect, std::bit_ceil(size_t(value) + 1)), kMemoUnknown);
        int32_t& place = Direct[size_t(value)];
        if (place != kMemoUnknown) return;
        place = found;
    } else {
        if (!InsertHashed(value, found)) return;
        ++Hashed;
    }
    ++Count;
}

bool TJoin::TLookupMemo::TValueSlots::InsertHashed(uint64_t value, int32_t found) {
    if ((Hashed + 1) * 2 > Found.size()) Grow();
    const size_t mask = Found.size() - 1;
    size_t at = PlaceOf(value);
    while (Found[at] != kEmpty) {
        if (Values[at] == value) return false;
        at = (at + 1) & mask;
    }
    Values[at] = value;
    Found[at] = found;
    return true;
}

void TJoin::TLookupMemo::TValueSlots::Grow() {
    constexpr size_t kFirstPlaces = 1024;
    std::vector<uint64_t> values = std::move(Values);
    std::vector<int32_t> found = std::move(Found);
    const size_t places = found.empty() ? kFirstPlaces : found.size() * 2;
    Values.assign(places, 0);
    Found.assign(places, kEmpty);
    Shift = 64 - std::countr_zero(places);
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i] != kEmpty) InsertHashed(values[i], found[i]);
}

void TJoin::TLookupMemo::TValueSlots::Clear() noexcept {
    if (Count != 0) std::fill(Direct.begin(), Direct.end(), kMemoUnknown);
    if (Hashed != 0) std::fill(Found.begin(), Found.end(), kEmpty);
    Count = 0;
    Hashed = 0;
}

void TJoin::TLookupMemo::TValueSlots::Release() noexcept {
    std::vector<int32_t>().swap(Direct);
    std::vector<uint64_t>().swap(Values);
    std::vector<int32_t>().swap(Found);
    Count = 0;
    Hashed = 0;
    Shift = 64;
}

void TJoin::DropMemo() noexcept {
    memo_.Slots.Clear();
    memo_.Records.clear();
    memo_.Slot = TLookupMemo::kMemoUnknown;
    memo_.LookupsWhenFull = 0;
    memo_.HitsWhenFull = 0;
}

void TJoin::StartMemo() {
    DropMemo();
    const TDataCursor& cursor = *Target->Cursor;
    // Strict change detection asks the files before every read; a memo would not.
    // Computed columns are evaluated again at each read, BLOB columns read through the
    // cursor's place: both need the read itself.
    memo_.Usable = seek_.UniqueKey && Target->ReadsAhead() && cursor.GetTable() &&
                   !cursor.GetSession().StrictChangeDetection() &&
                   cursor.GetBlobFieldCount() == 0 && !cursor.HasComputedFields();
    memo_.Changes = cursor.TableChangeStamp();
    memo_.RecordSize = 0;
}

bool TJoin::MemoFull() const noexcept {
    return memo_.Slots.Count >= kMemoEntries ||
           memo_.Records.size() + memo_.RecordSize > kMemoBytes;
}

void TJoin::LookUpMemo(const uint8_t* bytes) {
    memo_.Slot = TLookupMemo::kMemoUnknown;
    if (!memo_.Usable || !Target->ReadsAhead()) return;
    const uint64_t changes = Target->Cursor->TableChangeStamp();
    if (changes != memo_.Changes) [[unlikely]] {
        DropMemo();
        memo_.Changes = changes;
    }
    uint64_t value = 0;
    static_assert(sizeof value == sizeof seek_.Bytes);
    std::memcpy(&value, bytes, sizeof value);
    memo_.Value = value;
    const int32_t found = memo_.Slots.Find(value);
    if (MemoFull() && !KeepsAskingFullMemo(found)) [[unlikely]]
        return;
    memo_.Slot = found;
}

bool TJoin::KeepsAskingFullMemo(int32_t found) noexcept {
    constexpr int64_t kLookupsToJudge = 4096;
    ++memo_.LookupsWhenFull;
    if (found != TLookupMemo::kMemoUnknown) ++memo_.HitsWhenFull;
    // Fewer than one hit in eight lookups costs more in probes than it saves.
    if (memo_.LookupsWhenFull >= kLookupsToJudge &&
        memo_.HitsWhenFull * 8 < memo_.LookupsWhenFull) {
        memo_.Usable = false;
        DropMemo();
        return false;
    }
    return true;
}

void TJoin::KeepInMemo(std::span<const uint8_t> buffer, bool found) {
    if (!memo_.Usable || !seek_.OneRecord || !Target->ReadsAhead()) return;
    if (memo_.RecordSize != buffer.size()) {
        DropMemo();
        memo_.RecordSize = buffer.size();
    }
    if (MemoFull()) return;
    if (!found) {
        memo_.Slots.Insert(memo_.Value, TLookupMemo::kMemoAbsent);
        return;
    }
    const size_t offset = memo_.Records.size();
    memo_.Records.insert(memo_.Records.end(), buffer.begin(), buffer.end());
    memo_.Slots.Insert(memo_.Value, int32_t(offset / buffer.size()));
}

const uint8_t* TJoin::ReadSeekValue() {
    TDataQuery& query = *Owner->Query;
    TSourceTable* from = seek_.ColumnSource;
    TOperandValue inPlace;
    if (from && from->RecordBuffer.size() >= from->Cursor->GetRecordSize() &&
        query.ReadColumnInPlace(*seek_.Column, from->RecordBuffer.data(), inPlace) &&
        (inPlace.IsNull || inPlace.Bytes.size() >= seek_.PhysicalSize)) {
        // The span is the buffer's or the reader's, not the value's.
        return inPlace.IsNull ? nullptr : inPlace.Bytes.data();
    }
    TExpToken& value = *seek_.Value;
    query.ReadColumn(*seek_.Column, nullptr, value);
    // The planning read a value of the field's layout from this column.
    NW_ASSERT(value.IsNull || value.DataSize >= seek_.PhysicalSize);
    return value.IsNull ? nullptr : value.Value();
}

void TJoin::ApplyKeySeek() {
    // The value where it stands in its row's buffer where the column allows, else a copy.
    const uint8_t* bytes = nullptr;
    bool isNull = false;
    static_assert(sizeof(seek_.Bytes) == kSeekValueBytes);
    const TSourceTable* from = seek_.ColumnSource;
    if (seek_.HasPlace && from->Cursor->GetTable() == seek_.PlaceTable &&
        from->RecordBuffer.size() >= seek_.PlaceBytes) {
        isNull = from->RecordBuffer[seek_.Place.Flag] == 0;
        bytes = from->RecordBuffer.data() + seek_.Place.Value;
    } else {
        bytes = ReadSeekValue();
        isNull = bytes == nullptr;
    }
    // A unique index may still hold several keys without a value.
    seek_.OneRecord = seek_.UniqueKey && !isNull;
    seek_.IsNull = isNull;
    seek_.Encoded = false;
    if (isNull) {
        // NULL finds the keys without a value, several of them even in a unique index: no
        // memo.
        memo_.Slot = TLookupMemo::kMemoUnknown;
    } else {
        CopyFixedWidthBytes(seek_.Bytes, bytes, seek_.PhysicalSize);
        LookUpMemo(seek_.Bytes);
    }
    // A value the memo answers needs no keys unless the memo cannot serve the read after all.
    if (memo_.Slot == TLookupMemo::kMemoUnknown) EncodeRange();
}

void TJoin::EncodeRange() {
    const TDataCursor& cursor = *Target->Cursor;
    const TIndexKeyState& keys = cursor.KeyState();
    uint8_t* low = seek_.Low.data();
    uint8_t* high = seek_.High.data();
    const size_t keySize = keys.GetKeySize();
    seek_.Encoded = true;
    std::fill_n(low, keySize, uint8_t{0});
    if (seek_.IsNull) {
        // NULL equals NULL here, as the filter's comparison has it: the keys without a
        // value.
        std::fill_n(high, keySize, uint8_t{0});
        keys.FillKeyTailLow(low, 1);
        keys.FillKeyTailHigh(high, 1);
        return;
    }
    uint8_t bytes[kSeekValueBytes] = {};
    std::memcpy(bytes, seek_.Bytes, seek_.PhysicalSize);
    low[0] = 1;
    EncodeKeyField(seek_.FieldType, seek_.FieldSize, bytes, low, keys.IsCaseInsensitive(), false,
                   cursor.GetLocale());
    std::memcpy(high, low, keySize);
    keys.FillKeyTailLow(low, seek_.FieldKeyLength);
    keys.FillKeyTailHigh(high, seek_.FieldKeyLength);
}

bool TJoin::SeekFirstInRange(std::span<uint8_t> buffer) {
    if (memo_.Slot != TLookupMemo::kMemoUnknown && buffer.size() == memo_.RecordSize) {
        if (memo_.Slot == TLookupMemo::kMemoAbsent) return false;
        std::memcpy(buffer.data(), memo_.Records.data() + size_t(memo_.Slot) * buffer.size(),
                    buffer.size());
        return true;
    }
    return SeekAndKeep(buffer);
}

bool TJoin::SeekAndKeep(std::span<uint8_t> buffer) {
    const bool found = SeekInRange(buffer);
    KeepInMemo(buffer, found);
    return found;
}

bool TJoin::SeekInRange(std::span<uint8_t> buffer) {
    if (!seek_.Encoded) EncodeRange();
    TDataCursor& cursor = *Target->Cursor;
    // Owner rows that come in the target's key order find their range's first record on
    // from the last range's end, where the cursor stays: in the run of keys read ahead,
    // else in a run read from the key after the cursor's (or one step on where no run can
    // be read), where a find descends the index and reads its one record. Where the index
    // page shows the next key, it tells whether the range starts there; where it does not,
    // a step or run that misses is given up for a while.
    constexpr int kFindsBeforeSteppingAgain = 16;
    const uint8_t* low = seek_.Low.data();
    const uint8_t* high = seek_.High.data();
    // Strict change detection asks the files before each range's read: no run read for
    // an earlier one serves it.
    if (seek_.Strict)
        Target->DropKeyRun();
    else if (const int told = RangeFromRun(buffer); told >= 0)
        return told > 0;
    const bool below = StandsBelowRange();
    const int next = below ? cursor.NextKeyAgainst(low, high) : TDataCursor::kNextKeyUnknown;
    const bool step =
        below && (next == 0 || (next == TDataCursor::kNextKeyUnknown && seek_.Stepping));
    // A run passes over the page's keys below the range unread: where a range of several
    // records starts further on in the cursor's page it is read from there, not found from
    // the root (a find reads one record's).
    const bool further = below && next < 0 && !seek_.OneRecord;
    const int32_t run = step || further ? Target->ReadKeyRunAhead(nullptr, low) : 0;
    if (run > 0) {
        // Unless the run lies below the range all through, it tells the range; the owner
        // rows come in the key order again.
        if (const int told = RangeFromRun(buffer); told >= 0) {
            seek_.Stepping = true;
            return told > 0;
        }
        seek_.Stepping = false;
        seek_.Finds = 0;
    } else if (run == TDataCursor::kKeyRunBelow && step) {
        seek_.Stepping = false;
        seek_.Finds = 0;
    } else if (step) {
        Target->DropKeyRun();
        const uint16_t code = cursor.GetNextRecord(buffer);
        if (code != 0 && code != OSTRIM_EOF) cursor.CheckError(code, {});
        seek_.InOrder = code == 0 && InKeyRange();
        if (seek_.InOrder) return true;
        seek_.Stepping = false;
        seek_.Finds = 0;
    } else if (!seek_.Stepping && ++seek_.Finds >= kFindsBeforeSteppingAgain) {
        seek_.Stepping = true;
    }
    // The first key not below the range's start; past the last key the cursor stands on
    // the last, below it. A range of several records comes with the run after its first
    // key in the same read, on past the range where the ranges came in order so far.
    Target->DropKeyRun();
    // Under strict change detection no run serves the next range.
    const bool pastRange = seek_.InOrder && !seek_.Strict;
    seek_.InOrder = false;
    if (!seek_.OneRecord && !seek_.IsNull) {
        switch (Target->FindRangeWithRun(low, high, pastRange ? nullptr : high, buffer)) {
            case TSourceTable::TRunAnswer::InRange:
                if (seek_.Ranges == 1) ++seek_.FirstRangeRecords;
                return true;
            case TSourceTable::TRunAnswer::Empty:
                return false;
            case TSourceTable::TRunAnswer::Unknown:
                break;
        }
    }
    cursor.FindKey(true, low, 0, true, 0, buffer);
    return InKeyRange();
}

int TJoin::RangeFromRun(std::span<uint8_t> buffer) {
    switch (Target->RangeFromRun(seek_.Low.data(), seek_.High.data(), buffer)) {
        case TSourceTable::TRunAnswer::InRange:
            CountBlockRecords(1);
            seek_.InOrder = true;
            return 1;
        case TSourceTable::TRunAnswer::Empty:
            seek_.InOrder = true;
            return 0;
        case TSourceTable::TRunAnswer::Unknown:
            break;
    }
    return -1;
}

bool TJoin::StandsBelowRange() const {
    const TDataCursor& cursor = *Target->Cursor;
    if (!cursor.HasCurrentRecord()) return false;
    const std::span<const uint8_t> key = cursor.CurrentKey();
    const TIndexKeyState& keys = cursor.KeyState();
    const uint16_t size = keys.GetKeySize();
    return key.size() >= size && keys.CompareKeys(key.data(), seek_.Low.data(), size) < 0;
}

bool TJoin::InKeyRange() {
    if (!seek_.Encoded) EncodeRange();
    const TDataCursor& cursor = *Target->Cursor;
    if (!cursor.HasCurrentRecord()) return false;
    const std::span<const uint8_t> key = cursor.CurrentKey();
    const TIndexKeyState& keys = cursor.KeyState();
    const uint16_t size = keys.GetKeySize();
    const bool in = key.size() >= size &&
                    keys.CompareKeys(key.data(), seek_.Low.data(), size) >= 0 &&
                    keys.CompareKeys(key.data(), seek_.High.data(), size) <= 0;
    if (in && seek_.Ranges == 1) ++seek_.FirstRangeRecords;
    return in;
}

bool TJoin::NextKeyPastRange() {
    if (!seek_.Encoded) EncodeRange();
    const TDataCursor& cursor = *Target->Cursor;
    // Descending keys would put the range's end before its start.
    return !cursor.KeyState().IsDescending() && cursor.NextKeyIsAbove(seek_.High.data());
}

const uint8_t* TJoin::RangeEnd() {
    if (!seek_.Encoded) EncodeRange();
    return seek_.High.data();
}

void TJoin::CountBlockRecords(int32_t count) noexcept {
    if (seek_.Ranges == 1) seek_.FirstRangeRecords += count;
}

// A range's records come in key order, each read on its own; the filter reads the target
// in its own order (record order for a statement's cursors), the records of a run of the
// file in one read, for a bitmap pass over the table per owner row. Ranges that each hold
// a good share of a table that is not small are cheaper that way.
bool TJoin::RangesTooLarge() const {
    constexpr int64_t kSmallRange = 64;
    constexpr int64_t kShareOfTable = 512;
    if (seek_.FirstRangeRecords < kSmallRange) return false;
    return seek_.FirstRangeRecords * kShareOfTable > Target->Cursor->GetRecordCount();
}

void TJoin::EndKeySeek() noexcept {
    seek_.Planned = false;
    if (!seek_.Active) return;
    seek_.Active = false;
    seek_.Column = nullptr;
    seek_.ColumnSource = nullptr;
    memo_.Usable = false;
    DropMemo();
    // The memory goes with the seek: a prepared statement keeps its links between runs.
    std::vector<uint8_t>().swap(memo_.Records);
    memo_.Slots.Release();
    if (!Target) return;
    Target->SeekLink = nullptr;
    Target->DropKeyRun();
    try {
        if (Target->Cursor && Target->Cursor->IsOpen())
            Target->Cursor->SelectIndexNumber(seek_.SavedIndex);
    } catch (...) {
        // The cursor is closed with its statement at the latest; the next execution plans
        // from whatever index it is on.
    }
}

ExpressionTree TJoin::ValueOf(const TExpToken& like, const TExpToken& operand) {
    TDataQuery& query = *Owner->Query;
    if (!ContainsColumnReference(&operand)) return CloneExpression(&operand);
    return EvaluateConstantOperand(like, operand, &query, query.Locale());
}

// The target's side of each comparison is kept (on the left) and everything that reads
// other tables becomes the value it has for the current rows.
ExpressionTree TJoin::BuildFilterExpression(TExpToken& node) {
    TDataQuery& query = *Owner->Query;
    if (!ContainsColumnReference(&node)) return CloneExpression(&node);
    if (!RefersToTarget(&node)) return EvaluateExpression(node, nullptr, &query, query.Locale());
    ExpressionTree copy = ShallowCopy(node);
    if (IsComparison(node) && node.Left && node.Right) {
        const bool left = RefersToTarget(node.Left);
        const bool right = RefersToTarget(node.Right);
        TExpToken& kept = left ? *node.Left : *node.Right;
        TExpToken& other = left ? *node.Right : *node.Left;
        copy->Left = BuildFilterExpression(kept).Release();
        copy->Right =
            (left && right ? BuildFilterExpression(other) : ValueOf(kept, other)).Release();
        if (!left) MirrorComparison(*copy);
        if (IsCaseFoldedColumn(node.Left) && IsCaseFoldedColumn(node.Right) &&
            node.Left->Code == node.Right->Code)
            copy->CaseInsensitive = 1;
        return copy;
    }
    if (node.Left) copy->Left = BuildFilterExpression(*node.Left).Release();
    if (node.Right) copy->Right = BuildFilterExpression(*node.Right).Release();
    for (TExpToken* argument : node.Arguments)
        copy->Arguments.push_back(argument ? BuildFilterExpression(*argument).Release() : nullptr);
    return copy;
}

void TJoin::ApplyFilter() {
    // Past the first range, a key range link only takes the owner row's value.
    if (seek_.Active && seek_.Ranges > 1) [[likely]] {
        ++seek_.Ranges;
        return ApplyKeySeek();
    }
    ApplyFirstFilter();
}

void TJoin::ApplyFirstFilter() {
    if (!Filter && !seek_.Planned) PlanKeySeek();
    if (seek_.Active && seek_.Ranges == 1 && RangesTooLarge()) {
        EndKeySeek();
        seek_.Planned = true;
    }
    if (seek_.Active) {
        ++seek_.Ranges;
        return ApplyKeySeek();
    }
    TDataQuery& query = *Owner->Query;
    ExpressionTree built = BuildFilterExpression(*Condition);
    ExpressionTree prepared = PrepareExpression(*built, &query, {}, query.Locale());
    TDataCursor& cursor = *Target->Cursor;
    if (Filter) {
        cursor.SetFilterOptimizer(prepared.Release(), Filter);
        return;
    }
    Filter = cursor.AddFilter(nullptr, std::nullopt, prepared.Release(), true, nullptr, {});
    cursor.ActivateFilter(Filter);
}

bool TJoin::FindFirstMatch() {
    if (JoinKind != kJoinPlain) ApplyFilter();
    const bool found = Target->FirstRow(JoinKind);
    return found || JoinKind == kJoinLeft;
}

// ---- links on a source table -----------------------------------------------------------

void TSourceTable::AddJoinLink(uint8_t joinKind, ExpressionTree condition, TSourceTable& target) {
    for (auto& link : JoinLinks) {
        if (link->Target != &target) continue;
        if (link->JoinKind == joinKind || link->JoinKind == kJoinPlain) {
            link->AddCondition(joinKind, std::move(condition));
            return;
        }
    }
    JoinLinks.push_back(std::make_unique<TJoin>(*this, target, std::move(condition), joinKind));
}

bool TSourceTable::HasJoinLink(uint8_t joinKind, const TSourceTable& target) const noexcept {
    return FindJoinLink(joinKind, target) != nullptr;
}

TJoin* TSourceTable::FindJoinLink(uint8_t joinKind, const TSourceTable& target) const noexcept {
    for (const auto& link : JoinLinks)
        if (link->Target == &target && link->JoinKind == joinKind) return link.get();
    return nullptr;
}

void TSourceTable::SetJoinDepth() {
    for (const auto& link : JoinLinks) {
        if (link->JoinKind == kJoinPlain) continue;
        link->Target->JoinPosition = static_cast<int16_t>(JoinPosition + 1);
        link->Target->SetJoinDepth();
    }
}

void TSourceTable::CheckJoinConditions() {
    for (const auto& link : JoinLinks)
        if (link->JoinKind != kJoinPlain && link->Condition)
            Query->CheckCondition(*link->Condition);
}

void TSourceTable::FreeJoinLinks() noexcept {
    while (!JoinLinks.empty()) JoinLinks.pop_back();
}

// ---- reading ---------------------------------------------------------------------------

void TSourceTable::ReadFirstRecord() {
    if (SeekLink) {
        // A run of keys read ahead stays: the next owner row's range may lie in it.
        aheadEnd_ = false;
        if (RecordBuffer.size() < Cursor->GetRecordSize()) AllocRecordBuffer();
        AtEnd = !SeekLink->SeekFirstInRange(RecordBuffer);
        if (AtEnd)
            Cursor->ClearRecordBuffer(RecordBuffer);
        else
            ++RecordsRead;
        return;
    }
    Cursor->First();
    aheadCount_ = 0;
    aheadAt_ = 0;
    aheadEnd_ = false;
    ReadNextRecord();
}

void TSourceTable::SetReadAhead(bool on) {
    readAhead_ = on && Cursor && Cursor->IsOpen() && Cursor->GetBlobFieldCount() == 0;
    aheadCount_ = 0;
    aheadAt_ = 0;
    aheadEnd_ = false;
    if (!readAhead_) ahead_.clear();
}

int32_t TSourceTable::AheadRows(size_t recordSize, bool scan) noexcept {
    // Enough records that the read's own cost, its lock and its look at the headers, is
    // spread thin, few enough to stay in the processor's caches. A scan in record order
    // wants every record it reads and takes twice a key run's bytes, which may read past
    // what its ranges want.
    const int32_t bytes = scan ? 256 * 1024 : 128 * 1024;
    return std::max<int32_t>(1, bytes / int32_t(std::max<size_t>(recordSize, 1)));
}

bool TSourceTable::NextAheadRecord() {
    const size_t size = Cursor->GetRecordSize();
    if (aheadAt_ >= aheadCount_) {
        if (aheadEnd_) return false;
        const int32_t rows = AheadRows(size, true);
        if (ahead_.size() != size * size_t(rows)) ahead_.assign(size * size_t(rows), 0);
        int32_t count = rows;
        const uint16_t code = Cursor->ReadRecordBlock(count, ahead_);
        if (code != 0 && code != OSTRIM_EOF) Cursor->CheckError(code, {});
        aheadEnd_ = code == OSTRIM_EOF;
        aheadCount_ = count;
        aheadAt_ = 0;
        if (count <= 0) return false;
    }
    std::memcpy(RecordBuffer.data(), ahead_.data() + size_t(aheadAt_) * size, size);
    ++aheadAt_;
    return true;
}

int32_t TSourceTable::PassOverAhead(FilterPlan& condition, int32_t most, bool& landed) {
    landed = false;
    if (!readAhead_ || SeekLink || AtEnd || most <= 0 || aheadAt_ >= aheadCount_) return 0;
    const size_t size = Cursor->GetRecordSize();
    const size_t left = size_t(std::min(most, aheadCount_ - aheadAt_));
    const uint8_t* const from = ahead_.data() + size_t(aheadAt_) * size;
    const size_t at = condition.FirstHolding(from, size, left);
    landed = at < left;
    const auto asked = int32_t(at + (landed ? 1 : 0));
    if (landed) std::memcpy(RecordBuffer.data(), from + at * size, size);
    aheadAt_ += asked;
    RecordsRead += asked;
    return asked;
}

int32_t TSourceTable::ReadKeyRunAhead(const uint8_t* bound, const uint8_t* low) {
    // Only a walk's own cursor may stand ahead of the row it serves.
    DropKeyRun();
    if (!readAhead_ || !Cursor->HasCurrentRecord()) return 0;
    const int32_t count = Cursor->ReadKeyRun(bound, PrepareKeyRun(), ahead_, aheadKeys_, low);
    if (count <= 0) return count;
    aheadStamp_ = Cursor->TableChangeStamp();
    aheadCount_ = count;
    return count;
}

int32_t TSourceTable::PrepareKeyRun() {
    const size_t size = Cursor->GetRecordSize();
    const int32_t rows = AheadRows(size, false);
    if (ahead_.size() != size * size_t(rows)) ahead_.assign(size * size_t(rows), 0);
    aheadKeySize_ = Cursor->KeyState().GetKeySize();
    const size_t keyBytes = size_t(aheadKeySize_) * size_t(rows + 1);
    if (aheadKeys_.size() != keyBytes) aheadKeys_.assign(keyBytes, 0);
    return rows;
}

TSourceTable::TRunAnswer TSourceTable::FindRangeWithRun(const uint8_t* low, const uint8_t* high,
                                                        const uint8_t* bound,
                                                        std::span<uint8_t> out) {
    DropKeyRun();
    if (!readAhead_) return TRunAnswer::Unknown;
    const int32_t count = Cursor->ReadKeyRunFrom(low, bound, PrepareKeyRun(), ahead_, aheadKeys_);
    if (count < 0) return TRunAnswer::Empty;
    if (count == 0) return TRunAnswer::Unknown;
    aheadStamp_ = Cursor->TableChangeStamp();
    aheadCount_ = count;
    return TakeRunKeyUpTo(high, out);
}

void TSourceTable::DropKeyRun() noexcept {
    aheadCount_ = 0;
    aheadAt_ = 0;
}

TSourceTable::TRunAnswer TSourceTable::RangeFromRun(const uint8_t* low, const uint8_t* high,
                                                    std::span<uint8_t> out) {
    if (aheadAt_ >= aheadCount_) return TRunAnswer::Unknown;
    const TIndexKeyState& keys = Cursor->KeyState();
    // The run holds the index's keys after the one before its first left: it tells the
    // range where that key lies below the range's start and the table is as it was read.
    if (aheadKeySize_ != keys.GetKeySize() || Cursor->TableChangeStamp() != aheadStamp_ ||
        keys.CompareKeys(RunKey(aheadAt_ - 1), low, aheadKeySize_) >= 0) {
        DropKeyRun();
        return TRunAnswer::Unknown;
    }
    while (aheadAt_ < aheadCount_ && keys.CompareKeys(RunKey(aheadAt_), low, aheadKeySize_) < 0)
        ++aheadAt_;
    // Past the run's last key the cursor, standing on it, goes on.
    if (aheadAt_ >= aheadCount_) return TRunAnswer::Unknown;
    return TakeRunKeyUpTo(high, out);
}

TSourceTable::TRunAnswer TSourceTable::TakeRunKeyUpTo(const uint8_t* high,
                                                      std::span<uint8_t> out) {
    if (Cursor->KeyState().CompareKeys(RunKey(aheadAt_), high, aheadKeySize_) > 0)
        return TRunAnswer::Empty;
    const size_t size = Cursor->GetRecordSize();
    std::memcpy(out.data(), ahead_.data() + size_t(aheadAt_) * size, size);
    ++aheadAt_;
    return TRunAnswer::InRange;
}

int TSourceTable::NextRangeRecord() {
    // The keys after the cursor's on its index page come with one read, up to the range's
    // end, or beyond it while the owner rows come in the index's order; where the page
    // cannot serve them the steps go one by one.
    if (aheadAt_ >= aheadCount_) {
        if (SeekLink->NextKeyPastRange()) return kRangeEnded;
        const int32_t count =
            ReadKeyRunAhead(SeekLink->ReadsPastRange() ? nullptr : SeekLink->RangeEnd());
        if (count <= 0) return count < 0 ? kRangeEnded : kRangeUnread;
    }
    const TIndexKeyState& keys = Cursor->KeyState();
    if (keys.CompareKeys(RunKey(aheadAt_), SeekLink->RangeEnd(), aheadKeySize_) > 0)
        return kRangeEnded;
    SeekLink->CountBlockRecords(1);
    const size_t size = Cursor->GetRecordSize();
    std::memcpy(RecordBuffer.data(), ahead_.data() + size_t(aheadAt_) * size, size);
    ++aheadAt_;
    return kRangeRecord;
}

void TSourceTable::ReadNextRecord() {
    if (RecordBuffer.size() < Cursor->GetRecordSize()) AllocRecordBuffer();
    // A unique key's range ends after its record: no step onto the next to find that. The
    // buffer holds a record at least (made so above): cleared as the cursor clears one,
    // without the call and its check.
    if (SeekLink && SeekLink->HoldsOneRecord()) {
        AtEnd = true;
        std::memset(RecordBuffer.data(), 0, Cursor->GetRecordSize());
        return;
    }
    ReadOnwards();
}

void TSourceTable::ReadOnwards() {
    if (readAhead_ && !SeekLink) {
        AtEnd = !NextAheadRecord();
        if (AtEnd)
            Cursor->ClearRecordBuffer(RecordBuffer);
        else
            ++RecordsRead;
        return;
    }
    if (SeekLink) {
        // No step onto a next key past the range either.
        const int next = NextRangeRecord();
        if (next != kRangeUnread) {
            AtEnd = next == kRangeEnded;
            // Cleared as ReadNextRecord clears a unique key's buffer.
            if (AtEnd)
                std::memset(RecordBuffer.data(), 0, Cursor->GetRecordSize());
            else
                ++RecordsRead;
            return;
        }
    }
    const uint16_t code = Cursor->GetNextRecord(RecordBuffer);
    if (code != 0 && code != OSTRIM_EOF) Cursor->CheckError(code, {});
    AtEnd = code == OSTRIM_EOF || (SeekLink && !SeekLink->InKeyRange());
    if (!AtEnd) ++RecordsRead;
    // No row: every column reads as NULL, as an unmatched outer table's must.
    if (AtEnd) Cursor->ClearRecordBuffer(RecordBuffer);
}

namespace {

bool MatchAllLinks(const std::vector<std::unique_ptr<TJoin>>& links) {
    for (const auto& link : links)
        if (!link->FindFirstMatch()) return false;
    return true;
}

void PositionAllLinks(const std::vector<std::unique_ptr<TJoin>>& links) {
    for (const auto& link : links) link->FindFirstMatch();
}

}  // namespace

bool TSourceTable::FirstRow(uint8_t joinKind) {
    ReadFirstRecord();
    if (AtEnd) {
        // The targets of an unmatched outer table are positioned too, so they read as the
        // rows (or the NULLs) this one's NULLs lead to.
        if (joinKind == kJoinLeft) PositionAllLinks(JoinLinks);
        return false;
    }
    return JoinLinks.empty() || MatchFromCurrent();
}

bool TSourceTable::ContinueRow() {
    ReadNextRecord();
    if (AtEnd) {
        PositionAllLinks(JoinLinks);
        return false;
    }
    return MatchFromCurrent();
}

bool TSourceTable::MatchFromCurrent() {
    while (!AtEnd) {
        if (MatchAllLinks(JoinLinks)) return true;
        ReadNextRecord();
    }
    return false;
}

bool TSourceTable::NextRow() {
    if (JoinLinks.empty()) {
        ReadNextRecord();
        return !AtEnd;
    }
    if (AdvanceLinks(static_cast<int>(JoinLinks.size()) - 1)) return true;
    ReadNextRecord();
    return MatchFromCurrent();
}

bool TSourceTable::AdvanceLinks(int index) {
    if (index < 0) return false;
    TJoin& link = *JoinLinks[size_t(index)];
    if (link.Target->NextRow()) return true;
    if (!AdvanceLinks(index - 1)) return false;
    // The owner's row is the same, so the link's filter still holds for it.
    const bool found = link.Target->FirstRow(link.JoinKind);
    return found || link.JoinKind == kJoinLeft;
}

}  // namespace ostrim
