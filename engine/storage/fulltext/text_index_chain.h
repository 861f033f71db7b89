// The table's full-text rules as the index file keeps them: a chain of data pages hung from
// the "Sys Text" index slot's first data page. The chain is read and written through the
// slot's page cache, so the pages are scrambled, cached and written back like any other.
#pragma once

#include <cstdint>

#include "index_file.h"
#include "index_page.h"
#include "text_index_params.h"

namespace ostrim {

// The index file's page routines work on a cursor's current index: this one is always on
// the "Sys Text" slot, and the chain's pages carry no keys to compare.
class TTextSlotCursor : public TIndexPathCursor {
  public:
    int CompareKeys(const uint8_t*, const uint8_t*, uint16_t) const override { return 0; }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return kTextIndexSlot; }

  private:
    TIndexPath path_;
};

// Walks the chain of the index file's "Sys Text" slot page by page. A page that is not a
// data page raises 8965; a table reload under the walk (another process changed the file)
// is reported through Reloaded() and ends the walk, so that the reader can start again.
class TIndexFileTextChain : public TTextIndexPageChain {
  public:
    explicit TIndexFileTextChain(TIndexFile& file);
    const TTextIndexPageData* NextPage() override;
    bool Reloaded() const noexcept { return reloaded_; }

  private:
    TIndexFile& file_;
    TTextSlotCursor cursor_;
    int32_t next_;  // the page the next call takes; 0 once the chain has ended
    bool reloaded_ = false;
    TTextIndexPageData data_;
};

// Reads the stored rules into params (the stop words keep their locale); a table that has
// none gets the default rules. The walk takes at most as many pages as the file holds, so
// a chain that loops or is damaged raises 8965 with the table's name; params are left as
// they were then. The changed flag is cleared.
void ReadTextIndexParams(TIndexFile& file, TTextIndexParams& params);

// Writes the rules over the slot's chain: its pages are reused in chain order, new ones are
// taken (from the slot's free chain first) when it is too short, and pages past the last
// one written stay in the chain for a later, longer save. The pages are left modified in
// the cache; the caller flushes them with the header. A chain that does not consist of
// distinct data pages raises 8965 before any page is touched.
void WriteTextIndexParams(TIndexFile& file, const TTextIndexParams& params);

}  // namespace ostrim
