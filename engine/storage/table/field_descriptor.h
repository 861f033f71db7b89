// The 768-byte field definition: the stored part (bytes 0-246) as the data file keeps it
// after its header, and the in-memory part that cursors, result sets and remote replies
// carry along in the same buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "field_types.h"
#include "little_endian.h"

namespace ostrim {

inline constexpr size_t kFieldDescriptorSize = 768;
inline constexpr size_t kFieldDescriptorStoredSize = 247;
inline constexpr int kMaxFieldNameLength = 30;
inline constexpr int kMaxFieldTextLength = 50;  // description, limits and default
inline constexpr int kMaxOriginNameLength = 100;

// Offsets of the members inside the 768 bytes.
namespace fd {
inline constexpr size_t FieldNumber = 0;
inline constexpr size_t Name = 2;
inline constexpr size_t Description = 33;
inline constexpr size_t DataType = 84;
inline constexpr size_t SubType = 85;
inline constexpr size_t Size = 86;
inline constexpr size_t Decimals = 87;
inline constexpr size_t PhysicalSize = 88;
inline constexpr size_t PhysicalDecimals = 89;
inline constexpr size_t Offset = 90;
inline constexpr size_t Required = 92;
inline constexpr size_t CharCase = 93;
inline constexpr size_t MinValue = 94;
inline constexpr size_t MaxValue = 145;
inline constexpr size_t DefaultValue = 196;
// In-memory part.
inline constexpr size_t Computed = 247;
inline constexpr size_t Expression = 248;
inline constexpr size_t Hidden = 252;
inline constexpr size_t Descending = 253;
inline constexpr size_t OriginTable = 254;
inline constexpr size_t OriginField = 355;
inline constexpr size_t Position = 357;
inline constexpr size_t OriginDatabase = 359;
}  // namespace fd

// A counted string of at most maxChars characters: a count byte, then the characters.
// A count beyond the room (a damaged file) reads as the room.
inline std::string_view ReadCountedString(const uint8_t* p, size_t maxChars) noexcept {
    const size_t n = p[0] < maxChars ? p[0] : maxChars;
    return {reinterpret_cast<const char*>(p + 1), n};
}
// Cuts the text to maxChars; the rest of the room is left as it was.
void WriteCountedString(uint8_t* p, size_t maxChars, std::string_view s) noexcept;

enum TFieldCharCase : uint8_t { ccUnchanged = 0, ccLower = 1, ccUpper = 2 };

class FieldDescriptor {
  public:
    FieldDescriptor() noexcept { bytes_.fill(0); }
    static FieldDescriptor FromBytes(const uint8_t* p) noexcept;

    uint8_t* Data() noexcept { return bytes_.data(); }
    const uint8_t* Data() const noexcept { return bytes_.data(); }
    friend bool operator==(const FieldDescriptor&, const FieldDescriptor&) = default;

    uint16_t FieldNumber() const noexcept { return LoadLE<uint16_t>(&bytes_[fd::FieldNumber]); }
    void SetFieldNumber(uint16_t v) noexcept { StoreLE(&bytes_[fd::FieldNumber], v); }
    std::string_view Name() const noexcept { return Text(fd::Name, kMaxFieldNameLength); }
    void SetName(std::string_view s) noexcept { SetText(fd::Name, kMaxFieldNameLength, s); }
    std::string_view Description() const noexcept {
        return Text(fd::Description, kMaxFieldTextLength);
    }
    void SetDescription(std::string_view s) noexcept {
        SetText(fd::Description, kMaxFieldTextLength, s);
    }
    uint8_t DataType() const noexcept { return bytes_[fd::DataType]; }
    void SetDataType(uint8_t v) noexcept { bytes_[fd::DataType] = v; }
    uint8_t SubType() const noexcept { return bytes_[fd::SubType]; }
    void SetSubType(uint8_t v) noexcept { bytes_[fd::SubType] = v; }
    uint8_t Size() const noexcept { return bytes_[fd::Size]; }
    void SetSize(uint8_t v) noexcept { bytes_[fd::Size] = v; }
    uint8_t Decimals() const noexcept { return bytes_[fd::Decimals]; }
    void SetDecimals(uint8_t v) noexcept { bytes_[fd::Decimals] = v; }
    uint8_t PhysicalSize() const noexcept { return bytes_[fd::PhysicalSize]; }
    void SetPhysicalSize(uint8_t v) noexcept { bytes_[fd::PhysicalSize] = v; }
    uint8_t PhysicalDecimals() const noexcept { return bytes_[fd::PhysicalDecimals]; }
    void SetPhysicalDecimals(uint8_t v) noexcept { bytes_[fd::PhysicalDecimals] = v; }
    uint16_t Offset() const noexcept { return LoadLE<uint16_t>(&bytes_[fd::Offset]); }
    void SetOffset(uint16_t v) noexcept { StoreLE(&bytes_[fd::Offset], v); }
    bool Required() const noexcept { return bytes_[fd::Required] != 0; }
    void SetRequired(bool v) noexcept { bytes_[fd::Required] = v ? 1 : 0; }
    uint8_t CharCase() const noexcept { return bytes_[fd::CharCase]; }
    void SetCharCase(uint8_t v) noexcept { bytes_[fd::CharCase] = v; }
    std::string_view MinValue() const noexcept { return Text(fd::MinValue, kMaxFieldTextLength); }
    void SetMinValue(std::string_view s) noexcept { SetText(fd::MinValue, kMaxFieldTextLength, s); }
    std::string_view MaxValue() const noexcept { return Text(fd::MaxValue, kMaxFieldTextLength); }
    void SetMaxValue(std::string_view s) noexcept { SetText(fd::MaxValue, kMaxFieldTextLength, s); }
    std::string_view DefaultValue() const noexcept {
        return Text(fd::DefaultValue, kMaxFieldTextLength);
    }
    void SetDefaultValue(std::string_view s) noexcept {
        SetText(fd::DefaultValue, kMaxFieldTextLength, s);
    }

    bool Computed() const noexcept { return bytes_[fd::Computed] != 0; }
    void SetComputed(bool v) noexcept { bytes_[fd::Computed] = v ? 1 : 0; }
    // A handle the expression layer gives a computed field's tree; never meaningful on disk.
    uint32_t ExpressionRef() const noexcept { return LoadLE<uint32_t>(&bytes_[fd::Expression]); }
    void SetExpressionRef(uint32_t v) noexcept { StoreLE(&bytes_[fd::Expression], v); }
    bool Hidden() const noexcept { return bytes_[fd::Hidden] != 0; }
    void SetHidden(bool v) noexcept { bytes_[fd::Hidden] = v ? 1 : 0; }
    bool Descending() const noexcept { return bytes_[fd::Descending] != 0; }
    void SetDescending(bool v) noexcept { bytes_[fd::Descending] = v ? 1 : 0; }
    std::string_view OriginTable() const noexcept {
        return Text(fd::OriginTable, kMaxOriginNameLength);
    }
    void SetOriginTable(std::string_view s) noexcept {
        SetText(fd::OriginTable, kMaxOriginNameLength, s);
    }
    int16_t OriginField() const noexcept { return LoadLE<int16_t>(&bytes_[fd::OriginField]); }
    void SetOriginField(int16_t v) noexcept { StoreLE(&bytes_[fd::OriginField], v); }
    uint16_t Position() const noexcept { return LoadLE<uint16_t>(&bytes_[fd::Position]); }
    void SetPosition(uint16_t v) noexcept { StoreLE(&bytes_[fd::Position], v); }
    std::string_view OriginDatabase() const noexcept {
        return Text(fd::OriginDatabase, kMaxOriginNameLength);
    }
    void SetOriginDatabase(std::string_view s) noexcept {
        SetText(fd::OriginDatabase, kMaxOriginNameLength, s);
    }

    // An integer with the auto-increment subtype: its value is the record's unique id.
    bool IsAutoInc() const noexcept { return DataType() == ftInteger && SubType() == fstAutoInc; }
    // Auto-increment and computed fields have no bytes of their own in a record.
    bool TakesRecordSpace() const noexcept { return !IsAutoInc() && !Computed(); }

  private:
    std::string_view Text(size_t at, size_t maxChars) const noexcept {
        return ReadCountedString(&bytes_[at], maxChars);
    }
    void SetText(size_t at, size_t maxChars, std::string_view s) noexcept {
        WriteCountedString(&bytes_[at], maxChars, s);
    }

    std::array<uint8_t, kFieldDescriptorSize> bytes_;
};
static_assert(sizeof(FieldDescriptor) == kFieldDescriptorSize);

// A definition with the members a new field starts from; the rest zero.
FieldDescriptor MakeFieldDescriptor(std::string_view name, uint8_t type, uint8_t size = 0,
                                    uint8_t subType = 0) noexcept;

// Physical size and scale always follow from type, declared size and declared scale.
void SetFieldPhysicalSize(FieldDescriptor& d) noexcept;
void CopyFieldScale(FieldDescriptor& d) noexcept;
// Value bytes the field has in an index key, after its null byte.
uint8_t GetFieldKeySize(const FieldDescriptor& d) noexcept;

// 9 + the sum of (physical size + 1) over the fields that take room in a record. Wider
// than 16 bits so that a caller can see a sum past 65535.
uint32_t ComputeRecordSize(std::span<const FieldDescriptor> fields) noexcept;
// Sizes every field and lays the fields out in position order from offset 9 (an
// auto-increment field reads the unique id at 5); returns the record size as above.
uint32_t LayOutRecordFields(std::span<FieldDescriptor> fields) noexcept;

}  // namespace ostrim
