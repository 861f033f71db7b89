/*
 * Runs SQL text that may hold several statements, on the local engine or, when the database's
 * session is remote, by handing over to the remote methods. Preparing goes from text to parser to
 * queries: SetText loads the parser, ParseNext builds the queries of one statement, and
 * PrepareQueries compiles them and publishes the main query's flags. Execute binds the parameters,
 * runs those queries, then parses and runs the following statements until the parser reaches the
 * end of the text. Queries, Params and the parser's position are shared by these steps, so Prepare
 * must come before Execute.
 */
#include "query_statement.h"

#include <string.h>

#include <algorithm>

#include "data_cursor.h"
#include "data_session.h"
#include "engine_error.h"
#include "field_types.h"
#include "lexer.h"
#include "little_endian.h"

namespace ostrim {

namespace {
constexpr std::string_view kStatementContext = "SQL statement";

void WipeText(std::string& s) noexcept {
    // explicit_bzero is used because an ordinary memset just before clear() could be optimised
    // away.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

[[noreturn]] void FailParameter(size_t index) {
    std::string m("Parameter ");
    m.append(std::to_string(index + 1)).append(" has an invalid value");
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(m)});
}

}  // namespace

TQueryStatement::TQueryStatement(TDataDirectory* database) : database_(database), parser_(this) {
    parser_.ErrorCode = OSTRIM_SQLPARSE;
    parser_.ContextText.assign(kStatementContext);
    if (database_) database_->AddStatement(*this);
    if (database_ && database_->Session.Remote()) {
        remote_ = true;
        try {
            CreateRemote();
        } catch (...) {
            // A constructor that throws gets no destructor call, so the registration made above
            // has to be undone here or the database would keep a dangling statement.
            database_->RemoveStatement(*this);
            throw;
        }
    }
}

TQueryStatement::~TQueryStatement() {
    if (remote_) FreeRemote();
    FreeQueries();
    parser_.WipeText();
    WipeText(text_);
    if (database_) database_->RemoveStatement(*this);
}

void TQueryStatement::Prepare(std::string_view text) {
    if (remote_) return PrepareRemote(text);
    // Copied before the wipe because the caller's view may point into text_ itself.
    std::string copy(text);
    WipeText(text_);
    text_ = std::move(copy);
    scriptRan_ = false;
    SetText(text_);
    PrepareNext();
}

void TQueryStatement::PrepareNext() {
    try {
        ParseNext();
        if (ParsedHook.Call) ParsedHook.Call(ParsedHook.Owner, *this);
        PrepareQueries();
    } catch (...) {
        FreeQueries();
        Kind = 0;
        LiveResult = ResultOwnedBySource = SelectAll = false;
        throw;
    }
}

void TQueryStatement::PrepareQueries() {
    TDataQuery& main = *MainQuery();
    Kind = main.Kind;
    if (Kind == qkSelect) {
        main.RequestLive = RequestLive;
        main.MaxRowCount = MaxRowCount;
    } else {
        // RequestLive and MaxRowCount set by the caller apply to a SELECT only; other kinds get
        // fixed values, so a row limit cannot cut them short.
        main.RequestLive = true;
        main.MaxRowCount = -1;
    }
    // Sub-selects and UNION parts come after the queries that use them.
    for (size_t i = Queries.size(); i-- > 0;) Queries[i]->Prepare();
    LiveResult = main.LiveResult;
    ResultOwnedBySource = main.ResultOwnedBySource;
    SelectAll = main.SelectAll;
    if (InfoHook.Call)
        InfoHook.Call(InfoHook.Owner, *this, Kind, LiveResult, ResultOwnedBySource, SelectAll);
}

TDataCursor* TQueryStatement::Execute(int32_t paramCount, const TSqlParamBlock* params) {
    if (remote_) return ExecuteRemote(paramCount, params);
    if (scriptRan_) {
        // The statement holds the script's last statement: start again from the first.
        std::string text = text_;
        Prepare(text);
        WipeText(text);
    }
    if (!MainQuery())
        RaiseEngineError(OSTRIM_SQLPARSE, {.Message = "The SQL statement is not prepared"});
    ClearParams();
    if (paramCount > 0 && params) SetParams(paramCount, *params);
    TDataCursor* result = RunQueries();
    int32_t rows = RowsAffected;
    int32_t saved = rows;
    double time = ExecutionTime;
    // After Prepare the parser stands just behind the first statement, so a single-statement text
    // skips this loop. The flag is set before PrepareNext, so a failure in a later statement still
    // makes the next Execute start over. PrepareNext frees the previous queries, which is why only
    // the last result may be returned.
    while (parser_.TokenKind() != tkEnd) {
        scriptRan_ = true;
        PrepareNext();
        // Later statements of a script get no values: their markers stay NULL.
        ClearParams();
        result = RunQueries();
        // A rollback takes the total back to its value at the transaction's start. With 3 rows
        // before START TRANSACTION, saved is 3; an UPDATE of 5 makes rows 8; ROLLBACK sets it to 3
        // again.
        if (Kind == qkStartTransaction)
            saved = rows;
        else if (Kind == qkRollback)
            rows = saved;
        else
            rows += RowsAffected;
        time += ExecutionTime;
        ExecutionTime = time;
        RowsAffected = rows;
    }
    return result;
}

TDataCursor* TQueryStatement::RunQueries() {
    const bool hasUnion = std::any_of(Queries.begin(), Queries.end(), [](const auto& query) {
        return query->IsUnionPart || query->HasUnion;
    });
    // The head of a UNION chain takes its parts' rows once they all ran, then sorts the
    // whole for the ORDER BY and TOP written after the last part.
    const auto mergeChain = [](TDataQuery& head) {
        head.MergeUnion();
        head.SortOrderBy();
        head.ResultCursor->First();
    };
    double time = 0;
    int32_t rows = 0;
    // Runs from the last query down to index 1, leaving the main query at 0 for the end: with
    // three queries the order is 2, 1, then main.
    for (size_t i = Queries.size(); i-- > 1;) {
        TDataQuery& query = *Queries[i];
        query.Execute();
        if (hasUnion && query.HasUnion && !query.IsUnionPart) mergeChain(query);
        time += query.ExecutionTime;
        rows += query.RowsAffected;
    }
    TDataQuery& main = *MainQuery();
    TDataCursor* result = main.Execute();
    if (hasUnion && main.Kind == qkSelect && main.HasUnion && !main.IsUnionPart) {
        mergeChain(main);
        // The merge adds its seconds to the main query's, which count once, after it.
        time += main.ExecutionTime;
        RowsAffected = rows + main.RowsAffected;
    } else {
        time += main.ExecutionTime;
        // Rows of the other queries count only when the main query heads a UNION; otherwise a
        // sub-select's rows would inflate the figure.
        RowsAffected = main.RowsAffected;
    }
    ExecutionTime = time;
    return result;
}

void TQueryStatement::ClearParams() noexcept {
    for (TExpToken* node : Params) node->IsNull = 1;
}

void TQueryStatement::SetParams(int32_t paramCount, const TSqlParamBlock& params) {
    // Surplus parameters are ignored, and surplus markers keep the NULL that ClearParams gave
    // them.
    const size_t count = std::min({size_t(paramCount), Params.size(), params.Descriptors.size()});
    const std::vector<uint8_t>& values = params.Values;
    for (size_t i = 0; i < count; ++i) {
        const FieldDescriptor& d = params.Descriptors[i];
        TExpToken& node = *Params[i];
        const size_t at = d.Offset();
        const bool blob = d.DataType() == ftBlob;
        const size_t slot = blob ? 8 : d.PhysicalSize();
        // The flag byte and the slot must both fit. Subtracting from the size avoids overflow in
        // at + 1 + slot: with 10 bytes and at 5, a slot of 4 passes and one of 5 fails.
        if (at >= values.size() || values.size() - at - 1 < slot) FailParameter(i);
        node.DataType = d.DataType();
        node.SubType = d.SubType();
        const bool isNull = values[at] == 0;
        const uint8_t* value = values.data() + at + 1;
        if (!blob) {
            node.SetDataSize(int32_t(slot));
            node.Scale = d.PhysicalDecimals();
            node.IsNull = isNull ? 1 : 0;
            memcpy(node.Value(), value, slot);
            continue;
        }
        const int32_t length = LoadLE<int32_t>(value);
        const int32_t index = LoadLE<int32_t>(value + 4);
        const std::vector<uint8_t>* bytes = nullptr;
        if (!isNull) {
            if (index < 1 || size_t(index) > params.Blobs.size()) FailParameter(i);
            bytes = &params.Blobs[size_t(index) - 1];
            if (length < 0 || size_t(length) > bytes->size()) FailParameter(i);
        }
        // A NULL BLOB skips the index and length checks, so bytes stays null and nothing may be
        // copied from it.
        const int32_t used = isNull ? 0 : length;
        const bool memo = d.SubType() == fstMemo;
        // A memo gets one more byte for its terminating zero: 5 characters take 6 bytes with the
        // zero at [5], and a NULL memo takes 1.
        node.SetDataSize(memo ? used + 1 : used);
        node.Scale = 0;
        node.IsNull = isNull ? 1 : 0;
        if (used > 0) memcpy(node.Value(), bytes->data(), size_t(used));
        if (memo) node.Value()[used] = 0;
    }
}

void TQueryStatement::SetMaxRowCount(int32_t count) {
    if (count == MaxRowCount) return;
    MaxRowCount = count;
    // Without a main query only the field changes; the next preparation passes it on, locally or
    // in the remote request.
    if (TDataQuery* main = MainQuery()) main->MaxRowCount = count;
}

bool TQueryStatement::CallPasswordHook(TDataCursor* cursor) {
    return PasswordHook.Ask(cursor) != 0;
}

void TQueryStatement::CallProgressHook(uint16_t percent, bool& abort) {
    if (ProgressHook.Call) ProgressHook.Call(ProgressHook.Owner, *this, percent, abort);
}

uint16_t TQueryStatement::GetProgressStep() const noexcept {
    return database_ ? database_->Session.ProgressPercentStep() : 100;
}

void TQueryStatement::SetText(std::string_view text) {
    // Queries go before the text they were parsed from is replaced. The view must not refer to the
    // parser's own copy, which is wiped before it would be read.
    FreeQueries();
    parser_.WipeText();
    parser_.SetText(text);
    parser_.ContextText.assign(kStatementContext);
    parser_.NextToken();
}

TDataQuery& TQueryStatement::ParseNext() {
    FreeQueries();
    // Added before parsing so that it takes index 0; sub-selects created during the parse are
    // appended behind it, an order that PrepareQueries and RunQueries rely on.
    TDataQuery& query = AddQuery(std::make_unique<TDataQuery>(*this));
    try {
        query.Parse(false, false, nullptr);
    } catch (...) {
        Params.clear();
        parser_.ContextText.assign(kStatementContext);
        throw;
    }
    return query;
}

void TQueryStatement::FreeQueries() noexcept {
    // The hook stays silent when there is nothing to free, so repeated calls do not notify twice.
    if (!Queries.empty() && QueriesFreedHook.Call) QueriesFreedHook.Call(QueriesFreedHook.Owner);
    Params.clear();
    // Later queries (sub-selects, UNION parts) go before the ones that name them.
    while (!Queries.empty()) Queries.pop_back();
}

TDataQuery& TQueryStatement::AddQuery(std::unique_ptr<TDataQuery> query) {
    // The returned reference survives later additions: growing the vector moves the owning
    // pointers, not the queries.
    Queries.push_back(std::move(query));
    return *Queries.back();
}

SubSelectQuery& TQueryStatement::CreateSubSelect() {
    return AddQuery(std::make_unique<TDataQuery>(*this));
}

void TQueryStatement::AddParameter(TExpToken& node) {
    Params.push_back(&node);
}

uint8_t TQueryStatement::RequestPassword(TDataCursor* cursor) {
    return PasswordHook.Ask(cursor);
}

}  // namespace ostrim
