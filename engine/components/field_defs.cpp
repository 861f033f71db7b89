/*
 * Looks up field and index definitions by name and splits the ';' lists that name an index's
 * fields. Both IndexOf methods scan from the front with SameName, so the first match wins, and
 * Find builds on the field version. Add does not check for duplicates; a caller that needs unique
 * names must ask IndexOf first.
 */
#include "field_defs.h"

#include <algorithm>

#include "nw_assert.h"

namespace ostrim {

bool SameName(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
    }
    return true;
}

TFieldDef& TFieldDefs::Add(TFieldDef def) {
    // Held by pointer, so the returned reference stays valid when later additions grow the vector.
    items_.push_back(std::make_unique<TFieldDef>(std::move(def)));
    return *items_.back();
}

int TFieldDefs::IndexOf(std::string_view name) const noexcept {
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameName(items_[i]->Name, name)) return int(i);
    return -1;
}

const TFieldDef* TFieldDefs::Find(std::string_view name) const noexcept {
    const int i = IndexOf(name);
    return i < 0 ? nullptr : items_[size_t(i)].get();
}

void TFieldDefs::EndUpdate() noexcept {
    NW_ASSERT(updateCount_ > 0);
    // Keeps the count from going negative if the assertion lets execution continue.
    if (updateCount_ > 0) --updateCount_;
}

int TIndexDefs::IndexOf(std::string_view name) const noexcept {
    for (size_t i = 0; i < items_.size(); ++i)
        if (SameName(items_[i].Name, name)) return int(i);
    return -1;
}

std::vector<std::string> SplitFieldNames(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    // " A ; ;B" gives "A" and "B". After a trailing ';' one more pass sees an empty piece, which
    // is dropped.
    while (start <= text.size()) {
        const size_t end = std::min(text.find(';', start), text.size());
        std::string name(text.substr(start, end - start));
        while (!name.empty() && name.front() == ' ') name.erase(name.begin());
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty()) out.push_back(std::move(name));
        start = end + 1;
    }
    return out;
}

}  // namespace ostrim
