#include "text_index_chain.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine_error.h"

namespace ostrim {

namespace {

uint32_t WalkLimit(const TIndexFile& file) noexcept {
    return uint32_t(std::max<int32_t>(file.GetPageCount(), 0));
}

// A page of the chain must be a live data page; anything else is a link into a tree, the
// free chain or garbage.
void CheckDataPage(const TIndexFile& file, const TPage& page) {
    if (page.PageType() != kPageData || page.IsFree()) RaiseIndexCorrupt(file);
}

// The page numbers of the chain's first `wanted` pages (fewer when it is shorter), each
// checked to be a data page met once. False when the table was reloaded under the walk.
bool CollectChain(TIndexFile& file, TTextSlotCursor& cursor, size_t wanted,
                  std::vector<int32_t>& numbers) {
    numbers.clear();
    int32_t number = file.GetDataRootPageNumber(kTextIndexSlot);
    while (number != 0 && numbers.size() < wanted) {
        if (std::find(numbers.begin(), numbers.end(), number) != numbers.end())
            RaiseIndexCorrupt(file);
        TPage* page = nullptr;
        if (!file.GetPage(cursor, number, page, false)) return false;
        const TPageHold hold(file, page);
        CheckDataPage(file, *page);
        numbers.push_back(number);
        number = page->NextPage();
        if (number < 0) RaiseIndexCorrupt(file);
    }
    return true;
}

bool TryWrite(TIndexFile& file, const std::vector<TTextIndexPageData>& pages) {
    TTextSlotCursor cursor;
    std::vector<int32_t> chain;
    chain.reserve(pages.size());
    if (!CollectChain(file, cursor, pages.size(), chain)) return false;
    TPageHold prior;
    for (size_t i = 0; i < pages.size(); ++i) {
        TPage* page = nullptr;
        if (i < chain.size()) {
            if (!file.GetPage(cursor, chain[i], page, false)) return false;
        } else {
            file.AllocatePage(cursor, page);
            if (i == 0)
                file.SetDataRootPage(kTextIndexSlot, page->PageNumber());
            else
                prior->SetNextPage(page->PageNumber());
        }
        TPageHold hold(file, page);
        page->SetPageType(kPageData);
        page->AllocateDataBuffer();
        // The count before the bytes: shrinking it clears entries. A data page counts its
        // one block of raw bytes, which tells it apart from a free page.
        page->SetKeyCount(1);
        std::memcpy(page->GetData(), pages[i].data(), kTextIndexPageDataSize);
        page->SetModified(true);
        prior = std::move(hold);
    }
    return true;
}

}  // namespace

TIndexFileTextChain::TIndexFileTextChain(TIndexFile& file)
    : file_(file), next_(file.GetDataRootPageNumber(kTextIndexSlot)) {}

const TTextIndexPageData* TIndexFileTextChain::NextPage() {
    // A number below 1 where a page is needed ends the chain; the reader raises 8965 when
    // its items are not all read by then.
    if (next_ < 1 || reloaded_) return nullptr;
    TPage* page = nullptr;
    if (!file_.GetPage(cursor_, next_, page, false)) {
        reloaded_ = true;
        return nullptr;
    }
    const TPageHold hold(file_, page);
    CheckDataPage(file_, *page);
    // Copied out, so that no page stays in use between calls.
    std::memcpy(data_.data(), page->GetData(), kTextIndexPageDataSize);
    next_ = page->NextPage();
    return &data_;
}

void ReadTextIndexParams(TIndexFile& file, TTextIndexParams& params) {
    const std::string table = file.GetTableName();
    for (;;) {
        if (file.GetDataRootPageNumber(kTextIndexSlot) == 0) {
            params.StopWords.Clear();
            GetDefaultTextIndexParams(params.StopWords, params.SpaceChars, params.IncludeChars);
            params.Changed = false;
            return;
        }
        TIndexFileTextChain chain(file);
        try {
            DecodeTextIndexParams(chain, WalkLimit(file), table, params);
            return;
        } catch (const EOSTRIMEngineError&) {
            // Another process changed the file under the walk: its chain may have moved.
            if (!chain.Reloaded()) throw;
        }
    }
}

void WriteTextIndexParams(TIndexFile& file, const TTextIndexParams& params) {
    const std::vector<TTextIndexPageData> pages = EncodeTextIndexParams(params);
    while (!TryWrite(file, pages)) {
    }
}

}  // namespace ostrim
