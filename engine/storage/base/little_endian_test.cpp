#include "little_endian.h"

#include <gtest/gtest.h>

#include <array>

namespace ostrim {
namespace {

// Every size up to past two words, each byte in turn the one that differs: the compare
// tells it, wherever it lies, and finds the spans the same otherwise.
TEST(SameStoredBytes, TellsADifferenceAtEveryPlaceOfEverySize) {
    std::array<uint8_t, 40> a{}, b{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = uint8_t(i * 37 + 1);
    for (size_t size = 0; size <= 24; ++size) {
        SCOPED_TRACE(size);
        // From an odd place: the words read are not aligned.
        EXPECT_TRUE(SameStoredBytes(a.data() + 3, b.data() + 3, size));
        for (size_t at = 0; at < size; ++at) {
            b[3 + at] ^= 0x80;
            EXPECT_FALSE(SameStoredBytes(a.data() + 3, b.data() + 3, size)) << at;
            b[3 + at] ^= 0x80;
        }
        // A byte just past the span does not count.
        b[3 + size] ^= 0x80;
        EXPECT_TRUE(SameStoredBytes(a.data() + 3, b.data() + 3, size));
        b[3 + size] ^= 0x80;
    }
}

}  // namespace
}  // namespace ostrim
