#include "records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "engine_error.h"
#include "nw_assert.h"

namespace ostrim {

namespace {

// Counting and skipping run on every filter combination and every cursor step in record
// order. The baseline x86-64 target has no population count instruction and the compiler
// would call a library routine per word, so those loops get a second build for processors
// that have one, chosen once at load time.
// The ThreadSanitizer build crashes at load on the resolver of such clones, so it keeps one.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NW_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NW_THREAD_SANITIZER 1
#endif
#if defined(__x86_64__) && defined(__linux__) && !defined(NW_THREAD_SANITIZER)
#define NW_BIT_SCAN_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define NW_BIT_SCAN_CLONES
#endif

constexpr size_t kStorageStep = 256;

// Bits below k set, k in 0 .. 32.
constexpr uint32_t LowMask32(int64_t k) noexcept {
    return k >= 32 ? ~0u : (1u << k) - 1;
}
constexpr uint64_t LowMask64(int64_t k) noexcept {
    return k >= 64 ? ~0ull : (1ull << k) - 1;
}

// Two words as one, record order kept: the lower word holds the lower records. The storage
// is a whole number of 256-byte steps, so the second word of the chunk that holds any
// record below the bit count is always allocated.
inline uint64_t LoadChunk(const uint32_t* words, int64_t chunk) noexcept {
    return uint64_t(words[2 * chunk]) | (uint64_t(words[2 * chunk + 1]) << 32);
}

NW_BIT_SCAN_CLONES int64_t CountBits(const uint32_t* words, int64_t bits) noexcept {
    const int64_t full = bits >> 6;
    int64_t total = 0;
    for (int64_t k = 0; k < full; ++k) total += std::popcount(LoadChunk(words, k));
    if (const int64_t rest = bits & 63)
        total += std::popcount(LoadChunk(words, full) & LowMask64(rest));
    return total;
}

// Two words as one, wherever they lie: the lower word holds the lower records.
inline uint64_t LoadPair(const uint32_t* at) noexcept {
    uint64_t pair;
    std::memcpy(&pair, at, sizeof pair);
    return pair;
}
inline void StorePair(uint32_t* at, uint64_t pair) noexcept {
    std::memcpy(at, &pair, sizeof pair);
}

// words[i] &= theirs[i] for the first count words, two at a time.
void AndWords(uint32_t* words, const uint32_t* theirs, int64_t count) noexcept {
    int64_t i = 0;
    for (; i + 2 <= count; i += 2) StorePair(words + i, LoadPair(words + i) & LoadPair(theirs + i));
    if (i < count) words[i] &= theirs[i];
}

// Puts `count` words of words and theirs anded into out (which may be words) and counts the
// bits of the first `bits` of the result (bits <= count * 32), two words at a time.
NW_BIT_SCAN_CLONES int64_t AndCountBits(uint32_t* out, const uint32_t* words,
                                        const uint32_t* theirs, int64_t count,
                                        int64_t bits) noexcept {
    const int64_t full = bits >> 5;
    int64_t total = 0;
    int64_t i = 0;
    for (; i + 2 <= full; i += 2) {
        const uint64_t pair = LoadPair(words + i) & LoadPair(theirs + i);
        StorePair(out + i, pair);
        total += std::popcount(pair);
    }
    if (i < full) total += std::popcount(out[i] = words[i] & theirs[i]);
    for (i = full; i < count; ++i) out[i] = words[i] & theirs[i];
    if (const int64_t rest = bits & 31) total += std::popcount(out[full] & LowMask32(rest));
    return total;
}

struct ScanResult {
    int64_t Found = 0;
    int64_t LastBit = -1;  // the last set bit taken; -1 when none was
};

// Finds up to `need` set bits among bits first .. end - 1, upwards; first < end.
NW_BIT_SCAN_CLONES ScanResult ScanUp(const uint32_t* words, int64_t first, int64_t end,
                                     int64_t need) noexcept {
    ScanResult result;
    int64_t k = first >> 6;
    const int64_t lastChunk = (end - 1) >> 6;
    uint64_t chunk = LoadChunk(words, k) & ~LowMask64(first & 63);
    for (;;) {
        if (k == lastChunk) chunk &= LowMask64(end - (k << 6));
        const int64_t ones = std::popcount(chunk);
        if (result.Found + ones >= need) {
            for (int64_t skip = need - result.Found - 1; skip > 0; --skip) chunk &= chunk - 1;
            result.Found = need;
            result.LastBit = (k << 6) + std::countr_zero(chunk);
            return result;
        }
        if (ones != 0) {
            result.Found += ones;
            result.LastBit = (k << 6) + 63 - std::countl_zero(chunk);
        }
        if (k == lastChunk) return result;
        chunk = LoadChunk(words, ++k);
    }
}

// Finds up to `need` set bits among bits top .. 0, downwards.
NW_BIT_SCAN_CLONES ScanResult ScanDown(const uint32_t* words, int64_t top, int64_t need) noexcept {
    ScanResult result;
    int64_t k = top >> 6;
    uint64_t chunk = LoadChunk(words, k) & LowMask64((top & 63) + 1);
    for (;;) {
        const int64_t ones = std::popcount(chunk);
        if (result.Found + ones >= need) {
            for (int64_t skip = need - result.Found - 1; skip > 0; --skip)
                chunk &= ~(1ull << (63 - std::countl_zero(chunk)));
            result.Found = need;
            result.LastBit = (k << 6) + 63 - std::countl_zero(chunk);
            return result;
        }
        if (ones != 0) {
            result.Found += ones;
            result.LastBit = (k << 6) + std::countr_zero(chunk);
        }
        if (k == 0) return result;
        chunk = LoadChunk(words, --k);
    }
}

constinit TRecordsBitmapStack gRecordsBitmapPool;

}  // namespace

void TRecordsBitmap::SetSize(int32_t n) {
    if (n < 0) n = 0;
    if (n == size_) return;
    if (n == 0) {
        storage_.Free();
        size_ = bitCount_ = wordCount_ = 0;
        return;
    }
    const int64_t bitCount = (int64_t(n) + 31) & ~int64_t(31);
    const int64_t wordCount = bitCount >> 5;
    // Bits from here on are zero already: storage the growth adds.
    const int64_t zeroFrom = int64_t(storage_.Capacity()) * 8;
    ResizeBlockBuffer(size_t(wordCount) * 4, kStorageStep, storage_);
    // Whole-word operations may have left bits set past the old size; they must not turn
    // into records that were never included.
    if (n > size_) ClearBits(size_, std::min(bitCount, zeroFrom));
    size_ = n;
    bitCount_ = int32_t(bitCount);
    wordCount_ = int32_t(wordCount);
}

void TRecordsBitmap::ClearBits(int64_t first, int64_t end) noexcept {
    if (first >= end) return;
    // Only what the storage holds: past it lies the allocator's memory.
    NW_ASSERT(first >= 0 && end <= int64_t(storage_.Capacity()) * 8);
    uint32_t* words = MutableWords();
    const int64_t firstWord = first >> 5;
    const int64_t lastWord = (end - 1) >> 5;
    const uint32_t keepLow = LowMask32(first & 31);
    const uint32_t keepHigh = ~LowMask32(end - (lastWord << 5));
    if (firstWord == lastWord) {
        words[firstWord] &= keepLow | keepHigh;
        return;
    }
    words[firstWord] &= keepLow;
    std::fill(words + firstWord + 1, words + lastWord, 0u);
    words[lastWord] &= keepHigh;
}

int32_t TRecordsBitmap::CountSet() const noexcept {
    return size_ == 0 ? 0 : int32_t(CountBits(Words(), size_));
}

int32_t TRecordsBitmap::CountSetBefore(int32_t n) const noexcept {
    if (n < 2 || size_ == 0) return 0;
    return int32_t(CountBits(Words(), std::min<int64_t>(int64_t(n) - 1, size_)));
}

bool TRecordsBitmap::SkipForward(int32_t& position, int32_t count,
                                 int32_t& counter) const noexcept {
    if (count <= 0) return true;
    // Bit index of record position + 1.
    const int64_t first = std::max<int32_t>(position, 0);
    if (first >= size_) return false;
    const ScanResult scan = ScanUp(Words(), first, size_, count);
    if (scan.Found > 0) {
        position = int32_t(scan.LastBit + 1);
        counter = int32_t(int64_t(counter) + scan.Found);
    }
    return scan.Found == count;
}

int32_t TRecordsBitmap::ListSet(std::span<int32_t> out) const noexcept {
    return ListSetAfter(0, out);
}

int32_t TRecordsBitmap::ListSetAfter(int32_t after, std::span<int32_t> out) const noexcept {
    // Bit index of record after + 1.
    const int64_t first = std::max<int32_t>(after, 0);
    if (first >= size_ || out.empty()) return 0;
    size_t listed = 0;
    const int64_t chunks = (int64_t(size_) + 63) >> 6;
    const uint32_t* words = Words();
    int64_t k = first >> 6;
    uint64_t chunk = LoadChunk(words, k) & ~LowMask64(first & 63);
    // A small answer's set is mostly empty: past a few empty chunks in a row it is looked
    // at a line at a time while it stays so, short of the last chunk. A set with a record
    // every chunk or two is walked chunk by chunk, no line looked at in vain.
    constexpr int64_t kLine = 8;
    constexpr int kEmptyBeforeLines = 3;
    int empty = 0;
    for (;;) {
        // The last chunk's bits past the size are not the set's.
        if (k == chunks - 1 && (size_ & 63)) chunk &= LowMask64(size_ & 63);
        for (; chunk != 0 && listed < out.size(); chunk &= chunk - 1)
            out[listed++] = int32_t((k << 6) + std::countr_zero(chunk) + 1);
        if (listed == out.size() || ++k >= chunks) break;
        chunk = LoadChunk(words, k);
        if (chunk != 0) {
            empty = 0;
            continue;
        }
        if (++empty < kEmptyBeforeLines) continue;
        empty = 0;
        while (k + kLine < chunks) {
            uint32_t any = 0;
            for (int64_t w = 0; w < 2 * kLine; ++w) any |= words[2 * k + w];
            if (any != 0) break;
            k += kLine;
        }
        chunk = LoadChunk(words, k);
    }
    return int32_t(listed);
}

bool TRecordsBitmap::SkipBackward(int32_t& position, int32_t count,
                                  int32_t& counter) const noexcept {
    if (count <= 0) return true;
    // Record position - 1, and nothing past the size.
    const int64_t topRecord = std::min<int64_t>(int64_t(position) - 1, size_);
    if (topRecord < 1) return false;
    const ScanResult scan = ScanDown(Words(), topRecord - 1, count);
    if (scan.Found > 0) {
        position = int32_t(scan.LastBit + 1);
        counter = int32_t(int64_t(counter) - scan.Found);
    }
    return scan.Found == count;
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) noexcept {
    if (&other == this || wordCount_ == 0) return;
    uint32_t* words = MutableWords();
    const uint32_t* theirs = other.Words();
    if (other.size_ >= size_) {
        AndWords(words, theirs, wordCount_);
        return;
    }
    // The other bitmap ends first: its records stop at its size, even where its last word
    // still has bits set past it.
    int32_t i = other.size_ >> 5;
    AndWords(words, theirs, i);
    if (const int32_t rest = other.size_ & 31) {
        words[i] &= theirs[i] & LowMask32(rest);
        ++i;
    }
    std::fill(words + i, words + wordCount_, 0u);
}

int32_t TRecordsBitmap::AndWithCounting(const TRecordsBitmap& other) noexcept {
    if (&other == this || wordCount_ == 0 || other.size_ < size_) {
        AndWith(other);
        return CountSet();
    }
    return int32_t(AndCountBits(MutableWords(), Words(), other.Words(), wordCount_, size_));
}

int32_t TRecordsBitmap::AssignAndCounting(const TRecordsBitmap& a, const TRecordsBitmap& b) {
    if (&a == this || &b == this || b.size_ < a.size_) {
        Assign(a);
        return AndWithCounting(b);
    }
    SetSize(a.size_);
    if (wordCount_ == 0) return 0;
    return int32_t(AndCountBits(MutableWords(), a.Words(), b.Words(), wordCount_, size_));
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) noexcept {
    if (&other == this || wordCount_ == 0 || other.size_ == 0) return;
    uint32_t* words = MutableWords();
    const uint32_t* theirs = other.Words();
    if (other.size_ >= size_) {
        for (int32_t i = 0; i < wordCount_; ++i) words[i] |= theirs[i];
        return;
    }
    const int32_t full = other.size_ >> 5;
    for (int32_t j = 0; j < full; ++j) words[j] |= theirs[j];
    if (const int32_t rest = other.size_ & 31) words[full] |= theirs[full] & LowMask32(rest);
}

void TRecordsBitmap::InvertAll() noexcept {
    uint32_t* words = MutableWords();
    for (int32_t i = 0; i < wordCount_; ++i) words[i] = ~words[i];
}

// Only the words in use: anything past them is cleared when the size grows over it.
void TRecordsBitmap::ClearAll() noexcept {
    if (wordCount_ > 0) std::fill(MutableWords(), MutableWords() + wordCount_, 0u);
}

void TRecordsBitmap::SetAll() noexcept {
    if (wordCount_ > 0) std::fill(MutableWords(), MutableWords() + wordCount_, ~0u);
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
    if (&other == this) return;
    SetSize(other.size_);
    if (wordCount_ > 0) std::memcpy(MutableWords(), other.Words(), size_t(wordCount_) * 4);
}

std::unique_ptr<TRecordsBitmap> TRecordsBitmapStack::Take() {
    std::lock_guard guard(lock_);
    if (spares_.empty()) return nullptr;
    auto bitmap = std::move(spares_.back());
    spares_.pop_back();
    return bitmap;
}

void TRecordsBitmapStack::Give(std::unique_ptr<TRecordsBitmap> bitmap) {
    if (!bitmap) return;
    std::lock_guard guard(lock_);
    if (spares_.size() >= kCapacity) return;  // freed on the way out
    if (spares_.capacity() < kCapacity) spares_.reserve(kCapacity);
    spares_.push_back(std::move(bitmap));
}

void TRecordsBitmapStack::FreeSpares() noexcept {
    std::vector<std::unique_ptr<TRecordsBitmap>> spares;
    {
        std::lock_guard guard(lock_);
        spares.swap(spares_);
    }
}

size_t TRecordsBitmapStack::SpareCount() const {
    std::lock_guard guard(lock_);
    return spares_.size();
}

TRecordsBitmapStack& RecordsBitmapPool() noexcept {
    return gRecordsBitmapPool;
}

void TRecordsBitmapReleaser::operator()(TRecordsBitmap* bitmap) const noexcept {
    std::unique_ptr<TRecordsBitmap> owned(bitmap);
    try {
        gRecordsBitmapPool.Give(std::move(owned));
    } catch (...) {
        // No room could be made for it in the list: it is freed instead.
    }
}

TRecordsBitmapRef AllocRecordsBitmap() {
    if (auto spare = gRecordsBitmapPool.Take()) {
        spare->ClearAll();
        return TRecordsBitmapRef(spare.release());
    }
    try {
        return TRecordsBitmapRef(std::make_unique<TRecordsBitmap>().release());
    } catch (const std::bad_alloc&) {
        RaiseEngineError(OSTRIM_OSENOMEM);
    }
}

void ReleaseRecordsBitmap(TRecordsBitmapRef& bitmap) noexcept {
    bitmap.reset();
}

}  // namespace ostrim
