// Integers and floats in the table files are little-endian and may sit at any offset:
// they are read and written through these helpers, never through a cast pointer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ostrim {

template <class T>
inline T LoadLE(const void* p) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(std::endian::native == std::endian::little,
                  "the stored forms are little-endian; add byte swaps for this platform");
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void StoreLE(void* p, T v) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(std::endian::native == std::endian::little,
                  "the stored forms are little-endian; add byte swaps for this platform");
    std::memcpy(p, &v, sizeof v);
}

// A field's stored bytes: the common fixed widths as moves of their own, any other by a call.
inline void CopyFixedWidthBytes(uint8_t* to, const uint8_t* from, size_t size) noexcept {
    switch (size) {
        case 2:
            std::memcpy(to, from, 2);
            break;
        case 4:
            std::memcpy(to, from, 4);
            break;
        case 8:
            std::memcpy(to, from, 8);
            break;
        default:
            std::memcpy(to, from, size);
            break;
    }
}

// Whether two spans of stored bytes (a field's null flag and value, say) are the same: up to
// sixteen bytes as two overlapping words of each, any more by a call.
inline bool SameStoredBytes(const uint8_t* a, const uint8_t* b, size_t size) noexcept {
    if (size >= 8 && size <= 16)
        return ((LoadLE<uint64_t>(a) ^ LoadLE<uint64_t>(b)) |
                (LoadLE<uint64_t>(a + size - 8) ^ LoadLE<uint64_t>(b + size - 8))) == 0;
    if (size >= 4 && size < 8)
        return ((LoadLE<uint32_t>(a) ^ LoadLE<uint32_t>(b)) |
                (LoadLE<uint32_t>(a + size - 4) ^ LoadLE<uint32_t>(b + size - 4))) == 0;
    if (size < 4) {
        for (size_t i = 0; i < size; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    return std::memcmp(a, b, size) == 0;
}

}  // namespace ostrim
