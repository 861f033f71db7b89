#include "object_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

namespace ostrim {
namespace {

struct TTestObject : TCacheEntry<TTestObject> {
    int Payload = 0;
};

struct TestTraits {
    static constexpr int kRecentProbe = 4;
    static constexpr size_t kGrowStep = 64;
    static constexpr uint16_t kCorruptError = OSTRIM_FILECORRUPT;
};

using TTestCache = TObjectCache<TTestObject, TestTraits>;
using TTestPool = TObjectPool<TTestObject, 4>;

class ObjectCache : public ::testing::Test {
  protected:
    TTestObject* Take(int32_t n) {
        return cache.Acquire(n, pool, make, [&] { return FlushAll(); });
    }
    bool FlushAll() {
        std::vector<TTestObject*> dirty;
        cache.CollectModified(dirty, [](const TTestObject&) { return flushAllowed; });
        for (TTestObject* o : dirty) o->SetModified(false);
        ++flushCalls;
        return !dirty.empty();
    }
    std::vector<int32_t> RecencyOrder() const {
        std::vector<int32_t> out;
        cache.ForEach([&](const TTestObject& o) { out.push_back(o.GetNumber()); });
        return out;
    }

    static inline bool flushAllowed = true;
    TTestPool pool;  // before the cache, so it outlives it
    TTestCache cache;
    int made = 0;
    int flushCalls = 0;
    std::function<std::unique_ptr<TTestObject>()> make = [this] {
        ++made;
        return std::make_unique<TTestObject>();
    };
    void SetUp() override { flushAllowed = true; }
};

TEST_F(ObjectCache, FindMovesToHeadAndRecyclesTheOldestCleanObject) {
    cache.SetCapacity(3);
    for (int32_t n : {1, 2, 3}) Take(n);
    EXPECT_EQ(RecencyOrder(), (std::vector<int32_t>{3, 2, 1}));
    EXPECT_EQ(cache.Find(1)->GetNumber(), 1);
    EXPECT_EQ(RecencyOrder(), (std::vector<int32_t>{1, 3, 2}));
    EXPECT_EQ(cache.Find(7), nullptr);

    cache.FindCached(2)->SetModified();  // oldest, but modified: 3 goes instead
    TTestObject* seven = Take(7);
    EXPECT_EQ(made, 3);
    EXPECT_EQ(cache.FindCached(3), nullptr);
    EXPECT_EQ(cache.FindCached(7), seven);
    // The modified object met on the way was parked, so that the next recycle does not
    // meet it again; the clean ones keep their order.
    EXPECT_EQ(RecencyOrder(), (std::vector<int32_t>{7, 1, 2}));
    EXPECT_EQ(cache.ParkedCount(), 1u);
    EXPECT_EQ(flushCalls, 0);
    // 1 is now the oldest object and clean: it goes next, with no walk.
    Take(8);
    EXPECT_EQ(cache.FindCached(1), nullptr);
    EXPECT_EQ(RecencyOrder(), (std::vector<int32_t>{8, 7, 2}));
    EXPECT_EQ(flushCalls, 0);
}

TEST_F(ObjectCache, FlushesWhenNothingIsCleanAndGrowsWhenFlushCannotHelp) {
    cache.SetCapacity(2);
    Take(1)->SetModified();
    Take(2)->AddRef();
    // 1 is modified and 2 in use: flush cleans 1, which is then recycled.
    Take(3);
    EXPECT_EQ(flushCalls, 1);
    EXPECT_EQ(cache.FindCached(1), nullptr);
    EXPECT_EQ(cache.Capacity(), 2u);

    // Everything modified or in use and writing not allowed (a transaction): grow.
    flushAllowed = false;
    cache.FindCached(3)->SetModified();
    Take(4);
    EXPECT_EQ(cache.Capacity(), 2u + TestTraits::kGrowStep);
    EXPECT_EQ(cache.Count(), 3u);
    EXPECT_NE(cache.FindCached(2), nullptr);
    EXPECT_NE(cache.FindCached(3), nullptr);
}

// Modified objects at the old end are met once and parked: the recycles after them take
// the clean objects in their order without meeting the modified ones again, and a flush
// brings them back at the old end, in their order, ahead of what was used since.
TEST_F(ObjectCache, ModifiedObjectsAreParkedOnceAndComeBackAfterAFlush) {
    constexpr int32_t kModified = 1000, kClean = 8;
    cache.SetCapacity(kModified + kClean);
    for (int32_t n = 1; n <= kModified; ++n) Take(n)->SetModified();
    for (int32_t n = kModified + 1; n <= kModified + kClean; ++n) Take(n);
    flushAllowed = false;
    int32_t next = kModified + kClean + 1;
    Take(next++);
    EXPECT_EQ(cache.ParkedCount(), size_t(kModified));
    EXPECT_EQ(cache.FindCached(kModified + 1), nullptr);  // the oldest clean one went
    // Each later recycle takes the oldest clean object, the one used longest ago.
    for (int i = 0; i < 10 * kClean; ++i) {
        const int32_t oldest = cache.Oldest()->GetNumber();
        Take(next++);
        ASSERT_EQ(cache.FindCached(oldest), nullptr);
        ASSERT_EQ(cache.ParkedCount(), size_t(kModified));
    }
    EXPECT_EQ(flushCalls, 0);
    EXPECT_EQ(cache.Count(), size_t(kModified + kClean));

    // An object in use at the old end is parked too, and is found among the parked ones
    // once it is released and nothing else is left.
    TTestObject* held = cache.Oldest();
    held->AddRef();
    for (TTestObject* o = cache.Newest(); o; o = TTestCache::Older(o))
        if (o != held) o->SetModified();
    Take(next++)->SetModified();  // nothing to recycle, nothing writable: the cache grows
    EXPECT_EQ(flushCalls, 1);
    held->Release();
    const int32_t heldNumber = held->GetNumber();
    ASSERT_TRUE(cache.Evict(pool, [&] { return FlushAll(); }));
    EXPECT_EQ(cache.FindCached(heldNumber), nullptr);
    EXPECT_EQ(flushCalls, 1);

    // Written, the parked objects come back oldest first.
    flushAllowed = true;
    ASSERT_TRUE(cache.Evict(pool, [&] { return FlushAll(); }));
    EXPECT_EQ(flushCalls, 2);
    EXPECT_EQ(cache.FindCached(1), nullptr);
    ASSERT_TRUE(cache.Evict(pool, [&] { return FlushAll(); }));
    EXPECT_EQ(cache.FindCached(2), nullptr);
    EXPECT_EQ(cache.Oldest()->GetNumber(), 3);
}

// A used object leaves the parked or retained list for the head of the recent list.
TEST_F(ObjectCache, AParkedObjectThatIsUsedIsRecentAgain) {
    cache.SetCapacity(3);
    Take(1)->SetModified();
    Take(2);
    Take(3);
    flushAllowed = false;
    Take(4);  // 1 parked, 2 recycled
    ASSERT_EQ(cache.ParkedCount(), 1u);
    TTestObject* one = cache.Find(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(cache.ParkedCount(), 0u);
    EXPECT_EQ(cache.Newest(), one);
    one->SetModified(false);
    Take(5);  // 3 is the oldest clean one, 1 now the newest
    EXPECT_EQ(cache.FindCached(3), nullptr);
    EXPECT_EQ(RecencyOrder(), (std::vector<int32_t>{5, 1, 4}));
}

TEST_F(ObjectCache, ACacheThatCanWriteNothingBackGrowsInProportion) {
    // Every object modified and nothing writable, as an exclusive table being loaded:
    // each failed search for a victim walks the whole cache, so the searches must stay
    // few however many objects come in.
    cache.SetCapacity(2);
    flushAllowed = false;
    constexpr int32_t kObjects = 100000;
    for (int32_t n = 1; n <= kObjects; ++n) Take(n)->SetModified();
    flushAllowed = true;
    EXPECT_EQ(cache.Count(), size_t(kObjects));
    EXPECT_LT(flushCalls, 100);
    EXPECT_LE(cache.Capacity(), size_t(kObjects) + kObjects / 8);
}

TEST_F(ObjectCache, TrimEvictsCleanObjectsIntoThePool) {
    cache.SetCapacity(10);
    for (int32_t n = 1; n <= 10; ++n) Take(n);
    cache.FindCached(1)->AddRef();
    cache.FindCached(2)->SetModified();
    flushAllowed = false;
    cache.Trim(1, pool, [&] { return FlushAll(); });
    // Only the held and the unwritable object stay.
    EXPECT_EQ(cache.Count(), 2u);
    EXPECT_EQ(cache.Capacity(), 2u);
    EXPECT_EQ(pool.SpareCount(), 4u);  // the pool keeps four, frees the rest
    Take(11);                          // capacity reached, nothing clean: grows, from the pool
    EXPECT_EQ(made, 10);
    cache.Clear(pool);
    EXPECT_TRUE(cache.Empty());
    EXPECT_EQ(cache.Newest(), nullptr);
}

TEST_F(ObjectCache, ModifiedObjectsComeSortedInRuns) {
    cache.SetCapacity(100);
    for (int32_t n : {9, 3, 5, 4, 12, 10, 1}) Take(n)->SetModified();
    cache.FindCached(10)->AddRef();  // in use: not written now
    std::vector<TTestObject*> dirty;
    cache.CollectModified(dirty, [](const TTestObject& o) { return o.GetNumber() != 1; });
    std::vector<std::vector<int32_t>> runs;
    TTestCache::ForEachRun(dirty, [&](std::span<TTestObject* const> run) {
        runs.emplace_back();
        for (auto* o : run) runs.back().push_back(o->GetNumber());
    });
    EXPECT_EQ(runs, (std::vector<std::vector<int32_t>>{{3, 4, 5}, {9}, {12}}));
}

// The hash must agree with a plain map through growth and backward-shift deletion.
TEST_F(ObjectCache, LargeCacheAgreesWithAMap) {
    cache.SetCapacity(1u << 20);
    std::map<int32_t, TTestObject*> model;
    std::mt19937 rng(5);
    for (int step = 0; step < 40000; ++step) {
        const int32_t n = int32_t(rng() % 5000) + 1;
        if (auto it = model.find(n); it != model.end()) {
            ASSERT_EQ(cache.Find(n), it->second);
            if (rng() % 2) {
                pool.Put(cache.Remove(it->second));
                model.erase(it);
            }
        } else {
            ASSERT_EQ(cache.Find(n), nullptr);
            model[n] = Take(n);
        }
    }
    EXPECT_EQ(cache.Count(), model.size());
    size_t listed = 0;
    cache.ForEach([&](const TTestObject& o) {
        ++listed;
        EXPECT_EQ(model.at(o.GetNumber()), &o);
    });
    EXPECT_EQ(listed, model.size());
}

// Room reserved ahead takes that many objects without another rehash: the objects cached
// before stay found, and a smaller reservation later gives nothing back.
TEST_F(ObjectCache, ReservedRoomTakesThatManyObjectsWithoutGrowingTheTable) {
    cache.SetCapacity(1u << 20);
    for (int32_t n = 1; n <= 100; ++n) Take(n);
    const size_t before = cache.TableBytes();
    cache.Reserve(5000);
    const size_t reserved = cache.TableBytes();
    EXPECT_GT(reserved, before);
    for (int32_t n = 101; n <= 5000; ++n) Take(n);
    EXPECT_EQ(cache.TableBytes(), reserved);
    cache.Reserve(10);
    EXPECT_EQ(cache.TableBytes(), reserved);
    for (int32_t n = 1; n <= 5000; ++n) ASSERT_NE(cache.FindCached(n), nullptr) << n;
    EXPECT_EQ(cache.FindCached(5001), nullptr);
}

// Objects the traits retain (here those with a payload) go only when nothing else can:
// after every other clean object, after a flush, and never all of the cache's room.
struct TRetainTraits : TestTraits {
    static bool Retain(const TTestObject& o) noexcept { return o.Payload != 0; }
};

TEST(ObjectCacheRetain, RetainedObjectsGoAfterTheOthersAndAfterAFlush) {
    TObjectCache<TTestObject, TRetainTraits> cache;
    TTestPool pool;
    int flushes = 0;
    bool writable = true;
    const auto make = [] { return std::make_unique<TTestObject>(); };
    const auto flush = [&] {
        ++flushes;
        if (!writable) return false;
        bool wrote = false;
        cache.ForEach([&](TTestObject& o) {
            wrote = wrote || o.IsModified();
            o.SetModified(false);
        });
        return wrote;
    };
    const auto take = [&](int32_t n) { return cache.Acquire(n, pool, make, flush); };
    cache.SetCapacity(4);
    take(1)->Payload = 1;  // retained, and the oldest
    take(2)->Payload = 1;
    take(3)->Payload = 0;
    take(4)->Payload = 0;
    // The unretained objects go first, oldest first, though the retained are older.
    take(5)->Payload = 0;
    EXPECT_EQ(cache.FindCached(3), nullptr);
    take(6)->Payload = 0;
    EXPECT_EQ(cache.FindCached(4), nullptr);
    EXPECT_EQ(flushes, 0);
    // The unretained ones modified: a flush cleans them before a retained one goes.
    cache.FindCached(5)->SetModified();
    cache.FindCached(6)->SetModified();
    take(7)->Payload = 0;
    EXPECT_EQ(flushes, 1);
    EXPECT_NE(cache.FindCached(1), nullptr);
    EXPECT_NE(cache.FindCached(2), nullptr);
    EXPECT_EQ(cache.FindCached(5), nullptr);
    // Nothing else clean and nothing to write: the least recently used retained one goes
    // rather than the cache growing.
    writable = false;
    cache.FindCached(6)->SetModified();
    cache.FindCached(7)->SetModified();
    take(8);
    EXPECT_EQ(cache.Count(), 4u);
    EXPECT_EQ(cache.FindCached(1), nullptr);
    EXPECT_NE(cache.FindCached(2), nullptr);
}

TEST(ObjectCacheRetain, ACacheOfRetainedObjectsStillTakesOthersWithoutGrowing) {
    TObjectCache<TTestObject, TRetainTraits> cache;
    TTestPool pool;
    const auto make = [] { return std::make_unique<TTestObject>(); };
    const auto flush = [] { return false; };
    constexpr int32_t kObjects = 64;
    cache.SetCapacity(kObjects);
    for (int32_t n = 1; n <= 10 * kObjects; ++n) cache.Acquire(n, pool, make, flush)->Payload = 1;
    ASSERT_EQ(cache.Count(), size_t(kObjects));
    ASSERT_EQ(cache.Capacity(), size_t(kObjects));
    // Others come in among them, and mostly take each other's room.
    for (int32_t n = 100000; n < 100000 + 10 * kObjects; ++n)
        cache.Acquire(n, pool, make, flush)->Payload = 0;
    EXPECT_EQ(cache.Count(), size_t(kObjects));
    EXPECT_EQ(cache.Capacity(), size_t(kObjects));
    EXPECT_NE(cache.FindCached(100000 + 10 * kObjects - 1), nullptr);
    int retained = 0;
    cache.ForEach([&](const TTestObject& o) { retained += o.Payload; });
    EXPECT_GE(retained, kObjects - kObjects / 8);
    EXPECT_LT(retained, kObjects);
}

struct TUnparkTraits : TestTraits {
    static constexpr bool kUnparksWritten = true;
};

// A writer that unparks what it writes: the victims after a write are the objects it
// wrote, oldest first, found without a look through the parked list; that list is looked
// through only once the writer has been asked, and still gives up an object released
// since it was parked rather than the cache growing.
TEST(ObjectCacheUnpark, WrittenObjectsAreTheNextVictimsAndReleasedOnesAreStillFound) {
    TObjectCache<TTestObject, TUnparkTraits> cache;
    TTestPool pool;
    const auto make = [] { return std::make_unique<TTestObject>(); };
    int flushes = 0;
    size_t writeCount = 2;
    // Writes the oldest modified objects, as a cache's writer writes its victims.
    const auto flush = [&] {
        ++flushes;
        std::vector<TTestObject*> written;
        cache.ForEachOldestFirst([&](TTestObject& o) {
            if (written.size() >= writeCount) return false;
            if (o.IsModified() && !o.InUse()) written.push_back(&o);
            return true;
        });
        // The newest first: each goes to the old end, so the oldest ends there.
        for (auto o = written.rbegin(); o != written.rend(); ++o) {
            (*o)->SetModified(false);
            cache.Unpark(*o);
        }
        return !written.empty();
    };
    constexpr int32_t kObjects = 100;
    cache.SetCapacity(kObjects);
    for (int32_t n = 1; n <= kObjects; ++n) cache.Acquire(n, pool, make, flush)->SetModified();
    // Every object modified: the first victims are the two oldest, written.
    cache.Acquire(kObjects + 1, pool, make, flush)->SetModified();
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(cache.FindCached(1), nullptr);
    EXPECT_NE(cache.FindCached(2), nullptr);
    cache.Acquire(kObjects + 2, pool, make, flush)->SetModified();
    EXPECT_EQ(flushes, 1);  // the second written one, taken without a write
    EXPECT_EQ(cache.FindCached(2), nullptr);
    EXPECT_EQ(cache.Count(), size_t(kObjects));

    // One parked object in use, then released; the writer writes nothing more.
    TTestObject* held = cache.FindCached(50);
    cache.Unpark(held);  // modified: stays parked
    held->AddRef();
    held->SetModified(false);
    cache.Unpark(held);  // in use: stays parked
    held->Release();
    writeCount = 0;
    cache.Acquire(kObjects + 3, pool, make, flush);
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(cache.FindCached(50), nullptr);
    EXPECT_EQ(cache.Count(), size_t(kObjects));
}

TEST_F(ObjectCache, CachingOneNumberTwiceIsCorruption) {
    cache.SetCapacity(4);
    Take(1);
    try {
        Take(1);
        FAIL();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_FILECORRUPT);
    }
}

#ifndef NDEBUG
using ObjectCacheDeathTest = ObjectCache;

// A release without its hold is a programming fault: left alone it would let the next
// recycle take an object someone still reads.
TEST_F(ObjectCacheDeathTest, AReleaseWithoutItsHoldStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cache.SetCapacity(4);
    TTestObject* held = Take(1);
    held->AddRef();
    held->Release();
    EXPECT_DEATH(held->Release(), "invariant failed: useCount_ > 0");
}
#endif

}  // namespace
}  // namespace ostrim
