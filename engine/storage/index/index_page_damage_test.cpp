// Damaged page images that random input found: each loads to a coded engine error or to a
// page whose reads stay defined.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "file_test_support.h"
#include "index_page.h"
#include "index_page_testing.h"
#include "little_endian.h"

namespace ostrim::testkit {
namespace {

using Image = std::vector<uint8_t>;

// A page image of the type with count entries, the entry bytes after the header.
Image PageImage(uint8_t type, uint16_t count, uint16_t used, const Image& entries) {
    Image image(kIndexPageSize, 0);
    image[0] = type;
    StoreLE<uint16_t>(image.data() + 1, count);
    StoreLE<uint16_t>(image.data() + 11, used);
    std::copy(entries.begin(), entries.end(), image.begin() + kPageHeaderSize);
    return image;
}

struct TLoaded {
    explicit TLoaded(TLayout layout) : store(layout), page(store) {
        page.SetKeyLayout(layout.Slot, layout.KeySize, false, layout.Unique, layout.NoKeyCounts,
                          layout.Compression);
    }
    uint16_t Load(Image image) {
        return ErrorCodeOf([&] { page.LoadFromBuffer(image.data(), false); });
    }
    TMemoryStore store;
    TPage page;
};

// A root node without entries has no entry block: counting its keys must not point into it.
TEST(IndexPageDamage, AnEmptyNodeCountsNoKeys) {
    TLoaded t({.Slot = 1, .KeySize = 1});
    ASSERT_EQ(t.Load(PageImage(kPageRootNode, 0, 0, {})), 0);
    EXPECT_EQ(t.page.GetTotalKeyCount(), 0);
    EXPECT_EQ(t.page.CountKeysBefore(1), 0);
    EXPECT_EQ(t.page.CountKeysBefore(5), 0);
}

// Record numbers at both ends of the 32-bit range end a run; counting past them overflowed.
TEST(IndexPageDamage, RecordNumbersAtTheEndsOfTheRangeEndARun) {
    TLoaded t({.Slot = 1, .KeySize = 1});
    Image entries = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0};
    StoreLE<int32_t>(entries.data() + 1, INT32_MAX);
    StoreLE<int32_t>(entries.data() + 6, INT32_MIN);
    StoreLE<int32_t>(entries.data() + 11, INT32_MIN + 1);
    ASSERT_EQ(t.Load(PageImage(kPageRootLeaf, 3, 0, entries)), 0);
    EXPECT_EQ(t.page.CountConsecutiveRecords(10, 1, 1), 1);
    EXPECT_EQ(t.page.CountConsecutiveRecords(10, -1, 2), 1);
    EXPECT_EQ(t.page.CountConsecutiveRecords(10, 1, 2), 2);
    EXPECT_EQ(t.page.CountConsecutiveRecords(10, -1, 3), 2);
}

// A compressed leaf without entries packs into no bytes: one that claims more is refused
// when it loads, instead of loading and then failing to be written.
TEST(IndexPageDamage, ACompressedLeafWithoutEntriesUsesNoBytes) {
    for (const uint8_t compression : {kCompressDuplicates, kCompressTrailing, kCompressBoth}) {
        SCOPED_TRACE(int(compression));
        TLoaded t({.Slot = 1, .KeySize = 8, .Compression = compression});
        EXPECT_EQ(t.Load(PageImage(kPageRootLeaf, 0, 0x8100, {})), OSTRIM_INDEXCORRUPT);
        ASSERT_EQ(t.Load(PageImage(kPageRootLeaf, 0, 0, {})), 0);
        Image saved(kIndexPageSize);
        EXPECT_EQ(ErrorCodeOf([&] { t.page.SaveToBuffer(saved.data()); }), 0);
        EXPECT_EQ(saved, PageImage(kPageRootLeaf, 0, 0, {}));
    }
}

}  // namespace
}  // namespace ostrim::testkit
