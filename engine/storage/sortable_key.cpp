/*
 * Writes one field value into a sort key, behind a leading byte that the code here never sets.
 * Numbers are assembled from little-endian bytes by the loaders, then passed to the encoder for
 * their type. A descending key is inverted last, as a whole.
 */
#include "sortable_key.h"

#include "case_map.h"
#include "field_types.h"

namespace ostrim {
namespace {

inline uint16_t LoadLE16(const uint8_t* p) noexcept {
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t LoadLE32(const uint8_t* p) noexcept {
    // Each byte is widened before its shift, since a top byte of 0x80 or more would overflow a
    // signed int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t LoadLE64(const uint8_t* p) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        // Copying avoids an unaligned read, as p may point anywhere.
        std::memcpy(&v, p, 8);
        return v;
    } else {
        return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32;
    }
}

}  // namespace

void EncodeKeyField(uint8_t fieldType, uint8_t declaredSize, uint8_t* value, uint8_t* dest,
                    bool caseInsensitive, bool descending, EngineLocale locale) {
    uint8_t* out = dest + 1;
    const uint8_t physicalSize = FieldPhysicalSize(fieldType, declaredSize);
    size_t invertCount = size_t(1) + FieldKeySize(fieldType, physicalSize);
    switch (fieldType) {
        case ftString: {
            // At most n characters, even when a damaged value has no terminator there; the
            // last byte stays 0, also under descending order.
            const size_t n = declaredSize;
            const size_t length = strnlen(reinterpret_cast<const char*>(value), n);
            // Folds case in the caller's buffer, so value itself is changed.
            if (caseInsensitive) UpperCaseLocale(locale, reinterpret_cast<char*>(value), length);
            std::memcpy(out, value, length);
            std::memset(out + length, 0, n + 1 - length);
            // With n = 5, "ab" fills out with two characters and four zeros; inversion covers
            // dest[0] to dest[5] and leaves dest[6] at 0.
            invertCount = 1 + n;
            break;
        }
        case ftDate:
        case ftInteger:
        case ftTime:
            EncodeIntegerKey(int32_t(LoadLE32(value)), out);
            break;
        case ftSmallInt:
            EncodeSmallIntKey(int16_t(LoadLE16(value)), out);
            break;
        case ftBoolean:
        case ftWord:
            EncodeWordKey(LoadLE16(value), out);
            break;
        case ftFloat:
        case ftTimeStamp: {
            const uint64_t bits = LoadLE64(value);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            EncodeFloatKey(out, d);
            break;
        }
        case ftBCD:
            EncodeCurrencyKey(out, BcdToCurrency(value));
            break;
        case ftLargeInt:
            EncodeLargeIntKey(out, int64_t(LoadLE64(value)));
            break;
        default:
            std::memcpy(out, value, physicalSize);
            break;
    }
    // The inversion includes dest[0], so the caller must set that byte beforehand. For other
    // locales the key stays ascending even when descending is asked for.
    if (descending && locale.IsByteOrder()) InvertKeyBytes(dest, invertCount);
}

}  // namespace ostrim
