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

}  // namespace ostrim
