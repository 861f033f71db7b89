#include "text_key_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ostrim {
namespace {

using TKey = std::array<uint8_t, kTextKeySize>;

TKey TextKey(uint16_t field, const std::string& word, int32_t id) {
    TKey key{};
    TIndexKeyState::BuildTextKey(kAnsiStandard, field, word, id, key.data());
    return key;
}

// The batch's keys in its order, as bytes, with their records.
std::vector<std::pair<TKey, int32_t>> Ordered(const TTextKeyBatch& batch) {
    std::vector<uint32_t> order;
    batch.OrderByBytes(order);
    std::vector<std::pair<TKey, int32_t>> keys;
    for (const uint32_t i : order) {
        TKey key{};
        batch.CopyKey(i, key.data());
        keys.emplace_back(key, batch.RecordOf(i));
    }
    return keys;
}

// The same keys sorted by their bytes, records along.
std::vector<std::pair<TKey, int32_t>> Sorted(std::vector<std::pair<TKey, int32_t>> keys) {
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return std::memcmp(a.first.data(), b.first.data(), kTextKeySize) < 0;
    });
    return keys;
}

// Keys added a record at a time, some taken back as a failed append takes its own, some
// kept past a failed write: the batch gives back each key it holds, byte for byte, with its
// record, in the order of the keys' bytes. The words share their first bytes past the
// sixteen the words' sort looks at first, and enough distinct words come for the word table
// to grow several times.
TEST(TextKeyBatch, GivesBackItsKeysInTheOrderOfTheirBytes) {
    const std::string longStart(40, 'q');
    const std::vector<std::string> shared = {longStart, longStart + "a", longStart + "b",
                                             longStart + "ab", std::string(61, 'q'),
                                             std::string(60, 'q') + "r"};
    struct TCase {
        const char* Name;
        int Records, Truncations;
        bool KeepUnmarked;
    };
    const TCase cases[] = {
        {"one record", 1, 0, false},
        {"many records", 400, 0, false},
        {"appends taken back", 400, 30, false},
        {"a failed write's keys kept", 400, 0, true},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Name);
        std::mt19937 rng(11);
        TTextKeyBatch batch;
        std::vector<std::pair<TKey, int32_t>> expected;
        for (int r = 0; r < tc.Records; ++r) {
            // Ids mostly rising as appends bring them; now and then one from before.
            const int32_t id = rng() % 10 == 0 ? int32_t(rng() % 50) - 25 : r;
            std::vector<TKey> keys;
            for (int k = 0, n = 1 + int(rng() % 12); k < n; ++k) {
                const std::string word = rng() % 3 == 0 ? shared[rng() % shared.size()]
                                                        : "w" + std::to_string(rng() % 3000);
                keys.push_back(TextKey(uint16_t(1 + rng() % 2), word, id));
            }
            const size_t before = batch.Size();
            batch.Add(keys.front().data(), keys.size(), r);
            ASSERT_EQ(batch.Size(), before + keys.size());
            if (tc.Truncations > 0 && rng() % (tc.Records / tc.Truncations) == 0) {
                batch.Truncate(before);
                continue;
            }
            for (const TKey& key : keys) expected.emplace_back(key, r);
        }
        if (tc.KeepUnmarked) {
            // Every third key went in: the others stay, in the order they came.
            std::vector<bool> marked(batch.Size());
            std::vector<std::pair<TKey, int32_t>> left;
            for (size_t i = 0; i < marked.size(); ++i) {
                marked[i] = i % 3 == 0;
                if (!marked[i]) left.push_back(expected[i]);
            }
            batch.Truncate(batch.MoveUnmarkedToFront(marked));
            expected = left;
            for (size_t i = 0; i < left.size(); ++i) {
                TKey key{};
                batch.CopyKey(i, key.data());
                ASSERT_EQ(key, left[i].first) << i;
                ASSERT_EQ(batch.RecordOf(i), left[i].second) << i;
            }
        }
        ASSERT_EQ(batch.Size(), expected.size());
        const auto ordered = Ordered(batch);
        const auto sorted = Sorted(expected);
        // Keys alike in every byte may come in either order; their records then differ.
        ASSERT_EQ(ordered.size(), sorted.size());
        for (size_t i = 0; i < ordered.size(); ++i) ASSERT_EQ(ordered[i].first, sorted[i].first);
        std::vector<std::pair<TKey, int32_t>> a(ordered), b(sorted);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
}

TEST(TextKeyBatch, ClearedBatchStartsAgain) {
    TTextKeyBatch batch;
    const TKey first = TextKey(1, "alpha", 1);
    batch.Add(first.data(), 1, 5);
    batch.Clear();
    EXPECT_TRUE(batch.Empty());
    const TKey second = TextKey(2, "beta", 2);
    batch.Add(second.data(), 1, 6);
    const auto ordered = Ordered(batch);
    ASSERT_EQ(ordered.size(), 1u);
    EXPECT_EQ(ordered[0].first, second);
    EXPECT_EQ(ordered[0].second, 6);
}

}  // namespace
}  // namespace ostrim
