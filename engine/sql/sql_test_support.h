// Small record helpers the SQL tests share: integer fields in and out of record buffers,
// and the first column of every row a result cursor shows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "data_cursor.h"
#include "little_endian.h"

namespace ostrim::sqltest {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> TextBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline void PutInt(TDataCursor& c, Bytes& r, int position, int32_t v) {
    uint8_t b[4];
    StoreLE<int32_t>(b, v);
    c.PutFieldValue(position, r, false, false, std::span<const uint8_t>(b, 4));
}

// -1 for NULL.
inline int32_t IntOf(const TDataCursor& c, const Bytes& r, int position) {
    uint8_t b[4] = {};
    if (c.GetFieldValue(position, r, std::span<uint8_t>(b, 4))) return -1;
    return LoadLE<int32_t>(b);
}

// The first field of every visible row, in the cursor's order.
inline std::vector<int32_t> FirstColumn(TDataCursor& c) {
    std::vector<int32_t> out;
    Bytes r(c.GetRecordSize(), 0);
    c.First();
    while (c.GetNextRecord(r) == 0) out.push_back(IntOf(c, r, 1));
    return out;
}

}  // namespace ostrim::sqltest
