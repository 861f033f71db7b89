// The one definition of a knowledge base's eight tables as data: every field (number, name,
// type, size, required flag, default and bounds), the indexes, the table properties, the
// full-text rules of `article` and the rows a new knowledge base starts with. Creation,
// the table-file check and the conversion read these definitions; nothing else spells them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field_type.h"
#include "table_definition_items.h"

namespace noteweald {

// Short names of the field types, for the tables of definitions.
namespace kb_field_types {
inline constexpr ostrim::TFieldType S = ostrim::TFieldType::ftString;
inline constexpr ostrim::TFieldType I = ostrim::TFieldType::ftInteger;
inline constexpr ostrim::TFieldType SI = ostrim::TFieldType::ftSmallint;
inline constexpr ostrim::TFieldType W = ostrim::TFieldType::ftWord;
inline constexpr ostrim::TFieldType B = ostrim::TFieldType::ftBoolean;
inline constexpr ostrim::TFieldType DT = ostrim::TFieldType::ftDateTime;
inline constexpr ostrim::TFieldType BLOB = ostrim::TFieldType::ftBlob;
inline constexpr ostrim::TFieldType MEMO = ostrim::TFieldType::ftMemo;
inline constexpr ostrim::TFieldType AUTO = ostrim::TFieldType::ftAutoInc;
}  // namespace kb_field_types

struct TKbField {
    uint16_t Number;
    const char* Name;
    ostrim::TFieldType Type;
    uint8_t Size = 0;
    bool Required = false;
    const char* Default = "";
    const char* Min = "";
    const char* Max = "";
};

struct TKbIndex {
    // Empty for the primary index.
    const char* Name;
    std::vector<uint16_t> Fields;
    bool Unique = false;
    uint8_t Compression = 0;
};

struct TKbTable {
    const char* Name;
    const char* Description;
    std::vector<TKbField> Fields;
    // The primary index first when the table has one of its own.
    std::vector<TKbIndex> Indexes;
    bool HasPrimary = true;
    uint16_t BlobBlockSize = 512;
    std::vector<uint16_t> FullTextFields;
    bool HasBlobs() const noexcept;
};

inline constexpr uint16_t kKbUserMajorVersion = 2;
inline constexpr uint16_t kKbUserMinorVersion = 2;

// In creation order: article, attachment, bookmark, category, info, priority, product, user.
const std::vector<TKbTable>& KbTables();
const TKbTable* FindKbTable(std::string_view name);

// The full-text rules of the tables: the 22 stop words, the 45 separator bytes and the
// 190-byte word-character text (only its set of byte values matters).
const std::array<const char*, 22>& KbStopWords();
std::string KbSeparatorText();
std::string KbWordCharacterText();

// The request that creates the table with every property at once: fields with their
// defaults and bounds, indexes, locale 0/0, user version 2.2, encryption with the
// password, the description, the BLOB block size and the full-text rules. The stop-word
// list must outlive the request.
ostrim::TCreateTableRequest KbCreateRequest(const TKbTable& table, const std::string& password,
                                            const ostrim::TLanguageStringList& stopWords);
ostrim::TLanguageStringList KbStopWordList();

// A seed row: field name and value as text ("" with IsNull for NULL); "#now" is the
// creation time.
struct TKbSeedValue {
    const char* Field;
    const char* Value;
    bool IsNull = false;
};
struct TKbSeedRow {
    const char* Table;
    std::vector<TKbSeedValue> Values;
};
// The rows of a new knowledge base, in their order. The administrator's password and the
// comment naming it are filled in by the creation (the password is a setting).
const std::vector<TKbSeedRow>& KbSeedRows();

}  // namespace noteweald
