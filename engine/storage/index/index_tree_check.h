// A walk over the whole B-tree of a cursor's current index that judges its shape without
// knowing what keys it should hold: every page reached once and at the depth its type
// says, every node entry's key count the number of keys below it (where the index keeps
// counts), every node entry the first key of its child, and the pages of each level
// chained in order. A lost or extra key is no fault of shape; looking each one up finds
// those. The walk keeps what the leaves hold, in order, for a caller that has more to
// compare.
//
// Thread contract: as the page store's own.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "index_page.h"

namespace ostrim {

class TIndexTreeCheck {
  public:
    TIndexTreeCheck(TIndexPageStore& store, TIndexPathCursor& cursor)
        : store_(store), cursor_(cursor) {}

    // The first fault found, "" when the tree is sound. With countsOnly, only the pages
    // and the key counts are judged (an index whose node keys need not be its children's
    // first keys). Errors of reading a page pass on.
    std::string Check(bool countsOnly = false);

    // Of the last Check: the root was there, the index keeps key counts, and the leaves'
    // keys (as many bytes as the key size) and record numbers in tree order.
    bool HadRoot() const noexcept { return hadRoot_; }
    bool Counted() const noexcept { return counted_; }
    const std::vector<std::string>& Keys() const noexcept { return keys_; }
    const std::vector<int32_t>& Records() const noexcept { return records_; }

  private:
    TPageHold Fetch(int32_t number);
    void Fail(const std::string& what);
    int64_t Walk(TPage& page, int level);

    TIndexPageStore& store_;
    TIndexPathCursor& cursor_;
    bool countsOnly_ = false;
    bool counted_ = true;
    bool hadRoot_ = false;
    std::string problem_;
    std::set<int32_t> seen_;
    std::vector<std::string> keys_;
    std::vector<int32_t> records_;
    std::vector<std::vector<int32_t>> levels_;
};

}  // namespace ostrim
