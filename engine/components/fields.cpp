/*
 * Moves column values between TVariant and the byte form kept in a dataset's records. Each class
 * decodes in Value and encodes in SetValue, and apart from BLOBs both go through TField::GetData
 * and SetData, which hand the bytes to the owning dataset. The dataset's state decides which
 * record is used, and OldValue relies on this by switching the state for one read. The base class
 * As... readers convert whatever Value returns, and subclasses override those they can read
 * directly. BLOB contents travel through streams or whole-value reads made by the dataset. A null
 * variant stores null, and a value that does not convert raises an error naming the field.
 */
#include "fields.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "bcd.h"
#include "dataset.h"
#include "db_messages.h"
#include "little_endian.h"

namespace ostrim {

TField::TField(TComponent* owner, TFieldType type, int size)
    : TComponent(owner), dataType_(type), size_(size) {}

// The dataset is given a raw pointer to the field in SetDataSet, so the field takes itself out
// before it dies.
TField::~TField() {
    if (dataSet_) dataSet_->RemoveField(this);
}

// Leaves the old dataset completely before trying the new one. If the new dataset's CheckInactive
// raises, the field belongs to no dataset rather than to both.
void TField::SetDataSet(TDataSet* dataSet) {
    if (dataSet == dataSet_) return;
    if (dataSet_) {
        dataSet_->CheckInactive();
        dataSet_->RemoveField(this);
        dataSet_ = nullptr;
    }
    if (dataSet) {
        dataSet->CheckInactive();
        dataSet->AddField(this);
        // Set only once AddField has returned, so DataSet() is still null while AddField runs, and
        // stays null if it raises.
        dataSet_ = dataSet;
    }
}

// The field travels as an integer event argument, so a listener has to cast it back to TField*.
void TField::FocusControl() {
    if (dataSet_) dataSet_->DataEvent(deFocusControl, reinterpret_cast<intptr_t>(this));
}

// The result tells whether there is a value. A null dest asks that question alone, which is how
// IsNull works. Without a dataset a read counts as null, whereas SetData raises an access error.
bool TField::GetData(uint8_t* dest) const {
    if (!dataSet_) return false;
    return dataSet_->GetFieldData(*this, dest);
}

void TField::SetData(const uint8_t* src) {
    if (!dataSet_) AccessError();
    // The dataset owns the rules (states, read-only, validation, change events).
    dataSet_->SetFieldData(*this, src);
}

// Only dsEdit has a separate old record to read. In dsInsert the answer is Null, and in other
// states it is the current value.
TVariant TField::OldValue() const {
    if (!dataSet_) return {};
    const TDataSetState saved = dataSet_->State();
    // Old values are the record as read at Edit; a new record has none of its own.
    if (saved != dsEdit) return saved == dsInsert ? TVariant() : Value();
    // Value takes its bytes from the record the state selects, so the same decoding code serves
    // old values. The state has to be put back on both the normal and the throwing path, or later
    // reads would keep going to the old record.
    dataSet_->SetTempState(dsOldValue);
    try {
        TVariant v = Value();
        dataSet_->RestoreState(saved);
        return v;
    } catch (...) {
        dataSet_->RestoreState(saved);
        throw;
    }
}

bool TField::IsNull() const {
    return !GetData(nullptr);
}

void TField::Clear() {
    SetData(nullptr);
}

// This and AccessError are declared [[noreturn]], which is why callers end a switch branch with
// them and have no return or break after it.
void TField::ConversionError(std::string_view value) const {
    DatabaseError(msg::FieldConversion, DisplayName(), value);
}

void TField::AccessError() const {
    DatabaseError(msg::FieldAccess, DisplayName());
}

// ---- conversions through the value
// ---------------------------------------------------------------

namespace {

// Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 gives "0.3". Text read back can
// therefore differ from the original double in its last bits.
std::string FormatFloat(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

std::string FormatDateTime(TDateTime v) {
    TTimeStamp ts;
    // A number outside the range of dates is still shown, as a plain number, instead of raising.
    if (!TryDateTimeToTimeStamp(v, ts)) return FormatFloat(v);
    int y, mo, d, h, mi, s, ms;
    DecodeDate(ts.Date, y, mo, d);
    DecodeTime(ts.Time, h, mi, s, ms);
    char text[40];
    // Milliseconds are decoded but not printed, so a time of 12:30:45.678 ends in "12:30:45".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return text;
}

// Accepts a whole decimal number with optional spaces around it: " 42 " gives 42. The end pointer
// must reach the end of the text, so "12abc" and "3.0" fail. An empty text, a leading plus sign
// and a number beyond 64 bits fail too. On failure out may be left unset, so callers must test the
// result first.
bool ParseInteger(std::string_view s, int64_t& out) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The copy gives strtod the terminator that a string_view does not promise. strtod skips leading
// blanks but not trailing ones, so " 1.5" passes and "1.5 " fails. The isfinite test turns down
// "inf", "nan" and numbers too large for a double.
bool ParseFloat(std::string_view s, double& out) {
    std::string text(s);
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && std::isfinite(out);
}

}  // namespace

// Null gives the same empty text as an empty string, so callers that need the difference must ask
// IsNull. Bytes are copied unchanged, without hex or other encoding, and an array has no text form
// and gives an empty result.
std::string TField::AsString() const {
    const TVariant v = Value();
    switch (v.GetKind()) {
        case TVariant::Kind::Null:
            return {};
        case TVariant::Kind::Boolean:
            return v.AsBoolean() ? "True" : "False";
        case TVariant::Kind::Integer:
            return std::to_string(v.AsInteger());
        case TVariant::Kind::Float:
            return FormatFloat(v.AsDouble());
        case TVariant::Kind::DateTime:
            return FormatDateTime(v.AsDouble());
        case TVariant::Kind::String:
            return v.AsString();
        case TVariant::Kind::Bytes:
            return std::string(v.AsBytes().begin(), v.AsBytes().end());
        case TVariant::Kind::Array:
            break;
    }
    return {};
}

// Null reads as 0. Floats and dates are refused with an access error instead of being rounded,
// even when they are whole.
int64_t TField::AsLargeInt() const {
    const TVariant v = Value();
    switch (v.GetKind()) {
        case TVariant::Kind::Null:
            return 0;
        case TVariant::Kind::Boolean:
            return v.AsBoolean() ? 1 : 0;
        case TVariant::Kind::Integer:
            return v.AsInteger();
        case TVariant::Kind::String: {
            int64_t n;
            if (!ParseInteger(v.AsString(), n)) ConversionError(v.AsString());
            return n;
        }
        default:
            AccessError();
    }
}

// Goes through the virtual AsLargeInt and then checks the range before narrowing: 2147483648
// raises a conversion error instead of wrapping to a negative number.
int32_t TField::AsInteger() const {
    const int64_t n = AsLargeInt();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        ConversionError(std::to_string(n));
    return int32_t(n);
}

// Null reads as false and text must be one of the two words AsString writes. Floats are refused,
// unlike integers, where anything but 0 is true.
bool TField::AsBoolean() const {
    const TVariant v = Value();
    switch (v.GetKind()) {
        case TVariant::Kind::Null:
            return false;
        case TVariant::Kind::Boolean:
            return v.AsBoolean();
        case TVariant::Kind::Integer:
            return v.AsInteger() != 0;
        case TVariant::Kind::String:
            if (SameName(v.AsString(), "True")) return true;
            if (SameName(v.AsString(), "False")) return false;
            ConversionError(v.AsString());
        default:
            AccessError();
    }
}

double TField::AsFloat() const {
    const TVariant v = Value();
    switch (v.GetKind()) {
        case TVariant::Kind::Null:
            return 0;
        case TVariant::Kind::Integer:
            // A double holds whole numbers exactly only up to 2^53, so 9007199254740993 comes back
            // as 9007199254740992.
            return double(v.AsInteger());
        case TVariant::Kind::Float:
        case TVariant::Kind::DateTime:
            return v.AsDouble();
        case TVariant::Kind::String: {
            double d;
            if (!ParseFloat(v.AsString(), d)) ConversionError(v.AsString());
            return d;
        }
        default:
            AccessError();
    }
}

// Null gives 0, which is also a valid date value. Text is not parsed as a date but raises an
// access error.
TDateTime TField::AsDateTime() const {
    const TVariant v = Value();
    if (v.IsNull()) return 0;
    if (v.GetKind() == TVariant::Kind::DateTime || v.GetKind() == TVariant::Kind::Float)
        return v.AsDouble();
    AccessError();
}

std::vector<uint8_t> TField::AsBytes() const {
    const TVariant v = Value();
    if (v.IsNull()) return {};
    if (v.GetKind() == TVariant::Kind::Bytes) return v.AsBytes();
    // Other kinds give the bytes of their text, not of their stored form: the integer 42 becomes
    // the two characters "4" and "2".
    const std::string s = AsString();
    return {s.begin(), s.end()};
}

// ---- strings ---------------------------------------------------------------------------------

std::string TStringField::AsString() const {
    // Strings are at most 250 characters: read on the stack, not the heap.
    uint8_t data[256];
    // GetData fills DataSize bytes, which is Size plus one, so this keeps a wide field from
    // running past the buffer. A Size of 255 just fits.
    if (DataSize() > int(sizeof data)) AccessError();
    if (!GetData(data)) return {};
    // Stops at the first zero byte or after Size characters, so a value that fills the field needs
    // no terminator.
    const size_t n = strnlen(reinterpret_cast<const char*>(data), size_t(Size()));
    return std::string(reinterpret_cast<const char*>(data), n);
}

TVariant TStringField::Value() const {
    if (IsNull()) return {};
    return TVariant::String(AsString());
}

// Takes any scalar kind by turning it into the same text that TField::AsString would give; an
// array is refused.
void TStringField::SetValue(const TVariant& value) {
    if (value.IsNull()) {
        SetData(nullptr);
        return;
    }
    std::string text;
    switch (value.GetKind()) {
        case TVariant::Kind::String:
            text = value.AsString();
            break;
        case TVariant::Kind::Array:
            AccessError();
        case TVariant::Kind::Boolean:
            text = value.AsBoolean() ? "True" : "False";
            break;
        case TVariant::Kind::Integer:
            text = std::to_string(value.AsInteger());
            break;
        case TVariant::Kind::Float:
            text = FormatFloat(value.AsDouble());
            break;
        case TVariant::Kind::DateTime:
            text = FormatDateTime(value.AsDouble());
            break;
        case TVariant::Kind::Bytes:
            text.assign(value.AsBytes().begin(), value.AsBytes().end());
            break;
        default:
            break;
    }
    // The buffer is zeroed and one byte longer than the text may be, so a terminator is always
    // present. With Size 5, "ABCDEFG" is stored as "ABCDE" and a zero byte; the excess is dropped
    // without an error.
    std::vector<uint8_t> data(size_t(DataSize()), 0);
    std::memcpy(data.data(), text.data(), std::min(text.size(), size_t(Size())));
    SetData(data.data());
}

// ---- whole numbers ---------------------------------------------------------------------------

bool TIntegerFieldBase::Read(int64_t& out) const {
    // Eight bytes hold the widest of the stored integers; narrower ones fill only the front.
    uint8_t data[8] = {};
    if (!GetData(data)) return false;
    switch (bytes_) {
        case 2:
            // Signedness matters only at this width: the bytes FF FF are -1 in a signed field and
            // 65535 in an unsigned one.
            out = signed_ ? int64_t(LoadLE<int16_t>(data)) : int64_t(LoadLE<uint16_t>(data));
            break;
        case 4:
            out = LoadLE<int32_t>(data);
            break;
        default:
            out = LoadLE<int64_t>(data);
            break;
    }
    return true;
}

int64_t TIntegerFieldBase::AsLargeInt() const {
    int64_t n = 0;
    // Read leaves n untouched for a null value, so the initial 0 is the answer.
    Read(n);
    return n;
}

int32_t TIntegerFieldBase::AsInteger() const {
    // Anything stored in four bytes or fewer fits int32_t, the unsigned 65535 included. Eight-byte
    // fields need the base class's range check.
    if (bytes_ <= 4) {
        int64_t n = 0;
        Read(n);
        return int32_t(n);
    }
    return TField::AsInteger();
}

TVariant TIntegerFieldBase::Value() const {
    int64_t n;
    if (!Read(n)) return {};
    return TVariant::Integer(n);
}

void TIntegerFieldBase::SetValue(const TVariant& value) {
    if (value.IsNull()) {
        SetData(nullptr);
        return;
    }
    int64_t n = 0;
    switch (value.GetKind()) {
        case TVariant::Kind::Integer:
            n = value.AsInteger();
            break;
        case TVariant::Kind::Boolean:
            n = value.AsBoolean() ? 1 : 0;
            break;
        case TVariant::Kind::Float: {
            const double d = value.AsDouble();
            // Only whole floats are taken: 3.0 is stored as 3, and 3.5 raises. The limit lies just
            // below 2^63, about 9.22e18, because casting a larger double to int64_t is undefined.
            if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.2e18)
                ConversionError(FormatFloat(d));
            n = int64_t(d);
            break;
        }
        case TVariant::Kind::String:
            if (!ParseInteger(value.AsString(), n)) ConversionError(value.AsString());
            break;
        default:
            AccessError();
    }
    // The limits follow the stored width, and the check must come before the narrowing casts
    // below. 40000 fits an unsigned two-byte field, but in a signed one it would be read back as
    // -25536, so it raises there.
    int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
    if (bytes_ == 2) {
        low = signed_ ? -32768 : 0;
        high = signed_ ? 32767 : 65535;
    } else if (bytes_ == 4) {
        low = std::numeric_limits<int32_t>::min();
        high = std::numeric_limits<int32_t>::max();
    }
    if (n < low || n > high) ConversionError(std::to_string(n));
    uint8_t data[8] = {};
    if (bytes_ == 2)
        StoreLE<uint16_t>(data, uint16_t(n));
    else if (bytes_ == 4)
        StoreLE<int32_t>(data, int32_t(n));
    else
        StoreLE<int64_t>(data, n);
    SetData(data);
}

// ---- booleans --------------------------------------------------------------------------------

bool TBooleanField::AsBoolean() const {
    uint8_t data[2] = {};
    if (!GetData(data)) return false;
    // Any nonzero word counts as true, although SetValue writes only 1 or 0.
    return LoadLE<uint16_t>(data) != 0;
}

TVariant TBooleanField::Value() const {
    if (IsNull()) return {};
    return TVariant::Boolean(AsBoolean());
}

void TBooleanField::SetValue(const TVariant& value) {
    if (value.IsNull()) {
        SetData(nullptr);
        return;
    }
    bool b = false;
    switch (value.GetKind()) {
        case TVariant::Kind::Boolean:
            b = value.AsBoolean();
            break;
        case TVariant::Kind::Integer:
            b = value.AsInteger() != 0;
            break;
        case TVariant::Kind::String:
            if (SameName(value.AsString(), "True"))
                b = true;
            else if (!SameName(value.AsString(), "False"))
                ConversionError(value.AsString());
            break;
        default:
            AccessError();
    }
    uint8_t data[2] = {};
    StoreLE<uint16_t>(data, b ? 1 : 0);
    SetData(data);
}

// ---- floats ----------------------------------------------------------------------------------

double TFloatField::AsFloat() const {
    uint8_t data[8] = {};
    if (!GetData(data)) return 0;
    double d;
    // Copies the bit pattern, since a byte array is not guaranteed the alignment a double needs.
    std::memcpy(&d, data, 8);
    return d;
}

TVariant TFloatField::Value() const {
    if (IsNull()) return {};
    return TVariant::Float(AsFloat());
}

void TFloatField::SetValue(const TVariant& value) {
    if (value.IsNull()) {
        SetData(nullptr);
        return;
    }
    double d = 0;
    switch (value.GetKind()) {
        case TVariant::Kind::Float:
        case TVariant::Kind::DateTime:
            d = value.AsDouble();
            break;
        case TVariant::Kind::Integer:
            d = double(value.AsInteger());
            break;
        case TVariant::Kind::String:
            if (!ParseFloat(value.AsString(), d)) ConversionError(value.AsString());
            break;
        default:
            AccessError();
    }
    // Text was already tested by ParseFloat; this catches an infinity or NaN that arrives inside a
    // float or date variant.
    if (!std::isfinite(d)) ConversionError(FormatFloat(d));
    uint8_t data[8];
    std::memcpy(data, &d, 8);
    SetData(data);
}

TVariant TBCDField::Value() const {
    uint8_t data[34] = {};
    if (!GetData(data)) return {};
    // The stored decimal is first turned into a whole number of currency units, then scaled down,
    // so the result carries no digits finer than one unit of kCurrencyScale.
    return TVariant::Float(double(BcdToCurrency(data)) / double(kCurrencyScale));
}

void TBCDField::SetValue(const TVariant& value) {
    if (value.IsNull()) {
        SetData(nullptr);
        return;
    }
    double d = 0;
    if (value.GetKind() == TVariant::Kind::Integer)
        d = double(value.AsInteger());
    else if (value.GetKind() == TVariant::Kind::Float)
        d = value.AsDouble();
    else if (value.GetKind() != TVariant::Kind::String || !ParseFloat(value.AsString(), d))
        ConversionError(value.GetKind() == TVariant::Kind::String ? value.AsString() : "");
    // Tested before scaling, because llround needs the product to fit 64 bits. This limit and
    // kCurrencyScale belong together: raising the scale calls for a lower limit.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e14) ConversionError(FormatFloat(d));
    TBcd bcd;
    // llround goes to the nearest unit, halves away from zero, so binary noise in d is not cut off
    // downwards. Size is passed on as the number of decimal places.
    CurrencyToBcd(uint8_t(Size()), bcd, Currency(std::llround(d * double(kCurrencyScale))));
    uint8_t data[34];
    std::memcpy(data, &bcd, 34);
    SetData(data);
}

// ---- dates and times -------------------------------------------------------------------------

TDateTime TDateTimeField::AsDateTime() const {
    uint8_t data[8] = {};
    if (!GetData(data)) return 0;
    switch (DataType()) {
        case TFieldType::ftDate:
            return DayNumberToDateTime(LoadLE<int32_t>(data));
        case TFieldType::ftTime:
            return double(LoadLE<int32_t>(data)) / double(kMSecsPerDay);
        default: {
            double ms;
            std::memcpy(&ms, data, 8);
            TTimeStamp ts;
            // A stored number outside the range of dates reads as 0. Value still reports it as a
            // date, since the field is not null.
            if (!TryMSecsToTimeStamp(ms, ts)) return 0;
            return TimeStampToDateTime(ts);
        }
    }
}

TVariant TDateTimeField::Value() const {
    if (IsNull()) return {};
    return TVariant::DateTime(AsDateTime());
}

void TDateTimeField::SetValue(const TVariant& value) {
    if (value.IsNull()) {
        SetData(nullptr);
        return;
    }
    if (value.GetKind() != TVariant::Kind::DateTime && value.GetKind() != TVariant::Kind::Float)
        AccessError();
    TTimeStamp ts;
    // The whole value is checked before it is split, so even a time field refuses a number whose
    // date part is out of range.
    if (!TryDateTimeToTimeStamp(value.AsDouble(), ts))
        ConversionError(FormatFloat(value.AsDouble()));
    uint8_t data[8] = {};
    // Date fields drop the time of day and time fields drop the date, so a full date and time
    // survives only in the default case.
    switch (DataType()) {
        case TFieldType::ftDate:
            StoreLE<int32_t>(data, ts.Date);
            break;
        case TFieldType::ftTime:
            StoreLE<int32_t>(data, ts.Time);
            break;
        default: {
            const double ms = TimeStampToMSecs(ts);
            std::memcpy(data, &ms, 8);
        }
    }
    SetData(data);
}

// ---- bytes and BLOBs -------------------------------------------------------------------------

TVariant TBytesField::Value() const {
    // Always returns DataSize bytes, padding included; the length that was originally set is not
    // recorded.
    std::vector<uint8_t> data(static_cast<size_t>(DataSize()));
    if (!GetData(data.data())) return {};
    return TVariant::Bytes(std::move(data));
}

void TBytesField::SetValue(const TVariant& value) {
    if (value.IsNull()) {
        SetData(nullptr);
        return;
    }
    // Short values are padded with zeros and long ones cut: with Size 4, the bytes 01 02 are
    // stored as 01 02 00 00.
    std::vector<uint8_t> data(size_t(DataSize()), 0);
    if (value.GetKind() == TVariant::Kind::Bytes)
        std::memcpy(data.data(), value.AsBytes().data(),
                    std::min(data.size(), value.AsBytes().size()));
    else if (value.GetKind() == TVariant::Kind::String)
        std::memcpy(data.data(), value.AsString().data(),
                    std::min(data.size(), value.AsString().size()));
    else
        AccessError();
    SetData(data.data());
}

// Returns the stored bytes as they are for binary BLOBs as well as memos, without going through a
// variant.
std::string TBlobField::AsString() const {
    if (!DataSet() || IsNull()) return {};
    return DataSet()->ReadBlobValue(*this);
}

TVariant TBlobField::Value() const {
    if (!DataSet() || IsNull()) return {};
    std::string s = DataSet()->ReadBlobValue(*this);
    // The type alone picks the kind of variant: memo types give a string, the rest give bytes. The
    // contents are not examined.
    if (IsText()) return TVariant::String(std::move(s));
    return TVariant::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

void TBlobField::SetValue(const TVariant& value) {
    // Writing a BLOB goes through the BLOB stream, which holds the value until the post.
    if (value.IsNull()) {
        Clear();
        return;
    }
    // Numbers, booleans and dates are not formatted into text here, as a string field would do;
    // they raise an access error.
    switch (value.GetKind()) {
        case TVariant::Kind::String:
            SetBytes(value.AsString().data(), value.AsString().size());
            return;
        case TVariant::Kind::Bytes:
            SetBytes(value.AsBytes().data(), value.AsBytes().size());
            return;
        default:
            AccessError();
    }
}

void TBlobField::SetBytes(const void* data, size_t size) {
    if (!DataSet()) AccessError();
    // A writing stream starts from an emptied value, so the bytes replace the old contents rather
    // than overwrite their beginning. The stream object lives only until this method returns.
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(*this, bmWrite);
    s->WriteAll(data, size);
}

// Overrides the base version because the record holds only the BLOB's place, so the contents have
// to be emptied through a stream.
void TBlobField::Clear() {
    if (!DataSet()) AccessError();
    // An emptied value: the writing stream truncates it.
    (void)DataSet()->CreateBlobStream(*this, bmWrite);
}

int32_t TBlobField::BlobSize() const {
    if (!DataSet() || IsNull()) return 0;
    // The reading stream is a temporary that is gone when the statement ends. The cast is needed
    // because CreateBlobStream takes a non-const field even for reading.
    return DataSet()->CreateBlobStream(const_cast<TBlobField&>(*this), bmRead)->Size();
}

void TBlobField::LoadFromStream(TStream& stream) {
    if (!DataSet()) AccessError();
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(*this, bmWrite);
    s->CopyFrom(stream);
}

void TBlobField::SaveToStream(TStream& stream) const {
    if (!DataSet()) AccessError();
    std::unique_ptr<TStream> s =
        DataSet()->CreateBlobStream(const_cast<TBlobField&>(*this), bmRead);
    stream.CopyFrom(*s);
}

void TBlobField::LoadFromFile(const std::string& path) {
    TFileStream file(path, TFileStream::Mode::Read);
    // The file is already open at this point. Making the BLOB's writing stream empties the old
    // value, so that has to come second.
    LoadFromStream(file);
}

void TBlobField::SaveToFile(const std::string& path) const {
    TFileStream file(path, TFileStream::Mode::Create);
    SaveToStream(file);
}

// The caller owns the result and must check it for null. Only string, BCD and byte fields use
// size, and for BCD it means decimal places; the other classes have a fixed width.
std::unique_ptr<TField> CreateFieldOfType(TComponent* owner, TFieldType type, int size) {
    using enum TFieldType;
    switch (type) {
        case ftString:
            return std::make_unique<TStringField>(owner, size);
        case ftFixedChar:
            return std::make_unique<TFixedCharField>(owner, size);
        case ftSmallint:
            return std::make_unique<TSmallintField>(owner);
        case ftInteger:
            return std::make_unique<TIntegerField>(owner);
        case ftWord:
            return std::make_unique<TWordField>(owner);
        case ftAutoInc:
            return std::make_unique<TAutoIncField>(owner);
        case ftLargeint:
            return std::make_unique<TLargeintField>(owner);
        case ftBoolean:
            return std::make_unique<TBooleanField>(owner);
        case ftFloat:
            return std::make_unique<TFloatField>(owner);
        case ftCurrency:
            return std::make_unique<TCurrencyField>(owner);
        case ftBCD:
            return std::make_unique<TBCDField>(owner, size);
        case ftDate:
            return std::make_unique<TDateField>(owner);
        case ftTime:
            return std::make_unique<TTimeField>(owner);
        case ftDateTime:
            return std::make_unique<TDateTimeField>(owner);
        case ftBytes:
            return std::make_unique<TBytesField>(owner, size);
        case ftVarBytes:
            return std::make_unique<TVarBytesField>(owner, size);
        case ftBlob:
        case ftTypedBinary:
            // Both types share one class, so the type is passed along to keep DataType() telling
            // them apart.
            return std::make_unique<TBlobField>(owner, type);
        case ftMemo:
            return std::make_unique<TMemoField>(owner);
        case ftFmtMemo:
            return std::make_unique<TFmtMemoField>(owner);
        case ftGraphic:
            return std::make_unique<TGraphicField>(owner);
        default:
            return nullptr;
    }
}

}  // namespace ostrim
