/*
 * Turns dataset field types into the engine type and size a query parameter is sent with, checks
 * field sizes, and builds field definitions from engine descriptors. GetParamFieldType and
 * GetParamFieldSize ask the same IsBlobParam, so a value it accepts gets both type 3 and size 8.
 * MakeFieldDef goes the other way: the table gives a first type, the subtype refines it, and the
 * definition is added under a free name.
 */
#include "field_type_map.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "db_messages.h"

namespace ostrim {

namespace {
bool IsBlobParam(TFieldType type, size_t textLength) noexcept {
    using enum TFieldType;
    if ((type == ftString || type == ftFixedChar) && textLength > kMaxParamStringLength)
        return true;
    // A range test on the enum order: the types from ftBlob to ftTypedBinary must stay adjacent,
    // with no other kind placed between them.
    return type >= ftBlob && type <= ftTypedBinary;
}
}  // namespace

uint16_t ParamValueSize(TFieldType type, size_t textLength) noexcept {
    using enum TFieldType;
    switch (type) {
        case ftString:
        case ftFixedChar:
        case ftWideString:
        case ftGuid:
            // Clamped before narrowing: a text of 65535 characters needs 65536 with its zero,
            // which would otherwise wrap to 0.
            return uint16_t(std::min<size_t>(textLength + 1, UINT16_MAX));
        case ftSmallint:
        case ftWord:
        case ftBoolean:
            return 2;
        case ftInteger:
        case ftAutoInc:
        case ftDate:
        case ftTime:
            return 4;
        case ftFloat:
        case ftCurrency:
        case ftDateTime:
        case ftLargeint:
            return 8;
        case ftBCD:
            return 34;
        case ftBytes:
        case ftVarBytes:
            // A length past 16 bits reads as the largest, never as a small one.
            return uint16_t(std::min<size_t>(textLength, UINT16_MAX));
        default:
            return 0;
    }
}

uint8_t GetParamFieldType(TFieldType type, size_t textLength) noexcept {
    if (IsBlobParam(type, textLength)) return 3;
    return EngineTypeOf(type).Type;
}

uint16_t GetParamFieldSize(TFieldType type, size_t textLength) noexcept {
    if (IsBlobParam(type, textLength)) return 8;
    return ParamValueSize(type, textLength);
}

void ValidateFieldSize(TFieldType type, uint16_t size) {
    using enum TFieldType;
    bool ok;
    switch (type) {
        case ftString:
        case ftFixedChar:
        case ftBytes:
        case ftVarBytes:
            ok = size >= 1 && size <= 250;
            break;
        case ftBCD:
            ok = size <= 32;
            break;
        default:
            // The remaining types accept no explicit size, so ftInteger passes with 0 and fails
            // with 4.
            ok = size == 0;
    }
    if (!ok) DatabaseError(msg::InvalidFieldSize);
}

bool MakeFieldDef(TFieldDefs& defs, const FieldDescriptor& d) {
    using enum TFieldType;
    const uint8_t type = d.DataType();
    const uint8_t sub = d.SubType();
    TFieldType dataType = EngineTypeToFieldType(type);
    if ((type == 1 || type == 9 || type == 15) && sub == 31) dataType = ftFixedChar;
    if (type == 3) {
        switch (sub) {
            case 22:
                dataType = ftMemo;
                break;
            case 24:
                dataType = ftFmtMemo;
                break;
            case 26:
                dataType = ftGraphic;
                break;
            case 28:
                dataType = ftTypedBinary;
                break;
            default:
                dataType = ftBlob;
                break;
        }
    }
    if (type == 6 && sub == 29) dataType = ftAutoInc;
    if (type == 7 && sub == 21) dataType = ftCurrency;
    if (dataType == ftUnknown) return false;

    const std::string base(d.Name());
    std::string name = base;
    // IndexOf ignores case: with "X" and "x_1" taken, a new "X" becomes "X_2". The suffix goes on
    // the base, not on the last attempt, so names do not grow into "X_1_2".
    for (int n = 1; defs.IndexOf(name) >= 0; ++n) name = base + "_" + std::to_string(n);

    TFieldDef def;
    def.Name = name;
    def.FieldNo = d.FieldNumber();
    def.DataType = dataType;
    // Strings and byte arrays keep the descriptor's length, a BCD field's Size is its number of
    // decimals, and the other types get 0.
    def.Size = (type == 1 || type == 9 || type == 15) ? d.Size() : type == 8 ? d.Decimals() : 0;
    def.Precision = type == 8 ? 32 : 0;
    def.Required = d.Required();
    def.InternalCalcField = false;
    defs.BeginUpdate();
    // Add allocates and can throw; the update count must drop back on that path too.
    try {
        defs.Add(std::move(def));
    } catch (...) {
        defs.EndUpdate();
        throw;
    }
    defs.EndUpdate();
    return true;
}

}  // namespace ostrim
