// Stand-ins for the page tests: an in-memory page store with the index file's free chain,
// and a cursor that descends for inserts and removals the way the table cursor does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine_error.h"
#include "file_test_support.h"
#include "index_key_maintenance.h"
#include "index_page.h"

namespace ostrim::testkit {

// One layout serves a whole store: ApplyLayout hands it to a page when the page is created,
// reallocated or rebuilt from its image, and the cursor reports Slot as its current index.
struct TLayout {
    uint8_t Slot = 1;
    uint16_t KeySize = 8;
    bool Unique = true;
    bool NoKeyCounts = false;
    uint8_t Compression = kCompressNone;
};

class TMemoryStore : public TIndexPageStore {
  public:
    explicit TMemoryStore(TLayout layout, bool scrambled = false)
        : layout_(layout), scrambled_(scrambled) {
        // The empty entry keeps a page's number equal to its place in pages_, so pages_.size() is
        // the next unused number.
        pages_.emplace_back();  // page 0 is the file header
    }

    // Asking for the number just past the end creates that page; anything further, or below 1,
    // raises. With pages 1 to 3 the size is 4, so 4 makes a new page and 5 is refused.
    bool GetPage(TIndexPathCursor&, int32_t n, TPage*& page, bool) override {
        if (n <= 0 || n > static_cast<int32_t>(pages_.size())) RaiseIndexCorrupt(*this);
        if (n == static_cast<int32_t>(pages_.size())) {
            pages_.push_back(std::make_unique<TPage>(*this));
            pages_.back()->SetPageNumber(n);
            ApplyLayout(*pages_.back());
        }
        page = pages_[n].get();
        // This reference belongs to the caller, who gives it back through ReleasePage or a
        // TPageHold. One left over makes RoundTripAll fail.
        page->AddRef();
        return true;
    }
    void ReleasePage(TPage* page) noexcept override {
        if (page) page->Release();
    }
    void AllocatePage(TIndexPathCursor& cursor, TPage*& page) override {
        // The free chain is used up before the file grows; otherwise the number past the end makes
        // GetPage append a page.
        const int32_t n = freeHead_ != 0 ? freeHead_ : static_cast<int32_t>(pages_.size());
        GetPage(cursor, n, page, true);
        // FreePage keeps the chain link in the next-page field, so the new head is taken before
        // the page is cleared for use.
        freeHead_ = freeHead_ != 0 ? page->NextPage() : 0;
        ApplyLayout(*page);
        page->Clear();
        page->SetModified(true);
        ++allocations_;
    }
    // Pushes the page on the front of the chain: freeing 3 and then 5 gives 5, 3, 0, and
    // AllocatePage hands out 5 first. The object stays in pages_, and the caller's reference is
    // not dropped here.
    void FreePage(TIndexPathCursor&, TPage& page) override {
        page.SetNextPage(freeHead_);
        page.SetFree(true);
        freeHead_ = page.PageNumber();
    }
    bool GetRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) override {
        reloaded = false;
        page = nullptr;
        // Root number 0 stands for an index with no tree yet; the caller gets false and a null
        // page.
        if (root_ == 0) return false;
        return GetPage(cursor, root_, page, false);
    }
    void SetRootPage(uint8_t, int32_t n) override { root_ = n; }
    // 0 passes as "no page". The number just past the end does not, although GetPage would create
    // it.
    bool IsValidPagePointer(uint8_t, int32_t n) const override {
        return n == 0 || (n >= 1 && n < static_cast<int32_t>(pages_.size()));
    }
    // XOR with a mask that depends only on the position is its own inverse, so one call scrambles
    // and a second restores. The mask wraps at 256: byte 0 gets 0x5A, byte 166 gets 0 and stays as
    // it is.
    void ScrambleImage(uint8_t* image) const override {
        if (!scrambled_) return;
        for (uint32_t i = 0; i < kIndexPageSize; ++i) image[i] ^= static_cast<uint8_t>(0x5A + i);
    }
    std::string GetTableName() const override { return "article"; }
    std::string GetDatabaseName() const override { return "kb"; }

    // Writes every page to its file image and reads it back into a new page object, so
    // that what follows runs on entries unpacked from the packed form.
    void RoundTripAll() {
        uint8_t image[kIndexPageSize];
        for (size_t n = 1; n < pages_.size(); ++n) {
            TPage& old = *pages_[n];
            // The page objects are replaced below, so a pointer still held would dangle. A failed
            // ASSERT returns from this function at once and leaves the remaining pages as they
            // were.
            ASSERT_EQ(old.UseCount(), 0) << "page " << n << " still held";
            // The free flag is carried over by hand, beside the image, so pages on the free chain
            // are still marked free afterwards.
            const bool wasFree = old.IsFree();
            old.SaveToBuffer(image);
            auto fresh = std::make_unique<TPage>(*this);
            fresh->SetPageNumber(static_cast<int32_t>(n));
            ApplyLayout(*fresh);
            fresh->LoadFromBuffer(image, false);
            fresh->SetFree(wasFree);
            fresh->SetModified(false);
            pages_[n] = std::move(fresh);
        }
    }

    // n starts at 1, since entry 0 holds no object; a number past the end throws from at().
    TPage& Page(int32_t n) { return *pages_.at(n); }
    // Freed pages are counted too, as they keep their place in pages_.
    int32_t PageCount() const { return static_cast<int32_t>(pages_.size()) - 1; }
    int32_t Root() const { return root_; }
    int32_t FreeHead() const { return freeHead_; }
    // Counts calls of AllocatePage, so a page taken again from the free chain adds one each time.
    int64_t Allocations() const { return allocations_; }
    const TLayout& Layout() const { return layout_; }

  private:
    void ApplyLayout(TPage& page) const {
        page.SetKeyLayout(layout_.Slot, layout_.KeySize, false, layout_.Unique, layout_.NoKeyCounts,
                          layout_.Compression);
    }

    TLayout layout_;
    bool scrambled_;
    std::vector<std::unique_ptr<TPage>> pages_;
    int32_t root_ = 0;
    int32_t freeHead_ = 0;
    int64_t allocations_ = 0;
};

// Compares keys by their bytes, through the inline search or through CompareKeys.
class TTestCursor : public TIndexPathCursor {
  public:
    TTestCursor(TMemoryStore& store, TKeyOrder order = TKeyOrder::Bytes)
        : store_(store), order_(order) {}

    int CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t length) const override {
        const int c = std::memcmp(a, b, length);
        // memcmp promises only a sign, so it is brought to -1, 0 or 1 before the reversed order
        // negates it.
        const int s = c < 0 ? -1 : (c > 0 ? 1 : 0);
        return order_ == TKeyOrder::BytesReversed ? -s : s;
    }
    TKeyOrder KeyOrder() const override { return order_; }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return store_.Layout().Slot; }

    // Key maintenance over the store's one index.
    TIndexKeyMaintenance Keys() {
        return TIndexKeyMaintenance(store_, *this,
                                    {store_.Layout().Slot, store_.Layout().Unique, "Test"});
    }
    void InsertKey(const uint8_t* key, int32_t record) { Keys().InsertKey(key, record); }
    bool InsertKeyIfAbsent(const uint8_t* key, int32_t record) {
        return Keys().InsertKeyIfAbsent(key, record);
    }
    void RemoveKey(const uint8_t* key) { Keys().RemoveKey(key); }
    bool KeyExists(const uint8_t* key, int32_t* record = nullptr) {
        return Keys().KeyExists(key, record);
    }

    // The ordinal (1-based) of the key a counted descent ends on, and that key.
    template <class Step>
    int32_t CountedDescent(const uint8_t* key, Step step, std::string* landed) {
        TPage* raw = nullptr;
        bool reloaded = false;
        // Without a root the result is 0, which no key's ordinal can be, and landed is left
        // untouched.
        if (!store_.GetRootPage(*this, raw, reloaded)) return 0;
        TPageHold page(store_, raw);
        // step has to set p to the entry to follow and add to ordinal the keys it passes over. If
        // it passes a root entry counting 5 keys and ends on the third key of the next leaf, the
        // result is 1 + 5 + 2 = 8.
        int32_t ordinal = 1;
        path_.Reset();
        for (;;) {
            int p = 0;
            step(*page, key, p, ordinal);
            if (page->IsLeaf()) {
                if (landed)
                    landed->assign(reinterpret_cast<const char*>(page->GetEntry(p)),
                                   page->KeySize());
                return ordinal;
            }
            // The child is fetched while the parent is still held; the assignment then replaces
            // the hold on the parent.
            page = Descend(*page, p);
        }
    }

  private:
    TPageHold Descend(TPage& page, int entry) {
        TPage* child = nullptr;
        store_.GetPage(*this, page.GetEntryPointer(entry), child, false);
        // A path with no room for another level is treated as a corrupt index, which also ends a
        // descent through pages that loop.
        if (!path_.PushPathLevel()) RaiseIndexCorrupt(store_);
        // The new level records the page being left, the parent of the one returned.
        path_.SetPathLevelValue2(page.PageNumber());
        return TPageHold(store_, child);
    }

    TMemoryStore& store_;
    TKeyOrder order_;
    TIndexPath path_;
};

}  // namespace ostrim::testkit
