// Where the cursor layer finds things inside a stored record: the record header's own
// number and unique id, and a BLOB field's bytes. One place for the editing code, the BLOB
// access and its remote forms, full-text upkeep, optimise and repair.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace ostrim
