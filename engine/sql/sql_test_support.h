// Small record helpers the SQL tests share: integer fields in and out of record buffers,
// and the first column of every row a result cursor shows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_cursor.h"
#include "engine_error.h"
#include "field_types.h"
#include "little_endian.h"
#include "query_statement.h"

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

// Every visible row in the cursor's order, its fields joined by "|": integers and
// booleans as numbers, strings as text, BLOBs as "blob:" + their size, NULL as "NULL".
inline std::vector<std::string> Rows(TDataCursor& c) {
    std::vector<std::string> out;
    Bytes r(c.GetRecordSize(), 0);
    c.First();
    while (c.GetNextRecord(r) == 0) {
        std::string row;
        for (int p = 1; p <= c.GetFieldCount(); ++p) {
            if (p > 1) row += "|";
            const FieldDescriptor d = c.GetFieldDef(p);
            std::vector<uint8_t> value(std::max<size_t>(d.PhysicalSize(), 8), 0);
            if (c.GetFieldValue(p, r, std::span<uint8_t>(value.data(), d.PhysicalSize()))) {
                row += "NULL";
                continue;
            }
            switch (d.DataType()) {
                case ftString:
                    row += reinterpret_cast<const char*>(value.data());
                    break;
                case ftSmallInt:
                case ftBoolean:
                    row += std::to_string(LoadLE<int16_t>(value.data()));
                    break;
                case ftBlob: {
                    int32_t size = 0;
                    c.OpenBlob(p, r, TBlobOpenMode::Read, false, false, size);
                    c.FreeBlob(p, r);
                    row += "blob:" + std::to_string(size);
                    break;
                }
                default:
                    row += std::to_string(LoadLE<int32_t>(value.data()));
            }
        }
        out.push_back(row);
    }
    return out;
}

// Prepares and runs one statement (or script) on the database; its RowsAffected.
inline int32_t RunSql(TDataDirectory* database, std::string_view sql) {
    TQueryStatement s(database);
    s.Prepare(sql);
    s.Execute();
    return s.RowsAffected;
}

// The message of the engine error the statement raises, "(no error)" when it runs.
inline std::string SqlErrorOf(TDataDirectory* database, std::string_view sql) {
    try {
        RunSql(database, sql);
    } catch (const EOSTRIMEngineError& e) {
        return e.ErrorMessage();
    }
    return "(no error)";
}

}  // namespace ostrim::sqltest
