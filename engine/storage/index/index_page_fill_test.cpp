// Leaves that fill before they split: keys in order fill their leaves, a full leaf gives
// entries to a sibling with room, and the tree stays sound after every step of either.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "index_page_testing.h"
#include "index_tree_testing.h"

namespace ostrim::testkit {
namespace {

enum class TOrder { Ascending, Descending, Random };

const char* OrderName(TOrder order) {
    switch (order) {
        case TOrder::Ascending:
            return "ascending";
        case TOrder::Descending:
            return "descending";
        default:
            return "random";
    }
}

// Key of rank n: n big-endian in front, so keys sort by rank, then bytes that follow from n
// and share nothing with the neighbours, so that compressed leaves hold few entries too.
std::string RankKey(uint32_t n, uint16_t size) {
    std::string key(size, '\0');
    for (int i = 0; i < 4; ++i) key[size_t(i)] = char(n >> (24 - 8 * i));
    uint32_t x = n * 2654435761u + 1;
    for (size_t i = 4; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        key[i] = char(x | 1);
    }
    return key;
}

const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

std::vector<uint32_t> Ranks(TOrder order, uint32_t count, uint32_t seed) {
    std::vector<uint32_t> ranks(count);
    std::iota(ranks.begin(), ranks.end(), 0u);
    if (order == TOrder::Descending) std::reverse(ranks.begin(), ranks.end());
    if (order == TOrder::Random) std::shuffle(ranks.begin(), ranks.end(), std::mt19937(seed));
    return ranks;
}

// The leaves of the tree, left to right.
std::vector<TPage*> Leaves(TMemoryStore& store) {
    std::vector<TPage*> leaves;
    if (store.Root() == 0) return leaves;
    int32_t n = store.Root();
    while (store.Page(n).IsNode()) n = store.Page(n).GetEntryPointer(1);
    for (; n != 0; n = store.Page(n).NextPage()) leaves.push_back(&store.Page(n));
    return leaves;
}

struct TFillCase {
    TOrder Order;
    uint8_t Compression;
};

// Keys in each order, with a removal of a random key after every third insert, and the
// whole tree (keys, records, counts, first keys, level chains, ordinals) checked against
// the model after every step. Keys of 200 bytes keep pages to about twenty entries, so
// that some hundreds of keys make three levels, shifts and splits at both.
TEST(IndexPageFill, EveryStepInEveryOrderLeavesTheTreeSound) {
    for (const TFillCase c :
         {TFillCase{TOrder::Ascending, kCompressNone}, TFillCase{TOrder::Descending, kCompressNone},
          TFillCase{TOrder::Random, kCompressNone}, TFillCase{TOrder::Ascending, kCompressBoth},
          TFillCase{TOrder::Descending, kCompressBoth}, TFillCase{TOrder::Random, kCompressBoth}}) {
        SCOPED_TRACE(testing::Message()
                     << OrderName(c.Order) << ", compression " << int(c.Compression));
        TMemoryStore store({.KeySize = 200, .Compression = c.Compression});
        TTestCursor cursor(store);
        TTreeChecker checker(store, cursor);
        std::map<std::string, int32_t> model;
        std::vector<std::string> live;
        std::mt19937 rng(7);
        size_t maxDepth = 0;
        int step = 0;
        for (uint32_t rank : Ranks(c.Order, 700, 11)) {
            const std::string key = RankKey(rank, 200);
            cursor.InsertKey(Bytes(key), int32_t(rank) + 1);
            model.emplace(key, int32_t(rank) + 1);
            live.push_back(key);
            ASSERT_EQ(checker.Check(model), "") << "after inserting rank " << rank;
            if (++step % 3 == 0) {
                const size_t i = rng() % live.size();
                cursor.RemoveKey(Bytes(live[i]));
                model.erase(live[i]);
                live[i] = live.back();
                live.pop_back();
                ASSERT_EQ(checker.Check(model), "") << "after a removal at step " << step;
            }
            size_t depth = 1;
            for (int32_t n = store.Root(); store.Page(n).IsNode();
                 n = store.Page(n).GetEntryPointer(1))
                ++depth;
            maxDepth = std::max(maxDepth, depth);
        }
        EXPECT_GE(maxDepth, 3u);
        for (int32_t n = 1; n <= store.PageCount(); ++n) ASSERT_EQ(store.Page(n).UseCount(), 0);
        while (!live.empty()) {
            cursor.RemoveKey(Bytes(live.back()));
            model.erase(live.back());
            live.pop_back();
            ASSERT_EQ(checker.Check(model), "");
        }
        EXPECT_EQ(store.Root(), 0);
    }
}

// Keys in order leave every leaf full but the one they still go to, where even splits
// would leave every leaf half full.
TEST(IndexPageFill, KeysInOrderFillTheirLeaves) {
    for (TOrder order : {TOrder::Ascending, TOrder::Descending}) {
        SCOPED_TRACE(OrderName(order));
        TMemoryStore store({.KeySize = 200});
        TTestCursor cursor(store);
        const uint32_t count = 1000;
        for (uint32_t rank : Ranks(order, count, 0))
            cursor.InsertKey(Bytes(RankKey(rank, 200)), int32_t(rank) + 1);
        const std::vector<TPage*> leaves = Leaves(store);
        ASSERT_FALSE(leaves.empty());
        const int maxKeys = leaves.front()->GetMaxKeys();
        EXPECT_EQ(leaves.size(), (count + maxKeys - 1) / maxKeys);
        // The leaf keys still go to is the last one going up, the first going down.
        const size_t growing = order == TOrder::Ascending ? leaves.size() - 1 : 0;
        for (size_t i = 0; i < leaves.size(); ++i)
            if (i != growing) {
                EXPECT_EQ(leaves[i]->KeyCount(), maxKeys) << "leaf " << i;
            }
    }
}

// Random keys: a full leaf hands entries to a sibling with room before it splits, which
// leaves the leaves well over the two thirds that splitting alone gives.
TEST(IndexPageFill, RandomKeysFillLeavesBeforeTheySplit) {
    TMemoryStore store({.KeySize = 8});
    TTestCursor cursor(store);
    std::mt19937_64 rng(5);
    std::map<std::string, int32_t> model;
    for (int32_t i = 1; i <= 30000; ++i) {
        const uint64_t v = rng();
        std::string key(8, '\0');
        for (int b = 0; b < 8; ++b) key[size_t(b)] = char(v >> (56 - 8 * b));
        if (!model.emplace(key, i).second) continue;
        cursor.InsertKey(Bytes(key), i);
    }
    const std::vector<TPage*> leaves = Leaves(store);
    const double fill = double(model.size()) / double(leaves.size() * 340);
    EXPECT_GT(fill, 0.78);
    EXPECT_EQ(TTreeChecker(store, cursor).Check(model), "");
}

// The single key a split at the start of the level left on the first leaf goes, and that
// leaf takes half the full leaf after it: the root's first entry, which named the removed
// key, names the leaf's new first key.
TEST(IndexPageFill, AnEmptiedFirstLeafTakesItsNewFirstKeyIntoTheParent) {
    TMemoryStore store({.KeySize = 500});
    TTestCursor cursor(store);
    std::map<std::string, int32_t> model;
    const auto insert = [&](uint32_t rank) {
        const std::string key = RankKey(rank, 500);
        cursor.InsertKey(Bytes(key), int32_t(rank));
        model.emplace(key, int32_t(rank));
    };
    for (uint32_t rank = 2; rank <= 9; ++rank) insert(rank);  // a full root leaf of 8
    insert(1);                                                // before them all: 1 and 8
    TTreeChecker checker(store, cursor);
    ASSERT_EQ(checker.Check(model), "");
    const std::vector<TPage*> leaves = Leaves(store);
    ASSERT_EQ(leaves.size(), 2u);
    ASSERT_EQ(leaves[0]->KeyCount(), 1);
    ASSERT_EQ(leaves[1]->KeyCount(), 8);
    const std::string first = RankKey(1, 500);
    cursor.RemoveKey(Bytes(first));
    model.erase(first);
    EXPECT_EQ(checker.Check(model), "");
    EXPECT_EQ(leaves[0]->KeyCount(), 4);
    EXPECT_EQ(leaves[1]->KeyCount(), 4);
}

}  // namespace
}  // namespace ostrim::testkit
