// Field access over record buffers and the descriptor accessors of the cursor.
//
// A record buffer is the table's record layout: the 9-byte record header, then per field
// that takes room its has-value byte and its value bytes at the field's offset. The put
// rules keep the stored forms canonical, because keys, comparisons and the "is null" test
// read the bytes as they are: a string has no trailing blanks and is cased as its field
// says, an empty string is null, a boolean is 0 or 1 and a null field's bytes are zero.
//
// Every offset comes from a descriptor and every size from a caller, so each copy is
// checked against both ends before it is made: a descriptor that reaches past the record
// or a destination too small for the value is refused, never copied into.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "case_map.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "evaluator.h"
#include "field_types.h"
#include "little_endian.h"
#include "string_utils.h"
#include "table_definitions.h"

namespace ostrim {
namespace {

constexpr size_t kBlobHandleSize = 4;  // first-block number, or a negative open handle
constexpr size_t kUniqueIdOffset = 5;

// Where a field's value starts in a record buffer and how many bytes a get copies.
struct TValuePlace {
    size_t HasValueAt = 0;  // meaningless for the auto-increment field
    size_t ValueAt = 0;
    size_t Length = 0;
    bool HasNullByte = true;
};

TValuePlace PlaceOf(const FieldDescriptor& f) noexcept {
    if (f.IsAutoInc()) return {0, kUniqueIdOffset, f.PhysicalSize(), false};
    const size_t at = f.Offset();
    const size_t length = f.DataType() == ftBlob ? kBlobHandleSize : f.PhysicalSize();
    return {at, at + 1, length, true};
}

// Column values for a computed column's expression, read by field number from the buffer
// being filled. A BLOB column is opened through the cursor as an engine-internal value,
// read whole and freed again, so the buffer holds what it held before; a value already
// open in the buffer is read as it stands, unsaved changes included.
class TRecordColumnReader final : public ColumnValueReader {
  public:
    using TRefuse = std::function<void(uint16_t code, std::string_view field)>;

    TRecordColumnReader(TDataCursor& cursor, const std::vector<FieldDescriptor>& fields,
                        std::span<uint8_t> record, const TRefuse& refuse)
        : cursor_(cursor), fields_(fields), record_(record), refuse_(refuse) {}

    void ReadColumn(const TExpToken& column, const uint8_t*, TExpToken& result) override {
        const FieldDescriptor* field = nullptr;
        for (const FieldDescriptor& f : fields_)
            if (f.FieldNumber() == column.FieldNumber) field = &f;
        // refuse_ raises; the returns only make that plain to the reader of this code.
        if (!field) return refuse_(OSTRIM_INVALIDFLDTYPE, column.ColumnName);
        if (field->DataType() == ftBlob) return ReadBlob(*field, result);
        const TValuePlace place = PlaceOf(*field);
        if (place.ValueAt + place.Length > record_.size() ||
            (place.HasNullByte && place.HasValueAt < kRecordHeaderSize))
            return refuse_(OSTRIM_INVALIDFLDTYPE, field->Name());
        const uint8_t* at = record_.data() + place.ValueAt;
        const bool isNull = place.HasNullByte && record_[place.HasValueAt] == 0;
        size_t length = place.Length;
        // A string is its text and terminator, not its whole room.
        if (field->DataType() == ftString)
            length = std::min(length, size_t(std::find(at, at + length, uint8_t{0}) - at) + 1);
        result.SetDataSize(static_cast<int32_t>(length));
        result.IsNull = isNull ? 1 : 0;
        if (isNull)
            std::fill_n(result.Value(), length, uint8_t{0});
        else
            std::memcpy(result.Value(), at, std::min(length, place.Length));
        if (field->DataType() == ftString) result.Value()[length - 1] = 0;
    }

  private:
    // A memo's text is followed by a terminator, as a string's is.
    void ReadBlob(const FieldDescriptor& field, TExpToken& result) {
        const bool memo = field.SubType() == fstMemo;
        const size_t at = field.Offset();
        if (at < kRecordHeaderSize || at + 1 + kBlobHandleSize > record_.size())
            return refuse_(OSTRIM_INVALIDFLDTYPE, field.Name());
        if (record_[at] == 0) {
            result.SetDataSize(memo ? 1 : 0);
            if (memo) result.Value()[0] = 0;
            result.IsNull = 1;
            return;
        }
        const int position = static_cast<int>(&field - fields_.data()) + 1;
        int32_t size = 0;
        uint16_t code = cursor_.OpenBlob(position, record_, TBlobOpenMode::Read, false, true, size);
        if (code != 0) return refuse_(code, field.Name());
        // Freed however the read ends: the buffer gets its first-block number back.
        struct TFreeAtExit {
            TDataCursor& Cursor;
            std::span<uint8_t> Record;
            int Position;
            bool Freed = false;
            uint16_t Free() {
                Freed = true;
                return Cursor.FreeBlob(Position, Record, false, true);
            }
            ~TFreeAtExit() {
                if (Freed) return;
                try {
                    (void)Free();
                } catch (...) {
                    // The failure that ended the read is the one to report.
                }
            }
        } blob{cursor_, record_, position};
        const int64_t room = int64_t(size) + (memo ? 1 : 0);
        if (room > INT32_MAX) return refuse_(OSTRIM_INVALIDBLOBLEN, field.Name());
        result.SetDataSize(static_cast<int32_t>(room));
        int32_t read = 0;
        code = cursor_.GetBlob(position, record_, 0,
                               std::span<uint8_t>(result.Value(), size_t(size)), size, read);
        if (memo) result.Value()[size] = 0;
        result.IsNull = 0;
        const uint16_t freed = blob.Free();
        if (code == 0) code = freed;
        if (code != 0) refuse_(code, field.Name());
    }

    TDataCursor& cursor_;
    const std::vector<FieldDescriptor>& fields_;
    std::span<uint8_t> record_;
    const TRefuse& refuse_;
};

}  // namespace

void TDataCursor::RaiseFieldError(std::string_view field) const {
    RaiseEngineError(
        OSTRIM_OUTOFRANGE,
        {.DatabaseName = GetDirectoryText(), .TableName = tableName_, .FieldName = field});
}

const FieldDescriptor& TDataCursor::CursorFieldAt(int position) const {
    // The error's text is built out of line: the check alone stays in a value read.
    if (position < 1 || size_t(position) > fieldDefs_.size()) [[unlikely]] {
        const auto raise = [ this, position ]() __attribute__((noinline, cold)) {
            RaiseFieldError(std::to_string(position));
        };
        raise();
    }
    return fieldDefs_[size_t(position - 1)];
}

const FieldDescriptor& TDataCursor::CursorFieldByNumber(int number) const {
    for (const FieldDescriptor& f : fieldDefs_)
        if (number >= 0 && f.FieldNumber() == number) return f;
    RaiseFieldError(std::to_string(number));
}

void TDataCursor::CheckRecordBuffer(size_t size) const {
    if (size < recordSize_) RaiseFieldError({});
}

// ---- counts and definitions -------------------------------------------------------------

uint16_t TDataCursor::GetBlobFieldCount() const noexcept {
    return table_ ? table_->GetBlobFieldCount() : 0;
}

FieldDescriptor TDataCursor::GetFieldDef(int position) const {
    return restructureTarget_ ? CursorFieldByNumber(position) : CursorFieldAt(position);
}

FieldDescriptor TDataCursor::GetCursorFieldDef(int position) const {
    return CursorFieldAt(position);
}

FieldDescriptor TDataCursor::GetFieldDefByNumber(int number) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (restructureTarget_) {
        FieldDescriptor found;
        if (number < 0 || number > UINT16_MAX ||
            !table_->FindFieldDescriptor(static_cast<uint16_t>(number), found))
            RaiseFieldError(std::to_string(number));
        return found;
    }
    if (number < 1 || number > table_->GetFieldCount()) RaiseFieldError(std::to_string(number));
    return table_->GetFieldDescriptor(number);
}

bool TDataCursor::FindFieldDef(std::string_view name, FieldDescriptor& out) const {
    const auto it = std::find_if(fieldDefs_.begin(), fieldDefs_.end(), [&](const auto& f) {
        return SameTextIgnoringAsciiCase(f.Name(), name);
    });
    if (it == fieldDefs_.end()) RaiseFieldError(name);
    // A computed column has no field of the table behind it.
    if (it->OriginField() == 0) return false;
    CheckOpenFor(OSTRIM_FILENOACCESS);
    FieldDescriptor found;
    if (it->OriginField() < 0 ||
        !table_->FindFieldDescriptor(static_cast<uint16_t>(it->OriginField()), found))
        RaiseFieldError(name);
    out = found;
    return true;
}

FieldDescriptor TDataCursor::GetTableFieldDefByName(std::string_view name) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    FieldDescriptor found;
    if (!table_->FindFieldDescriptorByName(name, found)) RaiseFieldError(name);
    return found;
}

int TDataCursor::GetTableFieldPosition(std::string_view name) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return table_->FindFieldPosition(name);
}

void TDataCursor::UpdateTableFieldDef(int position, const FieldDescriptor& definition) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (position < 1 || position > table_->GetFieldCount())
        RaiseFieldError(std::to_string(position));
    table_->UpdateFieldDescriptor(position, definition);
}

// ---- values ---------------------------------------------------------------------------------

// Defined ahead of its callers, all of them here, so that a value read by position costs
// one call.
bool TDataCursor::GetFieldValueOf(const FieldDescriptor& field, std::span<const uint8_t> record,
                                  std::optional<std::span<uint8_t>> value) const {
    CheckRecordBuffer(record.size());
    const TValuePlace place = PlaceOf(field);
    // A damaged or foreign descriptor must not lead a read past the record.
    if (place.ValueAt + place.Length > record.size() ||
        (place.HasNullByte && place.HasValueAt < kRecordHeaderSize))
        RaiseFieldError(field.Name());
    if (value) {
        if (value->size() < place.Length) RaiseFieldError(field.Name());
        if (place.Length > 0)
            std::memcpy(value->data(), record.data() + place.ValueAt, place.Length);
    }
    return place.HasNullByte && record[place.HasValueAt] == 0;
}

bool TDataCursor::GetFieldValue(int position, std::span<const uint8_t> record,
                                std::optional<std::span<uint8_t>> value) const {
    return GetFieldValueOf(CursorFieldAt(position), record, value);
}

bool TDataCursor::GetFieldValueByNumber(int number, std::span<const uint8_t> record,
                                        std::optional<std::span<uint8_t>> value) const {
    // The table's own descriptor, not a copy of its 768 bytes per value read; a restructure
    // target finds its field among the new ones.
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (!restructureTarget_ && number >= 1 && number <= table_->GetFieldCount())
        return GetFieldValueOf(table_->GetFieldDescriptor(number), record, value);
    return GetFieldValueOf(GetFieldDefByNumber(number), record, value);
}

void TDataCursor::PutFieldValue(int position, std::span<uint8_t> record, bool isNull, bool force,
                                std::optional<std::span<const uint8_t>> value) {
    PutFieldValueOf(CursorFieldAt(position), record, isNull, force, value);
}

void TDataCursor::PutFieldValueByNumber(int number, std::span<uint8_t> record, bool isNull,
                                        std::optional<std::span<const uint8_t>> value) {
    // The table's own descriptor, not a copy of it: a row's values are put field by field.
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (!restructureTarget_) {
        if (number < 1 || number > table_->GetFieldCount()) RaiseFieldError(std::to_string(number));
        return PutFieldValueOf(table_->GetFieldDescriptor(number), record, isNull, false, value);
    }
    const FieldDescriptor f = GetFieldDefByNumber(number);
    PutFieldValueOf(f, record, isNull, false, value);
}

bool TDataCursor::PlanFieldPut(int number, size_t recordSize, TPlannedFieldPut& plan) const {
    // What PutFieldValueOf does for such a field: the value's bytes and the has-value byte
    // set, or both cleared for a null, and no computed field to fill after it.
    if (!open_ || !table_ || restructureTarget_ || hasComputed_ || recordSize < recordSize_ ||
        number < 1 || number > table_->GetFieldCount())
        return false;
    const FieldDescriptor& field = table_->GetFieldDescriptor(number);
    const uint8_t type = field.DataType();
    if (field.Computed() || field.IsAutoInc() || type == ftString || type == ftBlob ||
        type == ftBoolean)
        return false;
    const TValuePlace place = PlaceOf(field);
    if (place.Length == 0 || place.Length != field.PhysicalSize() ||
        place.HasValueAt < kRecordHeaderSize || place.ValueAt + place.Length > recordSize)
        return false;
    plan = {uint32_t(place.HasValueAt), uint32_t(place.ValueAt), uint32_t(place.Length)};
    return true;
}

void TDataCursor::PutFieldValueOf(const FieldDescriptor& field, std::span<uint8_t> record,
                                  bool isNull, bool force,
                                  std::optional<std::span<const uint8_t>> value) {
    if (field.Computed() && !force) return;
    CheckRecordBuffer(record.size());
    const TValuePlace place = PlaceOf(field);
    const size_t physical = field.PhysicalSize();
    // The whole room of the field, so that a string's tail past its terminator is cleared
    // too; a field in the record header would overwrite the record's number or id.
    if (place.ValueAt + physical > record.size() ||
        (place.HasNullByte && place.HasValueAt < kRecordHeaderSize))
        RaiseFieldError(field.Name());
    uint8_t* const at = record.data() + place.ValueAt;
    uint8_t* const hasValue = record.data() + place.HasValueAt;

    if (!value) {
        // The auto-increment field is the record's unique id: it is never null.
        if (place.HasNullByte) {
            *hasValue = 0;
            std::fill_n(at, place.Length, uint8_t{0});
        }
        if (!field.Computed()) RecomputeFields(record);
        return;
    }

    switch (field.DataType()) {
        case ftString: {
            // Taken up to the room, cut at the first terminator, without trailing blanks.
            const size_t taken = std::min(value->size(), physical);
            const auto* src = value->data();
            size_t length = std::find(src, src + taken, uint8_t{0}) - src;
            while (length > 0 && src[length - 1] == ' ') --length;
            length = std::min(length, physical > 0 ? physical - 1 : 0);
            std::fill_n(at, physical, uint8_t{0});
            if (length > 0) std::memcpy(at, src, length);
            char* text = reinterpret_cast<char*>(at);
            if (field.CharCase() == ccLower) LowerCaseLocale(locale_, text, length);
            if (field.CharCase() == ccUpper) UpperCaseLocale(locale_, text, length);
            // An empty string is stored as null, so that it is null for every reader.
            *hasValue = length > 0 ? 1 : 0;
            break;
        }
        case ftBlob: {
            if (value->size() < kBlobHandleSize) RaiseFieldError(field.Name());
            const int32_t handle = LoadLE<int32_t>(value->data());
            std::memcpy(at, value->data(), kBlobHandleSize);
            // An open value's handle says nothing about whether it holds data: the caller's
            // null flag does.
            *hasValue = handle < 0 ? (isNull ? 0 : 1) : (handle != 0 ? 1 : 0);
            break;
        }
        case ftBoolean: {
            if (value->size() < sizeof(uint16_t) || physical < sizeof(uint16_t))
                RaiseFieldError(field.Name());
            StoreLE<uint16_t>(at, value->data()[0] != 0 || value->data()[1] != 0 ? 1 : 0);
            *hasValue = 1;
            break;
        }
        default:
            if (value->size() < physical) RaiseFieldError(field.Name());
            std::memcpy(at, value->data(), physical);
            if (place.HasNullByte) *hasValue = 1;
            break;
    }
    if (!field.Computed()) RecomputeFields(record);
}

void TDataCursor::SetFieldDefs(std::span<const FieldDescriptor> definitions,
                               std::span<const TExpToken* const> expressions) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    auto refuse = [&](uint16_t code, std::string_view field) {
        RaiseEngineError(
            code,
            {.DatabaseName = GetDirectoryText(), .TableName = tableName_, .FieldName = field});
    };
    if (!expressions.empty() && expressions.size() != definitions.size())
        refuse(OSTRIM_INVALIDFLDTYPE, {});
    std::vector<FieldDescriptor> fields(definitions.begin(), definitions.end());
    CheckFieldDefinitions({tableName_, GetDirectoryText()}, fields, TComputedFields::Allowed,
                          TFieldOffsets::Kept);
    std::vector<const TExpToken*> trees(fields.size(), nullptr);
    uint32_t size = table_->GetRecordSize();
    bool computed = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        FieldDescriptor& f = fields[i];
        if (!f.Computed()) {
            // A stored field must lie inside the table's records.
            if (!f.IsAutoInc() && (f.Offset() < kRecordHeaderSize ||
                                   f.Offset() + 1u + f.PhysicalSize() > table_->GetRecordSize()))
                refuse(OSTRIM_INVALIDFLDTYPE, f.Name());
            continue;
        }
        const TExpToken* tree = expressions.empty() ? nullptr : expressions[i];
        if (!tree) refuse(OSTRIM_INVALIDVCHKSTRUCT, f.Name());
        f.SetOffset(static_cast<uint16_t>(size));
        size += f.PhysicalSize() + 1u;
        if (size > UINT16_MAX) refuse(OSTRIM_RECTOOBIG, f.Name());
        trees[i] = tree;
        computed = true;
    }
    fieldDefs_ = std::move(fields);
    computedTrees_ = std::move(trees);
    fieldCount_ = static_cast<uint16_t>(fieldDefs_.size());
    recordSize_ = static_cast<uint16_t>(size);
    hasComputed_ = computed;
}

void TDataCursor::RefreshFieldDefs() noexcept {
    if (!table_) return;
    const std::string& databaseText =
        GetSession().ObjectLists() ? database_.Name : database_.Directory;
    uint32_t size = table_->GetRecordSize();
    bool computed = false;
    for (size_t i = 0; i < fieldDefs_.size(); ++i) {
        FieldDescriptor& f = fieldDefs_[i];
        const bool hasTree = i < computedTrees_.size() && computedTrees_[i];
        // SetFieldDefs refused every layout past a record's limit: this one is no longer.
        if (f.Computed() && hasTree && size + f.PhysicalSize() + 1u <= UINT16_MAX) {
            f.SetOffset(static_cast<uint16_t>(size));
            size += f.PhysicalSize() + 1u;
            computed = true;
        }
        f.SetOriginTable(tableName_ + "." + std::string(f.Name()));
        f.SetOriginField(static_cast<int16_t>(i + 1));
        f.SetOriginDatabase(databaseText);
    }
    recordSize_ = static_cast<uint16_t>(size);
    hasComputed_ = computed;
}

void TDataCursor::RecomputeFields(std::span<uint8_t> record) {
    // Reading a column may come back here (a BLOB read puts its handle); the outer run
    // fills every computed column once it has the values.
    if (!hasComputed_ || recomputing_) return;
    recomputing_ = true;
    struct TReset {
        bool& flag;
        ~TReset() { flag = false; }
    } reset{recomputing_};
    const TRecordColumnReader::TRefuse refuse = [this](uint16_t code, std::string_view field) {
        RaiseEngineError(
            code,
            {.DatabaseName = GetDirectoryText(), .TableName = tableName_, .FieldName = field});
    };
    TRecordColumnReader reader(*this, fieldDefs_, record, refuse);
    for (size_t i = 0; i < fieldDefs_.size() && i < computedTrees_.size(); ++i) {
        const TExpToken* tree = computedTrees_[i];
        if (!tree) continue;
        const FieldDescriptor& field = fieldDefs_[i];
        const ExpressionTree value = EvaluateExpression(*tree, record.data(), &reader, locale_);
        if (value->IsNull) {
            PutFieldValueOf(field, record, true, true, std::nullopt);
            continue;
        }
        // In the column's own type and width, whatever shape the expression gave.
        const ExpressionTree stored = NewExpToken();
        stored->DataType = field.DataType();
        stored->SubType = field.SubType();
        stored->Scale = field.PhysicalDecimals();
        stored->SetDataSize(field.PhysicalSize());
        AssignConvertedValue(*stored, *value);
        if (stored->IsNull) {
            PutFieldValueOf(field, record, true, true, std::nullopt);
            continue;
        }
        stored->SetDataSize(std::max<int32_t>(stored->DataSize, field.PhysicalSize()));
        PutFieldValueOf(field, record, false, true,
                        std::span<const uint8_t>(stored->Value(), size_t(stored->DataSize)));
    }
}

void TDataCursor::ClearRecordBuffer(std::span<uint8_t> record) const {
    CheckRecordBuffer(record.size());
    std::fill_n(record.begin(), recordSize_, uint8_t{0});
}

// ---- index descriptors and table buffers ------------------------------------------------------

void TDataCursor::CheckIndexSlot(uint8_t n) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (n >= kIndexSlotCount)
        RaiseEngineError(OSTRIM_INVALIDIDXDESC, {.DatabaseName = GetDirectoryText(),
                                                 .TableName = tableName_,
                                                 .FieldName = std::to_string(n)});
}

std::array<uint8_t, kIdxDescriptorSize> TDataCursor::GetIndexDef(uint8_t n) const {
    std::array<uint8_t, kIdxDescriptorSize> descriptor{};
    if (n == kNoIndex) return descriptor;
    CheckIndexSlot(n);
    table_->GetIndexDescriptor(n, descriptor.data());
    return descriptor;
}

std::array<uint16_t, kMaxIndexFields> TDataCursor::GetIndexFieldNumbers(uint8_t n) const {
    std::array<uint16_t, kMaxIndexFields> numbers{};
    if (n == kNoIndex) return numbers;
    CheckIndexSlot(n);
    table_->GetIndexFieldNumbers(n, numbers.data());
    return numbers;
}

bool TDataCursor::GetIndexState() const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return table_->HasInternalPrimary();
}

void TDataCursor::SetSecondaryIndexCount(uint8_t n) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    // Secondary indexes end below "Sys Deleted" and the full-text slot.
    if (n >= kDeletedIndexSlot)
        RaiseEngineError(OSTRIM_INDEXLIMIT,
                         {.DatabaseName = GetDirectoryText(), .TableName = tableName_});
    table_->SetIndexCount(n);
}

void TDataCursor::SetInternalPrimary(bool on) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    table_->SetInternalPrimary(on);
}

void TDataCursor::DiscardTableBuffers(bool trim, bool reReadHeaders) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    table_->DiscardBuffers(trim, reReadHeaders);
}

}  // namespace ostrim
