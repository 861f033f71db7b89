/*
 * Keeps strings with an attached number, either as added or in the order of the list's locale.
 * Sorting, searching and the test for duplicates share one case-insensitive comparison, so an item
 * is found where sorting put it. A sorted Add uses the position its failed search returns as the
 * place to insert.
 */
#include "language_string_list.h"

#include <algorithm>

#include "collation.h"

namespace ostrim {

int TLanguageStringList::Compare(const std::string& item, const std::string& text,
                                 uint16_t length) const {
    // Through views: a prefix length may be longer than either text.
    return CompareLocaleStrings(Locale, std::string_view(item), std::string_view(text), length,
                                true);
}

void TLanguageStringList::SetSorted(bool sorted) {
    // Turning sorting on again does nothing, so a Locale changed on a sorted list needs a call to
    // Sort() before the next search.
    if (sorted && !sorted_) Sort();
    sorted_ = sorted;
}

void TLanguageStringList::Sort() {
    // Stable, so items that differ only in case keep the order they were added in.
    std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
        return Compare(a.Text, b.Text, 0) < 0;
    });
}

bool TLanguageStringList::Search(const std::string& text, int& index, uint16_t length) const {
    int low = std::clamp(index, 0, Count());
    int high = Count() - 1;
    bool found = false;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const int c = Compare(items_[size_t(mid)].Text, text, length);
        if (c < 0) {
            low = mid + 1;
        } else {
            // A match also moves left, so the search ends on the first of several equal items.
            // With matches at 1, 2 and 3 of six items, it probes 2, 0 and 1 and ends with low at
            // 1.
            high = mid - 1;
            if (c == 0) found = true;
        }
    }
    index = low;
    return found;
}

bool TLanguageStringList::Find(std::string_view text, int& index) const {
    index = 0;
    return Search(std::string(text), index, 0);
}

bool TLanguageStringList::FindPrefix(std::string_view text, int& index, uint16_t length) const {
    return Search(std::string(text), index, length);
}

int TLanguageStringList::Add(std::string_view text, intptr_t object) {
    if (!sorted_) {
        items_.push_back({std::string(text), object});
        return Count() - 1;
    }
    // Lists are stored in order and read back one item after another: an item past the
    // last goes at the end without a search.
    if (!items_.empty() && CompareLocaleStrings(Locale, items_.back().Text, text, 0, true) < 0) {
        items_.push_back({std::string(text), object});
        return Count() - 1;
    }
    int index = 0;
    // When duplicates are accepted, the new item goes before its equals.
    if (Find(text, index) && Duplicates == TDuplicates::dupIgnore) return index;
    items_.insert(items_.begin() + index, Item{std::string(text), object});
    return index;
}

void TLanguageStringList::Delete(int index) {
    items_.erase(items_.begin() + index);
}

int TLanguageStringList::IndexOf(std::string_view text) const {
    if (sorted_) {
        int index = 0;
        return Find(text, index) ? index : -1;
    }
    const std::string t(text);
    for (int i = 0; i < Count(); ++i)
        if (Compare(items_[size_t(i)].Text, t, 0) == 0) return i;
    return -1;
}

}  // namespace ostrim
