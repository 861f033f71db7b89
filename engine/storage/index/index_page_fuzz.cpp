// Random bytes as index pages: each image is loaded (a damaged one must be refused with
// 8965), walked entry by entry, searched, saved and loaded again; then the images are read
// as a small tree and descended, which must end in a coded engine error on any damage
// (a loop, a pointer outside the file, a level too many), never loop or read astray.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_error.h"
#include "index_key_maintenance.h"
#include "index_page.h"

namespace {

using namespace ostrim;

// Input past eight full images is ignored, since the loop that cuts images stops at this count.
constexpr size_t kMaxPages = 8;
// Layout bytes, then a search key, then the page images.
constexpr size_t kLayoutBytes = 4;
// Key sizes run from 1 to this value.
constexpr size_t kMaxKeySize = 530;

// Values read from pages are added here; as the variable is volatile, the compiler can't drop the
// reads.
volatile int64_t sink;

struct TLayout {
    uint8_t Slot;
    uint16_t KeySize;
    bool Unique, NoKeyCounts, Descending;
    uint8_t Compression;
};

// Pages numbered from 1, each loaded from its image when first asked for.
class TImageStore final : public TIndexPageStore {
  public:
    // One element more than there are images, so that a page number indexes pages_ directly and
    // element 0 stays empty.
    TImageStore(const TLayout& layout, std::vector<std::array<uint8_t, kIndexPageSize>> images)
        : layout_(layout), images_(std::move(images)) {
        pages_.resize(images_.size() + 1);
    }
    bool GetPage(TIndexPathCursor&, int32_t n, TPage*& page, bool isNew) override {
        if (n <= 0 || size_t(n) >= pages_.size()) RaiseIndexCorrupt(*this);
        if (!pages_[n]) {
            auto fresh = std::make_unique<TPage>(*this);
            fresh->SetPageNumber(n);
            Apply(*fresh);
            // The load gets a copy, so images_ keeps the input bytes whatever happens to the
            // buffer.
            std::array<uint8_t, kIndexPageSize> image = images_[n - 1];
            fresh->LoadFromBuffer(image.data(), isNew);
            // Kept only once the load has succeeded: a refused image leaves the element empty, and
            // asking for that page again loads it and fails again.
            pages_[n] = std::move(fresh);
        }
        page = pages_[n].get();
        // Each successful call adds one use, which the caller gives back through ReleasePage.
        page->AddRef();
        return true;
    }
    void ReleasePage(TPage* page) noexcept override {
        if (page) page->Release();
    }
    // The tree here is only read, so a request to allocate or free a page ends in the engine
    // error.
    void AllocatePage(TIndexPathCursor&, TPage*&) override { RaiseIndexCorrupt(*this); }
    void FreePage(TIndexPathCursor&, TPage&) override { RaiseIndexCorrupt(*this); }
    // Page 1, the first image, serves as the root whatever its type byte says; without images
    // there is no root and the result is false.
    bool GetRootPage(TIndexPathCursor& cursor, TPage*& page, bool& reloaded) override {
        reloaded = false;
        page = nullptr;
        if (images_.empty()) return false;
        return GetPage(cursor, 1, page, false);
    }
    void SetRootPage(uint8_t, int32_t) override {}
    // Zero passes here although GetPage refuses it: with three images, 0 to 3 are valid pointers
    // but only 1 to 3 can be fetched.
    bool IsValidPagePointer(uint8_t, int32_t n) const override {
        return n >= 0 && size_t(n) < pages_.size();
    }
    void ScrambleImage(uint8_t*) const override {}
    std::string GetTableName() const override { return "fuzz"; }
    std::string GetDatabaseName() const override { return "fuzz"; }

    // Runs before a page is loaded, both in GetPage and in RoundTrip, so that each page is read
    // with the same layout.
    void Apply(TPage& page) const {
        page.SetKeyLayout(layout_.Slot, layout_.KeySize, layout_.Descending, layout_.Unique,
                          layout_.NoKeyCounts, layout_.Compression);
    }

  private:
    TLayout layout_;
    std::vector<std::array<uint8_t, kIndexPageSize>> images_;
    std::vector<std::unique_ptr<TPage>> pages_;
};

// The key order is chosen by a different input byte than the layout's Descending flag, so the two
// may disagree.
class TCursor final : public TIndexPathCursor {
  public:
    TCursor(uint8_t slot, TKeyOrder order) : slot_(slot), order_(order) {}
    int CompareKeys(const uint8_t* a, const uint8_t* b, uint16_t n) const override {
        const int c = std::memcmp(a, b, n);
        // Reduced to -1, 0 or 1 first, because memcmp may return any int and negating the smallest
        // one overflows.
        const int s = (c > 0) - (c < 0);
        return order_ == TKeyOrder::BytesReversed ? -s : s;
    }
    TKeyOrder KeyOrder() const override { return order_; }
    TIndexPath& Path() override { return path_; }
    uint8_t CurrentIndexSlot() const override { return slot_; }

  private:
    uint8_t slot_;
    TKeyOrder order_;
    TIndexPath path_;
};

struct TBitmap {
    void Include(int32_t record) { sink = sink + record; }
};

void Walk(const TPage& page, const TCursor& cursor, const uint8_t* key) {
    // A data page holds raw bytes, not entries; descents refuse it as a child.
    if (page.PageType() == kPageData) {
        const uint8_t* bytes = const_cast<TPage&>(page).GetData();
        for (uint32_t i = 0; i < kPageEntryBytes; ++i) sink = sink + bytes[i];
        return;
    }
    const int count = page.KeyCount();
    for (int n = 1; n <= count; ++n) {
        const uint8_t* entry = page.GetEntry(n);
        for (uint16_t i = 0; i < page.KeySize(); ++i) sink = sink + entry[i];
        sink = sink + page.GetEntryPointer(n) + page.CountKeysBefore(n);
        if (page.IsNode()) sink = sink + page.GetEntryKeyCount(n);
        if (page.IsLeaf()) {
            sink = sink + page.CountConsecutiveRecords(count, 1, n) +
                   page.CountConsecutiveRecords(count, -1, n);
        }
    }
    sink = sink + page.GetTotalKeyCount();
    // Each search has its own catch, so a coded error in one doesn't keep the later ones from
    // running; any other exception escapes and ends the run.
    const auto search = [&](auto&& f) {
        try {
            f();
        } catch (const EOSTRIMEngineError&) {
        }
    };
    // The searches share these two variables, so whatever one leaves in them is handed to the
    // next.
    int position = 0;
    int32_t ordinal = 1;
    search([&] { sink = sink + page.FindKey(cursor, key, position) + position; });
    search([&] { page.FindInsertPosition(cursor, key, position); });
    search([&] { page.FindKeyPosition(cursor, key, position); });
    for (const bool firstNotBelow : {false, true})
        search([&] { page.FindKeyCounted(cursor, key, firstNotBelow, position, ordinal); });
    search([&] { page.SeekKeyCounted(cursor, ordinal, key, position); });
    search([&] { page.FindKeyOrPriorCounted(cursor, ordinal, key, position); });
    search([&] { page.GetFirstPositionCounted(ordinal, position); });
    search([&] { page.GetLastPositionCounted(ordinal, position); });
    for (const bool stopAtAbove : {false, true})
        search([&] { page.FindKeyInRange(cursor, key, stopAtAbove, position, ordinal, key); });
    search([&] {
        TBitmap bitmap;
        // Set back to the first entry, as the searches above may have left it anywhere.
        position = 1;
        page.AddRecordsToBitmap(cursor, key, position, bitmap);
    });
    // With three entries, positions 0 to 4 pass: 0 lies before the first entry and 4 after the
    // last.
    if (position < 0 || position > count + 1) __builtin_trap();
}

// What a loaded page saves must load again and save to the same image.
void RoundTrip(TImageStore& store, TPage& page) {
    // Zeroed, so bytes a save might leave unwritten still compare equal. The two saves are
    // compared with each other, not with the input image.
    std::array<uint8_t, kIndexPageSize> first{}, second{};
    page.SaveToBuffer(first.data());
    std::array<uint8_t, kIndexPageSize> copy = first;
    TPage again(store);
    store.Apply(again);
    try {
        again.LoadFromBuffer(copy.data(), false);
    } catch (const EOSTRIMEngineError&) {
        __builtin_trap();  // the engine wrote a page it refuses to read
    }
    again.SaveToBuffer(second.data());
    if (first != second) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kLayoutBytes) return 0;
    TLayout layout;
    static constexpr uint8_t kSlots[] = {1, 0, kDeletedIndexSlot, kTextIndexSlot};
    // For a first byte of 0x2D, the low bits give slot 0, Unique and NoKeyCounts are set,
    // Descending is not, and Compression is 1.
    layout.Slot = kSlots[data[0] & 3];
    layout.Unique = data[0] & 4;
    layout.NoKeyCounts = data[0] & 8;
    layout.Descending = data[0] & 16;
    layout.Compression = (data[0] >> 5) & 3;
    // Bytes 0x11 0x02 make 529 and so a size of 530; 0x12 0x02 make 530, which wraps to a size of
    // 1.
    layout.KeySize = uint16_t(1 + (data[1] | data[2] << 8) % kMaxKeySize);
    const TKeyOrder order = (data[3] & 1) ? TKeyOrder::BytesReversed : TKeyOrder::Bytes;
    data += kLayoutBytes;
    size -= kLayoutBytes;

    std::vector<uint8_t> key(layout.KeySize, 0);
    // Short input leaves the rest of the key zero and no bytes for images.
    const size_t keyBytes = std::min<size_t>(size, layout.KeySize);
    std::copy_n(data, keyBytes, key.begin());
    data += keyBytes;
    size -= keyBytes;

    std::vector<std::array<uint8_t, kIndexPageSize>> images;
    while (size > 0 && images.size() < kMaxPages) {
        std::array<uint8_t, kIndexPageSize> image{};
        // A last image shorter than a page keeps zeros in its tail.
        const size_t n = std::min<size_t>(size, kIndexPageSize);
        std::copy_n(data, n, image.begin());
        images.push_back(image);
        data += n;
        size -= n;
    }
    TImageStore store(layout, images);
    TCursor cursor(layout.Slot, order);

    for (size_t i = 0; i < images.size(); ++i) {
        TPage* page = nullptr;
        try {
            store.GetPage(cursor, int32_t(i + 1), page, false);
        } catch (const EOSTRIMEngineError&) {
            // Nothing to release: GetPage throws before it adds a use.
            continue;
        }
        Walk(*page, cursor, key.data());
        // Outside the try, so a page that loaded but can't be saved ends the run.
        RoundTrip(store, *page);
        store.ReleasePage(page);
    }
    // Pages that loaded above are reused from the store during this descent.
    try {
        int32_t record = 0;
        sink = sink +
               TIndexKeyMaintenance(store, cursor, {layout.Slot, true, "Fuzz"})
                   .KeyExists(key.data(), &record) +
               record;
    } catch (const EOSTRIMEngineError&) {
    }
    return 0;
}
