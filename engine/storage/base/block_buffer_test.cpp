/*
 * Checks the growth, zero-filling and freeing of the block buffer, the rounding for several steps,
 * and that a refused size changes nothing.
 */
#include "block_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine_error.h"

namespace ostrim {
namespace {

TEST(BlockBuffer, GrowsInStepsAndNeverShrinks) {
    TBlockBuffer buffer;
    EXPECT_EQ(buffer.Data(), nullptr);
    ResizeBlockBuffer(100, 64, buffer);
    EXPECT_EQ(buffer.Capacity(), 128u);
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(buffer.Data()[i], 0) << i;

    // A non-zero pattern tells kept bytes from freshly zeroed ones.
    std::memset(buffer.Data(), 0xAB, 128);
    ResizeBlockBuffer(60, 64, buffer);  // smaller: kept
    EXPECT_EQ(buffer.Capacity(), 128u);
    EXPECT_EQ(buffer.Data()[127], 0xAB);

    // 129 is one byte past two steps of 64, so a third step is added.
    ResizeBlockBuffer(129, 64, buffer);  // grows, keeping the bytes and zeroing the new ones
    EXPECT_EQ(buffer.Capacity(), 192u);
    EXPECT_EQ(buffer.Data()[127], 0xAB);
    for (size_t i = 128; i < 192; ++i) ASSERT_EQ(buffer.Data()[i], 0) << i;

    ResizeBlockBuffer(0, 64, buffer);  // frees
    EXPECT_EQ(buffer.Capacity(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
    ResizeBlockBuffer(0, 64, buffer);  // and again, harmlessly
    EXPECT_EQ(buffer.Capacity(), 0u);
}

TEST(BlockBuffer, StepsOfTheCallers) {
    struct Case {
        size_t Size, Step, Capacity;
    } cases[] = {{1, 4096, 4096}, {4097, 4096, 8192}, {65, 64, 128}, {256, 256, 256},
                 {257, 256, 512}, {7, 1, 7},          {7, 0, 7}};
    for (const auto& c : cases) {
        // A new buffer for each case, since one already grown to 8192 would keep that capacity for
        // the smaller sizes.
        TBlockBuffer buffer;
        ResizeBlockBuffer(c.Size, c.Step, buffer);
        EXPECT_EQ(buffer.Capacity(), c.Capacity) << c.Size << " step " << c.Step;
    }
}

TEST(BlockBuffer, ImpossibleSizeIsAnErrorAndKeepsTheBuffer) {
    TBlockBuffer buffer;
    ResizeBlockBuffer(10, 64, buffer);
    uint8_t* before = buffer.Data();
    // Adding 63 to this size would wrap around, so it is refused before any allocation; the
    // pointer and capacity must both survive.
    EXPECT_THROW(ResizeBlockBuffer(SIZE_MAX - 10, 64, buffer), EOSTRIMEngineError);
    EXPECT_EQ(buffer.Data(), before);
    EXPECT_EQ(buffer.Capacity(), 64u);
}

}  // namespace
}  // namespace ostrim
