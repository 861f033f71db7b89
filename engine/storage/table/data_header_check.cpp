/*
 * Checks a table's header and field descriptors against one set of rules and, on request, mends
 * them. THeaderWalk visits the fields in order, adding up where each must lie in the record, then
 * compares that sum with the stored record size and the file's length. Its mode decides what a
 * broken rule does: raise at once, log, or log and fix. CheckHeader and VerifyHeader run it on
 * copies of a file's header and descriptors, and only a repair hands the copies back to the file.
 */
#include "data_header_check.h"

#include <algorithm>
#include <string>

#include "canonical_text.h"
#include "collation.h"
#include "engine_error.h"
#include "field_types.h"
#include "numeric_utils.h"
#include "string_utils.h"

namespace ostrim {

namespace {

constexpr uint8_t kMaxStringFieldSize = 250;

// Only the text is folded to upper case, so the keyword must be given in capitals.
bool SameKeyword(std::string_view text, std::string_view keyword) noexcept {
    return text.size() == keyword.size() &&
           std::equal(text.begin(), text.end(), keyword.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? char(a - 32) : a) == b;
           });
}

// The first character of an identifier: a letter, "_" or a byte from 128 to 254.
bool IsNameStart(char c) noexcept {
    // Plain char may be signed, which would make bytes from 128 up negative and fail the range
    // tests.
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || (u >= 128 && u <= 254);
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) noexcept {
    a = TrimBlanks(a);
    b = TrimBlanks(b);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
               return up(x) == up(y);
           });
}

// The name as its count byte has it, also a count past the 30 characters of its room:
// such a name runs on into the bytes after it, which the descriptor always holds.
std::string_view StoredName(const FieldDescriptor& d) noexcept {
    // The view points into the descriptor's own bytes, so callers copy it to a string before they
    // pass it to SetName.
    const uint8_t* p = d.Data() + fd::Name;
    return {reinterpret_cast<const char*>(p + 1), p[0]};
}

bool HasDeclaredSize(uint8_t type) noexcept {
    return type == ftString || type == ftBytes || type == ftVarBytes;
}

enum class TWalkMode { Check, Verify, Repair };

// The rules for header and fields, walked once in the order a repair takes them. Check
// stops at the first finding with 8961; Verify reports every finding; Repair reports
// and fixes, so that later rules see the fixed values.
class THeaderWalk {
  public:
    THeaderWalk(DataHeader& header, std::span<FieldDescriptor> fields, int64_t fileSize,
                TWalkMode mode, const THeaderLog& log, std::string_view tableName)
        : header_(header),
          fields_(fields),
          fileSize_(fileSize),
          mode_(mode),
          log_(log),
          tableName_(tableName) {}

    THeaderVerification Run() {
        if (mode_ == TWalkMode::Check && fields_.size() != header_.FieldCount()) Corrupt();
        uint32_t running = kRecordHeaderSize;
        for (size_t i = 0; i < fields_.size(); ++i) CheckField(i, running);
        CheckFile(running);
        if (mode_ == TWalkMode::Repair) {
            header_.SetVersion(kTableFileVersion);
            // CheckFile tests only the range of this pointer, not the chain behind it, so a repair
            // clears it even without a finding.
            header_.SetFreeRecordHead(0);
        }
        return result_;
    }

  private:
    [[noreturn]] void Corrupt() const {
        RaiseEngineError(OSTRIM_HEADERCORRUPT, {.TableName = tableName_});
    }

    // Reports a finding; true when the caller is to fix it now.
    bool Finding(const std::string& text, bool fixable) {
        if (mode_ == TWalkMode::Check) Corrupt();
        // Stays false even when the finding is then fixed, so a fully successful repair still
        // reports that the table was not clean.
        result_.Clean = false;
        if (mode_ == TWalkMode::Verify) {
            if (log_) log_(text);
            return false;
        }
        if (log_) log_(text + (fixable ? ", error fixed" : ", error cannot be fixed"));
        return fixable;
    }

    static std::string ForField(const char* what, const FieldDescriptor& d) {
        return std::string("Invalid ") + what + " for field " + std::string(StoredName(d)) +
               " in table header";
    }

    // Compares with earlier fields as already repaired and later ones as stored. Take two fields
    // numbered 1 and 2, both called Name: a repair turns the first into _1Name, after which the
    // second is no duplicate, while Verify reports both.
    bool DuplicateName(size_t at) const noexcept {
        const std::string_view name = StoredName(fields_[at]);
        for (size_t j = 0; j < fields_.size(); ++j) {
            if (j != at && SameNameIgnoringCase(StoredName(fields_[j]), name)) return true;
        }
        return false;
    }

    bool NumberTaken(size_t at) const noexcept {
        const uint16_t number = fields_[at].FieldNumber();
        for (size_t j = 0; j < fields_.size(); ++j) {
            if (j != at && fields_[j].FieldNumber() == number) return true;
        }
        return false;
    }

    void CheckField(size_t at, uint32_t& running) {
        FieldDescriptor& d = fields_[at];
        const uint16_t position = uint16_t(at + 1);
        // Taken before the number itself is repaired at the end, so a blank name at position 3
        // with stored number 7 becomes Repaired_Fld7.
        const std::string number = std::to_string(d.FieldNumber());
        SetFieldPhysicalSize(d);
        CopyFieldScale(d);

        if (StoredName(d).empty()) {
            if (Finding("Invalid field name (blank) for field # " + number + " in table header",
                        true)) {
                d.SetName("Repaired_Fld" + number);
            }
        } else if (!IsNameStart(StoredName(d).front())) {
            if (Finding(ForField("field name (first character)", d), true)) {
                d.SetName("_" + std::string(StoredName(d)));
            }
        }
        // Cutting precedes the duplicate test, since two names may become equal only once cut.
        if (StoredName(d).size() > size_t(kMaxFieldNameLength)) {
            // SetName cuts to the room.
            if (Finding(ForField("field name (too long)", d), true)) {
                d.SetName(std::string(StoredName(d)));
            }
        }
        if (DuplicateName(at)) {
            if (Finding(ForField("field name (duplicate)", d), true)) {
                // The number alone in front would start the name with a digit, and the
                // repaired table would then fail its check at the next open.
                d.SetName("_" + number + std::string(StoredName(d)));
            }
        }

        const uint8_t type = d.DataType();
        if (type == ftNone) Finding(ForField("field data type (Unknown)", d), false);

        const std::string length =
            "Invalid field length for field " + std::string(StoredName(d)) + " in table header";
        if (HasDeclaredSize(type)) {
            const std::string size = " (" + std::to_string(d.Size()) + ")";
            // Check lets a size of 0 pass; the other modes log it as not fixable, since nothing
            // here tells the right size.
            if (d.Size() == 0 && mode_ != TWalkMode::Check) {
                Finding(length + size, false);
            } else if (d.Size() > kMaxStringFieldSize) {
                if (Finding(length + size, true)) {
                    d.SetSize(kMaxStringFieldSize);
                    // The running offset grows by the physical size, so that must follow the new
                    // size before the offsets are judged.
                    SetFieldPhysicalSize(d);
                }
            }
        } else if (d.Size() != 0) {
            if (Finding(length, true)) {
                d.SetSize(0);
                SetFieldPhysicalSize(d);
            }
        }

        // An empty literal is valid for any field type, so clearing a bad one satisfies the rule.
        if (!IsValidFieldLiteral(d.DefaultValue(), type)) {
            if (Finding(ForField("default value", d), true)) d.SetDefaultValue("");
        }
        if (!IsValidFieldLiteral(d.MinValue(), type)) {
            if (Finding(ForField("minimum value", d), true)) d.SetMinValue("");
        }
        if (!IsValidFieldLiteral(d.MaxValue(), type)) {
            if (Finding(ForField("maximum value", d), true)) d.SetMaxValue("");
        }
        if (d.Decimals() != 0 && type != ftBCD) {
            if (Finding(ForField("field decimals", d), true)) {
                d.SetDecimals(0);
                CopyFieldScale(d);
            }
        }

        // An auto-increment field reads the unique id and has no bytes of its own; nor
        // has a computed one, which is laid out nowhere.
        if (d.IsAutoInc() || d.TakesRecordSpace()) {
            // Fields lie back to back, each with one byte beyond its physical size: with running
            // at 9, a 4-byte field belongs at 9 and the next at 14.
            const uint32_t expected = d.IsAutoInc() ? 5 : running;
            if (d.Offset() != expected) {
                if (Finding(ForField("field offset", d), true)) d.SetOffset(uint16_t(expected));
            }
            if (!d.IsAutoInc()) running += uint32_t(d.PhysicalSize()) + 1;
        }

        // With stored numbers 1 and 1 both fields are reported: the first because its number is
        // taken, the second because its position is 2.
        if (d.FieldNumber() != position || NumberTaken(at)) {
            if (Finding(ForField("field number", d), true)) d.SetFieldNumber(position);
        }
    }

    void CheckFile(uint32_t running) {
        // The stored size has 16 bits; a longer sum is logged as not fixable and the old size
        // stays.
        const bool sizeFits = running <= kMaxRecordSize;
        if (header_.RecordSize() != running) {
            if (Finding("Invalid physical record length in table header", sizeFits)) {
                header_.SetRecordSize(uint16_t(running));
            }
        }
        // The records are judged by the size the fields give, never by a stored size
        // that may be 0.
        const int64_t recordSize = running;
        const int64_t headerEnd =
            int64_t(kDataHeaderSize) + int64_t(kFieldDescriptorSize) * int64_t(fields_.size());
        // A file shorter than its header and descriptors counts as holding no records.
        const int64_t data = std::max<int64_t>(0, fileSize_ - headerEnd);
        // The divisor starts at the record header's size and only grows from there. With 60 bytes
        // of data and 19-byte records, 3 bytes are left over, 3 records count and the next number
        // must be 4.
        const int64_t remainder = data % recordSize;
        if (remainder != 0) {
            if (Finding("Physical records not aligned on even record size boundaries", true)) {
                // Only noted here; VerifyHeader does the cutting, and the record count below
                // already leaves the partial record out.
                result_.CutBytes = remainder;
            }
        }
        const int64_t records = data / recordSize;
        if (header_.NextRecordNumber() != records + 1) {
            if (Finding("Physical record count not correct", true)) {
                header_.SetNextRecordNumber(int32_t(std::min<int64_t>(records + 1, INT32_MAX)));
            }
        }
        if (header_.FreeRecordHead() < 0 || header_.FreeRecordHead() > records) {
            if (Finding("Invalid next free record pointer", true)) header_.SetFreeRecordHead(0);
        }
        // A wrong BLOB field count does not fail a Check; the other two modes report it and Repair
        // fixes it.
        if (mode_ == TWalkMode::Check) return;
        const auto blobs = std::count_if(fields_.begin(), fields_.end(),
                                         [](const auto& f) { return f.DataType() == ftBlob; });
        if (header_.BlobFieldCount() != blobs) {
            if (Finding("Invalid BLOB field count in table header", true)) {
                header_.SetBlobFieldCount(uint16_t(blobs));
            }
        }
    }

    DataHeader& header_;
    std::span<FieldDescriptor> fields_;
    const int64_t fileSize_;
    const TWalkMode mode_;
    // Kept by reference, so the log must outlive Run. CheckDataHeader passes a temporary, which
    // lasts just to the end of the expression that also calls Run.
    const THeaderLog& log_;
    std::string_view tableName_;
    THeaderVerification result_;
};

std::vector<FieldDescriptor> CopyDescriptors(const TDataFile& file) {
    std::vector<FieldDescriptor> fields;
    fields.reserve(file.GetFieldCount());
    for (int p = 1; p <= file.GetFieldCount(); ++p) fields.push_back(file.GetFieldDescriptor(p));
    return fields;
}

}  // namespace

bool IsValidFieldLiteral(std::string_view text, uint8_t fieldType) noexcept {
    if (text.empty()) return true;
    switch (fieldType) {
        case ftDate:
            return SameKeyword(text, "CURRENT_DATE") || IsDateLiteral(text);
        case ftTime:
            return SameKeyword(text, "CURRENT_TIME") || IsTimeLiteral(text);
        case ftTimeStamp:
            return SameKeyword(text, "CURRENT_TIMESTAMP") || SameKeyword(text, "CURRENT_DATE") ||
                   SameKeyword(text, "CURRENT_TIME") || IsDateTimeLiteral(text);
        case ftBoolean:
            return IsBooleanLiteral(text);
        case ftSmallInt:
            return IsSmallIntLiteral(text);
        case ftInteger:
            return IsIntegerLiteral(text);
        case ftFloat:
            return IsFloatLiteral(text);
        case ftBCD:
            return IsCurrencyLiteral(text);
        case ftWord:
            return IsWordLiteral(text);
        case ftLargeInt:
            return IsLargeIntLiteral(text);
        default:
            return true;
    }
}

void CheckDataHeader(const DataHeader& header, std::span<FieldDescriptor> fields, int64_t fileSize,
                     std::string_view tableName) {
    // Tested before the walk, so another version, higher ones included, gets its own error instead
    // of being called corrupt.
    if (header.Version() != kTableFileVersion) {
        RaiseEngineError(OSTRIM_OLDVERSION, {.TableName = tableName});
    }
    if (!header.Locale().IsByteOrder() && !IsLocaleInstalled(header.Locale())) {
        RaiseEngineError(OSTRIM_CANNOTLOADLDDRV, {.TableName = tableName});
    }
    // The walk changes nothing in the header when it checks.
    DataHeader copy = header;
    THeaderWalk(copy, fields, fileSize, TWalkMode::Check, {}, tableName).Run();
}

// Works on the caller's header and fields in memory and writes nothing to a file. The table name
// is left empty, as only Check raises with it.
THeaderVerification VerifyDataHeader(DataHeader& header, std::span<FieldDescriptor> fields,
                                     int64_t fileSize, bool verifyOnly, const THeaderLog& log) {
    return THeaderWalk(header, fields, fileSize, verifyOnly ? TWalkMode::Verify : TWalkMode::Repair,
                       log, {})
        .Run();
}

void CheckHeader(TDataFile& file) {
    std::vector<FieldDescriptor> fields = CopyDescriptors(file);
    CheckDataHeader(file.GetHeader(), fields, file.GetSize(), file.GetTableName());
}

bool VerifyHeader(TDataFile& file, const THeaderLog& log, bool verifyOnly) {
    DataHeader header = file.GetHeader();
    std::vector<FieldDescriptor> fields = CopyDescriptors(file);
    const int64_t size = file.GetSize();
    const THeaderVerification found = VerifyDataHeader(header, fields, size, verifyOnly, log);
    if (verifyOnly) return found.Clean;
    if (found.CutBytes > 0) {
        // A zero-length write at the end of the last whole record: with size 1000 and 3 bytes
        // over, at 997. It goes before the repaired header, whose record count no longer covers
        // those bytes.
        file.WriteAt(size - found.CutBytes, nullptr, 0);
        if (file.GetOwner().FileSettings().ForceBufferFlush) file.Flush();
    }
    // Done even when nothing was found, since a repair sets the version and clears the free-record
    // pointer regardless.
    file.SetRepairedStructure(header, fields);
    return found.Clean;
}

}  // namespace ostrim
