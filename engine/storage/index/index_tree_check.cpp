// The shape of an index's B-tree; what is judged is at the top of index_tree_check.h.

#include "index_tree_check.h"

#include <cstring>

namespace ostrim {

// A refused fetch and a null page both come back as an empty hold, so callers test only the hold.
TPageHold TIndexTreeCheck::Fetch(int32_t number) {
    TPage* raw = nullptr;
    if (!store_.GetPage(cursor_, number, raw, false) || !raw) return {};
    return TPageHold(store_, raw);
}

// Only the first fault is kept. One found deep in the tree is therefore not overwritten by the
// mismatches it causes in the levels above.
void TIndexTreeCheck::Fail(const std::string& what) {
    if (problem_.empty()) problem_ = what;
}

// Goes depth first and left to right, returning the number of leaf keys below the page. That order
// is what makes keys_ and records_ come out in tree order and each list in levels_ in sibling
// order.
int64_t TIndexTreeCheck::Walk(TPage& page, int level) {
    const std::string at = "page " + std::to_string(page.PageNumber());
    // The root is level 1, so a tree of exactly kMaxPathLevels levels still passes.
    if (level > kMaxPathLevels) {
        Fail("deeper than the path");
        return 0;
    }
    // A page reached twice would be walked for ever in a tree that loops.
    if (!seen_.insert(page.PageNumber()).second) {
        Fail(at + " is reached twice");
        return 0;
    }
    // Levels count from 1, so levels_[0] stays empty and Check starts its chain pass at 1.
    if (levels_.size() <= size_t(level)) levels_.resize(size_t(level) + 1);
    levels_[size_t(level)].push_back(page.PageNumber());
    if (!countsOnly_ && (page.IsRoot() != (level == 1))) Fail(at + " has the wrong type");
    if (page.IsLeaf()) {
        for (int i = 1; i <= page.KeyCount(); ++i) {
            keys_.emplace_back(reinterpret_cast<const char*>(page.GetEntry(i)), page.KeySize());
            records_.push_back(page.GetEntryPointer(i));
        }
        return page.KeyCount();
    }
    int64_t total = 0;
    // Stops at the first fault, so the total may then be partial; Check returns the problem and
    // does not use the total.
    for (int k = 1; k <= page.KeyCount() && problem_.empty(); ++k) {
        TPageHold child = Fetch(page.GetEntryPointer(k));
        if (!child) {
            Fail("a child cannot be fetched");
            continue;
        }
        // Marks where the child's keys will begin. With 10 keys gathered so far, keys_[10] is the
        // first key below this entry; if the child adds none, the comparison further down is
        // skipped.
        const size_t firstKey = keys_.size();
        const int64_t below = Walk(*child, level + 1);
        total += below;
        if (counted_ && page.GetEntryKeyCount(k) != below)
            Fail(at + " entry " + std::to_string(k) + " counts " +
                 std::to_string(page.GetEntryKeyCount(k)) + " keys, " + std::to_string(below) +
                 " lie below");
        if (!countsOnly_ && firstKey < keys_.size() &&
            std::memcmp(page.GetEntry(k), keys_[firstKey].data(), page.KeySize()) != 0)
            Fail(at + " entry " + std::to_string(k) + " is not its child's first key");
    }
    return total;
}

std::string TIndexTreeCheck::Check(bool countsOnly) {
    countsOnly_ = countsOnly;
    problem_.clear();
    seen_.clear();
    keys_.clear();
    records_.clear();
    levels_.clear();
    hadRoot_ = false;
    {
        TPage* raw = nullptr;
        bool reloaded = false;
        // A missing root is no fault; HadRoot tells it apart from a sound tree.
        if (!store_.GetRootPage(cursor_, raw, reloaded) || !raw) return "";
        TPageHold root(store_, raw);
        hadRoot_ = true;
        // "Sys Text" and indexes without key counts keep none to check.
        counted_ = !root->NoKeyCounts() && root->IndexSlot() != kTextIndexSlot;
        Walk(*root, 1);
    }
    if (countsOnly_ || !problem_.empty()) return problem_;
    for (size_t level = 1; level < levels_.size(); ++level) {
        const std::vector<int32_t>& pages = levels_[level];
        for (size_t i = 0; i < pages.size() && problem_.empty(); ++i) {
            TPageHold page = Fetch(pages[i]);
            if (!page) {
                Fail("page " + std::to_string(pages[i]) + " cannot be fetched again");
                break;
            }
            // The neighbours come from the walk, with 0 at either end. For a level of pages 4, 7,
            // 9, page 7 must name 4 and 9, and page 4 must name 0 and 7.
            const int32_t prior = i > 0 ? pages[i - 1] : 0;
            const int32_t next = i + 1 < pages.size() ? pages[i + 1] : 0;
            if (page->PriorPage() != prior || page->NextPage() != next)
                Fail("level " + std::to_string(level) + " is not chained in order at page " +
                     std::to_string(pages[i]));
        }
    }
    return problem_;
}

}  // namespace ostrim
