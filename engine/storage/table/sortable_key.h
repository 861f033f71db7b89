// Index key bytes. In a table of byte order (language 0) an unsigned byte comparison of
// two keys gives the order of the values they hold; other locales compare the string
// parts by collation and apply descending order in the comparison, not in the bytes.
//
// A key holds per field a has-value byte (1, or 0 for null) and the field's key-size value
// bytes; a key of a non-unique index ends in the record's unique id as an integer key.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bcd.h"
#include "engine_locale.h"

namespace ostrim {

// Writes the 8 bytes most significant first, whatever the host's byte order.
inline void StoreBigEndian64(uint8_t* dest, uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        value = __builtin_bswap64(value);
        std::memcpy(dest, &value, 8);
    } else if constexpr (std::endian::native == std::endian::big) {
        std::memcpy(dest, &value, 8);
    } else {
        for (int i = 0; i < 8; ++i) dest[i] = uint8_t(value >> (56 - 8 * i));
    }
}

// The 8 bytes as a number, the first the most significant, whatever the host's byte order.
inline uint64_t LoadBigEndian64(const uint8_t* source) noexcept {
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, source, 8);
        value = __builtin_bswap64(value);
    } else if constexpr (std::endian::native == std::endian::big) {
        std::memcpy(&value, source, 8);
    } else {
        for (int i = 0; i < 8; ++i) value = value << 8 | source[i];
    }
    return value;
}

// Big-endian with the sign bit flipped, so negative numbers sort first.
inline void EncodeIntegerKey(int32_t value, uint8_t* dest) noexcept {
    const uint32_t u = uint32_t(value) ^ 0x80000000u;
    dest[0] = uint8_t(u >> 24);
    dest[1] = uint8_t(u >> 16);
    dest[2] = uint8_t(u >> 8);
    dest[3] = uint8_t(u);
}

inline void EncodeSmallIntKey(int16_t value, uint8_t* dest) noexcept {
    const uint16_t u = uint16_t(uint16_t(value) ^ 0x8000u);
    dest[0] = uint8_t(u >> 8);
    dest[1] = uint8_t(u);
}

// Big-endian, unchanged: words and booleans have no sign.
inline void EncodeWordKey(uint16_t value, uint8_t* dest) noexcept {
    dest[0] = uint8_t(value >> 8);
    dest[1] = uint8_t(value);
}

inline void EncodeLargeIntKey(uint8_t* dest, int64_t value) noexcept {
    StoreBigEndian64(dest, uint64_t(value) ^ 0x8000000000000000u);
}

inline void EncodeCurrencyKey(uint8_t* dest, Currency value) noexcept {
    EncodeLargeIntKey(dest, value);
}

// The IEEE bits big-endian: zero and positive values get the sign bit set, negative ones
// have every bit inverted; 0.0 and -0.0 encode alike. A NaN goes by its sign bit, above
// +INF or below -INF, so that it still has one fixed place.
inline void EncodeFloatKey(uint8_t* dest, double value) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (value == 0) {
        bits = 0x8000000000000000u;
    } else if (bits >> 63) {
        bits = ~bits;
    } else {
        bits |= 0x8000000000000000u;
    }
    StoreBigEndian64(dest, bits);
}

// Each byte becomes 255 minus itself.
inline void InvertKeyBytes(uint8_t* dest, size_t count) noexcept {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t w;
        std::memcpy(&w, dest + i, 8);
        w = ~w;
        std::memcpy(dest + i, &w, 8);
    }
    for (; i < count; ++i) dest[i] = uint8_t(~dest[i]);
}

// An open BLOB's handle is kept negated in a record buffer.
constexpr int32_t NegateHandle(int32_t value) noexcept {
    return int32_t(0u - uint32_t(value));
}

// Writes the value part of one key field at dest + 1 (dest is the field's has-value byte,
// which the caller has written) and, in a byte-order table, inverts a descending field's
// bytes including the has-value byte, so that nulls sort last there.
//
// value holds the field's stored bytes (its physical size). For a case-insensitive
// string it is upper-cased in place by the locale first: pass a copy, never a record
// buffer. Only the stored bytes are read: a buffer holding a copy of them serves.
// A BCD value outside the currency range raises OSTRIM_FLDLIMIT.
void EncodeKeyField(uint8_t fieldType, uint8_t declaredSize, uint8_t* value, uint8_t* dest,
                    bool caseInsensitive, bool descending, EngineLocale locale);

}  // namespace ostrim
