#include "query_statement.h"

#include "data_cursor.h"
#include "engine_error.h"

namespace ostrim {

namespace {
constexpr std::string_view kStatementContext = "SQL statement";
}

TQueryStatement::TQueryStatement(TDataDirectory* database) : database_(database), parser_(this) {
    parser_.ErrorCode = OSTRIM_SQLPARSE;
    parser_.ContextText.assign(kStatementContext);
}

TQueryStatement::~TQueryStatement() {
    FreeQueries();
    parser_.WipeText();
}

void TQueryStatement::SetText(std::string_view text) {
    FreeQueries();
    parser_.WipeText();
    parser_.SetText(text);
    parser_.ContextText.assign(kStatementContext);
    parser_.NextToken();
}

TDataQuery& TQueryStatement::ParseNext() {
    FreeQueries();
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
    Params.clear();
    // Later queries (sub-selects, UNION parts) go before the ones that name them.
    while (!Queries.empty()) Queries.pop_back();
}

TDataQuery& TQueryStatement::AddQuery(std::unique_ptr<TDataQuery> query) {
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
