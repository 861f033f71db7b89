// What a creation and a restructure say of a table, and the items of a table definition
// as the remote protocol carries them, from the locale to the text index's parameters:
// the client's encoder and the server's decoder side by side, so that the two cannot
// drift apart. The decoder checks every count against the bytes left before anything is
// allocated for it, and refuses a text longer than a short string rather than cut it (a
// cut password would encrypt under another one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data_header.h"
#include "engine_locale.h"
#include "field_descriptor.h"
#include "index_file.h"
#include "language_string_list.h"
#include "remote_protocol.h"
#include "text_index_params.h"
#include "text_index_words.h"

namespace ostrim {

// What a new table is made of. The checks rewrite the definitions in place (names, sizes,
// offsets, key sizes), so the caller sees what went into the files.
struct TCreateTableRequest {
    EngineLocale Locale;
    bool Overwrite = false;
    TCharSet IncludeChars{};
    TCharSet SpaceChars{};
    // None keeps the default stop words of the locale; a list (even an empty one)
    // replaces them.
    const TLanguageStringList* StopWords = nullptr;
    // A primary index without fields becomes the engine's internal primary index.
    bool AllowNoPrimary = false;
    // Slot 0 the primary index, 1..SecondaryCount the secondary ones, 32 the full-text
    // index; the slots between are not read. The full-text index packs its leaves unless
    // told otherwise: a key mostly repeats the word of the key before it and pads it with
    // zeros, which packing leaves out.
    std::array<TIndexDefinition, kIndexSlotCount> Indexes = [] {
        std::array<TIndexDefinition, kIndexSlotCount> indexes{};
        indexes[kTextIndexSlot].Compression = kCompressBoth;
        return indexes;
    }();
    int SecondaryCount = 0;
    std::vector<FieldDescriptor> Fields;
    uint16_t BlobBlockSize = kDefaultBlobBlockSize;
    std::string Description;
    std::string Password;
    bool Encrypted = false;
    uint16_t UserMinorVersion = 0;
    uint16_t UserMajorVersion = 0;
};

// A new definition for an existing table, in the forms of a creation. Each field keeps the
// number it had in the old table; a new field has a number of its own.
struct TRestructureRequest {
    EngineLocale Locale;
    uint16_t UserMajorVersion = 0;
    uint16_t UserMinorVersion = 0;
    bool Encrypted = false;
    std::string Password;
    std::string Description;
    uint16_t BlobBlockSize = kDefaultBlobBlockSize;
    std::vector<FieldDescriptor> Fields;
    int SecondaryCount = 0;
    std::array<TIndexDefinition, kIndexSlotCount> Indexes{};
    // None keeps the table's stop words; an empty set keeps the table's set.
    const TLanguageStringList* StopWords = nullptr;
    TCharSet SpaceChars{};
    TCharSet IncludeChars{};
    bool AllowNoPrimary = false;
    // -1 keeps the table's; below -1 is refused (9492).
    int32_t LastAutoIncValue = -1;
    // The old files are deleted instead of kept as ".DBK", ".IBK", ".BBK".
    bool NoBackup = false;
};

// The longest text item and the most fields a definition may carry.
inline constexpr size_t kDefinitionShortText = 255;
inline constexpr size_t kDefinitionMaxFields = 1024;

// A name or text item of a definition request: 15002 when longer than a short string.
std::string ReadDefinitionText(TMessageReader& items);

// The definition's items, after the request's own (table name and flags). The full-text
// index's descriptor and the text index's parameters go only to servers that read them
// (withTextIndex); the password only with encryption.
template <class TRequest>
void WriteTableDefinitionItems(TMessageWriter& request, const TRequest& definition,
                               bool withTextIndex);

// The server's side. `params` receives the text index's parameters; definition.StopWords
// points into it when the client sent words. A damaged item is 15002, more secondary
// indexes than the slots before the full-text one 9491 naming the database and table.
template <class TRequest>
void ReadTableDefinitionItems(TMessageReader& items, std::string_view databaseName,
                              std::string_view tableName, TRequest& definition,
                              TTextIndexParams& params);

}  // namespace ostrim
