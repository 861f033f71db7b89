// Field type and subtype codes and the size rules derived from them.
#pragma once

#include <cstdint>

namespace ostrim {

// One-byte field type codes as stored in field descriptors and expression nodes.
enum EngineFieldType : uint8_t {
    ftNone = 0,
    ftString = 1,
    ftDate = 2,
    ftBlob = 3,
    ftBoolean = 4,
    ftSmallInt = 5,
    ftInteger = 6,
    ftFloat = 7,
    ftBCD = 8,
    ftBytes = 9,
    ftTime = 10,
    ftTimeStamp = 11,
    ftWord = 12,
    ftReserved13 = 13,
    ftReserved14 = 14,
    ftVarBytes = 15,
    ftReserved16 = 16,
    ftReserved17 = 17,
    ftLargeInt = 18,
};

// One-byte subtype codes; 0 is none.
enum EngineFieldSubType : uint8_t {
    fstNone = 0,
    fstMoney = 21,          // float
    fstMemo = 22,           // BLOB compared and searched as text
    fstBinary = 23,         // BLOB
    fstFormattedMemo = 24,  // BLOB
    fstBlobOther25 = 25,
    fstGraphic = 26,
    fstBlobOther27 = 27,
    fstTypedBinary = 28,
    fstAutoInc = 29,     // integer whose value is the record's unique id
    fstFixedChar = 31,   // string
    fstWideString = 32,  // string
};

inline constexpr int kBCDSize = 34;
inline constexpr int kBCDKeySize = 8;

// Bytes a value of the type takes in a record, after its has-value byte.
constexpr uint8_t FieldPhysicalSize(uint8_t type, uint8_t declaredSize) noexcept {
    switch (type) {
        case ftString:
            return static_cast<uint8_t>(declaredSize + 1);
        case ftDate:
        case ftInteger:
        case ftTime:
        case ftReserved13:
            return 4;
        case ftBlob:
        case ftFloat:
        case ftTimeStamp:
        case ftLargeInt:
            return 8;
        case ftBoolean:
        case ftSmallInt:
        case ftWord:
            return 2;
        case ftBCD:
            return kBCDSize;
        case ftReserved14:
            return 10;
        default:
            return declaredSize;
    }
}

// Value bytes the field has in an index key, after its null byte.
constexpr uint8_t FieldKeySize(uint8_t type, uint8_t physicalSize) noexcept {
    return type == ftBCD ? kBCDKeySize : physicalSize;
}

// Descriptors take their physical scale from the declared one unchanged; a new table keeps
// a declared scale only on BCD fields.
constexpr uint8_t FieldPhysicalScale(uint8_t declaredScale) noexcept {
    return declaredScale;
}
constexpr uint8_t FieldCreationScale(uint8_t type, uint8_t declaredScale) noexcept {
    return type == ftBCD ? declaredScale : 0;
}

// Codes that have sizes but no producer: nothing creates fields of them, yet a descriptor
// that carries one can still be sized.
constexpr bool IsReservedFieldType(uint8_t type) noexcept {
    return type == ftReserved13 || type == ftReserved14 || type == ftReserved16 ||
           type == ftReserved17;
}

// The orders the caches search and sort by: an object's number against a number, and two
// objects' numbers. -1, 0 or 1.
constexpr int CompareRecordNumber(int32_t objectNumber, int32_t number) noexcept {
    return objectNumber < number ? -1 : objectNumber > number ? 1 : 0;
}
constexpr int CompareObjectNumbers(int32_t left, int32_t right) noexcept {
    return CompareRecordNumber(left, right);
}

}  // namespace ostrim
