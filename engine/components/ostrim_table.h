// The table component: a cursor dataset on one table of its database, with the index
// chosen by name or by fields, the definitions of a closed table, the lookup cursor Locate
// searches, and master-detail: a detail follows its master's current record through a
// range on its own index (the master's link fields against the detail's leading index
// fields).
//
// Thread contract: main thread only, serialised by the session lock.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_source.h"
#include "ostrim_db_dataset.h"

namespace ostrim {

class TOSTRIMTable;

// The link a detail table holds on its master's data source.
class TMasterDataLink : public TDataLink {
  public:
    explicit TMasterDataLink(TOSTRIMTable& table) : table_(table) {}
    const std::string& FieldNames() const noexcept { return fieldNames_; }
    void SetFieldNames(std::string_view names);
    // The master's fields named by FieldNames (active master only).
    std::vector<TField*> Fields() const;

  protected:
    void ActiveChanged() override;
    void RecordChanged(TField* field) override;
    void DataSetChanged() override { RecordChanged(nullptr); }
    void DataSetScrolled(int) override { RecordChanged(nullptr); }

  private:
    TOSTRIMTable& table_;
    std::string fieldNames_;
};

class TOSTRIMTable : public TOSTRIMDBDataSet {
  public:
    explicit TOSTRIMTable(TComponent* owner);
    ~TOSTRIMTable() override;

    const std::string& TableName() const noexcept { return tableName_; }
    // A path gives DatabaseName its folder part (with its separator) and keeps the name.
    void SetTableName(std::string_view name);
    void SetDatabaseName(std::string_view name) override;
    bool Exclusive() const noexcept { return exclusive_; }
    void SetExclusive(bool on);
    bool ReadOnly() const noexcept { return readOnly_; }
    void SetReadOnly(bool on);
    bool InMemory() const noexcept { return inMemory_; }
    bool CanModify() const override { return TOSTRIMDBDataSet::CanModify() && !readOnly_; }

    // One text, a name or a field list, and the flag that says which.
    std::string IndexName() const { return fieldsIndex_ ? std::string() : indexText_; }
    void SetIndexName(std::string_view name) { SetIndex(name, false); }
    std::string IndexFieldNames() const { return fieldsIndex_ ? indexText_ : std::string(); }
    void SetIndexFieldNames(std::string_view names) { SetIndex(names, !names.empty()); }
    // The definitions of the table, read from a temporary cursor when closed.
    void UpdateFieldDefs();
    void UpdateIndexDefs();

    TDataSource* MasterSource() const noexcept { return masterLink_.DataSource(); }
    TDataSource* GetDataSource() const override { return MasterSource(); }
    void SetMasterSource(TDataSource* source);
    const std::string& MasterFields() const noexcept { return masterLink_.FieldNames(); }
    void SetMasterFields(std::string_view names) { masterLink_.SetFieldNames(names); }
    // Onto the record another table on the same table stands on.
    void GotoCurrent(TOSTRIMTable& other);

  protected:
    std::unique_ptr<TDataCursor> CreateCursor() override;
    void CursorOpened() override;
    void DestroyCursor() override;
    void ReleaseLookupCursor() override;
    TDataCursor* FindLookupCursor(std::string_view keyFields, bool caseInsensitive) override;
    void InternalRefresh() override;
    void DoOnNewRecord() override;

  private:
    friend class TMasterDataLink;
    void SetIndex(std::string_view text, bool fieldsIndex);
    std::string GetIndexParams(std::string_view text, bool fieldsIndex);
    void ReadIndexDefs(TDataCursor& cursor);
    const TIndexDef* FindLookupIndex(std::string_view keyFields, bool caseInsensitive);
    // A cursor on the table; the definitions of a closed table come from one not exclusive.
    std::unique_ptr<TDataCursor> OpenTableCursor(bool exclusive, bool readOnly);
    void MasterChanged();
    void MasterDisabled();
    void CheckMasterRange();

    std::string tableName_;
    bool exclusive_ = false;
    bool readOnly_ = false;
    bool inMemory_ = false;
    std::string indexText_;
    bool fieldsIndex_ = false;
    TMasterDataLink masterLink_{*this};
    std::unique_ptr<TDataCursor> lookupCursor_;
    std::string lookupKeyFields_;
    bool lookupCaseInsensitive_ = false;
};

// Index definitions from the index descriptors: the primary slot only when the table has no
// engine-internal primary, never the engine's own slots past the secondaries.
// Field number n names fieldNames[n - 1]; a number past them is left out.
TIndexDef DecodeIndexDesc(std::span<const uint8_t> descriptor, int indexNumber,
                          const std::vector<std::string>& fieldNames);

}  // namespace ostrim
