// Whether a data file's header and field descriptors agree with each other and with the
// file's size: the check made when a table is first opened, which refuses a damaged
// table, and the verification of table repair, which reports every finding as a text
// and, when repairing, fixes what can be fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "data_file.h"
#include "data_header.h"
#include "field_descriptor.h"

namespace ostrim {

// Receives each finding of a verification or repair.
using THeaderLog = std::function<void(std::string_view text)>;

// Whether a text is acceptable as the default, minimum or maximum of a field of that
// type: any text for strings, bytes and BLOBs, and an empty one for every type; the
// CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP keywords where they fit; otherwise
// the type's literal form (canonical dates and times, numbers, TRUE and FALSE).
bool IsValidFieldLiteral(std::string_view text, uint8_t fieldType) noexcept;

// Raises 12035 for a version other than 5, 15878 for a locale this machine lacks, and
// 8961 for the first field or file rule broken. Only the descriptors' physical sizes are
// recomputed, in the span given.
void CheckDataHeader(const DataHeader& header, std::span<FieldDescriptor> fields, int64_t fileSize,
                     std::string_view tableName);

struct THeaderVerification {
    // Nothing was found.
    bool Clean = true;
    // Repair only: bytes to cut from the end of the file, so that it ends on a record.
    int64_t CutBytes = 0;
};

// Reports each finding through log (which may be empty) and, unless verifyOnly, fixes
// header and fields in place as it goes; a repair always ends with version 5 and an
// empty free-record chain. Raises nothing.
THeaderVerification VerifyDataHeader(DataHeader& header, std::span<FieldDescriptor> fields,
                                     int64_t fileSize, bool verifyOnly, const THeaderLog& log);

// The same on an open data file. A repair takes the fixed header and descriptors over
// (both are written next) and cuts the file to its last whole record.
void CheckHeader(TDataFile& file);
bool VerifyHeader(TDataFile& file, const THeaderLog& log, bool verifyOnly);

}  // namespace ostrim
