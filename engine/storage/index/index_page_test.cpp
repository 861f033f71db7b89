#include "index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "index_page_testing.h"
#include "index_tree_testing.h"
#include "little_endian.h"

namespace ostrim::testkit {
namespace {

using Bytes = std::vector<uint8_t>;

// A key of K bytes: the given bytes, then zeros.
Bytes Key(uint16_t k, Bytes head) {
    head.resize(k, 0);
    return head;
}

// An 8-byte key that sorts as the number.
Bytes NumberKey(uint32_t n) {
    return {0, 0, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// A page of a one-page index holding the keys in order, record numbers 1, 2, ...
struct TLeafFixture {
    explicit TLeafFixture(TLayout layout, const std::vector<Bytes>& keys, bool scrambled = false)
        : store(layout, scrambled), cursor(store) {
        store.AllocatePage(cursor, raw);
        raw->SetPageType(kPageRootLeaf);
        int p = 0;
        for (const Bytes& k : keys) {
            raw->InsertEntry(k.data(), p);
            raw->SetEntryPointer(p, p);
        }
        raw->UpdateCompression();
        store.SetRootPage(layout.Slot, raw->PageNumber());
        store.ReleasePage(raw);
    }
    Bytes Image() {
        Bytes image(kIndexPageSize);
        raw->SaveToBuffer(image.data());
        return image;
    }
    TMemoryStore store;
    TTestCursor cursor;
    TPage* raw = nullptr;
};

struct TWorkedExample {
    uint8_t Mode;
    Bytes Packed;
    uint16_t Used;
};

class TWorkedExampleTest : public ::testing::TestWithParam<TWorkedExample> {};

TEST_P(TWorkedExampleTest, PacksToTheExactBytesAndBack) {
    const TWorkedExample& ex = GetParam();
    const Bytes k1 = {0x41, 0x42, 0x43, 0x44, 0, 0, 0, 0};
    const Bytes k2 = {0x41, 0x42, 0x43, 0x45, 0x46, 0, 0, 0};
    TLeafFixture f({.KeySize = 8, .Unique = true, .Compression = ex.Mode}, {k1, k2});
    f.raw->SetEntryPointer(1, 7);
    f.raw->SetEntryPointer(2, 9);
    const Bytes image = f.Image();
    EXPECT_EQ(image[0], kPageRootLeaf);
    EXPECT_EQ(image[1] | image[2] << 8, 2);
    EXPECT_EQ(image[11] | image[12] << 8, ex.Used);
    EXPECT_EQ(Bytes(image.begin() + 13, image.begin() + 13 + ex.Packed.size()), ex.Packed);
    for (size_t i = 13 + ex.Packed.size(); i < kIndexPageSize; ++i) ASSERT_EQ(image[i], 0) << i;

    Bytes copy = image;
    TPage loaded(f.store);
    loaded.SetPageNumber(1);
    loaded.SetKeyLayout(1, 8, false, true, false, ex.Mode);
    loaded.LoadFromBuffer(copy.data(), false);
    ASSERT_EQ(loaded.KeyCount(), 2);
    EXPECT_EQ(Bytes(loaded.GetEntry(1), loaded.GetEntry(1) + 8), k1);
    EXPECT_EQ(Bytes(loaded.GetEntry(2), loaded.GetEntry(2) + 8), k2);
    EXPECT_EQ(loaded.GetEntryPointer(1), 7);
    EXPECT_EQ(loaded.GetEntryPointer(2), 9);
    EXPECT_FALSE(loaded.IsModified());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TWorkedExampleTest,
    ::testing::Values(
        TWorkedExample{0,
                       {0x41, 0x42, 0x43, 0x44, 0,    0, 0, 0, 7, 0, 0, 0,
                        0x41, 0x42, 0x43, 0x45, 0x46, 0, 0, 0, 9, 0, 0, 0},
                       0},
        TWorkedExample{
            1,
            {0, 0x41, 0x42, 0x43, 0x44, 0, 0, 0, 0, 7, 0, 0, 0, 3, 0x45, 0x46, 0, 0, 0, 9, 0, 0, 0},
            23},
        TWorkedExample{
            2,
            {4, 0x41, 0x42, 0x43, 0x44, 7, 0, 0, 0, 3, 0x41, 0x42, 0x43, 0x45, 0x46, 9, 0, 0, 0},
            19},
        TWorkedExample{
            3, {0, 4, 0x41, 0x42, 0x43, 0x44, 7, 0, 0, 0, 3, 3, 0x45, 0x46, 9, 0, 0, 0}, 18}));

struct TPackCase {
    const char* Name;
    TLayout Layout;
    std::vector<Bytes> Keys;
    std::vector<std::pair<uint8_t, uint8_t>> SharedAndZeros;
    size_t Used;
};

class TPackCaseTest : public ::testing::TestWithParam<TPackCase> {};

// D and T at their limits, and the unique-id suffix that stays whole.
TEST_P(TPackCaseTest, CountsAndRoundTrip) {
    const TPackCase& c = GetParam();
    TLeafFixture f(c.Layout, c.Keys);
    for (size_t i = 0; i < c.Keys.size(); ++i) {
        EXPECT_EQ(f.raw->GetEntryShared(int(i + 1)), c.SharedAndZeros[i].first) << i;
        EXPECT_EQ(f.raw->GetEntryZeros(int(i + 1)), c.SharedAndZeros[i].second) << i;
    }
    EXPECT_EQ(f.raw->UsedBytes(), c.Used);
    Bytes image = f.Image();
    TPage loaded(f.store);
    loaded.SetKeyLayout(1, c.Layout.KeySize, false, c.Layout.Unique, false, c.Layout.Compression);
    loaded.LoadFromBuffer(image.data(), false);
    ASSERT_EQ(loaded.KeyCount(), int(c.Keys.size()));
    for (size_t i = 0; i < c.Keys.size(); ++i)
        EXPECT_EQ(
            Bytes(loaded.GetEntry(int(i + 1)), loaded.GetEntry(int(i + 1)) + c.Layout.KeySize),
            c.Keys[i]);
}

Bytes Repeated(size_t n, uint8_t b, size_t k, Bytes tail = {}) {
    Bytes key(n, b);
    key.insert(key.end(), tail.begin(), tail.end());
    key.resize(k, 0);
    return key;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TPackCaseTest,
    ::testing::Values(TPackCase{"AllZeroKeyStoresNoKeyBytes",
                                {.KeySize = 8, .Unique = true, .Compression = 2},
                                {Bytes(8, 0)},
                                {{0, 8}},
                                5},
                      TPackCase{"ZerosCappedAt254",
                                {.KeySize = 300, .Unique = true, .Compression = 2},
                                {Bytes(300, 0)},
                                {{0, 254}},
                                300 - 254 + 5},
                      TPackCase{"SharedPrefixCappedAt254",
                                {.KeySize = 310, .Unique = true, .Compression = 1},
                                {Repeated(300, 'x', 310, {'a'}), Repeated(300, 'x', 310, {'b'})},
                                {{0, 0}, {254, 0}},
                                (310 + 5) + (310 - 254 + 5)},
                      TPackCase{"SuffixKeptWholeAfterZeros",
                                {.KeySize = 12, .Unique = false, .Compression = 2},
                                {{1, 0x41, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 5}},
                                {{0, 6}},
                                12 - 6 + 5},
                      TPackCase{"BothModesZerosBeforeSuffix",
                                {.KeySize = 12, .Unique = false, .Compression = 3},
                                {{1, 0x41, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 5},
                                 {1, 0x41, 0x42, 0, 0, 0, 0, 0, 0x80, 0, 0, 6}},
                                {{0, 6}, {2, 5}},
                                (12 - 6 + 6) + (12 - 2 - 5 + 6)},
                      TPackCase{"NoZerosCountedInsideTheSuffix",
                                {.KeySize = 12, .Unique = false, .Compression = 3},
                                {{1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0, 0, 0},
                                 {1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0, 1, 0}},
                                {{0, 0}, {10, 0}},
                                (12 + 6) + (12 - 10 + 6)}),
    [](const auto& info) { return std::string(info.param.Name); });

// Short keys unpack through moves of a whole word: a leaf filled to its page, its image
// ending where its buffer ends, comes back entry for entry as the page packed it, for key
// sizes on both sides of that path, suffixes, shared prefixes and trailing zeros; a damaged
// last entry leaves the block zeroed.
TEST(IndexPage, ShortKeysUnpackFromAFullPageThatEndsItsBuffer) {
    for (const uint16_t k : {3, 4, 5, 6, 7, 8, 9}) {
        for (const bool unique : {true, false}) {
            if (!unique && k < 5) continue;
            for (uint8_t mode = kCompressDuplicates; mode <= kCompressBoth; ++mode) {
                SCOPED_TRACE(testing::Message()
                             << "key " << k << (unique ? " unique" : "") << " mode " << int(mode));
                TLayout layout{.KeySize = k, .Unique = unique, .Compression = mode};
                TMemoryStore store(layout);
                TTestCursor cursor(store);
                TPage* page = nullptr;
                store.AllocatePage(cursor, page);
                page->SetPageType(kPageRootLeaf);
                // Keys ascending in steps that change one to all of their bytes, with
                // zero bytes at their ends now and then. The number fills the body's last
                // eight bytes at the most; past the largest it holds, the suffixes keep the
                // keys ascending.
                const uint32_t body = unique ? k : k - 4u;
                const uint32_t wide = std::min(body, 8u);
                const uint64_t most = wide == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * wide)) - 1;
                const TLeafKeyShape shape{k, unique, mode};
                size_t used = 0;
                uint64_t value = 0x0102;
                uint32_t n = 0;
                for (;; ++n) {
                    value += n % 7 == 0 ? (uint64_t(1) << (8 * (n % wide))) : 1 + n % 3;
                    Bytes key(k, 0);
                    for (uint32_t b = 0; b < wide; ++b)
                        key[body - 1 - b] = uint8_t(std::min(value, most) >> (8 * b));
                    if (n % 5 == 0) key[body - 1] = 0;
                    for (uint32_t b = 0; !unique && b < 4; ++b)
                        key[body + b] = uint8_t((0x80000000u | n) >> (24 - 8 * b));
                    int at = page->KeyCount();
                    const uint8_t* prior = at > 0 ? page->GetEntry(at) : nullptr;
                    if (prior && std::memcmp(prior, key.data(), k) >= 0) continue;
                    uint8_t d = 0, t = 0;
                    ComputeLeafCompression(shape, prior, key.data(), d, t);
                    if (used + PackedLeafEntrySize(shape, d, t) > kPageEntryBytes) break;
                    used += PackedLeafEntrySize(shape, d, t);
                    page->InsertEntry(key.data(), at);
                    page->SetEntryPointer(at, int32_t(0x01020304 + n));
                }
                page->UpdateCompression();
                ASSERT_EQ(page->UsedBytes(), used);
                Bytes full(kIndexPageSize);
                page->SaveToBuffer(full.data());
                // Full: the largest entry more would not fit.
                ASSERT_GT(used + k + 6, kPageEntryBytes);
                Bytes image(full.begin(), full.begin() + kPageHeaderSize + used);
                TPage loaded(store);
                loaded.SetPageNumber(page->PageNumber());
                loaded.SetKeyLayout(1, k, false, unique, false, mode);
                loaded.LoadFromBuffer(image.data(), false);
                ASSERT_EQ(loaded.KeyCount(), page->KeyCount());
                for (int i = 1; i <= page->KeyCount(); ++i) {
                    ASSERT_EQ(std::memcmp(loaded.GetEntry(i), page->GetEntry(i), k), 0) << i;
                    ASSERT_EQ(loaded.GetEntryPointer(i), page->GetEntryPointer(i)) << i;
                    ASSERT_EQ(loaded.GetEntryShared(i), page->GetEntryShared(i)) << i;
                    ASSERT_EQ(loaded.GetEntryZeros(i), page->GetEntryZeros(i)) << i;
                }
                for (size_t b = size_t(loaded.KeyCount()) * loaded.Stride();
                     b < loaded.EntryBlockBytes(); ++b)
                    ASSERT_EQ(loaded.GetData()[b], 0) << b;

                // The last entry's first byte (D, or T without shared prefixes) counts more
                // bytes than a key holds.
                const int count = page->KeyCount();
                const size_t lastBytes = PackedLeafEntrySize(shape, page->GetEntryShared(count),
                                                             page->GetEntryZeros(count));
                Bytes damaged = image;
                damaged[kPageHeaderSize + used - lastBytes] = uint8_t(k + 1);
                TPage broken(store);
                broken.SetPageNumber(page->PageNumber());
                broken.SetKeyLayout(1, k, false, unique, false, mode);
                EXPECT_EQ(ErrorCodeOf([&] { broken.LoadFromBuffer(damaged.data(), false); }),
                          OSTRIM_INDEXCORRUPT);
                for (size_t b = 0; b < broken.EntryBlockBytes(); ++b)
                    ASSERT_EQ(broken.GetData()[b], 0) << b;
                store.ReleasePage(page);
            }
        }
    }
}

// ---- searches ----

class TSearchTest : public ::testing::Test {
  protected:
    TSearchTest()
        : f({.KeySize = 8, .Compression = 0}, {NumberKey(10), NumberKey(20), NumberKey(30)}) {}
    TPage& Page() { return *f.raw; }
    TLeafFixture f;
};

TEST_F(TSearchTest, PositionsFollowTheirRules) {
    struct TCase {
        uint32_t Probe;
        int FindKey;
        bool Found;
        int Insert;
        int KeyPosition;
        int CountedFirstNotBelow;
        int Seek;
        int OrPrior;
    };
    const TCase cases[] = {
        {5, 1, false, 0, 1, 1, 1, 1}, {10, 1, true, 1, 1, 1, 1, 1},  {15, 1, false, 1, 1, 2, 2, 1},
        {30, 3, true, 3, 3, 3, 3, 3}, {35, 3, false, 3, 3, 3, 3, 3},
    };
    for (const TCase& c : cases) {
        const Bytes key = NumberKey(c.Probe);
        int p = -1;
        EXPECT_EQ(Page().FindKey(f.cursor, key.data(), p), c.Found) << c.Probe;
        EXPECT_EQ(p, c.FindKey) << c.Probe;
        Page().FindInsertPosition(f.cursor, key.data(), p);
        EXPECT_EQ(p, c.Insert) << c.Probe;
        Page().FindKeyPosition(f.cursor, key.data(), p);
        EXPECT_EQ(p, c.KeyPosition) << c.Probe;
        int32_t ordinal = 1;
        EXPECT_EQ(Page().FindKeyCounted(f.cursor, key.data(), true, p, ordinal), c.Found);
        EXPECT_EQ(p, c.CountedFirstNotBelow) << c.Probe;
        EXPECT_EQ(ordinal, p) << c.Probe;
        ordinal = 1;
        Page().SeekKeyCounted(f.cursor, ordinal, key.data(), p);
        EXPECT_EQ(p, c.Seek) << c.Probe;
        EXPECT_EQ(ordinal, p);
        ordinal = 1;
        Page().FindKeyOrPriorCounted(f.cursor, ordinal, key.data(), p);
        EXPECT_EQ(p, c.OrPrior) << c.Probe;
        EXPECT_EQ(ordinal, p);
    }
    int32_t ordinal = 7;
    int p = 0;
    Page().GetFirstPositionCounted(ordinal, p);
    EXPECT_EQ(p, 1);
    EXPECT_EQ(ordinal, 1);
    Page().GetLastPositionCounted(ordinal, p);
    EXPECT_EQ(p, 3);
    EXPECT_EQ(ordinal, 3);
}

TEST(TNearLastSearchTest, EndsWhereTheSearchEndsFromAnyEarlierEnd) {
    // Every probe after every other: the place the search before left ends in the
    // window tried first, before it, past it, or past the last entry.
    std::vector<Bytes> keys;
    for (uint32_t n = 10; n <= 100; n += 10) keys.push_back(NumberKey(n));
    TLeafFixture f({.KeySize = 8, .Compression = 0}, keys);
    std::vector<uint32_t> probes;
    for (uint32_t n = 5; n <= 105; n += 5) probes.push_back(n);
    // Compared inline over the bytes, and through the cursor; the search before that one
    // ended near it or far from it (the tries then left out).
    for (const TKeyOrder order : {TKeyOrder::Bytes, TKeyOrder::Custom}) {
        TTestCursor cursor(f.store, order);
        for (uint32_t before : probes) {
            for (uint32_t probe : probes) {
                int p = -1;
                const Bytes far = NumberKey(before > 50 ? 5 : 105);
                f.raw->FindKeyPositionNearLast(cursor, far.data(), p);
                if (probe % 10 == 0)
                    f.raw->FindKeyPositionNearLast(cursor, NumberKey(before).data(), p);
                f.raw->FindKeyPositionNearLast(cursor, NumberKey(before).data(), p);
                const Bytes key = NumberKey(probe);
                int expected = -1;
                f.raw->FindKeyPosition(cursor, key.data(), expected);
                f.raw->FindKeyPositionNearLast(cursor, key.data(), p);
                EXPECT_EQ(p, expected) << int(order) << ": " << before << " then " << probe;
            }
        }
    }
}

TEST_F(TSearchTest, InRangeScan) {
    struct TCase {
        uint32_t Probe, End;
        bool StopAtAbove;
        int Position;
        int32_t Ordinal;
        bool Result;
    };
    const TCase cases[] = {
        {20, 99, false, 2, 2, true},   // equal entry
        {99, 99, false, 3, 3, false},  // still below at the last entry
        {15, 99, true, 2, 2, false},   // first entry above, kept
        {15, 99, false, 1, 1, false},  // first entry above, one back
        {25, 15, false, 1, 1, false},  // above the end key, one back
    };
    for (const TCase& c : cases) {
        const Bytes key = NumberKey(c.Probe), end = NumberKey(c.End);
        int p = 0;
        int32_t ordinal = 1;
        EXPECT_EQ(
            Page().FindKeyInRange(f.cursor, key.data(), c.StopAtAbove, p, ordinal, end.data()),
            c.Result)
            << c.Probe;
        EXPECT_EQ(p, c.Position) << c.Probe;
        EXPECT_EQ(ordinal, c.Ordinal) << c.Probe;
    }
}

struct TCollect {
    std::vector<int32_t> Records;
    void Include(int32_t n) { Records.push_back(n); }
};

TEST_F(TSearchTest, RecordsIntoBitmap) {
    TCollect all;
    int p = 2;
    EXPECT_TRUE(Page().AddRecordsToBitmap(f.cursor, NumberKey(99).data(), p, all));
    EXPECT_EQ(all.Records, (std::vector<int32_t>{2, 3}));
    TCollect some;
    p = 1;
    EXPECT_FALSE(Page().AddRecordsToBitmap(f.cursor, NumberKey(25).data(), p, some));
    EXPECT_EQ(some.Records, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(p, 3);
}

TEST_F(TSearchTest, ConsecutiveRecords) {
    // Records are 1, 2, 3 in key order.
    EXPECT_EQ(Page().CountConsecutiveRecords(10, 1, 1), 3);
    EXPECT_EQ(Page().CountConsecutiveRecords(2, 1, 1), 2);
    EXPECT_EQ(Page().CountConsecutiveRecords(10, -1, 3), 3);
    Page().SetEntryPointer(2, 7);
    EXPECT_EQ(Page().CountConsecutiveRecords(10, 1, 1), 1);
    EXPECT_EQ(Page().CountConsecutiveRecords(10, 1, 2), 1);
}

TEST(IndexPage, SearchOnAnEmptyPageIsCorrupt) {
    TMemoryStore store({});
    TTestCursor cursor(store);
    TPage page(store);
    page.SetKeyLayout(1, 8, false, true, false, 0);
    page.SetPageType(kPageRootLeaf);
    int p = 0;
    int32_t ordinal = 0;
    const Bytes key = NumberKey(1);
    EXPECT_EQ(ErrorCodeOf([&] { page.FindKey(cursor, key.data(), p); }), OSTRIM_INDEXCORRUPT);
    EXPECT_EQ(ErrorCodeOf([&] { page.GetLastPositionCounted(ordinal, p); }), OSTRIM_INDEXCORRUPT);
}

// ---- tree edits ----

Bytes BigKey(uint8_t n) {
    return Key(500, {1, n});
}

// Keys 1..9 of 500 bytes, the fifth last: the ninth key lands inside the full root leaf
// (eight keys), which splits evenly into 5 and 4 keys under a new root.
void InsertNineSplitEvenly(TTestCursor& cursor) {
    for (uint8_t i : {1, 2, 3, 4, 6, 7, 8, 9, 5}) cursor.InsertKey(BigKey(i).data(), i);
}

TEST(IndexPage, NodeCapacityAndSplitHalves) {
    TMemoryStore store({.KeySize = 500});
    TTestCursor cursor(store);
    TPage node(store);
    node.SetKeyLayout(1, 500, false, true, false, 0);
    node.SetPageType(kPageNode);
    EXPECT_EQ(node.GetMaxKeys(), 8);
    // Nine keys into a root leaf of the same capacity: 5 stay, 4 move, a root above.
    InsertNineSplitEvenly(cursor);
    TPage& root = store.Page(store.Root());
    ASSERT_EQ(root.PageType(), kPageRootNode);
    ASSERT_EQ(root.KeyCount(), 2);
    TPage& left = store.Page(root.GetEntryPointer(1));
    TPage& right = store.Page(root.GetEntryPointer(2));
    EXPECT_EQ(left.KeyCount(), 5);
    EXPECT_EQ(right.KeyCount(), 4);
    EXPECT_EQ(left.PageType(), kPageLeaf);
    EXPECT_EQ(left.NextPage(), right.PageNumber());
    EXPECT_EQ(right.PriorPage(), left.PageNumber());
    EXPECT_EQ(root.GetEntryKeyCount(1), 5);
    EXPECT_EQ(root.GetEntryKeyCount(2), 4);
    EXPECT_EQ(cursor.Path().GetPathLevelValue(), 2);
}

TEST(IndexPage, UnderfullLeafBalancesThenMergesAndTheRootCollapses) {
    TMemoryStore store({.KeySize = 500});
    TTestCursor cursor(store);
    InsertNineSplitEvenly(cursor);
    const int32_t rootNumber = store.Root();
    const int32_t leftNumber = store.Page(rootNumber).GetEntryPointer(1);
    const int32_t rightNumber = store.Page(rootNumber).GetEntryPointer(2);
    // Right leaf 4 -> 3, below 8 div 2; 3 + 5 is not below 8: balance to 4 and 4.
    cursor.RemoveKey(BigKey(9).data());
    EXPECT_EQ(store.Page(leftNumber).KeyCount(), 4);
    EXPECT_EQ(store.Page(rightNumber).KeyCount(), 4);
    EXPECT_EQ(std::memcmp(store.Page(rootNumber).GetEntry(2), BigKey(5).data(), 500), 0);
    EXPECT_EQ(store.Page(rootNumber).GetEntryKeyCount(1), 4);
    // 4 -> 3 again; 3 + 4 is below 8: merge into the prior, the root is left with one child
    // and hands the root to it.
    cursor.RemoveKey(BigKey(8).data());
    EXPECT_EQ(store.Root(), leftNumber);
    EXPECT_EQ(store.Page(leftNumber).PageType(), kPageRootLeaf);
    EXPECT_EQ(store.Page(leftNumber).KeyCount(), 7);
    EXPECT_EQ(store.Page(leftNumber).NextPage(), 0);
    // Freed: the right leaf, then the old root, which heads the chain.
    EXPECT_EQ(store.FreeHead(), rootNumber);
    EXPECT_EQ(store.Page(rootNumber).NextPage(), rightNumber);
    for (uint8_t i = 1; i <= 7; ++i) cursor.RemoveKey(BigKey(i).data());
    EXPECT_EQ(store.Root(), 0);
    EXPECT_EQ(store.FreeHead(), leftNumber);
}

TEST(IndexPage, PackedLeafIsNeverMergedOnlyUnlinkedWhenEmpty) {
    TMemoryStore store({.KeySize = 8, .Compression = kCompressBoth});
    TTestCursor cursor(store);
    uint32_t n = 0;
    // Until the root has three leaves (inserts reserve their split pages ahead, so the
    // page count says nothing of how many are in use).
    const auto rootLeaves = [&] {
        return store.Root() != 0 && store.Page(store.Root()).IsNode()
                   ? store.Page(store.Root()).KeyCount()
                   : 0;
    };
    while (rootLeaves() < 3) cursor.InsertKey(NumberKey(++n * 1000).data(), 1);
    const TPage& root = store.Page(store.Root());
    ASSERT_GE(root.KeyCount(), 3);
    const int32_t middle = root.GetEntryPointer(2);
    const int32_t before = store.Page(middle).PriorPage();
    const int32_t after = store.Page(middle).NextPage();
    std::vector<Bytes> keys;
    for (int i = 1; i <= store.Page(middle).KeyCount(); ++i)
        keys.emplace_back(store.Page(middle).GetEntry(i), store.Page(middle).GetEntry(i) + 8);
    for (size_t i = 1; i < keys.size(); ++i) cursor.RemoveKey(keys[i].data());
    EXPECT_EQ(store.Page(middle).KeyCount(), 1);
    EXPECT_EQ(store.Page(store.Root()).GetEntryPointer(2), middle);
    cursor.RemoveKey(keys[0].data());
    EXPECT_TRUE(store.Page(middle).IsFree());
    EXPECT_EQ(store.FreeHead(), middle);
    EXPECT_EQ(store.Page(before).NextPage(), after);
    EXPECT_EQ(store.Page(after).PriorPage(), before);
}

TEST(IndexPage, RootSplitBelowTheFirstLevelMeansTableFull) {
    TMemoryStore store({.KeySize = 500});
    TTestCursor cursor(store);
    for (uint8_t i = 1; i <= 8; ++i) cursor.InsertKey(BigKey(i).data(), i);
    TPage* root = nullptr;
    bool reloaded = false;
    store.GetRootPage(cursor, root, reloaded);
    TPageHold hold(store, root);
    cursor.Path().Reset();
    cursor.Path().PushPathLevel();
    cursor.Path().SetPathLevelValue(8);
    EXPECT_EQ(ErrorCodeOf([&] { root->InsertKey(cursor, BigKey(9).data(), 9, 0); }),
              OSTRIM_TABLEFULL);
}

// A page whose parent lists it as its only child cannot be balanced or merged.
TEST(IndexPage, OnlyChildIsCorruptNotACrash) {
    TMemoryStore store({.KeySize = 500});
    TTestCursor cursor(store);
    InsertNineSplitEvenly(cursor);
    TPage& root = store.Page(store.Root());
    int p = 2;
    root.DeleteEntry(p);  // damage: the right leaf is gone from the root
    root.SetEntryKeyCount(1, 5);
    cursor.RemoveKey(BigKey(1).data());  // 5 -> 4 keys: no neighbour needed yet
    EXPECT_EQ(ErrorCodeOf([&] { cursor.RemoveKey(BigKey(2).data()); }), OSTRIM_INDEXCORRUPT);
    for (int32_t n = 1; n <= store.PageCount(); ++n) EXPECT_EQ(store.Page(n).UseCount(), 0);
    EXPECT_EQ(cursor.Path().GetLevel(), 2);
}

// Key counts a page holds in memory (taken from a file, or grown by inserts) never make an
// ordinal overflow: counting, a counted descent and an insert that would pass the most keys
// an index counts raise 8965. Two leaves of 5 and 4 keys under a root; the first count is
// set to the case's value.
TEST(IndexPage, KeyCountsNoIndexCanHoldAreCorrupt) {
    const struct {
        const char* Name;
        int32_t FirstCount;
        uint16_t Total, Last, Descent, Insert;
    } cases[] = {
        {"sound", 5, 0, 0, 0, 0},
        {"at the most", kMaxIndexKeys - 4, 0, 0, 0, OSTRIM_INDEXCORRUPT},
        {"sum past the most", kMaxIndexKeys - 3, OSTRIM_INDEXCORRUPT, 0, 0, OSTRIM_INDEXCORRUPT},
        {"largest count", INT32_MAX, OSTRIM_INDEXCORRUPT, OSTRIM_INDEXCORRUPT, OSTRIM_INDEXCORRUPT,
         OSTRIM_INDEXCORRUPT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryStore store({.KeySize = 500});
        TTestCursor cursor(store);
        InsertNineSplitEvenly(cursor);
        TPage& root = store.Page(store.Root());
        ASSERT_EQ(root.KeyCount(), 2);
        ASSERT_EQ(root.GetEntryKeyCount(2), 4);
        root.SetEntryKeyCount(1, c.FirstCount);
        EXPECT_EQ(ErrorCodeOf([&] { root.GetTotalKeyCount(); }), c.Total);
        int32_t ordinal = 1;
        int p = 0;
        EXPECT_EQ(ErrorCodeOf([&] { root.GetLastPositionCounted(ordinal, p); }), c.Last);
        int32_t found = 0;
        EXPECT_EQ(ErrorCodeOf([&] {
                      found = cursor.CountedDescent(
                          BigKey(8).data(),
                          [&](TPage& page, const uint8_t* key, int& at, int32_t& n) {
                              page.SeekKeyCounted(cursor, n, key, at);
                          },
                          nullptr);
                  }),
                  c.Descent);
        if (c.Descent == 0) {
            EXPECT_EQ(found, c.FirstCount + 3);
        }
        EXPECT_EQ(ErrorCodeOf([&] { cursor.InsertKey(BigKey(20).data(), 20); }), c.Insert);
        for (int32_t n = 1; n <= store.PageCount(); ++n) EXPECT_EQ(store.Page(n).UseCount(), 0);
    }
}

// A node keeps its total between edits that change only entry counts. Whatever else
// changes the page (entries going or coming, a copy, a load, a clear, a change to a leaf)
// must leave the total that of the counts it holds: each change comes right after the
// total was asked for. The root of two leaves of 5 and 4 keys.
TEST(IndexPage, NodeTotalFollowsEveryChange) {
    TMemoryStore store({.KeySize = 500});
    TTestCursor cursor(store);
    InsertNineSplitEvenly(cursor);
    TPage& root = store.Page(store.Root());
    TPage copy(store);
    copy.Assign(root);
    uint8_t image[kIndexPageSize];
    root.SaveToBuffer(image);
    const auto insert = [&](int p, int32_t count) {
        root.InsertEntry(BigKey(7).data(), p);
        root.SetEntryPointer(p, 1);
        root.SetEntryKeyCount(p, count);
    };
    const struct {
        const char* Name;
        std::function<void()> Change;
        int32_t Total;
    } steps[] = {
        {"a count changes", [&] { root.SetEntryKeyCount(1, 6); }, 10},
        {"the page loads", [&] { root.LoadFromBuffer(image, false); }, 9},
        {"an entry comes", [&] { insert(1, 11); }, 20},
        {"an entry goes",
         [&] {
             int p = 2;
             root.DeleteEntry(p);
         },
         9},
        {"the count shrinks", [&] { root.SetKeyCount(1); }, 5},
        {"a copy", [&] { root.Assign(copy); }, 9},
        {"a leaf", [&] { root.SetPageType(kPageRootLeaf); }, 2},
        {"a node again", [&] { root.SetPageType(kPageRootNode); }, 0},
        {"counts again", [&] { root.SetEntryKeyCount(2, kMaxIndexKeys); }, kMaxIndexKeys},
        {"cleared", [&] { root.Clear(); }, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Name);
        root.GetTotalKeyCount();
        step.Change();
        EXPECT_EQ(root.GetTotalKeyCount(), step.Total);
    }
    // Past the most an index counts, by a count that changes after the total was asked for.
    TMemoryStore other({.KeySize = 500});
    TTestCursor otherCursor(other);
    InsertNineSplitEvenly(otherCursor);
    TPage& node = other.Page(other.Root());
    node.SetEntryKeyCount(1, kMaxIndexKeys - 4);
    EXPECT_EQ(node.GetTotalKeyCount(), kMaxIndexKeys);
    node.SetEntryKeyCount(1, kMaxIndexKeys - 3);
    EXPECT_EQ(ErrorCodeOf([&] { node.GetTotalKeyCount(); }), OSTRIM_INDEXCORRUPT);
    node.SetEntryKeyCount(1, 1);
    EXPECT_EQ(node.GetTotalKeyCount(), 5);
}

// The keys before an entry of a node, counted from wherever the last count ended: any
// order of asks, and any change of the page between two asks, gives the sum of the counts
// it holds before the entry. A root of 40 entries of one-byte keys, entry p counting p.
TEST(IndexPage, KeysBeforeAnEntryFollowAsksInAnyOrderAndEveryChange) {
    constexpr int kEntries = 40;
    constexpr size_t kEntrySize = 1 + 4 + 4;
    std::vector<uint8_t> image(kIndexPageSize, 0);
    image[0] = kPageRootNode;
    StoreLE<uint16_t>(image.data() + 1, kEntries);
    for (int p = 1; p <= kEntries; ++p) {
        uint8_t* entry = image.data() + kPageHeaderSize + size_t(p - 1) * kEntrySize;
        entry[0] = uint8_t(p);
        StoreLE<int32_t>(entry + 1, 1);
        StoreLE<int32_t>(entry + 5, p);
    }
    // A store whose pages the children point at.
    TMemoryStore store({.KeySize = 500});
    TTestCursor cursor(store);
    InsertNineSplitEvenly(cursor);
    TPage root(store), copy(store);
    root.SetKeyLayout(1, 1, false, false, false, 0);
    root.LoadFromBuffer(image.data(), false);
    const auto expected = [&](int n) {
        int32_t sum = 0;
        for (int p = 1; p < std::min(n, root.KeyCount() + 1); ++p) sum += root.GetEntryKeyCount(p);
        return sum;
    };
    // Up, down, far and near, past the end, an entry twice.
    for (int n : {20, 21, 25, 19, 2, 1, 39, 41, 60, 30, 30, 31, 3, 40, 38, 10})
        EXPECT_EQ(root.CountKeysBefore(n), expected(n)) << "n " << n;
    copy.SetKeyLayout(1, 1, false, false, false, 0);
    copy.Assign(root);
    const uint8_t key[1] = {0};
    const struct {
        const char* Name;
        std::function<void()> Change;
    } steps[] = {
        {"a count below", [&] { root.SetEntryKeyCount(3, 1000); }},
        {"a count above", [&] { root.SetEntryKeyCount(35, 7); }},
        {"an entry comes before",
         [&] {
             int p = 1;
             root.InsertEntry(key, p);
             root.SetEntryKeyCount(p, 500);
         }},
        {"an entry goes before",
         [&] {
             int p = 1;
             root.DeleteEntry(p);
         }},
        {"the page loads", [&] { root.LoadFromBuffer(image.data(), false); }},
        {"the count shrinks", [&] { root.SetKeyCount(12); }},
        {"a copy", [&] { root.Assign(copy); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Name);
        ASSERT_EQ(root.CountKeysBefore(30), expected(30));
        step.Change();
        for (int n : {30, 29, 31, 5, 41}) EXPECT_EQ(root.CountKeysBefore(n), expected(n)) << n;
    }
}

// A new key that sorts between the old one's neighbours on its leaf takes the old entry,
// and nothing above the leaf changes; any other goes out and in again. Keys 1..9 under a
// root, the leaves holding 1-5 and 6-9; the replacing key points at record 50.
TEST(IndexPage, ReplacedKeyStaysInPlaceOnlyBetweenItsNeighbours) {
    const struct {
        const char* Name;
        uint8_t Old;
        Bytes New;
        bool InPlace;
    } cases[] = {
        {"between its neighbours", 3, Key(500, {1, 3, 1}), true},
        {"first of its leaf", 1, Key(500, {1, 1, 1}), false},
        {"last of its leaf", 5, Key(500, {1, 5, 1}), false},
        {"past a neighbour", 3, Key(500, {1, 4, 1}), false},
        {"into the other leaf", 2, Key(500, {1, 7, 1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryStore store({.KeySize = 500});
        TTestCursor cursor(store);
        InsertNineSplitEvenly(cursor);
        const uint32_t rootVersion = store.Page(store.Root()).Version();
        cursor.Keys().ReplaceKey(BigKey(c.Old).data(), c.New.data(), 50);
        EXPECT_EQ(store.Page(store.Root()).Version() == rootVersion, c.InPlace);
        std::map<std::string, int32_t> model;
        for (uint8_t i = 1; i <= 9; ++i) {
            const Bytes key = BigKey(i);
            if (i != c.Old) model[std::string(key.begin(), key.end())] = i;
        }
        model[std::string(c.New.begin(), c.New.end())] = 50;
        EXPECT_EQ(TTreeChecker(store, cursor).Check(model), "");
        for (int32_t n = 1; n <= store.PageCount(); ++n) EXPECT_EQ(store.Page(n).UseCount(), 0);
    }
}

// A page given the values it holds stays clean and keeps its version: it is neither
// written at the next flush nor copied again by a cursor standing on it.
TEST(IndexPage, SettingWhatAPageHoldsLeavesItClean) {
    TMemoryStore store({.KeySize = 500});
    TTestCursor cursor(store);
    InsertNineSplitEvenly(cursor);
    TPage& root = store.Page(store.Root());
    ASSERT_EQ(root.KeyCount(), 2);
    const Bytes first(root.GetEntry(2), root.GetEntry(2) + 500);
    const int32_t child = root.GetEntryPointer(2), keys = root.GetEntryKeyCount(2);
    root.SetModified(false);
    const uint32_t version = root.Version();
    root.SetEntryKey(2, first.data());
    root.SetEntryPointer(2, child);
    root.SetEntryKeyCount(2, keys);
    EXPECT_FALSE(root.IsModified());
    EXPECT_EQ(root.Version(), version);
    // Each real change marks it.
    const auto marks = [&](const char* what, const std::function<void()>& change) {
        SCOPED_TRACE(what);
        root.SetModified(false);
        const uint32_t before = root.Version();
        change();
        EXPECT_TRUE(root.IsModified());
        EXPECT_NE(root.Version(), before);
    };
    marks("count", [&] { root.SetEntryKeyCount(2, keys + 1); });
    marks("pointer", [&] { root.SetEntryPointer(2, child + 1); });
    marks("key", [&] { root.SetEntryKey(2, Key(500, {1, 5, 9}).data()); });
    marks("key changed in place", [&] {
        root.GetEntry(2)[3] = 4;
        root.SetEntryKey(2, root.GetEntry(2));
    });
    EXPECT_EQ(root.GetEntry(2)[2], 9);
    EXPECT_EQ(root.GetEntry(2)[3], 4);
}

// A data page's count says nothing of entries: reading it as entries stays in its block.
TEST(IndexPage, DataPageEntriesStayInsideTheBlock) {
    TMemoryStore store({.KeySize = 8});
    TTestCursor cursor(store);
    TPage* extra = nullptr;
    store.AllocatePage(cursor, extra);
    Bytes image(kIndexPageSize, 0xAB);
    image[0] = kPageData;
    std::memset(image.data() + 3, 0, 8);           // no links
    std::memcpy(image.data() + 1, "\xFF\xFF", 2);  // a count of 65535
    TPage page(store);
    page.SetPageNumber(1);
    page.SetKeyLayout(1, 8, false, true, false, 0);
    page.LoadFromBuffer(image.data(), false);
    EXPECT_EQ(page.GetEntryPointer(65535), 0);
    EXPECT_EQ(page.GetEntryKeyCount(65535), 0);
    page.SetEntryPointer(65535, 7);
    EXPECT_EQ(page.CountConsecutiveRecords(10, 1, 65000), 0);
    const Bytes key = NumberKey(1);
    int p = 0;
    EXPECT_EQ(ErrorCodeOf([&] { page.FindKey(cursor, key.data(), p); }), OSTRIM_INDEXCORRUPT);
    TCollect all;
    EXPECT_EQ(ErrorCodeOf([&] { page.AddRecordsToBitmap(cursor, key.data(), p, all); }),
              OSTRIM_INDEXCORRUPT);
}

// ---- damaged images ----

struct TDamage {
    const char* Name;
    uint8_t Compression;
    uint8_t Type;
    std::function<void(Bytes&)> Apply;
};

class TDamagedImageTest : public ::testing::TestWithParam<TDamage> {};

TEST_P(TDamagedImageTest, RaisesIndexCorrupt) {
    const TDamage& d = GetParam();
    TLeafFixture f({.KeySize = 8, .Compression = d.Compression},
                   {NumberKey(1), NumberKey(2), NumberKey(3)});
    if (d.Type != kPageRootLeaf) {
        f.raw->SetPageType(d.Type);
        for (int i = 1; i <= 3; ++i) f.raw->SetEntryPointer(i, 2);
    }
    // Pages 2 and 3 exist, so links to them are sound.
    TPage* extra = nullptr;
    f.store.AllocatePage(f.cursor, extra);
    f.store.AllocatePage(f.cursor, extra);
    Bytes damaged = f.Image();
    d.Apply(damaged);
    // Unpacked, or a packed leaf kept as its image for an edit: found damaged alike.
    for (const bool keepImage : {false, true}) {
        SCOPED_TRACE(keepImage ? "kept as the image" : "unpacked");
        Bytes image = damaged;
        TPage page(f.store);
        page.SetPageNumber(1);
        page.SetKeyLayout(1, 8, false, true, false, d.Compression);
        EXPECT_EQ(ErrorCodeOf([&] { page.LoadFromBuffer(image.data(), false, keepImage); }),
                  OSTRIM_INDEXCORRUPT);
        EXPECT_FALSE(page.HoldsImage());
    }
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}
void Put32(Bytes& b, size_t at, int32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TDamagedImageTest,
    ::testing::Values(
        TDamage{"UnknownType", 0, kPageRootLeaf, [](Bytes& b) { b[0] = 9; }},
        TDamage{"CountBeyondCapacity", 0, kPageRootLeaf, [](Bytes& b) { Put16(b, 1, 400); }},
        TDamage{"NodeCountBeyondCapacity", 0, kPageNode, [](Bytes& b) { Put16(b, 1, 300); }},
        TDamage{"NextBeyondFile", 0, kPageRootLeaf, [](Bytes& b) { Put32(b, 7, 4); }},
        TDamage{"PriorIsItself", 0, kPageRootLeaf, [](Bytes& b) { Put32(b, 3, 1); }},
        TDamage{"NegativeLink", 0, kPageRootLeaf, [](Bytes& b) { Put32(b, 3, -2); }},
        TDamage{"ChildZero", 0, kPageNode, [](Bytes& b) { Put32(b, 13 + 8, 0); }},
        TDamage{"ChildBeyondFile", 0, kPageNode, [](Bytes& b) { Put32(b, 13 + 16 + 8, 77); }},
        TDamage{"ChildIsItself", 0, kPageRootNode, [](Bytes& b) { Put32(b, 13 + 8, 1); }},
        TDamage{"NegativeKeyCount", 0, kPageNode, [](Bytes& b) { Put32(b, 13 + 12, -1); }},
        TDamage{"LargestKeyCount", 0, kPageNode, [](Bytes& b) { Put32(b, 13 + 12, INT32_MAX); }},
        TDamage{"KeyCountsSummingPastAnyIndex", 0, kPageRootNode,
                [](Bytes& b) {
                    Put32(b, 13 + 12, 1 << 30);
                    Put32(b, 13 + 16 + 12, 1 << 30);
                }},
        TDamage{"UsedBeyondPage", 1, kPageRootLeaf, [](Bytes& b) { Put16(b, 11, 4084); }},
        TDamage{"UsedShorterThanEntries", 1, kPageRootLeaf, [](Bytes& b) { Put16(b, 11, 20); }},
        TDamage{"UsedLongerThanEntries", 1, kPageRootLeaf, [](Bytes& b) { Put16(b, 11, 60); }},
        TDamage{"FirstEntrySharesPrefix", 1, kPageRootLeaf, [](Bytes& b) { b[13] = 2; }},
        TDamage{"SharedBeyondKey", 1, kPageRootLeaf, [](Bytes& b) { b[13 + 13] = 9; }},
        TDamage{"ZerosBeyondKey", 3, kPageRootLeaf, [](Bytes& b) { b[14] = 200; }},
        TDamage{"HugeCountInPackedLeaf", 3, kPageRootLeaf, [](Bytes& b) { Put16(b, 1, 60000); }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(IndexPage, ScrambledImageHidesAndRestores) {
    TLeafFixture f({.KeySize = 8, .Compression = 3}, {NumberKey(1), NumberKey(2)}, true);
    Bytes image = f.Image();
    TLeafFixture plain({.KeySize = 8, .Compression = 3}, {NumberKey(1), NumberKey(2)});
    EXPECT_NE(image, plain.Image());
    TPage page(f.store);
    page.SetKeyLayout(1, 8, false, true, false, 3);
    page.LoadFromBuffer(image.data(), false);
    ASSERT_EQ(page.KeyCount(), 2);
    EXPECT_EQ(Bytes(page.GetEntry(2), page.GetEntry(2) + 8), NumberKey(2));
}

TEST(IndexPage, FreePageSavesHeaderOnly) {
    TLeafFixture f({.KeySize = 8}, {NumberKey(1), NumberKey(2)});
    f.raw->SetNextPage(0);
    f.raw->SetFree(true);
    const Bytes image = f.Image();
    EXPECT_EQ(image[1] | image[2] << 8, 0);
    for (size_t i = kPageHeaderSize; i < kIndexPageSize; ++i) ASSERT_EQ(image[i], 0);
}

// A save writes every byte of the page image, whatever the buffer held before: the bytes
// past the entries come out zero for each kind of page.
TEST(IndexPage, ASaveWritesEveryByteOfItsPage) {
    const auto same = [](TPage& page) {
        Bytes clear(kIndexPageSize, 0), used(kIndexPageSize, 0xAB);
        page.SaveToBuffer(clear.data());
        page.SaveToBuffer(used.data());
        return clear == used;
    };
    const TLayout layouts[] = {{.KeySize = 8},
                               {.KeySize = 8, .NoKeyCounts = true},
                               {.KeySize = 8, .Compression = kCompressDuplicates},
                               {.KeySize = 8, .Compression = kCompressTrailing},
                               {.KeySize = 8, .Compression = kCompressBoth}};
    for (const TLayout& layout : layouts) {
        SCOPED_TRACE(testing::Message() << "compression " << int(layout.Compression)
                                        << ", counts " << !layout.NoKeyCounts);
        TMemoryStore store(layout);
        TTestCursor cursor(store);
        // Enough keys for nodes above the leaves, some leaves part empty.
        for (uint32_t i = 0; i < 3000; ++i) cursor.InsertKey(NumberKey(i * 7919 % 3001).data(), 1);
        bool node = false;
        for (int32_t n = 1; n <= store.PageCount(); ++n) {
            node = node || store.Page(n).IsNode();
            ASSERT_TRUE(same(store.Page(n))) << "page " << n;
        }
        ASSERT_TRUE(node);
        // A packed leaf held as its image, and a page given back to the free chain.
        TPage& leaf = store.Page(store.Root() == 1 ? 2 : 1);
        ASSERT_TRUE(leaf.IsLeaf());
        Bytes image(kIndexPageSize);
        leaf.SaveToBuffer(image.data());
        TPage held(store);
        held.SetKeyLayout(layout.Slot, layout.KeySize, false, layout.Unique, layout.NoKeyCounts,
                          layout.Compression);
        held.LoadFromBuffer(image.data(), false, true);
        EXPECT_EQ(held.HoldsImage(), layout.Compression != kCompressNone);
        EXPECT_TRUE(same(held));
        leaf.SetFree(true);
        EXPECT_TRUE(same(leaf));
    }
}

// A cached page object is reused for the page read next: whether that load succeeds, is a
// new page or fails on damage, no byte of the two hundred entries it held stays behind,
// not even in the bytes of an entry that its packed form lacks.
TEST(IndexPage, ReusedForALoadKeepsNothingOfItsFormerEntries) {
    enum class TLoad { kSmaller, kNew, kDamaged };
    for (uint8_t compression : {kCompressNone, kCompressBoth}) {
        for (TLoad load : {TLoad::kSmaller, TLoad::kNew, TLoad::kDamaged}) {
            SCOPED_TRACE(testing::Message()
                         << "compression " << int(compression) << ", load " << int(load));
            std::vector<Bytes> many, few;
            for (uint32_t i = 0; i < 200; ++i) many.push_back(NumberKey(0x01010101u * i + 7));
            for (uint32_t i = 0; i < 10; ++i) few.push_back(NumberKey(3 * i + 1));
            TLeafFixture big({.KeySize = 8, .Compression = compression}, many);
            TLeafFixture small({.KeySize = 8, .Compression = compression}, few);
            Bytes image = small.Image();
            if (load == TLoad::kDamaged) {
                image[1] = 0xE8;  // 1000 entries: more than a page holds
                image[2] = 0x03;
            }
            TPage& page = *big.raw;
            const size_t formerBytes = size_t(page.KeyCount()) * page.Stride();
            // Former entries of any kind: every byte of them set, count fields included.
            std::memset(page.GetData(), 0xAB, formerBytes);
            page.ClearForLoad();
            if (load == TLoad::kDamaged) {
                EXPECT_EQ(ErrorCodeOf([&] { page.LoadFromBuffer(image.data(), false); }),
                          OSTRIM_INDEXCORRUPT);
                page.Clear();  // as the cache does before the object serves again
            } else {
                page.LoadFromBuffer(image.data(), load == TLoad::kNew);
            }
            // A page object loaded fresh from the same image shows what the bytes must be.
            TPage fresh(small.store);
            fresh.SetKeyLayout(1, 8, false, true, false, compression);
            if (load == TLoad::kSmaller) {
                fresh.LoadFromBuffer(image.data(), false);
                ASSERT_EQ(page.KeyCount(), 10);
            }
            const size_t freshBytes = size_t(fresh.KeyCount()) * fresh.Stride();
            // A block the load replaced by a smaller one took the former bytes with it.
            const size_t kept = std::min(formerBytes, page.EntryBlockBytes());
            for (size_t i = 0; i < kept; ++i)
                ASSERT_EQ(page.GetData()[i], i < freshBytes ? fresh.GetData()[i] : 0) << i;
        }
    }
}

// A packed leaf unpacks to many times its page: filled key by key, its entry block grows
// in proportion, not a fixed step at a time, and every byte past the entries stays zero.
TEST(IndexPage, APackedLeafFilledKeyByKeyGrowsItsBlockAFewTimes) {
    TMemoryStore store({});
    TPage page(store);
    page.SetKeyLayout(1, 68, false, true, false, kCompressBoth);
    page.SetPageType(kPageLeaf);
    uint8_t key[68] = {'W', 'O', 'R', 'D'};
    int growths = 0;
    size_t block = page.EntryBlockBytes();
    for (int i = 0; i < 600; ++i) {
        key[66] = uint8_t(i >> 8);
        key[67] = uint8_t(i);
        int position = page.KeyCount();
        page.InsertEntry(key, position);
        if (page.EntryBlockBytes() != block) {
            ++growths;
            block = page.EntryBlockBytes();
            const size_t used = size_t(page.KeyCount()) * page.Stride();
            for (size_t b = used; b < block; ++b) ASSERT_EQ(page.GetData()[b], 0) << b;
            ASSERT_EQ(std::memcmp(page.GetEntry(page.KeyCount()), key, 68), 0);
            ASSERT_EQ(std::memcmp(page.GetEntry(1), "WORD", 4), 0);
        }
    }
    EXPECT_GE(block, size_t(600) * page.Stride());
    // A step of 512 bytes at a time would take 87.
    EXPECT_LE(growths, 24);
}

TEST(IndexPage, StackKeepsFourSpares) {
    TMemoryStore store({});
    TPageStack stack(store);
    std::vector<std::unique_ptr<TPage>> pages;
    for (int i = 0; i < 6; ++i) pages.push_back(stack.Get());
    pages[0]->AddRef();
    pages[0]->SetPageType(kPageLeaf);
    TPage* first = pages[0].get();
    for (auto& p : pages) {
        stack.Put(p);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(stack.SpareCount(), 4u);
    // The last spare comes back first; the first one put went back cleared.
    for (int i = 0; i < 3; ++i) stack.Get();
    const std::unique_ptr<TPage> again = stack.Get();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->UseCount(), 0);
    EXPECT_EQ(again->PageType(), kPageRootNode);
}

}  // namespace
}  // namespace ostrim::testkit
