// Small answers in index order: the keys of a small visible set, listed in the current
// index's order, stand in for stepping over the hidden entries between them.
//
// Stepping in index order under a filter passes over every entry whose record is hidden, so
// a filter that keeps 28 records of 100,000 walks the whole index to show them. The list
// costs one record read and one key build per visible record and one descent per step, and
// the descent gives the entry's ordinal, so positions, record numbers and bookmarks are the
// ones stepping would give. It is built on the first step that needs it and dropped by
// every change of the visible set (CombineVisibleSet, CombineVisibleRecord and the record
// updates of the filter sets) and of the index (SetIndexNumberRaw).
#include <algorithm>
#include <cstring>
#include <numeric>

#include "cursor_navigation_internal.h"
#include "data_cursor.h"
#include "data_table.h"
#include "nw_assert.h"
#include "records_bitmap.h"

namespace ostrim {
namespace {

// The costs the threshold weighs, in steps over one index entry (about 100 instructions
// with its test against the visible set), as measured on a 100,000-record table: listing a
// record (reading it from the cache, building its key, its share of the sort) about 20,
// standing on a listed key (a descent from the root, less the copy of the leaf that
// stepping takes as well) about 64.
constexpr int64_t kListedRecordCost = 20;
constexpr int64_t kListedStandCost = 64;
// The rows a reader takes at a time: the list is to pay for itself within the first page.
constexpr int64_t kPageRows = 50;

}  // namespace

// For the first page of `rows` rows, stepping passes about physical / visible entries per
// row, physical in all when the answer is shorter than a page; the list reads every
// visible record first and then descends once per row. The list is taken when
// visible * 20 + rows * 64 <= rows * physical / visible: up to 426 records of 100,000, 157
// of 20,000, 47 of 4,000, none of a table of a few dozen. A large answer is stepped: a few
// hidden entries per row cost less than reading every visible record. An empty answer is
// the smallest: an empty list, where stepping would look at every entry to find nothing.
bool TDataCursor::IsSmallAnswer(int32_t visible, int32_t physical) noexcept {
    if (visible < 0 || physical <= 0 || int64_t(visible) * 2 > physical) return false;
    if (visible == 0) return true;
    const int64_t rows = std::min<int64_t>(visible, kPageRows);
    return (visible * kListedRecordCost + rows * kListedStandCost) * visible <= rows * physical;
}

void TDataCursor::DropListedKeys() noexcept {
    listedKeys_.Built = false;
    listedKeys_.Refused = false;
    listedKeys_.Count = 0;
    listedKeys_.Stood = -1;
    listedKeys_.Keys.clear();
}

bool TDataCursor::UsesListedKeys() {
    if (!bitmapNavigation_ || IsRecordOrder() || IsRemote() || !table_ || !visibleBitmap_)
        return false;
    // "Sys Deleted" and "Sys Text" hold other keys than one of each record.
    const uint8_t slot = GetIndexNumber();
    if (slot >= kDeletedIndexSlot) return false;
    const uint16_t keySize = keyState_.GetKeySize();
    TListedKeys& list = listedKeys_;
    if (list.Built && (list.IndexNumber != slot || list.KeySize != keySize)) DropListedKeys();
    if (list.Refused) return false;
    if (list.Built) return true;
    if (!IsSmallAnswer(filteredCount_, visibleBitmap_->Size())) return false;

    std::vector<uint8_t> keys(size_t(filteredCount_) * keySize);
    // The visible records in one pass over the set.
    std::vector<int32_t> records(static_cast<size_t>(filteredCount_));
    const int32_t visible = visibleBitmap_->ListSet(records);
    int32_t count = 0;
    const uint16_t stored = TableRecordSize();
    // The records after a listed one come in with it only when the next listed record is
    // among them: a small answer is mostly spread over the file, and the run's other
    // records would each take a cache entry and a copy for nothing.
    const int32_t span = table_->GetDataFile().GetReadAheadCount();
    while (count < visible) {
        const int32_t at = records[size_t(count)];
        const bool more = count + 1 < visible;
        TTableRecordHold hold =
            ReadTableRecord(at, more && records[size_t(count) + 1] - at < span);
        if (!hold) throw TReadRestart{};
        if (hold->GetRecordSize() < stored) table_->RaiseTableError(OSTRIM_FILECORRUPT);
        keyState_.BuildKey(hold->GetData(), keys.data() + size_t(count) * keySize);
        ++count;
    }
    std::vector<int32_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return CompareKeys(keys.data() + size_t(a) * keySize, keys.data() + size_t(b) * keySize,
                           keySize) < 0;
    });
    list.Keys.resize(size_t(count) * keySize);
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(list.Keys.data() + size_t(i) * keySize,
                    keys.data() + size_t(order[size_t(i)]) * keySize, keySize);
    list.Count = count;
    list.IndexNumber = slot;
    list.KeySize = keySize;
    list.Stood = -1;
    list.Built = true;
    return true;
}

const uint8_t* TDataCursor::ListedKey(int32_t i) const noexcept {
    NW_ASSERT(i >= 0 && i < listedKeys_.Count);
    return listedKeys_.Keys.data() + size_t(i) * listedKeys_.KeySize;
}

int32_t TDataCursor::ListedBound(const uint8_t* key, bool after) const {
    int32_t low = 0, high = listedKeys_.Count;
    while (low < high) {
        const int32_t mid = low + (high - low) / 2;
        const int c = CompareKeys(ListedKey(mid), key, listedKeys_.KeySize);
        if (c < 0 || (after && c == 0))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

bool TDataCursor::StandOnListed(int32_t i) {
    TWalk walk;
    bool equal = false;
    if (!DescendToKey(ListedKey(i), true, walk, equal) || !equal ||
        !IsVisibleRecord(WalkRecord(walk))) {
        // The records and the index disagree (a key the index maintenance left out, or
        // damage): stepping finds what the index holds.
        listedKeys_.Refused = true;
        return false;
    }
    CommitStood(walk);
    listedKeys_.Stood = i;
    return true;
}

// A stand whose leaf was not cached took the table's read lock to read it, and the keys
// of a small answer lie each in a leaf of its own: the next rows' leaves come in now,
// under the lock already held, rather than each taking the lock and checking the files
// again for one page in a step of its own. A cached leaf costs a descent; no lock held,
// nothing is read (under strict change detection every step holds the lock anyway). The
// leaves read ahead take at most a quarter of the page cache (an unpacked leaf counted
// at two pages' bytes), so that they do not push each other or the tree's nodes out.
void TDataCursor::ReadListedLeavesAhead(int32_t i, int direction) {
    if (!(table_->IsReadLocked() || table_->IsQueryReadLocked()) ||
        table_->StrictChangeDetection())
        return;
    const int64_t budget = table_->IndexCacheBudgetBytes();
    const int64_t ahead =
        budget > 0 ? std::min<int64_t>(kPageRows, budget / (8 * kIndexPageSize) + 1) : kPageRows;
    for (int64_t k = 1; k < ahead; ++k) {
        const int64_t at = i + k * direction;
        if (at < 0 || at >= listedKeys_.Count) break;
        TWalk walk;
        bool equal = false;
        if (!DescendToKey(ListedKey(int32_t(at)), true, walk, equal)) break;
    }
}

bool TDataCursor::SettleByList(const uint8_t* key, int direction, bool skipStart) {
    const int32_t count = listedKeys_.Count;
    if (count == 0) {
        ClearPosition();
        return true;
    }
    if (direction > 0) {
        // The first listed key from the key on, else the last before it.
        const int32_t at = ListedBound(key, skipStart);
        if (!StandOnListed(std::min(at, count - 1))) return false;
        ReadListedLeavesAhead(std::min(at, count - 1), 1);
        bof_ = false;
        eof_ = at >= count;
        return true;
    }
    // The last listed key up to the key, else the first after it.
    const int32_t at = ListedBound(key, !skipStart) - 1;
    if (!StandOnListed(std::max(at, 0))) return false;
    ReadListedLeavesAhead(std::max(at, 0), -1);
    bof_ = at < 0;
    eof_ = false;
    return true;
}

bool TDataCursor::MoveByListed(int32_t n) {
    if (bof_ && eof_) return true;
    const std::span<const uint8_t> current = CurrentKey();
    if (current.size() < listedKeys_.KeySize) return false;
    std::array<uint8_t, kMaxKeySize> key{};
    std::memcpy(key.data(), current.data(), listedKeys_.KeySize);
    const int32_t count = listedKeys_.Count;
    if (count == 0) {
        ClearPosition();
        return true;
    }
    // Where the cursor stands among the listed keys: on one of them, or between two when
    // its record is no longer visible.
    // Most often on the key it stood on last (the listed keys are distinct, the record
    // number ending each key of an index that is not unique), else found among them.
    const int32_t stood = listedKeys_.Stood;
    const uint16_t keySize = listedKeys_.KeySize;
    const bool still = stood >= 0 && stood < count &&
                       CompareKeys(ListedKey(stood), key.data(), keySize) == 0 &&
                       (stood == 0 || CompareKeys(ListedKey(stood - 1), key.data(), keySize) < 0);
    const int32_t at = still ? stood : ListedBound(key.data(), false);
    const bool on =
        still || (at < count && CompareKeys(ListedKey(at), key.data(), keySize) == 0);
    const int64_t target = n > 0 ? int64_t(on ? at : at - 1) + n : int64_t(at) + n;
    if (target >= 0 && target < count) {
        if (!StandOnListed(int32_t(target))) return false;
        ReadListedLeavesAhead(int32_t(target), n > 0 ? 1 : -1);
        bof_ = eof_ = false;
        return true;
    }
    // Fewer visible keys that way than steps: onto the last one there is, as stepping
    // would have stopped there.
    if (!StandOnListed(target < 0 ? 0 : count - 1)) return false;
    eof_ = n > 0;
    bof_ = n < 0;
    return true;
}

}  // namespace ostrim
