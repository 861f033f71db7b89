/*
 * Checks OrderKeyRun against a stable sort over generated runs of keys. Each case fills a run, may
 * rearrange it first, then compares the returned places with those StableOrder computes from the
 * same bytes. Since places are compared and not keys, equal keys that trade places fail the test
 * too.
 */
#include "key_run_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace ostrim {
namespace {

// The order a stable sort by the comparison gives, to be matched.
std::vector<uint32_t> StableOrder(const std::vector<uint8_t>& keys, size_t keySize, bool reversed) {
    std::vector<uint32_t> order(keys.size() / keySize);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const int c = std::memcmp(&keys[a * keySize], &keys[b * keySize], keySize);
        return reversed ? c > 0 : c < 0;
    });
    return order;
}

// Keys of every length around the eight bytes held as a number, drawn from few byte values
// so that many share their first bytes or are equal; in order, reversed and scattered.
TEST(KeyRunOrder, OrdersAsAStableSortByTheIndexComparison) {
    std::mt19937 rng(11);
    // Lengths 1 and 5 are padded with zeros into the number, 8 fills it exactly, and 9 and 17
    // leave bytes that only the comparison can tell apart.
    for (const size_t keySize : {size_t(1), size_t(5), size_t(8), size_t(9), size_t(17)}) {
        for (const TKeyOrder keyOrder : {TKeyOrder::Bytes, TKeyOrder::BytesReversed, TKeyOrder::Custom}) {
            for (const char* arrangement : {"scattered", "rising", "falling"}) {
                SCOPED_TRACE(::testing::Message() << keySize << " bytes, order "
                                                  << int(keyOrder) << ", " << arrangement);
                const uint32_t count = 3000;
                std::vector<uint8_t> keys(count * keySize);
                // Gives 0, 120 or 240; 240 has its top bit set, so comparing bytes as signed would
                // misplace it.
                for (uint8_t& b : keys) b = uint8_t(rng() % 3 * 120);
                const bool reversed = keyOrder == TKeyOrder::BytesReversed;
                if (std::string_view(arrangement) != "scattered") {
                    const bool falling = std::string_view(arrangement) == "falling";
                    std::vector<uint8_t> sorted(keys.size());
                    // Rising means the index's own order: for BytesReversed, true != false asks
                    // for descending bytes, which meets the already sorted shortcut.
                    const std::vector<uint32_t> by = StableOrder(keys, keySize, reversed != falling);
                    for (uint32_t i = 0; i < count; ++i)
                        std::memcpy(&sorted[i * keySize], &keys[by[i] * keySize], keySize);
                    keys.swap(sorted);
                }
                std::vector<uint32_t> order;
                std::vector<TKeyRank> ranks;
                OrderKeyRun(
                    keys.data(), keySize, count, keyOrder,
                    [&](const uint8_t* a, const uint8_t* b) {
                        // The sign must agree with keyOrder, as this comparison settles keys whose
                        // first eight bytes tie.
                        const int c = std::memcmp(a, b, keySize);
                        return reversed ? -c : c;
                    },
                    order, ranks);
                EXPECT_EQ(order, StableOrder(keys, keySize, reversed));
            }
        }
    }
}

}  // namespace
}  // namespace ostrim
