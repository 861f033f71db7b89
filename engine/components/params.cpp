/*
 * Holds query parameters, converts their values to the engine's binary form and rewrites SQL so
 * that named parameters become question marks. ParseSQL can create untyped parameters in their
 * order of appearance; setting a value or assigning a field then gives them a type. GetDataSize
 * tells how much room a value needs and GetData fills a buffer of that size, so the two have to
 * agree for each type. A value that IntegerOf or FloatOf cannot convert ends in an error naming
 * the parameter.
 */
#include "params.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bcd.h"
#include "db_messages.h"
#include "field_defs.h"
#include "field_type_map.h"
#include "fields.h"
#include "little_endian.h"

namespace ostrim {

namespace {
constexpr const char* kParamNotFound = "Parameter '%s' not found";
constexpr const char* kParamBadValue = "Parameter '%s' cannot hold its value";

// Bytes from 0x80 up count as name characters, so a name in a multi-byte encoding is not cut. The
// cast matters because plain char may be signed, which would make those bytes negative.
bool IsNameChar(char c) noexcept {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
           u >= 0x80;
}

// GetData writes these types as text with a closing zero, one byte more than the text's length.
bool IsTextType(TFieldType t) noexcept {
    using enum TFieldType;
    return t == ftString || t == ftFixedChar || t == ftWideString || t == ftGuid;
}
}  // namespace

// ---- one parameter ---------------------------------------------------------------------------

void TParam::SetValue(const TVariant& value) {
    using enum TFieldType;
    // The value decides the type only while none is set. A type chosen earlier stays, and GetData
    // converts to it later: a string "12" in an ftInteger parameter is written as the number 12. A
    // kind not listed here leaves the type unknown, although Bound still becomes true.
    if (DataType == ftUnknown) {
        switch (value.GetKind()) {
            case TVariant::Kind::Boolean:
                DataType = ftBoolean;
                break;
            case TVariant::Kind::Integer:
                DataType = ftInteger;
                break;
            case TVariant::Kind::Float:
                DataType = ftFloat;
                break;
            case TVariant::Kind::DateTime:
                DataType = ftDateTime;
                break;
            case TVariant::Kind::String:
                DataType = ftString;
                break;
            case TVariant::Kind::Bytes:
                DataType = ftBytes;
                break;
            default:
                break;
        }
    }
    value_ = value;
    Bound = true;
}

void TParam::SetAsBytes(std::vector<uint8_t> v) {
    const TFieldType type =
        DataType == TFieldType::ftVarBytes ? TFieldType::ftVarBytes : TFieldType::ftBytes;
    Set(type, TVariant::Bytes(std::move(v)));
}

std::string TParam::AsString() const {
    char text[40];
    switch (value_.GetKind()) {
        case TVariant::Kind::String:
            return value_.AsString();
        case TVariant::Kind::Bytes:
            return std::string(value_.AsBytes().begin(), value_.AsBytes().end());
        case TVariant::Kind::Boolean:
            return value_.AsBoolean() ? "True" : "False";
        case TVariant::Kind::Integer:
            return std::to_string(value_.AsInteger());
        case TVariant::Kind::Float:
        case TVariant::Kind::DateTime:
            // A date-time also comes out as its plain number, not as a formatted date.
            std::snprintf(text, sizeof text, "%.15g", value_.AsDouble());
            return text;
        default:
            return {};
    }
}

void TParam::AssignField(const TField& field) {
    DataType = field.DataType();
    value_ = field.Value();
    Bound = true;
}

// The name is not taken over, because AssignValues pairs parameters by name and only the contents
// move.
void TParam::AssignValue(const TParam& other) {
    DataType = other.DataType;
    ParamType = other.ParamType;
    value_ = other.value_;
    Bound = other.Bound;
}

int TParam::GetDataSize() const {
    using enum TFieldType;
    // Byte arrays are measured in place, which avoids a copy through AsString. A byte type that
    // holds some other kind of value is measured by its text, and GetData copies that same text.
    const bool bytes = DataType == ftBytes || DataType == ftVarBytes;
    const size_t length = bytes && value_.GetKind() == TVariant::Kind::Bytes
                              ? value_.AsBytes().size()
                              : AsString().size();
    // The BLOB kinds: the bytes themselves.
    if (DataType >= ftBlob && DataType <= ftTypedBinary) return int(length);
    return ParamValueSize(DataType, length);
}

namespace {
int64_t IntegerOf(const TParam& p) {
    const TVariant& v = p.Value();
    switch (v.GetKind()) {
        case TVariant::Kind::Boolean:
            return v.AsBoolean() ? 1 : 0;
        case TVariant::Kind::Integer:
            return v.AsInteger();
        case TVariant::Kind::Float:
            // The bound stays below the signed 64-bit limit of about 9.22e18, beyond which llround
            // has no defined result; NaN and infinity are refused too. Halves round away from
            // zero, so 2.5 gives 3 and -2.5 gives -3.
            if (std::isfinite(v.AsDouble()) && std::fabs(v.AsDouble()) < 9.2e18)
                return std::llround(v.AsDouble());
            break;
        case TVariant::Kind::String: {
            const std::string& s = v.AsString();
            int64_t n = 0;
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            // The whole text has to be one number: "12" gives 12, while "12 ", "+12" and "1.5" are
            // refused, as is a number too large for 64 bits.
            if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
            break;
        }
        default:
            break;
    }
    DatabaseError(kParamBadValue, p.Name);
}

double FloatOf(const TParam& p) {
    const TVariant& v = p.Value();
    switch (v.GetKind()) {
        case TVariant::Kind::Integer:
            return double(v.AsInteger());
        case TVariant::Kind::Float:
        case TVariant::Kind::DateTime:
            if (std::isfinite(v.AsDouble())) return v.AsDouble();
            break;
        case TVariant::Kind::String: {
            char* end = nullptr;
            const std::string& s = v.AsString();
            const double d = std::strtod(s.c_str(), &end);
            // An empty string needs its own test, since strtod would stop at its closing zero and
            // look finished. "1.5x" fails on the leftover text, and "1e999" fails because it
            // becomes infinity.
            if (!s.empty() && end && *end == '\0' && std::isfinite(d)) return d;
            break;
        }
        default:
            break;
    }
    DatabaseError(kParamBadValue, p.Name);
}

// Goes through FloatOf, so a date, time or date-time parameter also accepts an integer or a
// numeric string.
TTimeStamp TimeStampOf(const TParam& p) {
    TTimeStamp ts;
    if (!TryDateTimeToTimeStamp(FloatOf(p), ts)) DatabaseError(kParamBadValue, p.Name);
    return ts;
}
}  // namespace

// The buffer must have room for GetDataSize bytes. Null is not handled here, so callers test
// IsNull first, as TParamBlock does; a null integer, for instance, would end in the conversion
// error.
void TParam::GetData(uint8_t* buffer) const {
    using enum TFieldType;
    if (IsTextType(DataType)) {
        const std::string s = AsString();
        std::memcpy(buffer, s.data(), s.size());
        buffer[s.size()] = 0;
        return;
    }
    switch (DataType) {
        case ftSmallint:
        case ftWord:
        case ftBoolean: {
            const int64_t n = IntegerOf(*this);
            if (DataType == ftBoolean)
                StoreLE<uint16_t>(buffer, n != 0 ? 1 : 0);
            else if (DataType == ftWord)
                StoreLE<uint16_t>(buffer, uint16_t(n));
            else
                StoreLE<int16_t>(buffer, int16_t(n));
            return;
        }
        case ftInteger:
        case ftAutoInc:
            StoreLE<int32_t>(buffer, int32_t(IntegerOf(*this)));
            return;
        case ftLargeint:
            StoreLE<int64_t>(buffer, IntegerOf(*this));
            return;
        case ftDate:
            StoreLE<int32_t>(buffer, TimeStampOf(*this).Date);
            return;
        case ftTime:
            StoreLE<int32_t>(buffer, TimeStampOf(*this).Time);
            return;
        case ftDateTime: {
            const double ms = TimeStampToMSecs(TimeStampOf(*this));
            // Copied bytewise because the buffer may be unaligned: in a parameter block each value
            // follows a one-byte flag.
            std::memcpy(buffer, &ms, 8);
            return;
        }
        case ftFloat:
        case ftCurrency: {
            const double d = FloatOf(*this);
            std::memcpy(buffer, &d, 8);
            return;
        }
        case ftBCD: {
            const double d = FloatOf(*this);
            // Tested before scaling so that llround cannot overflow: with four decimals 9.2e14
            // becomes 9.2e18, just inside the signed 64-bit range.
            if (std::fabs(d) > 9.2e14) DatabaseError(kParamBadValue, Name);
            TBcd bcd;
            CurrencyToBcd(4, bcd, Currency(std::llround(d * double(kCurrencyScale))));
            std::memcpy(buffer, &bcd, sizeof bcd);
            return;
        }
        default: {
            // Byte arrays and the BLOB kinds: the bytes themselves.
            const std::string s = AsString();
            std::memcpy(buffer, s.data(), s.size());
            return;
        }
    }
}

// ---- the list --------------------------------------------------------------------------------

TParam& TParams::CreateParam(TFieldType type, std::string_view name, TParamType paramType) {
    // Each parameter has its own allocation, so the returned reference stays valid when the list
    // grows. Equal names are not refused.
    return *items_.emplace_back(std::make_unique<TParam>(std::string(name), type, paramType));
}

// With repeated names the first one is returned; AssignValues is what reaches them all.
TParam* TParams::FindParam(std::string_view name) const noexcept {
    for (const auto& p : items_)
        if (SameName(p->Name, name)) return p.get();
    return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) const {
    TParam* p = FindParam(name);
    if (!p) DatabaseError(kParamNotFound, name);
    return *p;
}

// The copies are complete before the old list is replaced, so assigning a list to itself works and
// a failed allocation changes nothing. Pointers to the former parameters do not survive the call.
void TParams::Assign(const TParams& other) {
    std::vector<std::unique_ptr<TParam>> copy;
    copy.reserve(other.items_.size());
    for (const auto& p : other.items_) copy.push_back(std::make_unique<TParam>(*p));
    items_ = std::move(copy);
}

// Each parameter with a matching name gets the value, so a name used twice in the SQL is filled in
// both places. Those without a match keep what they had, and if the source repeats a name its last
// value wins.
void TParams::AssignValues(const TParams& other) {
    for (const auto& source : other.items_)
        for (const auto& p : items_)
            if (SameName(p->Name, source->Name)) p->AssignValue(*source);
}

// Each use of a name yields its own question mark and, with create set, its own parameter: "a = :x
// or b = :x" gives two named x, which keeps list order equal to marker order. Existing parameters
// are not cleared. Without create only the text is rewritten.
std::string TParams::ParseSQL(std::string_view sql, bool create) {
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    // Copies a quoted run from its opening character through its closing one (a doubled
    // quote inside stands for one and does not close it); an open run takes the rest.
    const auto copyQuoted = [&](char close, bool doubles) {
        // The opening character is copied before the loop, or a quote would be taken for its own
        // close.
        out.push_back(sql[i++]);
        while (i < sql.size()) {
            const char c = sql[i++];
            out.push_back(c);
            if (c != close) continue;
            if (doubles && i < sql.size() && sql[i] == close) {
                out.push_back(sql[i++]);
                continue;
            }
            return;
        }
    };
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            copyQuoted(c, true);
        } else if (c == '[') {
            copyQuoted(']', false);
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const size_t end = sql.find("*/", i + 2);
            const size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
            out.append(sql.substr(i, stop - i));
            i = stop;
        } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
            // A doubled colon stands for one literal colon, and the name behind it is not a
            // parameter: "a::b" becomes "a:b".
            out.push_back(':');
            i += 2;
        } else if (c == ':' && i + 1 < sql.size() && IsNameChar(sql[i + 1])) {
            size_t end = i + 1;
            while (end < sql.size() && IsNameChar(sql[end])) ++end;
            // The colon is left out of the name: for ":id)" at 10, end is 13 and the length is 13
            // - 10 - 1 = 2.
            if (create) CreateParam(TFieldType::ftUnknown, sql.substr(i + 1, end - i - 1));
            out.push_back('?');
            i = end;
        } else {
            // A colon with no name character after it also lands here and is copied unchanged.
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace ostrim
