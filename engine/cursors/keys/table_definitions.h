// The checks a table's definition passes before any file of it is made: the table's own
// settings, its field definitions and its index definitions. Creation and restructuring
// run them; they also rewrite what the files take from the definitions (trimmed names,
// sizes and scales, record offsets, key sizes), so that the definitions a caller passes
// in are exactly those written. The first broken rule raises its error, in the order the
// rules are listed here, and leaves the definitions partly rewritten.
//
// Also: the full-text rules a new table starts with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data_header.h"
#include "engine_locale.h"
#include "field_descriptor.h"
#include "index_file.h"
#include "text_index_params.h"

namespace ostrim {

// The declared size of a string, bytes or varbytes field.
inline constexpr uint8_t kMaxDeclaredFieldSize = 250;
// Where an auto-increment field's value lies: the record's unique id in its header.
inline constexpr uint16_t kAutoIncFieldOffset = 5;
inline constexpr uint16_t kTextIndexKeySize = 68;

// The index definitions of a table, by slot: 0 the primary index, 1..n the secondary ones,
// 32 the full-text index. Slots n+1..31 are not read. The definitions carry no page
// numbers: the index file starts every slot of a new table without pages.
using TIndexDefinitions = std::span<TIndexDefinition, kIndexSlotCount>;

// What every error of the checks names besides its field or index.
struct TTableErrorContext {
    std::string_view TableName;
    std::string_view DatabaseText;  // the database's name or folder
};

// The settings of a table checked along with its definitions.
struct TTableSettings {
    EngineLocale Locale;
    bool Encrypted = false;
    // Trimmed by the check when Encrypted: the stored password is the one that was
    // checked, so the blanks around it can neither lock the owner out nor be cut into it.
    std::string Password;
    uint16_t BlobBlockSize = kDefaultBlobBlockSize;
    // A primary index without fields is taken as the engine's internal primary index.
    bool AllowNoPrimary = false;
};

enum class TComputedFields : uint8_t { Refused, Allowed };
enum class TFieldOffsets : uint8_t { Assigned, Kept };

// The whole check, as creation and restructuring run it (computed fields refused, offsets
// assigned). Restructuring passes the last auto-increment value the new table is to have
// (-1 keeps the old table's); creation passes none.
//  - Encrypted with a password that is, trimmed, not 1 to 15 characters long: 10015.
//  - A locale this machine lacks: 15878.
//  - More than 1024 fields, or a last auto-increment value below -1: 9492.
//  - More than 32 secondary indexes: 9487 (the index checks then allow 30).
//  - A BLOB block size below 64: 9498.
//  - Then CheckFieldDefinitions, then CheckIndexDefinitions.
void CheckTableDefinition(const TTableErrorContext& table, TTableSettings& settings,
                          std::span<FieldDescriptor> fields, TIndexDefinitions indexes,
                          int secondaryCount,
                          std::optional<int32_t> lastAutoIncValue = std::nullopt);

// For each field in order (errors name the field):
//  - the name is trimmed and cut to 30 characters;
//  - an empty name, one that starts with no letter, "_" or byte 128..254, or one that
//    another field has too (trimmed, without regard to case): 10038;
//  - a field number another field has too: 10000;
//  - a type no field can have (0, a code without producer, a code above 18): 10000;
//  - string, bytes and varbytes need a size of 1..250 (else 10000); other types get 0;
//  - a default, minimum or maximum text not valid for the type, in that order: 10006;
//  - a computed field when they are refused: 10000;
//  - decimals are kept only for BCD; physical size and scale follow from the definition;
//  - with offsets assigned, stored fields are laid out from offset 9 in field order, an
//    auto-increment field at 5 (it is the record's unique id). A record past 65535 bytes
//    raises 9477 once every field has passed its own checks, before an offset could wrap.
void CheckFieldDefinitions(const TTableErrorContext& table, std::span<FieldDescriptor> fields,
                           TComputedFields computed, TFieldOffsets offsets);

// Over fields that have passed CheckFieldDefinitions (errors name the index, "Primary"
// for slot 0, and for a field error the field too):
//  - more than 30 secondary indexes: 9487;
//  - secondary names, cut to the 30 characters a descriptor holds, must start (trimmed)
//    with a letter, "_" or byte 128..254 (10022) and be unique, trimmed and without regard
//    to case (10027); slot 0 loses its name and is made unique;
//  - field lists end at their first 0; a number after it (10023), a number of no field
//    (10023; with allowNoPrimary it ends the primary index's list instead) or a BLOB field
//    (12292) is refused;
//  - the key size, the sum of each field's key size + 1 and 4 more for a non-unique index
//    (the unique id that ends its keys), must be 1..522 (10026; an empty primary index is
//    allowed with allowNoPrimary);
//  - the full-text index takes only string and memo fields (12292); its key size is 68.
// Each index gets its field count and key size; the numbers past its last field are 0.
void CheckIndexDefinitions(const TTableErrorContext& table, std::span<const FieldDescriptor> fields,
                           TIndexDefinitions indexes, int secondaryCount, bool allowNoPrimary);

// The full-text rules of a new table: the defaults for its locale, with the stop words
// replaced by the given list (even an empty one; none keeps the defaults) and each set
// replaced by the given one unless that is empty. Marked changed, to be written when the
// new table's cursor closes.
TTextIndexParams MakeNewTableTextIndexParams(EngineLocale locale,
                                             const TLanguageStringList* stopWords,
                                             const TCharSet& spaceChars,
                                             const TCharSet& includeChars);

}  // namespace ostrim
