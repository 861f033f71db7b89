/*
 * Cuts text into words by a table's character sets, supplies the default rules and provides the
 * string and list helpers around them. ExtractTextWords clears the target list and runs a
 * TTextWordCutter over the text; without count mode words go straight into the list, while in
 * count mode a WordCounter gathers them by exact spelling and then merges them under the list's
 * locale. The list's locale and sorted flag therefore have to be set before the call, since they
 * decide which spellings merge and in what order they end up.
 */
#include "text_index_words.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "collation.h"

namespace ostrim {

namespace {

// Kept in alphabetical order, so a new word belongs at its place in it.
constexpr const char* kDefaultStopWords[] = {
    "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

// The words of a text in count mode, gathered before they go into the list: a document
// repeats most of its words, and a list that is searched and shifted for every word met
// costs a locale comparison per probe and a move of half the list per new word.
class WordCounter {
  public:
    // Counts exact spellings only; "Word" and "word" stay apart until MoveInto. A std::string is
    // built just for a spelling not met before, whose count starts at 0 and is raised below like
    // any other.
    void Add(std::string_view word) {
        auto it = counts_.find(word);
        if (it == counts_.end()) {
            it = counts_.emplace(std::string(word), 0).first;
            firstMet_.push_back(&*it);
        }
        it->second = std::min(it->second + 1, kTextWordMaxCount);
    }

    // Spellings the list's locale compares equal become one word: the spelling met first,
    // the counts added up.
    void MoveInto(TLanguageStringList& words) {
        if (firstMet_.empty()) return;
        const EngineLocale locale = words.Locale;
        // Holds positions in firstMet_, so a smaller number means a spelling met earlier.
        std::vector<size_t> order(firstMet_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto compare = [&](size_t a, size_t b) {
            return CompareLocaleStrings(locale, firstMet_[a]->first.c_str(),
                                        firstMet_[b]->first.c_str(), 0, true);
        };
        // Stable, so that among equal spellings the one met first leads its run.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return compare(a, b) < 0; });
        // FirstMet is the position in firstMet_ of the spelling that stands for the whole run.
        struct Word {
            size_t FirstMet;
            intptr_t Count;
        };
        std::vector<Word> merged;
        merged.reserve(order.size());
        for (size_t i : order) {
            const intptr_t count = firstMet_[i]->second;
            // Equal spellings are neighbours after the sort, so comparing with the last merged
            // word is enough.
            if (!merged.empty() && compare(merged.back().FirstMet, i) == 0) {
                // Both counts may already be at the limit; 65535 + 65535 is cut back to 65535.
                merged.back().Count = std::min(merged.back().Count + count, kTextWordMaxCount);
            } else {
                merged.push_back({i, count});
            }
        }
        // Remembered because the flag is switched off for the appending and has to be put back at
        // the end.
        const bool sorted = words.Sorted();
        if (!sorted) {
            std::sort(merged.begin(), merged.end(),
                      [](const Word& a, const Word& b) { return a.FirstMet < b.FirstMet; });
        }
        // Already in the list's order: appended as they stand, not searched for.
        words.SetSorted(false);
        words.Reserve(int(merged.size()));
        for (const Word& w : merged) words.Add(firstMet_[w.FirstMet]->first, w.Count);
        words.SetSorted(sorted);
    }

  private:
    // Looked up by the word as it stands in the splitter's buffer, without a copy.
    struct Hash {
        using is_transparent = void;
        // The map accepts a string_view in find only when both the hash and the equality are
        // transparent, hence std::equal_to<> beside this type.
        size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, intptr_t, Hash, std::equal_to<>> counts_;
    // Pointers to the map's elements, in order of first meeting. They survive rehashing, but
    // nothing may be erased from counts_ while they are in use.
    std::vector<std::pair<const std::string, intptr_t>*> firstMet_;
};

}  // namespace

// The set starts empty, so values beyond a short input are simply absent: 9 bytes cover the values
// 0 to 71.
TCharSet TCharSet::FromBytes(std::span<const uint8_t> bytes) noexcept {
    TCharSet set;
    std::copy_n(bytes.begin(), std::min(bytes.size(), kStoredSize), set.bytes_.begin());
    return set;
}

TTextWordCutter::TTextWordCutter(const TCharSet& spaceChars, const TCharSet& includeChars,
                                 bool wildcards) noexcept {
    for (unsigned c = 0; c < 256; ++c) {
        // A byte in both sets counts as a space character.
        kinds_[c] = spaceChars.Contains(uint8_t(c))     ? kSpace
                    : includeChars.Contains(uint8_t(c)) ? kWordChar
                                                        : kDropped;
    }
    // Comes after the table is filled, so that it overrides "*" being a space character, as it is
    // by default.
    if (wildcards) kinds_['*'] = kWordChar;
    // Comes last so that an include set holding byte 0 cannot put it into a word. As a space
    // character, byte 0 still ends one.
    if (kinds_[0] == kWordChar) kinds_[0] = kDropped;
}

void ExtractTextWords(std::string_view text, TLanguageStringList& words, const TCharSet& spaceChars,
                      const TCharSet& includeChars, bool countMode, bool wildcards) {
    // The list is emptied before the text is read, so text must not point into it.
    words.Clear();
    const TTextWordCutter cutter(spaceChars, includeChars, wildcards);
    if (!countMode) {
        cutter.Cut(text, [&](std::string_view w) { words.Add(w); });
        return;
    }
    WordCounter counter;
    cutter.Cut(text, [&](std::string_view w) { counter.Add(w); });
    counter.MoveInto(words);
}

TLanguageStringList MakeStopWordList(EngineLocale locale) {
    TLanguageStringList list;
    list.Locale = locale;
    list.Duplicates = TDuplicates::dupIgnore;
    list.SetSorted(true);
    return list;
}

// The words are added to what the list already holds, under its own locale, whereas both sets are
// emptied first.
void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars,
                               TCharSet& includeChars) {
    stopWords.Reserve(int(std::size(kDefaultStopWords)));
    for (const char* word : kDefaultStopWords) stopWords.Add(word);

    spaceChars.Clear();
    for (unsigned c = 1; c <= 32; ++c) spaceChars.Include(uint8_t(c));
    for (const char c : std::string_view("*+,-./:;<=>\\`")) spaceChars.Include(uint8_t(c));

    includeChars.Clear();
    // Bytes in neither set, such as the apostrophe, brackets, 127 and 255, are dropped without
    // ending a word.
    for (unsigned c = 33; c <= 255; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit || c == '_' || (c >= 128 && c <= 254)) includeChars.Include(uint8_t(c));
    }
}

std::string CharSetToString(const TCharSet& set) {
    std::string text;
    // The counter is wider than a byte; a uint8_t would wrap before passing 255 and never end the
    // loop.
    for (unsigned c = 1; c <= 255; ++c)
        if (set.Contains(uint8_t(c))) text.push_back(char(c));
    return text;
}

// The cast matters where char is signed: '\xff' has to become 255. Repeated bytes do no harm, and
// a byte 0 in the text is included.
TCharSet StringToCharSet(std::string_view text) noexcept {
    TCharSet set;
    for (const char c : text) set.Include(uint8_t(c));
    return set;
}

bool SameLocaleStringLists(EngineLocale locale, const TLanguageStringList* a,
                           const TLanguageStringList* b) {
    // Two missing lists are equal; one missing list differs even from an empty one.
    if (a == nullptr || b == nullptr) return a == b;
    if (a->Count() != b->Count()) return false;
    for (int i = 0; i < a->Count(); ++i) {
        if (CompareLocaleStrings(locale, a->Strings(i).c_str(), b->Strings(i).c_str(), 0, true) !=
            0)
            return false;
    }
    return true;
}

// Yields at least one piece, an empty one for an empty text. "a  b" gives "a", leaving " b", then
// an empty piece, then "b". The text must not point into pieces, which is cleared first.
void SplitAtSpaces(std::string_view text, std::vector<std::string>& pieces) {
    pieces.clear();
    for (;;) {
        const size_t blank = text.find(' ');
        pieces.emplace_back(text.substr(0, blank));
        if (blank == std::string_view::npos) return;
        text.remove_prefix(blank + 1);
    }
}

// "a," and "a" both give "a" and an empty rest, so the caller cannot tell them apart by the
// result. The two strings must be different objects.
void SplitFirst(std::string& text, char separator, std::string& first) {
    const size_t at = text.find(separator);
    if (at == std::string::npos) {
        first = std::move(text);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        text.clear();
        return;
    }
    first.assign(text, 0, at);
    text.erase(0, at + 1);
}

}  // namespace ostrim
