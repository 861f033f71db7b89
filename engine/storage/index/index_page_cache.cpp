// The page caches of the index file: fetching, reading, allocating, freeing and writing
// back the pages of the 33 index slots.
#include "index_page_cache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "index_file.h"
#include "little_endian.h"

namespace ostrim {

uint8_t TIndexFile::SlotOf(const TIndexPathCursor& cursor) const {
    const uint8_t slot = cursor.CurrentIndexSlot();
    if (slot >= kIndexSlotCount) RaiseIndexCorrupt(*this);
    return slot;
}

TFileHandler& TIndexFile::FileFor(uint8_t slot) noexcept {
    if (IsTemporaryIndex(slot) && tempFile_) return *tempFile_;
    return *this;
}

void TIndexFile::ApplyKeyLayout(uint8_t slot, TPage& page) const {
    const uint8_t* d = Descriptor(slot);
    page.SetKeyLayout(slot, GetIndexKeySize(slot), d[kDescDescending] != 0,
                      slot == 0 || d[kDescUnique] != 0, d[kDescNoKeyCounts] != 0,
                      d[kDescCompression]);
}

// A page object for the slot numbered `pageNumber`, cached and cleared: a spare, or the
// least recently used clean page, or (when every page is modified or in use) a new one
// with the slot's capacity grown.
size_t TIndexFile::PageCacheBytes() const noexcept {
    size_t bytes = heldBytes_ > 0 ? static_cast<size_t>(heldBytes_) : 0;
    for (const auto& cache : caches_) bytes += cache->TableBytes();
    return bytes;
}

// The slot whose least recently listed page was asked for longest ago, among the slots
// listed; `asking` when none of them holds a page.
uint8_t TIndexFile::LeastRecentlyUsedSlot(uint8_t asking,
                                          std::span<const uint8_t> slots) const noexcept {
    uint8_t chosen = asking;
    bool found = false;
    uint32_t oldest = 0;
    for (const uint8_t s : slots) {
        const TPage* page = caches_[s]->Oldest();
        if (!page) continue;
        // Ages on the wrapping clock: what was used longest ago is furthest behind it.
        const uint32_t age = useClock_ - page->LastUse();
        if (!found || age > oldest) {
            chosen = s;
            oldest = age;
            found = true;
        }
    }
    return chosen;
}

bool TIndexFile::EvictOldestPage(uint8_t slot) {
    return caches_[slot]->Evict(pageStack_.Pool(), [this, slot] {
        return !owner_.IsTransactionLocked() && FlushOldestPages(slot);
    });
}

// One budget for every index: a page comes from the index that used its oldest page
// longest ago, so that each index holds the pages its use calls for. Budgets of their own
// would leave an index whose keys go in everywhere short of pages while another, whose
// keys go in at one end, holds pages it no longer reads.
void TIndexFile::FitSlotToBudget(uint8_t slot, int64_t budget) {
    TPageCache& cache = *caches_[slot];
    const int64_t fullPage = static_cast<int64_t>(HeapBytes(sizeof(TPage)) +
                                                  HeapBytes(kIndexPageSize) + 4 * sizeof(void*));
    // One pass over the slots: the lookup tables keep their sizes while pages are evicted,
    // and only the slots that hold pages can give one up.
    std::array<uint8_t, kIndexSlotCount> holding;
    size_t holdingCount = 0;
    int64_t tables = 0;
    for (int s = 0; s < kIndexSlotCount; ++s) {
        const TPageCache& c = *caches_[size_t(s)];
        tables += static_cast<int64_t>(c.TableBytes());
        if (!c.Empty()) holding[holdingCount++] = static_cast<uint8_t>(s);
    }
    const auto held = [&] { return std::max<int64_t>(heldBytes_, 0) + tables; };
    // Pages grow as keys go in, so the cache may have crept past the budget since the last
    // page came in. An evicted page goes to the spare pool, which frees it only when full.
    for (;;) {
        const int64_t bytes = held();
        if (bytes + fullPage <= budget) break;
        const uint8_t victim =
            LeastRecentlyUsedSlot(slot, std::span<const uint8_t>(holding.data(), holdingCount));
        if (victim == slot && (bytes <= budget || cache.Count() <= 1)) break;
        if (!EvictOldestPage(victim)) break;
    }
    // Room for a full page more: a new object; otherwise the least recently used page of
    // the slot is recycled with its block.
    const bool room = held() + fullPage <= budget;
    cache.SetCapacity(room || cache.Count() == 0 ? cache.Count() + 1 : cache.Count());
}

TPage* TIndexFile::NewCachedPage(uint8_t slot, int32_t pageNumber, bool forLoad) {
    if (const int64_t budget = owner_.IndexCacheBudgetBytes(); budget > 0)
        FitSlotToBudget(slot, budget);
    TPage* page = caches_[slot]->Acquire(
        pageNumber, pageStack_.Pool(), [this] { return std::make_unique<TPage>(*this); },
        [this, slot] { return !owner_.IsTransactionLocked() && FlushOldestPages(slot); });
    // With the layout it had, whose entries it clears (a page read next has them written
    // over by its load).
    if (forLoad)
        page->ClearForLoad();
    else
        page->Clear();
    ApplyKeyLayout(slot, *page);
    page->ClearUseCount();
    return page;
}

bool TIndexFile::GetPage(TIndexPathCursor& cursor, int32_t pageNumber, TPage*& page, bool isNew) {
    return GetPageAs(cursor, pageNumber, page, isNew, false);
}

bool TIndexFile::GetPageForEdit(TIndexPathCursor& cursor, int32_t pageNumber, TPage*& page) {
    return GetPageAs(cursor, pageNumber, page, false,
                     leafImages_ && cursor.KeyOrder() == TKeyOrder::Bytes);
}

bool TIndexFile::GetPageAs(TIndexPathCursor& cursor, int32_t pageNumber, TPage*& page, bool isNew,
                           bool keepImage) {
    page = nullptr;
    const uint8_t slot = SlotOf(cursor);
    if (pageNumber <= 0) RaiseIndexCorrupt(*this);
    const int32_t next = GetNextPageNumber(slot);
    if (pageNumber == next) {
        if (pageNumber > kMaxIndexPageNumber ||
            static_cast<int64_t>(pageNumber) * kIndexPageSize + kIndexPageSize >
                kMaxIndexFileBytes) {
            const std::string table = GetTableName();
            RaiseEngineError(OSTRIM_TABLEFULL, {.TableName = table});
        }
        if (caches_[slot]->FindCached(pageNumber)) RaiseIndexCorrupt(*this);
        page = NewCachedPage(slot, pageNumber);
        page->SetModified(true);
        SetNextPageNumber(slot, pageNumber + 1);
        page->SetLastUse(++useClock_);
        page->AddRef();
        return true;
    }
    // A page past the end of its file can only be named by damage.
    if (pageNumber > next) RaiseIndexCorrupt(*this);
    page = caches_[slot]->Find(pageNumber);
    if (!page) {
        if (!owner_.StrictChangeDetection() && owner_.BeginTableRead(cursor)) return false;
        ReadPage(slot, pageNumber, page, isNew, keepImage);
    }
    if (page->PageNumber() != pageNumber) RaiseIndexCorrupt(*this);
    const bool unpacked = !keepImage && page->HoldsImage();
    if (unpacked) page->UnpackImage();
    page->SetLastUse(++useClock_);
    page->AddRef();
    // A leaf an edit left as its image takes several times its bytes unpacked: the cache
    // fits itself to its budget again, the page in hand held by its reference.
    if (unpacked) {
        if (const int64_t budget = owner_.IndexCacheBudgetBytes(); budget > 0)
            FitSlotToBudget(slot, budget);
    }
    return true;
}

void TIndexFile::ReadPage(uint8_t slot, int32_t pageNumber, TPage*& page, bool isNew,
                          bool keepImage) {
    readBuffer_.resize(kIndexPageSize);
    const bool temporary = IsTemporaryIndex(slot) && tempFile_;
    const bool allowShort =
        temporary ? owner_.IsWritten()
                  : (owner_.IsExclusive() || owner_.IsTransactionLocked()) && owner_.IsWritten();
    TFileHandler& file = temporary ? *tempFile_ : *this;
    {
        TFileLockGuard lock(file);
        file.ReadAt(static_cast<int64_t>(pageNumber) * kIndexPageSize, readBuffer_.data(),
                    kIndexPageSize, allowShort);
    }
    page = NewCachedPage(slot, pageNumber, true);
    try {
        page->LoadFromBuffer(readBuffer_.data(), isNew, keepImage);
    } catch (...) {
        // A page that failed to load must not stay cached as if it were sound.
        pageStack_.Pool().Put(caches_[slot]->Remove(page));
        page = nullptr;
        throw;
    }
}

void TIndexFile::ReleasePage(TPage* page) noexcept {
    if (page) page->Release();
}

void TIndexFile::AllocatePage(TIndexPathCursor& cursor, TPage*& page) {
    const uint8_t slot = SlotOf(cursor);
    const int32_t head = GetFreePageHead(slot);
    const int32_t number = head != 0 ? head : GetNextPageNumber(slot);
    if (!GetPage(cursor, number, page, true)) RaiseIndexCorrupt(*this);
    if (head != 0) {
        // A page taken from the free chain must be free: a live page there means the chain
        // runs into the tree.
        const uint16_t savedCount = LoadLE<uint16_t>(page->Header() + 1);
        if (!page->IsFree() && (page->KeyCount() != 0 || savedCount != 0)) {
            ReleasePage(page);
            page = nullptr;
            RaiseIndexCorrupt(*this);
        }
        SetFreePageHead(slot, page->NextPage());
    }
    page->Clear();
    ApplyKeyLayout(slot, *page);
    page->SetModified(true);
}

void TIndexFile::FreePage(TIndexPathCursor& cursor, TPage& page) {
    const uint8_t slot = SlotOf(cursor);
    page.SetNextPage(GetFreePageHead(slot));
    page.SetFree(true);
    page.SetModified(true);
    SetFreePageHead(slot, page.PageNumber());
}

bool TIndexFile::GetRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) {
    page = nullptr;
    reloaded = false;
    const int32_t root = GetRootPageNumber(SlotOf(cursor));
    if (root == 0) return false;
    const bool fetched = GetPage(cursor, root, page, false);
    reloaded = !fetched;
    return fetched;
}

bool TIndexFile::GetDataRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) {
    page = nullptr;
    reloaded = false;
    const int32_t root = GetDataRootPageNumber(SlotOf(cursor));
    if (root == 0) return false;
    reloaded = !GetPage(cursor, root, page, false);
    return true;
}

bool TIndexFile::IsRegularSlotForFlush(uint8_t slot, bool temporary) const noexcept {
    if (slot > kMaxSecondaryIndexes) return !temporary;
    return IsTemporaryIndex(slot) == temporary;
}

// The modified pages come from their list, not from a walk of every cached page: a table
// that writes after each edit changes a few pages of a cache that may hold thousands.
bool TIndexFile::FlushPages(bool temporary, bool startWriteback) {
    flushList_.clear();
    for (TPageLink* link = modifiedPages_.Next; link != &modifiedPages_; link = link->Next) {
        TPage& page = *link->Page;
        NW_ASSERT(page.IsModified() && page.IsCached());
        if (!page.InUse() && IsRegularSlotForFlush(page.IndexSlot(), temporary))
            flushList_.push_back(&page);
    }
    return WriteFlushList(temporary && tempFile_ ? *tempFile_ : *this, startWriteback);
}

// Room for one page is made at the old end of the slot's list, where the victims are: the
// pages written are those about to be recycled. Writing every modified page of every slot
// instead would write the pages each edit changes again (the ends where keys go in, the
// nodes above them) on every miss of any index, and leave them dirty a moment later.
bool TIndexFile::FlushOldestPages(uint8_t slot) {
    const TPageCache& cache = *caches_[slot];
    const size_t batch = std::max(TPageCacheTraits::kGrowStep, cache.Count() / 16);
    // The nodes stay when leaves go: writing them makes no room, and a node left modified
    // takes the changes of many edits into one write. Only a cache of nodes writes them.
    for (const bool nodes : {false, true}) {
        flushList_.clear();
        cache.ForEachOldestFirst([&](TPage& page) {
            if (page.IsModified() && !page.InUse() && TPageCacheTraits::Retain(page) == nodes)
                flushList_.push_back(&page);
            return flushList_.size() < batch;
        });
        if (!flushList_.empty()) break;
    }
    return WriteFlushList(FileFor(slot));
}

// The pages an edit changes lie all over the file, and the disk takes a while to start on
// the writes it is handed: a synced pass hands them over a few at a time as they are
// written, so that the disk is at work on the first while the last are still copied out.
constexpr size_t kWritebackEveryPages = 4;

bool TIndexFile::WriteFlushList(TFileHandler& file, bool startWriteback) {
    if (flushList_.empty()) return false;
    size_t unstarted = 0;
    std::sort(flushList_.begin(), flushList_.end(),
              [](const TPage* a, const TPage* b) { return a->PageNumber() < b->PageNumber(); });
    if (&file == this) owner_.BeforePagesWrite();
    TPageCache::WriteRuns(
        std::span<TPage* const>(flushList_), kIndexPageSize,
        [&](size_t bytes) {
            if (writeBuffer_.size() < bytes) writeBuffer_.resize(bytes);
            return writeBuffer_.data();
        },
        [&](int32_t first, const uint8_t* data, size_t bytes) {
            TFileLockGuard lock(file);
            file.WriteAt(static_cast<int64_t>(first) * kIndexPageSize, data,
                         static_cast<int32_t>(bytes));
            owner_.SetWritten();
            unstarted += bytes / kIndexPageSize;
            if (startWriteback && unstarted >= kWritebackEveryPages) {
                file.StartFlush();
                unstarted = 0;
            }
        });
    for (TPage* page : flushList_) caches_[page->IndexSlot()]->Unpark(page);
    flushList_.clear();
    return true;
}

void TIndexFile::DropSlotCache(uint8_t slot) {
    // Pages dropped modified are written by no one: off the list before they are pooled.
    caches_[slot]->ForEach([](TPage& page) { page.ModifiedLink().Unlink(); });
    caches_[slot]->Clear(pageStack_.Pool());
}

void TIndexFile::ClearPageCache(bool temporary) {
    for (int s = 0; s < kIndexSlotCount; ++s) {
        const uint8_t slot = static_cast<uint8_t>(s);
        if (IsRegularSlotForFlush(slot, temporary)) DropSlotCache(slot);
    }
}

void TIndexFile::TrimPageCache() {
    if (const int64_t budget = owner_.IndexCacheBudgetBytes(); budget > 0) {
        for (int s = 0; s < kIndexSlotCount; ++s) {
            const uint8_t slot = static_cast<uint8_t>(s);
            while (static_cast<int64_t>(PageCacheBytes()) > budget && EvictPage(slot)) {
            }
            caches_[slot]->SetCapacity(caches_[slot]->Count());
        }
        return;
    }
    const size_t limit = PageCacheLimit(owner_.IndexBufferSize());
    for (int s = 0; s < kIndexSlotCount; ++s) {
        const uint8_t slot = static_cast<uint8_t>(s);
        const bool temporary = IsTemporaryIndex(slot);
        caches_[slot]->Trim(limit, pageStack_.Pool(),
                            [this, temporary] { return FlushPages(temporary); });
    }
}

bool TIndexFile::EvictPage(uint8_t slot) {
    const bool temporary = IsTemporaryIndex(slot);
    return caches_[slot]->Evict(pageStack_.Pool(),
                                [this, temporary] { return FlushPages(temporary); });
}

}  // namespace ostrim
