// The table component: a cursor dataset on one table of its database, with the index
// chosen by name or by fields, the definitions of a closed table, the lookup cursor Locate
// searches, and master-detail: a detail follows its master's current record through a
// range on its own index (the master's link fields against the detail's leading index
// fields).
//
// Thread contract: main thread only, serialised by the session lock.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_cursor.h"
#include "data_source.h"
#include "ostrim_db_dataset.h"
#include "restructure_defs.h"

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

    // ---- maintenance (ostrim_table_maintenance.cpp) ------------------------------------------
    // Each sets DB flag 3 for its length and releases its temporary cursor on every path.
    using TProgressEvent = std::function<void(TOSTRIMTable& sender, uint16_t percentDone)>;
    using TSteppedProgressEvent =
        std::function<void(TOSTRIMTable& sender, const std::string& step, uint16_t percentDone)>;
    using TLogEvent = std::function<void(TOSTRIMTable& sender, const std::string& logMessage)>;
    using TDataLostEvent = std::function<void(TOSTRIMTable& sender, TDataLossCause cause,
                                              const std::string& contextInfo,
                                              bool& continueRestructure, bool& stopAsking)>;
    TSteppedProgressEvent OnRepairProgress;
    TLogEvent OnRepairLog;
    TProgressEvent OnOptimizeProgress;
    TProgressEvent OnRestructureProgress;
    TDataLostEvent OnDataLost;

    // True while active; false for an empty name.
    bool Exists();
    // From FieldDefs (from the persistent data fields when empty) and IndexDefs; the first
    // primary definition goes to slot 0; 13060 for an existing table.
    void CreateTable();
    void DeleteTable();
    void EmptyTable();
    // The records rewritten in the order of the index (empty: the primary).
    void OptimizeTable(std::string_view indexName = {}, bool noBackup = false);
    // True when nothing was damaged.
    bool RepairTable(bool forceIndexRebuild = false);
    // The restructure definitions become the table's; stopWords none keeps the table's. The
    // password is never logged and the copies made of it are wiped.
    void AlterTable(uint16_t language, uint16_t sortId, uint16_t userMajorVersion,
                    uint16_t userMinorVersion, bool encrypted, std::string_view password,
                    std::string_view description, uint16_t blobBlockSize, int32_t lastAutoIncValue,
                    std::string_view textIndexFields, const std::vector<std::string>* stopWords,
                    std::string_view spaceChars, std::string_view includeChars, bool noBackup);
    // Of the open table, else read from the data header without opening it.
    uint16_t GetUserMajorVersion();
    uint16_t GetUserMinorVersion();
    TRestructureFieldDefs& RestructureFieldDefs() noexcept { return restructureFieldDefs_; }
    TRestructureIndexDefs& RestructureIndexDefs() noexcept { return restructureIndexDefs_; }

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
    // Maintenance asks for one not opened.
    std::unique_ptr<TDataCursor> OpenTableCursor(bool exclusive, bool readOnly, bool open = true);
    template <class Read>
    uint16_t ReadUserVersion(Read read);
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
    TRestructureFieldDefs restructureFieldDefs_;
    TRestructureIndexDefs restructureIndexDefs_;
};

// Index definitions from the index descriptors: the primary slot only when the table has no
// engine-internal primary, never the engine's own slots past the secondaries.
// Field number n names fieldNames[n - 1]; a number past them is left out.
TIndexDef DecodeIndexDesc(std::span<const uint8_t> descriptor, int indexNumber,
                          const std::vector<std::string>& fieldNames);

}  // namespace ostrim
