// Conversion of a value between field types: CAST, values stored into columns of another
// type, restructuring and constant folding all go through here. Beside it the CAST type
// rule, the test of the default, minimum and maximum texts of field definitions, and the
// normalisation of booleans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bcd.h"

namespace ostrim {

// Room for the largest field value: a string of 250 characters and its terminator.
inline constexpr size_t kConversionBufferSize = 251;
using ConversionBuffer = std::span<uint8_t, kConversionBufferSize>;

// BCD values are the one type written and read as text of the user's regional settings
// rather than in canonical form: their decimal separator is this one. It is '.' until the
// program sets the user's own; the process's C locale is never consulted. Digits, signs,
// blanks, 'e' and 'E' cannot separate decimals and are refused (false).
char UserDecimalSeparator() noexcept;
bool SetUserDecimalSeparator(char separator) noexcept;

// An amount in the general number form of the user's settings: no thousands separators and
// no trailing zeros after the separator ("-12,5" for -12.5 under a comma).
std::string_view CurrencyToLocaleText(Currency amount, char separator, char (&text)[32]) noexcept;
// Reads such a text, an exponent allowed; only the given separator marks the decimals, so
// under a comma "12.5" does not read. Places past the fourth round to nearest, ties to even.
bool TryLocaleTextToCurrency(std::string_view text, char separator, Currency& amount) noexcept;

// Converts the value in buffer, which holds sourceSize bytes in the layout of sourceType,
// in place to targetType with targetSize bytes (and targetScale decimal places for a BCD
// target). Sizes count bytes and are taken as at most the buffer's size. After a
// conversion that rewrote the value, zero bytes follow it to the end of the buffer.
//
// False when the value cannot be read as the target or the pair has no conversion; the
// buffer then holds zeros, except that a text that does not read as a date holds
// 30 December 1899 and one that does not read as a timestamp that day at 00:00. A string
// target cut to its size carries no terminator within it: whoever stores the value ends
// it at the target's last byte. Never raises.
bool ConvertFieldValue(uint8_t sourceType, uint8_t sourceSize, ConversionBuffer buffer,
                       uint8_t targetScale, uint8_t targetSize, uint8_t targetType) noexcept;

// Constant folding's conversion of a numeric, date or timestamp constant to the type of the
// column it meets. Source holds a value of sourceType; output receives the target's layout.
// False, with nothing written, for a pair without a rule, a value out of reach of the
// target (a float beyond the 64-bit range, a currency overflow) or a span too short for
// its layout.
bool CoerceValueToType(std::span<const uint8_t> source, uint8_t sourceType, uint8_t targetType,
                       uint8_t targetScale, std::span<uint8_t> output) noexcept;

// The CAST rule: whether a value of sourceType may be cast to targetType. The NULL literal
// (type 0) casts to every type.
bool IsCastTypeCompatible(uint8_t targetType, uint8_t sourceType) noexcept;

// Whether a short-string text is acceptable as the default, minimum or maximum of a field
// of the type. Empty texts suit every type.
bool IsValidLiteralForType(std::string_view text, uint8_t fieldType) noexcept;

// Operators compute TRUE as all ones; stored and compared booleans are 1.
constexpr uint16_t NormalizeBoolean(uint16_t value) noexcept {
    return value != 0 ? 1 : 0;
}

}  // namespace ostrim
