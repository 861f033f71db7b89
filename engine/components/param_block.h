// The parameter block a query hands its statement: one zero-filled 768-byte descriptor per
// parameter in the field-descriptor layout (number at 0, name at 2, engine type at 84, the
// BLOB subtype at 85, the value's size at 88, 4 decimals for a BCD at 89, the value's offset
// at 90) and one value block of a flag byte (1 a value, 0 NULL) and the value per parameter.
//
// A string keeps its slot of length + 1 but loses its trailing blanks in it; nothing left
// is NULL. A string over 250 characters and every BLOB kind go as an 8-byte reference: the
// signed 32-bit length and the 1-based index of the bytes in the block's own BLOB table
// (a pointer would not fit; the block owns the bytes until the statement has run).
//
// The descriptor's size is one byte and the offsets are 16-bit: more than 1024 parameters,
// a byte array over 255 bytes or a block over 65,535 bytes is refused before anything is
// written, never cut.
#pragma once

#include <cstddef>
#include <cstdint>

// The statement's queries hold their cursors whole.
#include "data_cursor.h"
#include "params.h"
#include "query_statement.h"

namespace ostrim {

inline constexpr size_t kMaxQueryParams = 1024;
inline constexpr size_t kMaxParamValueSize = 255;
inline constexpr size_t kMaxParamBlockSize = 65535;

namespace msg {
inline constexpr const char* NoParamValue = "No value for parameter '%s'";
inline constexpr const char* TooManyParams = "Too many parameters";
inline constexpr const char* ParamValueTooLong = "Value of parameter '%s' is too long";
inline constexpr const char* ParamsTooLong = "Parameters are too long";
}  // namespace msg

// The engine type of a parameter: 3 for the BLOB kinds and long strings, 0 for a parameter
// the engine cannot take (one never given a value).
uint8_t GetParamFieldType(const TParam& param);
uint16_t GetParamFieldSize(const TParam& param);

class TParamBlock {
  public:
    // The block of every parameter, in order; "No value for parameter '%s'" for a type the
    // engine cannot take.
    explicit TParamBlock(const TParams& params);
    int32_t Count() const noexcept { return int32_t(block_.Descriptors.size()); }
    const TSqlParamBlock& Block() const noexcept { return block_; }

  private:
    TSqlParamBlock block_;
};

}  // namespace ostrim
