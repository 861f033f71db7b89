// The one caching scheme of the three table files: records of the data file, pages of
// the index file and blocks of the BLOB file. Each file keeps numbered objects in a
// cache with a recency list, takes spare objects from a small pool, recycles the least
// recently used clean object when the cache is full, grows the cache when everything in
// it is modified or in use, and writes modified objects back in runs of consecutive
// numbers. What differs between the files (probe depth, growth step, pool size, the
// error a broken cache raises) comes in through the traits.
//
// Lookups cost the same however large the cache gets: the few most recent objects are
// tried first, then an open-addressing hash keyed by number. Flushing sorts just the
// modified objects.
//
// The choice of a victim is no walk of the cache. Every cached object is on one of three
// lists, each in recency order: the recent list (where an object goes when it is cached
// or used), the retained list (clean objects the traits retain, met at the old end of the
// recent list) and the parked list (objects met there modified or in use). A search takes
// the oldest clean unused object of the recent list, moving each object it meets on the
// way to the list it belongs on; an object is moved so at most once each time it is used,
// so the search costs a constant amortised. Parked objects come back to the old end of
// the recent list, in their order, when a flush has written something or nothing else is
// left, and any parked or retained object that is used goes to the recent list's head.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine_error.h"
#include "nw_assert.h"

namespace ostrim {

template <class T, class Traits>
class TObjectCache;

// Base of every cached object (CRTP): its number, modified flag, use count and the links
// of the recency list. A cached object's number is changed only by its cache.
template <class T>
class TCacheEntry {
  public:
    int32_t GetNumber() const noexcept { return number_; }
    bool IsModified() const noexcept { return modified_; }
    void SetModified(bool modified = true) noexcept { modified_ = modified; }
    uint16_t GetUseCount() const noexcept { return useCount_; }
    bool InUse() const noexcept { return useCount_ > 0; }
    void AddRef() noexcept {
        NW_ASSERT(useCount_ < UINT16_MAX);
        ++useCount_;
    }
    // A release without its hold would hand an object in use to the next recycle.
    void Release() noexcept {
        NW_ASSERT(useCount_ > 0);
        --useCount_;
    }
    void ClearUseCount() noexcept { useCount_ = 0; }
    bool IsCached() const noexcept { return list_ != 0; }

  protected:
    // For objects outside any cache (sort lists, scratch records).
    void SetNumberUncached(int32_t number) noexcept {
        if (list_ == 0) number_ = number;
    }

  private:
    template <class, class>
    friend class TObjectCache;

    int32_t number_ = 0;
    uint16_t useCount_ = 0;
    bool modified_ = false;
    // Which of its cache's lists the object is on; 0 outside any cache.
    uint8_t list_ = 0;
    T* older_ = nullptr;
    T* newer_ = nullptr;
};

// Spare objects for reuse; at most MaxSpare are kept, the rest are freed. One pool may
// serve several caches (the index file shares one among its slots).
template <class T, size_t MaxSpare>
class TObjectPool {
  public:
    static constexpr size_t kMaxSpare = MaxSpare;

    // The last spare, or make() when none is left. The caller resets what it needs.
    template <class Make>
    std::unique_ptr<T> Get(Make&& make) {
        if (spares_.empty()) return make();
        std::unique_ptr<T> obj = std::move(spares_.back());
        spares_.pop_back();
        return obj;
    }
    // Keeps the object or frees it; the caller's reference is cleared either way.
    void Put(std::unique_ptr<T>& obj) {
        if (!obj) return;
        if (spares_.size() < MaxSpare) {
            spares_.push_back(std::move(obj));
        } else {
            obj.reset();
        }
    }
    void Put(std::unique_ptr<T>&& obj) { Put(obj); }
    void Clear() noexcept { spares_.clear(); }
    size_t SpareCount() const noexcept { return spares_.size(); }

  private:
    std::vector<std::unique_ptr<T>> spares_;
};

// Traits of a cache:
//   static constexpr int kRecentProbe;       // most recent objects tried before the hash
//   static constexpr size_t kGrowStep;       // growth when nothing can be recycled
//   static constexpr uint16_t kCorruptError; // raised when the cache's lists disagree
//   static bool Retain(const T&);            // optional: objects kept before the others
template <class T, class Traits>
class TObjectCache {
  public:
    using Entry = T;

    TObjectCache() { slots_.resize(kInitialSlots); }
    TObjectCache(const TObjectCache&) = delete;
    TObjectCache& operator=(const TObjectCache&) = delete;
    ~TObjectCache() = default;

    size_t Count() const noexcept { return count_; }
    bool Empty() const noexcept { return count_ == 0; }
    // The number of objects the cache may hold before it recycles.
    size_t Capacity() const noexcept { return capacity_; }
    void SetCapacity(size_t capacity) noexcept { capacity_ = capacity; }
    // Heap bytes of the lookup table (the objects themselves not counted).
    size_t TableBytes() const noexcept { return slots_.capacity() * sizeof(Slot); }
    // The ends of the recent list, and the neighbours of an object on whichever list
    // holds it.
    T* Newest() const noexcept { return lists_[kRecent].Newest; }
    // The next victim's end: the recent list's oldest object, else the retained list's,
    // else the parked list's.
    T* Oldest() const noexcept {
        for (const uint8_t l : {kRecent, kRetained, kParked})
            if (lists_[l].Oldest) return lists_[l].Oldest;
        return nullptr;
    }
    static T* Older(const T* obj) noexcept { return obj->older_; }
    static T* Newer(const T* obj) noexcept { return obj->newer_; }
    // Objects on the retained and the parked list (for tests and reports).
    size_t RetainedCount() const noexcept { return lists_[kRetained].Count; }
    size_t ParkedCount() const noexcept { return lists_[kParked].Count; }

    // The cached object with that number, moved to the head of the recency list; null
    // when it is not cached.
    T* Find(int32_t number) noexcept {
        // Entering a block of numbers, a scan will want the block after it (or, going
        // backwards, before it) soon: its slots are fetched now, while the records between
        // are worked on.
        if ((uint32_t(number) & ((1u << kHomeRunBits) - 1)) == 0) {
            constexpr uint32_t run = 1u << kHomeRunBits;
            __builtin_prefetch(&slots_[Home(int32_t(uint32_t(number) + run))]);
            __builtin_prefetch(&slots_[Home(int32_t(uint32_t(number) - run))]);
        }
        T* obj = FindRecent(number);
        if (!obj) obj = FindCached(number);
        if (obj) Touch(obj);
        return obj;
    }
    // Only the kRecentProbe most recently used objects.
    T* FindRecent(int32_t number) const noexcept {
        T* obj = lists_[kRecent].Newest;
        for (int i = 0; i < Traits::kRecentProbe && obj; ++i, obj = obj->older_) {
            if (obj->number_ == number) return obj;
        }
        return nullptr;
    }
    // The hash only; the recency lists are left as they are.
    T* FindCached(int32_t number) const noexcept {
        size_t i = Home(number);
        while (slots_[i].Obj) {
            if (slots_[i].Number == number) return slots_[i].Obj.get();
            i = (i + 1) & mask();
        }
        return nullptr;
    }

    // To the head of the recent list, from whichever list holds it.
    void Touch(T* obj) noexcept {
        if (obj == lists_[kRecent].Newest) return;
        Unlink(obj);
        LinkNewest(kRecent, obj);
    }

    // Room in the lookup table for that many objects, made at once: a cache about to be
    // filled with a known number of objects then never rehashes on the way.
    void Reserve(size_t objects) {
        size_t slots = slots_.size();
        while ((objects + 1) * 2 > slots) slots *= 2;
        if (slots > slots_.size()) Rehash(slots);
    }

    // Caches an object taken elsewhere under the given number, at the head of the
    // recency list. A number cached already means the cache is broken.
    T* Insert(std::unique_ptr<T> obj, int32_t number) {
        if ((count_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
        // The probe for the free slot passes every slot a cached number would be in.
        size_t i = Home(number);
        while (slots_[i].Obj) {
            if (slots_[i].Number == number) RaiseEngineError(Traits::kCorruptError);
            i = (i + 1) & mask();
        }
        T* raw = obj.get();
        raw->number_ = number;
        slots_[i].Number = number;
        slots_[i].HomeSlot = uint32_t(Home(number));
        slots_[i].Obj = std::move(obj);
        ++count_;
        LinkNewest(kRecent, raw);
        return raw;
    }

    // Takes the object out of the cache and hands it back. An object on the recency
    // list that the hash lacks means the cache is broken.
    std::unique_ptr<T> Remove(T* obj) {
        size_t i = Home(obj->number_);
        while (slots_[i].Obj.get() != obj) {
            if (!slots_[i].Obj) RaiseEngineError(Traits::kCorruptError);
            i = (i + 1) & mask();
        }
        std::unique_ptr<T> out = std::move(slots_[i].Obj);
        EraseSlot(i);
        --count_;
        Unlink(obj);
        return out;
    }

    // An object its writer has just written goes from the parked list straight back to the
    // old end of the recent list, where the next victim search takes it; an object on
    // another list, or still modified or in use, stays where it is.
    void Unpark(T* obj) noexcept {
        if (obj->list_ != kParked || obj->modified_ || obj->useCount_ != 0) return;
        Unlink(obj);
        LinkOldest(kRecent, obj);
    }

    // The least recently used object neither modified nor in use, from the old end of the
    // recent list; the objects met there that are modified or in use are parked on the way.
    //
    // With `retain`, clean objects the traits retain (Traits::Retain, when the traits have
    // it) go to the retained list instead, and are taken from there only while they hold
    // more than seven eighths of the cache: the rest always has room for the others. Without
    // it, the retained list's oldest object is taken when the recent list has none.
    //
    // Without `returnParked` the parked list is left as it is: null once the recent (and,
    // with `retain`, the retained) list has nothing to give.
    T* FindEvictable(bool retain = true, bool returnParked = true) noexcept {
        const size_t maxRetained = count_ - count_ / 8;
        bool returned = !returnParked;
        for (;;) {
            if constexpr (kRetains) {
                while (retain && lists_[kRetained].Count > maxRetained) {
                    if (T* obj = TakeOrPark(kRetained)) return obj;
                }
            }
            if (T* obj = lists_[kRecent].Oldest) {
                if (obj->modified_ || obj->useCount_ != 0) {
                    Move(kParked, obj);
                    continue;
                }
                if constexpr (kRetains) {
                    if (retain && Traits::Retain(*obj)) {
                        Move(kRetained, obj);
                        continue;
                    }
                }
                return obj;
            }
            if constexpr (kRetains) {
                if (!retain && lists_[kRetained].Oldest) {
                    if (T* obj = TakeOrPark(kRetained)) return obj;
                    continue;
                }
            }
            // Parked objects released or written since they were parked.
            if (returned || !ReturnParked()) return nullptr;
            returned = true;
        }
    }

    // The victim of a recycle or an eviction: a clean object the traits do not retain, else
    // one after flush() (which returns whether it wrote anything), else any clean object.
    //
    // A cache whose writer unparks what it wrote (Traits::kUnparksWritten) has only objects
    // in use or modified on its parked list until a flush: the search before the flush
    // leaves that list alone, where a walk of it would find little and cost a look at
    // every modified object.
    template <class Flush>
    T* FindVictim(Flush&& flush) {
        T* victim = FindEvictable(true, !kUnparksWritten);
        if (!victim && (flush() || kUnparksWritten)) victim = FindEvictable();
        if constexpr (kRetains) {
            if (!victim) victim = FindEvictable(false);
        }
        return victim;
    }

    // How far the capacity grows when nothing can be recycled: by the traits' step, or an
    // eighth of what is cached when that is more. A failed search for a victim looks at
    // every parked object again, so a cache that can write nothing back (an exclusive
    // table filling up, a transaction) must not search again after every few objects:
    // growing in proportion keeps those looks to a constant cost per object cached.
    size_t GrowthStep() const noexcept { return std::max(Traits::kGrowStep, count_ / 8); }

    // An object cached under `number`, at the head of the recency list: a fresh one from
    // the pool while the cache is below its capacity, otherwise the least recently used
    // clean object (after flush() when none is clean; flush returns whether it wrote
    // anything and writes nothing when writing is not allowed now), otherwise a fresh
    // one with the capacity grown by GrowthStep. A recycled object keeps its old
    // contents: the caller resets it.
    template <class Pool, class Make, class Flush>
    T* Acquire(int32_t number, Pool& pool, Make&& make, Flush&& flush) {
        if (count_ >= capacity_) {
            T* victim = FindVictim(flush);
            if (victim) return Insert(Remove(victim), number);
            capacity_ += GrowthStep();
        }
        return Insert(pool.Get(make), number);
    }

    // Gives the least recently used clean object back to the pool (flushing once when
    // there is none); false when nothing could be evicted.
    template <class Pool, class Flush>
    bool Evict(Pool& pool, Flush&& flush) {
        T* victim = FindVictim(flush);
        if (!victim) return false;
        pool.Put(Remove(victim));
        return true;
    }

    // Shrinks the cache to `limit` objects as far as eviction allows; the capacity
    // becomes the larger of what is left and the limit, and a table far larger than what
    // is left shrinks.
    template <class Pool, class Flush>
    void Trim(size_t limit, Pool& pool, Flush&& flush) {
        while (count_ > limit && Evict(pool, flush)) {
        }
        capacity_ = std::max(count_, limit);
        size_t slots = kInitialSlots;
        while ((count_ + 1) * 2 > slots) slots *= 2;
        if (slots_.size() > slots * 4) Rehash(slots);
    }

    // Every cached object back to the pool, modified or in use or not.
    template <class Pool>
    void Clear(Pool& pool) {
        for (Slot& s : slots_) {
            if (!s.Obj) continue;
            Forget(s.Obj.get());
            pool.Put(s.Obj);
        }
        ForgetLists();
        if (slots_.size() > kInitialSlots * 4) {
            slots_.clear();
            slots_.resize(kInitialSlots);
        }
    }

    // Empties the cache in one sweep of its table, handing every object to keep (as its
    // number and a std::unique_ptr<T>&&) without touching it: a large cache is let go at
    // the cost of its table, not of a visit to each object. A kept object still carries
    // its cache fields until Forget. The table keeps its size, as a cache emptied whole is
    // about to be filled again (the rows of a sorted result); Trim gives it back.
    template <class Keep>
    void Drain(Keep&& keep) {
        for (Slot& s : slots_) {
            if (s.Obj) keep(s.Number, std::move(s.Obj));
        }
        ForgetLists();
    }
    // Calls fn(number, object) for every cached object in the order of the cache's own
    // table: one pass over it, without visiting the objects or the recency list.
    template <class Fn>
    void ForEachCached(Fn&& fn) const {
        for (const Slot& s : slots_) {
            if (s.Obj) fn(s.Number, s.Obj.get());
        }
    }
    // Makes a drained object an uncached one again.
    static void Forget(T* obj) noexcept {
        obj->list_ = 0;
        obj->older_ = obj->newer_ = nullptr;
    }

    // Every cached object: the recent list newest first, then the parked and the retained
    // list.
    template <class Fn>
    void ForEach(Fn&& fn) const {
        for (const uint8_t l : {kRecent, kParked, kRetained})
            for (T* obj = lists_[l].Newest; obj; obj = obj->older_) fn(*obj);
    }
    // Calls fn(object) from the oldest object on, parked ones first (the old end of the
    // recency order), while fn returns true.
    template <class Fn>
    void ForEachOldestFirst(Fn&& fn) const {
        for (const uint8_t l : {kParked, kRecent, kRetained})
            for (T* obj = lists_[l].Oldest; obj; obj = obj->newer_)
                if (!fn(*obj)) return;
    }

    // Appends the modified objects that are not in use and that `pick` accepts, in
    // ascending number order.
    template <class Pick>
    void CollectModified(std::vector<T*>& out, Pick&& pick) const {
        const size_t first = out.size();
        ForEach([&](T& obj) {
            if (obj.modified_ && obj.useCount_ == 0 && pick(obj)) out.push_back(&obj);
        });
        std::sort(out.begin() + first, out.end(),
                  [](const T* a, const T* b) { return a->number_ < b->number_; });
    }

    // Calls fn(run) for each run of consecutive numbers in a list sorted by number.
    template <class Fn>
    static void ForEachRun(std::span<T* const> sorted, Fn&& fn) {
        size_t start = 0;
        for (size_t i = 1; i <= sorted.size(); ++i) {
            if (i == sorted.size() || sorted[i]->number_ != sorted[i - 1]->number_ + 1) {
                fn(sorted.subspan(start, i - start));
                start = i;
            }
        }
    }

    // Writes sorted modified objects of objectSize bytes each, one write per run of
    // consecutive numbers: bufferFor(bytes) gives room for a run, write(firstNumber,
    // data, bytes) puts it into the file. Saving marks an object clean, so a run whose
    // write fails is marked modified again: an eviction must never drop what did not
    // reach the file.
    template <class BufferFor, class Write>
    static void WriteRuns(std::span<T* const> sorted, size_t objectSize, BufferFor&& bufferFor,
                          Write&& write) {
        ForEachRun(sorted, [&](std::span<T* const> run) {
            const size_t bytes = run.size() * objectSize;
            uint8_t* const data = bufferFor(bytes);
            uint8_t* p = data;
            for (T* obj : run) {
                obj->SaveToBuffer(p);
                p += objectSize;
            }
            try {
                write(run.front()->number_, data, bytes);
            } catch (...) {
                for (T* obj : run) obj->SetModified(true);
                throw;
            }
        });
    }

  private:
    static constexpr size_t kInitialSlots = 16;
    static constexpr bool kUnparksWritten = requires { requires Traits::kUnparksWritten; };
    static constexpr bool kRetains = requires(const T& obj) {
        { Traits::Retain(obj) } -> std::convertible_to<bool>;
    };
    // The lists, by the number an object on them carries (0 is no list).
    static constexpr uint8_t kRecent = 1, kRetained = 2, kParked = 3;

    struct TList {
        T* Newest = nullptr;
        T* Oldest = nullptr;
        size_t Count = 0;
    };

    // The oldest object of the list when it is clean and unused; otherwise that object is
    // parked and null returned.
    T* TakeOrPark(uint8_t list) noexcept {
        T* obj = lists_[list].Oldest;
        if (!obj->modified_ && obj->useCount_ == 0) return obj;
        Move(kParked, obj);
        return nullptr;
    }

    // The parked objects clean and unused again go back to the old end of the recent list
    // in their order; whether any went.
    bool ReturnParked() noexcept {
        bool any = false;
        for (T* obj = lists_[kParked].Newest; obj;) {
            T* const older = obj->older_;
            if (!obj->modified_ && obj->useCount_ == 0) {
                Unlink(obj);
                LinkOldest(kRecent, obj);
                any = true;
            }
            obj = older;
        }
        return any;
    }

    void Move(uint8_t list, T* obj) noexcept {
        Unlink(obj);
        LinkNewest(list, obj);
    }

    struct Slot {
        int32_t Number = 0;
        // Home(Number), kept in what would be padding: a removal asks it of every slot up to
        // the end of its probe run.
        uint32_t HomeSlot = 0;
        std::unique_ptr<T> Obj;
    };
    static_assert(sizeof(Slot) == 2 * sizeof(uint32_t) + sizeof(T*));

    size_t mask() const noexcept { return slots_.size() - 1; }
    // Numbers go to the table in blocks of eight consecutive ones: a block is spread over
    // the table by Fibonacci hashing, its numbers sit side by side. A scan reading records in
    // order then finds the next one in the cache line it has just loaded, instead of missing
    // the processor's cache on every lookup of a large table, while strides and other
    // patterns of numbers still land apart.
    static constexpr uint32_t kHomeRunBits = 3;
    size_t Home(int32_t number) const noexcept {
        const uint32_t n = uint32_t(number);
        const uint64_t h = uint64_t(n >> kHomeRunBits) * 0x9E3779B97F4A7C15ull;
        return ((size_t(h >> 32) << kHomeRunBits) | (n & ((1u << kHomeRunBits) - 1))) & mask();
    }

    void Rehash(size_t newSize) {
        std::vector<Slot> old = std::move(slots_);
        slots_.clear();
        slots_.resize(newSize);
        for (Slot& s : old) {
            if (!s.Obj) continue;
            size_t i = Home(s.Number);
            s.HomeSlot = uint32_t(i);
            while (slots_[i].Obj) i = (i + 1) & mask();
            slots_[i] = std::move(s);
        }
    }

    // Linear probing without tombstones: later entries of the probe run move back into
    // the hole when their home allows it.
    void EraseSlot(size_t hole) noexcept {
        size_t j = hole;
        for (;;) {
            j = (j + 1) & mask();
            if (!slots_[j].Obj) break;
            const size_t home = slots_[j].HomeSlot;
            const bool stays =
                (hole <= j) ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots_[hole] = std::move(slots_[j]);
            hole = j;
        }
        slots_[hole].Obj.reset();
        slots_[hole].Number = 0;
    }

    void LinkNewest(uint8_t list, T* obj) noexcept {
        TList& l = lists_[list];
        obj->list_ = list;
        obj->older_ = l.Newest;
        obj->newer_ = nullptr;
        if (l.Newest) l.Newest->newer_ = obj;
        l.Newest = obj;
        if (!l.Oldest) l.Oldest = obj;
        ++l.Count;
    }
    void LinkOldest(uint8_t list, T* obj) noexcept {
        TList& l = lists_[list];
        if (!l.Oldest) return LinkNewest(list, obj);
        obj->list_ = list;
        obj->newer_ = l.Oldest;
        obj->older_ = nullptr;
        l.Oldest->older_ = obj;
        l.Oldest = obj;
        ++l.Count;
    }
    void Unlink(T* obj) noexcept {
        NW_ASSERT(obj->list_ != 0 && obj->list_ < 4);
        TList& l = lists_[obj->list_];
        if (obj->newer_) {
            obj->newer_->older_ = obj->older_;
        } else {
            l.Newest = obj->older_;
        }
        if (obj->older_) {
            obj->older_->newer_ = obj->newer_;
        } else {
            l.Oldest = obj->newer_;
        }
        obj->older_ = obj->newer_ = nullptr;
        obj->list_ = 0;
        --l.Count;
    }
    void ForgetLists() noexcept {
        for (TList& l : lists_) l = TList{};
        count_ = 0;
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
    size_t capacity_ = 0;
    TList lists_[4];
};

}  // namespace ostrim
