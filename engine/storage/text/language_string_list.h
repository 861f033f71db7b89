// A string list whose sort and search follow a table's locale: stop words and the words
// of a text on their way into the full-text index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_locale.h"

namespace ostrim {

enum class TDuplicates : uint8_t { dupIgnore, dupAccept };

class TLanguageStringList {
  public:
    struct Item {
        std::string Text;
        intptr_t Object = 0;  // the word count for full-text words
    };

    // Set by whoever makes the list; items compare under it, case-insensitively.
    EngineLocale Locale;
    TDuplicates Duplicates = TDuplicates::dupIgnore;

    int Count() const noexcept { return int(items_.size()); }
    const std::string& Strings(int index) const { return items_[size_t(index)].Text; }
    intptr_t Objects(int index) const { return items_[size_t(index)].Object; }
    void SetObject(int index, intptr_t object) { items_[size_t(index)].Object = object; }
    const std::vector<Item>& Items() const noexcept { return items_; }

    bool Sorted() const noexcept { return sorted_; }
    // Sorting on also sorts the items there are.
    void SetSorted(bool sorted);
    void Reserve(int capacity) { items_.reserve(size_t(capacity)); }
    void Clear() noexcept { items_.clear(); }

    // A sorted list puts the text in its place; a duplicate is then not added when the
    // list ignores duplicates, and the equal item's index is returned.
    int Add(std::string_view text, intptr_t object = 0);
    // Index must be below Count(), as for every accessor here.
    void Delete(int index);
    int IndexOf(std::string_view text) const;

    void Sort();
    // Binary search over a sorted list. True when an equal item exists; index is then the
    // first equal item, else the position the text would be inserted at.
    bool Find(std::string_view text, int& index) const;
    // As Find, from index on, comparing only the first `length` characters of each item
    // with the text: finds the first item that begins with a prefix. An item shorter than
    // `length` is compared as it stands.
    bool FindPrefix(std::string_view text, int& index, uint16_t length) const;

  private:
    int Compare(const std::string& item, const std::string& text, uint16_t length) const;
    bool Search(const std::string& text, int& index, uint16_t length) const;

    std::vector<Item> items_;
    bool sorted_ = false;
};

}  // namespace ostrim
