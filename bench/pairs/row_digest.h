// The row of RowFields() in its stored form, and the digest both sides of a pair compute
// over the rows they read back: equal digests mean the same columns in the same order.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bench_support.h"

namespace ostrim {
class TDataCursor;
}

namespace nwbench {

// Offsets of RowFields() in a record: each field's has-value byte, then its value.
inline constexpr size_t kTitleAt = 9, kCountAt = 51, kPriceAt = 56, kNoteAt = 65;

// The record image of row (header bytes left alone).
void EncodeRow(const TRow& row, uint8_t* record, size_t recordSize);

inline constexpr uint64_t kDigestStart = 1469598103934665603ull;
// Chains one row's columns onto the digest of the rows before it.
uint64_t DigestRow(uint64_t digest, std::string_view title, int32_t count, double price,
                   std::string_view note);
inline uint64_t DigestRow(uint64_t digest, const TRow& row) {
    return DigestRow(digest, row.Title, row.Count, row.Price, row.Note);
}
// A record image as the data file holds it.
uint64_t DigestStoredRow(uint64_t digest, const uint8_t* record);
// The current row of a SELECT title, count, price, note.
uint64_t DigestSqliteRow(uint64_t digest, sqlite3_stmt* row);

// The visible columns of a result, read once per result as a client reads its field
// definitions, not once per row.
struct TDigestColumn {
    int Position;
    uint8_t Type;
    size_t Size;
};
std::vector<TDigestColumn> DigestColumnsOf(const ostrim::TDataCursor& cursor);

}  // namespace nwbench
