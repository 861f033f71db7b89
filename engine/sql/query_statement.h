// The SQL statement: its text, the lexer and expression parser every query of it reads
// from, the compiled queries (the main query first, then UNION parts, an INSERT's SELECT
// and sub-selects in the order they were made) and the "?" markers in order of appearance.
// Preparing and executing the queries are built on this shell.
//
// The text is held only by the parser. A text may carry a table password (ENCRYPTED
// WITH): the parser's copy is wiped when the text is replaced and when the statement
// goes, and no text is written to a trace, a log or an error context.
//
// On a remote session the statement is only the client of one on the server: it forwards
// its text and parameters there and reads the result through a cursor on the server's
// result (query_statement_remote.cpp).
//
// Thread contract: externally synchronised: one thread runs a statement at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "expression_parser.h"
#include "field_descriptor.h"
#include "sql_services.h"
#include "statement_services.h"

namespace ostrim {

class TDataDirectory;
class TMessageReader;

class TQueryStatement;

// The values a statement's "?" markers are bound to: one 768-byte descriptor per parameter
// (type, subtype, physical size and decimals, and in Offset the place of its value in
// Values) and one value block. At a value's place stands a flag byte (1 a value, 0 NULL)
// and then the value's physical size in bytes; for a BLOB the 8-byte slot holds the signed
// 32-bit length and then the 1-based index of the bytes in Blobs (a pointer would not fit
// the slot), which the block owns until the statement has run.
struct TSqlParamBlock {
    std::vector<FieldDescriptor> Descriptors;
    std::vector<uint8_t> Values;
    std::vector<std::vector<uint8_t>> Blobs;
};

// Progress of a running statement: the percentage done; setting abort stops it.
struct TStatementProgressHook {
    void* Owner = nullptr;
    void (*Call)(void* owner, TQueryStatement& statement, uint16_t percent, bool& abort) = nullptr;
};

// What a prepared statement is: its kind and the main query's result flags.
struct TStatementInfoHook {
    void* Owner = nullptr;
    void (*Call)(void* owner, TQueryStatement& statement, uint8_t kind, bool liveResult,
                 bool resultOwnedBySource, bool selectAll) = nullptr;
};

// Heard before the statement frees its queries, and with them the result cursors they
// own (a server that lent a result to its client takes it back here).
struct TQueriesFreedHook {
    void* Owner = nullptr;
    void (*Call)(void* owner) noexcept = nullptr;
};

// Heard when a statement of the text is parsed, before any of its tables is opened,
// created or deleted: a server checks there which tables the statement names. It may
// raise; the statement is then freed.
struct TStatementParsedHook {
    void* Owner = nullptr;
    void (*Call)(void* owner, TQueryStatement& statement) = nullptr;
};

// A status the server reports while a statement runs.
struct TStatementStatusHook {
    void* Owner = nullptr;
    void (*Call)(void* owner, TQueryStatement& statement, uint16_t status) = nullptr;
};

class TQueryStatement final : public ExpressionStatement,
                              public StatementPasswordOwner,
                              public TDatabaseStatement {
  public:
    // Table references without a folder name a table of the database (none: the working
    // directory).
    explicit TQueryStatement(TDataDirectory* database = nullptr);
    ~TQueryStatement() override;
    TQueryStatement(const TQueryStatement&) = delete;
    TQueryStatement& operator=(const TQueryStatement&) = delete;

    // Compiles the first statement of the text (a script's others are compiled as Execute
    // reaches them). A failed preparation frees what it made.
    void Prepare(std::string_view text);
    // Binds the first statement's markers to the parameters (every marker is NULL first)
    // and runs the statement or the whole script: the last statement's result cursor, or
    // null. ExecutionTime and RowsAffected hold the totals. A script runs from its first
    // statement at every call; scripts are not atomic: a failure at statement k leaves the
    // statements before it done.
    TDataCursor* Execute(int32_t paramCount = 0, const TSqlParamBlock* params = nullptr);
    void SetMaxRowCount(int32_t count);
    // False without a hook.
    bool CallPasswordHook(TDataCursor* cursor);
    // Nothing without a hook.
    void CallProgressHook(uint16_t percent, bool& abort);
    uint16_t GetProgressStep() const noexcept;

    uint8_t Kind = 0;
    double ExecutionTime = 0;
    bool RequestLive = false;
    // -1, no limit, until set: 0 would give every result no rows.
    int32_t MaxRowCount = -1;
    bool LiveResult = false;
    bool ResultOwnedBySource = false;
    bool SelectAll = false;
    int32_t RowsAffected = 0;
    TStatementProgressHook ProgressHook;
    TStatementInfoHook InfoHook;
    TStatementStatusHook StatusHook;
    TQueriesFreedHook QueriesFreedHook;
    TStatementParsedHook ParsedHook;
    // Every table the statement opens is one of its database's (a server's statement):
    // one with a folder, or in memory, is refused before it is opened.
    bool ConfineTables = false;

    // ---- remote mode (fixed at creation by the database's session) ----
    bool IsRemote() const noexcept { return remote_; }
    // The server's handle of its statement.
    uint32_t RemoteHandle = 0;
    // The database the result table is in: "Remote_Query", or the served database a live
    // result is of.
    std::string RemoteResultName;
    // The client cursor on the server's result, and the database it is opened on; the
    // server frees its side itself.
    TDataDirectory* RemoteResultDatabase = nullptr;
    std::unique_ptr<TDataCursor> RemoteResultCursor;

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
    void PrepareQueries();
    TDataCursor* RunQueries();
    // The remote forms (query_statement_remote.cpp).
    void CreateRemote();
    void FreeRemote() noexcept;
    void PrepareRemote(std::string_view text);
    TDataCursor* ExecuteRemote(int32_t paramCount, const TSqlParamBlock* params);
    // Sends the request built on the session and serves the server's callbacks until the
    // answer comes; the answer's error is raised.
    void SendAndReceive();
    void OpenRemoteResult();
    void CloseRemoteResult() noexcept;
    // The server's transaction state after a statement of that kind, mirrored on the
    // database without a request.
    void MirrorTransaction(uint8_t kind);
    // The items of a statement-information callback: the flags, and for a SELECT from
    // 30900 the result, reopened once the request's answer has come.
    void ReadStatementInfo(TMessageReader& reply);
    friend class TRemoteStatementCallbacks;
    void SetParams(int32_t paramCount, const TSqlParamBlock& params);
    void ClearParams() noexcept;
    // Parses and prepares the statement at the parser's token; frees it when that fails.
    void PrepareNext();

    TDataDirectory* database_;
    TExpressionParser parser_;
    // The text, for running a script again from its start; wiped as the parser's copy is.
    std::string text_;
    bool scriptRan_ = false;
    bool remote_ = false;
    // A script's later SELECT whose result comes with its information callback: the
    // callback's message, read on once the answer is in.
    std::unique_ptr<TMessageReader> pendingResult_;
    // Whether the running execute heard of a script's later statement yet.
    bool infoSeen_ = false;
    // The kind of the text's first statement, which every execute runs first.
    uint8_t preparedKind_ = 0;
};

}  // namespace ostrim
