// The order in which a run of fixed-size keys goes into an index: by key, equal keys in the
// order given, as one insert after another would leave them.
//
// Keys an index compares byte by byte are sorted by their first eight bytes held as one
// number beside the key's place, the full comparison only for keys those bytes leave equal:
// a sort that mostly compares two numbers it has at hand, where comparing the keys would
// fetch two keys from the run for every step. Other orders take the index's comparison.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "index_page.h"

namespace ostrim {

struct TKeyRank {
    uint64_t Prefix = 0;
    uint32_t At = 0;
};

// order gets 0 .. count - 1 in key order; compare(a, b) is the index's comparison of two
// keys of the run. ranks is scratch room, kept by the caller across runs.
template <class Compare>
void OrderKeyRun(const uint8_t* keys, size_t keySize, uint32_t count, TKeyOrder keyOrder,
                 Compare&& compare, std::vector<uint32_t>& order, std::vector<TKeyRank>& ranks) {
    order.resize(count);
    const auto keyAt = [&](uint32_t i) { return keys + size_t(i) * keySize; };
    if (keyOrder == TKeyOrder::Custom) {
        for (uint32_t i = 0; i < count; ++i) order[i] = i;
        const auto less = [&](uint32_t a, uint32_t b) { return compare(keyAt(a), keyAt(b)) < 0; };
        if (!std::is_sorted(order.begin(), order.end(), less))
            std::stable_sort(order.begin(), order.end(), less);
        return;
    }
    // The first bytes, most significant first, so that the numbers order as the bytes do;
    // reversed for an index in falling byte order.
    const bool reversed = keyOrder == TKeyOrder::BytesReversed;
    const size_t head = std::min<size_t>(keySize, sizeof(uint64_t));
    ranks.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t bytes[sizeof(uint64_t)] = {};
        std::memcpy(bytes, keyAt(i), head);
        uint64_t prefix = 0;
        for (const uint8_t b : bytes) prefix = prefix << 8 | b;
        ranks[i] = {reversed ? ~prefix : prefix, i};
    }
    const auto less = [&](const TKeyRank& a, const TKeyRank& b) {
        if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
        if (keySize > head) {
            const int c = compare(keyAt(a.At), keyAt(b.At));
            if (c != 0) return c < 0;
        }
        return a.At < b.At;
    };
    if (!std::is_sorted(ranks.begin(), ranks.end(), less)) std::sort(ranks.begin(), ranks.end(), less);
    for (uint32_t i = 0; i < count; ++i) order[i] = ranks[i].At;
}

}  // namespace ostrim
