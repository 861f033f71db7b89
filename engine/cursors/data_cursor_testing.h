// Test helpers for cursors: the shared-table fixture with cursors made on its database and
// tables created through a cursor from a small definition.
#pragma once

#include <memory>
#include <string>

#include "data_cursor.h"
#include "data_table_testing.h"
#include "field_types.h"
#include "table_definitions.h"

namespace ostrim::testkit {

inline FieldDescriptor NumberedField(uint16_t number, std::string_view name, uint8_t type,
                                     uint8_t size = 0, uint8_t subType = 0) {
    FieldDescriptor f = MakeFieldDescriptor(name, type, size, subType);
    f.SetFieldNumber(number);
    return f;
}

inline TIndexDefinition IndexOver(std::string_view name, std::initializer_list<uint16_t> fields,
                                  bool unique = false) {
    TIndexDefinition index;
    index.Name = name;
    index.Unique = unique;
    size_t i = 0;
    for (uint16_t number : fields) index.FieldNumbers[i++] = number;
    return index;
}

// "Title" string(10) and "Count" integer (Count's value at kCountOffset, as the table
// fixture's rows have it), with a "Body" memo when asked; no primary index of its own.
inline TCreateTableRequest NotesRequest(bool withBlob = false) {
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "Title", ftString, 10), NumberedField(2, "Count", ftInteger)};
    if (withBlob) r.Fields.push_back(NumberedField(3, "Body", ftBlob, 0, fstMemo));
    r.AllowNoPrimary = true;
    return r;
}

// "Vault": the notes table, encrypted with this password and described as private.
inline TCreateTableRequest VaultRequest(std::string_view password) {
    TCreateTableRequest r = NotesRequest();
    r.Encrypted = true;
    r.Password = password;
    r.Description = "Private notes";
    return r;
}

class CursorTest : public TableTest {
  protected:
    std::unique_ptr<TDataCursor> NewCursor(const std::string& name, bool exclusive = false) {
        auto cursor = std::make_unique<TDataCursor>(*db);
        cursor->SetTableName(name);
        cursor->SetExclusive(exclusive);
        return cursor;
    }
    std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool exclusive = false) {
        auto cursor = NewCursor(name, exclusive);
        cursor->Open();
        return cursor;
    }
    // Creates the table through a closed exclusive cursor; the request is rewritten.
    void CreateThroughCursor(const std::string& name, TCreateTableRequest& request) {
        NewCursor(name, true)->CreateTable(request);
    }
    void CreateThroughCursor(const std::string& name, TCreateTableRequest&& request) {
        CreateThroughCursor(name, request);
    }
    // Rows with these Count values, appended through a cursor of the table.
    void AppendCounts(const std::string& name, std::initializer_list<int32_t> counts) {
        auto cursor = OpenCursor(name);
        for (int32_t c : counts) AppendRow(*cursor->GetTable(), c);
    }
    std::string FileOf(const std::string& name, const char* ext) const {
        return folder / (name + ext);
    }
};

}  // namespace ostrim::testkit
