// B+-tree pages of the index file: one 4096-byte page held in memory with its entries
// unpacked at a fixed stride (a leaf read for a key edit may stay packed, see HoldsImage),
// the tree edits that touch a page and its neighbours, and the searches the cursor descends
// and positions with.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index_key_compression.h"
#include "nw_assert.h"
#include "object_cache.h"

namespace ostrim {

inline constexpr uint32_t kIndexPageSize = 4096;
inline constexpr uint32_t kPageHeaderSize = 13;
inline constexpr uint32_t kPageEntryBytes = kIndexPageSize - kPageHeaderSize;  // 4083
inline constexpr int kMaxPathLevels = 64;
inline constexpr uint8_t kTextIndexSlot = 32;
inline constexpr uint8_t kDeletedIndexSlot = 31;
// The names the two system slots always carry.
inline constexpr std::string_view kTextIndexName = "Sys Text";
inline constexpr std::string_view kDeletedIndexName = "Sys Deleted";

// Page types.
inline constexpr uint8_t kPageRootNode = 0;
inline constexpr uint8_t kPageNode = 1;
inline constexpr uint8_t kPageLeaf = 2;
inline constexpr uint8_t kPageRootLeaf = 3;
inline constexpr uint8_t kPageData = 4;

// The most keys an index counts: node counts and ordinals stay below INT32_MAX, so that
// one key more, or the position after the last, still fits.
inline constexpr int32_t kMaxIndexKeys = INT32_MAX - 1;

class TPage;
class TTableFileCursor;

// The descent path the cursor keeps: per level the entry position taken in that level's
// page and the number of that page's parent (0 at the root). Level 1 is the root.
class TIndexPath {
  public:
    int GetLevel() const noexcept { return level_; }
    void SetLevel(int level) noexcept { level_ = level; }
    int32_t GetPathLevelValue() const noexcept { return positions_[level_]; }
    void SetPathLevelValue(int32_t position) noexcept { positions_[level_] = position; }
    int32_t GetPathLevelValue2() const noexcept { return parents_[level_]; }
    void SetPathLevelValue2(int32_t parent) noexcept { parents_[level_] = parent; }
    void PopPathLevel() noexcept {
        if (level_ > 1) --level_;
    }
    // One level down; false when that would pass the deepest level.
    bool PushPathLevel() noexcept {
        if (level_ >= kMaxPathLevels) return false;
        ++level_;
        return true;
    }
    void Reset() noexcept {
        level_ = 1;
        std::memset(positions_, 0, sizeof positions_);
        std::memset(parents_, 0, sizeof parents_);
    }

  private:
    int level_ = 1;
    int32_t positions_[kMaxPathLevels + 1] = {};
    int32_t parents_[kMaxPathLevels + 1] = {};
};

// How a cursor orders the keys of its current index. Byte orders let a page search compare
// inline; any other order goes through CompareKeys.
enum class TKeyOrder : uint8_t { Bytes, BytesReversed, Custom };

// What a page needs of the cursor that works on it: its key comparison, its descent path
// and its current index. The table cursor implements it.
class TIndexPathCursor {
  public:
    virtual ~TIndexPathCursor() = default;
    // -1 when key1 comes before key2 in index order, 0 when equal, 1 after; over the first
    // `length` bytes.
    virtual int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const = 0;
    virtual TKeyOrder KeyOrder() const { return TKeyOrder::Custom; }
    virtual TIndexPath& Path() = 0;
    virtual uint8_t CurrentIndexSlot() const = 0;
    // The table cursor this one is, whose read bracket a reload restarts; null for one that
    // is none (a check, a rebuild under the write lock), which reads without a bracket.
    virtual TTableFileCursor* TableFileCursor() noexcept { return nullptr; }
};

// A page's place on its store's list of modified cached pages: a circular list through a
// sentinel the store owns, so that a flush finds the pages to write without a walk of every
// cached page. A page leaves it when it is saved, loaded or cleared, or destroyed.
struct TPageLink {
    TPageLink* Prev = nullptr;
    TPageLink* Next = nullptr;
    TPage* Page = nullptr;

    bool Linked() const noexcept { return Next != nullptr; }
    // The sentinel of an empty list.
    void MakeSentinel() noexcept { Prev = Next = this; }
    void LinkBefore(TPageLink& at) noexcept {
        NW_ASSERT(!Linked());
        Prev = at.Prev;
        Next = &at;
        at.Prev->Next = this;
        at.Prev = this;
    }
    void Unlink() noexcept {
        if (!Next) return;
        Prev->Next = Next;
        Next->Prev = Prev;
        Prev = Next = nullptr;
    }
};

// What the page objects of one store did with page images: packed into a write, unpacked
// from a read, and copied whole into another page object (a cursor's copy of its leaf).
// One save packs each page it changed once; one read of a page unpacks it once.
struct TPageTraffic {
    uint64_t Packed = 0;
    uint64_t Unpacked = 0;
    uint64_t Copied = 0;
};

// What a page needs of the index file that holds it. Every page handed out has its use count
// raised and goes back through ReleasePage.
class TIndexPageStore {
  public:
    virtual ~TIndexPageStore() = default;
    // False (and no page) when the table was reloaded and the caller must restart.
    virtual bool GetPage(TIndexPathCursor& cursor, int32_t pageNumber, TPage*& page,
                         bool isNew) = 0;
    virtual void ReleasePage(TPage* page) noexcept = 0;
    // As GetPage for the descent of a key edit (TIndexKeyMaintenance), the one user that
    // works on a leaf held as its image (TPage::HoldsImage): a store hands such a page out
    // here only, to a cursor whose keys sort by their bytes, and unpacks it before
    // GetPage hands it to anyone.
    virtual bool GetPageForEdit(TIndexPathCursor& cursor, int32_t pageNumber, TPage*& page) {
        return GetPage(cursor, pageNumber, page, false);
    }
    virtual void AllocatePage(TIndexPathCursor& cursor, TPage*& page) = 0;
    virtual void FreePage(TIndexPathCursor& cursor, TPage& page) = 0;
    virtual bool GetRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) = 0;
    virtual void SetRootPage(uint8_t slot, int32_t pageNumber) = 0;
    // 0, or a page that exists in the file that holds the slot's pages.
    virtual bool IsValidPagePointer(uint8_t slot, int32_t pageNumber) const = 0;
    // Scrambles (or, the same operation, unscrambles) a 4096-byte page image in place when
    // the table is encrypted; nothing otherwise.
    virtual void ScrambleImage(uint8_t* image) const = 0;
    virtual std::string GetTableName() const = 0;
    virtual std::string GetDatabaseName() const = 0;
    // A cached page has just turned from clean to modified: a store that writes its pages
    // back keeps it on its list of modified pages (TPage::ModifiedLink) until it is clean.
    virtual void NoteModifiedPage(TPage& page) noexcept { (void)page; }
    // Where the store's page objects add up the heap bytes they hold (the object and its
    // entry block); null when nobody counts. Asked once per page object, which then keeps
    // the total current for its whole life: the counter must outlive every page.
    virtual int64_t* HeldBytesCounter() noexcept { return nullptr; }
    // Where the store's page objects count their traffic; null when nobody counts. Asked
    // once per page object, like HeldBytesCounter.
    virtual TPageTraffic* PageTrafficCounter() noexcept { return nullptr; }

    // Ticks at every change of a cached page of the store (an edit, a load, a clear, a new
    // layout): while it stands still, a descent through the cached pages takes the path it
    // took before, and every count on the way is as it was.
    uint64_t PageEditClock() const noexcept { return pageEdits_; }
    void NotePageEdit() noexcept { ++pageEdits_; }

  private:
    uint64_t pageEdits_ = 0;
};

// What a heap block of n bytes takes from the C library's allocator: its size rounded up to
// 16 with the 8-byte chunk header, 32 at the least.
inline constexpr size_t HeapBytes(size_t n) noexcept {
    const size_t chunk = (n + 8 + 15) / 16 * 16;
    return chunk < 32 ? 32 : chunk;
}

// Raises 8965 "Index page buffers corrupt" for the store's table.
[[noreturn]] void RaiseIndexCorrupt(const TIndexPageStore& store);

// Holds a page fetched from the store and releases it on the way out.
class TPageHold {
  public:
    TPageHold() = default;
    TPageHold(TIndexPageStore& store, TPage* page) noexcept : store_(&store), page_(page) {}
    TPageHold(TPageHold&& other) noexcept : store_(other.store_), page_(other.page_) {
        other.page_ = nullptr;
    }
    TPageHold& operator=(TPageHold&& other) noexcept {
        if (this != &other) {
            Reset();
            store_ = other.store_;
            page_ = other.page_;
            other.page_ = nullptr;
        }
        return *this;
    }
    TPageHold(const TPageHold&) = delete;
    TPageHold& operator=(const TPageHold&) = delete;
    ~TPageHold() { Reset(); }
    void Reset() noexcept {
        if (page_) store_->ReleasePage(page_);
        page_ = nullptr;
    }
    // Hands the page over unreleased: the caller releases it.
    TPage* Release() noexcept {
        TPage* const page = page_;
        page_ = nullptr;
        return page;
    }
    TPage* get() const noexcept { return page_; }
    TPage* operator->() const noexcept { return page_; }
    TPage& operator*() const noexcept { return *page_; }
    explicit operator bool() const noexcept { return page_ != nullptr; }

  private:
    TIndexPageStore* store_ = nullptr;
    TPage* page_ = nullptr;
};

// Number, modified flag, use count and recency links come from the cache entry: a page
// in use (use count above 0) is never evicted or recycled.
class TPage : public TCacheEntry<TPage> {
  public:
    explicit TPage(TIndexPageStore& store);
    ~TPage();
    TPage(const TPage&) = delete;
    TPage& operator=(const TPage&) = delete;

    // Every change of the contents marks the page (modified by an edit, clean after a load
    // or a clear), and each mark gives it a new version: a copy taken from this object at a
    // version still holds what the object holds while the version is the same.
    void SetModified(bool modified = true) noexcept {
        NewVersion();
        if (modified != IsModified()) {
            if (!modified)
                modifiedLink_.Unlink();
            else if (IsCached())
                store_->NoteModifiedPage(*this);
        }
        TCacheEntry<TPage>::SetModified(modified);
    }
    TPageLink& ModifiedLink() noexcept { return modifiedLink_; }
    uint32_t Version() const noexcept { return version_; }
    // A cursor's own copy is no page of the store's: its changes leave the clock alone.
    void NewVersion() noexcept {
        ++version_;
        if (IsCached()) store_->NotePageEdit();
    }
    // When the page was last asked for, on its index file's clock of page uses: the file
    // takes its pages back from whichever index used its oldest page longest ago.
    uint32_t LastUse() const noexcept { return lastUse_; }
    void SetLastUse(uint32_t tick) noexcept { lastUse_ = tick; }

    // Key layout, copied from the index descriptor when the page is taken for an index.
    void SetKeyLayout(uint8_t slot, uint16_t keySize, bool descending, bool unique,
                      bool noKeyCounts, uint8_t compression);

    // File image. The image is unscrambled (load) or scrambled (save) in place for an
    // encrypted table; a damaged image raises 8965. With keepImage a packed leaf whose keys
    // fit kImageKeyBytes keeps its entries packed as the file has them (see HoldsImage).
    void LoadFromBuffer(uint8_t* image, bool isNew, bool keepImage = false);
    void SaveToBuffer(uint8_t* image);
    // The bytes written, at most kPageEntryBytes.
    size_t PackEntries(uint8_t* out);
    void UnpackEntries(const uint8_t* in);
    void UpdateCompression();

    // A packed leaf held as its file image: the entries stay packed, as a save writes them,
    // for the edits of one key's descent that work on them in place (SearchImage,
    // RemoveImageEntry, PlanImageInsert with TakeImage), each a walk over some 4 KB where
    // unpacking would write ten times that and a save pack it all again. Any other use of
    // the entries needs them unpacked first (UnpackImage): the store unpacks a page held so
    // before it hands it to anyone but such a descent. Keys sort by their bytes.
    static constexpr uint32_t kImageKeyBytes = 256;
    bool HoldsImage() const noexcept { return image_; }
    void UnpackImage();
    struct TImageHit {
        // As the search gives it: the position of the entry equal to the key, else the
        // number of entries below it.
        int Below = 0;
        bool Equal = false;
        // The equal entry's.
        int32_t Pointer = 0;
    };
    TImageHit SearchImage(const uint8_t* key) const;
    // Removes entry `position` (neither the first nor, on a leaf of two, the last), the
    // entry after it packed again against the one before, as DeleteKey leaves the leaf;
    // false, and nothing changed, where that would not leave it within its page.
    bool RemoveImageEntry(int position);
    // The leaf image with keys put in as InsertSortedEntries puts them (of `count` keys,
    // `keyStride` bytes apart, those from the first that each lie above the one before and
    // below `bound`, the key the leaf's parents give to the next leaf, null for none),
    // written to `out` (kPageEntryBytes) with its size: how many keys from the first fit
    // the page, 0 when the first goes in front of a leaf with a parent, -1 when a key
    // equals an entry. Nothing of the page changes.
    int PlanImageInsert(const uint8_t* keys, size_t keyStride, const int32_t* pointers,
                        int count, const uint8_t* bound, uint8_t* out, uint32_t& outUsed) const;
    // Takes a planned image that holds `added` entries more.
    void TakeImage(const uint8_t* image, uint32_t used, int added);

    int GetMaxKeys() const noexcept;
    bool IsOverfull() const noexcept;

    void SetKeyCount(int n);
    void SetPriorPage(int32_t n) noexcept;
    void SetNextPage(int32_t n) noexcept;
    // A page that changes between leaf and node keeps its entries' keys and pointers.
    void SetPageType(uint8_t type);
    void Assign(const TPage& other);
    void Clear() noexcept;
    // Clear for a page whose image LoadFromBuffer brings in next: the entries it held are
    // wiped as the load writes over them, not once before and then again by the load.
    void ClearForLoad() noexcept;
    void SetEntryBufferSize(int n);
    void AllocateDataBuffer();

    uint8_t* GetEntry(int n) noexcept {
        NW_ASSERT(!image_);
        return entries_.get() + EntryOffset(n);
    }
    const uint8_t* GetEntry(int n) const noexcept {
        NW_ASSERT(!image_);
        return entries_.get() + EntryOffset(n);
    }
    uint8_t* GetData() noexcept { return entries_.get(); }
    int32_t GetEntryPointer(int n) const noexcept;
    void SetEntryPointer(int n, int32_t value) noexcept;
    int32_t GetEntryKeyCount(int n) const noexcept;
    void SetEntryKeyCount(int n, int32_t value) noexcept;
    // D and T of a compressed leaf's entry; 0 on every other page.
    uint8_t GetEntryShared(int n) const noexcept {
        return IsPackedLeaf() ? GetEntry(n)[keySize_ + 4] : 0;
    }
    uint8_t GetEntryZeros(int n) const noexcept {
        return IsPackedLeaf() ? GetEntry(n)[keySize_ + 5] : 0;
    }
    // Both raise 8965 for counts whose sum no index can hold (damage).
    int32_t GetTotalKeyCount() const;
    int32_t CountKeysBefore(int n) const;

    // Raw array edits.
    void InsertEntry(const uint8_t* key, int& position);
    void DeleteEntry(int& position);
    void SetEntryKey(int n, const uint8_t* key) noexcept;
    // A run of leaf entries at once: `count` keys in index order (`keyStride` bytes apart),
    // key i going after the entry `positions[i]` of the page as it stands (the number of
    // entries below it, as FindInsertPosition gives it; never falling). How many of them,
    // from the first, the page takes without passing its room.
    int SortedEntriesThatFit(const uint8_t* keys, size_t keyStride, const int* positions,
                             int count) const noexcept;
    // Puts them in with their pointers, every entry of the page moving once: the block
    // grows first, so that a failure leaves the page as it was. The caller has checked that
    // they fit, and that none goes in front of the first entry of a page with a parent.
    void InsertSortedEntries(const uint8_t* keys, size_t keyStride, const int32_t* pointers,
                             const int* positions, int count);
    // Takes out the leaf entries at the positions (ascending, none the same), every entry of
    // the page moving once; the packed entries after each gap are packed again. The caller
    // has checked that no parent key and no neighbour is touched by it.
    void DeleteSortedEntries(const int* positions, int count);
    // Whether a packed leaf stays within its page once DeleteSortedEntries takes out those
    // entries: the entry after each gap may share less with the one now before it.
    bool SortedRemovalFits(const int* positions, int count) const noexcept;

    // Tree edits along the cursor's path.
    // `inRun`: the key is one of a sorted run whose keys after it come to its place too (see
    // Split).
    void InsertKey(TIndexPathCursor& cursor, const uint8_t* key, int32_t pointer, int32_t count,
                   bool inRun = false);
    void DeleteKey(TIndexPathCursor& cursor);
    void UpdateParentKey(TIndexPathCursor& cursor, const uint8_t* key);
    void Split(TIndexPathCursor& cursor, TPage& newPage, bool inRun = false);
    // An overfull page at the cursor's level (the path's value its entry there) gives
    // entries to a neighbour or splits, its parent taking the new page's entry.
    void SplitOverfull(TIndexPathCursor& cursor, bool inRun);
    // Before a full leaf splits: moves entries into a sibling under the same parent that has
    // room; false when neither has.
    bool ShiftIntoNeighbour(TIndexPathCursor& cursor);
    void BalanceWithPrior(TPage& prior);
    void BalanceWithNext(TPage& next);
    void MergeIntoPrior(TIndexPathCursor& cursor, TPage& prior);
    void MergeIntoNext(TIndexPathCursor& cursor, TPage& next);

    // Searches; positions are 1-based entry numbers.
    bool FindKey(const TIndexPathCursor& cursor, const uint8_t* key, int& position) const;
    // The number of entries below the key, or the position of the entry equal to it (true).
    bool FindInsertPosition(const TIndexPathCursor& cursor, const uint8_t* key,
                            int& position) const;
    void FindKeyPosition(const TIndexPathCursor& cursor, const uint8_t* key, int& position) const;
    // As FindKeyPosition, trying first the entries from where the page's last such search
    // ended: keys removed in index order land there, a few comparisons in place of a search.
    // After a search that ended far from there, the next one searches without the tries.
    void FindKeyPositionNearLast(const TIndexPathCursor& cursor, const uint8_t* key,
                                 int& position) const;
    bool FindKeyCounted(const TIndexPathCursor& cursor, const uint8_t* key, bool firstNotBelow,
                        int& position, int32_t& ordinal) const;
    void SeekKeyCounted(const TIndexPathCursor& cursor, int32_t& ordinal, const uint8_t* key,
                        int& position) const;
    void SeekKeyCountedInRange(const TIndexPathCursor& cursor, int32_t& ordinal, const uint8_t* key,
                               int& position) const {
        SeekKeyCounted(cursor, ordinal, key, position);
    }
    void FindKeyOrPriorCounted(const TIndexPathCursor& cursor, int32_t& ordinal, const uint8_t* key,
                               int& position) const;
    void FindKeyOrPriorCountedInRange(const TIndexPathCursor& cursor, int32_t& ordinal,
                                      const uint8_t* key, int& position) const {
        FindKeyOrPriorCounted(cursor, ordinal, key, position);
    }
    void GetFirstPositionCounted(int32_t& ordinal, int& position) const;
    void GetLastPositionCounted(int32_t& ordinal, int& position) const;
    bool FindKeyInRange(const TIndexPathCursor& cursor, const uint8_t* key, bool stopAtAbove,
                        int& position, int32_t& ordinal, const uint8_t* endKey) const;

    int CountConsecutiveRecords(int limit, int direction, int n) const noexcept;

    // Includes the record numbers of entries position.. up to the end key into the bitmap
    // (anything with Include(int32_t)); true when the range goes on past this page.
    template <class Bitmap>
    bool AddRecordsToBitmap(const TIndexPathCursor& cursor, const uint8_t* endKey, int& position,
                            Bitmap& bitmap) const;

    TIndexPageStore& Store() const noexcept { return *store_; }
    uint16_t UseCount() const noexcept { return GetUseCount(); }
    int32_t PageNumber() const noexcept { return GetNumber(); }
    // Numbers a page outside any cache; a cached page is numbered by its cache.
    void SetPageNumber(int32_t n) noexcept { SetNumberUncached(n); }
    uint32_t UsedBytes() const noexcept { return usedBytes_; }
    int KeyCount() const noexcept { return keyCount_; }
    uint16_t KeySize() const noexcept { return keySize_; }
    uint8_t IndexSlot() const noexcept { return indexSlot_; }
    // When the index moves to another slot with its pages.
    void SetIndexSlot(uint8_t slot) noexcept {
        indexSlot_ = slot;
        NewVersion();
    }
    bool Descending() const noexcept { return descending_; }
    bool Unique() const noexcept { return unique_; }
    bool NoKeyCounts() const noexcept { return noKeyCounts_; }
    uint8_t Compression() const noexcept { return compression_; }
    const uint8_t* Header() const noexcept { return header_; }
    int32_t PriorPage() const noexcept { return priorPage_; }
    int32_t NextPage() const noexcept { return nextPage_; }
    uint8_t PageType() const noexcept { return pageType_; }
    bool IsLeaf() const noexcept { return pageType_ == kPageLeaf || pageType_ == kPageRootLeaf; }
    bool IsNode() const noexcept { return pageType_ == kPageRootNode || pageType_ == kPageNode; }
    bool IsRoot() const noexcept {
        return pageType_ == kPageRootNode || pageType_ == kPageRootLeaf;
    }
    bool IsFree() const noexcept { return free_; }
    void SetFree(bool isFree) noexcept;
    // A compressed leaf: its capacity is its packed size.
    bool IsPackedLeaf() const noexcept { return IsLeaf() && compression_ != kCompressNone; }
    // Bytes between entries in memory: the key and the pointer, then on node pages the key
    // count and on compressed leaves D and T.
    uint32_t Stride() const noexcept { return stride_; }
    // Heap bytes the object holds: itself and its entry block.
    size_t HeldBytes() const noexcept;
    size_t EntryBlockBytes() const noexcept { return static_cast<size_t>(entriesCapacity_); }

  private:
    size_t EntryOffset(int n) const noexcept { return static_cast<size_t>(n - 1) * stride_; }
    // Entry n exists and lies inside the entry block.
    bool HasEntry(int n) const noexcept;
    // Adds keys to a running ordinal; 8965 when the sum leaves what an index can count.
    void AddToOrdinal(int32_t& ordinal, int64_t keys) const;
    bool CountsKeys() const noexcept { return !noKeyCounts_ && indexSlot_ != kTextIndexSlot; }
    uint32_t NodeEntrySize() const noexcept { return keySize_ + (CountsKeys() ? 8u : 4u); }
    TLeafKeyShape Shape() const noexcept { return {keySize_, unique_, compression_}; }
    // D, T and the used bytes after entries first..last changed (a leaf edit touches at
    // most the edited entry and the one after it).
    void RecompressRange(int first, int last) noexcept;
    // Packed size of the entries as they stand.
    uint32_t PackedSize() const noexcept;
    void EnsureCapacity(size_t bytes);
    // The block EnsureCapacity grows to for bytes.
    size_t GrownCapacity(size_t bytes) const noexcept;
    // The bytes of the entry block that may be other than zero.
    size_t BytesInUse() const noexcept;
    void PrepareBlockForLoad(size_t bytes);
    // Validates a packed leaf's image of keyCount_ entries and keeps it (HoldsImage).
    void LoadImage(const uint8_t* in);
    // An image block of at least `bytes`, its bytes in use kept.
    void ReserveImage(size_t bytes);
    // Unpacks a compressed leaf's count entries of [in, end) into the block, in mode kMode;
    // where the entries end (damage raises 8965 with the block zeroed).
    template <uint8_t kMode>
    const uint8_t* UnpackLeaf(const uint8_t* in, const uint8_t* end, int count);
    // Unpacks the usedBytes_ bytes at `in`, count entries, in the page's own mode; damage
    // raises 8965 with the entries' bytes zeroed.
    void UnpackLeafEntries(const uint8_t* in, int count);
    // Packs the leaf's entries at `out` in compression mode kMode, the page's own.
    template <uint8_t kMode>
    size_t PackLeaf(uint8_t* out) const noexcept;
    void ReplaceBlock(std::unique_ptr<uint8_t[]> block, size_t capacity) noexcept;
    void FitBlock() noexcept;
    uint32_t StrideFor(uint8_t type) const noexcept;
    void SetStride(uint32_t stride);
    void NoteBytes(int64_t delta) const noexcept {
        if (heldBytes_) *heldBytes_ += delta;
    }
    // Where this object's versions begin: apart from the objects made just before it.
    static uint32_t FirstVersion() noexcept;
    [[noreturn]] void RaiseCorrupt() const;
    void RequireEntries() const;
    // Everything Clear resets but the entry block.
    void ResetFields() noexcept;
    // Zeroes the stale bytes of ClearForLoad from `from` on; the bytes before it were
    // written over.
    void WipeStale(size_t from) noexcept;
    // The binary search under every search: the equal entry, else the number of entries
    // below the key.
    struct TSearchResult {
        int Below;
        bool Equal;
    };
    TSearchResult Search(const TIndexPathCursor& cursor, const uint8_t* key) const;
    template <class Compare>
    TSearchResult SearchWith(const uint8_t* key, Compare compare) const;
    // As SearchWith, trying first the entries from `from` on when it is above 0; `near`
    // says whether they gave the result.
    template <class Compare>
    TSearchResult SearchNearLastWith(const uint8_t* key, Compare compare, int from,
                                     bool& near) const;
    void MoveEntriesTo(TPage& target, int first, int count, int targetPosition);
    TPageHold FetchPage(TIndexPathCursor& cursor, int32_t pageNumber);

    TIndexPageStore* store_;
    int64_t* heldBytes_;
    TPageTraffic* traffic_;
    uint32_t usedBytes_ = 0;
    uint16_t keyCount_ = 0;
    uint16_t keySize_ = 0;
    uint8_t indexSlot_ = 0;
    bool descending_ = false;
    bool unique_ = true;
    bool noKeyCounts_ = false;
    uint8_t compression_ = kCompressNone;
    uint8_t header_[kPageHeaderSize] = {};
    uint8_t pageType_ = kPageRootNode;
    bool free_ = false;
    bool rawData_ = false;  // the entry block holds a data page's raw bytes
    bool image_ = false;    // the entry block holds usedBytes_ bytes of packed entries
    std::unique_ptr<uint8_t[]> entries_;
    int32_t entriesCapacity_ = 0;
    int32_t priorPage_ = 0;
    int32_t nextPage_ = 0;
    // The first this many bytes of the entry block may still hold entries of the page's
    // former contents, past the entries in use: ClearForLoad leaves them to the load.
    uint32_t staleBytes_ = 0;
    uint32_t stride_ = 8;
    // In the room the fields above leave: a page object's heap bytes are what its cache
    // budget counts.
    uint32_t version_ = FirstVersion();
    uint32_t lastUse_ = 0;
    // Where FindKeyPositionNearLast ended last, negative while it searches without trying
    // there first; any value is sound, as each use checks it.
    mutable int32_t nearLast_ = 0;
    TPageLink modifiedLink_{nullptr, nullptr, this};
    // The sum of a node's entry counts as of version totalVersion_: every insert checks the
    // count of the whole index at the root, and between two edits only the counts of the
    // entries on the path change (SetEntryKeyCount carries the sum along). A sum outside
    // what an index can count is never kept.
    mutable int32_t totalKeys_ = 0;
    mutable uint32_t totalVersion_ = 0;
    // The sum of the counts of entries 1 .. countedEntry_ as of version countedVersion_:
    // where the last count before an entry ended.
    mutable int32_t countedEntry_ = 0;
    mutable int32_t countedKeys_ = 0;
    mutable uint32_t countedVersion_ = 0;
};

template <class Bitmap>
bool TPage::AddRecordsToBitmap(const TIndexPathCursor& cursor, const uint8_t* endKey, int& position,
                               Bitmap& bitmap) const {
    RequireEntries();
    if (position < 1) position = 1;
    const bool lastAbove = cursor.CompareKeys(GetEntry(keyCount_), endKey, keySize_) > 0;
    if (lastAbove) {
        for (; position <= keyCount_; ++position) {
            if (cursor.CompareKeys(GetEntry(position), endKey, keySize_) > 0) return false;
            bitmap.Include(GetEntryPointer(position));
        }
        return true;
    }
    for (; position <= keyCount_; ++position) bitmap.Include(GetEntryPointer(position));
    return true;
}

// The descents that insert and remove keys are key maintenance's (index_key_maintenance.h).

// Spare page objects of one index file.
class TPageStack {
  public:
    explicit TPageStack(TIndexPageStore& store) : store_(&store) {}
    // A spare, cleared and with use count 0, or a new page.
    std::unique_ptr<TPage> Get();
    // Kept as a spare unless four are kept already.
    void Put(std::unique_ptr<TPage>& page);
    void Clear() noexcept { pool_.Clear(); }
    size_t SpareCount() const noexcept { return pool_.SpareCount(); }
    // The pool itself, which the page caches of every slot share.
    TObjectPool<TPage, 4>& Pool() noexcept { return pool_; }

  private:
    TIndexPageStore* store_;
    TObjectPool<TPage, 4> pool_;
};

}  // namespace ostrim
