// Field and index definitions of a dataset: what the cursor has, before field objects.
//
// Thread contract: main thread only, with their dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "field_type.h"

namespace ostrim {

struct TFieldDef {
    std::string Name;
    int FieldNo = 0;
    TFieldType DataType = TFieldType::ftUnknown;
    int Size = 0;
    int Precision = 0;
    bool Required = false;
    bool InternalCalcField = false;
};

class TFieldDefs {
  public:
    int Count() const noexcept { return int(items_.size()); }
    const TFieldDef& Items(int index) const { return *items_.at(size_t(index)); }
    TFieldDef& Add(TFieldDef def);
    void Clear() noexcept { items_.clear(); }
    // Case-insensitive; -1 when none.
    int IndexOf(std::string_view name) const noexcept;
    const TFieldDef* Find(std::string_view name) const noexcept;
    void BeginUpdate() noexcept { ++updateCount_; }
    void EndUpdate() noexcept;
    int UpdateCount() const noexcept { return updateCount_; }
    // False once the dataset must read them again.
    bool Updated = false;

  private:
    std::vector<std::unique_ptr<TFieldDef>> items_;
    int updateCount_ = 0;
};

enum TIndexOption : uint8_t {
    ixPrimary = 1,
    ixUnique = 2,
    ixDescending = 4,
    ixCaseInsensitive = 8,
    ixExpression = 16,
};

struct TIndexDef {
    std::string Name;
    // Field names separated by ';'.
    std::string Fields;
    uint8_t Options = 0;
    bool Has(TIndexOption o) const noexcept { return (Options & o) != 0; }
};

class TIndexDefs {
  public:
    int Count() const noexcept { return int(items_.size()); }
    const TIndexDef& Items(int index) const { return items_.at(size_t(index)); }
    TIndexDef& Add(TIndexDef def) { return items_.emplace_back(std::move(def)); }
    void Clear() noexcept { items_.clear(); }
    int IndexOf(std::string_view name) const noexcept;
    bool Updated = false;

  private:
    std::vector<TIndexDef> items_;
};

// The names of a ";"-separated list, trimmed of blanks, empty ones left out.
std::vector<std::string> SplitFieldNames(std::string_view text);

// ASCII case-insensitive equality of names.
bool SameName(std::string_view a, std::string_view b) noexcept;

}  // namespace ostrim
