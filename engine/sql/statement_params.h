// The parameters of a remote statement as the execute requests carry them: the count, one
// 768-byte descriptor each, then per parameter its flag byte and value, and for a BLOB one
// more item with its bytes. The client's value block holds, for a BLOB, the index of its
// bytes where a pointer stood; no address of the client travels: those four bytes go as
// zeros, and the server takes a BLOB's bytes from the item that follows only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field_descriptor.h"
#include "query_statement.h"
#include "remote_protocol.h"

namespace ostrim {

inline constexpr size_t kMaxStatementParams = 1024;

// The bytes after a parameter's flag byte: the value, or a BLOB's length and index.
inline size_t StatementParamValueSize(const FieldDescriptor& descriptor) noexcept {
    return descriptor.DataType() == ftBlob ? 8 : descriptor.PhysicalSize();
}

// paramCount of the block's parameters (none without a block); a value outside the block,
// or more than 1024 parameters, is refused before anything is written.
void WriteStatementParams(TMessageWriter& request, int32_t paramCount,
                          const TSqlParamBlock* params);
// The server's side: every count, descriptor and value item checked against what it must
// be (15002 otherwise). The block it fills has values at offsets of its own making.
int32_t ReadStatementParams(TMessageReader& items, TSqlParamBlock& params);

}  // namespace ostrim
