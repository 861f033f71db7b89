/*
 * Fills in field definitions and works out where fields lie in a record. LayOutRecordFields
 * derives physical sizes before handing out offsets, while ComputeRecordSize just adds up the
 * physical sizes it finds, so it needs fields that were sized earlier.
 */
#include "field_descriptor.h"

#include <cstring>

namespace ostrim {

void WriteCountedString(uint8_t* p, size_t maxChars, std::string_view s) noexcept {
    const size_t n = s.size() < maxChars ? s.size() : maxChars;
    p[0] = static_cast<uint8_t>(n);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(p + 1, s.data(), n);
}

FieldDescriptor FieldDescriptor::FromBytes(const uint8_t* p) noexcept {
    FieldDescriptor d;
    std::memcpy(d.bytes_.data(), p, kFieldDescriptorSize);
    return d;
}

FieldDescriptor MakeFieldDescriptor(std::string_view name, uint8_t type, uint8_t size,
                                    uint8_t subType) noexcept {
    FieldDescriptor f;
    f.SetName(name);
    f.SetDataType(type);
    f.SetSize(size);
    f.SetSubType(subType);
    return f;
}

void SetFieldPhysicalSize(FieldDescriptor& d) noexcept {
    d.SetPhysicalSize(FieldPhysicalSize(d.DataType(), d.Size()));
}

void CopyFieldScale(FieldDescriptor& d) noexcept {
    d.SetPhysicalDecimals(d.Decimals());
}

uint8_t GetFieldKeySize(const FieldDescriptor& d) noexcept {
    return FieldKeySize(d.DataType(), d.PhysicalSize());
}

uint32_t ComputeRecordSize(std::span<const FieldDescriptor> fields) noexcept {
    uint32_t size = 9;
    for (const FieldDescriptor& f : fields) {
        if (f.TakesRecordSpace()) size += uint32_t(f.PhysicalSize()) + 1;
    }
    return size;
}

uint32_t LayOutRecordFields(std::span<FieldDescriptor> fields) noexcept {
    uint32_t offset = 9;
    for (FieldDescriptor& f : fields) {
        SetFieldPhysicalSize(f);
        CopyFieldScale(f);
        if (f.IsAutoInc()) {
            f.SetOffset(5);
        } else if (f.TakesRecordSpace()) {
            // The stored offset keeps 16 bits, but the running sum does not wrap at 65535, so the
            // caller can reject an oversized record by the returned value.
            f.SetOffset(static_cast<uint16_t>(offset));
            // A physical size of 11 moves the next field from 9 to 21.
            offset += uint32_t(f.PhysicalSize()) + 1;
        }
    }
    return offset;
}

}  // namespace ostrim
