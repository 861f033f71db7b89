// The order in which a run of fixed-size keys goes into an index: by key, equal keys in the
// order given, as one insert after another would leave them.
//
// Keys an index compares byte by byte are sorted by their first eight bytes held as one
// number beside the key's place, the full comparison only for keys those bytes leave equal:
// a sort that mostly compares two numbers it has at hand, where comparing the keys would
// fetch two keys from the run for every step. Other orders take the index's comparison.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "index_page.h"
#include "sortable_key.h"

namespace ostrim {

struct TKeyRank {
    uint64_t Prefix = 0;
    uint32_t At = 0;
};

// Ranks by their numbers, those with equal ones in the order they are in: a byte at a time
// from the lowest, each byte in one pass (the bytes all ranks share skipped), where a sort by
// comparisons would take many passes over a long run.
inline void SortRanksByPrefix(std::vector<TKeyRank>& ranks) {
    const size_t n = ranks.size();
    std::vector<TKeyRank> other(n);
    std::array<uint32_t, 8 * 256> counts{};
    for (const TKeyRank& r : ranks)
        for (int b = 0; b < 8; ++b) ++counts[size_t(b) * 256 + (r.Prefix >> (8 * b) & 0xFF)];
    for (int b = 0; b < 8; ++b) {
        uint32_t* const c = counts.data() + size_t(b) * 256;
        if (c[ranks[0].Prefix >> (8 * b) & 0xFF] == n) continue;
        uint32_t at = 0;
        for (int v = 0; v < 256; ++v) at += std::exchange(c[v], at);
        for (const TKeyRank& r : ranks) other[c[r.Prefix >> (8 * b) & 0xFF]++] = r;
        ranks.swap(other);
    }
}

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
        // A shorter key is read as if zeros followed it.
        uint64_t prefix;
        if (head == sizeof(uint64_t)) {
            prefix = LoadBigEndian64(keyAt(i));
        } else {
            uint8_t bytes[sizeof(uint64_t)] = {};
            std::memcpy(bytes, keyAt(i), head);
            prefix = LoadBigEndian64(bytes);
        }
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
    if (!std::is_sorted(ranks.begin(), ranks.end(), less)) {
        SortRanksByPrefix(ranks);
        // Keys whose first bytes are equal are ordered by the rest of them; they stay in
        // the order given when that is equal too.
        if (keySize > head) {
            for (size_t from = 0; from < ranks.size();) {
                size_t to = from + 1;
                while (to < ranks.size() && ranks[to].Prefix == ranks[from].Prefix) ++to;
                if (to - from > 1) std::sort(ranks.begin() + ptrdiff_t(from), ranks.begin() + ptrdiff_t(to), less);
                from = to;
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) order[i] = ranks[i].At;
}

}  // namespace ostrim
