#include "index_page.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <type_traits>

#include "engine_error.h"
#include "little_endian.h"

namespace ostrim {

namespace {

// Entry blocks grow and shrink in these steps, so that a page holds about the bytes its
// entries take: a leaf two thirds full then costs the cache two thirds of a page, where
// blocks sized for the fullest page would cost every page the same.
constexpr size_t kEntryBlockStep = 512;
// A block this much larger than its entries need is given back.
constexpr size_t kEntryBlockSlack = 2 * kEntryBlockStep;

size_t BlockBytesFor(size_t bytes) noexcept {
    return (bytes + kEntryBlockStep - 1) / kEntryBlockStep * kEntryBlockStep;
}

// Unsigned byte order over n bytes, a word at a time: the search probe of every index whose
// keys sort by their bytes. Nothing is read outside the n bytes: the last word of a key
// that is no multiple of eight overlaps the one before it (whose bytes are equal by then),
// and keys of four to seven bytes compare as their first and last four.
inline int CompareKeyBytes(const uint8_t* a, const uint8_t* b, uint32_t n) noexcept {
    if (n >= 8) {
        for (uint32_t i = 0;; i += 8) {
            if (i + 8 > n) i = n - 8;
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
            if (i + 8 >= n) return 0;
        }
    }
    if (n >= 4) {
        uint32_t x0, y0, x1, y1;
        std::memcpy(&x0, a, 4);
        std::memcpy(&y0, b, 4);
        std::memcpy(&x1, a + n - 4, 4);
        std::memcpy(&y1, b + n - 4, 4);
        const uint64_t x = uint64_t(__builtin_bswap32(x0)) << 32 | __builtin_bswap32(x1);
        const uint64_t y = uint64_t(__builtin_bswap32(y0)) << 32 | __builtin_bswap32(y1);
        return x == y ? 0 : (x < y ? -1 : 1);
    }
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The first byte at which a and b differ among n, n when none does.
inline uint32_t FirstDifference(const uint8_t* a, const uint8_t* b, uint32_t n) noexcept {
    uint32_t at = 0;
    for (;;) {
        const uint32_t step = std::min<uint32_t>(n - at, kMaxKeyCompressCount);
        const uint32_t same = static_cast<uint32_t>(CommonPrefixLength(a + at, b + at, step));
        at += same;
        if (same < step || at == n) return at;
    }
}

// Calls f with the leaf compression mode as a constant of its type, so that the loops over
// a page's entries are compiled for one mode each.
template <class F>
decltype(auto) ForLeafMode(uint8_t compression, F&& f) {
    switch (compression) {
        case kCompressDuplicates:
            return f(std::integral_constant<uint8_t, kCompressDuplicates>{});
        case kCompressTrailing:
            return f(std::integral_constant<uint8_t, kCompressTrailing>{});
        default:
            return f(std::integral_constant<uint8_t, kCompressBoth>{});
    }
}

// Walks a packed leaf image entry by entry, each key restored over the one before it in a
// single buffer: what an edit in place needs of the entries it passes.
template <uint8_t kMode>
class TImageWalk {
  public:
    TImageWalk(const TLeafKeyShape& shape, const uint8_t* begin, const uint8_t* end) noexcept
        : shape_(shape), begin_(begin), at_(begin), end_(end) {}
    // On to the next entry; false when it is damaged.
    bool Next() noexcept {
        entry_ = at_;
        uint8_t zeros = 0;
        const uint32_t n = UnpackLeafEntryAs<kMode>(shape_, at_, end_, at_ == begin_ ? nullptr : key_,
                                                    key_, pointer_, shared_, zeros);
        at_ += n;
        return n != 0;
    }
    const uint8_t* Key() const noexcept { return key_; }
    int32_t Pointer() const noexcept { return static_cast<int32_t>(pointer_); }
    // D of the entry: the bytes it takes from the key before it.
    uint32_t Shared() const noexcept { return shared_; }
    // Where the entry passed last begins and ends in the image.
    size_t EntryStart() const noexcept { return static_cast<size_t>(entry_ - begin_); }
    size_t EntryEnd() const noexcept { return static_cast<size_t>(at_ - begin_); }

  private:
    TLeafKeyShape shape_;
    const uint8_t* begin_;
    const uint8_t* at_;
    const uint8_t* end_;
    const uint8_t* entry_ = nullptr;
    uint32_t pointer_ = 0;
    uint8_t shared_ = 0;
    uint8_t key_[TPage::kImageKeyBytes];
};

// Whether count packed entries fill the bytes exactly, each sound as the unpacking reads it.
template <uint8_t kMode>
bool ImageIsSound(const TLeafKeyShape& shape, const uint8_t* in, size_t used, int count) noexcept {
    const uint8_t* p = in;
    const uint8_t* const end = in + used;
    TPackedLeafEntryForm form;
    for (int i = 0; i < count; ++i, p += form.Bytes)
        if (!ReadPackedLeafEntryForm<kMode>(shape, p, end, i == 0, form)) return false;
    return p == end;
}

// The search over a packed image. An entry is restored only where it is compared: one
// that shares more with the entry before than that entry, which lies below the key, shares
// with the key lies below it too, and is passed by its size. The one buffer then holds the
// key before, whose first D bytes are those of the key and of the entry restored over it.
template <uint8_t kMode>
TPage::TImageHit SearchPackedImage(const TLeafKeyShape& shape, const uint8_t* base, size_t used,
                                   int n, const uint8_t* key, bool& damaged) noexcept {
    const uint32_t k = shape.KeySize;
    const uint8_t* p = base;
    const uint8_t* const end = base + used;
    uint8_t restored[TPage::kImageKeyBytes];
    uint32_t below = 0;
    TPackedLeafEntryForm form;
    for (int i = 1; i <= n; ++i, p += form.Bytes) {
        if (!ReadPackedLeafEntryForm<kMode>(shape, p, end, i == 1, form)) {
            damaged = true;
            return {};
        }
        if (i > 1 && form.Shared > below) continue;
        uint32_t pointer = 0;
        uint8_t d = 0, t = 0;
        UnpackLeafEntryAs<kMode>(shape, p, end, i > 1 ? restored : nullptr, restored, pointer, d, t);
        const uint32_t from = form.Shared;
        const uint32_t at = from + FirstDifference(restored + from, key + from, k - from);
        if (at == k) return {i, true, static_cast<int32_t>(pointer)};
        if (restored[at] > key[at]) return {i - 1, false, 0};
        below = at;
    }
    return {n, false, 0};
}

// Unpacks count packed entries of keys of kWordKeyMin to 8 bytes into entries `stride`
// bytes apart: each key is put together in a register from the one before it, its stored
// bytes and its zeros, and written with one move, where copying its parts byte by byte
// would cost several times that for keys this short (the keys of numbers and dates). An
// entry is refused where ReadPackedLeafEntryForm refuses it (with keys this short, a D or T
// past the key takes in the counts past the largest). Where the entries end; null when one
// is damaged.
constexpr uint32_t kWordKeyMin = 4;

template <uint8_t kMode>
const uint8_t* UnpackWordKeys(const TLeafKeyShape& shape, const uint8_t* in, const uint8_t* end,
                              int count, uint8_t* block, uint32_t stride) noexcept {
    constexpr bool kShares = kMode == kCompressDuplicates || kMode == kCompressBoth;
    constexpr bool kTrims = kMode == kCompressTrailing || kMode == kCompressBoth;
    constexpr ptrdiff_t kHeader = ptrdiff_t(kShares) + ptrdiff_t(kTrims);
    // The low n bytes of a word.
    static constexpr uint64_t kLow[9] = {
        0,           0xFF,         0xFFFF,         0xFFFFFF,
        0xFFFFFFFF,  0xFFFFFFFFFF, 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFFFF,
        ~uint64_t(0)};
    const uint32_t k = shape.KeySize;
    const bool unique = shape.Unique;
    const uint8_t* p = in;
    uint8_t* e = block;
    uint8_t* const last = block + static_cast<size_t>(count) * stride;
    uint64_t prior = 0;
    // The first entry takes nothing from one before it.
    uint32_t mostShared = 0;
    for (; e != last; e += stride) {
        // Sixteen bytes hold any entry and the eight read from its stored bytes on: only
        // the last entries need their bytes counted.
        const bool roomy = end - p >= 16;
        if (!roomy && end - p < kHeader + 4) return nullptr;
        const uint32_t from = kShares ? p[0] : 0;
        const uint32_t zeros = kTrims ? p[kHeader - 1] : 0;
        const bool split = kTrims && zeros != 0 && !unique;
        if (from > mostShared || from + zeros + (split ? kKeySuffixSize : 0) > k) return nullptr;
        mostShared = k;
        const uint32_t stored = k - from - zeros;
        const uint8_t* const s = p + kHeader;
        // The stored bytes, then the pointer's.
        uint64_t bytes = 0;
        if (roomy) {
            bytes = LoadLE<uint64_t>(s);
        } else {
            if (end - s < ptrdiff_t(stored) + 4) return nullptr;
            std::memcpy(&bytes, s, static_cast<size_t>(std::min<ptrdiff_t>(end - s, 8)));
        }
        // Memory order is the word's little-endian order: byte j of the key is bits 8j on.
        const uint32_t body = split ? stored - kKeySuffixSize : stored;
        uint64_t key =
            (prior & kLow[from]) | ((bytes << (4 * from) << (4 * from)) & kLow[from + body]);
        if (split) key |= (bytes >> (8 * body) & 0xFFFFFFFFu) << (8 * (k - kKeySuffixSize));
        // The move's bytes past the key fall where the pointer goes next.
        StoreLE<uint64_t>(e, key);
        std::memcpy(e + k, s + stored, 4);
        e[k + 4] = static_cast<uint8_t>(from);
        e[k + 5] = static_cast<uint8_t>(zeros);
        prior = key;
        p = s + stored + 4;
    }
    return p;
}

// Puts the path back on the level it had when a climb to the parents began.
class TLevelGuard {
  public:
    explicit TLevelGuard(TIndexPath& path) noexcept : path_(path), level_(path.GetLevel()) {}
    ~TLevelGuard() { path_.SetLevel(level_); }
    TLevelGuard(const TLevelGuard&) = delete;
    TLevelGuard& operator=(const TLevelGuard&) = delete;

  private:
    TIndexPath& path_;
    int level_;
};

}  // namespace

void RaiseIndexCorrupt(const TIndexPageStore& store) {
    const std::string table = store.GetTableName();
    const std::string database = store.GetDatabaseName();
    RaiseEngineError(OSTRIM_INDEXCORRUPT, {.DatabaseName = database, .TableName = table});
}

uint32_t TPage::FirstVersion() noexcept {
    static std::atomic<uint32_t> objects{1};
    return objects.fetch_add(1, std::memory_order_relaxed) << 16;
}

TPage::TPage(TIndexPageStore& store)
    : store_(&store), heldBytes_(store.HeldBytesCounter()), traffic_(store.PageTrafficCounter()) {
    NoteBytes(static_cast<int64_t>(HeapBytes(sizeof(TPage))));
}

TPage::~TPage() {
    modifiedLink_.Unlink();
    NoteBytes(-static_cast<int64_t>(HeldBytes()));
}

size_t TPage::HeldBytes() const noexcept {
    return HeapBytes(sizeof(TPage)) +
           (entriesCapacity_ > 0 ? HeapBytes(static_cast<size_t>(entriesCapacity_)) : 0);
}

void TPage::ReplaceBlock(std::unique_ptr<uint8_t[]> block, size_t capacity) noexcept {
    const int64_t before =
        entriesCapacity_ > 0 ? static_cast<int64_t>(HeapBytes(size_t(entriesCapacity_))) : 0;
    entries_ = std::move(block);
    entriesCapacity_ = static_cast<int32_t>(capacity);
    NoteBytes((capacity > 0 ? static_cast<int64_t>(HeapBytes(capacity)) : 0) - before);
}

// Gives back what a block holds beyond its entries' needs; kept as it is when no smaller
// block can be had.
void TPage::FitBlock() noexcept {
    if (rawData_ || staleBytes_ != 0 || image_) return;
    const size_t used = static_cast<size_t>(keyCount_) * stride_;
    const size_t wanted = BlockBytesFor(used);
    // Packed leaves grow by a quarter: as much slack is left to them, or a delete after a
    // growth would give back what the next insert takes again.
    const size_t slack = IsPackedLeaf() ? std::max(kEntryBlockSlack, wanted / 4) : kEntryBlockSlack;
    if (static_cast<size_t>(entriesCapacity_) < wanted + slack) return;
    if (wanted == 0) {
        ReplaceBlock(nullptr, 0);
        return;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[wanted]);
    if (!block) return;
    std::memcpy(block.get(), entries_.get(), used);
    std::memset(block.get() + used, 0, wanted - used);
    ReplaceBlock(std::move(block), wanted);
}

void TPage::RaiseCorrupt() const {
    RaiseIndexCorrupt(*store_);
}

void TPage::RequireEntries() const {
    // A data page holds raw bytes: searched as entries it would be read past its block.
    if (keyCount_ == 0 || pageType_ == kPageData) RaiseCorrupt();
}

void TPage::SetKeyLayout(uint8_t slot, uint16_t keySize, bool descending, bool unique,
                         bool noKeyCounts, uint8_t compression) {
    NewVersion();
    const bool sameKeys = keySize_ == keySize;
    indexSlot_ = slot;
    keySize_ = keySize;
    descending_ = descending;
    unique_ = unique;
    noKeyCounts_ = noKeyCounts;
    compression_ = compression <= kCompressBoth ? compression : kCompressNone;
    // Entries of another key size cannot be carried over: that layout is set on empty pages.
    if (sameKeys)
        SetStride(StrideFor(pageType_));
    else
        stride_ = StrideFor(pageType_);
    SetStride(StrideFor(pageType_));
}

uint32_t TPage::StrideFor(uint8_t type) const noexcept {
    if (type == kPageLeaf || type == kPageRootLeaf)
        return keySize_ + (compression_ != kCompressNone ? 6u : 4u);
    return keySize_ + 8u;
}

// A page that turns from leaf to node or back with entries on it keeps each entry's key
// and pointer; what the other kind keeps beside them starts at zero.
void TPage::SetStride(uint32_t stride) {
    if (stride == stride_) return;
    if (keyCount_ == 0 || rawData_ || !entries_) {
        stride_ = stride;
        return;
    }
    NW_ASSERT(!image_);
    const size_t capacity = BlockBytesFor(static_cast<size_t>(keyCount_) * stride);
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]());
    const size_t keep = keySize_ + 4u;
    for (int i = 0; i < keyCount_; ++i)
        std::memcpy(block.get() + static_cast<size_t>(i) * stride,
                    entries_.get() + static_cast<size_t>(i) * stride_, keep);
    stride_ = stride;
    staleBytes_ = 0;
    ReplaceBlock(std::move(block), capacity);
}

// A packed leaf's block grows by a quarter (or a step, when that is more): the leaf
// unpacks to ten times its page and more, and growing it a step at a time would copy the
// whole block again every few keys. Other pages need a page at most and grow a step at a
// time, so that a block holds about what its entries take. Only the bytes that may hold
// something move; the rest of the new block is zeroed once.
size_t TPage::GrownCapacity(size_t bytes) const noexcept {
    // An image holds a page's bytes at the most.
    if (image_) return BlockBytesFor(bytes);
    const size_t old = static_cast<size_t>(entriesCapacity_);
    const size_t grown =
        IsPackedLeaf() ? std::min(old + old / 4, size_t(kPageEntryBytes / 5 + 1) * stride_) : 0;
    return BlockBytesFor(std::max(bytes, grown));
}

void TPage::EnsureCapacity(size_t bytes) {
    const size_t old = static_cast<size_t>(entriesCapacity_);
    if (bytes <= old) return;
    const size_t capacity = GrownCapacity(bytes);
    const size_t live = BytesInUse();
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    if (live > 0) std::memcpy(block.get(), entries_.get(), live);
    std::memset(block.get() + live, 0, capacity - live);
    ReplaceBlock(std::move(block), capacity);
}

// The block for the entries a load is about to write: a fresh one when the block is too
// small, or far too large (the object held a fuller page before). The load writes every
// byte of its entries (or zeroes them when it finds damage): nothing of the old block is
// carried over, and only the bytes past the entries are cleared in a fresh one.
void TPage::PrepareBlockForLoad(size_t bytes) {
    const size_t old = static_cast<size_t>(entriesCapacity_);
    const size_t wanted = BlockBytesFor(bytes);
    if (bytes <= old && old < wanted + kEntryBlockSlack) return;
    const size_t capacity = bytes <= old ? wanted : GrownCapacity(bytes);
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    std::memset(block.get() + bytes, 0, capacity - bytes);
    ReplaceBlock(std::move(block), capacity);
    staleBytes_ = 0;
}

void TPage::SetEntryBufferSize(int n) {
    EnsureCapacity(static_cast<size_t>(n) * stride_);
}

void TPage::AllocateDataBuffer() {
    EnsureCapacity(kIndexPageSize);
    // Raw bytes fill the block past any entry count, so Clear must wipe all of it before the
    // page object serves a tree page again.
    rawData_ = true;
}

// Bytes past the last entry are kept zero, so growing the count needs no clearing and
// shrinking clears only what was given up.
void TPage::SetKeyCount(int n) {
    if (n < 0 || n > 0xFFFF) RaiseCorrupt();
    if (n == keyCount_) return;
    const bool shrinks = n < keyCount_;
    if (!shrinks) {
        SetEntryBufferSize(n);
    } else {
        std::memset(entries_.get() + static_cast<size_t>(n) * stride_, 0,
                    static_cast<size_t>(keyCount_ - n) * stride_);
    }
    keyCount_ = static_cast<uint16_t>(n);
    SetModified(true);
    if (shrinks) FitBlock();
}

void TPage::SetPriorPage(int32_t n) noexcept {
    if (priorPage_ != n) SetModified(true);
    priorPage_ = n;
}

void TPage::SetNextPage(int32_t n) noexcept {
    if (nextPage_ != n) SetModified(true);
    nextPage_ = n;
}

void TPage::SetPageType(uint8_t type) {
    if (pageType_ == type) return;
    SetModified(true);
    pageType_ = type;
    if (type != kPageData) SetStride(StrideFor(type));
}

void TPage::SetFree(bool isFree) noexcept {
    if (free_ != isFree) SetModified(true);
    free_ = isFree;
}

size_t TPage::BytesInUse() const noexcept {
    if (rawData_) return static_cast<size_t>(entriesCapacity_);
    const size_t entries = image_ ? usedBytes_ : static_cast<size_t>(keyCount_) * stride_;
    return std::min<size_t>(std::max<size_t>(entries, staleBytes_), entriesCapacity_);
}

// Only the bytes in use move: the rest of either block is zero, and so are the bytes this
// block held past what the other one uses once they are cleared.
void TPage::Assign(const TPage& other) {
    const size_t mine = BytesInUse();
    const size_t theirs = other.BytesInUse();
    if (traffic_) ++traffic_->Copied;
    SetModified(other.IsModified());
    SetNumberUncached(other.GetNumber());
    usedBytes_ = other.usedBytes_;
    keySize_ = other.keySize_;
    indexSlot_ = other.indexSlot_;
    descending_ = other.descending_;
    unique_ = other.unique_;
    noKeyCounts_ = other.noKeyCounts_;
    compression_ = other.compression_;
    std::memcpy(header_, other.header_, sizeof header_);
    priorPage_ = other.priorPage_;
    nextPage_ = other.nextPage_;
    pageType_ = other.pageType_;
    free_ = other.free_;
    rawData_ = other.rawData_;
    image_ = other.image_;
    stride_ = other.stride_;
    keyCount_ = other.keyCount_;
    staleBytes_ = other.staleBytes_;
    if (entriesCapacity_ < other.entriesCapacity_) {
        const size_t capacity = static_cast<size_t>(other.entriesCapacity_);
        std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
        if (theirs > 0) std::memcpy(block.get(), other.entries_.get(), theirs);
        std::memset(block.get() + theirs, 0, capacity - theirs);
        ReplaceBlock(std::move(block), capacity);
        return;
    }
    if (theirs > 0) std::memcpy(entries_.get(), other.entries_.get(), theirs);
    if (mine > theirs) std::memset(entries_.get() + theirs, 0, mine - theirs);
}

// Only the entries in use hold bytes (the rest are kept zero), unless the block was used
// for raw data.
void TPage::Clear() noexcept {
    if (const size_t used = BytesInUse(); used > 0) std::memset(entries_.get(), 0, used);
    rawData_ = false;
    staleBytes_ = 0;
    ResetFields();
}

void TPage::ClearForLoad() noexcept {
    if (rawData_) {
        Clear();
        return;
    }
    staleBytes_ = static_cast<uint32_t>(BytesInUse());
    ResetFields();
}

void TPage::ResetFields() noexcept {
    pageType_ = kPageRootNode;
    keyCount_ = 0;
    stride_ = StrideFor(kPageRootNode);
    usedBytes_ = 0;
    priorPage_ = 0;
    nextPage_ = 0;
    free_ = false;
    image_ = false;
    SetModified(false);
}

void TPage::WipeStale(size_t from) noexcept {
    if (staleBytes_ > from) std::memset(entries_.get() + from, 0, staleBytes_ - from);
    staleBytes_ = 0;
}

int TPage::GetMaxKeys() const noexcept {
    if (IsNode()) return static_cast<int>(kPageEntryBytes / NodeEntrySize());
    if (IsLeaf() && compression_ == kCompressNone)
        return static_cast<int>(kPageEntryBytes / (keySize_ + 4u));
    return 0;
}

bool TPage::IsOverfull() const noexcept {
    if (IsPackedLeaf()) return usedBytes_ > kPageEntryBytes;
    if (pageType_ == kPageData) return false;
    return keyCount_ > GetMaxKeys();
}

bool TPage::HasEntry(int n) const noexcept {
    NW_ASSERT(!image_);
    // A data page's count says nothing about entries: its block holds raw bytes only.
    return n >= 1 && n <= keyCount_ && pageType_ != kPageData &&
           static_cast<size_t>(n) * stride_ <= static_cast<size_t>(entriesCapacity_);
}

int32_t TPage::GetEntryPointer(int n) const noexcept {
    if (!HasEntry(n)) return 0;
    return LoadLE<int32_t>(GetEntry(n) + keySize_);
}

// The setters mark the page only when they change it: a page marked for a value it
// already held would be packed and written at the next flush for nothing (a parent key
// set again after every insert in front of its child, a balance that moves no boundary).
void TPage::SetEntryPointer(int n, int32_t value) noexcept {
    if (!HasEntry(n) || LoadLE<int32_t>(GetEntry(n) + keySize_) == value) return;
    StoreLE<int32_t>(GetEntry(n) + keySize_, value);
    SetModified(true);
}

int32_t TPage::GetEntryKeyCount(int n) const noexcept {
    if (!HasEntry(n)) return 0;
    if (IsLeaf()) return 1;
    return LoadLE<int32_t>(GetEntry(n) + keySize_ + 4);
}

void TPage::SetEntryKeyCount(int n, int32_t value) noexcept {
    if (!HasEntry(n) || IsLeaf() || !CountsKeys()) return;
    uint8_t* const at = GetEntry(n) + keySize_ + 4;
    if (LoadLE<int32_t>(at) == value) return;
    const bool totalKnown = totalVersion_ == version_;
    const int64_t total = int64_t(totalKeys_) - LoadLE<int32_t>(at) + value;
    StoreLE<int32_t>(at, value);
    SetModified(true);
    if (totalKnown && total >= 0 && total <= kMaxIndexKeys) {
        totalKeys_ = static_cast<int32_t>(total);
        totalVersion_ = version_;
    }
}

int32_t TPage::GetTotalKeyCount() const {
    if (!IsNode()) return keyCount_;
    if (totalVersion_ == version_) return totalKeys_;
    const int32_t total = CountKeysBefore(keyCount_ + 1);
    totalKeys_ = total;
    totalVersion_ = version_;
    return total;
}

// Counts come from the file: summed wide, and a sum no index can hold is damage.
int32_t TPage::CountKeysBefore(int n) const {
    if (!IsNode()) return n > 0 ? n - 1 : 0;
    // A page without entries may have no entry block at all: nothing to point into.
    if (!CountsKeys() || keyCount_ == 0 || n <= 1) return 0;
    // The entries the block holds, as HasEntry tells them.
    const int held =
        stride_ == 0 ? keyCount_
                     : int(std::min<size_t>(size_t(keyCount_), size_t(entriesCapacity_) / stride_));
    const int last = std::min(n - 1, held);
    const uint8_t* const counts = entries_.get() + keySize_ + 4;
    const auto sum = [&](int from, int to) {
        int64_t keys = 0;
        const uint8_t* p = counts + size_t(from - 1) * stride_;
        for (int i = from; i <= to; ++i, p += stride_) keys += LoadLE<int32_t>(p);
        return keys;
    };
    // From the nearest of the start, the end and the entry counted last: a descent's
    // entries lie anywhere on the page, the sum of the whole page is mostly known, and
    // descents to keys in order come to entries close to each other. The same exact sum
    // whichever it starts from.
    enum class TFrom { Start, End, Counted } from = TFrom::Start;
    int distance = last;
    if (totalVersion_ == version_ && held - last < distance) {
        from = TFrom::End;
        distance = held - last;
    }
    if (countedVersion_ == version_ && countedEntry_ <= held &&
        (last > countedEntry_ ? last - countedEntry_ : countedEntry_ - last) < distance)
        from = TFrom::Counted;
    int64_t total = 0;
    if (from == TFrom::Start)
        total = sum(1, last);
    else if (from == TFrom::End)
        total = int64_t(totalKeys_) - sum(last + 1, held);
    else
        total = last >= countedEntry_ ? int64_t(countedKeys_) + sum(countedEntry_ + 1, last)
                                      : int64_t(countedKeys_) - sum(last + 1, countedEntry_);
    if (total < 0 || total > kMaxIndexKeys) RaiseCorrupt();
    countedEntry_ = last;
    countedKeys_ = static_cast<int32_t>(total);
    countedVersion_ = version_;
    return static_cast<int32_t>(total);
}

void TPage::AddToOrdinal(int32_t& ordinal, int64_t keys) const {
    const int64_t sum = static_cast<int64_t>(ordinal) + keys;
    if (sum < INT32_MIN || sum > kMaxIndexKeys) RaiseCorrupt();
    ordinal = static_cast<int32_t>(sum);
}

// ---- packed form ----

uint32_t TPage::PackedSize() const noexcept {
    if (IsPackedLeaf()) return usedBytes_;
    if (IsNode()) return keyCount_ * NodeEntrySize();
    return keyCount_ * (keySize_ + 4u);
}

void TPage::UpdateCompression() {
    NewVersion();
    if (!IsPackedLeaf()) {
        usedBytes_ = 0;
        return;
    }
    const TLeafKeyShape shape = Shape();
    uint32_t used = 0;
    const uint8_t* prior = nullptr;
    for (int i = 1; i <= keyCount_; ++i) {
        uint8_t* e = GetEntry(i);
        ComputeLeafCompression(shape, prior, e, e[keySize_ + 4], e[keySize_ + 5]);
        used += PackedLeafEntrySize(shape, e[keySize_ + 4], e[keySize_ + 5]);
        prior = e;
    }
    usedBytes_ = used;
}

void TPage::RecompressRange(int first, int last) noexcept {
    if (!IsPackedLeaf()) return;
    const TLeafKeyShape shape = Shape();
    first = std::max(first, 1);
    last = std::min(last, static_cast<int>(keyCount_));
    for (int i = first; i <= last; ++i) {
        uint8_t* e = GetEntry(i);
        uint8_t& d = e[keySize_ + 4];
        uint8_t& t = e[keySize_ + 5];
        usedBytes_ -= PackedLeafEntrySize(shape, d, t);
        ComputeLeafCompression(shape, i > 1 ? GetEntry(i - 1) : nullptr, e, d, t);
        usedBytes_ += PackedLeafEntrySize(shape, d, t);
    }
}

size_t TPage::PackEntries(uint8_t* out) {
    if (pageType_ == kPageData) {
        if (!entries_) return 0;
        std::memcpy(out, entries_.get(), kPageEntryBytes);
        return kPageEntryBytes;
    }
    if (PackedSize() > kPageEntryBytes) RaiseCorrupt();
    uint8_t* p = out;
    if (image_) {
        std::memcpy(p, entries_.get(), usedBytes_);
        return usedBytes_;
    }
    if (IsPackedLeaf()) {
        return ForLeafMode(compression_,
                           [&](auto mode) { return PackLeaf<decltype(mode)::value>(p); });
    }
    const uint32_t size = IsNode() ? NodeEntrySize() : keySize_ + 4u;
    const size_t bytes = static_cast<size_t>(keyCount_) * size;
    // Uncompressed leaves and counted nodes are held as they are stored.
    if (size == stride_) {
        if (bytes > 0) std::memcpy(p, entries_.get(), bytes);
        return bytes;
    }
    for (int i = 1; i <= keyCount_; ++i, p += size) CopyEntryBytes(p, GetEntry(i), size);
    return bytes;
}

template <uint8_t kMode>
size_t TPage::PackLeaf(uint8_t* out) const noexcept {
    const uint8_t* e = entries_.get();
    const TLeafKeyShape shape = Shape();
    const uint32_t stride = stride_;
    const uint32_t k = keySize_;
    uint8_t* p = out;
    for (int i = 0; i < keyCount_; ++i, e += stride)
        p += PackLeafEntryAs<kMode>(shape, e, LoadLE<uint32_t>(e + k), e[k + 4], e[k + 5], p);
    return static_cast<size_t>(p - out);
}

template <uint8_t kMode>
const uint8_t* TPage::UnpackLeaf(const uint8_t* in, const uint8_t* end, int count) {
    uint8_t* block = entries_.get();
    const TLeafKeyShape shape = Shape();
    const uint32_t stride = stride_;
    const uint32_t k = keySize_;
    if (k >= kWordKeyMin && k <= 8) {
        const uint8_t* const p = UnpackWordKeys<kMode>(shape, in, end, count, block, stride);
        if (!p) {
            std::memset(block, 0, static_cast<size_t>(count) * stride);
            RaiseCorrupt();
        }
        return p;
    }
    const uint8_t* p = in;
    const uint8_t* prior = nullptr;
    uint8_t* e = block;
    for (int i = 0; i < count; ++i, e += stride) {
        uint32_t pointer;
        const uint32_t n =
            UnpackLeafEntryAs<kMode>(shape, p, end, prior, e, pointer, e[k + 4], e[k + 5]);
        if (n == 0) {
            std::memset(block, 0, static_cast<size_t>(count) * stride);
            RaiseCorrupt();
        }
        StoreLE<int32_t>(e + k, static_cast<int32_t>(pointer));
        p += n;
        prior = e;
    }
    return p;
}

void TPage::UnpackLeafEntries(const uint8_t* in, int count) {
    const uint8_t* const end = in + usedBytes_;
    const uint8_t* const p = ForLeafMode(compression_, [&](auto mode) {
        return UnpackLeaf<decltype(mode)::value>(in, end, count);
    });
    if (p != end) {
        std::memset(entries_.get(), 0, static_cast<size_t>(count) * stride_);
        RaiseCorrupt();
    }
}

void TPage::UnpackEntries(const uint8_t* in) {
    const int count = keyCount_;
    keyCount_ = 0;
    // No entries pack into no bytes: a compressed leaf claiming more is damage, which
    // would otherwise load here and be refused only when the page is written.
    if (count == 0 && usedBytes_ != 0) RaiseCorrupt();
    const bool entries = count > 0 && pageType_ != kPageData && keySize_ != 0;
    // Entries, plain or packed, are written whole below, each over whatever stale bytes it
    // covers: only the stale bytes past them are cleared.
    if (!entries) WipeStale(0);
    if (count == 0) return;
    if (pageType_ == kPageData) {
        keyCount_ = static_cast<uint16_t>(count);
        return;
    }
    if (keySize_ == 0) RaiseCorrupt();
    if (IsPackedLeaf()) {
        // The smallest packed entry takes 5 bytes.
        if (usedBytes_ > kPageEntryBytes || count > static_cast<int>(kPageEntryBytes / 5))
            RaiseCorrupt();
        PrepareBlockForLoad(static_cast<size_t>(count) * stride_);
        // Damage zeroes the entries' bytes: with these the whole block is clear again.
        WipeStale(static_cast<size_t>(count) * stride_);
        UnpackLeafEntries(in, count);
        keyCount_ = static_cast<uint16_t>(count);
        return;
    }
    const uint32_t size = IsNode() ? NodeEntrySize() : keySize_ + 4u;
    if (static_cast<uint32_t>(count) * size > kPageEntryBytes) RaiseCorrupt();
    PrepareBlockForLoad(static_cast<size_t>(count) * stride_);
    uint8_t* block = entries_.get();
    if (size == stride_) {
        std::memcpy(block, in, static_cast<size_t>(count) * size);
    } else {
        // A node without key counts: each entry's count is zeroed by one store over the
        // entry's last eight bytes, before the copy writes the rest.
        const size_t last8 = stride_ - sizeof(uint64_t);
        for (int i = 0; i < count; ++i) {
            uint8_t* e = block + static_cast<size_t>(i) * stride_;
            std::memset(e + last8, 0, sizeof(uint64_t));
            CopyEntryBytes(e, in + static_cast<size_t>(i) * size, size);
        }
    }
    WipeStale(static_cast<size_t>(count) * stride_);
    keyCount_ = static_cast<uint16_t>(count);
}

void TPage::LoadFromBuffer(uint8_t* image, bool isNew, bool keepImage) {
    store_->ScrambleImage(image);
    // Bytes past the entries in use are zero already; a page fresh from Clear has none. A
    // page from ClearForLoad has none in use either, and its stale bytes go as the entries
    // are written (or at once when none are).
    if (keyCount_ == 0 && !rawData_)
        ResetFields();
    else
        Clear();
    std::memcpy(header_, image, kPageHeaderSize);
    const uint8_t type = image[0];
    const uint16_t count = LoadLE<uint16_t>(image + 1);
    const int32_t prior = LoadLE<int32_t>(image + 3);
    const int32_t next = LoadLE<int32_t>(image + 7);
    const uint16_t used = LoadLE<uint16_t>(image + 11);
    // A link to the page itself or outside the file can only come from damage.
    if (type > kPageData || !store_->IsValidPagePointer(indexSlot_, prior) ||
        !store_->IsValidPagePointer(indexSlot_, next) ||
        (PageNumber() != 0 && (prior == PageNumber() || next == PageNumber())))
        RaiseCorrupt();
    pageType_ = type;
    stride_ = StrideFor(type);
    priorPage_ = prior;
    nextPage_ = next;
    if (isNew) {
        WipeStale(0);
        return;
    }
    if (type == kPageData) {
        WipeStale(0);
        AllocateDataBuffer();
        std::memcpy(entries_.get(), image + kPageHeaderSize, kPageEntryBytes);
        std::memset(entries_.get() + kPageEntryBytes, 0, entriesCapacity_ - kPageEntryBytes);
        keyCount_ = count;
        return;
    }
    usedBytes_ = IsPackedLeaf() ? used : 0;
    keyCount_ = count;
    if (traffic_) ++traffic_->Unpacked;
    if (keepImage && count > 0 && IsPackedLeaf() && keySize_ != 0 && keySize_ <= kImageKeyBytes)
        LoadImage(image + kPageHeaderSize);
    else
        UnpackEntries(image + kPageHeaderSize);
    if (IsNode()) {
        // The keys below a node must fit the ordinals counted from them.
        int64_t keys = 0;
        for (int i = 1; i <= keyCount_; ++i) {
            const int32_t child = GetEntryPointer(i);
            keys += GetEntryKeyCount(i);
            if (child <= 0 || child == PageNumber() ||
                !store_->IsValidPagePointer(indexSlot_, child) || GetEntryKeyCount(i) < 0 ||
                keys > kMaxIndexKeys) {
                std::memset(entries_.get(), 0, static_cast<size_t>(keyCount_) * stride_);
                keyCount_ = 0;
                RaiseCorrupt();
            }
        }
    }
    SetModified(false);
}

void TPage::SaveToBuffer(uint8_t* image) {
    image[0] = pageType_;
    StoreLE<uint16_t>(image + 1, free_ ? 0 : keyCount_);
    StoreLE<int32_t>(image + 3, priorPage_);
    StoreLE<int32_t>(image + 7, nextPage_);
    StoreLE<uint16_t>(image + 11,
                      (!free_ && IsPackedLeaf()) ? static_cast<uint16_t>(usedBytes_) : 0);
    // The entries write their own bytes: only the rest of the page is cleared.
    const size_t packed = free_ ? 0 : PackEntries(image + kPageHeaderSize);
    if (packed < kPageEntryBytes)
        std::memset(image + kPageHeaderSize + packed, 0, kPageEntryBytes - packed);
    if (traffic_) ++traffic_->Packed;
    std::memcpy(header_, image, kPageHeaderSize);
    store_->ScrambleImage(image);
    SetModified(false);
}

// ---- a leaf held as its image ----

void TPage::LoadImage(const uint8_t* in) {
    const int count = keyCount_;
    keyCount_ = 0;
    if (usedBytes_ > kPageEntryBytes || count > static_cast<int>(kPageEntryBytes / 5))
        RaiseCorrupt();
    // Every entry is checked as the unpacking checks it.
    const TLeafKeyShape shape = Shape();
    const bool sound = ForLeafMode(compression_, [&](auto mode) {
        return ImageIsSound<decltype(mode)::value>(shape, in, usedBytes_, count);
    });
    if (!sound) RaiseCorrupt();
    image_ = true;
    PrepareBlockForLoad(usedBytes_);
    WipeStale(usedBytes_);
    std::memcpy(entries_.get(), in, usedBytes_);
    keyCount_ = static_cast<uint16_t>(count);
}

void TPage::UnpackImage() {
    if (!image_) return;
    const int count = keyCount_;
    const size_t bytes = static_cast<size_t>(count) * stride_;
    const size_t capacity = BlockBytesFor(bytes);
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    std::memset(block.get() + bytes, 0, capacity - bytes);
    std::unique_ptr<uint8_t[]> packed = std::move(entries_);
    const size_t packedCapacity = static_cast<size_t>(entriesCapacity_);
    ReplaceBlock(std::move(block), capacity);
    image_ = false;
    try {
        UnpackLeafEntries(packed.get(), count);
    } catch (...) {
        ReplaceBlock(std::move(packed), packedCapacity);
        image_ = true;
        throw;
    }
}

TPage::TImageHit TPage::SearchImage(const uint8_t* key) const {
    NW_ASSERT(image_);
    RequireEntries();
    const TLeafKeyShape shape = Shape();
    bool damaged = false;
    const TImageHit hit = ForLeafMode(compression_, [&](auto mode) {
        return SearchPackedImage<decltype(mode)::value>(shape, entries_.get(), usedBytes_,
                                                        keyCount_, key, damaged);
    });
    if (damaged) RaiseCorrupt();
    return hit;
}

bool TPage::RemoveImageEntry(int position) {
    NW_ASSERT(image_);
    const int n = keyCount_;
    if (position <= 1 || position > n || n <= 2) return false;
    const TLeafKeyShape shape = Shape();
    uint8_t* const base = entries_.get();
    const size_t was = usedBytes_;
    // The entry's place and the entry after it packed against the one before it.
    size_t start = 0, tail = 0;
    uint8_t next[kImageKeyBytes + 6];
    uint32_t nextSize = 0;
    const bool sound = ForLeafMode(compression_, [&](auto mode) {
        constexpr uint8_t kMode = decltype(mode)::value;
        TImageWalk<kMode> walk(shape, base, base + was);
        for (int i = 1; i < position; ++i)
            if (!walk.Next()) return false;
        uint8_t prior[kImageKeyBytes];
        CopyEntryBytes(prior, walk.Key(), keySize_);
        if (!walk.Next()) return false;
        start = walk.EntryStart();
        tail = walk.EntryEnd();
        if (position < n) {
            if (!walk.Next()) return false;
            uint8_t d = 0, t = 0;
            ComputeLeafCompression(shape, prior, walk.Key(), d, t);
            nextSize =
                PackLeafEntryAs<kMode>(shape, walk.Key(), uint32_t(walk.Pointer()), d, t, next);
            tail = walk.EntryEnd();
        }
        return true;
    });
    if (!sound) RaiseCorrupt();
    const size_t rest = was - tail;
    const size_t used = start + nextSize + rest;
    // Only an entry stored with less shared than it could take grows so: left to the edit
    // of the unpacked leaf.
    if (used > was) return false;
    std::memmove(base + start + nextSize, base + tail, rest);
    std::memcpy(base + start, next, nextSize);
    std::memset(base + used, 0, was - used);
    usedBytes_ = static_cast<uint32_t>(used);
    --keyCount_;
    SetModified(true);
    return true;
}

namespace {

// The image of a leaf with a run of keys put in, for TPage::PlanImageInsert. The entries
// below each key are passed as the search passes them, restored only where compared, and
// placed as they are; the entry above a key is compared, so restored, and packs against
// the key. What a key shares with the entry below it is where that entry, or the last one
// compared before it, first differs from the key: the entries passed between share more
// with each other.
template <uint8_t kMode>
class TImageMerge {
  public:
    TImageMerge(const TLeafKeyShape& shape, const uint8_t* base, size_t used, int n,
                uint8_t* out) noexcept
        : shape_(shape), base_(base), used_(used), n_(n), out_(out) {}

    // -1 for a key an entry equals; 0 for damage; else 1 once the entries below the key
    // are placed (the one above it, the head, restored).
    int PlaceBelow(const uint8_t* key) noexcept {
        const uint32_t k = shape_.KeySize;
        bool passed = false;
        uint32_t below = 0;
        for (; placed_ < n_; ++placed_) {
            if (!headRestored_) {
                if (!ReadPackedLeafEntryForm<kMode>(shape_, base_ + at_, base_ + used_, at_ == 0,
                                                    head_))
                    return 0;
                if (passed && head_.Shared > below) {
                    // Below the key as the entry before it: placed as it is.
                    Keep(at_, at_ + head_.Bytes);
                    at_ += head_.Bytes;
                    continue;
                }
                // Its first D bytes are those of the key, and of the entry restored last.
                uint8_t d = 0, t = 0;
                UnpackLeafEntryAs<kMode>(shape_, base_ + at_, base_ + used_,
                                         at_ == 0 ? nullptr : restored_, restored_, headPointer_,
                                         d, t);
                headRestored_ = true;
            }
            const uint32_t from = passed ? head_.Shared : 0;
            const uint32_t diff = from + FirstDifference(restored_ + from, key + from, k - from);
            if (diff == k) return -1;
            if (restored_[diff] > key[diff]) break;
            below = diff;
            passed = true;
            PlaceHead();
        }
        if (passed) {
            prior_ = TPrior::Entry;
            priorShared_ = std::min<uint32_t>(below, kMaxCompressCount);
        }
        return 1;
    }
    // The entries placed below the key.
    int Below() const noexcept { return placed_; }
    // The bytes of the page with the key put in next.
    size_t SizeWith(const uint8_t* key, uint8_t& d, uint8_t& t) const noexcept {
        KeyCompression(key, d, t);
        size_t size = o_ + (keptTo_ - keptFrom_) + PackedLeafEntrySize(shape_, d, t);
        if (placed_ < n_) {
            uint8_t nd = 0, nt = 0;
            ComputeLeafCompression(shape_, key, restored_, nd, nt);
            size += PackedLeafEntrySize(shape_, nd, nt) + (used_ - at_ - head_.Bytes);
        }
        return size;
    }
    void PlaceKey(const uint8_t* key, int32_t pointer, uint8_t d, uint8_t t) noexcept {
        PutKept();
        o_ += PackLeafEntryAs<kMode>(shape_, key, uint32_t(pointer), d, t, out_ + o_);
        prior_ = TPrior::Key;
        priorKey_ = key;
    }
    // The rest of the image after the keys placed; the image's size.
    size_t Finish() noexcept {
        if (placed_ < n_) PlaceHead();
        Keep(at_, used_);
        PutKept();
        return o_;
    }

  private:
    // What the next key packs against: nothing (the page's first entry), a key of the run,
    // or an entry of the image.
    enum class TPrior : uint8_t { None, Key, Entry };

    void KeyCompression(const uint8_t* key, uint8_t& d, uint8_t& t) const noexcept {
        if (prior_ == TPrior::Entry)
            LeafCompressionForShared(shape_, priorShared_, key, d, t);
        else
            ComputeLeafCompression(shape_, prior_ == TPrior::Key ? priorKey_ : nullptr, key, d, t);
    }
    // The image's bytes [from, to) go next as they are.
    void Keep(size_t from, size_t to) noexcept {
        if (keptTo_ != from) PutKept();
        if (keptFrom_ == keptTo_) keptFrom_ = from;
        keptTo_ = to;
    }
    void PutKept() noexcept {
        std::memcpy(out_ + o_, base_ + keptFrom_, keptTo_ - keptFrom_);
        o_ += keptTo_ - keptFrom_;
        keptFrom_ = keptTo_;
    }
    // Places the restored head: packed against the key before it, or as it is.
    void PlaceHead() noexcept {
        if (prior_ == TPrior::Key) {
            PutKept();
            uint8_t d = 0, t = 0;
            ComputeLeafCompression(shape_, priorKey_, restored_, d, t);
            o_ += PackLeafEntryAs<kMode>(shape_, restored_, headPointer_, d, t, out_ + o_);
            keptFrom_ = keptTo_ = at_ + head_.Bytes;
        } else {
            Keep(at_, at_ + head_.Bytes);
        }
        prior_ = TPrior::Entry;
        at_ += head_.Bytes;
        headRestored_ = false;
    }

    TLeafKeyShape shape_;
    const uint8_t* base_;
    size_t used_;
    int n_;
    uint8_t* out_;
    TPrior prior_ = TPrior::None;
    const uint8_t* priorKey_ = nullptr;
    uint32_t priorShared_ = 0;
    // out_ holds o_ bytes, and the image's bytes [keptFrom_, keptTo_) come after them.
    size_t o_ = 0, keptFrom_ = 0, keptTo_ = 0;
    // The entries placed, and where the next one, the head, begins; its form, and whether
    // restored_ holds its key.
    int placed_ = 0;
    size_t at_ = 0;
    TPackedLeafEntryForm head_;
    bool headRestored_ = false;
    uint32_t headPointer_ = 0;
    uint8_t restored_[TPage::kImageKeyBytes];
};

}  // namespace

int TPage::PlanImageInsert(const uint8_t* keys, size_t keyStride, const int32_t* pointers,
                           int count, const uint8_t* bound, uint8_t* out, uint32_t& outUsed) const {
    NW_ASSERT(image_);
    outUsed = 0;
    if (count <= 0 || keyCount_ == 0) return 0;
    const TLeafKeyShape shape = Shape();
    bool damaged = false;
    const int run = ForLeafMode(compression_, [&](auto mode) {
        TImageMerge<decltype(mode)::value> merge(shape, entries_.get(), usedBytes_, keyCount_, out);
        int i = 0;
        for (; i < count; ++i) {
            const uint8_t* const key = keys + size_t(i) * keyStride;
            if (bound && CompareKeyBytes(key, bound, keySize_) >= 0) break;
            if (i > 0 && CompareKeyBytes(key - keyStride, key, keySize_) >= 0) break;
            const int placed = merge.PlaceBelow(key);
            if (placed <= 0) {
                damaged = placed == 0;
                return -1;
            }
            if (i == 0 && merge.Below() == 0 && !IsRoot()) return 0;
            // The page as it would be with this key: the key packed against the one placed
            // before it, the entry above it against the key, and the rest as it is.
            uint8_t d = 0, t = 0;
            if (merge.SizeWith(key, d, t) > kPageEntryBytes) break;
            merge.PlaceKey(key, pointers[i], d, t);
        }
        if (i > 0) outUsed = static_cast<uint32_t>(merge.Finish());
        return i;
    });
    if (damaged) RaiseCorrupt();
    return run;
}

void TPage::TakeImage(const uint8_t* image, uint32_t used, int added) {
    NW_ASSERT(image_);
    EnsureCapacity(used);
    const size_t old = usedBytes_;
    std::memcpy(entries_.get(), image, used);
    if (old > used) std::memset(entries_.get() + used, 0, old - used);
    usedBytes_ = used;
    keyCount_ = static_cast<uint16_t>(keyCount_ + added);
    SetModified(true);
}

// ---- raw array edits ----

void TPage::InsertEntry(const uint8_t* key, int& position) {
    if (position < 0 || position > keyCount_) RaiseCorrupt();
    const int old = keyCount_;
    SetKeyCount(old + 1);
    uint8_t* at = entries_.get() + static_cast<size_t>(position) * stride_;
    if (position < old)
        std::memmove(at + stride_, at, static_cast<size_t>(old - position) * stride_);
    CopyEntryBytes(at, key, keySize_);
    ZeroEntryBytes(at + keySize_, stride_ - keySize_);
    if (IsPackedLeaf()) usedBytes_ += PackedLeafEntrySize(Shape(), 0, 0);
    ++position;
    SetModified(true);
}

void TPage::DeleteEntry(int& position) {
    if (position < 1 || position > keyCount_) RaiseCorrupt();
    uint8_t* at = GetEntry(position);
    if (IsPackedLeaf())
        usedBytes_ -= PackedLeafEntrySize(Shape(), at[keySize_ + 4], at[keySize_ + 5]);
    if (position < keyCount_)
        std::memmove(at, at + stride_, static_cast<size_t>(keyCount_ - position) * stride_);
    SetKeyCount(keyCount_ - 1);
    if (position > keyCount_) position = keyCount_;
    SetModified(true);
}

void TPage::SetEntryKey(int n, const uint8_t* key) noexcept {
    if (n < 1 || n > keyCount_) return;
    uint8_t* e = GetEntry(n);
    // The entry's own bytes given back: the caller changed them in place.
    if (e != key) {
        if (std::memcmp(e, key, keySize_) == 0) return;
        std::memmove(e, key, keySize_);
    }
    SetModified(true);
    RecompressRange(n, n + 1);
}

int TPage::SortedEntriesThatFit(const uint8_t* keys, size_t keyStride, const int* positions,
                                int count) const noexcept {
    if (!IsLeaf() || count <= 0) return 0;
    if (!IsPackedLeaf()) return std::clamp(GetMaxKeys() - int(keyCount_), 0, count);
    // Exact packed sizes: each new entry packs against the one before it (an entry of the
    // page or the new key before it in the same gap), and the page's entry after a gap
    // packs against the last key that went into the gap.
    const TLeafKeyShape shape = Shape();
    int64_t used = usedBytes_;
    uint8_t d = 0, t = 0;
    for (int i = 0; i < count; ++i) {
        const int gap = positions[i];
        const uint8_t* key = keys + size_t(i) * keyStride;
        const bool sameGap = i > 0 && positions[i - 1] == gap;
        const uint8_t* prior = sameGap ? key - keyStride : gap > 0 ? GetEntry(gap) : nullptr;
        ComputeLeafCompression(shape, prior, key, d, t);
        used += PackedLeafEntrySize(shape, d, t);
        // The page's entry after the gap, packed against this key should it be the gap's
        // last; an earlier key of the gap was counted the same way and is taken back.
        int64_t after = 0;
        if (gap < keyCount_) {
            const uint8_t* next = GetEntry(gap + 1);
            const int64_t now = PackedLeafEntrySize(shape, next[keySize_ + 4], next[keySize_ + 5]);
            ComputeLeafCompression(shape, key, next, d, t);
            after = int64_t(PackedLeafEntrySize(shape, d, t)) - now;
        }
        if (used + after > kPageEntryBytes) return i;
        // Past this key only the gap's last key decides the entry after it: keep what this
        // key adds to it only when the next key goes into another gap.
        if (i + 1 < count && positions[i + 1] != gap) used += after;
    }
    return count;
}

void TPage::InsertSortedEntries(const uint8_t* keys, size_t keyStride, const int32_t* pointers,
                                const int* positions, int count) {
    if (count <= 0) return;
    if (!IsLeaf()) RaiseCorrupt();
    for (int i = 0; i < count; ++i)
        if (positions[i] < 0 || positions[i] > keyCount_ ||
            (i > 0 ? positions[i] < positions[i - 1] : positions[i] == 0 && !IsRoot()))
            RaiseCorrupt();
    const int old = keyCount_;
    SetKeyCount(old + count);
    uint8_t* const base = entries_.get();
    // From the back: the entries above key i move up by the i + 1 keys below them.
    int above = old;
    for (int i = count - 1; i >= 0; --i) {
        const int gap = positions[i];
        if (above > gap)
            std::memmove(base + static_cast<size_t>(gap + i + 1) * stride_,
                         base + static_cast<size_t>(gap) * stride_,
                         static_cast<size_t>(above - gap) * stride_);
        above = gap;
        uint8_t* at = base + static_cast<size_t>(gap + i) * stride_;
        CopyEntryBytes(at, keys + size_t(i) * keyStride, keySize_);
        ZeroEntryBytes(at + keySize_, stride_ - keySize_);
        StoreLE<int32_t>(at + keySize_, pointers[i]);
    }
    if (IsPackedLeaf()) {
        usedBytes_ += uint32_t(count) * PackedLeafEntrySize(Shape(), 0, 0);
        for (int i = 0; i < count; ++i) RecompressRange(positions[i] + i + 1, positions[i] + i + 2);
    }
    SetModified(true);
}

void TPage::DeleteSortedEntries(const int* positions, int count) {
    if (count <= 0) return;
    if (!IsLeaf() || count > keyCount_) RaiseCorrupt();
    for (int i = 0; i < count; ++i)
        if (positions[i] < 1 || positions[i] > keyCount_ ||
            (i > 0 && positions[i] <= positions[i - 1]))
            RaiseCorrupt();
    const bool packed = IsPackedLeaf();
    const TLeafKeyShape shape = Shape();
    uint8_t* const base = entries_.get();
    // Each kept stretch between two removed entries moves down once, by the entries removed
    // below it.
    for (int i = 0; i < count; ++i) {
        const int gone = positions[i];
        if (packed) {
            const uint8_t* e = GetEntry(gone);
            usedBytes_ -= PackedLeafEntrySize(shape, e[keySize_ + 4], e[keySize_ + 5]);
        }
        const int keptEnd = i + 1 < count ? positions[i + 1] - 1 : keyCount_;
        if (keptEnd > gone)
            std::memmove(base + static_cast<size_t>(gone - 1 - i) * stride_,
                         base + static_cast<size_t>(gone) * stride_,
                         static_cast<size_t>(keptEnd - gone) * stride_);
    }
    SetKeyCount(keyCount_ - count);
    // The entry that now follows each gap packs against another one before it.
    if (packed)
        for (int i = 0; i < count; ++i) RecompressRange(positions[i] - i, positions[i] - i);
    SetModified(true);
}

bool TPage::SortedRemovalFits(const int* positions, int count) const noexcept {
    if (!IsPackedLeaf() || count <= 0) return true;
    const uint32_t k = keySize_;
    // An entry packed again gains at most the bytes it shared.
    if (usedBytes_ + uint64_t(count) * std::min<uint32_t>(k, 255) <= kPageEntryBytes) return true;
    const TLeafKeyShape shape = Shape();
    uint64_t used = usedBytes_;
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = GetEntry(positions[i]);
        used -= PackedLeafEntrySize(shape, e[k + 4], e[k + 5]);
    }
    // Each stretch of removed entries: the entry after it packs against the one before it.
    for (int i = 0; i < count;) {
        int j = i;
        while (j + 1 < count && positions[j + 1] == positions[j] + 1) ++j;
        const int after = positions[j] + 1;
        if (after <= keyCount_) {
            const uint8_t* e = GetEntry(after);
            used -= PackedLeafEntrySize(shape, e[k + 4], e[k + 5]);
            uint8_t d = 0, t = 0;
            ComputeLeafCompression(shape, positions[i] > 1 ? GetEntry(positions[i] - 1) : nullptr,
                                   e, d, t);
            used += PackedLeafEntrySize(shape, d, t);
        }
        i = j + 1;
    }
    return used <= kPageEntryBytes;
}

// Moves `count` entries from `first` on into `target` after its entry `targetPosition`
// (0: in front). Compression counts are the caller's to recompute.
void TPage::MoveEntriesTo(TPage& target, int first, int count, int targetPosition) {
    if (count <= 0) return;
    if (target.stride_ != stride_ || first < 1 || first + count - 1 > keyCount_ ||
        targetPosition < 0 || targetPosition > target.keyCount_)
        RaiseCorrupt();
    const int targetOld = target.keyCount_;
    target.SetKeyCount(targetOld + count);
    uint8_t* at = target.entries_.get() + static_cast<size_t>(targetPosition) * stride_;
    const size_t bytes = static_cast<size_t>(count) * stride_;
    if (targetPosition < targetOld)
        std::memmove(at + bytes, at, static_cast<size_t>(targetOld - targetPosition) * stride_);
    uint8_t* from = GetEntry(first);
    std::memcpy(at, from, bytes);
    const int after = keyCount_ - (first + count - 1);
    if (after > 0) std::memmove(from, from + bytes, static_cast<size_t>(after) * stride_);
    SetKeyCount(keyCount_ - count);
    SetModified(true);
    target.SetModified(true);
}

TPageHold TPage::FetchPage(TIndexPathCursor& cursor, int32_t pageNumber) {
    if (pageNumber <= 0 || !store_->IsValidPagePointer(indexSlot_, pageNumber)) RaiseCorrupt();
    TPage* page = nullptr;
    // Tree edits run under the table's write lock, so the table is never reloaded here.
    if (!store_->GetPage(cursor, pageNumber, page, false) || page == nullptr) RaiseCorrupt();
    TPageHold hold(*store_, page);
    if (page->keySize_ != keySize_ || page->pageType_ == kPageData) RaiseCorrupt();
    return hold;
}

// ---- tree edits ----

void TPage::UpdateParentKey(TIndexPathCursor& cursor, const uint8_t* key) {
    TIndexPath& path = cursor.Path();
    if (path.GetPathLevelValue2() == 0 || path.GetPathLevelValue() != 1) return;
    TLevelGuard guard(path);
    TPageHold parent = FetchPage(cursor, path.GetPathLevelValue2());
    path.PopPathLevel();
    if (path.GetPathLevelValue() == 0) path.SetPathLevelValue(1);
    const int c = path.GetPathLevelValue();
    if (c > parent->keyCount_ || parent->GetEntryPointer(c) != PageNumber()) RaiseCorrupt();
    parent->SetEntryKey(c, key);
    parent->UpdateParentKey(cursor, key);
}

void TPage::InsertKey(TIndexPathCursor& cursor, const uint8_t* key, int32_t pointer,
                      int32_t count, bool inRun) {
    TIndexPath& path = cursor.Path();
    int p = path.GetPathLevelValue();
    InsertEntry(key, p);
    path.SetPathLevelValue(p);
    SetEntryPointer(p, pointer);
    SetEntryKeyCount(p, count);
    RecompressRange(p, p + 1);
    UpdateParentKey(cursor, GetEntry(p));
    if (IsOverfull()) SplitOverfull(cursor, inRun);
}

void TPage::SplitOverfull(TIndexPathCursor& cursor, bool inRun) {
    TIndexPath& path = cursor.Path();
    const uint8_t oldType = pageType_;
    if (oldType == kPageData) RaiseCorrupt();
    if (oldType == kPageLeaf && !IsPackedLeaf() && ShiftIntoNeighbour(cursor)) return;
    if (IsRoot() && path.GetLevel() != 1) {
        const std::string table = store_->GetTableName();
        RaiseEngineError(OSTRIM_TABLEFULL, {.TableName = table});
    }
    TPage* raw = nullptr;
    store_->AllocatePage(cursor, raw);
    TPageHold newPage(*store_, raw);
    Split(cursor, *newPage, inRun);

    if (oldType == kPageNode || oldType == kPageLeaf) {
        const int32_t parentNumber = path.GetPathLevelValue2();
        if (parentNumber == 0) RaiseCorrupt();
        TLevelGuard guard(path);
        TPageHold parent = FetchPage(cursor, parentNumber);
        path.PopPathLevel();
        if (path.GetPathLevelValue() == 0) path.SetPathLevelValue(1);
        const int c = path.GetPathLevelValue();
        if (c > parent->keyCount_ || parent->GetEntryPointer(c) != PageNumber()) RaiseCorrupt();
        parent->SetEntryKeyCount(c, GetTotalKeyCount());
        parent->InsertKey(cursor, newPage->GetEntry(1), newPage->PageNumber(),
                          newPage->GetTotalKeyCount());
        return;
    }
    // The root split: a new root above the two halves.
    store_->AllocatePage(cursor, raw);
    TPageHold root(*store_, raw);
    if (root->keySize_ != keySize_) RaiseCorrupt();
    root->SetPageType(kPageRootNode);
    store_->SetRootPage(indexSlot_, root->PageNumber());
    int q = 0;
    root->InsertEntry(GetEntry(1), q);
    root->SetEntryPointer(q, PageNumber());
    root->SetEntryKeyCount(q, GetTotalKeyCount());
    root->InsertEntry(newPage->GetEntry(1), q);
    root->SetEntryPointer(q, newPage->PageNumber());
    root->SetEntryKeyCount(q, newPage->GetTotalKeyCount());
    path.SetPathLevelValue(2);
}

// A full leaf gives entries to a sibling under the same parent that has room, the next one
// first, so that the two share them evenly: leaves then fill to about five sixths under
// random inserts where splitting alone leaves them near two thirds full, and the index
// takes fewer pages to read and to cache. Only the parent's entries of the two pages change
// (their counts, and the key of the one to the right, never its first): nothing above
// it does. The siblings are held already, the key maintenance fetched them before the edit.
bool TPage::ShiftIntoNeighbour(TIndexPathCursor& cursor) {
    TIndexPath& path = cursor.Path();
    const int32_t parentNumber = path.GetPathLevelValue2();
    if (parentNumber == 0) return false;
    const int maxKeys = GetMaxKeys();
    TLevelGuard guard(path);
    TPageHold parent = FetchPage(cursor, parentNumber);
    path.PopPathLevel();
    const int c = std::max(path.GetPathLevelValue(), 1);
    if (!parent->IsNode() || c > parent->keyCount_ || parent->GetEntryPointer(c) != PageNumber())
        RaiseCorrupt();
    // A sibling takes entries while an eighth of its room is free: nearly full siblings
    // would move a few entries across on almost every insert into either, each time with
    // both pages and their parent to fetch and write, for little more fill.
    const int room = std::max(2, maxKeys / 8);
    const auto roomy = [&](const TPage& sibling) {
        return sibling.pageType_ == pageType_ && sibling.keyCount_ + room <= maxKeys;
    };
    if (nextPage_ != 0 && c < parent->keyCount_ && parent->GetEntryPointer(c + 1) == nextPage_) {
        TPageHold next = FetchPage(cursor, nextPage_);
        if (roomy(*next)) {
            const int move = (keyCount_ - next->keyCount_ + 1) / 2;
            MoveEntriesTo(*next, keyCount_ - move + 1, move, 0);
            parent->SetEntryKey(c + 1, next->GetEntry(1));
            parent->SetEntryKeyCount(c, GetTotalKeyCount());
            parent->SetEntryKeyCount(c + 1, next->GetTotalKeyCount());
            return true;
        }
    }
    if (priorPage_ != 0 && c > 1 && parent->GetEntryPointer(c - 1) == priorPage_) {
        TPageHold prior = FetchPage(cursor, priorPage_);
        if (roomy(*prior)) {
            const int move = (keyCount_ - prior->keyCount_ + 1) / 2;
            MoveEntriesTo(*prior, 1, move, prior->keyCount_);
            parent->SetEntryKey(c, GetEntry(1));
            parent->SetEntryKeyCount(c - 1, prior->GetTotalKeyCount());
            parent->SetEntryKeyCount(c, GetTotalKeyCount());
            return true;
        }
    }
    return false;
}

void TPage::Split(TIndexPathCursor& cursor, TPage& newPage, bool inRun) {
    if (newPage.keySize_ != keySize_ || keyCount_ < 2) RaiseCorrupt();
    const int n = keyCount_;
    const uint8_t type = IsNode() ? kPageNode : kPageLeaf;
    // Keys going in in order land at the end of the last leaf (or at the start of the
    // first): the leaf keeps all but the one new entry (or just it), full, since no key
    // will come to it again, where an even split would leave every leaf half full. Nodes
    // split evenly: a node with a single child would have no sibling to balance with.
    int moved = n / 2;
    const int at = cursor.Path().GetPathLevelValue();
    if (type == kPageLeaf && at == n && nextPage_ == 0)
        moved = 1;
    else if (type == kPageLeaf && at == 1 && priorPage_ == 0)
        moved = n - 1;
    else if (type == kPageLeaf && inRun) {
        // A run's keys come to the new key's place one after another (a word's new
        // records), never below it. Up to half the leaf, the entries above the place move
        // to the new page whole, so that the run fills this leaf and leaves the new page be;
        // where they are few, the leaf keeps all but an eighth of its room for later single
        // inserts and the run goes on in the new page. Even splits alone would leave each
        // leaf behind the run half full.
        moved = std::clamp(n - at, std::max(1, n / 8), std::max(1, n / 2));
    }
    SetPageType(type);
    newPage.SetPageType(type);
    MoveEntriesTo(newPage, n - moved + 1, moved, 0);
    if (nextPage_ != 0) {
        TPageHold next = FetchPage(cursor, nextPage_);
        next->SetPriorPage(newPage.PageNumber());
        newPage.SetNextPage(nextPage_);
    } else {
        newPage.SetNextPage(0);
    }
    SetNextPage(newPage.PageNumber());
    newPage.SetPriorPage(PageNumber());
    SetModified(true);
    newPage.SetModified(true);
    UpdateCompression();
    newPage.UpdateCompression();
    // The new page may be a recycled object whose block held a fuller page.
    newPage.FitBlock();
    if (!IsPackedLeaf()) return;
    // Packed halves of equal counts need not fit; shift entries across until both do.
    while (usedBytes_ > kPageEntryBytes && keyCount_ > 1) {
        MoveEntriesTo(newPage, keyCount_, 1, 0);
        UpdateCompression();
        newPage.UpdateCompression();
    }
    while (newPage.usedBytes_ > kPageEntryBytes && newPage.keyCount_ > 1) {
        newPage.MoveEntriesTo(*this, 1, 1, keyCount_);
        UpdateCompression();
        newPage.UpdateCompression();
    }
    if (usedBytes_ > kPageEntryBytes || newPage.usedBytes_ > kPageEntryBytes) RaiseCorrupt();
}

void TPage::BalanceWithPrior(TPage& prior) {
    const int total = prior.keyCount_ + keyCount_;
    const int priorTakes = total - total / 2;
    if (prior.keyCount_ > priorTakes)
        prior.MoveEntriesTo(*this, priorTakes + 1, prior.keyCount_ - priorTakes, 0);
    else if (prior.keyCount_ < priorTakes)
        MoveEntriesTo(prior, 1, priorTakes - prior.keyCount_, prior.keyCount_);
    SetModified(true);
    prior.SetModified(true);
    UpdateCompression();
    prior.UpdateCompression();
}

void TPage::BalanceWithNext(TPage& next) {
    const int total = next.keyCount_ + keyCount_;
    const int thisTakes = total / 2;
    if (keyCount_ > thisTakes)
        MoveEntriesTo(next, thisTakes + 1, keyCount_ - thisTakes, 0);
    else if (keyCount_ < thisTakes)
        next.MoveEntriesTo(*this, 1, thisTakes - keyCount_, keyCount_);
    SetModified(true);
    next.SetModified(true);
    UpdateCompression();
    next.UpdateCompression();
}

void TPage::MergeIntoPrior(TIndexPathCursor& cursor, TPage& prior) {
    MoveEntriesTo(prior, 1, keyCount_, prior.keyCount_);
    if (nextPage_ != 0) {
        TPageHold next = FetchPage(cursor, nextPage_);
        next->SetPriorPage(prior.PageNumber());
    }
    prior.SetNextPage(nextPage_);
    SetPriorPage(0);
    SetNextPage(0);
    UpdateCompression();
    prior.UpdateCompression();
}

void TPage::MergeIntoNext(TIndexPathCursor& cursor, TPage& next) {
    MoveEntriesTo(next, 1, keyCount_, 0);
    if (priorPage_ != 0) {
        TPageHold prior = FetchPage(cursor, priorPage_);
        prior->SetNextPage(next.PageNumber());
    }
    next.SetPriorPage(priorPage_);
    SetPriorPage(0);
    SetNextPage(0);
    UpdateCompression();
    next.UpdateCompression();
}

void TPage::DeleteKey(TIndexPathCursor& cursor) {
    TIndexPath& path = cursor.Path();
    int p = path.GetPathLevelValue();
    DeleteEntry(p);
    path.SetPathLevelValue(p);
    RecompressRange(p, p);
    if (keyCount_ > 0) UpdateParentKey(cursor, GetEntry(p));
    // The packed entry after the removed one may share less with its new predecessor (the
    // new first entry shares nothing): a leaf grown past its page splits as on an insert.
    if (keyCount_ > 0 && IsOverfull()) {
        SplitOverfull(cursor, false);
        return;
    }

    const int32_t parentNumber = path.GetPathLevelValue2();
    if (parentNumber != 0 && IsRoot()) RaiseCorrupt();
    if (parentNumber == 0 && !IsRoot()) RaiseCorrupt();

    if (parentNumber == 0) {
        // The root: an empty root leaf leaves the index empty; a root node with a single
        // child hands the root to that child.
        if (pageType_ == kPageRootLeaf) {
            if (keyCount_ > 0) return;
            store_->FreePage(cursor, *this);
            store_->SetRootPage(indexSlot_, 0);
            return;
        }
        if (keyCount_ == 0) RaiseCorrupt();
        if (keyCount_ > 1) return;
        TPageHold child = FetchPage(cursor, GetEntryPointer(1));
        if (child->IsRoot()) RaiseCorrupt();
        child->SetPageType(child->IsLeaf() ? kPageRootLeaf : kPageRootNode);
        child->SetPriorPage(0);
        child->SetNextPage(0);
        store_->FreePage(cursor, *this);
        store_->SetRootPage(indexSlot_, child->PageNumber());
        return;
    }

    if (IsPackedLeaf()) {
        // Packed leaves are never balanced or merged: an empty one leaves its level.
        if (keyCount_ > 0) return;
        {
            TLevelGuard guard(path);
            TPageHold parent = FetchPage(cursor, parentNumber);
            path.PopPathLevel();
            const int c = path.GetPathLevelValue();
            if (c < 1 || c > parent->keyCount_ || parent->GetEntryPointer(c) != PageNumber() ||
                parent->keyCount_ < 2)
                RaiseCorrupt();
            if (nextPage_ != 0) FetchPage(cursor, nextPage_)->SetPriorPage(priorPage_);
            if (priorPage_ != 0) FetchPage(cursor, priorPage_)->SetNextPage(nextPage_);
            SetPriorPage(0);
            SetNextPage(0);
            store_->FreePage(cursor, *this);
            parent->DeleteKey(cursor);
        }
        return;
    }

    if (keyCount_ >= GetMaxKeys() / 2) return;
    TLevelGuard guard(path);
    TPageHold parent = FetchPage(cursor, parentNumber);
    path.PopPathLevel();
    const int c = path.GetPathLevelValue();
    const int siblings = parent->keyCount_;
    // A page that is its parent's only child has no neighbour under that parent.
    if (c < 1 || c > siblings || parent->GetEntryPointer(c) != PageNumber() || siblings < 2)
        RaiseCorrupt();
    const int maxKeys = GetMaxKeys();
    if (c == 1) {
        if (nextPage_ == 0 || parent->GetEntryPointer(2) != nextPage_) RaiseCorrupt();
        TPageHold next = FetchPage(cursor, nextPage_);
        if (next->pageType_ != pageType_) RaiseCorrupt();
        if (keyCount_ + next->keyCount_ < maxKeys) {
            MergeIntoNext(cursor, *next);
            store_->FreePage(cursor, *this);
            parent->SetEntryKey(c + 1, next->GetEntry(1));
            parent->SetEntryKeyCount(c + 1, next->GetTotalKeyCount());
            parent->DeleteKey(cursor);
        } else {
            // A page emptied here (a leaf that kept a single key at the start of its level)
            // takes its first key from the next one: its parent entry, the first, and those
            // above it must then name that key.
            const bool wasEmpty = keyCount_ == 0;
            BalanceWithNext(*next);
            parent->SetEntryKeyCount(c, GetTotalKeyCount());
            parent->SetEntryKey(c + 1, next->GetEntry(1));
            parent->SetEntryKeyCount(c + 1, next->GetTotalKeyCount());
            if (wasEmpty) {
                parent->SetEntryKey(c, GetEntry(1));
                parent->UpdateParentKey(cursor, GetEntry(1));
            }
        }
        return;
    }
    if (priorPage_ == 0 || parent->GetEntryPointer(c - 1) != priorPage_) RaiseCorrupt();
    TPageHold prior = FetchPage(cursor, priorPage_);
    if (prior->pageType_ != pageType_) RaiseCorrupt();
    if (keyCount_ + prior->keyCount_ < maxKeys) {
        MergeIntoPrior(cursor, *prior);
        store_->FreePage(cursor, *this);
        parent->SetEntryKeyCount(c - 1, prior->GetTotalKeyCount());
        parent->DeleteKey(cursor);
    } else {
        BalanceWithPrior(*prior);
        parent->SetEntryKey(c, GetEntry(1));
        parent->SetEntryKeyCount(c, GetTotalKeyCount());
        parent->SetEntryKeyCount(c - 1, prior->GetTotalKeyCount());
    }
}

// ---- searches ----

// A lower bound without branches on the comparisons, over windows of a power of two
// entries: the first step takes the last entries or the first ones, each step after halves
// the window, so every offset comes from the one before by a shift. Each step fetches ahead
// the entries the next two steps may probe, so the cache misses of a page cold in memory
// overlap instead of following one another. The steps end on the last entry below the
// key, or on the first entry when none is; the entry after it is the one that may equal
// the key.
template <class Compare>
TPage::TSearchResult TPage::SearchWith(const uint8_t* key, Compare compare) const {
    const size_t stride = stride_;
    const size_t n = keyCount_;
    const uint8_t* const first = entries_.get();
    const uint8_t* base = first;
    if (n > 1) {
        size_t window = std::bit_floor(n);
        if (window != n) {
            const uint8_t* const tail = first + (n - window) * stride;
            base = compare(tail, key) < 0 ? tail : base;
        }
        // The bytes from a window's start to its second half.
        size_t span = (window / 2) * stride;
        while (window > 1) {
            const size_t half = span / 2;
            const size_t quarter = span / 4;
            __builtin_prefetch(base + half);
            __builtin_prefetch(base + span + half);
            // And the four the step after next may probe: a page cold in memory then has up
            // to six misses under way at once.
            __builtin_prefetch(base + quarter);
            __builtin_prefetch(base + half + quarter);
            __builtin_prefetch(base + span + quarter);
            __builtin_prefetch(base + span + half + quarter);
            base = compare(base + span, key) < 0 ? base + span : base;
            span = half;
            window /= 2;
        }
    }
    // An entry the steps moved to lies below the key already.
    int c = base == first ? compare(base, key) : -1;
    if (c < 0) {
        base += stride;
        if (base == first + n * stride) return {static_cast<int>(n), false};
        c = compare(base, key);
    }
    const int at = static_cast<int>(static_cast<size_t>(base - first) / stride);
    return c == 0 ? TSearchResult{at + 1, true} : TSearchResult{at, false};
}

namespace {

// Calls f with the comparison of the cursor's key order: inline over the bytes where the
// keys sort by them, through the cursor otherwise.
template <class F>
decltype(auto) WithKeyCompare(const TIndexPathCursor& cursor, uint32_t k, F&& f) {
    switch (cursor.KeyOrder()) {
        case TKeyOrder::Bytes:
            return f([k](const uint8_t* a, const uint8_t* b) { return CompareKeyBytes(a, b, k); });
        case TKeyOrder::BytesReversed:
            return f(
                [k](const uint8_t* a, const uint8_t* b) { return -CompareKeyBytes(a, b, k); });
        default:
            return f([&cursor, k](const uint8_t* a, const uint8_t* b) {
                return cursor.CompareKeys(a, b, static_cast<uint16_t>(k));
            });
    }
}

}  // namespace

TPage::TSearchResult TPage::Search(const TIndexPathCursor& cursor, const uint8_t* key) const {
    RequireEntries();
    return WithKeyCompare(cursor, keySize_,
                          [&](auto compare) { return SearchWith(key, compare); });
}

bool TPage::FindKey(const TIndexPathCursor& cursor, const uint8_t* key, int& position) const {
    const TSearchResult r = Search(cursor, key);
    position = std::max(r.Below, 1);
    return r.Equal && IsLeaf();
}

bool TPage::FindInsertPosition(const TIndexPathCursor& cursor, const uint8_t* key,
                               int& position) const {
    const TSearchResult r = Search(cursor, key);
    position = r.Below;
    return r.Equal;
}

void TPage::FindKeyPosition(const TIndexPathCursor& cursor, const uint8_t* key,
                            int& position) const {
    position = std::max(Search(cursor, key).Below, 1);
}

template <class Compare>
TPage::TSearchResult TPage::SearchNearLastWith(const uint8_t* key, Compare compare, int from,
                                               bool& near) const {
    const int n = keyCount_;
    near = true;
    // The first entry not below the key (none: past the last), when it lies in
    // from..from+2 and the entry before from lies below the key; else the search.
    if (from >= 1 && from <= n && (from == 1 || compare(GetEntry(from - 1), key) < 0)) {
        const int last = std::min(n, from + 2);
        for (int j = from; j <= last; ++j) {
            const int c = compare(GetEntry(j), key);
            if (c >= 0) return c == 0 ? TSearchResult{j, true} : TSearchResult{j - 1, false};
        }
        if (last == n) return {n, false};
    }
    near = false;
    return SearchWith(key, compare);
}

// The place kept is negative while removals come to places far from the one before (keys
// removed in no order): the tries near it would only add compares of entries the search
// does not touch, so the search goes alone until a removal lands near the last again.
void TPage::FindKeyPositionNearLast(const TIndexPathCursor& cursor, const uint8_t* key,
                                    int& position) const {
    RequireEntries();
    const int from = nearLast_;
    bool near = false;
    const TSearchResult r = WithKeyCompare(cursor, keySize_, [&](auto compare) {
        return SearchNearLastWith(key, compare, from, near);
    });
    position = std::max(r.Below, 1);
    const int last = from < 0 ? -from : from;
    near = near || (position >= last - 1 && position <= last + 2);
    nearLast_ = near ? position : -position;
}

bool TPage::FindKeyCounted(const TIndexPathCursor& cursor, const uint8_t* key, bool firstNotBelow,
                           int& position, int32_t& ordinal) const {
    const TSearchResult r = Search(cursor, key);
    if (r.Equal)
        position = r.Below;
    else if (IsLeaf() && firstNotBelow)
        position = std::min(r.Below + 1, static_cast<int>(keyCount_));
    else
        position = std::max(r.Below, 1);
    AddToOrdinal(ordinal, CountKeysBefore(position));
    return r.Equal;
}

void TPage::SeekKeyCounted(const TIndexPathCursor& cursor, int32_t& ordinal, const uint8_t* key,
                           int& position) const {
    const TSearchResult r = Search(cursor, key);
    if (r.Equal)
        position = r.Below;
    else if (IsLeaf())
        position = std::min(r.Below + 1, static_cast<int>(keyCount_));
    else
        position = std::max(r.Below, 1);
    AddToOrdinal(ordinal, CountKeysBefore(position));
}

void TPage::FindKeyOrPriorCounted(const TIndexPathCursor& cursor, int32_t& ordinal,
                                  const uint8_t* key, int& position) const {
    const TSearchResult r = Search(cursor, key);
    position = std::max(r.Below, 1);
    AddToOrdinal(ordinal, CountKeysBefore(position));
}

void TPage::GetFirstPositionCounted(int32_t& ordinal, int& position) const {
    RequireEntries();
    position = 1;
    ordinal = 1;
}

void TPage::GetLastPositionCounted(int32_t& ordinal, int& position) const {
    RequireEntries();
    position = keyCount_;
    AddToOrdinal(ordinal, CountKeysBefore(position));
}

bool TPage::FindKeyInRange(const TIndexPathCursor& cursor, const uint8_t* key, bool stopAtAbove,
                           int& position, int32_t& ordinal, const uint8_t* endKey) const {
    RequireEntries();
    const uint16_t k = keySize_;
    const bool leaf = IsLeaf();
    for (int i = 1; i <= keyCount_; ++i) {
        const uint8_t* e = GetEntry(i);
        if (cursor.CompareKeys(e, endKey, k) <= 0) {
            const int c = cursor.CompareKeys(e, key, k);
            if (c == 0) {
                position = i;
                return leaf;
            }
            if (c < 0) {
                if (i == keyCount_) {
                    position = i;
                    return false;
                }
                AddToOrdinal(ordinal, GetEntryKeyCount(i));
                continue;
            }
            if (leaf && stopAtAbove) {
                position = i;
                return false;
            }
        }
        position = i;
        if (position > 1) {
            --position;
            AddToOrdinal(ordinal, -int64_t(GetEntryKeyCount(position)));
        }
        return false;
    }
    position = keyCount_;
    return false;
}

int TPage::CountConsecutiveRecords(int limit, int direction, int n) const noexcept {
    if (!HasEntry(n) || limit < 1) return 0;
    int run = 1;
    // Wide enough that a damaged record number at either end of the range cannot overflow.
    int64_t expected = GetEntryPointer(n);
    if (direction == 1) {
        for (int i = n + 1; i <= keyCount_ && run < limit; ++i, ++run)
            if (GetEntryPointer(i) != ++expected) break;
    } else {
        for (int i = n - 1; i >= 1 && run < limit; --i, ++run)
            if (GetEntryPointer(i) != --expected) break;
    }
    return run;
}

// ---- spare pages ----

std::unique_ptr<TPage> TPageStack::Get() {
    std::unique_ptr<TPage> page = pool_.Get([this] { return std::make_unique<TPage>(*store_); });
    page->Clear();
    page->ClearUseCount();
    return page;
}

void TPageStack::Put(std::unique_ptr<TPage>& page) {
    pool_.Put(page);
}

}  // namespace ostrim
