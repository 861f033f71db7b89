// Where the cursor layer finds things inside a stored record: the record header's own
// number and unique id, and a BLOB field's bytes. One place for the editing code, the BLOB
// access and its remote forms, full-text upkeep, optimise and repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrim {

// The record header: deleted flag, own number (or free link), unique id.
inline constexpr size_t kRecordNumberAt = 1;
inline constexpr size_t kUniqueIdAt = 5;

// A BLOB field: the has-value byte, the first-block number (or, while a value is open, its
// handle), then the BLOB id.
inline constexpr size_t kFirstBlockAt = 1;
inline constexpr size_t kBlobIdAt = 5;
inline constexpr size_t kBlobFieldRoom = 9;
static_assert(kBlobIdAt + sizeof(int32_t) == kBlobFieldRoom);

// A field's put planned once for many records (TDataCursor::PlanFieldPut): its has-value
// byte and its value's Size bytes.
struct TPlannedFieldPut {
    uint32_t HasValueAt = 0;
    uint32_t ValueAt = 0;
    uint32_t Size = 0;
};

// The planned put of value's plan.Size bytes, or of a null (zero bytes) for none.
inline void PutPlannedValue(const TPlannedFieldPut& plan, uint8_t* record,
                            const uint8_t* value) noexcept {
    uint8_t* const at = record + plan.ValueAt;
    if (value)
        std::memcpy(at, value, plan.Size);
    else
        std::memset(at, 0, plan.Size);
    record[plan.HasValueAt] = value ? 1 : 0;
}

}  // namespace ostrim
