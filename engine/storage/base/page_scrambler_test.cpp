/*
 * Pins the byte scrambler's output and checks its fast paths against a plain byte-by-byte model.
 * RandomBytes supplies repeatable input, and ScrambledByRule computes the expected result without
 * calling ScrambleBlock, so a slip in a precomputed stream or a whole-period loop shows up as a
 * difference. The other tests cover fixed stream bytes, the round trip, the lengths left plain,
 * and a block scrambled in two separate pieces.
 */
#include "page_scrambler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace ostrim {
namespace {

// The same size and seed give the same bytes, so a failing case can be repeated exactly.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

// The rule written out byte by byte, the form every stored file was made with.
std::vector<uint8_t> ScrambledByRule(std::vector<uint8_t> bytes, uint8_t seed1, uint8_t seed2) {
    // Matches the early return in ScrambleBlock, and covers the empty buffer as well as multiples
    // of 65536.
    if ((bytes.size() & 0xFFFF) == 0) return bytes;
    uint8_t up = seed1, down = seed2;
    // The counters must stay eight bits wide: up wraps from 255 to 0 and down from 0 to 255.
    for (auto& b : bytes) b ^= uint8_t(up++ ^ down--);
    return bytes;
}

TEST(PageScrambler, SeedsArePinned) {
    // Every encrypted table on disk depends on these streams; a change here makes them
    // unreadable.
    const uint8_t fileContent[16] = {0xA1, 0xA5, 0xA5, 0xA9, 0xA9, 0x55, 0x55, 0x51,
                                     0x51, 0x55, 0x55, 0x49, 0x49, 0x45, 0x45, 0x41};
    const uint8_t headerText[16] = {0x95, 0x91, 0x91, 0x95, 0x95, 0x89, 0x89, 0x85,
                                    0x85, 0x81, 0x81, 0x85, 0x85, 0x89, 0x89, 0x95};
    EXPECT_EQ(FileContentSeeds, (TScrambleSeeds{0xFB, 0x5A}));
    EXPECT_EQ(HeaderTextSeeds, (TScrambleSeeds{0xCB, 0x5E}));
    // 16 stays below one period, 300 is one period and a tail of 44, and 4096 is whole periods
    // only.
    for (uint32_t length : {16u, 300u, 4096u}) {
        // XOR over zeros leaves the stream itself in the buffer, so the first file content byte is
        // 0xFB ^ 0x5A = 0xA1.
        std::vector<uint8_t> file(length, 0), header(length, 0);
        ScrambleBlock(file.data(), length, FileContentSeeds);
        ScrambleBlock(header.data(), length, HeaderTextSeeds);
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 16),
                  std::vector<uint8_t>(fileContent, fileContent + 16));
        EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 16),
                  std::vector<uint8_t>(headerText, headerText + 16));
    }
}

TEST(PageScrambler, ScramblingTwiceRestoresTheBuffer) {
    const TScrambleSeeds seedPairs[] = {FileContentSeeds, HeaderTextSeeds, {0, 0}, {0x12, 0x34}};
    for (TScrambleSeeds seeds : seedPairs) {
        for (uint32_t length : {1u, 15u, 18u, 50u, 255u, 256u, 257u, 494u, 4096u, 65537u}) {
            const auto plain = RandomBytes(length, length);
            auto bytes = plain;
            ScrambleBlock(bytes.data(), length, seeds);
            // Equal seeds make the first stream byte 0, so a single byte stays as it was. With {0,
            // 0} the second stream byte is 0x01 ^ 0xFF = 0xFE, so two bytes are enough to show a
            // change.
            if (seeds.Seed1 != seeds.Seed2 || length > 1) {
                EXPECT_NE(bytes, plain) << length;
            }
            UnscrambleBlock(bytes.data(), length, seeds);
            EXPECT_EQ(bytes, plain) << length;
            ScrambleBlock(bytes.data(), length, seeds);
            ScrambleBlock(bytes.data(), length, seeds);
            EXPECT_EQ(bytes, plain) << length;
        }
    }
}

TEST(PageScrambler, EveryLengthAndOffsetFollowsTheRule) {
    // The fast paths (precomputed streams, whole periods) against the byte rule, at
    // buffer starts that are not aligned.
    const TScrambleSeeds seedPairs[] = {FileContentSeeds, HeaderTextSeeds, {0x12, 0x34}};
    for (TScrambleSeeds seeds : seedPairs) {
        // 1100 is four periods and 76 bytes, so the range crosses the switch at 256 and ends in
        // tails of many sizes.
        for (uint32_t length = 0; length <= 1100; ++length) {
            for (size_t offset : {0, 3}) {
                auto buffer = RandomBytes(length + offset, length);
                // The copy starts at the offset because stream positions count from the pointer
                // passed in, not from the start of the allocation.
                const std::vector<uint8_t> plain(buffer.begin() + offset, buffer.end());
                ScrambleBlock(buffer.data() + offset, length, seeds);
                ASSERT_EQ(std::vector<uint8_t>(buffer.begin() + offset, buffer.end()),
                          ScrambledByRule(plain, seeds.Seed1, seeds.Seed2))
                    << "length " << length;
            }
        }
    }
}

TEST(PageScrambler, LengthBoundaries) {
    struct Case {
        uint32_t length;
        bool scrambled;
    };
    const Case cases[] = {
        {0, false},      {65535, true},   {65536, false},
        {65537, true},   {131072, false}, {195840, true},  // 255 field descriptors of 768 bytes
        {196608, false},                                   // 256 of them are kept plain
        {197376, true},                                    // 257
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const auto plain = RandomBytes(c.length, 1);
        auto bytes = plain;
        ScrambleBlock(bytes.data(), c.length, FileContentSeeds);
        if (!c.scrambled) {
            EXPECT_EQ(bytes, plain);
            continue;
        }
        // Every byte changes (the stream has no zero byte), up to the last one, and the
        // counters wrap every 256 bytes.
        size_t unchanged = 0;
        for (size_t i = 0; i < bytes.size(); ++i) unchanged += bytes[i] == plain[i];
        EXPECT_EQ(unchanged, 0u);
        EXPECT_EQ(bytes, ScrambledByRule(plain, FileContentSeeds.Seed1, FileContentSeeds.Seed2));
        // For 65537 bytes the last index is 65536, which is 0 modulo 256, so the last and first
        // bytes are XOR-ed with the same stream byte.
        EXPECT_EQ(bytes.back() ^ plain.back(),
                  bytes[(c.length - 1) % 256] ^ plain[(c.length - 1) % 256]);
    }
}

TEST(PageScrambler, BlobBlockHeaderAndPayloadStartFromTheSeeds) {
    const auto plain = RandomBytes(512, 9);
    auto block = plain;
    ScrambleBlock(block.data(), 18, FileContentSeeds);
    ScrambleBlock(block.data() + 18, 512 - 18, FileContentSeeds);
    auto asOne = block;
    // The payload was scrambled from stream position 0, but here its first byte meets position 18:
    // it was XOR-ed with 0xA1 and now with 0x45, so it does not come back.
    UnscrambleBlock(asOne.data(), 512, FileContentSeeds);
    EXPECT_NE(asOne, plain);
    UnscrambleBlock(block.data(), 18, FileContentSeeds);
    UnscrambleBlock(block.data() + 18, 512 - 18, FileContentSeeds);
    EXPECT_EQ(block, plain);
}

}  // namespace
}  // namespace ostrim
