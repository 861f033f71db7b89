// A test descendant of the cursor dataset: its CreateCursor opens a cursor on a table of a
// database, in an index when one is named.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "data_cursor.h"
#include "ostrim_dataset.h"

namespace ostrim::testkit {

class TNotesDataSet : public TOSTRIMDataSet {
  public:
    TNotesDataSet(TDataDirectory* db, std::string table, std::string index = {})
        : TOSTRIMDataSet(nullptr), db_(db), table_(std::move(table)), index_(std::move(index)) {}
    // Set before the cursor opens (hooks, options); on the open cursor (a result structure).
    std::function<void(TDataCursor&)> Prepare;
    std::function<void(TDataCursor&)> Opened;
    int Count() { return FieldByName("Count").AsInteger(); }
    // Another index while open, on the same record.
    void UseIndex(const std::string& name) {
        CheckBrowseMode();
        SwitchToIndex(name);
        Resync(0);
    }
    using TOSTRIMDataSet::SetCursorRange;
    using TOSTRIMDataSet::SetLinkRanges;

  protected:
    std::unique_ptr<TDataCursor> CreateCursor() override {
        if (!db_) return nullptr;
        auto c = std::make_unique<TDataCursor>(*db_);
        c->SetTableName(table_);
        if (Prepare) Prepare(*c);
        c->Open();
        if (!index_.empty()) c->SetIndexName(index_);
        if (Opened) Opened(*c);
        return c;
    }

  private:
    TDataDirectory* db_;
    std::string table_;
    std::string index_;
};

}  // namespace ostrim::testkit
