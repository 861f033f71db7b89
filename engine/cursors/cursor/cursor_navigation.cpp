// Navigation of the table cursor: its place in the current index (or among the visible
// records in record order), the read bracket that keeps that place valid across other
// cursors' and processes' changes, bookmarks and the selection of the current index.
//
// Every descent walks from the root to a leaf adding the keys before each chosen entry to a
// running ordinal, so a leaf entry comes with its place in the whole index. How a reload
// met on the way starts a read over is in cursor_navigation_internal.h.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "all_steps.h"
#include "cursor_navigation_internal.h"
#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "little_endian.h"
#include "records_bitmap.h"
#include "remote_protocol.h"
#include "string_utils.h"

namespace ostrim {
namespace {

// Read-ahead asks no more than this of the visible set in one go.
constexpr int32_t kReadAheadLimit = 1024;

// How many records in a row after (or before) record n the set holds, up to limit: a word
// of the set at a time.
int32_t CountSetRun(const TRecordsBitmap& set, int32_t n, int32_t limit, bool forward) {
    // Records count from 1 and bits from 0, so record r sits in word (r - 1) / 32 at bit (r - 1) %
    // 32. Record n itself is not looked at; counting starts with its neighbour. With records 3 to
    // 7 set and n = 3, the forward way starts at record 4, shifts the word right by 3, finds four
    // ones and returns 4.
    const uint32_t* words = set.Words();
    int32_t count = 0;
    if (forward) {
        for (int64_t next = int64_t(n) + 1; count < limit && next <= set.Size();) {
            const uint32_t bit = uint32_t(next - 1);
            const int shift = int(bit & 31);
            const int ones = std::countr_one(words[bit >> 5] >> shift);
            // The count is capped three ways: by the bits left in this word, by the records left
            // in the set and by what is left of the limit. The second cap keeps whatever the last
            // word holds past the set's size out of the count.
            const int room = int(std::min<int64_t>(
                {int64_t(32 - shift), set.Size() - next + 1, int64_t(limit - count)}));
            count += std::min(ones, room);
            // The shift brings in zeros at the top, so ones cannot exceed 32 - shift. The loop
            // goes on just when the run reached the end of the word; any shorter run was ended by
            // a gap, the set's size or the limit.
            if (ones < room || ones < 32 - shift) break;
            next += ones;
        }
    } else {
        for (int64_t prior = int64_t(n) - 1; count < limit && prior >= 1 && prior <= set.Size();) {
            const uint32_t bit = uint32_t(prior - 1);
            const int shift = int(bit & 31);
            // Mirror of the forward way: the shift moves the record's bit to the top of the word
            // and the ones are counted downwards. For record 5 the bit is 4, so the word moves
            // left by 27 and at most five ones, records 5 down to 1, can be found.
            const int ones = std::countl_one(words[bit >> 5] << (31 - shift));
            const int room =
                int(std::min<int64_t>({int64_t(shift + 1), prior, int64_t(limit - count)}));
            count += std::min(ones, room);
            if (ones < room || ones < shift + 1) break;
            prior -= ones;
        }
    }
    return std::min(count, limit);
}

}  // namespace

// ---- locks ahead of a changing walk ------------------------------------------------------

int32_t TDataCursor::LockVisibleRunAhead(int32_t limit) {
    // Zero tells the caller that nothing was locked ahead. A limit of one or less is refused
    // because a single record is no run, and record order is required because the runs are taken
    // by record number.
    if (IsRemote() || !TakesRecordLocks() || !bitmapNavigation_ || !IsRecordOrder() || limit <= 1 ||
        !visibleBitmap_ || visibleBitmap_->Size() == 0)
        return 0;
    const int32_t n = GetCurrentRecordNumber();
    if (n <= 0 || !IsVisibleRecord(n)) return 0;
    // Scattered records lock as runs taken together; each gap between them is a moment in
    // which other processes find its records locked too, so a step holds only a few.
    constexpr size_t kRunsAtOnce = 64;
    const TRecordsBitmap& visible = *visibleBitmap_;
    // The window is the record numbers n to end - 1. The sum is kept in 64 bits because a large
    // limit added to a high record number can pass the 32-bit range.
    const int64_t end = int64_t(n) + limit;
    std::vector<TRecordRun> runs;
    for (int32_t first = n; runs.size() < kRunsAtOnce;) {
        const int32_t room = int32_t(std::min<int64_t>(limit, end - first));
        // The first record of a run is known to be visible, so it counts as one and the set is
        // asked only for those after it. The room keeps the run inside the window: with n = 10,
        // limit = 5 and all records visible, the run is records 10 to 14.
        const int32_t count = 1 + CountSetRun(visible, first, room - 1, true);
        runs.push_back({first, count});
        // SkipForward moves next from the last record of this run to the following visible one,
        // which starts the next run. The counter is needed by the call but its value is not used.
        int32_t next = first + count - 1;
        int32_t counter = 0;
        if (!visible.SkipForward(next, 1, counter) || next >= end) break;
        first = next;
    }
    if (table_->LockRecordRunsAhead(runs) == 0 || runs.empty()) return 0;
    // The result is a span of record numbers from n, hidden ones included, not a count of locks.
    // With fewer than 64 runs the whole window was searched, so it reaches the limit or the end of
    // the set. With 64 runs it ends at the last one: n = 10 and a last run of 4 from record 90
    // give 84.
    return runs.size() < kRunsAtOnce ? int32_t(std::min<int64_t>(limit, visible.Size() - n + 1))
                                     : runs.back().First + runs.back().Count - n;
}

int32_t TDataCursor::PassVisibleRecords(int32_t end, int32_t most, std::vector<int32_t>& into) {
    // This shortcut changes the place without a navigation step, so it refuses to run inside one,
    // while a resync is due, or when the cursor has no plain place on a visible record. Zero then
    // leaves cursor and list untouched.
    if (IsRemote() || navDepth_ > 0 || resyncPending_ || !bitmapNavigation_ || !IsRecordOrder() ||
        !visibleBitmap_ || filteredCount_ <= 0 || bof_ || eof_ || recordNumber_ <= 0)
        return 0;
    const TRecordsBitmap& visible = *visibleBitmap_;
    int32_t record = recordNumber_;
    int32_t counter = position_;
    int32_t passed = 0;
    while (passed < most) {
        // The next record is the visible one as a rule: the bitmap's scan only past a gap.
        int32_t next = record;
        int32_t at = counter;
        if (visible.IsSet(next + 1)) {
            ++next;
            ++at;
        } else if (!visible.SkipForward(next, 1, at)) {
            break;
        }
        // The look ahead worked on next and at, so stopping here leaves record and counter on the
        // last record before end. Running out of records ends the loop the same way, and eof_ is
        // not set: finding the end is left to an ordinary step.
        if (next >= end) break;
        record = next;
        counter = at;
        into.push_back(record);
        ++passed;
    }
    // The place is written back once for the whole run. The counter went up by one for each
    // visible record, so position_ still agrees with the visible set. No record is loaded here, so
    // the record buffer stays on the record it held before.
    recordNumber_ = record;
    position_ = counter;
    return passed;
}

void TDataCursor::ReleaseUnusedRecordLocks(int32_t first, int32_t count) {
    if (IsRemote() || !TakesRecordLocks() || count <= 0) return;
    table_->ReleaseUnusedRecordLocks(first, count);
}

// ---- the read bracket --------------------------------------------------------------------

void TDataCursor::NavigateStep(const std::function<void()>& step, bool goBack) {
    Navigate(step, goBack);
}

void TDataCursor::InFilterReadBracket(const std::function<void()>& operation) {
    InReadBracket(operation);
}

// The place is kept in both forms because GoBack needs one or the other: the record number in
// record order, the key bytes in index order. The edge flags go along because neither form tells
// whether the cursor had run against the first or last record.
TDataCursor::TPlace TDataCursor::SavePlace() const {
    TPlace place;
    place.Size = std::min<uint16_t>(GetBookmarkSize(), uint16_t(place.Bookmark.size()));
    GetBookmark(std::span<uint8_t>(place.Bookmark).first(place.Size));
    place.Bof = bof_;
    place.Eof = eof_;
    place.RecordNumber = recordNumber_;
    return place;
}

// The order matters. The index definition comes first because range bounds are compared with its
// key size. The bounds and the visible set come next, because GoBack looks for the nearest record
// that satisfies both.
void TDataCursor::Resync(const TPlace& place) {
    // Another process may have redefined the index with the headers it wrote.
    SetIndexNumberRaw(GetIndexNumber());
    RecountRange();
    GoBack(place);
}

void TDataCursor::GoBack(const TPlace& place) {
    // Both flags set at once is the mark of a cursor without any record, as ClearPosition leaves
    // it. The saved bookmark then names nothing worth searching for.
    if (place.Bof && place.Eof) {
        // There was nothing to see: what there is now is seen from its beginning.
        SeekFirst();
        // The cursor already stands on the first record, so this step finds nothing before it and
        // just sets bof_, the same state that First leaves.
        MoveBy(-1);
        return;
    }
    // The flags are put back before the search because SeekKey, called with keepCrack, reads them
    // to decide whether the cursor should end up against an edge again.
    bof_ = place.Bof;
    eof_ = place.Eof;
    if (IsRecordOrder()) {
        recordNumber_ = place.RecordNumber;
        // The saved record may be gone or hidden, so the place moves to a visible one and its
        // ordinal is counted afresh. With records 2, 5 and 9 visible, record 5 gets position 2; if
        // 5 has gone, the cursor lands on 9, which is now second.
        SnapToVisibleRecord();
        if (HasCurrentRecord()) position_ = visibleBitmap_->CountSetBefore(recordNumber_) + 1;
        return;
    }
    // The index may have been redefined meanwhile, with longer keys.
    std::array<uint8_t, kMaxKeySize> key{};
    std::memcpy(key.data(), place.Bookmark.data(), place.Size);
    SeekKey(key.data(), true, true);
}

// True means the table was found changed, so the cursor has been, or after the current step will
// be, put back on its place. An exclusive or read-only table skips BeginRead, but its counters are
// still compared.
bool TDataCursor::BeginTableRead() {
    if (!table_ || maintaining_) return false;
    bool changed = false;
    if (!exclusive_ && !filesReadOnly_) changed = table_->BeginRead() == TReadResult::Reloaded;
    if (!changed && !CountersChanged()) return false;
    LoadTableCounters();
    if (navDepth_ > 0) {
        // A step is under way on the state just found stale: it starts over, back on its
        // place, once it has unwound.
        resyncPending_ = true;
        return true;
    }
    // The place is saved before the step begins. If the step has to start over, it works again
    // from this same place and not from a half-moved one.
    ResyncAndLoad(SavePlace());
    return true;
}

void TDataCursor::FinishTableRead() {
    // The lock is asked about before it is released, so callers can finish a read without knowing
    // whether the matching begin took a lock or returned early.
    if (!table_ || exclusive_ || filesReadOnly_ || !table_->IsReadLocked()) return;
    table_->EndRead();
}

bool TDataCursor::RefreshIfCountersChanged() {
    // This is the light check: it takes no lock and reads nothing from the table unless the
    // counters differ.
    if (!CountersChanged()) return false;
    LoadTableCounters();
    ResyncAndLoad(SavePlace());
    return true;
}

bool TDataCursor::BeginCursorRead() {
    // An exclusive cursor has nothing to check unless it is marked as a clone. Otherwise the
    // session decides: strict change detection opens a full table read, and without it just the
    // counters are compared.
    if (!table_ || maintaining_ || (exclusive_ && !exclusiveClone_) || filesReadOnly_) return false;
    if (GetSession().StrictChangeDetection()) return BeginTableRead();
    return RefreshIfCountersChanged();
}

bool TDataCursor::CheckTableChanged() {
    if (!table_ || maintaining_) return false;
    bool changed = false;
    // This works like BeginTableRead but takes the query read lock, which EndTableRead gives back.
    // It does not put the resync off when a step is under way, as BeginTableRead does.
    if (!exclusive_ && !filesReadOnly_) changed = table_->BeginQueryRead() == TReadResult::Reloaded;
    if (!changed && !CountersChanged()) return false;
    LoadTableCounters();
    ResyncAndLoad(SavePlace());
    return true;
}

void TDataCursor::EndTableRead() {
    if (!table_ || !table_->IsQueryReadLocked()) return;
    table_->EndQueryRead();
}

void TDataCursor::ResyncAndLoad(const TPlace& place) {
    // Going back and loading form one step, so a restart met while reading the record also repeats
    // the positioning. The buffer and the place therefore cannot come from two different states of
    // the table.
    Navigate([&] {
        Resync(place);
        LoadCurrentRecord(TReadDirection::Forward);
    });
}

void TDataCursor::GoBackAndLoad(const TPlace& place) {
    Navigate([&] {
        GoBack(place);
        LoadCurrentRecord(TReadDirection::Forward);
    });
}

// ---- pages and descents ------------------------------------------------------------------

TPageHold TDataCursor::FetchIndexPage(int32_t pageNumber, uint16_t keySize, int level) {
    TIndexFile& file = table_->GetIndexFile();
    // No sound tree is this deep: its pages loop.
    if (level > kMaxPathLevels) RaiseIndexCorrupt(file);
    if (pageNumber <= 0 || !file.IsValidPagePointer(GetIndexNumber(), pageNumber))
        RaiseIndexCorrupt(file);
    TakeForcedReload(forcedPageReloads_);
    TPage* raw = nullptr;
    // A false return unwinds the whole step, not just this fetch: page numbers, entries and
    // ordinals gathered so far may describe a tree that is no longer there.
    if (!file.GetPage(*this, pageNumber, raw, false)) throw TReadRestart{};
    if (!raw) RaiseIndexCorrupt(file);
    // The hold is made before the page is checked, so its reference is given back when one of the
    // checks raises. A page without keys counts as damage here, while FetchRoot accepts a root
    // without any.
    TPageHold hold(file, raw);
    if (raw->PageType() == kPageData || raw->IsFree() || raw->KeyCount() == 0 ||
        raw->KeySize() != keySize)
        RaiseIndexCorrupt(file);
    return hold;
}

bool TDataCursor::FetchRoot(TPageHold& root) {
    TIndexFile& file = table_->GetIndexFile();
    TakeForcedReload(forcedPageReloads_);
    TPage* raw = nullptr;
    bool reloaded = false;
    const bool has = file.GetRootPage(*this, raw, reloaded);
    // A reload is acted on before the answer is looked at, because whatever the caller learned
    // earlier in this step belongs to the state before it. False from this method means an index
    // without a root or without keys.
    if (reloaded) throw TReadRestart{};
    if (!has || !raw) return false;
    root = TPageHold(file, raw);
    if (!raw->IsRoot() || raw->PageType() == kPageData || raw->IsFree() ||
        raw->KeySize() != keyState_.GetKeySize())
        RaiseIndexCorrupt(file);
    // A root without keys is an empty index.
    return raw->KeyCount() > 0;
}

TPageHold TDataCursor::Duplicate(const TPageHold& hold) const noexcept {
    if (!hold) return {};
    // A hold takes over a reference that already exists, so one is added first. Without it, the
    // two holds would give back the same reference twice.
    hold->AddRef();
    return TPageHold(hold->Store(), hold.get());
}

template <typename Choose>
bool TDataCursor::Descend(TWalk& walk, Choose&& choose) {
    TPageHold page;
    if (!FetchRoot(page)) return false;
    const uint16_t keySize = page->KeySize();
    int32_t ordinal = 1;
    for (int level = 1;; ++level) {
        const int entry = choose(*page, ordinal);
        if (entry < 1 || entry > page->KeyCount()) RaiseIndexCorrupt(table_->GetIndexFile());
        if (page->IsLeaf()) {
            walk.Page = std::move(page);
            walk.Entry = entry;
            walk.Position = ordinal;
            return true;
        }
        TPageHold child = FetchIndexPage(page->GetEntryPointer(entry), keySize, level + 1);
        // A page marked as root below the root shows that the pointers lead back up, which is
        // treated as damage at once instead of following the loop to the depth limit.
        if (child->IsRoot()) RaiseIndexCorrupt(table_->GetIndexFile());
        page = std::move(child);
    }
}

namespace {

void AddKeys(const TIndexFile& file, int32_t& ordinal, int64_t keys) {
    // The sum is made in 64 bits, so a damaged key count is noticed as too large or negative
    // instead of wrapping round into a believable ordinal.
    const int64_t sum = int64_t(ordinal) + keys;
    if (keys < 0 || sum > kMaxIndexKeys) RaiseIndexCorrupt(file);
    ordinal = int32_t(sum);
}

}  // namespace

bool TDataCursor::DescendFirst(TWalk& walk) {
    return Descend(walk, [](const TPage&, int32_t&) { return 1; });
}

bool TDataCursor::DescendLast(TWalk& walk) {
    const TIndexFile& file = table_->GetIndexFile();
    return Descend(walk, [&](const TPage& page, int32_t& ordinal) {
        AddKeys(file, ordinal, page.CountKeysBefore(page.KeyCount()));
        return page.KeyCount();
    });
}

int TDataCursor::ResumeKeyDescent(const uint8_t* key, TPageHold& page, int32_t& ordinal) {
    const TKeyPath& path = keyPath_;
    const TIndexFile& file = table_->GetIndexFile();
    const uint8_t slot = CurrentIndexSlot();
    // The path of the last key descent is good only while nothing it recorded can have moved: same
    // index, edit clock, change count, layout and root. With fewer than two levels there is just
    // the root, and resuming would save nothing.
    if (path.Depth < 2 || path.Index != slot || path.Clock != file.PageEditClock() ||
        path.ChangeCount != file.GetChangeCount() || path.Layout != file.GetLayoutStamp() ||
        path.Root != file.GetRootPageNumber(slot))
        return 0;
    const uint16_t keySize = keyState_.GetKeySize();
    // From the leaf up: the first page whose part of the index holds the key is the one a
    // descent from the root would reach at that level. Compared as the page search
    // compares, entry first.
    for (int level = path.Depth - 1; level >= 1; --level) {
        const TKeyPathLevel& at = path.Levels[size_t(level)];
        // Each level covers the keys from Low, included, up to High, excluded. If the last leaf
        // covers M up to R, a search for P resumes in that leaf. One for T fails there but resumes
        // one level up if that page covers K up to Z. Zero means starting from the root.
        if ((at.LowOpen || CompareKeys(at.Low.data(), key, keySize) <= 0) &&
            (at.HighOpen || CompareKeys(at.High.data(), key, keySize) > 0)) {
            // Path levels count from 0 at the root and FetchIndexPage counts from 1, hence the
            // added one. The fetch checks the page again, so a resumed descent trusts the path no
            // further than the page number and the ordinal.
            page = FetchIndexPage(at.Page, keySize, level + 1);
            ordinal = at.Ordinal;
            return level;
        }
    }
    return 0;
}

// This does not go through Descend because it records the range of keys each page covers, which
// ResumeKeyDescent uses for the next search. The entry reached may lie on either side of the key,
// so callers compare it when equal is false.
bool TDataCursor::DescendToKey(const uint8_t* key, bool firstNotBelow, TWalk& walk, bool& equal) {
    equal = false;
    TIndexFile& file = table_->GetIndexFile();
    const uint16_t keySize = keyState_.GetKeySize();
    TKeyPath& path = keyPath_;
    TPageHold page;
    int32_t ordinal = 1;
    int level = ResumeKeyDescent(key, page, ordinal);
    // No path while this one is under way: a restart unwinding from it leaves none.
    path.Depth = 0;
    if (level == 0) {
        if (!FetchRoot(page)) return false;
        ordinal = 1;
        if (path.Levels.empty()) path.Levels.resize(1);
        // The root covers every key, so both its ends are open. The ranges of the pages below are
        // all narrowed from this one.
        path.Levels[0].LowOpen = path.Levels[0].HighOpen = true;
    }
    for (;; ++level) {
        path.Levels[size_t(level)].Page = page->PageNumber();
        // The ordinal is stored before the page search advances it, so it is that of the first key
        // under this page. A later search that resumes here can then count on from the page's
        // start.
        path.Levels[size_t(level)].Ordinal = ordinal;
        int entry = 0;
        const bool found = page->FindKeyCounted(*this, key, firstNotBelow, entry, ordinal);
        if (entry < 1 || entry > page->KeyCount()) RaiseIndexCorrupt(file);
        path.Levels[size_t(level)].Entry = entry;
        if (page->IsLeaf()) {
            equal = found;
            walk.Page = std::move(page);
            walk.Entry = entry;
            walk.Position = ordinal;
            // Taken as the descent leaves the pages: its own reads are in the cache now.
            path.Depth = level + 1;
            path.Clock = file.PageEditClock();
            path.ChangeCount = file.GetChangeCount();
            path.Layout = file.GetLayoutStamp();
            path.Index = CurrentIndexSlot();
            path.Root = file.GetRootPageNumber(path.Index);
            return true;
        }
        // The child's part of the index: from its entry's key (the parent's start for the
        // first entry, which also takes every key below it) to the next entry's key.
        if (path.Levels.size() <= size_t(level) + 1) path.Levels.resize(size_t(level) + 2);
        // These references are taken after the resize, which may move the elements of the vector;
        // taken earlier they could be left pointing at freed memory.
        const TKeyPathLevel& parent = path.Levels[size_t(level)];
        TKeyPathLevel& child = path.Levels[size_t(level) + 1];
        // An example: the root has entries with keys A, H and Q. Going down entry 2 gives the
        // child H up to Q, entry 1 gives open up to H, and entry 3 gives Q up to open. Only the
        // outermost children inherit an open or copied bound from the parent.
        child.LowOpen = entry == 1 && parent.LowOpen;
        if (!child.LowOpen)
            std::memcpy(child.Low.data(), entry == 1 ? parent.Low.data() : page->GetEntry(entry),
                        keySize);
        child.HighOpen = entry == page->KeyCount() && parent.HighOpen;
        if (!child.HighOpen)
            std::memcpy(child.High.data(),
                        entry == page->KeyCount() ? parent.High.data() : page->GetEntry(entry + 1),
                        keySize);
        TPageHold next = FetchIndexPage(page->GetEntryPointer(entry), keySize, level + 2);
        if (next->IsRoot()) RaiseIndexCorrupt(file);
        page = std::move(next);
    }
}

bool TDataCursor::DescendToOrdinal(int32_t target, TWalk& walk) {
    const TIndexFile& file = table_->GetIndexFile();
    return Descend(walk, [&](const TPage& page, int32_t& ordinal) {
        if (page.IsLeaf()) {
            // Counts that lead past the leaf's keys do not describe the tree below them.
            const int64_t entry = int64_t(target) - ordinal + 1;
            if (entry < 1 || entry > page.KeyCount()) RaiseIndexCorrupt(file);
            ordinal = target;
            return int(entry);
        }
        // Whole subtrees before the target are skipped by their key counts.
        int entry = 1;
        // With entries of 100, 80 and 120 keys and target 185, the ordinal goes from 1 to 101 and
        // then 181, and the third entry is taken. The last entry is taken without testing its
        // count; a target beyond it is caught by the check in the leaf.
        while (entry < page.KeyCount()) {
            const int32_t keys = page.GetEntryKeyCount(entry);
            if (int64_t(ordinal) + keys > target) break;
            AddKeys(file, ordinal, keys);
            ++entry;
        }
        return entry;
    });
}

void TDataCursor::CountHop(int32_t& hops) {
    TIndexFile& file = table_->GetIndexFile();
    // A walk along the leaves cannot visit more pages than the index file has handed out numbers
    // for. Passing that figure means the sibling links run in a circle, which would otherwise keep
    // the walk going for ever.
    if (++hops > file.GetNextPageNumber(GetIndexNumber())) RaiseIndexCorrupt(file);
}

// This moves by one key whether or not it is in the range or visible; callers do the filtering.
// Position therefore counts hidden keys too. On false there is no neighbour and the walk is
// unchanged, so it can still be used.
bool TDataCursor::StepRaw(TWalk& walk, int direction, int32_t& hops) {
    const TPage& page = *walk.Page;
    if (direction > 0) {
        if (walk.Entry < page.KeyCount()) {
            ++walk.Entry;
        } else {
            if (page.NextPage() == 0) return false;
            CountHop(hops);
            // The neighbour is fetched and checked before the walk lets go of its page. If the
            // fetch raises or restarts, the walk still holds a valid leaf and entry.
            TPageHold next = FetchIndexPage(page.NextPage(), page.KeySize(), 1);
            if (!next->IsLeaf()) RaiseIndexCorrupt(table_->GetIndexFile());
            walk.Page = std::move(next);
            walk.Entry = 1;
        }
        if (walk.Position >= kMaxIndexKeys) RaiseIndexCorrupt(table_->GetIndexFile());
        ++walk.Position;
        return true;
    }
    if (walk.Entry > 1) {
        --walk.Entry;
    } else {
        if (page.PriorPage() == 0) return false;
        CountHop(hops);
        TPageHold prior = FetchIndexPage(page.PriorPage(), page.KeySize(), 1);
        if (!prior->IsLeaf()) RaiseIndexCorrupt(table_->GetIndexFile());
        walk.Entry = prior->KeyCount();
        walk.Page = std::move(prior);
    }
    --walk.Position;
    return true;
}

int32_t TDataCursor::WalkRecord(const TWalk& walk) const noexcept {
    // In a leaf the entry pointer is a record number; in the pages above it is the number of a
    // child page. Walks stand on leaves, so the value can be taken as a record.
    return walk.Page->GetEntryPointer(walk.Entry);
}

const uint8_t* TDataCursor::WalkKey(const TWalk& walk) const noexcept {
    return walk.Page->GetEntry(walk.Entry);
}

bool TDataCursor::BelowRangeStart(const uint8_t* key) const {
    // The bounds belong to the range: a key equal to the start is not below it, and one equal to
    // the end is not above it. An open side holds back nothing.
    return rangeActive_ && !rangeStartOpen_ &&
           CompareKeys(key, rangeStartKey_->data(), keyState_.GetKeySize()) < 0;
}

bool TDataCursor::AboveRangeEnd(const uint8_t* key) const {
    return rangeActive_ && !rangeEndOpen_ &&
           CompareKeys(key, rangeEndKey_->data(), keyState_.GetKeySize()) > 0;
}

bool TDataCursor::IsVisibleRecord(int32_t recordNumber) const noexcept {
    return visibleBitmap_ && visibleBitmap_->IsSet(recordNumber);
}

bool TDataCursor::Acceptable(const TWalk& walk) const {
    const uint8_t* key = WalkKey(walk);
    if (BelowRangeStart(key) || AboveRangeEnd(key)) return false;
    // Visibility is tested only under bitmap navigation. Without it the range comparison alone
    // decides.
    return !bitmapNavigation_ || IsVisibleRecord(WalkRecord(walk));
}

void TDataCursor::Commit(TWalk& walk) {
    // The cursor keeps a copy of its page, so that later edits do not change what it stands
    // on; stepping along one unchanged page takes it once.
    const TPage& page = *walk.Page;
    // The copy is reused only if the page is the same object at the same version, and the copy is
    // itself unaltered and of the same page number. The address alone would not do, since one page
    // object may come to hold another page.
    if (&page != sourcePage_ || page.Version() != sourceVersion_ ||
        currentPage_->Version() != copyVersion_ ||
        page.PageNumber() != currentPage_->PageNumber()) {
        currentPage_->Assign(page);
        sourcePage_ = &page;
        sourceVersion_ = page.Version();
        copyVersion_ = currentPage_->Version();
    }
    stood_.Active = false;
    entry_ = walk.Entry;
    position_ = walk.Position;
}

void TDataCursor::CommitStood(const TWalk& walk) {
    const TPage& page = *walk.Page;
    // The lighter form of Commit: it notes which leaf the cursor stands on, plus the entry's key
    // and record number, without copying the page. Key and record stay available even when
    // StoodPage can no longer find that leaf.
    stood_.Active = true;
    stood_.PageNumber = page.PageNumber();
    stood_.KeyCount = page.KeyCount();
    stood_.Version = page.Version();
    stood_.Source = &page;
    stood_.Record = page.GetEntryPointer(walk.Entry);
    stood_.KeySize = page.KeySize();
    std::memcpy(stood_.Key.data(), page.GetEntry(walk.Entry), stood_.KeySize);
    entry_ = walk.Entry;
    position_ = walk.Position;
}

const TPage* TDataCursor::StoodPage() const noexcept {
    // A null result means that the page cannot be consulted now, not that the cursor has no place.
    // The read-ahead and next-key methods answer with their most cautious result in that case.
    if (!stood_.Active) return currentPage_.get();
    // Only under a step: between calls no cached page is read.
    if (navDepth_ <= 0 || !table_) return nullptr;
    const TPage* page =
        table_->GetIndexFile().Cache(GetIndexNumber()).FindCached(stood_.PageNumber);
    // A new version for every change and every reload: the same object at the same version
    // is the same leaf (the object too, as versions of different objects may meet).
    return page && page == stood_.Source && page->Version() == stood_.Version ? page : nullptr;
}

int TDataCursor::StoodKeyCount() const noexcept {
    if (stood_.Active) return stood_.KeyCount;
    return currentPage_ ? currentPage_->KeyCount() : 0;
}

int32_t TDataCursor::StoodPageNumber() const noexcept {
    if (stood_.Active) return stood_.PageNumber;
    return currentPage_ ? currentPage_->PageNumber() : 0;
}

void TDataCursor::Settle(TWalk walk, int direction, bool skipStart) {
    if (UsesListedKeys()) {
        std::array<uint8_t, kMaxKeySize> key{};
        // The key is copied out of the page into a buffer of its own before the listed keys are
        // asked. If the list cannot settle the cursor, the page walk below takes over from the
        // same start.
        std::memcpy(key.data(), WalkKey(walk), keyState_.GetKeySize());
        if (SettleByList(key.data(), direction, skipStart)) return;
    }
    const auto beyond = [&](const TWalk& w, int dir) {
        // Just the bound ahead of the walk ends the search. A start that lies outside the range on
        // the other side is allowed, and the walk steps on until it enters the range.
        return dir > 0 ? AboveRangeEnd(WalkKey(w)) : BelowRangeStart(WalkKey(w));
    };
    const auto search = [&](TWalk& probe, int dir, bool includeStart) {
        int32_t hops = 0;
        if (includeStart && Acceptable(probe)) return true;
        while (StepRaw(probe, dir, hops)) {
            if (beyond(probe, dir)) return false;
            if (Acceptable(probe)) return true;
        }
        return false;
    };
    // The first search runs on a second hold of the page, so that when it fails the original walk
    // is still at the start for the search the other way.
    TWalk ahead{Duplicate(walk.Page), walk.Entry, walk.Position};
    // The start entry is tested by exactly one of the two searches. When skipStart is set it lies
    // on the wrong side: if a search for 40 ends on key 30, going forward must not accept 30, but
    // going back it is the first candidate.
    if (search(ahead, direction, !skipStart)) {
        Commit(ahead);
        bof_ = eof_ = false;
        return;
    }
    if (search(walk, -direction, skipStart)) {
        Commit(walk);
        // Having to turn round means nothing acceptable lay ahead. The cursor stands on the
        // nearest record behind and the flag of the side it ran out on is set: after a forward
        // search it is the last record with eof_.
        eof_ = direction > 0;
        bof_ = direction < 0;
        return;
    }
    ClearPosition();
}

bool TDataCursor::CurrentWalk(TWalk& walk) {
    if (bof_ && eof_) return false;
    if (StoodKeyCount() == 0 || StoodPageNumber() <= 0) return false;
    // The page as it is now: it may have changed since the copy was taken.
    walk.Page = FetchIndexPage(StoodPageNumber(), keyState_.GetKeySize(), 1);
    if (!walk.Page->IsLeaf()) RaiseIndexCorrupt(table_->GetIndexFile());
    // The page may have lost entries since the cursor stood on it, so the entry is held to those
    // that exist. If the cursor was on entry 12 and the leaf now has 9, the walk starts at 9.
    walk.Entry = std::clamp(entry_, 1, walk.Page->KeyCount());
    walk.Position = position_;
    return true;
}

// ---- positioning steps -------------------------------------------------------------------

void TDataCursor::ClearPosition() noexcept {
    position_ = 0;
    // Both edge flags together stand for a cursor without a place. GoBack, CurrentWalk and
    // SnapToVisibleRecord test for this pair, so it has to be set and cleared as a pair.
    bof_ = eof_ = true;
    if (currentPage_) currentPage_->Clear();
    stood_.Active = false;
    entry_ = 0;
    recordNumber_ = 0;
}

void TDataCursor::SeekFirst() {
    SeekEnd(1);
}

void TDataCursor::SeekLast() {
    SeekEnd(-1);
}

void TDataCursor::SeekEnd(int direction) {
    const bool forward = direction > 0;
    Navigate([&] {
        if (IsRecordOrder()) {
            if (filteredCount_ <= 0) return ClearPosition();
            // The skip starts just outside the set, with the counter just outside the ordinals, so
            // one step gives a correct pair. With 10 records of which 4 are visible, the backward
            // way starts at record 11 and counter 5 and ends on the last visible record at
            // position 4.
            int32_t record = forward ? 0 : visibleBitmap_->Size() + 1;
            int32_t counter = forward ? 0 : filteredCount_ + 1;
            const bool found = forward ? visibleBitmap_->SkipForward(record, 1, counter)
                                       : visibleBitmap_->SkipBackward(record, 1, counter);
            if (!found) return ClearPosition();
            recordNumber_ = record;
            position_ = counter;
            bof_ = eof_ = false;
            return;
        }
        // The bound on the side the walk starts from: the first key not below the range
        // start, or the last not above the range end.
        const bool bounded = rangeActive_ && !(forward ? rangeStartOpen_ : rangeEndOpen_);
        TWalk walk;
        bool equal = false;
        bool any = false;
        if (bounded)
            any = DescendToKey((forward ? rangeStartKey_ : rangeEndKey_)->data(), forward, walk,
                               equal);
        else
            any = forward ? DescendFirst(walk) : DescendLast(walk);
        if (!any) return ClearPosition();
        // The descent honours only the bound it started from. Settling goes on to skip hidden
        // records and checks the range as it walks inward.
        Settle(std::move(walk), direction, false);
        // Nothing at or beyond that bound: there is nothing in the range at all.
        if (forward ? eof_ : bof_) ClearPosition();
    });
}

void TDataCursor::MoveBy(int32_t n) {
    if (n == 0) return;
    Navigate([&] {
        if (IsRecordOrder())
            MoveByInRecordOrder(n);
        else
            MoveByInIndex(n);
    });
}

void TDataCursor::MoveByInRecordOrder(int32_t n) {
    if (filteredCount_ <= 0) return ClearPosition();
    int32_t record = recordNumber_, counter = position_;
    // The lowest 32-bit value has no positive counterpart, so negating it would overflow. It is
    // taken as the largest step there is, which leads past the first record just the same.
    const int32_t back = n == std::numeric_limits<int32_t>::min() ? INT32_MAX : -n;
    const bool complete = n > 0 ? visibleBitmap_->SkipForward(record, n, counter)
                                : visibleBitmap_->SkipBackward(record, back, counter);
    recordNumber_ = record;
    position_ = counter;
    // A skip that ran out leaves the place where it stopped and sets the flag of the side it was
    // heading for. The other flag is cleared in the same stroke, so the two are not left set
    // together.
    if (!complete) {
        eof_ = n > 0;
        bof_ = n < 0;
    } else {
        // Standing on a record after whole steps: neither before the first nor after the
        // last, as in index order.
        bof_ = eof_ = false;
    }
}

void TDataCursor::MoveByInIndex(int32_t n) {
    if (UsesListedKeys() && MoveByListed(n)) return;
    TWalk walk;
    if (!CurrentWalk(walk)) return;
    const int direction = n > 0 ? 1 : -1;
    // The distance is made positive in 64 bits, where the lowest 32-bit value can be negated
    // without overflow.
    int64_t left = n > 0 ? int64_t(n) : -int64_t(n);
    for (; left > 0; --left) {
        // Each step is tried on a second hold, so a step that finds no record leaves walk on the
        // last good entry. Asking for 10 steps from the third of five records takes two steps,
        // then ends on the fifth with eof_ set.
        TWalk probe{Duplicate(walk.Page), walk.Entry, walk.Position};
        int32_t hops = 0;
        bool moved = false;
        while (StepRaw(probe, direction, hops)) {
            // Hidden records are passed over without using up a step, so n counts visible records.
            // The first visible one found then decides whether the step stays inside the range.
            if (bitmapNavigation_ && !IsVisibleRecord(WalkRecord(probe))) continue;
            moved =
                direction > 0 ? !AboveRangeEnd(WalkKey(probe)) : !BelowRangeStart(WalkKey(probe));
            break;
        }
        if (moved) {
            walk = std::move(probe);
            continue;
        }
        eof_ = direction > 0;
        bof_ = direction < 0;
        if (!Acceptable(walk)) {
            // The place itself is no longer one to stand on: back onto the last that is.
            bool back = false;
            hops = 0;
            // The search for a place to stand on runs back towards where the cursor came from and
            // gives up at the opposite end of the range. If nothing acceptable is found there, the
            // cursor has no place at all.
            while (StepRaw(walk, -direction, hops)) {
                if (direction > 0 ? BelowRangeStart(WalkKey(walk)) : AboveRangeEnd(WalkKey(walk)))
                    break;
                if (Acceptable(walk)) {
                    back = true;
                    break;
                }
            }
            if (!back) return ClearPosition();
        }
        Commit(walk);
        return;
    }
    Commit(walk);
    bof_ = eof_ = false;
}

void TDataCursor::GotoPosition(int32_t n) {
    Navigate([&] {
        if (IsRecordOrder()) {
            if (filteredCount_ <= 0) return ClearPosition();
            if (n < 1) {
                SeekFirst();
                if (HasCurrentRecord()) bof_ = true;
                return;
            }
            bof_ = eof_ = false;
            int32_t record = 0, counter = 0;
            // The skip starts before the first record with the counter at zero, so n steps give
            // the nth visible record. If there are fewer than n, the cursor stays where the skip
            // stopped, with eof_ set.
            const bool complete = visibleBitmap_->SkipForward(record, n, counter);
            recordNumber_ = record;
            position_ = counter;
            if (!complete) eof_ = true;
            return;
        }
        // Both ends are visited first, so a number outside them leaves the cursor on the nearer
        // end with bof_ or eof_ set and the descent is not tried with an ordinal out of reach.
        SeekFirst();
        if (!HasCurrentRecord()) return;
        if (n < position_ - rangeFirst_ + 1) {
            bof_ = true;
            eof_ = false;
            return;
        }
        SeekLast();
        if (!HasCurrentRecord()) return;
        if (position_ - rangeFirst_ + 1 < n) {
            bof_ = false;
            eof_ = true;
            return;
        }
        TWalk walk;
        // The position is relative to the range and the descent needs the place in the whole
        // index: with the range starting at key 41, position 5 is key 45. If that key's record is
        // hidden, Settle moves on to the next acceptable one.
        if (!DescendToOrdinal(int32_t(int64_t(n) + rangeFirst_ - 1), walk)) return ClearPosition();
        Settle(std::move(walk), 1, false);
    });
}

void TDataCursor::GotoRecordInOrder(int32_t n) {
    Navigate([&] {
        // The wanted number may be hidden or out of range; snapping replaces it with a visible
        // neighbour, and the ordinal is then counted for the record really reached.
        recordNumber_ = n;
        SnapToVisibleRecord();
        if (!HasCurrentRecord()) return;
        position_ = visibleBitmap_->CountSetBefore(recordNumber_) + 1;
        bof_ = eof_ = false;
    });
}

void TDataCursor::SnapToVisibleRecord() {
    if (filteredCount_ <= 0 || visibleBitmap_->Size() == 0) return ClearPosition();
    int32_t counter = 0;
    // Starting one before the wanted number makes the record itself the first candidate. With
    // records 3 and 7 of 10 visible, asking for 5 starts at 4 and gives 7. The counter is thrown
    // away here, so callers must work out position_ themselves.
    int32_t record = std::clamp(recordNumber_ - 1, 0, visibleBitmap_->Size());
    bool found = visibleBitmap_->SkipForward(record, 1, counter);
    if (!found) {
        // Nothing at or after the wanted number is visible, so the nearest before it is taken. The
        // upper limit is one past the set so that the last record can be found too: asking for 200
        // in a set of 10 starts back from 11.
        record = std::clamp(recordNumber_, 1, visibleBitmap_->Size() + 1);
        found = visibleBitmap_->SkipBackward(record, 1, counter);
    }
    if (!found) return ClearPosition();
    recordNumber_ = record;
    // Standing on a record: no longer a cursor without a place.
    if (bof_ && eof_) bof_ = eof_ = false;
}

bool TDataCursor::SeekKey(const uint8_t* key, bool nearest, bool keepCrack) {
    if (IsRecordOrder() || !key) return false;
    bool found = false;
    Navigate([&] {
        // The step may run more than once, so the result is reset at its start; a find from a run
        // that was abandoned must not survive.
        found = false;
        const bool wasBof = bof_, wasEof = eof_;
        // A key outside the range is not searched for. The cursor goes to the end of the range
        // nearest to it and the result stays false, since the key cannot be reached under this
        // range. This happens even when nearest was not asked for.
        if (BelowRangeStart(key)) {
            SeekFirst();
        } else if (AboveRangeEnd(key)) {
            SeekLast();
        } else {
            TWalk walk;
            bool equal = false;
            if (!DescendToKey(key, nearest, walk, equal)) {
                if (nearest) ClearPosition();
            } else if (equal && (!bitmapNavigation_ || IsVisibleRecord(WalkRecord(walk)))) {
                found = true;
                Commit(walk);
                bof_ = eof_ = false;
            } else if (nearest) {
                // The descent may end on an entry smaller than the key. That entry must not be
                // accepted going forward, so it is skipped: with keys 10, 20 and 30, a search for
                // 40 that ends on 30 finds nothing ahead and settles on 30 with eof_ set.
                const bool below = CompareKeys(WalkKey(walk), key, keyState_.GetKeySize()) < 0;
                Settle(std::move(walk), 1, below);
            }
        }
        if (!keepCrack) return;
        // A cursor that stood against the first record should do so again only if no record now
        // comes before it. The step back sets bof_ in that case; if it moves instead, the step
        // forward returns to the record and the flag stays clear. The eof_ part below does the
        // same at the other end.
        if (wasBof) {
            MoveBy(-1);
            if (!bof_) MoveBy(1);
        } else if (HasCurrentRecord()) {
            bof_ = false;
        }
        if (wasEof) {
            MoveBy(1);
            if (!eof_) MoveBy(-1);
        } else if (HasCurrentRecord()) {
            eof_ = false;
        }
    });
    return found;
}

void TDataCursor::Reposition() {
    Navigate(
        [&] {
            // Without a loaded record there are no values to find the place by, so the cursor
            // starts at the beginning with bof_ set. LoadCurrentRecord zeroes loadedRecord_ when
            // there is no record, which leads here.
            if (!HasCurrentRecord() || loadedRecord_ == 0 || !currentRecord_) {
                SeekFirst();
                MoveBy(-1);
            } else if (IsRecordOrder()) {
                recordNumber_ = loadedRecord_;
                SnapToVisibleRecord();
                if (HasCurrentRecord())
                    position_ = visibleBitmap_->CountSetBefore(recordNumber_) + 1;
            } else {
                std::array<uint8_t, kMaxKeySize> key{};
                // The key is built from the record's values, not taken from the old place, because
                // the selected index may have changed and the old key would then have another
                // layout.
                keyState_.BuildKey(currentRecord_->GetData(), key.data());
                SeekKey(key.data(), true, true);
            }
            LoadCurrentRecord(TReadDirection::Forward);
        },
        false);
}

void TDataCursor::LoadCurrentRecord(TReadDirection direction) {
    Navigate([&] {
        if (!currentRecord_) return;
        const int32_t n = GetCurrentRecordNumber();
        // Without a current record the buffer is emptied too, so that readers of the current
        // record do not see the values of the one that was left.
        if (n == 0) {
            currentRecord_->Clear(false);
            loadedRecord_ = 0;
            return;
        }
        // An index entry naming a record the data file does not hold is damage.
        if (n < 0 || n > table_->GetPhysicalRecordCount())
            RaiseIndexCorrupt(table_->GetIndexFile());
        TakeForcedReload(forcedRecordReloads_);
        // A row the file holds packed for a cursor alone on its table: copied as the
        // fetch would copy it, without handing it out (which would write every unwritten
        // row first, and bring a run of them into the cache).
        if (const uint8_t* row = PackedRowOfOwnTable(n)) {
            currentRecord_->SetRecordNumber(n);
            std::memcpy(currentRecord_->GetData(), row, currentRecord_->GetRecordSize());
            currentRecord_->SetModified(false);
            loadedRecord_ = n;
            if (hasComputed_ && currentRecord_->GetRecordSize() >= recordSize_)
                RecomputeFields({currentRecord_->GetData(), recordSize_});
            return;
        }
        TRecord* record = nullptr;
        // False asks for a restart and throws, before anything has been copied into the cursor's
        // buffer.
        if (!table_->GetRecord(this, n, true, direction, true, record)) throw TReadRestart{};
        if (!record) table_->RaiseTableError(OSTRIM_FILECORRUPT);
        // The sizes are compared before the copy because the buffer was made for one record size.
        // The fetched record is released first, as raising the error leaves this step.
        if (record->GetRecordSize() != currentRecord_->GetRecordSize()) {
            table_->ReleaseRecord(record);
            table_->RaiseTableError(OSTRIM_FILECORRUPT);
        }
        currentRecord_->Assign(*record);
        currentRecord_->SetModified(false);
        table_->ReleaseRecord(record);
        loadedRecord_ = n;
        // Computed fields are worked out after each load, on the cursor's copy. The check makes
        // sure that the buffer covers the whole record before the span over it is made.
        if (hasComputed_ && currentRecord_->GetRecordSize() >= recordSize_)
            RecomputeFields({currentRecord_->GetData(), recordSize_});
    });
}

void TDataCursor::LoadSteppedRecord(TReadDirection direction, int32_t before) {
    const int way = direction == TReadDirection::Forward ? 1 : -1;
    // The flags must hold for this one load and no longer. Clearing them in a destructor also
    // covers a load that throws.
    struct TListing {
        bool& listing;
        bool& stepping;
        ~TListing() { listing = stepping = false; }
    } listing{listReadAhead_, steppedLoad_};
    // Listing starts with the second step in a row the same way. Going forward from record 5 to 6
    // to 7, the load of 7 finds that the last stepped load also ended on 6 and went forward, so it
    // may read ahead. A turn or a jump in between starts this over.
    listReadAhead_ = before != 0 && before == stepRecord_ && way == stepDirection_;
    steppedLoad_ = true;
    LoadCurrentRecord(direction);
    stepRecord_ = loadedRecord_;
    stepDirection_ = way;
}

// ---- ranges and the visible set ----------------------------------------------------------

void TDataCursor::SetRangeStartKey(const uint8_t* key) {
    if (IsRecordOrder()) return;
    // The whole buffer is cleared before the shorter key is copied in, so no bytes of an earlier,
    // longer key remain. The bound takes effect once ActivateRange has run, and the stored
    // ordinals follow only with a recount.
    rangeStartKey_->fill(0);
    std::memcpy(rangeStartKey_->data(), key, keyState_.GetKeySize());
    rangeStartOpen_ = false;
}

void TDataCursor::SetRangeEndKey(const uint8_t* key) {
    if (IsRecordOrder()) return;
    rangeEndKey_->fill(0);
    std::memcpy(rangeEndKey_->data(), key, keyState_.GetKeySize());
    rangeEndOpen_ = false;
}

void TDataCursor::ActivateRange() {
    rangeActive_ = !IsRecordOrder();
}

void TDataCursor::ClearRange() {
    if (rangeStartKey_) rangeStartKey_->fill(0);
    if (rangeEndKey_) rangeEndKey_->fill(255);
    // The open flags are what lifts the bounds; the fill values in the buffers are not compared
    // while a side is open. Without a range the ordinals run from 1 to the live record count.
    rangeStartOpen_ = rangeEndOpen_ = true;
    rangeActive_ = false;
    rangeFirst_ = 1;
    rangeLast_ = table_ ? GetLiveRecordCount() : 0;
}

void TDataCursor::ComputeRangeBounds() {
    Navigate([&] {
        if (IsRecordOrder() || !rangeActive_) {
            rangeFirst_ = 1;
            rangeLast_ = GetLiveRecordCount();
            return;
        }
        const uint16_t keySize = keyState_.GetKeySize();
        // A start above the end can hold nothing, and is settled without reading a page. Zero in
        // both ordinals is what KeysInRange and GetRecordCount read as empty.
        if (!rangeStartOpen_ && !rangeEndOpen_ &&
            CompareKeys(rangeStartKey_->data(), rangeEndKey_->data(), keySize) > 0) {
            rangeFirst_ = rangeLast_ = 0;
            return;
        }
        TWalk walk;
        bool equal = false;
        int32_t hops = 0;
        rangeFirst_ = 0;
        if (rangeStartOpen_) {
            if (DescendFirst(walk)) rangeFirst_ = walk.Position;
        } else if (DescendToKey(rangeStartKey_->data(), true, walk, equal)) {
            // The descent may stop on the entry just before the range, in which case the first key
            // inside is one step on. If there is no further key, rangeFirst_ keeps the zero set
            // above and the range counts as empty.
            if (!BelowRangeStart(WalkKey(walk)) || StepRaw(walk, 1, hops))
                rangeFirst_ = walk.Position;
        }
        rangeLast_ = 0;
        hops = 0;
        if (rangeEndOpen_) {
            if (DescendLast(walk)) rangeLast_ = walk.Position;
        } else if (DescendToKey(rangeEndKey_->data(), false, walk, equal)) {
            // The end is found the other way round: the last key not above it, stepping back once
            // if the descent stopped beyond. With keys 10, 20, 20, 30 and 40 and the range 20 to
            // 30, the bounds become 2 and 4.
            if (!AboveRangeEnd(WalkKey(walk)) || StepRaw(walk, -1, hops))
                rangeLast_ = walk.Position;
        }
    });
}

int32_t TDataCursor::KeysInRange() const noexcept {
    // A range that falls between two keys gives a last ordinal below the first. With keys 10, 20,
    // 20, 30 and 40, the range 22 to 28 gives first 4 and last 3, which must count as no keys.
    if (rangeFirst_ <= 0 || rangeLast_ <= 0 || rangeLast_ < rangeFirst_) return 0;
    return rangeLast_ - rangeFirst_ + 1;
}

void TDataCursor::RecountRange() {
    // A recount asked for from within a filter rebuild would start that rebuild again.
    if (!table_ || rebuildingFilters_) return;
    Navigate(
        [&] {
            ComputeRangeBounds();
            // The bounds are computed before the sets because BuildRangeSet chooses its way of
            // scanning by the number of keys between them.
            if (bitmapNavigation_ || IsRecordOrder()) {
                RebuildVisibleSet();
                CombineVisibleSet();
            }
        },
        false);
}

// Under bitmap navigation the sets take in the one record (its bits in the range, live
// and filter sets); otherwise, or before the sets exist, they are counted again whole.
void TDataCursor::RecountOneRecord(int32_t recordNumber, const std::function<void()>& update) {
    if (!table_) return;
    if (!bitmapNavigation_ || recordNumber <= 0 || visibleBitmap_->Size() == 0 ||
        rebuildingFilters_)
        return RecountRange();
    Navigate(
        [&] {
            // The bounds are counted again even for one record, since a key added or removed
            // before the range shifts the ordinals of both ends.
            ComputeRangeBounds();
            update();
            CombineVisibleRecord(recordNumber);
        },
        false);
}

namespace {

template <class Filters>
bool AnyFilterActive(const Filters& filters) {
    return std::any_of(filters.begin(), filters.end(), [](const auto& f) { return f->IsActive(); });
}

}  // namespace

void TDataCursor::UpdateVisibleAfterWrite(int32_t recordNumber) {
    // Only a range's key or a filter reads the record's values: without either, the
    // written record is live and in the sets without being read again.
    if (!rangeActive_ && !AnyFilterActive(filters_))
        return UpdateVisibleForRecord(recordNumber, nullptr);
    TRecord* record = nullptr;
    if (!table_->GetRecord(this, recordNumber, false, TReadDirection::Forward, false, record))
        throw TReadRestart{};
    // The guard gives the record back on every way out, including an update that throws.
    const TRecordRelease release(*table_, record);
    UpdateVisibleForRecord(recordNumber, record->GetData());
}

void TDataCursor::RecountAfterWrite(int32_t recordNumber) {
    RecountOneRecord(recordNumber, [&] { UpdateVisibleAfterWrite(recordNumber); });
}

void TDataCursor::RecountRecords(std::span<const int32_t> records,
                                 const std::function<void(int32_t)>& update) {
    if (!table_ || records.empty()) return;
    if (!bitmapNavigation_ || visibleBitmap_->Size() == 0 || rebuildingFilters_)
        return RecountRange();
    // Each record's bits are set from its own state: a step started over sets them again.
    Navigate(
        [&] {
            ComputeRangeBounds();
            for (const int32_t n : records) {
                if (n <= 0) continue;
                update(n);
                CombineVisibleRecord(n);
            }
        },
        false);
}

void TDataCursor::RecountAfterWrites(std::span<const int32_t> records) {
    // Without a range or a filter a record is visible exactly while it is live: records
    // that were visible when written stay so, and what a recount of each would set is set
    // once.
    if (table_ && !records.empty() && bitmapNavigation_ && !IsRemote() && !rebuildingFilters_ &&
        !rangeActive_ && IsRecordOrder() && !AnyFilterActive(filters_)) {
        // The shortcut demands that both sets already have the file's present size. After an
        // append they may be shorter, and the records then take the ordinary way below.
        const int32_t physical = GetPhysicalRecordCount();
        const bool visible =
            physical > 0 && visibleBitmap_->Size() == physical && liveBitmap_->Size() == physical &&
            std::all_of(records.begin(), records.end(), [&](int32_t n) {
                return n >= 1 && n <= physical && visibleBitmap_->IsSet(n) && liveBitmap_->IsSet(n);
            });
        if (visible) {
            DropListedKeys();
            rangeBitmap_->SetSize(0);
            rangeFirst_ = 1;
            rangeLast_ = GetLiveRecordCount();
            filteredCount_ = rangeLast_;
            return;
        }
    }
    RecountRecords(records, [&](int32_t n) { UpdateVisibleAfterWrite(n); });
}

void TDataCursor::RecountAfterDelete(int32_t recordNumber) {
    RecountOneRecord(recordNumber, [&] { ExcludeRecordFromVisible(recordNumber); });
}

void TDataCursor::RecountAfterDeletes(std::span<const int32_t> records) {
    RecountRecords(records, [&](int32_t n) { ExcludeRecordFromVisible(n); });
}

// A null bound leaves that side open. Bits are added to the set and nothing is cleared, so the
// caller prepares it; BuildRangeSet relies on this to gather two scans in one set.
void TDataCursor::ScanKeys(const uint8_t* low, bool lowExclusive, const uint8_t* high,
                           bool highExclusive, TRecordsBitmap& into) {
    const uint16_t keySize = keyState_.GetKeySize();
    TWalk walk;
    bool equal = false;
    const bool any = low ? DescendToKey(low, true, walk, equal) : DescendFirst(walk);
    if (!any) return;
    int32_t hops = 0;
    if (low) {
        for (;;) {
            // The descent may end on a key below the start, or on the start itself when it is to
            // be left out. Such entries are stepped over before any record is taken.
            const int c = CompareKeys(WalkKey(walk), low, keySize);
            if (c > 0 || (c == 0 && !lowExclusive)) break;
            if (!StepRaw(walk, 1, hops)) return;
        }
    }
    for (;;) {
        const TPage& page = *walk.Page;
        int entry = walk.Entry;
        if (high && !highExclusive) {
            // The page search includes its entries up to the end key itself.
            if (!page.AddRecordsToBitmap(*this, high, entry, into)) return;
        } else {
            for (; entry <= page.KeyCount(); ++entry) {
                // This loop serves an open end or one that is itself left out, so a key equal to
                // the end already stops the scan.
                if (high && CompareKeys(page.GetEntry(entry), high, keySize) >= 0) return;
                into.Include(page.GetEntryPointer(entry));
            }
        }
        if (page.NextPage() == 0) return;
        CountHop(hops);
        TPageHold next = FetchIndexPage(page.NextPage(), keySize, 1);
        if (!next->IsLeaf()) RaiseIndexCorrupt(table_->GetIndexFile());
        walk.Page = std::move(next);
        walk.Entry = 1;
    }
}

void TDataCursor::ScanKeyRange(const uint8_t* low, const uint8_t* high, TRecordsBitmap& into) {
    Navigate([&] { ScanKeys(low, false, high, false, into); });
}

void TDataCursor::BuildLiveSet() {
    Navigate([&] {
        const int32_t physical = GetPhysicalRecordCount();
        liveBitmap_->SetSize(physical);
        if (GetLiveRecordCount() >= physical) {
            liveBitmap_->SetAll();
            return;
        }
        liveBitmap_->ClearAll();
        // The deleted records are the "Sys Deleted" keys that begin with a deleted flag.
        const uint8_t remembered = GetIndexNumber();
        TAllSteps steps;
        steps.Run([&] {
            SetIndexNumberRaw(kDeletedIndexSlot);
            const uint8_t low[kDeletedKeySize] = {1, 0, 0, 0, 0};
            const uint8_t high[kDeletedKeySize] = {1, 255, 255, 255, 255};
            ScanKeys(low, false, high, false, *liveBitmap_);
            // The scan has marked the deleted records, and inverting turns them into the live
            // ones: with five records and record 2 deleted, the set goes from {2} to {1, 3, 4, 5}.
            liveBitmap_->InvertAll();
        });
        steps.Run([&] { SetIndexNumberRaw(remembered); });
        steps.Finish();
    });
}

void TDataCursor::BuildRangeSet() {
    Navigate([&] {
        if (!rangeActive_) {
            rangeBitmap_->SetSize(0);
            return;
        }
        rangeBitmap_->SetSize(GetPhysicalRecordCount());
        rangeBitmap_->ClearAll();
        const int32_t inRange = KeysInRange();
        const uint8_t* start = rangeStartOpen_ ? nullptr : rangeStartKey_->data();
        const uint8_t* end = rangeEndOpen_ ? nullptr : rangeEndKey_->data();
        // With 1000 live records and 900 in the range, 100 keys are outside, so walking those and
        // inverting touches far fewer entries than walking the range.
        if (locale_.IsByteOrder() && GetLiveRecordCount() - inRange < inRange) {
            // Most records are inside: fewer keys to walk outside, and the set inverted.
            if (start) ScanKeys(nullptr, false, start, true, *rangeBitmap_);
            // The bounds are left out of these scans because they belong to the range; after the
            // inversion their records come out as inside.
            if (end) ScanKeys(end, true, nullptr, false, *rangeBitmap_);
            // The inversion also sets the bit of any record without a key in this index. The set
            // is therefore usable only together with the live set, which CombineVisibleSet and
            // CombineVisibleRecord both apply.
            rangeBitmap_->InvertAll();
        } else if (inRange > 0) {
            ScanKeys(start, false, end, false, *rangeBitmap_);
        }
    });
}

void TDataCursor::CombineVisibleSet() {
    // The listed keys are dropped whenever the visible set is about to change, even when there is
    // no bitmap to rebuild.
    DropListedKeys();
    if (!bitmapNavigation_) return;
    const int32_t physical = GetPhysicalRecordCount();
    if (physical <= 0 || liveBitmap_->Size() == 0) {
        visibleBitmap_->SetSize(0);
        filteredCount_ = 0;
        return;
    }
    // The live set and the first set that narrows it are combined in one pass, each further
    // set and-ed in after; the last and counts what is left as it goes.
    int32_t left = -1;
    bool narrowed = false;
    // With a range and one active filter, the first call writes live and range into the visible
    // set, and the second ands the filter in. Each call overwrites left, so the figure that
    // remains belongs to the final set.
    const auto narrow = [&](const TRecordsBitmap& set) {
        left = narrowed ? visibleBitmap_->AndWithCounting(set)
                        : visibleBitmap_->AssignAndCounting(*liveBitmap_, set);
        narrowed = true;
    };
    if (rangeActive_) narrow(*rangeBitmap_);
    for (const std::unique_ptr<TFilter>& filter : filters_)
        if (filter->IsActive()) narrow(*filter->Bitmap());
    if (!narrowed) visibleBitmap_->Assign(*liveBitmap_);
    filteredCount_ = narrowed ? left : GetLiveRecordCount();
}

// Only the record's bit of the sets can have changed: the visible set takes in that one
// bit, and the count moves with it (without a range or a filter it is the live count). A
// recombination of the whole sets would cost a pass over every record's bits for each
// record an edit or delete touches.
void TDataCursor::CombineVisibleRecord(int32_t n) {
    DropListedKeys();
    if (!bitmapNavigation_) return;
    // One bit can be updated only when both sets exist at equal size and cover the record. When
    // the live set has grown, for instance, the whole set is combined instead.
    if (GetPhysicalRecordCount() <= 0 || liveBitmap_->Size() == 0 ||
        visibleBitmap_->Size() != liveBitmap_->Size() || n < 1 || n > visibleBitmap_->Size())
        return CombineVisibleSet();
    bool visible = liveBitmap_->IsSet(n);
    if (rangeActive_) visible = visible && rangeBitmap_->IsSet(n);
    bool filtered = false;
    for (const std::unique_ptr<TFilter>& filter : filters_) {
        if (!filter->IsActive()) continue;
        filtered = true;
        visible = visible && filter->Bitmap()->IsSet(n);
    }
    // The old bit is read before it is overwritten, because the count moves by the difference: a
    // record that comes into view adds 1, one that drops out takes 1 away, and an unchanged one
    // adds 0.
    const bool was = visibleBitmap_->IsSet(n);
    if (visible)
        visibleBitmap_->Include(n);
    else
        visibleBitmap_->Exclude(n);
    if (!rangeActive_ && !filtered)
        filteredCount_ = GetLiveRecordCount();
    else
        filteredCount_ += int32_t(visible) - int32_t(was);
}

// ---- public navigation -------------------------------------------------------------------

void TDataCursor::First() {
    if (IsRemote()) return FirstRemote();
    InReadBracket([&] {
        SeekFirst();
        // Already on the first record, this step cannot move and serves to set bof_. The record is
        // loaded afterwards, so the caller has its values while the cursor reports the edge.
        MoveBy(-1);
        LoadCurrentRecord(TReadDirection::Forward);
    });
}

void TDataCursor::Last() {
    if (IsRemote()) return LastRemote();
    InReadBracket([&] {
        SeekLast();
        MoveBy(1);
        LoadCurrentRecord(TReadDirection::Backward);
    });
}

bool TDataCursor::SetRecordNumber(int32_t n) {
    if (IsRemote()) return SetRecordNumberRemote(n);
    InReadBracket([&] {
        GotoPosition(n);
        LoadCurrentRecord(TReadDirection::Forward);
    });
    // A number outside the records leaves the cursor at the nearer end, so success is judged by
    // the position reached. With 10 records, asking for 15 ends on the tenth and returns false.
    return GetRecordNumber() == n;
}

uint16_t TDataCursor::FieldsPrefixLength(int fields) const noexcept {
    int length = 0;
    for (int i = 0; i < fields && i < keyState_.GetFieldCount(); ++i) {
        const FieldDescriptor* field = keyState_.GetIndexFieldDef(i);
        // Each field takes one more byte than its value, the byte that tells whether it has one.
        // Fields of 4 and 20 bytes make 5 + 21 = 26, held to the key size at the end.
        if (field) length += GetFieldKeySize(*field) + 1;
    }
    return uint16_t(std::min<int>(length, keyState_.GetKeySize()));
}

bool TDataCursor::FindKey(bool isKey, const uint8_t* keyOrRecord, int fieldCount, bool nearest,
                          uint8_t partialLength, std::span<uint8_t> recordOut) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote())
        return FindKeyRemote(isKey, keyOrRecord, fieldCount, nearest, partialLength, recordOut);
    if (IsRecordOrder() || !keyOrRecord) return false;
    // The output buffer is checked before the cursor moves, so a caller with too small a buffer
    // gets the error with the place unchanged.
    if (!recordOut.empty() && recordOut.size() < recordSize_) RaiseCursorError(OSTRIM_OUTOFRANGE);
    bool result = false;
    InReadBracket([&] {
        const uint16_t keySize = keyState_.GetKeySize();
        const int indexFields = keyState_.GetFieldCount();
        std::array<uint8_t, kMaxKeySize> key{};
        if (isKey)
            std::memcpy(key.data(), keyOrRecord, keySize);
        else
            keyState_.BuildKey(keyOrRecord, key.data());
        // The key is compared only in its leading part if fewer fields than the index has are
        // given, if a partial length is asked for, or if the index is not unique. In the last case
        // the bytes after the fields must not decide the match.
        const bool prefix = (fieldCount > 0 && fieldCount < indexFields) || !keyState_.IsUnique() ||
                            (fieldCount <= 0 && partialLength > 0);
        if (prefix) {
            int fields = fieldCount;
            if (fields <= 0 && partialLength == 0) fields = indexFields;
            fields = std::clamp(fields, 0, indexFields);
            int length = FieldsPrefixLength(fields);
            if (partialLength > 0 && fields < indexFields) {
                // The leading characters of the next field, after its has-value byte, and
                // never past that field.
                const FieldDescriptor* next = keyState_.GetIndexFieldDef(fields);
                const int room = next ? GetFieldKeySize(*next) : 0;
                // If the first field takes 4 bytes and three characters of the second are given,
                // the length is 5 + 1 + 3 = 9: the whole first field, the has-value byte of the
                // second and its three characters.
                length += 1 + std::min<int>(partialLength, room);
            }
            length = std::min<int>(length, keySize);
            // The tail behind the prefix is filled so that the search key comes ahead of the keys
            // sharing it, and the nearest search then lands on the first of them. A descending
            // index needs the opposite fill.
            if (keyState_.IsDescending())
                keyState_.FillKeyTailHigh(key.data(), length);
            else
                keyState_.FillKeyTailLow(key.data(), length);
            SeekKey(key.data(), true, false);
            const std::span<const uint8_t> current = CurrentKey();
            // The nearest search stops somewhere even when nothing matches, so the key reached is
            // compared over the prefix length before it counts as found.
            result = GetRecordCount() > 0 && !current.empty() && HasCurrentRecord() &&
                     CompareKeys(current.data(), key.data(), uint16_t(length)) == 0;
        } else {
            result = SeekKey(key.data(), nearest, false);
        }
        // A search that ran past the last key leaves eof_ set. Seeking the last record keeps the
        // cursor there but clears the flag, so a failed find ends on a record and not at the edge.
        if (eof_) SeekLast();
        LoadCurrentRecord(TReadDirection::Forward);
    });
    if (!recordOut.empty()) {
        const std::span<const uint8_t> data = GetCurrentRecordData();
        // The whole output buffer is cleared, as it may be longer than the record. It receives the
        // record the cursor stands on, also when the search found no match, so the result has to
        // be checked.
        std::fill(recordOut.begin(), recordOut.end(), uint8_t(0));
        std::memcpy(recordOut.data(), data.data(), std::min<size_t>(data.size(), recordSize_));
    }
    return result;
}

void TDataCursor::BuildBound(bool isKey, const uint8_t* keyOrRecord, int fieldCount, bool low,
                             uint8_t* key) const {
    const uint16_t keySize = keyState_.GetKeySize();
    const int indexFields = keyState_.GetFieldCount();
    std::memset(key, 0, kMaxKeySize);
    if (isKey)
        std::memcpy(key, keyOrRecord, keySize);
    else
        keyState_.BuildKey(keyOrRecord, key);
    // A full key of a unique index is used as it is. Otherwise the tail after the given fields is
    // filled, so that the bound takes in all keys that share those fields.
    if (!((fieldCount > 0 && fieldCount < indexFields) || !keyState_.IsUnique())) return;
    const int fields = fieldCount <= 0 ? indexFields : std::min(fieldCount, indexFields);
    const int length = FieldsPrefixLength(fields);
    // Four cases meet here: a low bound in an ascending index and a high bound in a descending one
    // get the low fill, and the other two get the high fill.
    if (low != keyState_.IsDescending())
        keyState_.FillKeyTailLow(key, length);
    else
        keyState_.FillKeyTailHigh(key, length);
}

void TDataCursor::SetRange(bool isKey, const uint8_t* startKeyOrRecord, int startFieldCount,
                           const uint8_t* endKeyOrRecord, int endFieldCount) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote())
        return SetRangeRemote(isKey, startKeyOrRecord, startFieldCount, endKeyOrRecord,
                              endFieldCount);
    TAllSteps steps;
    steps.Run([&] {
        // The returned flag is not needed: the cursor is placed again below whether or not the
        // table was found changed.
        const bool repositioned = BeginCursorRead();
        (void)repositioned;
        if (!IsRecordOrder()) {
            std::array<uint8_t, kMaxKeySize> bound{};
            if (startKeyOrRecord) {
                BuildBound(isKey, startKeyOrRecord, startFieldCount, true, bound.data());
                SetRangeStartKey(bound.data());
            } else {
                rangeStartKey_->fill(0);
                rangeStartOpen_ = true;
            }
            if (endKeyOrRecord) {
                BuildBound(isKey, endKeyOrRecord, endFieldCount, false, bound.data());
                SetRangeEndKey(bound.data());
            } else {
                rangeEndKey_->fill(255);
                rangeEndOpen_ = true;
            }
            ActivateRange();
        }
        Navigate(
            [&] {
                // The recount comes first because Reposition looks for the loaded record among the
                // keys and visible records of the new range. If that record falls outside, the
                // cursor moves to the nearest end of it.
                RecountRange();
                Reposition();
            },
            false);
    });
    // The read lock is released in a step of its own and Finish comes after both, so setting the
    // range and ending the read are kept apart.
    steps.Run([&] { FinishTableRead(); });
    steps.Finish();
}

void TDataCursor::ResetRange() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return ResetRangeRemote();
    TAllSteps steps;
    steps.Run([&] {
        const bool repositioned = BeginCursorRead();
        (void)repositioned;
        ClearRange();
        Navigate(
            [&] {
                RecountRange();
                Reposition();
            },
            false);
    });
    steps.Run([&] { FinishTableRead(); });
    steps.Finish();
}

int32_t TDataCursor::GetRecordNumber() const {
    if (IsRemote()) return position_;
    if (IsRecordOrder()) return position_;
    // The position in the whole index is turned into one within the range: position 45 with the
    // range starting at 41 is record 5. Hidden keys are included in this number, while
    // GetRecordCount leaves them out under bitmap navigation.
    return position_ <= 0 ? 0 : position_ - rangeFirst_ + 1;
}

int32_t TDataCursor::GetRecordCount() const {
    if (IsRemote()) return remoteRecordCount_;
    if (bitmapNavigation_) return filteredCount_;
    if (IsRecordOrder()) return GetLiveRecordCount();
    if (rangeFirst_ <= 0 || rangeLast_ <= 0) return 0;
    return std::max(0, rangeLast_ - rangeFirst_ + 1);
}

int32_t TDataCursor::GetCurrentRecordNumber() const {
    if (IsRemote()) return recordNumber_;
    // Zero stands for no current record, which LoadCurrentRecord answers by clearing its buffer.
    // An empty visible set gives zero even if an old entry is still remembered.
    if (!table_ || GetRecordCount() == 0) return 0;
    if (IsRecordOrder()) return recordNumber_;
    if (entry_ < 1 || entry_ > StoodKeyCount()) return 0;
    return stood_.Active ? stood_.Record : currentPage_->GetEntryPointer(entry_);
}

void TDataCursor::CheckError(uint16_t code, std::string_view text) const {
    if (code == 0) return;
    RaiseEngineError(
        code, {.DatabaseName = GetDirectoryText(), .TableName = tableName_, .Message = text});
}

void TDataCursor::CheckErrorWithField(uint16_t code, std::string_view fieldName) const {
    if (code == 0) return;
    RaiseEngineError(
        code,
        {.DatabaseName = GetDirectoryText(), .TableName = tableName_, .FieldName = fieldName});
}

// ---- reading: the current record and read-ahead ------------------------------------------

std::span<const uint8_t> TDataCursor::GetCurrentRecordData() const noexcept {
    if (!currentRecord_) return {};
    return {currentRecord_->GetData(), currentRecord_->GetRecordSize()};
}

int32_t TDataCursor::CountReadAheadRecords(int32_t limit, int direction) {
    // The answer is at least 1, since the current record itself is to be read in any case.
    // Direction 1 means forward and other values backward in record order.
    limit = std::max(limit, 1);
    if (!table_) return 1;
    if (IsRecordOrder()) {
        if (recordNumber_ < 1 || !visibleBitmap_) return 1;
        return 1 + CountSetRun(*visibleBitmap_, recordNumber_, limit - 1, direction == 1);
    }
    // In index order the count stops at the end of the leaf, because only the page the cursor
    // stands on is consulted. If that page is not at hand, just the current record is counted.
    const TPage* page = StoodPage();
    if (!page || entry_ < 1 || entry_ > page->KeyCount()) return 1;
    return std::max(1, page->CountConsecutiveRecords(limit, direction, entry_));
}

int32_t TDataCursor::CountVisibleRun(int32_t n, int32_t limit) const {
    return visibleBitmap_ ? CountSetRun(*visibleBitmap_, n, limit, true) : 0;
}

const uint8_t* TDataCursor::NextKeyOnPage() const {
    if (IsRemote() || !table_ || IsRecordOrder() || bof_ || eof_) return nullptr;
    const TPage* stood = StoodPage();
    if (!stood) return nullptr;
    const TPage& page = *stood;
    // Null also covers the last entry of a leaf, where the next key is on another page. Callers
    // must read it as unknown and not as the end of the index.
    if (!page.IsLeaf() || entry_ < 1 || entry_ >= page.KeyCount()) return nullptr;
    return page.GetEntry(entry_ + 1);
}

bool TDataCursor::NextKeyIsAbove(const uint8_t* bound) const {
    const uint8_t* next = bound ? NextKeyOnPage() : nullptr;
    // Keys ascend along the page: visible or not, the next one above the bound puts every
    // later one above it too.
    return next && CompareKeys(next, bound, keyState_.GetKeySize()) > 0;
}

int TDataCursor::NextKeyAgainst(const uint8_t* low, const uint8_t* high) const {
    const uint8_t* next = low && high ? NextKeyOnPage() : nullptr;
    if (!next) return kNextKeyUnknown;
    const uint16_t keySize = keyState_.GetKeySize();
    // With bounds 20 and 30, a next key of 15 gives -1, 30 gives 0 and 31 gives 1. Both bounds
    // count as inside.
    if (CompareKeys(next, low, keySize) < 0) return -1;
    return CompareKeys(next, high, keySize) > 0 ? 1 : 0;
}

size_t TDataCursor::ListReadAheadRecords(TReadDirection direction, std::span<int32_t> out) {
    // Only a walk: a find or a jump reads its one record, not the page's.
    if (!listReadAhead_ || out.empty() || !table_ || IsRecordOrder()) return 0;
    const TPage* stood = StoodPage();
    if (!stood) return 0;
    const TPage& page = *stood;
    if (entry_ < 1 || entry_ > page.KeyCount()) return 0;
    const int step = direction == TReadDirection::Forward ? 1 : -1;
    size_t count = 0;
    // The current record is listed first, without a visibility test, because it is the one being
    // loaded. The rest follow in walking order until the page, the range or the space in the
    // output ends.
    out[count++] = page.GetEntryPointer(entry_);
    for (int e = entry_ + step; e >= 1 && e <= page.KeyCount() && count < out.size(); e += step) {
        const uint8_t* key = page.GetEntry(e);
        if (step > 0 ? AboveRangeEnd(key) : BelowRangeStart(key)) break;
        const int32_t record = page.GetEntryPointer(e);
        if (bitmapNavigation_ && !IsVisibleRecord(record)) continue;
        out[count++] = record;
    }
    return count;
}

int32_t TDataCursor::CountWalkRecords(TReadDirection direction, int32_t limit) {
    // Only a walk: a jump in record order reads its one read-ahead's worth.
    if (!listReadAhead_ || !table_ || !IsRecordOrder()) return 0;
    return CountReadAheadRecords(limit, direction == TReadDirection::Forward ? 1 : 2);
}

int32_t TDataCursor::EstimateReadCount(TReadDirection direction) {
    // A find lands on one record: the records after it in the index are no more likely to
    // be read next than any others, and a run of them would cost each find a long read.
    if (!steppedLoad_) return 1;
    return CountReadAheadRecords(kReadAheadLimit, direction == TReadDirection::Forward ? 1 : 2);
}

// ---- bookmarks -----------------------------------------------------------------------------

uint16_t TDataCursor::GetBookmarkSize() const noexcept {
    if (IsRemote()) return uint16_t(remoteKeyLength_);
    return keyState_.GetKeySize();
}

void TDataCursor::GetBookmark(std::span<uint8_t> bookmark) const {
    if (IsRemote()) return GetRemoteBookmark(bookmark);
    const uint16_t size = GetBookmarkSize();
    // A buffer that is too short is refused outright; a truncated key would lead a later search to
    // another record.
    if (bookmark.size() < size) RaiseCursorError(OSTRIM_OUTOFRANGE);
    std::fill_n(bookmark.begin(), size, uint8_t(0));
    if (IsRecordOrder()) {
        // In record order a bookmark is the record number in its first four bytes and zeros after
        // them. Its meaning depends on the selected index, so a bookmark is of use only under the
        // order it was taken in.
        StoreLE<int32_t>(bookmark.data(), recordNumber_);
        return;
    }
    const std::span<const uint8_t> key = CurrentKey();
    if (!key.empty()) std::memcpy(bookmark.data(), key.data(), std::min<size_t>(key.size(), size));
}

bool TDataCursor::GotoBookmark(const uint8_t* bookmark, bool reposition, bool skipRead) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return GotoBookmarkRemote(bookmark, reposition, skipRead);
    if (!bookmark) return false;
    std::array<uint8_t, kMaxKeySize> wanted{};
    // The bookmark is copied because it is used twice, for the search and again at the end to
    // compare with the place reached. The copy also gives the search a full-sized key buffer.
    std::memcpy(wanted.data(), bookmark, GetBookmarkSize());
    const auto go = [&] {
        Navigate([&] {
            if (IsRecordOrder()) {
                const bool wasBof = bof_, wasEof = eof_;
                GotoRecordInOrder(LoadLE<int32_t>(wanted.data()));
                // Repositioning keeps the cursor before the first or after the last record.
                if (reposition && HasCurrentRecord()) {
                    bof_ = wasBof && !wasEof;
                    eof_ = wasEof && !wasBof;
                }
            } else {
                SeekKey(wanted.data(), true, reposition);
            }
            LoadCurrentRecord(TReadDirection::Forward);
        });
    };
    TAllSteps steps;
    steps.Run([&] {
        // When the check for changes is skipped, the step that finishes the read still runs; it
        // does nothing unless the table is read locked.
        if (!skipRead) {
            const bool repositioned = BeginCursorRead();
            (void)repositioned;
        }
        go();
    });
    steps.Run([&] { FinishTableRead(); });
    steps.Finish();
    // Repositioning accepts the nearest record and reports success. Otherwise the place reached
    // must equal the bookmark, so if its record has been deleted the cursor moves to a neighbour
    // and the result is false.
    if (reposition) return true;
    std::array<uint8_t, kMaxKeySize> reached{};
    GetBookmark(reached);
    return CompareBookmarks(reached.data(), wanted.data()) == 0;
}

int TDataCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
    if (IsRecordOrder()) {
        // Record numbers are compared as numbers, since they are stored low byte first: bytewise,
        // 256 would come before 1. The difference is taken in 64 bits so that it cannot overflow.
        const int64_t d = int64_t(LoadLE<int32_t>(a)) - LoadLE<int32_t>(b);
        return d < 0 ? -1 : d > 0 ? 1 : 0;
    }
    return CompareKeys(a, b, keyState_.GetKeySize());
}

// ---- index selection -----------------------------------------------------------------------

void TDataCursor::SelectIndex(uint8_t indexNumber) {
    TAllSteps steps;
    steps.Run([&] {
        const bool repositioned = BeginTableRead();
        (void)repositioned;  // the new index is positioned from the current record below
        // The new index is set before anything else because the range, the sets and the key built
        // from the record all follow its definition. The loaded record is left in the buffer,
        // which is how Reposition finds the same record in the new order.
        SetIndexNumberRaw(indexNumber);
        Navigate(
            [&] {
                ClearRange();
                RecountRange();
                Reposition();
            },
            false);
    });
    steps.Run([&] { FinishTableRead(); });
    steps.Finish();
}

void TDataCursor::SetIndexName(std::string_view name) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return SetIndexNameRemote(name);
    // Record order has no name of its own: the empty name there still selects the primary.
    if (GetIndexNumber() != kNoIndex && SameTextIgnoringAsciiCase(name, keyState_.GetIndexName()))
        return;
    if (IsRemote()) RaiseRemoteUnavailable();
    const TIndexFile& file = table_->GetIndexFile();
    // Looked up before anything changes: a name of no index leaves index and range as they
    // were.
    int found = -1;
    // Slot 0 is searched along with the numbered ones, so the upper end is the index count itself.
    // The second condition keeps the slot of the deleted records out of reach by name.
    for (int slot = 0; slot <= file.GetIndexCount() && slot < kDeletedIndexSlot; ++slot) {
        if (SameTextIgnoringAsciiCase(file.GetIndexName(uint8_t(slot)), name)) {
            found = slot;
            break;
        }
    }
    if (found < 0)
        RaiseEngineError(
            OSTRIM_INVALIDINDEXNAME,
            {.DatabaseName = GetDirectoryText(), .TableName = tableName_, .IndexName = name});
    SelectIndex(uint8_t(found));
}

void TDataCursor::SelectIndexNumber(uint8_t indexNumber) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    // Selecting the current index again changes nothing; in particular, an active range stays in
    // place, whereas SelectIndex would clear it.
    if (indexNumber == GetIndexNumber()) return;
    if (IsRemote()) return SelectIndexNumberRemote(indexNumber);
    // A slot that holds no index is refused before anything changes.
    const bool defined = indexNumber == kNoIndex || indexNumber == kDeletedIndexSlot ||
                         indexNumber == kTextIndexSlot ||
                         indexNumber <= table_->GetIndexFile().GetIndexCount();
    if (!defined)
        RaiseEngineError(OSTRIM_INVALIDIDXDESC, {.DatabaseName = GetDirectoryText(),
                                                 .TableName = tableName_,
                                                 .IndexName = std::to_string(indexNumber)});
    SelectIndex(indexNumber);
}

}  // namespace ostrim
