/*
 * Cuts text into words for the full-text index and supplies the default stop words and character
 * sets that steer this. Each byte is classed once through a table; word bytes gather in a fixed
 * buffer that is handed to the word list at a space or at the end of the text. The list's own
 * sorting and duplicate settings decide how repeated words are kept. The remaining functions
 * convert character sets to and from strings, compare lists and split strings.
 */
#include "text_index_words.h"

#include <algorithm>

#include "collation.h"

namespace ostrim {

namespace {

// A dropped byte does not end the word: under the default sets "don't" becomes "dont", while
// "well-known" becomes two words because '-' is a space character.
enum class CharKind : uint8_t { Dropped, Space, WordChar };

constexpr const char* kDefaultStopWords[] = {
    "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

void AddCountedWord(TLanguageStringList& words, std::string_view word) {
    const auto raise = [&words](int index) {
        words.SetObject(index, std::min(words.Objects(index) + 1, kTextWordMaxCount));
    };
    if (words.Sorted() && words.Duplicates == TDuplicates::dupIgnore) {
        // One search: a sorted list that ignores duplicates hands back the equal item.
        const int before = words.Count();
        const int index = words.Add(word, 1);
        // An unchanged count means the word was there already; Add left its number alone, so it is
        // raised here, up to kTextWordMaxCount.
        if (words.Count() == before) raise(index);
        return;
    }
    const int index = words.IndexOf(word);
    if (index >= 0) {
        raise(index);
    } else {
        words.Add(word, 1);
    }
}

}  // namespace

TCharSet TCharSet::FromBytes(std::span<const uint8_t> bytes) noexcept {
    TCharSet set;
    std::copy_n(bytes.begin(), std::min(bytes.size(), kStoredSize), set.bytes_.begin());
    return set;
}

void ExtractTextWords(std::string_view text, TLanguageStringList& words, const TCharSet& spaceChars,
                      const TCharSet& includeChars, bool countMode, bool wildcards) {
    words.Clear();
    // One look-up per byte of what may be a whole document.
    std::array<CharKind, 256> kinds;
    for (unsigned c = 0; c < 256; ++c) {
        // The space set is asked first, so a byte in both sets separates words.
        kinds[c] = spaceChars.Contains(uint8_t(c))     ? CharKind::Space
                   : includeChars.Contains(uint8_t(c)) ? CharKind::WordChar
                                                       : CharKind::Dropped;
    }
    // This must follow the loop: '*' is in the default space set and would otherwise cut "haus*"
    // down to "haus".
    if (wildcards) kinds['*'] = CharKind::WordChar;
    if (kinds[0] == CharKind::WordChar) kinds[0] = CharKind::Dropped;

    char word[kTextWordMaxLength];
    size_t length = 0;
    const auto addWord = [&] {
        const std::string_view w(word, length);
        length = 0;
        if (countMode) {
            AddCountedWord(words, w);
        } else {
            words.Add(w);
        }
    };
    for (const char ch : text) {
        switch (kinds[uint8_t(ch)]) {
            case CharKind::Space:
                if (length > 0) addWord();
                break;
            case CharKind::WordChar:
                // Bytes past the limit are swallowed up to the next space, so a long word is cut
                // short rather than split in two.
                if (length < kTextWordMaxLength) word[length++] = ch;
                break;
            case CharKind::Dropped:
                break;
        }
    }
    // The last word may have no space after it.
    if (length > 0) addWord();
}

TLanguageStringList MakeStopWordList(EngineLocale locale) {
    TLanguageStringList list;
    list.Locale = locale;
    list.Duplicates = TDuplicates::dupIgnore;
    // Locale is set before any item goes in, since Add places items by it.
    list.SetSorted(true);
    return list;
}

void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars,
                               TCharSet& includeChars) {
    // Words already in the list stay, whereas both character sets below are emptied first.
    stopWords.Reserve(int(std::size(kDefaultStopWords)));
    for (const char* word : kDefaultStopWords) stopWords.Add(word);

    spaceChars.Clear();
    for (unsigned c = 1; c <= 32; ++c) spaceChars.Include(uint8_t(c));
    for (const char c : std::string_view("*+,-./:;<=>\\`")) spaceChars.Include(uint8_t(c));

    includeChars.Clear();
    for (unsigned c = 33; c <= 255; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        // Bytes in neither set, such as quotes, '@', 127 and 255, are dropped from the text.
        if (letter || digit || c == '_' || (c >= 128 && c <= 254)) includeChars.Include(uint8_t(c));
    }
}

std::string CharSetToString(const TCharSet& set) {
    std::string text;
    // Starts at 1, so a zero byte in the set is lost on the way to a string and back.
    for (unsigned c = 1; c <= 255; ++c)
        if (set.Contains(uint8_t(c))) text.push_back(char(c));
    return text;
}

TCharSet StringToCharSet(std::string_view text) noexcept {
    TCharSet set;
    for (const char c : text) set.Include(uint8_t(c));
    return set;
}

bool SameLocaleStringLists(EngineLocale locale, const TLanguageStringList* a,
                           const TLanguageStringList* b) {
    // Two null lists are the same; a null list and an empty one are not. Items are compared
    // position by position, so the same words in another order differ.
    if (a == nullptr || b == nullptr) return a == b;
    if (a->Count() != b->Count()) return false;
    for (int i = 0; i < a->Count(); ++i) {
        if (CompareLocaleStrings(locale, a->Strings(i).c_str(), b->Strings(i).c_str(), 0, true) !=
            0)
            return false;
    }
    return true;
}

void SplitAtSpaces(std::string_view text, std::vector<std::string>& pieces) {
    pieces.clear();
    for (;;) {
        // Adjacent blanks give empty pieces: "a  b" becomes "a", "" and "b", and an empty text
        // gives one empty piece.
        const size_t blank = text.find(' ');
        pieces.emplace_back(text.substr(0, blank));
        if (blank == std::string_view::npos) return;
        text.remove_prefix(blank + 1);
    }
}

void SplitFirst(std::string& text, char separator, std::string& first) {
    const size_t at = text.find(separator);
    if (at == std::string::npos) {
        first = std::move(text);
        // A moved-from string has unspecified content, so it is cleared to show that nothing is
        // left. With ',' as separator "a,b,c" leaves "b,c", while "a" and "a," both leave an empty
        // text.
        text.clear();
        return;
    }
    first.assign(text, 0, at);
    text.erase(0, at + 1);
}

}  // namespace ostrim
