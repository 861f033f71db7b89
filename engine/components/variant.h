// A field's value as one object: null or one value of the families the fields hold.
// Strings are bytes of the table's code page; nothing here converts them. An array holds
// several values in order (Lookup of several result fields); fields never hold one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "date_utils.h"

namespace ostrim {

class TVariant {
  public:
    enum class Kind : uint8_t { Null, Boolean, Integer, Float, DateTime, String, Bytes, Array };

    TVariant() = default;
    static TVariant Boolean(bool v) { return TVariant(Kind::Boolean, v); }
    static TVariant Integer(int64_t v) { return TVariant(Kind::Integer, v); }
    static TVariant Float(double v) { return TVariant(Kind::Float, v); }
    static TVariant DateTime(TDateTime v) { return TVariant(Kind::DateTime, v); }
    static TVariant String(std::string v) { return TVariant(Kind::String, std::move(v)); }
    static TVariant Bytes(std::vector<uint8_t> v) { return TVariant(Kind::Bytes, std::move(v)); }
    static TVariant Array(std::vector<TVariant> v) { return TVariant(Kind::Array, std::move(v)); }

    Kind GetKind() const noexcept { return kind_; }
    bool IsNull() const noexcept { return kind_ == Kind::Null; }
    bool AsBoolean() const { return std::get<bool>(value_); }
    int64_t AsInteger() const { return std::get<int64_t>(value_); }
    // Float and DateTime.
    double AsDouble() const { return std::get<double>(value_); }
    const std::string& AsString() const { return std::get<std::string>(value_); }
    const std::vector<uint8_t>& AsBytes() const { return std::get<std::vector<uint8_t>>(value_); }
    const std::vector<TVariant>& AsArray() const { return std::get<std::vector<TVariant>>(value_); }

    friend bool operator==(const TVariant&, const TVariant&) = default;

  private:
    using Storage = std::variant<std::monostate, bool, int64_t, double, std::string,
                                 std::vector<uint8_t>, std::vector<TVariant>>;
    template <class T>
    TVariant(Kind kind, T&& v) : kind_(kind), value_(std::forward<T>(v)) {}

    Kind kind_ = Kind::Null;
    Storage value_;
};

}  // namespace ostrim
