// What a restructure of a table can set beyond the dataset's field and index definitions
// (field numbers, defaults and bounds, descriptions, character case, index compression),
// and the engine's descriptors the table's definitions become: 768-byte field descriptors
// and 120-byte index descriptors, zero-filled, texts cut to their room.
//
// Thread contract: main thread only, with their table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "field_descriptor.h"
#include "field_type.h"
#include "index_file.h"

namespace ostrim {

namespace msg {
inline constexpr const char* FieldNameMissing = "Field name missing";
inline constexpr const char* DuplicateIndexName = "Duplicate index name '%s'";
}  // namespace msg

struct TRestructureFieldDef {
    std::string Name;
    TFieldType DataType = TFieldType::ftUnknown;
    bool Required = false;
    // Characters of a string, bytes of a byte array, decimals of a BCD; 0 otherwise.
    uint16_t Size = 0;
    int32_t FieldNo = 0;
    // In the engine's literal form; empty: none.
    std::string Default, Min, Max;
    std::string Description;
    // 0 unchanged, 1 lower case, 2 upper case.
    uint8_t CharCase = 0;
};

class TRestructureFieldDefs {
  public:
    // "Field name missing", "Duplicate field name '%s'" (case-insensitive), "Invalid field size".
    TRestructureFieldDef& Add(int32_t fieldNo, std::string_view name, TFieldType type,
                              uint16_t size, bool required, std::string_view defaultValue = {},
                              std::string_view min = {}, std::string_view max = {},
                              std::string_view description = {}, uint8_t charCase = 0);
    void Clear() noexcept;
    int Count() const noexcept { return int(items_.size()); }
    const TRestructureFieldDef& Items(int index) const { return *items_.at(size_t(index)); }
    int IndexOf(std::string_view name) const noexcept;
    // "Field '%s' not found" when absent.
    const TRestructureFieldDef& Find(std::string_view name) const;
    bool Updated = false;

  private:
    std::vector<std::unique_ptr<TRestructureFieldDef>> items_;
};

struct TRestructureIndexDef {
    // Empty for a primary index.
    std::string Name;
    // Field names separated by ";".
    std::string Fields;
    // TIndexOption bits.
    uint8_t Options = 0;
    // 0 none, 1 duplicate bytes, 2 trailing bytes, 3 both.
    uint8_t Compression = 0;
};

class TRestructureIndexDefs {
  public:
    // "Duplicate index name '%s'" (case-insensitive; an empty name counts as a name).
    TRestructureIndexDef& Add(std::string_view name, std::string_view fields, uint8_t options,
                              uint8_t compression = 0);
    void Assign(const TRestructureIndexDefs& source);
    void Clear() noexcept;
    void Delete(int index);
    int Count() const noexcept { return int(items_.size()); }
    const TRestructureIndexDef& Items(int index) const { return *items_.at(size_t(index)); }
    int IndexOf(std::string_view name) const noexcept;
    // The first definition with ixPrimary, when it is not first, moves to the front; the
    // others keep their order.
    void MovePrimaryFirst();
    bool Updated = false;

  private:
    std::vector<std::unique_ptr<TRestructureIndexDef>> items_;
};

// A field descriptor: number, name (30 characters), the engine type and subtype of the
// type, the size for strings and byte arrays, the decimals for a BCD, required, and the
// restructure texts (50 characters each) with the character case.
FieldDescriptor EncodeFieldDesc(uint16_t number, std::string_view name, TFieldType type,
                                uint16_t size, bool required);
FieldDescriptor EncodeFieldDesc(const TRestructureFieldDef& def);

using TIndexDescBytes = std::array<uint8_t, kIdxDescriptorSize>;
// An index descriptor: name, the descending, case-insensitive and unique flags of options,
// the compression, at most 16 field numbers (each descending with ixDescending). ixPrimary
// is not stored: the primary index is the one in slot 0.
TIndexDescBytes EncodeIndexDesc(std::string_view name, uint8_t options, uint8_t compression,
                                const std::vector<uint16_t>& fieldNumbers);

}  // namespace ostrim
