#include "index_key_maintenance.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <vector>

#include "engine_error.h"
#include "nw_assert.h"

namespace ostrim {

namespace {

// A look-up restarts from the root after each reload that brought another process's
// changes in; a table that reports one on every try is not readable.
constexpr int kReadRestarts = 16;

bool CountsKeys(const TPage& page) noexcept {
    return !page.NoKeyCounts() && page.IndexSlot() != kTextIndexSlot;
}

// The most a packed leaf can grow by one insert: the new entry unshortened, and the entry
// after it losing the prefix it shared with the one before (the new key may share less
// with it when keys do not sort by their bytes).
uint32_t WorstPackedGrowth(const TPage& page) noexcept {
    const uint32_t k = page.KeySize();
    return k + 6 + std::min<uint32_t>(k, 254);
}

// Whether the page may split when it takes one entry more. Erring towards yes costs a page
// reserved and a neighbour fetched for nothing; erring towards no would let the page edit
// fetch and allocate halfway through.
bool MayOverflowByOne(const TPage& page) noexcept {
    if (page.IsPackedLeaf()) return page.UsedBytes() + WorstPackedGrowth(page) > kPageEntryBytes;
    return page.KeyCount() >= page.GetMaxKeys();
}

// Whether the page may merge with or borrow from a neighbour when it loses one entry.
bool MayUnderflowByOne(const TPage& page) noexcept {
    if (page.IsPackedLeaf()) return page.KeyCount() <= 1;
    return page.KeyCount() - 1 < page.GetMaxKeys() / 2;
}

}  // namespace

// One descent for an edit: the pages of the path from the root to the leaf, and whatever
// else the page edit will need, held until the edit is over.
class TIndexKeyMaintenance::TEditDescent {
  public:
    explicit TEditDescent(TIndexKeyMaintenance& owner) noexcept
        : owner_(owner), store_(owner.store_), cursor_(owner.cursor_) {}
    TEditDescent(const TEditDescent&) = delete;
    TEditDescent& operator=(const TEditDescent&) = delete;
    ~TEditDescent() {
        for (int i = 0; i < held_; ++i) store_.ReleasePage(path_[size_t(i)]);
    }

    // Down from the root to the leaf that holds or receives the key, recording the path;
    // false (and nothing held) for an empty index. A removal's descent takes the guess's
    // entries where they are the search's own.
    bool Descend(const uint8_t* key, bool forInsert, const TDescentGuess& guess = {});
    // Whether the leaf holds an entry equal to the key of the insert descent.
    bool LeafHoldsKey() const noexcept { return leafEqual_; }
    // The key the page of the path at `depth` and every key of its subtree lie below: the
    // next entry's key of the deepest node above it that has one; null for the last page
    // of its level.
    const uint8_t* UpperBound(int depth) const noexcept;
    // After an edit that left the tree's shape as it was: on to the leaf that receives the
    // key, which sorts after every key inserted on the path so far. Up only as far as the
    // first page whose range holds the key, and down again from there.
    void MoveTo(const uint8_t* key, bool forInsert = true);
    // Inserts the key on the leaf of the insert descent, splitting as the page does.
    void InsertOne(const uint8_t* key, int32_t recordNumber, bool inRun = false);
    // Of the keys, in index order, from the first: those that lie on the leaf of the insert
    // descent and fit it, at once (all or none); how many. 0 when the first needs the page
    // edit (it splits the leaf, or goes in front of a leaf's first entry) or when the keys
    // are out of order. With stopAtEqual, no key from the first one a leaf entry equals.
    int InsertRun(const uint8_t* keys, size_t keySize, const int32_t* recordNumbers, int count,
                  std::vector<int>& positions, bool stopAtEqual);

    // Of the keys, in index order, from the first (where the removal descent ended): those
    // that the leaf holds past its first entry and can lose without merging, at once; how
    // many. 0 when the first needs the page edit or is not where the descent ended.
    int RemoveRun(const uint8_t* keys, size_t keySize, int count, std::vector<int>& positions);

    // The leaf with its entries unpacked, for the edits that need them so.
    TPage& Leaf() {
        TPage& leaf = *path_[size_t(depth_)];
        leaf.UnpackImage();
        return leaf;
    }
    // The leaf as the descent holds it, maybe as its image.
    TPage& HeldLeaf() const noexcept { return *path_[size_t(depth_)]; }
    int LeafPosition() { return cursor_.Path().GetPathLevelValue(); }

    // After a descent for the key: removes its leaf entry and hands back the record number it
    // pointed at; 8965 (nothing changed) when the descent did not end on it.
    int32_t RemoveFound(const uint8_t* key);
    // After a descent for oldKey: gives its entry the new key and record number when the new
    // key sorts between the entry's two neighbours on the leaf, so that no count, no parent
    // and no other page changes; false (nothing changed) otherwise.
    bool ReplaceFound(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
    // After RemoveFound: inserts the key on the same leaf when it belongs there past the
    // leaf's first entry, the removal left the tree's shape as it was and the leaf takes
    // the key without a split, so that no parent key and no other page changes; false
    // (nothing changed) otherwise.
    bool InsertOnLeaf(const uint8_t* key, int32_t recordNumber);

    // Fails before anything changed when a node count cannot take the change.
    void CheckCounts(int delta) const;
    void PrepareInsert();
    void PrepareRemove();
    // Before a removal from a packed leaf that may leave it past its page: what its split
    // and those above it take, as for an insert.
    void PrepareRemoveGrowth();
    void ApplyCounts(int delta) noexcept;
    // After a page edit that failed halfway.
    void RepairCounts() noexcept;

  private:
    // The pages the splits up the path take, held and reserved, from a leaf that may
    // overflow (as `leafMayOverflow` says) and each node above it that may overflow by the
    // one entry the split below gives it.
    void PrepareSplits(bool leafMayOverflow);
    void DescendBelow(const uint8_t* key, bool forInsert);
    bool TakeGuess(const TPage& page, const uint8_t* key, int& p) const;
    TPageHold FetchTreePage(int32_t number, const TPage& from, bool forEdit = false);
    // InsertRun on a leaf held as its image; -1 when the run needs the unpacked leaf.
    int InsertImageRun(const uint8_t* keys, size_t keySize, const int32_t* recordNumbers,
                       int count, const uint8_t* bound);
    void HoldNeighbour(int32_t number, const TPage& page);
    void ReservePages(int count);

    TIndexKeyMaintenance& owner_;
    TIndexPageStore& store_;
    TIndexPathCursor& cursor_;
    // The pages of the path, held: the first held_ of them. Left uninitialised past those,
    // as every edit would otherwise set up and tear down the deepest path a tree can have.
    std::array<TPage*, kMaxPathLevels> path_;
    // Per node of the path, the entry taken to the next level.
    std::array<int, kMaxPathLevels> entries_;
    int held_ = 0;
    int depth_ = 0;  // the leaf's place in path_
    bool leafEqual_ = false;
    // The record number of the equal entry of a leaf held as its image.
    int32_t leafPointer_ = 0;
    TDescentGuess guess_;
    std::vector<TPageHold> extras_;
};

TPageHold TIndexKeyMaintenance::TEditDescent::FetchTreePage(int32_t number, const TPage& from,
                                                            bool forEdit) {
    const uint8_t slot = cursor_.CurrentIndexSlot();
    if (number <= 0 || !store_.IsValidPagePointer(slot, number)) owner_.RaiseCorrupt();
    TPage* raw = nullptr;
    // Edits run under the table's write lock: nothing reloads under them, and a reload
    // reported anyway means the pages cannot be trusted.
    const bool fetched = forEdit ? store_.GetPageForEdit(cursor_, number, raw)
                                 : store_.GetPage(cursor_, number, raw, false);
    if (!fetched || raw == nullptr) owner_.RaiseCorrupt();
    TPageHold hold(store_, raw);
    if (raw->PageType() == kPageData || raw->IsRoot() || raw->IsFree() || raw->KeyCount() == 0 ||
        raw->KeySize() != from.KeySize())
        owner_.RaiseCorrupt();
    return hold;
}

bool TIndexKeyMaintenance::TEditDescent::Descend(const uint8_t* key, bool forInsert,
                                                 const TDescentGuess& guess) {
    guess_ = guess;
    TPage* raw = nullptr;
    bool reloaded = false;
    const bool hasRoot = store_.GetRootPage(cursor_, raw, reloaded);
    if (reloaded) owner_.RaiseCorrupt();
    if (!hasRoot) return false;
    path_[0] = raw;
    held_ = 1;
    if (!raw->IsRoot() || raw->PageType() == kPageData || raw->KeyCount() == 0)
        owner_.RaiseCorrupt();
    cursor_.Path().Reset();
    depth_ = 0;
    DescendBelow(key, forInsert);
    return true;
}

void TIndexKeyMaintenance::TEditDescent::DescendBelow(const uint8_t* key, bool forInsert) {
    TIndexPath& path = cursor_.Path();
    for (;;) {
        TPage& page = *path_[size_t(depth_)];
        int p = 0;
        bool equal = false;
        if (page.HoldsImage()) {
            // A leaf: one walk over its packed entries, which the search would give.
            const TPage::TImageHit hit = page.SearchImage(key);
            path.SetPathLevelValue(forInsert ? hit.Below : std::max(hit.Below, 1));
            leafEqual_ = hit.Equal;
            leafPointer_ = hit.Pointer;
            return;
        }
        const int last = page.KeyCount();
        const uint16_t k = page.KeySize();
        // Keys that arrive in order (unique ids, a counter) lie past every entry of the
        // rightmost path: one comparison a level places them, as the search would.
        if (forInsert && last > 0 && cursor_.CompareKeys(page.GetEntry(last), key, k) < 0)
            p = last;
        else if (forInsert)
            equal = page.FindInsertPosition(cursor_, key, p);
        else if (!TakeGuess(page, key, p))
            page.FindKeyPositionNearLast(cursor_, key, p);
        path.SetPathLevelValue(p);
        if (page.IsLeaf()) {
            leafEqual_ = equal;
            return;
        }
        // A key below every key of a node goes down its first entry.
        const int entry = p == 0 ? 1 : p;
        entries_[size_t(depth_)] = entry;
        // No sound tree is this deep: the pages loop.
        if (!path.PushPathLevel()) owner_.RaiseCorrupt();
        path.SetPathLevelValue2(page.PageNumber());
        path.SetPathLevelValue(0);
        path_[size_t(depth_ + 1)] =
            FetchTreePage(page.GetEntryPointer(entry), page, true).Release();
        held_ = ++depth_ + 1;
    }
}

// The guess's entry for the page at depth_ when the search would give it: the first entry
// equal to the key, else the last one below it, else the first.
bool TIndexKeyMaintenance::TEditDescent::TakeGuess(const TPage& page, const uint8_t* key,
                                                   int& p) const {
    if (depth_ >= guess_.Depth || guess_.Pages[depth_] != page.PageNumber()) return false;
    const int e = guess_.Entries[depth_];
    const int n = page.KeyCount();
    if (e < 1 || e > n) return false;
    const uint16_t k = page.KeySize();
    const int c = cursor_.CompareKeys(page.GetEntry(e), key, k);
    bool searched = false;
    if (c > 0)
        searched = e == 1;
    else if (c == 0)
        searched = e == 1 || cursor_.CompareKeys(page.GetEntry(e - 1), key, k) < 0;
    else
        searched = e == n || cursor_.CompareKeys(page.GetEntry(e + 1), key, k) > 0;
    if (searched) p = e;
    return searched;
}

void TIndexKeyMaintenance::TEditDescent::CheckCounts(int delta) const {
    for (int i = 0; i < depth_; ++i) {
        const TPage& node = *path_[size_t(i)];
        if (!CountsKeys(node)) continue;
        const int32_t below = node.GetEntryKeyCount(entries_[size_t(i)]);
        // Keys are about to go below this entry, or to leave it.
        if (delta > 0 ? (below < 0 || below > kMaxIndexKeys - delta) : below < -delta)
            owner_.RaiseCorrupt();
        // The keys more must still fit the count of the whole index, and so every ordinal.
        if (i == 0 && delta > 0 && node.GetTotalKeyCount() > kMaxIndexKeys - delta)
            owner_.RaiseCorrupt();
    }
}

void TIndexKeyMaintenance::TEditDescent::ApplyCounts(int delta) noexcept {
    for (int i = 0; i < depth_; ++i) {
        TPage& node = *path_[size_t(i)];
        const int entry = entries_[size_t(i)];
        node.SetEntryKeyCount(entry, node.GetEntryKeyCount(entry) + delta);
    }
}

void TIndexKeyMaintenance::TEditDescent::HoldNeighbour(int32_t number, const TPage& page) {
    TPageHold hold = FetchTreePage(number, page);
    // Pages of one level are all leaves or all nodes.
    if (hold->IsLeaf() != page.IsLeaf() || hold.get() == &page) owner_.RaiseCorrupt();
    extras_.push_back(std::move(hold));
}

// Takes the pages from the index file and puts them straight back at the head of the
// index's free chain, held: the splits then take exactly these, from memory, where a new
// page could otherwise fail on a full file or on the write that makes room in the cache.
void TIndexKeyMaintenance::TEditDescent::ReservePages(int count) {
    if (count == 0) return;
    std::vector<TPage*> taken;
    taken.reserve(size_t(count));
    extras_.reserve(extras_.size() + size_t(count));
    const auto giveBack = [&]() noexcept {
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            try {
                store_.FreePage(cursor_, **it);
            } catch (...) {
                // Only a damaged slot number fails here; the page is then simply lost.
            }
        }
    };
    try {
        for (int i = 0; i < count; ++i) {
            TPage* raw = nullptr;
            store_.AllocatePage(cursor_, raw);
            extras_.emplace_back(store_, raw);
            taken.push_back(raw);
        }
    } catch (...) {
        giveBack();
        throw;
    }
    // The last taken goes back first, so the chain hands them out in the order taken.
    giveBack();
}

void TIndexKeyMaintenance::TEditDescent::PrepareInsert() {
    PrepareSplits(MayOverflowByOne(HeldLeaf()));
}

// The entry after the removed one packs against the entry before it, with which it may
// share less (the new first entry shares nothing): the leaf, unpacked, says exactly whether
// it then still fits, so only a leaf that will split reserves its pages.
void TIndexKeyMaintenance::TEditDescent::PrepareRemoveGrowth() {
    const TPage& leaf = HeldLeaf();
    const int p = LeafPosition();
    if (leaf.IsPackedLeaf() && leaf.KeyCount() > 1 && !leaf.SortedRemovalFits(&p, 1))
        PrepareSplits(true);
}

void TIndexKeyMaintenance::TEditDescent::PrepareSplits(bool leafMayOverflow) {
    int pages = 0;
    for (int i = depth_; i >= 0; --i) {
        const TPage& page = *path_[size_t(i)];
        if (!(i == depth_ ? leafMayOverflow : MayOverflowByOne(page))) break;
        // A split page's right neighbour is relinked to the new page; a root split takes
        // a second page for the new root.
        pages += page.IsRoot() ? 2 : 1;
        if (page.NextPage() != 0) HoldNeighbour(page.NextPage(), page);
        // A full leaf may give entries to its prior instead of splitting.
        if (i == depth_ && page.IsLeaf() && !page.IsPackedLeaf() && page.PriorPage() != 0)
            HoldNeighbour(page.PriorPage(), page);
    }
    ReservePages(pages);
}

void TIndexKeyMaintenance::TEditDescent::PrepareRemove() {
    // The root needs nothing of its own: when it collapses, its remaining child is the
    // path's child or that child's neighbour, both held by the level below.
    for (int i = depth_; i > 0; --i) {
        const TPage& page = *path_[size_t(i)];
        if (!MayUnderflowByOne(page)) break;
        // A merge relinks both neighbours; balancing or merging takes one of them.
        if (page.PriorPage() != 0) HoldNeighbour(page.PriorPage(), page);
        if (page.NextPage() != 0) HoldNeighbour(page.NextPage(), page);
    }
}

// Every count a page edit changes is that of an entry over a page the descent holds (the
// path, the neighbours, the reserved pages): set each from the keys now below it, from the
// leaves up, and the counts agree with the keys the tree reaches, however far the edit got.
void TIndexKeyMaintenance::TEditDescent::RepairCounts() noexcept {
    std::vector<TPage*> held;
    for (int i = 0; i < held_; ++i) held.push_back(path_[size_t(i)]);
    for (const TPageHold& hold : extras_)
        if (hold) held.push_back(hold.get());
    const auto find = [&](int32_t number) -> TPage* {
        for (TPage* page : held)
            if (page->PageNumber() == number) return page;
        return nullptr;
    };
    const auto live = [](const TPage& page) {
        return !page.IsFree() && page.PageType() != kPageData;
    };
    // Each pass carries the totals one level up; a looping chain of pages stops at the bound.
    for (int pass = 0; pass <= depth_ + 1; ++pass) {
        bool changed = false;
        for (TPage* node : held) {
            if (!live(*node) || !node->IsNode() || !CountsKeys(*node)) continue;
            for (int k = 1; k <= node->KeyCount(); ++k) {
                TPage* child = find(node->GetEntryPointer(k));
                if (!child || child == node || !live(*child)) continue;
                int64_t total = 0;
                if (child->IsNode()) {
                    for (int j = 1; j <= child->KeyCount(); ++j)
                        total += child->GetEntryKeyCount(j);
                } else {
                    total = child->KeyCount();
                }
                if (total < 0 || total > kMaxIndexKeys) continue;
                if (node->GetEntryKeyCount(k) != total) {
                    node->SetEntryKeyCount(k, int32_t(total));
                    changed = true;
                }
            }
        }
        if (!changed) break;
    }
}

const uint8_t* TIndexKeyMaintenance::TEditDescent::UpperBound(int depth) const noexcept {
    for (int i = depth - 1; i >= 0; --i) {
        const TPage& node = *path_[size_t(i)];
        if (entries_[size_t(i)] < node.KeyCount()) return node.GetEntry(entries_[size_t(i)] + 1);
    }
    return nullptr;
}

void TIndexKeyMaintenance::TEditDescent::MoveTo(const uint8_t* key, bool forInsert) {
    NW_ASSERT(extras_.empty());
    const uint16_t k = HeldLeaf().KeySize();
    int depth = depth_;
    for (; depth > 0; --depth) {
        const uint8_t* bound = UpperBound(depth);
        if (!bound || cursor_.CompareKeys(key, bound, k) < 0) break;
    }
    for (int i = held_ - 1; i > depth; --i) store_.ReleasePage(path_[size_t(i)]);
    held_ = depth + 1;
    depth_ = depth;
    cursor_.Path().SetLevel(depth + 1);
    DescendBelow(key, forInsert);
}

void TIndexKeyMaintenance::TEditDescent::InsertOne(const uint8_t* key, int32_t recordNumber,
                                                  bool inRun) {
    CheckCounts(+1);
    PrepareInsert();
    ApplyCounts(+1);
    try {
        Leaf().InsertKey(cursor_, key, recordNumber, 0, inRun);
    } catch (...) {
        RepairCounts();
        throw;
    }
}

int TIndexKeyMaintenance::TEditDescent::InsertRun(const uint8_t* keys, size_t keySize,
                                                  const int32_t* recordNumbers, int count,
                                                  std::vector<int>& positions, bool stopAtEqual) {
    const uint8_t* bound = UpperBound(depth_);
    if (HeldLeaf().HoldsImage()) {
        const int run = InsertImageRun(keys, keySize, recordNumbers, count, bound);
        if (run >= 0) return run;
    }
    TPage& leaf = Leaf();
    const uint16_t k = leaf.KeySize();
    positions.clear();
    // No more keys are placed than could fit: a packed entry takes 5 bytes at the least.
    const int room = leaf.IsPackedLeaf()
                         ? int((kPageEntryBytes - std::min(leaf.UsedBytes(), kPageEntryBytes)) / 5)
                         : leaf.GetMaxKeys() - leaf.KeyCount();
    count = std::min(count, std::max(room, 0));
    for (int i = 0; i < count; ++i) {
        const uint8_t* key = keys + size_t(i) * keySize;
        if (bound && cursor_.CompareKeys(key, bound, k) >= 0) break;
        if (i > 0 && cursor_.CompareKeys(key - keySize, key, k) >= 0) break;
        // The first key's place is where the descent ended. A later key lies above the one
        // before it, so above every entry that one lies above: where the entry after that
        // key's place is above this key as well, both go into the same gap (a word's new
        // records into the one place in its leaf, most keys of a load), without a search.
        int p = LeafPosition();
        if (i > 0) {
            const int prior = positions.back();
            const int c = prior < leaf.KeyCount()
                              ? cursor_.CompareKeys(leaf.GetEntry(prior + 1), key, k)
                              : 1;
            if (c > 0) {
                p = prior;
            } else if (c == 0) {
                if (stopAtEqual) break;
                p = prior + 1;
            } else if (leaf.FindInsertPosition(cursor_, key, p) && stopAtEqual) {
                break;
            }
        }
        positions.push_back(p);
    }
    const int run =
        positions.empty() || (positions[0] == 0 && !leaf.IsRoot())
            ? 0
            : leaf.SortedEntriesThatFit(keys, keySize, positions.data(), int(positions.size()));
    if (run == 0) return 0;
    CheckCounts(run);
    // Fails, if at all, before it changes the leaf; the counts follow it.
    leaf.InsertSortedEntries(keys, keySize, recordNumbers, positions.data(), run);
    ApplyCounts(run);
    NW_ASSERT(!leaf.IsOverfull());
    return run;
}

int TIndexKeyMaintenance::TEditDescent::InsertImageRun(const uint8_t* keys, size_t keySize,
                                                       const int32_t* recordNumbers, int count,
                                                       const uint8_t* bound) {
    TPage& leaf = HeldLeaf();
    // The keys InsertRun would place: as many as could fit, below the bound, in order (the
    // keys of an index whose leaves are held as images sort by their bytes).
    const int room = int((kPageEntryBytes - std::min(leaf.UsedBytes(), kPageEntryBytes)) / 5);
    uint8_t image[kPageEntryBytes];
    uint32_t used = 0;
    const int run = leaf.PlanImageInsert(keys, keySize, recordNumbers, std::min(count, room),
                                         bound, image, used);
    if (run <= 0) return run;
    CheckCounts(run);
    leaf.TakeImage(image, used, run);
    ApplyCounts(run);
    return run;
}

int TIndexKeyMaintenance::TEditDescent::RemoveRun(const uint8_t* keys, size_t keySize, int count,
                                                  std::vector<int>& positions) {
    TPage& leaf = Leaf();
    const uint16_t k = leaf.KeySize();
    const int n = leaf.KeyCount();
    // A leaf keeps an entry and, unpacked with a parent, half its room: below that it merges
    // or borrows.
    const int keep = leaf.IsRoot() || leaf.IsPackedLeaf() ? 1 : leaf.GetMaxKeys() / 2;
    count = std::min(count, n - keep);
    positions.clear();
    int p = LeafPosition();
    for (int i = 0; i < count; ++i) {
        const uint8_t* key = keys + size_t(i) * keySize;
        if (i > 0) {
            // The next equal entry past the last one taken: a key out of order, or past the
            // leaf, meets none. Keys close together lie among the next few entries; the
            // search of the leaf finds one further on.
            constexpr int kSteps = 4;
            const int last = std::min(n, p + kSteps);
            int c = 1;
            while (++p <= last && (c = cursor_.CompareKeys(leaf.GetEntry(p), key, k)) < 0) {
            }
            if (p > last && last < n) {
                const int from = p;
                if (!leaf.FindInsertPosition(cursor_, key, p) || p < from) break;
                c = 0;
            }
            if (p > n || c != 0) break;
        } else if (p < 1 || p > n || cursor_.CompareKeys(leaf.GetEntry(p), key, k) != 0) {
            return 0;
        }
        positions.push_back(p);
    }
    const int run = int(positions.size());
    // A run that would leave a packed leaf past its page goes out one key at a time, the
    // leaf splitting where it must.
    if (run == 0 || !leaf.SortedRemovalFits(positions.data(), run)) return 0;
    CheckCounts(-run);
    ApplyCounts(-run);
    try {
        leaf.DeleteSortedEntries(positions.data(), run);
        // The leaf's first entry gone, the parents name its new first key.
        if (positions[0] == 1) {
            cursor_.Path().SetPathLevelValue(1);
            leaf.UpdateParentKey(cursor_, leaf.GetEntry(1));
        }
    } catch (...) {
        RepairCounts();
        throw;
    }
    return run;
}

// ---- look-ups ----

void TIndexKeyMaintenance::RaiseIndexError(uint16_t code) const {
    const std::string table = store_.GetTableName();
    const std::string database = store_.GetDatabaseName();
    RaiseEngineError(
        code,
        {.DatabaseName = database, .TableName = table, .IndexName = std::string(facts_.Name)});
}

size_t TIndexKeyMaintenance::RunKeySize(std::span<const uint8_t> keys, size_t count) const {
    const size_t keySize = keys.size() / count;
    if (keySize == 0 || keys.size() != keySize * count) RaiseCorrupt();
    return keySize;
}

void TIndexKeyMaintenance::RaiseCorrupt() const {
    RaiseIndexError(OSTRIM_INDEXCORRUPT);
}

void TIndexKeyMaintenance::RaiseKeyViolation() const {
    RaiseIndexError(OSTRIM_KEYVIOL);
}

bool TIndexKeyMaintenance::KeyExists(const uint8_t* key, int32_t* recordNumber) {
    const uint8_t slot = cursor_.CurrentIndexSlot();
    for (int attempt = 0; attempt < kReadRestarts; ++attempt) {
        TPage* raw = nullptr;
        bool reloaded = false;
        if (!store_.GetRootPage(cursor_, raw, reloaded)) {
            if (reloaded) continue;
            return false;
        }
        TPageHold page(store_, raw);
        if (!raw->IsRoot() || raw->PageType() == kPageData) RaiseCorrupt();
        const uint16_t keySize = raw->KeySize();
        for (int level = 1;; ++level) {
            int p = 0;
            const bool found = page->FindKey(cursor_, key, p);
            if (page->IsLeaf()) {
                if (found && recordNumber) *recordNumber = page->GetEntryPointer(p);
                return found;
            }
            if (level >= kMaxPathLevels) RaiseCorrupt();
            const int32_t child = page->GetEntryPointer(p);
            if (child <= 0 || !store_.IsValidPagePointer(slot, child)) RaiseCorrupt();
            TPage* next = nullptr;
            if (!store_.GetPage(cursor_, child, next, false) || next == nullptr) break;
            // The page left goes back before the descent goes on.
            page = TPageHold(store_, next);
            if (next->PageType() == kPageData || next->IsRoot() || next->KeySize() != keySize)
                RaiseCorrupt();
        }
    }
    RaiseCorrupt();
}

bool TIndexKeyMaintenance::KeyExistsForRecord(const uint8_t* key, int32_t recordNumber) {
    int32_t found = 0;
    return KeyExists(key, &found) && found == recordNumber;
}

bool TIndexKeyMaintenance::IsKeyTaken(const uint8_t* key) {
    const uint8_t index = facts_.IndexNumber;
    if (!facts_.Unique && index != kDeletedIndexSlot && index != kTextIndexSlot) return false;
    return KeyExists(key);
}

// ---- edits ----

void TIndexKeyMaintenance::InsertKey(const uint8_t* key, int32_t recordNumber) {
    InsertNewKey(key, recordNumber, false);
}

bool TIndexKeyMaintenance::InsertKeyIfAbsent(const uint8_t* key, int32_t recordNumber) {
    return InsertNewKey(key, recordNumber, true);
}

void TIndexKeyMaintenance::InsertSortedKeys(std::span<const uint8_t> keys,
                                            std::span<const int32_t> recordNumbers,
                                            size_t& inserted) {
    (void)InsertSortedRun(keys, recordNumbers, inserted, false);
}

bool TIndexKeyMaintenance::InsertSortedKeysIfAbsent(std::span<const uint8_t> keys,
                                                    std::span<const int32_t> recordNumbers,
                                                    size_t& inserted) {
    return InsertSortedRun(keys, recordNumbers, inserted, true);
}

bool TIndexKeyMaintenance::InsertSortedRun(std::span<const uint8_t> keys,
                                           std::span<const int32_t> recordNumbers,
                                           size_t& inserted, bool refuseTaken) {
    inserted = 0;
    const size_t count = recordNumbers.size();
    if (count == 0) return true;
    const size_t keySize = RunKeySize(keys, count);
    const auto keyAt = [&](size_t i) { return keys.data() + i * keySize; };
    std::vector<int> positions;
    while (inserted < count) {
        TEditDescent descent(*this);
        if (!descent.Descend(keyAt(inserted), true)) {
            InsertNewKey(keyAt(inserted), recordNumbers[inserted], false);
            ++inserted;
            continue;
        }
        if (descent.HeldLeaf().KeySize() != keySize) RaiseCorrupt();
        // Along the tree while it keeps its shape; a split sends the next key down from
        // the root again.
        for (;;) {
            // Each descent ends on the leaf of the key it was for.
            if (refuseTaken && descent.LeafHoldsKey()) return false;
            const size_t left = count - inserted;
            const int run =
                descent.InsertRun(keyAt(inserted), keySize, &recordNumbers[inserted],
                                  int(std::min<size_t>(left, INT16_MAX)), positions, refuseTaken);
            if (run == 0) {
                // More of the run after this key: it may come to the same place.
                descent.InsertOne(keyAt(inserted), recordNumbers[inserted],
                                  inserted + 1 < count);
                ++inserted;
                break;
            }
            inserted += size_t(run);
            if (inserted == count) break;
            // Out of order: a descent from the root finds its place.
            if (cursor_.CompareKeys(keyAt(inserted - 1), keyAt(inserted), uint16_t(keySize)) >= 0)
                break;
            descent.MoveTo(keyAt(inserted));
        }
    }
    return true;
}

bool TIndexKeyMaintenance::InsertNewKey(const uint8_t* key, int32_t recordNumber,
                                        bool refuseTaken) {
    TEditDescent descent(*this);
    if (!descent.Descend(key, true)) {
        // The first key of the index: a root leaf holding just that key.
        cursor_.Path().Reset();
        TPage* raw = nullptr;
        store_.AllocatePage(cursor_, raw);
        TPageHold root(store_, raw);
        try {
            root->SetPageType(kPageRootLeaf);
            int p = 0;
            root->InsertEntry(key, p);
            root->SetEntryPointer(p, recordNumber);
            root->UpdateCompression();
        } catch (...) {
            root->Clear();
            store_.FreePage(cursor_, *root);
            throw;
        }
        store_.SetRootPage(cursor_.CurrentIndexSlot(), root->PageNumber());
        return true;
    }
    if (refuseTaken && descent.LeafHoldsKey()) return false;
    descent.InsertOne(key, recordNumber);
    return true;
}

// The descent ends on the equal entry when there is one: the look-up and the removal are
// one walk.
int32_t TIndexKeyMaintenance::TEditDescent::RemoveFound(const uint8_t* key) {
    TPage& leaf = HeldLeaf();
    const int p = LeafPosition();
    // A leaf held as its image had its equal entry found by the descent's walk.
    const bool image = leaf.HoldsImage();
    if (image ? !leafEqual_
              : p < 1 || p > leaf.KeyCount() ||
                    cursor_.CompareKeys(leaf.GetEntry(p), key, leaf.KeySize()) != 0)
        owner_.RaiseCorrupt();
    const int32_t recordNumber = image ? leafPointer_ : leaf.GetEntryPointer(p);
    CheckCounts(-1);
    PrepareRemove();
    if (image) {
        // An entry past the first of a leaf that keeps two goes out in place: no parent key
        // and no neighbour changes.
        if (extras_.empty() && leaf.RemoveImageEntry(p)) {
            ApplyCounts(-1);
            cursor_.Path().SetPathLevelValue(std::min(p, leaf.KeyCount()));
            return recordNumber;
        }
        leaf.UnpackImage();
    }
    PrepareRemoveGrowth();
    ApplyCounts(-1);
    try {
        leaf.DeleteKey(cursor_);
    } catch (...) {
        RepairCounts();
        throw;
    }
    return recordNumber;
}

// The first entry of a leaf is left to the removal and insert: its key is the one its
// parent holds. A packed leaf that a larger entry might overflow is left to them as well.
bool TIndexKeyMaintenance::TEditDescent::ReplaceFound(const uint8_t* oldKey, const uint8_t* newKey,
                                                      int32_t recordNumber) {
    const TPage& held = HeldLeaf();
    const int p = LeafPosition();
    const uint16_t k = held.KeySize();
    if (p <= 1 || p >= held.KeyCount() || (held.IsPackedLeaf() && MayOverflowByOne(held)))
        return false;
    // A key that moves past the leaf's end leaves a leaf held as its image packed.
    const uint8_t* bound = UpperBound(depth_);
    if (bound && cursor_.CompareKeys(newKey, bound, k) >= 0) return false;
    TPage& leaf = Leaf();
    // Keys that move go up more often than down (counters, stamps): the entry after first.
    if (cursor_.CompareKeys(newKey, leaf.GetEntry(p + 1), k) >= 0 ||
        cursor_.CompareKeys(leaf.GetEntry(p - 1), newKey, k) >= 0 ||
        cursor_.CompareKeys(leaf.GetEntry(p), oldKey, k) != 0)
        return false;
    leaf.SetEntryKey(p, newKey);
    leaf.SetEntryPointer(p, recordNumber);
    return true;
}

bool TIndexKeyMaintenance::TEditDescent::InsertOnLeaf(const uint8_t* key, int32_t recordNumber) {
    // A neighbour held means the removal may have merged or balanced the leaf.
    if (!extras_.empty()) return false;
    const TPage& held = HeldLeaf();
    const uint16_t k = held.KeySize();
    // An emptied root leaf may have gone back to the free chain.
    if (held.IsFree() || held.KeyCount() == 0 || MayOverflowByOne(held)) return false;
    // A key that moves far is past the leaf's end: the test that fails most goes first, on
    // a leaf held as its image before it is unpacked.
    const uint8_t* bound = UpperBound(depth_);
    if (bound && cursor_.CompareKeys(key, bound, k) >= 0) return false;
    TPage& leaf = Leaf();
    if (cursor_.CompareKeys(key, leaf.GetEntry(1), k) <= 0) return false;
    int p = 0;
    leaf.FindInsertPosition(cursor_, key, p);
    TIndexPath& path = cursor_.Path();
    path.SetLevel(depth_ + 1);
    path.SetPathLevelValue(p);
    InsertOne(key, recordNumber);
    return true;
}

int32_t TIndexKeyMaintenance::RemoveExistingKey(const uint8_t* key, const TDescentGuess& guess) {
    TEditDescent descent(*this);
    if (!descent.Descend(key, false, guess)) RaiseCorrupt();
    return descent.RemoveFound(key);
}

void TIndexKeyMaintenance::RemoveKey(const uint8_t* key, const TDescentGuess& guess) {
    RemoveExistingKey(key, guess);
}

void TIndexKeyMaintenance::RemoveSortedKeys(std::span<const uint8_t> keys, size_t count,
                                            size_t& removed) {
    removed = 0;
    if (count == 0) return;
    const size_t keySize = RunKeySize(keys, count);
    const auto keyAt = [&](size_t i) { return keys.data() + i * keySize; };
    std::vector<int> positions;
    while (removed < count) {
        TEditDescent descent(*this);
        if (!descent.Descend(keyAt(removed), false)) RaiseCorrupt();
        if (descent.HeldLeaf().KeySize() != keySize) RaiseCorrupt();
        // Along the tree while it keeps its shape; a removal that changes it sends the next
        // key down from the root again.
        for (;;) {
            const int run =
                descent.RemoveRun(keyAt(removed), keySize,
                                  int(std::min<size_t>(count - removed, INT16_MAX)), positions);
            if (run == 0) {
                descent.RemoveFound(keyAt(removed));
                ++removed;
                break;
            }
            removed += size_t(run);
            if (removed == count) break;
            // Out of order: a descent from the root finds it.
            if (cursor_.CompareKeys(keyAt(removed - 1), keyAt(removed), uint16_t(keySize)) > 0)
                break;
            descent.MoveTo(keyAt(removed), false);
        }
    }
}

void TIndexKeyMaintenance::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey,
                                      int32_t recordNumber, const TDescentGuess& guess) {
    int32_t oldRecord = 0;
    std::exception_ptr failed;
    {
        // A key that keeps its place is replaced where it is, one that stays on its leaf is
        // moved there; otherwise the removal goes on from the same descent and the insert
        // descends on its own.
        TEditDescent descent(*this);
        if (!descent.Descend(oldKey, false, guess)) RaiseCorrupt();
        if (descent.ReplaceFound(oldKey, newKey, recordNumber)) return;
        oldRecord = descent.RemoveFound(oldKey);
        try {
            if (descent.InsertOnLeaf(newKey, recordNumber)) return;
        } catch (...) {
            failed = std::current_exception();
        }
    }
    try {
        if (failed) std::rethrow_exception(failed);
        InsertKey(newKey, recordNumber);
    } catch (...) {
        // The record must not be left without a key in the index.
        try {
            InsertKey(oldKey, oldRecord);
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

}  // namespace ostrim
