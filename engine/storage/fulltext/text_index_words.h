// Full-text words: how a text splits into the words of a table's full-text index, the
// character sets that govern it, the default rules, and the small list helpers the
// index's upkeep and the SQL clause that sets the rules use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_locale.h"
#include "language_string_list.h"

namespace ostrim {

// A word keeps at most this many characters; the rest of a longer word is dropped.
inline constexpr size_t kTextWordMaxLength = 61;
// A word's count in a word list stops here.
inline constexpr intptr_t kTextWordMaxCount = 65535;

// A set of byte values, kept as the table stores it: value c is bit c mod 8 of byte c div 8.
class TCharSet {
  public:
    static constexpr size_t kStoredSize = 32;

    constexpr bool Contains(uint8_t c) const noexcept { return (bytes_[c >> 3] >> (c & 7)) & 1; }
    constexpr void Include(uint8_t c) noexcept { bytes_[c >> 3] |= uint8_t(1u << (c & 7)); }
    constexpr void Exclude(uint8_t c) noexcept { bytes_[c >> 3] &= uint8_t(~(1u << (c & 7))); }
    constexpr void Clear() noexcept { bytes_ = {}; }
    const std::array<uint8_t, kStoredSize>& Bytes() const noexcept { return bytes_; }
    // The stored form. Only a damaged file holds another length than 32: a shorter one
    // gives the values it has, a longer one its first 32 bytes.
    static TCharSet FromBytes(std::span<const uint8_t> bytes) noexcept;

    friend bool operator==(const TCharSet&, const TCharSet&) = default;

  private:
    std::array<uint8_t, kStoredSize> bytes_{};
};

// Cuts texts into words by a table's rules and hands each word to a callback as it is met,
// repeats included: ExtractTextWords's cutting, for callers that want no list. The words
// are views into a buffer of the cutter's that the next word overwrites.
class TTextWordCutter {
  public:
    TTextWordCutter(const TCharSet& spaceChars, const TCharSet& includeChars,
                    bool wildcards) noexcept;

    template <typename F>
    void Cut(std::string_view text, F&& use) const {
        char word[kTextWordMaxLength];
        size_t length = 0;
        for (const char ch : text) {
            switch (kinds_[uint8_t(ch)]) {
                case kSpace:
                    if (length > 0) use(std::string_view(word, length));
                    length = 0;
                    break;
                case kWordChar:
                    if (length < kTextWordMaxLength) word[length++] = ch;
                    break;
                default:
                    break;
            }
        }
        if (length > 0) use(std::string_view(word, length));
    }

  private:
    static constexpr uint8_t kDropped = 0, kSpace = 1, kWordChar = 2;
    // One look-up per byte of what may be a whole document.
    std::array<uint8_t, 256> kinds_;
};

// Splits text into words into `words` (cleared first). A space character ends a word; an
// include character belongs to it; any other byte is dropped without ending it ("Don't"
// gives "Dont"). With wildcards on, "*" belongs to a word even when it is a space
// character. Byte 0 never goes into a word, since words travel as zero-terminated texts.
// In count mode a word met again raises its count (the item's object, at most 65535) and
// the list keeps the spelling met first; without it, each word is added as the list adds
// it. Words compare as the list's locale compares them, case-insensitively.
void ExtractTextWords(std::string_view text, TLanguageStringList& words, const TCharSet& spaceChars,
                      const TCharSet& includeChars, bool countMode, bool wildcards);

// A stop-word list as the rules need it: sorted under the table's locale, duplicates
// ignored.
TLanguageStringList MakeStopWordList(EngineLocale locale);

// Adds the 22 default stop words to the list and fills both sets with the default rules.
void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars,
                               TCharSet& includeChars);

// The members from 1 to 255 in ascending order; byte 0 is never included.
std::string CharSetToString(const TCharSet& set);
TCharSet StringToCharSet(std::string_view text) noexcept;

// Same count and equal items at equal positions, compared under the locale without regard
// to case. A missing list equals only another missing list.
bool SameLocaleStringLists(EngineLocale locale, const TLanguageStringList* a,
                           const TLanguageStringList* b);

// The pieces of text between single blanks, in order: two blanks in a row give an empty
// piece, a text without a blank gives itself.
void SplitAtSpaces(std::string_view text, std::vector<std::string>& pieces);
// Takes the text before the first separator into `first` and leaves the text after it;
// without a separator, the whole text goes into `first` and the rest is empty.
void SplitFirst(std::string& text, char separator, std::string& first);

}  // namespace ostrim
