// The SQL statements of a client session: one engine statement on the served database for
// each statement the client made, found by the handle the client was given, and requests
// 76 to 80 served on them. A statement's SELECT result enters the session's cursor table,
// so that the client reads (and, live, edits) it with cursor requests; the statement keeps
// owning it and takes it out of the table before it frees it.
//
// While a statement runs, its hooks ask the client (a table password, progress) and wait
// for the answer, serving the client's other requests meanwhile; a script's later
// statements are reported to the client as they come.
//
// Confinement: a statement names tables of the served database only. A table reference
// with a folder is refused (11013), an in-memory one too (11288), before anything is
// opened, created or deleted. The text is never logged.
//
// Thread contract: used by the one connection the session is attached to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "query_statement.h"
#include "remote_protocol.h"

namespace noteweald::server {

class TServerCursors;
class TServerSession;

// What the statement requests need of the connection that serves them.
struct TStatementRequestContext {
    TServerSession& Session;
    // Sends a callback of that type with what addItems adds; with answerCount 0 the
    // client answers nothing, else its answer bytes, taken while its other requests are
    // served.
    std::function<std::vector<uint8_t>(uint16_t type,
                                       const std::function<void(ostrim::TMessageWriter&)>& addItems,
                                       size_t answerCount)>
        CallClient;
    int64_t ServerVersion = 0;
    uint32_t MaxOpenStatements = 64;
    uint32_t MaxTextBytes = 0;
};

class TServerStatements {
  public:
    TServerStatements() = default;
    ~TServerStatements();
    TServerStatements(const TServerStatements&) = delete;
    TServerStatements& operator=(const TServerStatements&) = delete;

    static bool Serves(uint16_t code) noexcept {
        return code >= ostrim::REQUEST_CREATESTMT && code <= ostrim::REQUEST_FREESTMT;
    }
    // Reads the request's items and fills the reply; failures raise.
    void Serve(uint16_t code, ostrim::TMessageReader& items, ostrim::TMessageWriter& reply,
               const TStatementRequestContext& context);

    size_t Count() const noexcept { return statements_.size(); }
    // Frees the statements of one database (it is about to go), or all of them; before
    // the cursor table and the databases go.
    void FreeStatementsOf(const ostrim::TDataDirectory& database) noexcept;
    void FreeAll() noexcept;

  private:
    struct TEntry {
        std::unique_ptr<ostrim::TQueryStatement> Statement;
        TServerCursors* Cursors = nullptr;
        // The result cursor's handle in the cursor table, 0 while none is there.
        uint32_t ResultHandle = 0;
        // The parameters an older client bound before its execute.
        ostrim::TSqlParamBlock Params;
        int32_t ParamCount = 0;
        // Set while a request runs the statement (it may wait for a callback's answer).
        const TStatementRequestContext* Serving = nullptr;
        bool Executing = false;
        // The statement ran as a script: the next execute compiles its first statement
        // again, which is no news to the client.
        bool ScriptRan = false;
        bool SkipNextParse = false;
        // A script's later SELECT was parsed; it is reported once prepared.
        bool SelectToReport = false;
        size_t ResultHolds = 0;
    };

    TEntry& Find(uint32_t handle);
    void Create(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply,
                const TStatementRequestContext& context);
    void Prepare(TEntry& entry, ostrim::TMessageReader& items, ostrim::TMessageWriter& reply,
                 const TStatementRequestContext& context);
    void Execute(TEntry& entry, ostrim::TMessageReader& items, ostrim::TMessageWriter& reply,
                 const TStatementRequestContext& context);
    // The result the client adopts: the served database's name when live, the result
    // cursor's open parameters and open reply, and its field definitions by version.
    static void AddResultItems(TEntry& entry, ostrim::TMessageWriter& reply, int64_t version);
    static void InstallHooks(TEntry& entry);
    // Tells the client of a script's later statement (callback 13), with its result for a
    // SELECT.
    static void ReportStatement(TEntry& entry, uint8_t kind, bool live, bool owned, bool selectAll);

    std::map<uint32_t, std::unique_ptr<TEntry>> statements_;
    uint32_t nextHandle_ = 1;
};

}  // namespace noteweald::server
