// The query component: SQL text with named parameters, prepared into one statement on its
// database's engine directory, run with the parameter block, and opened as a dataset on a
// SELECT's result cursor (a live result is the source table's own cursor and edits like a
// table; a canned one is read-only). A query may follow a master data source: unbound
// parameters then take the master's fields of the same names, and the query reopens when
// the master moves.
//
// The statement lives while a DB flag is set: opening sets flag 0, and clearing the last
// flag frees the statement, so each open prepares the text again. A public Prepare holds
// flag 1 until UnPrepare. The result cursor belongs to the statement.
//
// The user's ReadOnly and the result's read-only state are kept apart: the result's is
// taken anew at every open, and CanModify is false while either holds.
//
// Thread contract: main thread only, serialised by the session lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data_source.h"
#include "ostrim_db_dataset.h"
#include "params.h"

namespace ostrim {

class TOSTRIMQuery;
class TQueryStatement;

namespace msg {
inline constexpr const char* NoSQLStatement = "No SQL statement available";
inline constexpr const char* SingleSelectOnly = "Only a single SELECT statement is allowed here";
}  // namespace msg

// The link a detail query holds on its master's data source.
class TOSTRIMQueryDataLink : public TDataLink {
  public:
    explicit TOSTRIMQueryDataLink(TOSTRIMQuery& query) : query_(query) {}
    TDataSet* GetDetailDataSet() const noexcept;

  protected:
    void ActiveChanged() override;
    void RecordChanged(TField* field) override;
    void CheckBrowseMode() override;

  private:
    TOSTRIMQuery& query_;
};

class TOSTRIMQuery : public TOSTRIMDBDataSet {
  public:
    enum : int { dbfPrepared = 1 };
    using TQueryProgressEvent =
        std::function<void(TOSTRIMQuery& sender, uint16_t percentDone, bool& abortQuery)>;

    explicit TOSTRIMQuery(TComponent* owner);
    ~TOSTRIMQuery() override;

    static constexpr const char* EngineVersion() noexcept { return "3.27"; }

    // ---- the text and its parameters ---------------------------------------------------------
    const std::vector<std::string>& SQL() const noexcept { return sql_; }
    // The same whole text does nothing; another disconnects, then takes the lines.
    void SetSQL(const std::vector<std::string>& lines);
    // Lines split at line breaks.
    void SetSQLText(std::string_view text);
    std::string SQLText() const;
    // The text the statement gets: the markers replaced by "?" when ParamCheck is on.
    const std::string& StatementText() const noexcept { return statementText_; }
    TParams& Params() noexcept { return params_; }
    // Values by name.
    void SetParams(const TParams& params) { params_.AssignValues(params); }
    TParam& ParamByName(std::string_view name) { return params_.ParamByName(name); }
    bool ParamCheck() const noexcept { return paramCheck_; }
    void SetParamCheck(bool on) noexcept { paramCheck_ = on; }

    // ---- options -----------------------------------------------------------------------------
    bool RequestLive() const noexcept { return requestLive_; }
    void SetRequestLive(bool on);
    int32_t MaxRowCount() const noexcept { return maxRowCount_; }
    void SetMaxRowCount(int32_t count);
    // True also while the open result is read-only.
    bool ReadOnly() const noexcept { return readOnly_ || (Active() && resultReadOnly_); }
    void SetReadOnly(bool on);
    bool CanModify() const override {
        return TOSTRIMDBDataSet::CanModify() && !readOnly_ && !resultReadOnly_;
    }
    // For SQL text from outside (a file): after preparing, the text must be one SELECT and
    // nothing after it, else "Only a single SELECT statement is allowed here" and nothing runs.
    bool SelectOnly() const noexcept { return selectOnly_; }
    void SetSelectOnly(bool on);
    TQueryProgressEvent OnQueryProgress;

    // ---- the master ----------------------------------------------------------------------------
    TDataSource* DataSource() const noexcept { return dataLink_.DataSource(); }
    void SetDataSource(TDataSource* source);
    // Every unbound parameter from the master's field of its name, left unbound.
    void SetParamsFromCursor();
    // Reopens with the master's record (not while the master edits a key).
    void RefreshParams();
    // The master fields the parameters name, and this query's fields of those names.
    void GetDetailLinkFields(std::vector<TField*>& masterFields,
                             std::vector<TField*>& detailFields);

    // ---- preparing and running
    // -------------------------------------------------------------------
    bool Prepared() const noexcept { return prepared_; }
    void SetPrepared(bool on);
    void Prepare();
    void UnPrepare();
    // A SELECT leaves the query open on its result; any other statement leaves it closed.
    void ExecSQL();
    int32_t RowsAffected() const noexcept { return rowsAffected_; }
    double ExecutionTime() const noexcept { return executionTime_; }
    TQueryStatement* Statement() const noexcept { return statement_.get(); }

    void SetDBFlag(int flag, bool value) override;
    void Disconnect() override;
    // Another database unprepares first.
    void SetDatabaseName(std::string_view name) override;
    TDataSource* GetDataSource() const override { return dataLink_.DataSource(); }

  protected:
    std::unique_ptr<TDataCursor> CreateCursor() override;
    void DestroyCursor() override;
    void CursorOpened() override;

  private:
    friend class TOSTRIMQueryDataLink;
    void QueryChanged();
    void PrepareStatement(const std::string& text);
    void FreeStatement() noexcept;
    TDataCursor* OpenStatementCursor();
    TDataCursor* ExecuteStatement();
    void CheckSelectOnly();

    std::vector<std::string> sql_;
    std::string statementText_;
    TParams params_;
    TOSTRIMQueryDataLink dataLink_{*this};
    std::unique_ptr<TQueryStatement> statement_;
    bool prepared_ = false;
    bool paramCheck_ = true;
    bool requestLive_ = false;
    int32_t maxRowCount_ = -1;
    bool readOnly_ = false;
    bool resultReadOnly_ = false;
    bool selectOnly_ = false;
    // Inside ExecSQL: the dataset opens on the cursor already executed.
    bool openOnExecuted_ = false;
    TDataCursor* executedCursor_ = nullptr;
    int32_t rowsAffected_ = 0;
    double executionTime_ = 0;
};

}  // namespace ostrim
