#include "table_definitions.h"

#include <string>
#include <unordered_map>

#include "collation.h"
#include "data_file.h"
#include "engine_error.h"
#include "field_types.h"
#include "index_key_compression.h"
#include "index_page.h"
#include "lexer.h"
#include "string_utils.h"
#include "value_conversion.h"

namespace ostrim {

namespace {

constexpr std::string_view kPrimaryIndexName = "Primary";

// Names are told apart without regard to ASCII case, as file and index names are.
std::string NameKey(std::string_view name) {
    std::string key(TrimBlanks(name));
    for (char& c : key) c = AsciiUpperCase(c);
    return key;
}

bool HasSizeOfItsOwn(uint8_t type) noexcept {
    return type == ftString || type == ftBytes || type == ftVarBytes;
}

// Type 0 says nothing, the codes without producer mean nothing anywhere, and a code past
// the last type would be sized as nothing: a field of any of them holds no value.
bool IsCreatableFieldType(uint8_t type) noexcept {
    return type != ftNone && !IsReservedFieldType(type) && type <= ftLargeInt;
}

[[noreturn]] void RaiseTableError(uint16_t code, const TTableErrorContext& table) {
    RaiseEngineError(code, {.DatabaseName = table.DatabaseText, .TableName = table.TableName});
}

[[noreturn]] void RaiseFieldError(uint16_t code, const TTableErrorContext& table,
                                  std::string_view field) {
    RaiseEngineError(
        code,
        {.DatabaseName = table.DatabaseText, .TableName = table.TableName, .FieldName = field});
}

[[noreturn]] void RaiseIndexError(uint16_t code, const TTableErrorContext& table,
                                  std::string_view index, std::string_view field = {}) {
    RaiseEngineError(code, {.DatabaseName = table.DatabaseText,
                            .TableName = table.TableName,
                            .FieldName = field,
                            .IndexName = index});
}

class TFieldsByNumber {
  public:
    explicit TFieldsByNumber(std::span<const FieldDescriptor> fields) {
        byNumber_.reserve(fields.size());
        for (const FieldDescriptor& f : fields) byNumber_.emplace(f.FieldNumber(), &f);
    }
    const FieldDescriptor* Find(uint16_t number) const {
        const auto it = byNumber_.find(number);
        return it == byNumber_.end() ? nullptr : it->second;
    }

  private:
    std::unordered_map<uint16_t, const FieldDescriptor*> byNumber_;
};

enum class TIndexKind : uint8_t { Primary, Secondary, FullText };

struct TKeyFields {
    uint8_t Count = 0;
    uint32_t KeySize = 0;  // without the unique-id tail
};

// The fields of one index's list, in order, up to its end; numbers past the end are
// cleared so that the descriptor holds exactly the fields counted.
TKeyFields WalkIndexFields(const TTableErrorContext& table, const TFieldsByNumber& fields,
                           TIndexDefinition& index, std::string_view indexName, TIndexKind kind,
                           bool allowNoPrimary) {
    TKeyFields key;
    int i = 0;
    for (; i < kMaxIndexFields; ++i) {
        const uint16_t number = index.FieldNumbers[size_t(i)];
        if (number == 0) {
            for (int k = i + 1; k < kMaxIndexFields; ++k) {
                if (index.FieldNumbers[size_t(k)] != 0)
                    RaiseIndexError(OSTRIM_INVALIDIDXDESC, table, indexName, "0");
            }
            break;
        }
        const FieldDescriptor* field = fields.Find(number);
        if (field == nullptr) {
            if (kind == TIndexKind::Primary && allowNoPrimary) break;
            RaiseIndexError(OSTRIM_INVALIDIDXDESC, table, indexName, std::to_string(number));
        }
        const bool blob = field->DataType() == ftBlob;
        const bool accepted =
            kind == TIndexKind::FullText
                ? field->DataType() == ftString || (blob && field->SubType() == fstMemo)
                : !blob;
        if (!accepted) RaiseIndexError(OSTRIM_SEARCHCOLREQD, table, indexName, field->Name());
        key.KeySize += uint32_t(GetFieldKeySize(*field)) + 1;
        ++key.Count;
    }
    for (; i < kMaxIndexFields; ++i) index.FieldNumbers[size_t(i)] = 0;
    return key;
}

}  // namespace

void CheckTableDefinition(const TTableErrorContext& table, TTableSettings& settings,
                          std::span<FieldDescriptor> fields, TIndexDefinitions indexes,
                          int secondaryCount, std::optional<int32_t> lastAutoIncValue) {
    if (settings.Encrypted) {
        settings.Password = std::string(TrimBlanks(settings.Password));
        if (settings.Password.empty() || settings.Password.size() > size_t(kPasswordSlotChars))
            RaiseTableError(OSTRIM_INVALIDPASSWORD, table);
    }
    if (!IsLocaleInstalled(settings.Locale)) RaiseTableError(OSTRIM_CANNOTLOADLDDRV, table);
    if (fields.size() > size_t(kMaxTableFields) || (lastAutoIncValue && *lastAutoIncValue < -1))
        RaiseTableError(OSTRIM_FLDLIMIT, table);
    // The slots past the secondary ones are "Sys Deleted" and "Sys Text", so the index
    // checks below hold a table to 30; this first limit only comes earlier in the order.
    if (secondaryCount > kMaxSecondaryIndexes + 2 || secondaryCount < 0)
        RaiseTableError(OSTRIM_INDEXLIMIT, table);
    if (settings.BlobBlockSize < kMinBlobBlockSize) RaiseTableError(OSTRIM_BLOBLIMIT, table);
    CheckFieldDefinitions(table, fields, TComputedFields::Refused, TFieldOffsets::Assigned);
    CheckIndexDefinitions(table, fields, indexes, secondaryCount, settings.AllowNoPrimary);
}

void CheckFieldDefinitions(const TTableErrorContext& table, std::span<FieldDescriptor> fields,
                           TComputedFields computed, TFieldOffsets offsets) {
    // Every field is held against all the others, so the first field of a clashing pair
    // is the one named.
    std::unordered_map<std::string, int> nameCounts;
    std::unordered_map<uint16_t, int> numberCounts;
    nameCounts.reserve(fields.size());
    numberCounts.reserve(fields.size());
    for (const FieldDescriptor& f : fields) {
        ++nameCounts[NameKey(f.Name())];
        ++numberCounts[f.FieldNumber()];
    }

    uint32_t offset = kRecordHeaderSize;
    for (FieldDescriptor& f : fields) {
        // Through a copy: the trimmed name lies inside the bytes it is written over.
        f.SetName(std::string(TrimBlanks(f.Name())));
        const std::string_view name = f.Name();
        if (name.empty() || !IsIdentStartChar(static_cast<uint8_t>(name.front())) ||
            nameCounts[NameKey(name)] > 1)
            RaiseFieldError(OSTRIM_INVALIDFIELDNAME, table, name);
        if (numberCounts[f.FieldNumber()] > 1) RaiseFieldError(OSTRIM_INVALIDFLDTYPE, table, name);
        const uint8_t type = f.DataType();
        if (!IsCreatableFieldType(type)) RaiseFieldError(OSTRIM_INVALIDFLDTYPE, table, name);
        if (HasSizeOfItsOwn(type)) {
            if (f.Size() < 1 || f.Size() > kMaxDeclaredFieldSize)
                RaiseFieldError(OSTRIM_INVALIDFLDTYPE, table, name);
        } else {
            f.SetSize(0);
        }
        if (!IsValidLiteralForType(f.DefaultValue(), type) ||
            !IsValidLiteralForType(f.MinValue(), type) ||
            !IsValidLiteralForType(f.MaxValue(), type))
            RaiseFieldError(OSTRIM_INVALIDVCHKSTRUCT, table, name);
        if (f.Computed() && computed == TComputedFields::Refused)
            RaiseFieldError(OSTRIM_INVALIDFLDTYPE, table, name);
        f.SetDecimals(FieldCreationScale(type, f.Decimals()));
        SetFieldPhysicalSize(f);
        CopyFieldScale(f);
        if (offsets == TFieldOffsets::Kept || f.Computed()) continue;
        if (f.IsAutoInc()) {
            f.SetOffset(kAutoIncFieldOffset);
        } else {
            // Past 65535 the offset no longer fits its 16 bits; the error below follows.
            if (offset <= kMaxRecordSize) f.SetOffset(static_cast<uint16_t>(offset));
            offset += uint32_t(f.PhysicalSize()) + 1;
        }
    }
    if (offset > kMaxRecordSize) RaiseTableError(OSTRIM_RECTOOBIG, table);
}

void CheckIndexDefinitions(const TTableErrorContext& table, std::span<const FieldDescriptor> fields,
                           TIndexDefinitions indexes, int secondaryCount, bool allowNoPrimary) {
    if (secondaryCount > kMaxSecondaryIndexes || secondaryCount < 0)
        RaiseTableError(OSTRIM_INDEXLIMIT, table);
    const TFieldsByNumber byNumber(fields);

    std::unordered_map<std::string, int> nameCounts;
    for (int j = 1; j <= secondaryCount; ++j) {
        std::string& name = indexes[size_t(j)].Name;
        if (name.size() > size_t(kMaxIndexNameLength)) name.resize(size_t(kMaxIndexNameLength));
        ++nameCounts[NameKey(name)];
    }

    for (int j = 0; j <= secondaryCount; ++j) {
        TIndexDefinition& index = indexes[size_t(j)];
        const TIndexKind kind = j == 0 ? TIndexKind::Primary : TIndexKind::Secondary;
        if (kind == TIndexKind::Secondary) {
            const std::string_view trimmed = TrimBlanks(index.Name);
            if (trimmed.empty() || !IsIdentStartChar(static_cast<uint8_t>(trimmed.front())))
                RaiseIndexError(OSTRIM_INVALIDINDEXNAME, table, index.Name);
            if (nameCounts[NameKey(trimmed)] > 1)
                RaiseIndexError(OSTRIM_INDEXEXISTS, table, index.Name);
        } else {
            index.Name.clear();
            index.Unique = true;
        }
        const std::string_view indexName =
            kind == TIndexKind::Primary ? kPrimaryIndexName : std::string_view(index.Name);
        const TKeyFields key =
            WalkIndexFields(table, byNumber, index, indexName, kind, allowNoPrimary);
        if (key.KeySize == 0 && !(kind == TIndexKind::Primary && allowNoPrimary))
            RaiseIndexError(OSTRIM_INVALIDKEY, table, indexName);
        // The limit is the stored key's, unique id included: a key past it is one the index
        // pages cannot hold, and the table would be damaged at its first record.
        const uint32_t keySize = key.KeySize + (index.Unique ? 0 : kKeySuffixSize);
        if (keySize > kMaxKeyFieldBytes) RaiseIndexError(OSTRIM_INVALIDKEY, table, indexName);
        index.FieldCount = key.Count;
        index.KeySize = static_cast<uint16_t>(keySize);
    }

    TIndexDefinition& text = indexes[kTextIndexSlot];
    // Whatever name the request gave the slot (mostly none), it has its own.
    text.Name = kTextIndexName;
    const TKeyFields key =
        WalkIndexFields(table, byNumber, text, kTextIndexName, TIndexKind::FullText, false);
    text.FieldCount = key.Count;
    text.KeySize = kTextIndexKeySize;
}

TTextIndexParams MakeNewTableTextIndexParams(EngineLocale locale,
                                             const TLanguageStringList* stopWords,
                                             const TCharSet& spaceChars,
                                             const TCharSet& includeChars) {
    TTextIndexParams params = TTextIndexParams::Defaults(locale);
    if (stopWords != nullptr) {
        // Taken into the table's own list, so that they sort and fold under its locale.
        params.StopWords.Clear();
        params.StopWords.Reserve(stopWords->Count());
        for (const auto& item : stopWords->Items()) params.StopWords.Add(item.Text);
    }
    if (spaceChars != TCharSet{}) params.SpaceChars = spaceChars;
    if (includeChars != TCharSet{}) params.IncludeChars = includeChars;
    params.Changed = true;
    return params;
}

}  // namespace ostrim
