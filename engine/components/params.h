// The named parameters of a query's SQL text: each parameter has a name, a data type and a
// value (the layer's variant). A typed setter gives the parameter its type and value at
// once; a parameter never given a value keeps ftUnknown, which the parameter block refuses.
// ParseSQL finds the named markers (":name") of a text and gives the statement text with
// "?" in their places.
//
// Thread contract: main thread only, with their query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "date_utils.h"
#include "field_type.h"
#include "variant.h"

namespace ostrim {

class TField;

enum class TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
  public:
    TParam() = default;
    TParam(std::string name, TFieldType type, TParamType paramType = TParamType::ptUnknown)
        : Name(std::move(name)), DataType(type), ParamType(paramType) {}

    std::string Name;
    TFieldType DataType = TFieldType::ftUnknown;
    TParamType ParamType = TParamType::ptUnknown;
    // Set by every value given; a detail query's parameters taken from its master are
    // marked not bound again, so that the next master record gives them anew.
    bool Bound = false;

    const TVariant& Value() const noexcept { return value_; }
    // A parameter without a type takes the value's family (text: ftString, whole number:
    // ftInteger, and so on).
    void SetValue(const TVariant& value);
    void SetAsString(std::string_view v) {
        Set(TFieldType::ftString, TVariant::String(std::string(v)));
    }
    void SetAsInteger(int32_t v) { Set(TFieldType::ftInteger, TVariant::Integer(v)); }
    void SetAsSmallInt(int16_t v) { Set(TFieldType::ftSmallint, TVariant::Integer(v)); }
    void SetAsWord(uint16_t v) { Set(TFieldType::ftWord, TVariant::Integer(v)); }
    void SetAsLargeInt(int64_t v) { Set(TFieldType::ftLargeint, TVariant::Integer(v)); }
    void SetAsBoolean(bool v) { Set(TFieldType::ftBoolean, TVariant::Boolean(v)); }
    void SetAsFloat(double v) { Set(TFieldType::ftFloat, TVariant::Float(v)); }
    void SetAsCurrency(double v) { Set(TFieldType::ftCurrency, TVariant::Float(v)); }
    void SetAsBCD(double v) { Set(TFieldType::ftBCD, TVariant::Float(v)); }
    void SetAsDate(TDateTime v) { Set(TFieldType::ftDate, TVariant::DateTime(v)); }
    void SetAsTime(TDateTime v) { Set(TFieldType::ftTime, TVariant::DateTime(v)); }
    void SetAsDateTime(TDateTime v) { Set(TFieldType::ftDateTime, TVariant::DateTime(v)); }
    // ftBytes unless the parameter is already ftVarBytes.
    void SetAsBytes(std::vector<uint8_t> v);
    void SetAsMemo(std::string_view v) {
        Set(TFieldType::ftMemo, TVariant::String(std::string(v)));
    }
    void SetAsBlob(std::vector<uint8_t> v) {
        Set(TFieldType::ftBlob, TVariant::Bytes(std::move(v)));
    }
    // The value as text (bytes unchanged; numbers and dates in the layer's text forms).
    std::string AsString() const;
    // Null, the type kept.
    void Clear() noexcept { value_ = TVariant(); }
    bool IsNull() const noexcept { return value_.IsNull(); }
    // The field's type and value (a lookup or calculated value as it reads).
    void AssignField(const TField& field);
    // Copies type and value (and Bound), not the name.
    void AssignValue(const TParam& other);

    // The size of the value in its native form (a string's length plus its zero).
    int GetDataSize() const;
    // The native form into buffer (GetDataSize bytes): a string's characters and a zero;
    // 16-bit integers for smallint, word and boolean (1 = true); 32-bit for integer,
    // auto-increment, a date's day number and a time's milliseconds; a date-time as a
    // 64-bit float of milliseconds; 64-bit floats for float and currency; the 34-byte BCD
    // of 32 digits and 4 decimals; the bytes of a byte array. Raises "Parameter '%s' cannot
    // hold the value" for a value its type cannot take.
    void GetData(uint8_t* buffer) const;

  private:
    void Set(TFieldType type, TVariant value) {
        DataType = type;
        value_ = std::move(value);
        Bound = true;
    }
    TVariant value_;
};

class TParams {
  public:
    TParams() = default;
    TParams(const TParams& other) { Assign(other); }
    TParams& operator=(const TParams& other) {
        if (this != &other) Assign(other);
        return *this;
    }

    int Count() const noexcept { return int(items_.size()); }
    TParam& Items(int index) const { return *items_.at(size_t(index)); }
    TParam& CreateParam(TFieldType type, std::string_view name,
                        TParamType paramType = TParamType::ptUnknown);
    void Clear() noexcept { items_.clear(); }
    // Case-insensitive; the first of that name.
    TParam* FindParam(std::string_view name) const noexcept;
    // "Parameter '%s' not found" when none.
    TParam& ParamByName(std::string_view name) const;
    // Copies of other's parameters, names and all.
    void Assign(const TParams& other);
    // Each parameter of other whose name is here gives its value to every one of that name.
    void AssignValues(const TParams& other);
    // The statement text of sql: each named marker (a colon and a name) becomes "?", in
    // order, and with create one parameter per marker is appended. A colon inside a
    // quoted literal or name ('...', "...", [...]) or a comment is text, as is a colon not
    // followed by a name character; "::" stands for one colon.
    std::string ParseSQL(std::string_view sql, bool create);

  private:
    std::vector<std::unique_ptr<TParam>> items_;
};

}  // namespace ostrim
