/*
 * Writes a row into the engine's record layout and reduces rows read from either side to a chained
 * 64-bit digest. The stored record and the SQLite row are each unpacked into the same four values
 * and passed to DigestRow, so equal rows in equal order give equal digests.
 */
#include "row_digest.h"

#include <cstring>

#include "data_cursor.h"
#include "little_endian.h"

namespace nwbench {

namespace {

// FNV-1a.
uint64_t Mix(uint64_t h, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Stops at the first zero byte or after room bytes, as a text that fills its field has no
// terminator.
std::string_view StoredText(const uint8_t* value, size_t room) {
    const char* p = reinterpret_cast<const char*>(value);
    return {p, strnlen(p, room)};
}

// The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL becomes
// an empty text. The view lasts only until the statement is stepped or reset.
std::string_view ColumnText(sqlite3_stmt* row, int column) {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return {p ? p : "", size_t(sqlite3_column_bytes(row, column))};
}

}  // namespace

void EncodeRow(const TRow& row, uint8_t* record, size_t recordSize) {
    // Zeroes the tail of both texts, where StoredText looks for their end.
    std::memset(record + kTitleAt, 0, recordSize - kTitleAt);
    record[kTitleAt] = 1;
    std::memcpy(record + kTitleAt + 1, row.Title, strnlen(row.Title, sizeof row.Title - 1));
    record[kCountAt] = 1;
    ostrim::StoreLE(record + kCountAt + 1, row.Count);
    record[kPriceAt] = 1;
    ostrim::StoreLE(record + kPriceAt + 1, row.Price);
    record[kNoteAt] = 1;
    std::memcpy(record + kNoteAt + 1, row.Note, strnlen(row.Note, sizeof row.Note - 1));
}

uint64_t DigestRow(uint64_t h, std::string_view title, int32_t count, double price,
                   std::string_view note) {
    h = Mix(h, title.data(), title.size());
    h = Mix(h, "|", 1);
    h = Mix(h, &count, sizeof count);
    h = Mix(h, &price, sizeof price);
    h = Mix(h, note.data(), note.size());
    return Mix(h, "\n", 1);
}

uint64_t DigestStoredRow(uint64_t digest, const uint8_t* d) {
    // The title's 41 bytes run from offset 10 up to the count's has-value byte at 51.
    return DigestRow(digest, StoredText(d + kTitleAt + 1, 41),
                     ostrim::LoadLE<int32_t>(d + kCountAt + 1),
                     ostrim::LoadLE<double>(d + kPriceAt + 1), StoredText(d + kNoteAt + 1, 31));
}

uint64_t DigestSqliteRow(uint64_t digest, sqlite3_stmt* row) {
    return DigestRow(digest, ColumnText(row, 0), sqlite3_column_int(row, 1),
                     sqlite3_column_double(row, 2), ColumnText(row, 3));
}

std::vector<TDigestColumn> DigestColumnsOf(const ostrim::TDataCursor& cursor) {
    std::vector<TDigestColumn> columns;
    for (int p = 1; p <= cursor.GetFieldCount(); ++p) {
        const ostrim::FieldDescriptor d = cursor.GetFieldDef(p);
        // Position keeps the cursor's 1-based number, so hidden fields leave gaps: with field 2
        // hidden, the list holds 1, 3 and so on.
        if (!d.Hidden()) columns.push_back({p, d.DataType(), d.PhysicalSize()});
    }
    return columns;
}

}  // namespace nwbench
