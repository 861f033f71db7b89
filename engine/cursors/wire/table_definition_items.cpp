/*
 * Turns a table definition into a flat run of message items and back. Nothing in the run names an
 * item, so the writer and the reader must go through the same fields in the same order, and a
 * change to one needs the same change in the other. Counts travel before the descriptors they
 * announce, and the reader tests each count before it sizes or indexes anything by it. The text
 * index's descriptor and parameters come near the end, just before the AllowNoPrimary flag.
 */
#include "table_definition_items.h"

#include <span>

#include "engine_error.h"
#include "little_endian.h"

namespace ostrim {
namespace {

[[noreturn]] void RaiseBadDefinitionItems() {
    RaiseEngineError(OSTRIM_UNCOMPRESS);
}

}  // namespace

// The length comes from the item, not from a terminator: 255 bytes pass and 256 are refused. The
// result is a copy, independent of the message.
std::string ReadDefinitionText(TMessageReader& items) {
    const std::span<const uint8_t> bytes = items.ReadItem();
    if (bytes.size() > kDefinitionShortText) RaiseBadDefinitionItems();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One body serves both request types because they give the fields used here the same names.
template <class TRequest>
void WriteTableDefinitionItems(TMessageWriter& request, const TRequest& definition,
                               bool withTextIndex) {
    request.AddInteger<uint16_t>(definition.Locale.LanguageId);
    request.AddInteger<uint16_t>(definition.Locale.SortId);
    request.AddInteger<uint16_t>(definition.UserMajorVersion);
    request.AddInteger<uint16_t>(definition.UserMinorVersion);
    request.AddInteger<uint8_t>(definition.Encrypted ? 1 : 0);
    // Without encryption an empty item still goes out, so the items after it keep their places. A
    // password left in an unencrypted definition is not sent.
    const std::string_view password =
        definition.Encrypted ? std::string_view(definition.Password) : std::string_view();
    request.AddItem(password.data(), password.size());
    request.AddItem(definition.Description.data(), definition.Description.size());
    request.AddInteger<uint16_t>(definition.BlobBlockSize);
    request.AddInteger<uint16_t>(static_cast<uint16_t>(definition.Fields.size()));
    for (const FieldDescriptor& field : definition.Fields)
        request.AddItem(field.Data(), kFieldDescriptorSize);
    request.AddInteger<uint8_t>(static_cast<uint8_t>(definition.SecondaryCount));
    uint8_t descriptor[kIdxDescriptorSize];
    // The bound is inclusive because slot 0 is the primary index: a SecondaryCount of 1 sends
    // slots 0 and 1.
    for (int i = 0; i <= definition.SecondaryCount; ++i) {
        TIndexFile::EncodeIndexDescriptor(definition.Indexes[size_t(i)], descriptor);
        request.AddItem(descriptor, sizeof descriptor);
    }
    // The reader takes this part unconditionally, so a message meant for ReadTableDefinitionItems
    // must be written with withTextIndex set.
    if (withTextIndex) {
        TIndexFile::EncodeIndexDescriptor(definition.Indexes[kTextIndexSlot], descriptor);
        request.AddItem(descriptor, sizeof descriptor);
        // No list keeps the table's stop words, an empty set the table's set.
        WriteTextIndexParamsItems(
            definition.StopWords, definition.SpaceChars, definition.IncludeChars,
            [&request](const void* data, uint32_t length) { request.AddItem(data, length); });
    }
    request.AddInteger<uint8_t>(definition.AllowNoPrimary ? 1 : 0);
}

// Fields are filled as their items arrive, so an error part way leaves the definition half written
// and the caller must not use it.
template <class TRequest>
void ReadTableDefinitionItems(TMessageReader& items, std::string_view databaseName,
                              std::string_view tableName, TRequest& definition,
                              TTextIndexParams& params) {
    definition.Locale.LanguageId = items.ReadInteger<uint16_t>();
    definition.Locale.SortId = items.ReadInteger<uint16_t>();
    definition.UserMajorVersion = items.ReadInteger<uint16_t>();
    definition.UserMinorVersion = items.ReadInteger<uint16_t>();
    definition.Encrypted = items.ReadBool();
    definition.Password = ReadDefinitionText(items);
    definition.Description = ReadDefinitionText(items);
    definition.BlobBlockSize = items.ReadInteger<uint16_t>();
    // The count is tested against both the limit of 1024 and the bytes left, at 4 bytes per
    // descriptor beyond its own size, before the vector grows.
    const uint16_t fieldCount = items.ReadInteger<uint16_t>();
    // Each descriptor is an item of its own.
    if (fieldCount > kDefinitionMaxFields ||
        size_t(fieldCount) * (kFieldDescriptorSize + 4) > items.Remaining())
        RaiseBadDefinitionItems();
    definition.Fields.resize(fieldCount);
    for (FieldDescriptor& field : definition.Fields)
        items.ReadFixedItem(field.Data(), kFieldDescriptorSize);
    const uint8_t secondaryCount = items.ReadInteger<uint8_t>();
    // Slot 32 is the full-text index's: no more than 31 descriptors precede it.
    if (secondaryCount >= kTextIndexSlot)
        RaiseEngineError(OSTRIM_INDEXLIMIT, {.DatabaseName = std::string(databaseName),
                                             .TableName = std::string(tableName)});
    definition.SecondaryCount = secondaryCount;
    uint8_t descriptor[kIdxDescriptorSize];
    // With the largest count let through, 31, this fills slots 0 to 31 and leaves slot 32 to the
    // separate read below.
    for (int i = 0; i <= secondaryCount; ++i) {
        items.ReadFixedItem(descriptor, sizeof descriptor);
        definition.Indexes[size_t(i)] = TIndexFile::DecodeIndexDescriptor(descriptor);
    }
    items.ReadFixedItem(descriptor, sizeof descriptor);
    definition.Indexes[kTextIndexSlot] = TIndexFile::DecodeIndexDescriptor(descriptor);
    // The parameters start from the locale just decoded, so this has to follow the locale items
    // and precede the parameter items.
    params = TTextIndexParams(definition.Locale);
    bool wordsGiven = true;
    bool first = true;
    // The callback hands over one item per call. Its first call is the word count, which is why it
    // keeps state in first and wordsGiven.
    ReadTextIndexParamsItems(
        [&]() -> std::string_view {
            const std::span<const uint8_t> item = items.ReadItem();
            if (first) {
                // The word count: -1 keeps the table's words; a count the request cannot
                // hold is refused before any word is read.
                if (item.size() != 4) RaiseBadDefinitionItems();
                const int32_t count = LoadLE<int32_t>(item.data());
                // Each word is taken as at least 4 bytes: with 40 bytes left, a count of 10 passes
                // and 11 is refused.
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
    // A count of 0 gives a pointer to an empty list, while -1 gives null. The pointer borrows from
    // params, which must outlive the definition's use.
    definition.StopWords = wordsGiven ? &params.StopWords : nullptr;
    definition.SpaceChars = params.SpaceChars;
    definition.IncludeChars = params.IncludeChars;
    definition.AllowNoPrimary = items.ReadBool();
}

// The template bodies are visible only in this source file, so each request type needs its
// instantiations here or its callers will not link.
template void WriteTableDefinitionItems(TMessageWriter&, const TCreateTableRequest&, bool);
template void WriteTableDefinitionItems(TMessageWriter&, const TRestructureRequest&, bool);
template void ReadTableDefinitionItems(TMessageReader&, std::string_view, std::string_view,
                                       TCreateTableRequest&, TTextIndexParams&);
template void ReadTableDefinitionItems(TMessageReader&, std::string_view, std::string_view,
                                       TRestructureRequest&, TTextIndexParams&);

}  // namespace ostrim
