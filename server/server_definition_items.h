// The items of a table definition as a creation and a restructure send them, from the
// locale to the text index's parameters. Every count is checked against the bytes left
// before anything is allocated for it, and a text longer than the client can hold is
// refused rather than cut (a cut password would encrypt under another one).
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "data_cursor.h"
#include "engine_error.h"
#include "index_file.h"
#include "little_endian.h"
#include "remote_protocol.h"
#include "text_index_params.h"

namespace noteweald::server {

inline constexpr size_t kDefinitionShortText = 255;
inline constexpr size_t kDefinitionMaxFields = 1024;

[[noreturn]] inline void RaiseBadDefinitionItems() {
    ostrim::RaiseEngineError(ostrim::OSTRIM_UNCOMPRESS);
}

inline std::string ReadDefinitionText(ostrim::TMessageReader& items) {
    const std::span<const uint8_t> bytes = items.ReadItem();
    if (bytes.size() > kDefinitionShortText) RaiseBadDefinitionItems();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Wipes a secret read from a request when the request is done with.
struct TWipeSecret {
    std::string& secret;
    ~TWipeSecret() {
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    }
};

// The caller holds a TWipeSecret over request.Password. `params` receives the text index's
// parameters; request.StopWords points into it when the client sent words.
template <class TRequest>
void ReadTableDefinitionItems(ostrim::TMessageReader& items, ostrim::TDataCursor& cursor,
                              std::string_view tableName, TRequest& request,
                              ostrim::TTextIndexParams& params) {
    using namespace ostrim;
    request.Locale.LanguageId = items.ReadInteger<uint16_t>();
    request.Locale.SortId = items.ReadInteger<uint16_t>();
    request.UserMajorVersion = items.ReadInteger<uint16_t>();
    request.UserMinorVersion = items.ReadInteger<uint16_t>();
    request.Encrypted = items.ReadBool();
    request.Password = ReadDefinitionText(items);
    request.Description = ReadDefinitionText(items);
    request.BlobBlockSize = items.ReadInteger<uint16_t>();
    const uint16_t fieldCount = items.ReadInteger<uint16_t>();
    // Each descriptor is an item of its own.
    if (fieldCount > kDefinitionMaxFields ||
        size_t(fieldCount) * (kFieldDescriptorSize + 4) > items.Remaining())
        RaiseBadDefinitionItems();
    request.Fields.resize(fieldCount);
    for (FieldDescriptor& field : request.Fields)
        items.ReadFixedItem(field.Data(), kFieldDescriptorSize);
    const uint8_t secondaryCount = items.ReadInteger<uint8_t>();
    // Slot 32 is the full-text index's: no more than 31 descriptors precede it.
    if (secondaryCount >= kTextIndexSlot)
        RaiseEngineError(OSTRIM_INDEXLIMIT, {.DatabaseName = cursor.GetDatabase().Name,
                                             .TableName = std::string(tableName)});
    request.SecondaryCount = secondaryCount;
    uint8_t descriptor[kIdxDescriptorSize];
    for (int i = 0; i <= secondaryCount; ++i) {
        items.ReadFixedItem(descriptor, sizeof descriptor);
        request.Indexes[size_t(i)] = TIndexFile::DecodeIndexDescriptor(descriptor);
    }
    items.ReadFixedItem(descriptor, sizeof descriptor);
    request.Indexes[kTextIndexSlot] = TIndexFile::DecodeIndexDescriptor(descriptor);
    params = TTextIndexParams(request.Locale);
    bool wordsGiven = true;
    bool first = true;
    ReadTextIndexParamsItems(
        [&]() -> std::string_view {
            const std::span<const uint8_t> item = items.ReadItem();
            if (first) {
                // The word count: -1 keeps the table's words; a count the request cannot
                // hold is refused before any word is read.
                if (item.size() != 4) RaiseBadDefinitionItems();
                const int32_t count = LoadLE<int32_t>(item.data());
                if (count < -1 || (count > 0 && size_t(count) > items.Remaining() / 4))
                    RaiseBadDefinitionItems();
                wordsGiven = count >= 0;
            } else if (item.size() > kDefinitionShortText) {
                RaiseBadDefinitionItems();
            }
            first = false;
            return {reinterpret_cast<const char*>(item.data()), item.size()};
        },
        params);
    request.StopWords = wordsGiven ? &params.StopWords : nullptr;
    request.SpaceChars = params.SpaceChars;
    request.IncludeChars = params.IncludeChars;
    request.AllowNoPrimary = items.ReadBool();
}

}  // namespace noteweald::server
