/*
 * Turns one field's stored value into sortable bytes behind its has-value byte. The type picks an
 * encoder from the header; types without one have their stored bytes copied unchanged. Descending
 * order is a second step that inverts the finished ascending bytes in place, so the caller must
 * have set dest[0] before the call.
 */
#include "sortable_key.h"

#include "case_map.h"
#include "field_types.h"
#include "little_endian.h"

namespace ostrim {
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
            if (caseInsensitive) UpperCaseLocale(locale, reinterpret_cast<char*>(value), length);
            std::memcpy(out, value, length);
            // Zero fill gives equal strings equal keys whatever dest held before. The count is at
            // least 1, so a full string still gets its terminator.
            std::memset(out + length, 0, n + 1 - length);
            // For string(5) the key field has 7 bytes and 6 are inverted: the has-value byte and
            // the 5 characters.
            invertCount = 1 + n;
            break;
        }
        case ftDate:
        case ftInteger:
        case ftTime:
            EncodeIntegerKey(LoadLE<int32_t>(value), out);
            break;
        case ftSmallInt:
            EncodeSmallIntKey(LoadLE<int16_t>(value), out);
            break;
        case ftBoolean:
        case ftWord:
            EncodeWordKey(LoadLE<uint16_t>(value), out);
            break;
        case ftFloat:
        case ftTimeStamp: {
            EncodeFloatKey(out, LoadLE<double>(value));
            break;
        }
        case ftBCD:
            EncodeCurrencyKey(out, BcdToCurrency(value));
            break;
        case ftLargeInt:
            EncodeLargeIntKey(out, int64_t(LoadLE<uint64_t>(value)));
            break;
        default:
            std::memcpy(out, value, physicalSize);
            break;
    }
    if (descending && locale.IsByteOrder()) InvertKeyBytes(dest, invertCount);
}

}  // namespace ostrim
