// Small record helpers the SQL tests share: integer fields in and out of record buffers,
// and the first column of every row a result cursor shows.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// How a row is written as text: its visible fields in order joined by Separator, NULL as
// Null, floats with FloatPlaces decimals, integers, dates and times in decimal, booleans as
// T or F, strings, BLOBs and the rest as their bytes.
struct TRowStyle {
    std::string_view Separator = "|";
    std::string_view Null = "-";
    int FloatPlaces = 6;
};

// One field of the record as the style writes it.
inline void AppendFieldText(TDataCursor& c, Bytes& r, int p, const TRowStyle& style,
                            std::string& row) {
    const FieldDescriptor d = c.GetFieldDef(p);
    Bytes v(std::max<size_t>(d.PhysicalSize(), 8) + 1, 0);
    if (c.GetFieldValue(p, r, std::span<uint8_t>(v))) {
        row += style.Null;
        return;
    }
    switch (d.DataType()) {
        case ftSmallInt:
            row += std::to_string(LoadLE<int16_t>(v.data()));
            break;
        case ftInteger:
            row += std::to_string(LoadLE<int32_t>(v.data()));
            break;
        case ftLargeInt:
            row += std::to_string(LoadLE<int64_t>(v.data()));
            break;
        case ftBoolean:
            row += v[0] ? "T" : "F";
            break;
        case ftFloat: {
            char text[48];
            std::snprintf(text, sizeof text, "%.*f", style.FloatPlaces,
                          std::bit_cast<double>(LoadLE<uint64_t>(v.data())));
            row += text;
            break;
        }
        case ftBlob: {
            int32_t size = 0;
            if (c.OpenBlob(p, r, TBlobOpenMode::Read, false, false, size) != 0) {
                row += "?";
                break;
            }
            Bytes blob(size_t(size), 0);
            int32_t got = 0;
            if (size > 0) c.GetBlob(p, r, 0, blob, size, got);
            row.append(blob.begin(), blob.end());
            c.FreeBlob(p, r);
            break;
        }
        case ftDate:
        case ftTime:
            row += std::to_string(LoadLE<int32_t>(v.data()));
            break;
        case ftWord:
            row += std::to_string(LoadLE<uint16_t>(v.data()));
            break;
        default:
            row.append(reinterpret_cast<const char*>(v.data()),
                       strnlen(reinterpret_cast<const char*>(v.data()), d.PhysicalSize()));
    }
}

inline std::string RowText(TDataCursor& c, Bytes& r, const TRowStyle& style = {}) {
    std::string row;
    bool first = true;
    for (int p = 1; p <= c.GetFieldCount(); ++p) {
        if (c.GetFieldDef(p).Hidden()) continue;
        if (!first) row += style.Separator;
        first = false;
        AppendFieldText(c, r, p, style, row);
    }
    return row;
}

// Every visible row in the cursor's order, written in the style.
inline std::vector<std::string> VisibleRows(TDataCursor& c, const TRowStyle& style) {
    std::vector<std::string> out;
    Bytes r(c.GetRecordSize(), 0);
    c.First();
    while (c.GetNextRecord(r) == 0) out.push_back(RowText(c, r, style));
    return out;
}

// Every visible row, in the cursor's order, in the plain style.
inline std::vector<std::string> Rows(TDataCursor& c) {
    return VisibleRows(c, {});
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
