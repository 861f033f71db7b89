/*
 * Collects the field and index definitions for restructuring a table and turns them into the
 * engine's descriptors. Definitions enter through Add, which refuses duplicate names before it
 * changes the list, and the Encode functions then write single definitions out in binary form.
 * Adding, clearing, deleting or moving a definition sets Updated to false on its list. Names are
 * compared through SameName wherever a definition is looked up.
 */
#include "restructure_defs.h"

#include <algorithm>

#include "db_messages.h"
#include "field_defs.h"
#include "field_type_map.h"
#include "little_endian.h"

namespace ostrim {

// ---- field definitions -----------------------------------------------------------------------

TRestructureFieldDef& TRestructureFieldDefs::Add(int32_t fieldNo, std::string_view name,
                                                 TFieldType type, uint16_t size, bool required,
                                                 std::string_view defaultValue,
                                                 std::string_view min, std::string_view max,
                                                 std::string_view description, uint8_t charCase) {
    // All checks come before the new definition is made, so a refused field leaves the list and
    // Updated as they were.
    if (name.empty()) DatabaseError(msg::FieldNameMissing);
    if (IndexOf(name) >= 0) DatabaseError(msg::DuplicateFieldName, name);
    ValidateFieldSize(type, size);
    auto def = std::make_unique<TRestructureFieldDef>();
    def->Name = name;
    def->DataType = type;
    def->Required = required;
    def->Size = size;
    def->FieldNo = fieldNo;
    def->Default = defaultValue;
    def->Min = min;
    def->Max = max;
    def->Description = description;
    def->CharCase = charCase;
    items_.push_back(std::move(def));
    Updated = false;
    // The list holds pointers, so this reference stays good while further fields are added; it
    // ends with Clear.
    return *items_.back();
}

void TRestructureFieldDefs::Clear() noexcept {
    while (!items_.empty()) items_.pop_back();
    Updated = false;
}

int TRestructureFieldDefs::IndexOf(std::string_view name) const noexcept {
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameName(items_[i]->Name, name)) return int(i);
    return -1;
}

const TRestructureFieldDef& TRestructureFieldDefs::Find(std::string_view name) const {
    const int i = IndexOf(name);
    // DatabaseError does not return, which keeps an index of -1 from reaching the lookup below.
    if (i < 0) DatabaseError(msg::FieldNotFound, name);
    return *items_[size_t(i)];
}

// ---- index definitions -----------------------------------------------------------------------

TRestructureIndexDef& TRestructureIndexDefs::Add(std::string_view name, std::string_view fields,
                                                 uint8_t options, uint8_t compression) {
    // Only a name already taken is refused; an empty one, which the field list rejects, passes
    // this check.
    if (IndexOf(name) >= 0) DatabaseError(msg::DuplicateIndexName, name);
    auto def = std::make_unique<TRestructureIndexDef>();
    def->Name = name;
    def->Fields = fields;
    def->Options = options;
    def->Compression = compression;
    items_.push_back(std::move(def));
    Updated = false;
    return *items_.back();
}

void TRestructureIndexDefs::Assign(const TRestructureIndexDefs& source) {
    // Without this, Clear would empty the source before it is copied.
    if (&source == this) return;
    Clear();
    // Going through Add makes separate copies and leaves Updated false, whatever the source's own
    // flag says.
    for (const auto& d : source.items_) Add(d->Name, d->Fields, d->Options, d->Compression);
}

void TRestructureIndexDefs::Clear() noexcept {
    while (!items_.empty()) items_.pop_back();
    Updated = false;
}

// The at() call is there for its check: a bad index throws before erase, where it would be
// undefined behaviour. A negative index becomes a huge size_t and is caught too.
void TRestructureIndexDefs::Delete(int index) {
    (void)items_.at(size_t(index));
    items_.erase(items_.begin() + index);
    Updated = false;
}

int TRestructureIndexDefs::IndexOf(std::string_view name) const noexcept {
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameName(items_[i]->Name, name)) return int(i);
    return -1;
}

void TRestructureIndexDefs::MovePrimaryFirst() {
    const auto primary = std::find_if(items_.begin(), items_.end(),
                                      [](const auto& d) { return (d->Options & ixPrimary) != 0; });
    // With no primary index, or one already in front, nothing moves and Updated keeps its value.
    if (primary == items_.end() || primary == items_.begin()) return;
    // Moves one entry and keeps the order of the others: A, B, P, C becomes P, A, B, C.
    std::rotate(items_.begin(), primary, primary + 1);
    Updated = false;
}

// ---- descriptors -----------------------------------------------------------------------------

FieldDescriptor EncodeFieldDesc(uint16_t number, std::string_view name, TFieldType type,
                                uint16_t size, bool required) {
    using enum TFieldType;
    FieldDescriptor d;
    d.SetFieldNumber(number);
    d.SetName(name);
    const TEngineTypePair engine = EngineTypeOf(type);
    d.SetDataType(engine.Type);
    d.SetSubType(engine.SubType);
    // Size is stored for these types alone and is capped to fit its byte: 300 becomes 255, where a
    // plain cast would give 44. For BCD the definition's size is the number of decimals and goes
    // to that field instead.
    if (type == ftString || type == ftBytes || type == ftVarBytes || type == ftFixedChar)
        d.SetSize(uint8_t(std::min<uint16_t>(size, 255)));
    if (type == ftBCD) d.SetDecimals(uint8_t(std::min<uint16_t>(size, 255)));
    d.SetRequired(required);
    return d;
}

// Builds on the overload above and adds what it leaves out: description, character case, limits
// and default.
FieldDescriptor EncodeFieldDesc(const TRestructureFieldDef& def) {
    FieldDescriptor d =
        EncodeFieldDesc(uint16_t(def.FieldNo), def.Name, def.DataType, def.Size, def.Required);
    d.SetDescription(def.Description);
    d.SetCharCase(def.CharCase);
    d.SetMinValue(def.Min);
    d.SetMaxValue(def.Max);
    d.SetDefaultValue(def.Default);
    return d;
}

TIndexDescBytes EncodeIndexDesc(std::string_view name, uint8_t options, uint8_t compression,
                                const std::vector<uint16_t>& fieldNumbers) {
    // Starts zeroed, so the number slots of unused fields stay 0.
    TIndexDescBytes d{};
    WriteCountedString(d.data() + kDescName, kMaxIndexNameLength, name);
    const bool descending = (options & ixDescending) != 0;
    d[kDescDescending] = descending ? 1 : 0;
    d[kDescCaseInsensitive] = (options & ixCaseInsensitive) ? 1 : 0;
    d[kDescUnique] = (options & ixUnique) ? 1 : 0;
    d[kDescCompression] = compression;
    // Fields past kMaxIndexFields are dropped without an error, which keeps the writes below
    // inside the array.
    const size_t count = std::min<size_t>(fieldNumbers.size(), kMaxIndexFields);
    d[kDescFieldCount] = uint8_t(count);
    // The options hold one direction for the whole index, so all slots get the same flag, unused
    // ones included.
    for (int i = 0; i < kMaxIndexFields; ++i) d[kDescFieldDescending + size_t(i)] = descending;
    // Numbers are 16-bit and little-endian, two bytes apart: the third field lies 4 bytes past
    // kDescFieldNumbers.
    for (size_t i = 0; i < count; ++i)
        StoreLE<uint16_t>(d.data() + kDescFieldNumbers + 2 * i, fieldNumbers[i]);
    return d;
}

}  // namespace ostrim
