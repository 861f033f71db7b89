// The invariant checker of the key maintenance tests: walks an index's B-tree and says what
// is wrong with it, "" when nothing is. The shape is judged by the engine's own walk
// (TIndexTreeCheck); this adds what only a test knows: the keys the tree should hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index_page.h"
#include "index_tree_check.h"

namespace ostrim::testkit {

class TTreeChecker {
  public:
    TTreeChecker(TIndexPageStore& store, TIndexPathCursor& cursor)
        : store_(store), cursor_(cursor), walk_(store, cursor) {}

    // Every node entry's count is the number of keys the tree reaches below it.
    std::string CheckCounts() { return walk_.Check(true); }
    // The shape, and: the leaves in order hold exactly the model's keys and records, and
    // every key's ordinal is its rank. The model is any range of (key bytes as a string,
    // record number) pairs in the index's order.
    template <class Model>
    std::string Check(const Model& model) {
        std::vector<std::pair<std::string, int32_t>> expected;
        for (const auto& [key, record] : model) expected.emplace_back(key, record);
        std::string problem = walk_.Check(false);
        if (!walk_.HadRoot()) return expected.empty() ? "" : "no root, keys expected";
        if (!problem.empty()) return problem;
        const std::vector<std::string>& keys = walk_.Keys();
        const std::vector<int32_t>& records = walk_.Records();
        if (keys.size() != expected.size())
            return "the leaves hold " + std::to_string(keys.size()) + " keys, the model " +
                   std::to_string(expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            if (keys[i] != expected[i].first || records[i] != expected[i].second)
                return "leaf key " + std::to_string(i + 1) + " differs from the model";
        for (size_t i = 0; walk_.Counted() && i < expected.size(); ++i) {
            const int32_t ordinal = OrdinalOf(expected[i].first);
            if (ordinal != int32_t(i + 1))
                return "the key of rank " + std::to_string(i + 1) + " has the ordinal " +
                       std::to_string(ordinal);
        }
        return "";
    }

  private:
    static const uint8_t* Bytes(const std::string& s) {
        return reinterpret_cast<const uint8_t*>(s.data());
    }
    TPageHold Fetch(int32_t number) {
        TPage* raw = nullptr;
        if (!store_.GetPage(cursor_, number, raw, false) || !raw) return {};
        return TPageHold(store_, raw);
    }

    int32_t OrdinalOf(const std::string& key) {
        TPage* raw = nullptr;
        bool reloaded = false;
        if (!store_.GetRootPage(cursor_, raw, reloaded) || !raw) return 0;
        TPageHold page(store_, raw);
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
    TIndexTreeCheck walk_;
};

}  // namespace ostrim::testkit
