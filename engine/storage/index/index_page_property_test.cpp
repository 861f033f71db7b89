// Random inserts and removals against an ordered model, with the whole tree checked as it
// goes: leaf order, level links, subtree counts, ordinals, fill bounds and page reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "index_page_testing.h"

namespace ostrim::testkit {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultOps = 15000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kDefaultOps = 15000;
#else
constexpr int kDefaultOps = 300000;
#endif
#else
constexpr int kDefaultOps = 300000;
#endif

int OpsPerConfig() {
    if (const char* s = std::getenv("NW_INDEX_PROPERTY_OPS")) return std::max(100, std::atoi(s));
    return kDefaultOps;
}

struct TConfig {
    uint16_t KeySize;
    bool Unique;
    uint8_t Compression;
    TKeyOrder Order;
    bool NoKeyCounts;
    bool Scrambled;
};

std::string Name(const TConfig& c) {
    std::string s = "K" + std::to_string(c.KeySize) + (c.Unique ? "Unique" : "Dup") + "Mode" +
                    std::to_string(c.Compression);
    if (c.Order == TKeyOrder::Custom) s += "Custom";
    if (c.Order == TKeyOrder::BytesReversed) s += "Descending";
    if (c.NoKeyCounts) s += "NoCounts";
    if (c.Scrambled) s += "Scrambled";
    return s;
}

// Orders model keys the way the cursor does.
struct TModelOrder {
    bool Reversed = false;
    bool operator()(const std::string& a, const std::string& b) const {
        return Reversed ? b < a : a < b;
    }
};

class TIndexPageProperty : public ::testing::TestWithParam<TConfig> {
  protected:
    void SetUp() override {
        const TConfig& c = GetParam();
        layout_ = {.Slot = 1,
                   .KeySize = c.KeySize,
                   .Unique = c.Unique,
                   .NoKeyCounts = c.NoKeyCounts,
                   .Compression = c.Compression};
        store_ = std::make_unique<TMemoryStore>(layout_, c.Scrambled);
        cursor_ = std::make_unique<TTestCursor>(*store_, c.Order);
        model_ = std::map<std::string, int32_t, TModelOrder>(
            TModelOrder{c.Order == TKeyOrder::BytesReversed});
        rng_.seed(0x1DE5 + c.KeySize * 131 + c.Compression * 7 + (c.Unique ? 1 : 0));
    }

    // Keys shaped like the engine's: a has-value byte, text from a small alphabet so that
    // neighbours share prefixes, zero padding, and for an index that is not unique a unique
    // id suffix in sortable form.
    std::string NewKey() {
        const uint32_t body = layout_.Unique ? layout_.KeySize : layout_.KeySize - 4;
        std::string key(layout_.KeySize, '\0');
        key[0] = 1;
        uint32_t at = 1;
        if (body > 300 && rng_() % 2 == 0) {
            for (; at < 301; ++at) key[at] = 'x';
        }
        const uint32_t room = body - at;
        uint32_t len = room == 0 ? 0 : static_cast<uint32_t>(rng_() % (room + 1));
        if (rng_() % 4 == 0) len = std::min(len, 3u);
        // Short keys need every byte value to have enough of them.
        const bool wide = layout_.KeySize <= 16;
        for (uint32_t i = 0; i < len; ++i)
            key[at + i] = static_cast<char>(wide ? 1 + rng_() % 255 : 'a' + rng_() % 4);
        if (!layout_.Unique) {
            const uint32_t id = ++uniqueId_ ^ 0x80000000u;
            for (int i = 0; i < 4; ++i)
                key[layout_.KeySize - 4 + i] = static_cast<char>(id >> (24 - 8 * i));
        }
        return key;
    }

    static const uint8_t* Bytes(const std::string& s) {
        return reinterpret_cast<const uint8_t*>(s.data());
    }

    // Half the inserts check first that the key is new, in the same descent; some of those
    // offer a key the index holds, which must leave every page as it was.
    void Insert() {
        const int32_t record = static_cast<int32_t>(rng_() % 200000000) + 1;
        if (!live_.empty() && rng_() % 8 == 0) {
            const std::string& held = live_[rng_() % live_.size()];
            ASSERT_FALSE(cursor_->InsertKeyIfAbsent(Bytes(held), record));
            return;
        }
        std::string key = NewKey();
        Add(std::move(key), record);
    }

    // A key the index does not hold, by either insert.
    void Add(std::string key, int32_t record) {
        if (model_.count(key)) return;
        if (rng_() % 2 == 0)
            cursor_->InsertKey(Bytes(key), record);
        else
            ASSERT_TRUE(cursor_->InsertKeyIfAbsent(Bytes(key), record));
        model_.emplace(key, record);
        live_.push_back(std::move(key));
    }

    // Keys that arrive past the last, as unique ids and counters do, each down the
    // rightmost path; now and then the last key again, which must be refused.
    void InsertPastLast() {
        if (model_.empty()) return Insert();
        std::string key = model_.rbegin()->first;
        if (rng_() % 8 == 0) {
            ASSERT_FALSE(cursor_->InsertKeyIfAbsent(Bytes(key), 1));
            return;
        }
        // The key after it in index order: its bytes as a number, one up (down reversed).
        const bool reversed = GetParam().Order == TKeyOrder::BytesReversed;
        for (size_t i = key.size(); i-- > 0;) {
            const auto b = static_cast<uint8_t>(key[i]);
            key[i] = static_cast<char>(reversed ? b - 1 : b + 1);
            if (b != (reversed ? 0x00 : 0xFF)) break;
        }
        Add(std::move(key), static_cast<int32_t>(rng_() % 200000000) + 1);
    }

    // A run of new keys in one call, as the full-text upkeep gives them: mostly in index
    // order (neighbours of one leaf, runs across leaves, splits at every level), now and
    // then out of order, which must land each key in its place all the same.
    void InsertRun() {
        const size_t n = 1 + rng_() % (rng_() % 4 == 0 ? 400 : 40);
        std::vector<std::string> keys;
        for (size_t i = 0; i < n; ++i) {
            std::string key = NewKey();
            if (model_.count(key) || std::find(keys.begin(), keys.end(), key) != keys.end())
                continue;
            keys.push_back(std::move(key));
        }
        if (rng_() % 10 != 0) std::sort(keys.begin(), keys.end(), model_.key_comp());
        std::string bytes;
        std::vector<int32_t> records;
        for (const std::string& key : keys) {
            bytes += key;
            records.push_back(static_cast<int32_t>(rng_() % 200000000) + 1);
        }
        size_t inserted = 99;
        cursor_->Keys().InsertSortedKeys(std::span<const uint8_t>(Bytes(bytes), bytes.size()),
                                         records, inserted);
        ASSERT_EQ(inserted, keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            model_.emplace(keys[i], records[i]);
            live_.push_back(std::move(keys[i]));
        }
    }

    void Remove() {
        if (live_.empty()) return;
        const size_t i = rng_() % live_.size();
        cursor_->RemoveKey(Bytes(live_[i]));
        model_.erase(live_[i]);
        live_[i] = std::move(live_.back());
        live_.pop_back();
    }

    // Keys removed in index order, some passed over, as a walk over the records deletes
    // them: each removal lands where the one before ended.
    void RemoveInOrder() {
        if (live_.empty()) return;
        auto it = model_.find(live_[rng_() % live_.size()]);
        for (int n = 1 + int(rng_() % 60); n > 0 && it != model_.end(); --n) {
            const std::string key = it->first;
            ++it;
            if (rng_() % 3 == 0) continue;
            cursor_->RemoveKey(Bytes(key));
            model_.erase(key);
            live_.erase(std::find(live_.begin(), live_.end(), key));
        }
    }

    // Checks one subtree; returns its key count.
    int64_t Visit(int32_t number, size_t depth, std::set<int32_t>& seen,
                  std::vector<std::vector<int32_t>>& levels, size_t& leafDepth) {
        EXPECT_TRUE(seen.insert(number).second) << "page " << number << " reached twice";
        if (HasFailure()) return 0;
        TPage& page = store_->Page(number);
        EXPECT_FALSE(page.IsFree()) << "page " << number;
        EXPECT_EQ(page.UseCount(), 0);
        if (levels.size() <= depth) levels.resize(depth + 1);
        levels[depth].push_back(number);
        const bool root = depth == 0;
        EXPECT_EQ(page.IsRoot(), root) << "page " << number;
        EXPECT_GT(page.KeyCount(), 0) << "page " << number;
        for (int i = 2; i <= page.KeyCount(); ++i)
            EXPECT_LT(cursor_->CompareKeys(page.GetEntry(i - 1), page.GetEntry(i), layout_.KeySize),
                      0);
        // Fill bounds: packed leaves by their size, everything else by count.
        if (page.IsPackedLeaf()) {
            EXPECT_LE(page.UsedBytes(), kPageEntryBytes);
            TMemoryStore scratchStore(layout_);
            TPage fresh(scratchStore);
            fresh.Assign(page);
            fresh.UpdateCompression();
            EXPECT_EQ(fresh.UsedBytes(), page.UsedBytes()) << "page " << number;
            for (int i = 1; i <= page.KeyCount(); ++i) {
                EXPECT_EQ(fresh.GetEntryShared(i), page.GetEntryShared(i));
                EXPECT_EQ(fresh.GetEntryZeros(i), page.GetEntryZeros(i));
            }
        } else {
            EXPECT_LE(page.KeyCount(), page.GetMaxKeys());
            // Leaves split at the ends of their level keep what keys in order fill (all but
            // the new key, or just it), so only nodes keep half their room filled.
            if (!root && page.IsNode()) {
                EXPECT_GE(page.KeyCount(), page.GetMaxKeys() / 2) << "page " << number;
            }
        }
        if (page.IsNode()) {
            if (root) {
                EXPECT_GE(page.KeyCount(), 2);
            }
            int64_t total = 0;
            for (int i = 1; i <= page.KeyCount() && !HasFailure(); ++i) {
                const int32_t child = page.GetEntryPointer(i);
                TPage& c = store_->Page(child);
                EXPECT_EQ(std::memcmp(c.GetEntry(1), page.GetEntry(i), layout_.KeySize), 0)
                    << "node key of child " << child;
                const int64_t below = Visit(child, depth + 1, seen, levels, leafDepth);
                if (!layout_.NoKeyCounts) {
                    EXPECT_EQ(page.GetEntryKeyCount(i), below);
                }
                total += below;
            }
            return total;
        }
        if (leafDepth == SIZE_MAX) leafDepth = depth;
        EXPECT_EQ(leafDepth, depth) << "leaves at different depths";
        return page.KeyCount();
    }

    void CheckTree() {
        ASSERT_FALSE(HasFailure());
        std::vector<std::string> ordered;
        ordered.reserve(model_.size());
        for (const auto& [k, r] : model_) ordered.push_back(k);
        std::set<int32_t> seen;
        if (model_.empty()) {
            ASSERT_EQ(store_->Root(), 0);
        } else {
            ASSERT_NE(store_->Root(), 0);
            std::vector<std::vector<int32_t>> levels;
            size_t leafDepth = SIZE_MAX;
            const int64_t total = Visit(store_->Root(), 0, seen, levels, leafDepth);
            maxDepth_ = std::max(maxDepth_, levels.size());
            ASSERT_FALSE(HasFailure());
            ASSERT_EQ(total, static_cast<int64_t>(model_.size()));
            // Each level is one chain, left to right, across parents.
            for (const auto& level : levels) {
                for (size_t i = 0; i < level.size(); ++i) {
                    TPage& p = store_->Page(level[i]);
                    ASSERT_EQ(p.PriorPage(), i == 0 ? 0 : level[i - 1]);
                    ASSERT_EQ(p.NextPage(), i + 1 == level.size() ? 0 : level[i + 1]);
                }
            }
            // The leaf walk through the next links gives the model's order.
            size_t at = 0;
            int steps = 0;
            for (int32_t n = levels.back().front(); n != 0; n = store_->Page(n).NextPage()) {
                ASSERT_LE(++steps, store_->PageCount()) << "leaf chain loops";
                TPage& leaf = store_->Page(n);
                for (int i = 1; i <= leaf.KeyCount(); ++i, ++at) {
                    ASSERT_LT(at, ordered.size());
                    ASSERT_EQ(std::memcmp(leaf.GetEntry(i), ordered[at].data(), layout_.KeySize),
                              0);
                    ASSERT_EQ(leaf.GetEntryPointer(i), model_.at(ordered[at]));
                }
            }
            ASSERT_EQ(at, ordered.size());
        }
        // Every page is in the tree or on the free chain, never both, never lost.
        int steps = 0;
        for (int32_t n = store_->FreeHead(); n != 0; n = store_->Page(n).NextPage()) {
            ASSERT_LE(++steps, store_->PageCount()) << "free chain loops";
            ASSERT_TRUE(store_->Page(n).IsFree());
            ASSERT_TRUE(seen.insert(n).second) << "page " << n << " in use and free";
        }
        ASSERT_EQ(static_cast<int32_t>(seen.size()), store_->PageCount());
        CheckOrdinals(ordered);
    }

    // Counted descents land on the model's ranks: for present keys, and for absent keys the
    // key at or before them.
    void CheckOrdinals(const std::vector<std::string>& ordered) {
        if (ordered.empty()) return;
        const TModelOrder order{GetParam().Order == TKeyOrder::BytesReversed};
        for (int i = 0; i < 64; ++i) {
            const size_t r = rng_() % ordered.size();
            std::string landed;
            const int32_t ordinal = cursor_->CountedDescent(
                Bytes(ordered[r]),
                [&](const TPage& page, const uint8_t* key, int& p, int32_t& ord) {
                    page.FindKeyCounted(*cursor_, key, false, p, ord);
                },
                &landed);
            if (!layout_.NoKeyCounts) {
                ASSERT_EQ(ordinal, static_cast<int32_t>(r + 1));
            }
            ASSERT_EQ(landed, ordered[r]);
            int32_t record = 0;
            ASSERT_TRUE(cursor_->KeyExists(Bytes(ordered[r]), &record));
            ASSERT_EQ(record, model_.at(ordered[r]));

            const std::string probe = NewKey();
            if (model_.count(probe)) continue;
            const auto above = std::upper_bound(ordered.begin(), ordered.end(), probe, order);
            const size_t expect = above == ordered.begin() ? 0 : (above - ordered.begin()) - 1;
            const int32_t got = cursor_->CountedDescent(
                Bytes(probe),
                [&](const TPage& page, const uint8_t* key, int& p, int32_t& ord) {
                    page.FindKeyOrPriorCounted(*cursor_, ord, key, p);
                },
                &landed);
            if (!layout_.NoKeyCounts) {
                ASSERT_EQ(got, static_cast<int32_t>(expect + 1));
            }
            ASSERT_EQ(landed, ordered[expect]);
            ASSERT_FALSE(cursor_->KeyExists(Bytes(probe)));
        }
    }

    TLayout layout_;
    std::unique_ptr<TMemoryStore> store_;
    std::unique_ptr<TTestCursor> cursor_;
    std::map<std::string, int32_t, TModelOrder> model_;
    std::vector<std::string> live_;
    std::mt19937 rng_;
    uint32_t uniqueId_ = 0;
    size_t maxDepth_ = 0;
};

TEST_P(TIndexPageProperty, MatchesOrderedModel) {
    const int ops = OpsPerConfig();
    // Large keys make deep trees quickly; fewer live keys keep the run small.
    const size_t cap = layout_.KeySize > 100 ? 3000 : 40000;
    const int checkEvery = std::max(ops / 12, 50);
    const int roundTripEvery = std::max(ops / 5, 50);
    for (int i = 1; i <= ops; ++i) {
        // Grow, churn, then shrink.
        const int phase = i * 3 / (ops + 1);
        const unsigned insertPercent = phase == 0 ? 75 : (phase == 1 ? 50 : 30);
        if (live_.size() < cap && rng_() % 100 < insertPercent)
            rng_() % 50 == 0 ? InsertRun() : (rng_() % 4 == 0 ? InsertPastLast() : Insert());
        else
            rng_() % 50 == 0 ? RemoveInOrder() : Remove();
        if (i % checkEvery == 0) {
            CheckTree();
            if (HasFailure()) return;
        }
        if (i % roundTripEvery == 0) store_->RoundTripAll();
    }
    CheckTree();
    if (std::getenv("NW_INDEX_PROPERTY_STATS"))
        std::printf("levels %zu pages %d\n", maxDepth_, store_->PageCount());
    while (!live_.empty()) Remove();
    CheckTree();
    // Everything was given back: the next allocation takes the last page freed.
    const int32_t head = store_->FreeHead();
    const int32_t pages = store_->PageCount();
    if (pages > 0) {
        TPage* page = nullptr;
        store_->AllocatePage(*cursor_, page);
        EXPECT_EQ(page->PageNumber(), head);
        EXPECT_EQ(store_->PageCount(), pages);
        store_->ReleasePage(page);
    }
}

std::vector<TConfig> Configs() {
    std::vector<TConfig> configs;
    struct TShape {
        uint16_t KeySize;
        bool Unique;
    };
    // The "Sys Deleted" size, small keys, a key with its suffix, a text-index sized key,
    // keys longer than the 254-byte counts, and the largest keys of each kind.
    const TShape shapes[] = {{5, true},   {8, true},    {12, false}, {68, true},
                             {300, true}, {304, false}, {522, true}, {526, false}};
    int n = 0;
    for (const TShape& s : shapes) {
        for (uint8_t mode = 0; mode <= 3; ++mode, ++n) {
            configs.push_back({s.KeySize, s.Unique, mode,
                               n % 3 == 1 ? TKeyOrder::Custom : TKeyOrder::Bytes, false,
                               n % 5 == 2});
        }
    }
    configs.push_back({12, false, kCompressBoth, TKeyOrder::BytesReversed, false, false});
    configs.push_back({68, true, kCompressBoth, TKeyOrder::Bytes, true, false});
    configs.push_back({8, true, kCompressNone, TKeyOrder::BytesReversed, true, true});
    return configs;
}

INSTANTIATE_TEST_SUITE_P(Configs, TIndexPageProperty, ::testing::ValuesIn(Configs()),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace ostrim::testkit
