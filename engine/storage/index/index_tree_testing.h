// The invariant checker of the key maintenance tests: walks an index's B-tree and says what
// is wrong with it, "" when nothing is.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "index_page.h"

namespace ostrim::testkit {

class TTreeChecker {
  public:
    TTreeChecker(TIndexPageStore& store, TIndexPathCursor& cursor)
        : store_(store), cursor_(cursor) {}

    // Every node entry's count is the number of keys the tree reaches below it.
    std::string CheckCounts() {
        countsOnly_ = true;
        return Run();
    }
    // The counts, and: the leaves in order hold exactly the model's keys and records, every
    // node entry starts its child, the level chains link the pages of each level in order,
    // and every key's ordinal is its rank. The model is any range of (key bytes as a
    // string, record number) pairs in the index's order.
    template <class Model>
    std::string Check(const Model& model) {
        countsOnly_ = false;
        std::vector<std::pair<std::string, int32_t>> expected;
        for (const auto& [key, record] : model) expected.emplace_back(key, record);
        expected_ = &expected;
        const std::string problem = Run();
        expected_ = nullptr;
        return problem;
    }

  private:
    using TExpected = std::vector<std::pair<std::string, int32_t>>;

    static const uint8_t* Bytes(const std::string& s) {
        return reinterpret_cast<const uint8_t*>(s.data());
    }
    TPageHold Fetch(int32_t number) {
        TPage* raw = nullptr;
        if (!store_.GetPage(cursor_, number, raw, false) || !raw) return {};
        return TPageHold(store_, raw);
    }
    TPageHold Root() {
        TPage* raw = nullptr;
        bool reloaded = false;
        if (!store_.GetRootPage(cursor_, raw, reloaded)) return {};
        return TPageHold(store_, raw);
    }
    void Fail(const std::string& what) {
        if (problem_.empty()) problem_ = what;
    }

    int64_t Walk(TPage& page, int level) {
        if (level > kMaxPathLevels) {
            Fail("deeper than the path");
            return 0;
        }
        if (levels_.size() <= size_t(level)) levels_.resize(size_t(level) + 1);
        levels_[size_t(level)].push_back(page.PageNumber());
        if (!countsOnly_ && (page.IsRoot() != (level == 1)))
            Fail("page " + std::to_string(page.PageNumber()) + " has the wrong type");
        if (page.IsLeaf()) {
            for (int i = 1; i <= page.KeyCount(); ++i) {
                keys_.emplace_back(reinterpret_cast<const char*>(page.GetEntry(i)), page.KeySize());
                records_.push_back(page.GetEntryPointer(i));
            }
            return page.KeyCount();
        }
        int64_t total = 0;
        for (int k = 1; k <= page.KeyCount(); ++k) {
            TPageHold child = Fetch(page.GetEntryPointer(k));
            if (!child) {
                Fail("a child cannot be fetched");
                continue;
            }
            const size_t firstKey = keys_.size();
            const int64_t below = Walk(*child, level + 1);
            total += below;
            if (counted_ && page.GetEntryKeyCount(k) != below) {
                std::ostringstream s;
                s << "page " << page.PageNumber() << " entry " << k << " counts "
                  << page.GetEntryKeyCount(k) << " keys, " << below << " lie below";
                Fail(s.str());
            }
            if (!countsOnly_ && firstKey < keys_.size() &&
                std::memcmp(page.GetEntry(k), keys_[firstKey].data(), page.KeySize()) != 0)
                Fail("page " + std::to_string(page.PageNumber()) + " entry " + std::to_string(k) +
                     " is not its child's first key");
        }
        return total;
    }

    std::string Run() {
        problem_.clear();
        keys_.clear();
        records_.clear();
        levels_.clear();
        {
            TPageHold root = Root();
            if (!root) return expected_ && !expected_->empty() ? "no root, keys expected" : "";
            // "Sys Text" and indexes without key counts keep none to check, nor ordinals.
            counted_ = !root->NoKeyCounts() && root->IndexSlot() != kTextIndexSlot;
            Walk(*root, 1);
        }
        if (countsOnly_ || !problem_.empty()) return problem_;
        for (size_t level = 1; level < levels_.size(); ++level) {
            const std::vector<int32_t>& pages = levels_[level];
            for (size_t i = 0; i < pages.size(); ++i) {
                TPageHold page = Fetch(pages[i]);
                const int32_t prior = i > 0 ? pages[i - 1] : 0;
                const int32_t next = i + 1 < pages.size() ? pages[i + 1] : 0;
                if (page->PriorPage() != prior || page->NextPage() != next)
                    Fail("level " + std::to_string(level) + " is not chained in order at page " +
                         std::to_string(pages[i]));
            }
        }
        const TExpected& model = *expected_;
        if (keys_.size() != model.size())
            Fail("the leaves hold " + std::to_string(keys_.size()) + " keys, the model " +
                 std::to_string(model.size()));
        for (size_t i = 0; i < model.size() && i < keys_.size(); ++i) {
            if (keys_[i] != model[i].first || records_[i] != model[i].second) {
                Fail("leaf key " + std::to_string(i + 1) + " differs from the model");
                break;
            }
        }
        for (size_t i = 0; counted_ && i < model.size() && problem_.empty(); ++i) {
            const int32_t ordinal = OrdinalOf(model[i].first);
            if (ordinal != int32_t(i + 1))
                Fail("the key of rank " + std::to_string(i + 1) + " has the ordinal " +
                     std::to_string(ordinal));
        }
        return problem_;
    }

    int32_t OrdinalOf(const std::string& key) {
        TPageHold page = Root();
        int32_t ordinal = 1;
        for (;;) {
            int p = 0;
            page->FindKeyCounted(cursor_, Bytes(key), false, p, ordinal);
            if (page->IsLeaf()) return ordinal;
            page = Fetch(page->GetEntryPointer(p));
        }
    }

    TIndexPageStore& store_;
    TIndexPathCursor& cursor_;
    bool countsOnly_ = false;
    bool counted_ = true;
    const TExpected* expected_ = nullptr;
    std::string problem_;
    std::vector<std::string> keys_;
    std::vector<int32_t> records_;
    std::vector<std::vector<int32_t>> levels_;
};

}  // namespace ostrim::testkit
