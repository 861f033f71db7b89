/*
 * Turns SQL text into a running statement and hands its cursor to the dataset. New text goes
 * through QueryChanged, which rebuilds the parameters and the text for the engine; an open then
 * takes the database by flag 0, prepares if needed, fills unbound parameters from the master and
 * executes. ExecSQL walks the same path first and opens the dataset afterwards on the cursor it
 * already has. Teardown runs the other way: cursor, then statement, then database flag, because
 * each depends on the next.
 */
#include "ostrim_query.h"

#include <optional>

#include "data_query.h"
#include "db_messages.h"
#include "lexer.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "param_block.h"
#include "path_utils.h"
#include "query_statement.h"

namespace ostrim {

namespace {
// Puts a line break between lines but none after the last, so {"a", "b"} and the single line
// "a\nb" count as the same text in SetSQL.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) s += '\n';
        s += lines[i];
    }
    return s;
}

// Blanks on both sides do not make a statement.
size_t TrimmedLength(std::string_view s) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return e - b;
}

void QueryProgress(void* owner, TQueryStatement&, uint16_t percent, bool& abort) {
    auto& query = *static_cast<TOSTRIMQuery*>(owner);
    // Tested again here because the handler may have been removed after ExecuteStatement set the
    // hook.
    if (query.OnQueryProgress) query.OnQueryProgress(query, percent, abort);
}
}  // namespace

// ---- the master link -------------------------------------------------------------------------

TDataSet* TOSTRIMQueryDataLink::GetDetailDataSet() const noexcept {
    return &query_;
}

void TOSTRIMQueryDataLink::ActiveChanged() {
    // RefreshParams does nothing while the master is inactive, so the detail then keeps the rows
    // it has.
    if (query_.Active()) query_.RefreshParams();
}

void TOSTRIMQueryDataLink::RecordChanged(TField* field) {
    // Only a move to another record reopens the detail.
    if (!field && query_.Active()) query_.RefreshParams();
}

void TOSTRIMQueryDataLink::CheckBrowseMode() {
    if (query_.Active()) query_.CheckBrowseMode();
}

// ---- the query -------------------------------------------------------------------------------

TOSTRIMQuery::TOSTRIMQuery(TComponent* owner) : TOSTRIMDBDataSet(owner) {}

TOSTRIMQuery::~TOSTRIMQuery() {
    CloseForDestruction();
    dataLink_.SetDataSource(nullptr);
    // The statement goes before the database it runs on can be let go.
    ReleaseCursor();
    FreeStatement();
    // The statement is already gone; with this false, the SetPrepared call inside SetDBFlag has
    // nothing left to do.
    prepared_ = false;
    try {
        SetDBFlag(dbfPrepared, false);
    } catch (...) {
        // A destructor has nowhere to report to.
    }
}

void TOSTRIMQuery::SetSQL(const std::vector<std::string>& lines) {
    if (JoinLines(lines) == JoinLines(sql_)) return;
    // Done before the lines are taken, so an error while closing leaves the old text in place.
    Disconnect();
    sql_ = lines;
    QueryChanged();
}

// "A\r\nB\n" is cut into "A", "B" and an empty piece after the last break, which is then dropped.
// Empty text also yields one empty piece, cleared at the end so that sql_.empty() holds for it.
void TOSTRIMQuery::SetSQLText(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    if (!text.empty() && text.back() == '\n') lines.pop_back();
    if (text.empty()) lines.clear();
    SetSQL(lines);
}

std::string TOSTRIMQuery::SQLText() const {
    return JoinLines(sql_);
}

void TOSTRIMQuery::QueryChanged() {
    Disconnect();
    const std::string text = JoinLines(sql_);
    // ParamCheck is looked at only here, so switching it takes effect at the next change of text.
    // When it is off, the text goes to the engine as written and the existing parameters stay.
    if (paramCheck_) {
        TParams fresh;
        statementText_ = fresh.ParseSQL(text, true);
        // Values carry over by name; parameters the new text no longer mentions are dropped with
        // the old set.
        fresh.AssignValues(params_);
        params_ = fresh;
    } else {
        statementText_ = text;
    }
    DataEvent(dePropertyChange);
}

void TOSTRIMQuery::SetRequestLive(bool on) {
    // Only stored: PrepareStatement copies it, so a statement already prepared keeps the setting
    // it was made with.
    requestLive_ = on;
}

void TOSTRIMQuery::SetMaxRowCount(int32_t count) {
    if (count == maxRowCount_) return;
    maxRowCount_ = count;
    if (statement_) statement_->SetMaxRowCount(count);
}

void TOSTRIMQuery::SetReadOnly(bool on) {
    if (on == readOnly_) return;
    CheckInactive();
    readOnly_ = on;
}

void TOSTRIMQuery::SetSelectOnly(bool on) {
    if (on == selectOnly_) return;
    CheckInactive();
    // A statement prepared without the check is not kept.
    SetPrepared(false);
    selectOnly_ = on;
}

void TOSTRIMQuery::SetDatabaseName(std::string_view name) {
    if (NormalizePathSeparators(name) != DatabaseName()) {
        CheckInactive();
        // The statement belongs to the old database's engine directory, and while flag 1 holds
        // that database the base class refuses a new name.
        UnPrepare();
    }
    TOSTRIMDBDataSet::SetDatabaseName(name);
}

// ---- the master ------------------------------------------------------------------------------

void TOSTRIMQuery::SetDataSource(TDataSource* source) {
    // A master whose own masters lead back here would chase itself.
    CheckNoCircularLink(this, source);
    dataLink_.SetDataSource(source);
}

void TOSTRIMQuery::SetParamsFromCursor() {
    TDataSet* master = dataLink_.DataSet();
    if (!master) return;
    for (int i = 0; i < params_.Count(); ++i) {
        TParam& p = params_.Items(i);
        if (p.Bound) continue;
        // FieldByName raises an error for an unknown name, so each unbound parameter must name a
        // field of the master.
        p.AssignField(master->FieldByName(p.Name));
        // Left unbound so that the next master record is read again instead of this value
        // sticking.
        p.Bound = false;
    }
}

// Closing and opening is what fetches the new values, because OpenStatementCursor calls
// SetParamsFromCursor. The controls are enabled again on both ways out, keeping the calls paired.
void TOSTRIMQuery::RefreshParams() {
    DisableControls();
    try {
        TDataSet* master = dataLink_.DataSet();
        if (master && master->Active() && master->State() != dsSetKey) {
            Close();
            Open();
        }
    } catch (...) {
        EnableControls();
        throw;
    }
    EnableControls();
}

void TOSTRIMQuery::GetDetailLinkFields(std::vector<TField*>& masterFields,
                                       std::vector<TField*>& detailFields) {
    masterFields.clear();
    detailFields.clear();
    TDataSet* master = dataLink_.DataSet();
    if (!master) return;
    for (int i = 0; i < params_.Count(); ++i) {
        const std::string& name = params_.Items(i).Name;
        TField* m = master->FindField(name);
        if (!m) continue;
        masterFields.push_back(m);
        if (TField* d = FindField(name)) detailFields.push_back(d);
    }
}

// ---- preparing -------------------------------------------------------------------------------

void TOSTRIMQuery::SetPrepared(bool on) {
    // Checked before anything else, because freeing the statement would take the open cursor with
    // it.
    if (Cursor()) DatabaseError(msg::DataSetOpen);
    if (on == prepared_) return;
    if (on) {
        if (TrimmedLength(statementText_) < 2) DatabaseError(msg::NoSQLStatement);
        PrepareStatement(statementText_);
    } else {
        FreeStatement();
    }
    // Reached only when preparing succeeded, so a failed attempt still counts as unprepared.
    prepared_ = on;
}

void TOSTRIMQuery::Prepare() {
    // The flag comes first because PrepareStatement needs the database handle it brings.
    SetDBFlag(dbfPrepared, true);
    try {
        SetPrepared(true);
    } catch (...) {
        SetDBFlag(dbfPrepared, false);
        throw;
    }
}

void TOSTRIMQuery::UnPrepare() {
    SetPrepared(false);
    SetDBFlag(dbfPrepared, false);
}

void TOSTRIMQuery::Disconnect() {
    // Closing has to come first, since SetPrepared refuses while a cursor is open.
    Close();
    UnPrepare();
}

void TOSTRIMQuery::PrepareStatement(const std::string& text) {
    TDataDirectory* db = DBHandle();
    if (!db) DatabaseError(msg::DatabaseClosed);
    auto statement = std::make_unique<TQueryStatement>(db);
    statement->RequestLive = requestLive_;
    statement->SetMaxRowCount(maxRowCount_);
    if (Database() && Database()->Session())
        statement->PasswordHook = Database()->Session()->CursorPasswordHook();
    if (selectOnly_) {
        // Parsed only, so that nothing of another kind is even prepared.
        statement->SetText(text);
        const uint8_t kind = statement->ParseNext().Kind;
        // A SELECT followed by a further statement leaves a token here and is refused, while a
        // first statement of another kind already fails on its kind.
        const bool more = statement->Parser().TokenKind() != tkEnd;
        statement->FreeQueries();
        if (kind != qkSelect || more) DatabaseError(msg::SingleSelectOnly);
    }
    statement->Prepare(text);
    // Kept only after Prepare succeeds; on an error the local pointer frees the half-made
    // statement.
    statement_ = std::move(statement);
}

void TOSTRIMQuery::FreeStatement() noexcept {
    statement_.reset();
}

// Looks for another set flag before clearing this one. After Prepare and Open flags 0 and 1 are
// set, so closing clears 0 and the statement survives; without Prepare flag 0 is the last, and the
// statement is freed while its database is still held.
void TOSTRIMQuery::SetDBFlag(int flag, bool value) {
    if (!value && DBFlag(flag)) {
        bool other = false;
        for (int f = 0; f < 16; ++f)
            if (f != flag && DBFlag(f)) other = true;
        if (!other) SetPrepared(false);
    }
    TOSTRIMDBDataSet::SetDBFlag(flag, value);
}

// ---- running ---------------------------------------------------------------------------------

std::unique_ptr<TDataCursor> TOSTRIMQuery::CreateCursor() {
    // The statement owns the cursor: DestroyCursor gives it up without freeing it.
    TDataCursor* c = openOnExecuted_ ? executedCursor_ : OpenStatementCursor();
    return std::unique_ptr<TDataCursor>(c);
}

void TOSTRIMQuery::DestroyCursor() {
    ReleaseCursor();
}

void TOSTRIMQuery::CursorOpened() {
    resultReadOnly_ = Cursor()->IsReadOnly();
}

TDataCursor* TOSTRIMQuery::OpenStatementCursor() {
    if (sql_.empty()) DatabaseError(msg::NoSQLStatement);
    // Does nothing after a public Prepare; otherwise a DB flag must already be set, or there is no
    // database handle.
    SetPrepared(true);
    if (DataSource()) SetParamsFromCursor();
    return ExecuteStatement();
}

TDataCursor* TOSTRIMQuery::ExecuteStatement() {
    TDataCursor* result = nullptr;
    try {
        std::optional<TParamBlock> block;
        if (params_.Count() > 0) block.emplace(params_);
        statement_->ProgressHook = {this, OnQueryProgress ? &QueryProgress : nullptr};
        result = block ? statement_->Execute(block->Count(), &block->Block())
                       : statement_->Execute(0, nullptr);
    } catch (const EOSTRIMEngineError& e) {
        // A corrected text must be prepared anew.
        if (e.ErrorCode() == OSTRIM_SQLPARSE) SetPrepared(false);
        throw;
    }
    rowsAffected_ = statement_->RowsAffected;
    executionTime_ = statement_->ExecutionTime;
    return result;
}

void TOSTRIMQuery::ExecSQL() {
    CheckInactive();
    // No open has taken the database yet, so the flag is set by hand; the later Open finds it set
    // and goes on.
    SetDBFlag(dbfOpened, true);
    try {
        TDataCursor* c = OpenStatementCursor();
        // Read after the run: a script that ends in a SELECT stays open on that result.
        if (statement_ && statement_->Kind == qkSelect) {
            openOnExecuted_ = true;
            executedCursor_ = c;
            try {
                Open();
            } catch (...) {
                // Reset on failure as on success, or a later Open would pick up this cursor
                // instead of executing.
                openOnExecuted_ = false;
                executedCursor_ = nullptr;
                throw;
            }
            openOnExecuted_ = false;
            executedCursor_ = nullptr;
        } else {
            // Nothing to show: closed, and with no other flag the statement goes.
            SetDBFlag(dbfOpened, false);
        }
    } catch (...) {
        SetDBFlag(dbfOpened, false);
        throw;
    }
}

}  // namespace ostrim
