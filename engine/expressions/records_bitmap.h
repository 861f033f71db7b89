// Record bitmaps: a set of record numbers 1 .. size of one table, one bit per record,
// combined with and, or and not by the filter optimiser, walked by the cursor in record
// order, and kept by shared tables as their record-lock sets. Spare bitmaps are pooled
// process-wide because every filter evaluation takes and gives back several.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "block_buffer.h"

namespace ostrim {

// Record n is bit (n - 1) mod 32 of word (n - 1) div 32, least significant bit first.
// Whole-word operations may leave bits set past the size in the last word; nothing that
// reports records ever sees them, and growing the size clears them before they become
// records.
class TRecordsBitmap {
  public:
    TRecordsBitmap() = default;
    TRecordsBitmap(const TRecordsBitmap&) = delete;
    TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;
    ~TRecordsBitmap() = default;

    // Covers records 1 .. n. Storage grows in 256-byte steps and never shrinks while n is
    // above 0; n = 0 (or below) frees it. Records that become covered start clear.
    void SetSize(int32_t n);

    // False outside 1 .. size.
    bool IsSet(int32_t n) const noexcept {
        if (n < 1 || n > size_) return false;
        const uint32_t bit = uint32_t(n - 1);
        return (Words()[bit >> 5] >> (bit & 31)) & 1u;
    }
    // Records outside 1 .. size are left alone: a record number from a damaged index page
    // or a table that grew since the bitmap was sized must not write past the storage.
    void Include(int32_t n) noexcept {
        if (n < 1 || n > size_) return;
        const uint32_t bit = uint32_t(n - 1);
        MutableWords()[bit >> 5] |= 1u << (bit & 31);
    }
    void Exclude(int32_t n) noexcept {
        if (n < 1 || n > size_) return;
        const uint32_t bit = uint32_t(n - 1);
        MutableWords()[bit >> 5] &= ~(1u << (bit & 31));
    }

    // Set records among 1 .. size.
    int32_t CountSet() const noexcept;
    // Set records among 1 .. n - 1: the position of record n among the set records, minus
    // one. Records past the size count as clear.
    int32_t CountSetBefore(int32_t n) const noexcept;

    // Looks at records position + 1 .. size upwards; each set record found becomes the
    // position and raises the counter by 1, until count were found (true). False when the
    // size was reached first; the position is then the last set record found, unchanged if
    // none.
    bool SkipForward(int32_t& position, int32_t count, int32_t& counter) const noexcept;
    // The first set records, ascending, up to out.size() of them, into out; how many.
    int32_t ListSet(std::span<int32_t> out) const noexcept;
    // The same from record after + 1 on: the records SkipForward would step onto one by
    // one from there, listed in one pass.
    int32_t ListSetAfter(int32_t after, std::span<int32_t> out) const noexcept;
    // The same downwards from position - 1 to record 1, the counter falling by 1 per record.
    bool SkipBackward(int32_t& position, int32_t count, int32_t& counter) const noexcept;

    // Records past the other bitmap's size count as clear in it.
    void AndWith(const TRecordsBitmap& other) noexcept;
    // The same, and the set records among 1 .. size after it, counted in the same pass.
    int32_t AndWithCounting(const TRecordsBitmap& other) noexcept;
    // Assign(a) and then AndWithCounting(b), in one pass over the three where it can.
    int32_t AssignAndCounting(const TRecordsBitmap& a, const TRecordsBitmap& b);
    void OrWith(const TRecordsBitmap& other) noexcept;
    void InvertAll() noexcept;
    void ClearAll() noexcept;
    void SetAll() noexcept;
    // Takes the other's size and records.
    void Assign(const TRecordsBitmap& other);

    int32_t Size() const noexcept { return size_; }
    int32_t BitCount() const noexcept { return bitCount_; }
    int32_t WordCount() const noexcept { return wordCount_; }
    // Bytes allocated, a multiple of 256.
    int32_t Capacity() const noexcept { return int32_t(storage_.Capacity()); }
    const uint32_t* Words() const noexcept {
        return reinterpret_cast<const uint32_t*>(storage_.Data());
    }

  private:
    uint32_t* MutableWords() noexcept { return reinterpret_cast<uint32_t*>(storage_.Data()); }
    void ClearBits(int64_t first, int64_t end) noexcept;

    // Heap storage, aligned for any word size.
    TBlockBuffer storage_;
    int32_t size_ = 0;
    int32_t bitCount_ = 0;
    int32_t wordCount_ = 0;
};

// The process-wide pool of spare bitmaps, at most kCapacity of them.
class TRecordsBitmapStack {
  public:
    static constexpr size_t kCapacity = 64;

    std::unique_ptr<TRecordsBitmap> Take();
    void Give(std::unique_ptr<TRecordsBitmap> bitmap);
    // Frees the spares; the engine does this when it stops.
    void FreeSpares() noexcept;
    size_t SpareCount() const;

  private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<TRecordsBitmap>> spares_;
};

TRecordsBitmapStack& RecordsBitmapPool() noexcept;

// Gives a bitmap back to the pool when its owner lets go of it.
struct TRecordsBitmapReleaser {
    void operator()(TRecordsBitmap* bitmap) const noexcept;
};
using TRecordsBitmapRef = std::unique_ptr<TRecordsBitmap, TRecordsBitmapReleaser>;

// A cleared bitmap from the pool, or a new one. A pooled bitmap keeps the size it had, so
// callers size it before use.
TRecordsBitmapRef AllocRecordsBitmap();
// Gives the bitmap back (freed when the pool holds its limit already) and empties the
// reference; an empty reference does nothing.
void ReleaseRecordsBitmap(TRecordsBitmapRef& bitmap) noexcept;

}  // namespace ostrim
