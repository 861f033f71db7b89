// The SQL statement: its text, the lexer and expression parser every query of it reads
// from, the compiled queries (the main query first, then UNION parts, an INSERT's SELECT
// and sub-selects in the order they were made) and the "?" markers in order of appearance.
// Preparing and executing the queries are built on this shell.
//
// The text is held only by the parser. A text may carry a table password (ENCRYPTED
// WITH): the parser's copy is wiped when the text is replaced and when the statement
// goes, and no text is written to a trace, a log or an error context.
//
// Thread contract: externally synchronised: one thread runs a statement at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "data_query.h"
#include "expression_parser.h"
#include "sql_services.h"
#include "statement_services.h"

namespace ostrim {

class TDataCursor;
class TDataDirectory;

class TQueryStatement final : public ExpressionStatement, public StatementPasswordOwner {
  public:
    // Table references without a folder name a table of the database (none: the working
    // directory).
    explicit TQueryStatement(TDataDirectory* database = nullptr);
    ~TQueryStatement() override;
    TQueryStatement(const TQueryStatement&) = delete;
    TQueryStatement& operator=(const TQueryStatement&) = delete;

    // Frees the queries and hands the text to the parser, on its first token.
    void SetText(std::string_view text);
    // Parses the statement at the parser's current token into a new main query (the first
    // of Queries); the parser is left after it. On failure the queries stay, with the
    // nodes they hold, and the marker list is emptied: it may name nodes already freed.
    TDataQuery& ParseNext();
    // Frees every query and forgets the markers.
    void FreeQueries() noexcept;

    // Appends a query the statement then owns.
    TDataQuery& AddQuery(std::unique_ptr<TDataQuery> query);
    TDataQuery* MainQuery() const noexcept {
        return Queries.empty() ? nullptr : Queries.front().get();
    }

    TExpressionParser& Parser() noexcept { return parser_; }
    TDataDirectory* Database() const noexcept { return database_; }

    // ---- what the expression parser and the cursors ask of the statement ----
    SubSelectQuery& CreateSubSelect() override;
    void AddParameter(TExpToken& node) override;
    uint8_t RequestPassword(TDataCursor* cursor) override;

    // The query component's password hook; none answers 0 (give up).
    TPasswordHook PasswordHook;

    std::vector<std::unique_ptr<TDataQuery>> Queries;
    // The "?" nodes, in order; they belong to the queries' trees.
    std::vector<TExpToken*> Params;

  private:
    TDataDirectory* database_;
    TExpressionParser parser_;
};

}  // namespace ostrim
