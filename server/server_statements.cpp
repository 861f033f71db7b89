/*
 * Serves a session's SQL statement requests by keeping a map from handle to entry, each entry
 * pairing an engine statement with the state its hooks need. A request enters through Serve, which
 * finds the entry, marks it as being served and passes it to the create, prepare or execute step;
 * the hooks installed at creation read that mark to reach the client during the call. A SELECT's
 * result cursor is registered in the session's cursor table, and its handle in the entry links the
 * two. A prepare must come before an execute, and the client's version decides which of the two
 * replies carries the result.
 */
#include "server_statements.h"

#include <sodium.h>

#include <string>

#include "cursor_server_side.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_query.h"
#include "engine_error.h"
#include "path_utils.h"
#include "server_cursors.h"
#include "server_session.h"
#include "source_table.h"
#include "statement_confinement.h"
#include "statement_params.h"

namespace noteweald::server {

using namespace ostrim;

namespace {

[[noreturn]] void RefuseItems(std::string_view what) {
    RaiseEngineError(OSTRIM_UNCOMPRESS, {.Message = ShortString(what)});
}

// sodium_memzero is used because a plain memset before clear() could be optimised away; clear()
// itself only resets the length and leaves the bytes in the buffer.
void WipeText(std::string& text) noexcept {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace

TServerStatements::~TServerStatements() {
    FreeAll();
}

void TServerStatements::FreeStatementsOf(const TDataDirectory& database) noexcept {
    for (auto it = statements_.begin(); it != statements_.end();) {
        // The match is by address, so two directories of the same name stay distinct. erase
        // returns the next iterator, which is why only the other branch advances.
        if (it->second->Statement->Database() == &database)
            it = statements_.erase(it);
        else
            ++it;
    }
}

void TServerStatements::FreeAll() noexcept {
    statements_.clear();
}

// Raises rather than returning null, so a caller always gets an entry that no request is running.
TServerStatements::TEntry& TServerStatements::Find(uint32_t handle) {
    const auto it = statements_.find(handle);
    if (it == statements_.end())
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST, {.Message = "no statement of that handle"});
    TEntry& entry = *it->second;
    // A statement waiting for a callback's answer is in the middle of its run: the
    // requests the client sends meanwhile may not prepare, run or free it.
    if (entry.Serving)
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST,
                         {.Message = "the statement is in use by a request that waits for a "
                                     "callback's answer"});
    return entry;
}

// Every request but the create begins with the handle, so it is read here and the steps read on
// from the item after it.
void TServerStatements::Serve(uint16_t code, TMessageReader& items, TMessageWriter& reply,
                              const TStatementRequestContext& context) {
    if (code == REQUEST_CREATESTMT) return Create(items, reply, context);
    const uint32_t handle = items.ReadInteger<uint32_t>();
    TEntry& entry = Find(handle);
    // Freed before the guard below exists: its destructor would otherwise write into the erased
    // entry.
    if (code == REQUEST_FREESTMT) {
        statements_.erase(handle);
        return;
    }
    // Clears the mark on every way out, a raised error included. Left set, it would make Find
    // refuse the handle from then on and would point to a context whose request has ended.
    struct TServing {
        TEntry& entry;
        ~TServing() { entry.Serving = nullptr; }
    } serving{entry};
    entry.Serving = &context;
    if (code == REQUEST_PREPARESTMT) return Prepare(entry, items, reply, context);
    // Kept in the entry for a later execute by a client below 30900; newer clients send their
    // parameters with the execute itself.
    if (code == REQUEST_SETSTMTPARAMS) {
        entry.ParamCount = ReadStatementParams(items, entry.Params);
        return;
    }
    Execute(entry, items, reply, context);
}

void TServerStatements::Create(TMessageReader& items, TMessageWriter& reply,
                               const TStatementRequestContext& context) {
    TDataDirectory* database = context.Session.FindDatabase(items.ReadInteger<uint32_t>());
    if (!database) RaiseEngineError(OSTRIM_REMOTEINVDB);
    // The limit counts this session's statements over all its databases: with 64 allowed and 64
    // open, the next create is refused.
    if (statements_.size() >= context.MaxOpenStatements)
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST,
                         {.DatabaseName = database->Name, .Message = "too many open statements"});
    // Counting up, never back: a stale handle finds nothing rather than another statement.
    if (nextHandle_ == 0) RaiseEngineError(OSTRIM_REMOTEINVREQUEST);
    // On the heap because the hooks keep the entry's address: moving the pointer into the map
    // leaves the entry where it is.
    auto entry = std::make_unique<TEntry>();
    entry->Cursors = &context.Session.Cursors();
    entry->Statement = std::make_unique<TQueryStatement>(database);
    entry->Statement->ConfineTables = true;
    InstallHooks(*entry);
    // After 4294967295 is given out the counter wraps to 0, and the check above then refuses every
    // further create, so 0 is never a valid handle.
    const uint32_t handle = nextHandle_++;
    statements_[handle] = std::move(entry);
    reply.AddInteger<uint32_t>(handle);
}

// Each hook is an owner pointer with a captureless function, so all state passes through the
// entry, which must stay at its address as long as the statement can call them.
void TServerStatements::InstallHooks(TEntry& entry) {
    TQueryStatement& statement = *entry.Statement;
    statement.QueriesFreedHook = {&entry, [](void* owner) noexcept {
                                      TEntry& e = *static_cast<TEntry*>(owner);
                                      if (e.ResultHandle == 0) return;
                                      e.Cursors->RemoveQueryResult(e.ResultHandle);
                                      // With the handle back at 0, the next result is registered
                                      // anew instead of being served under a removed handle.
                                      e.ResultHandle = 0;
                                  }};
    // A script's later statements are news to the client, which mirrors the transaction
    // the statements before them left: each is reported once parsed (before it is
    // prepared or run, so that a failure there still tells of the ones that ran), a
    // SELECT once prepared, with its result.
    statement.ParsedHook = {&entry, [](void* owner, TQueryStatement& s) {
                                // Comes before the early returns, so it also covers the parse of a
                                // prepare and the skipped first statement of a repeated script.
                                CheckStatementConfinement(s);
                                TEntry& e = *static_cast<TEntry*>(owner);
                                if (!e.Serving || !e.Executing) return;
                                // The first statement again, as an execute compiles it.
                                if (e.SkipNextParse) {
                                    e.SkipNextParse = false;
                                    return;
                                }
                                e.ScriptRan = true;
                                const uint8_t kind = s.MainQuery()->Kind;
                                if (kind == qkSelect)
                                    e.SelectToReport = true;
                                else
                                    ReportStatement(e, kind, false, false, false);
                            }};
    // The open looks in the session's passwords again when the client answers 1: its hook
    // may have sent one (ADDPASSWORD) while the server waited.
    statement.PasswordHook = {&entry, [](void* owner, TDataCursor*) -> uint8_t {
                                  TEntry& e = *static_cast<TEntry*>(owner);
                                  if (!e.Serving) return 0;
                                  return e.Serving->CallClient(kCallbackStatementPassword, {},
                                                               1)[0];
                              }};
    statement.InfoHook = {&entry, [](void* owner, TQueryStatement&, uint8_t kind, bool live,
                                     bool owned, bool selectAll) {
                              TEntry& e = *static_cast<TEntry*>(owner);
                              if (!e.SelectToReport) return;
                              // Cleared before the report, so that if the report itself raises,
                              // the handler in Execute doesn't send a second one.
                              e.SelectToReport = false;
                              ReportStatement(e, kind, live, owned, selectAll);
                          }};
}

// Needs Serving to be set: the parse hook checks it, and SelectToReport is raised only after that
// check.
void TServerStatements::ReportStatement(TEntry& e, uint8_t kind, bool live, bool owned,
                                        bool selectAll) {
    const int64_t version = e.Serving->ServerVersion;
    e.Serving->CallClient(
        kCallbackStatementInfo,
        [&](TMessageWriter& w) {
            w.AddInteger<uint8_t>(kind);
            w.AddBool(live);
            w.AddBool(owned);
            if (version >= kServerVersion30600) w.AddBool(selectAll);
            if (version >= kServerVersion30900 && kind == qkSelect) {
                AddResultItems(e, w, version);
                // The client now knows this handle while the script still runs, so the result is
                // held like the one Execute starts with; the count tells TRun how many holds to
                // release.
                e.Cursors->HoldQueryResult(e.ResultHandle);
                ++e.ResultHolds;
            }
        },
        0);
}

void TServerStatements::AddResultItems(TEntry& entry, TMessageWriter& reply, int64_t version) {
    TQueryStatement& statement = *entry.Statement;
    TDataQuery* main = statement.MainQuery();
    TDataCursor* cursor = main ? main->ResultCursor : nullptr;
    if (!cursor)
        RaiseEngineError(OSTRIM_SQLPARSE,
                         {.Message = "This SELECT needs a result table, which cannot be made yet"});
    // Registered once and reused until QueriesFreedHook resets the handle, so a prepare followed
    // by an execute doesn't enter the same cursor twice.
    if (entry.ResultHandle == 0) entry.ResultHandle = entry.Cursors->AddQueryResult(*cursor);
    // The served name, never the folder: the client opens its side of it by that name.
    if (version >= kServerVersion30600 && statement.LiveResult)
        reply.AddItem(ShortString(statement.Database()->Name));
    entry.Cursors->AddQueryResultOpen(entry.ResultHandle, reply, version);
    // From 30600 on, a live result with SelectAll goes without field definitions; an older client,
    // which is never sent SelectAll, gets them for any live result.
    const bool definitions = version >= kServerVersion30600
                                 ? statement.LiveResult && !statement.SelectAll
                                 : statement.LiveResult;
    if (definitions) TCursorServerSide::AddFieldDefItems(*cursor, reply, version);
}

void TServerStatements::Prepare(TEntry& entry, TMessageReader& items, TMessageWriter& reply,
                                const TStatementRequestContext& context) {
    TQueryStatement& statement = *entry.Statement;
    const uint32_t length = items.ReadInteger<uint32_t>();
    const std::span<const uint8_t> bytes = items.ReadItem();
    // The length travels twice, as a number and as the item's own size, and the two must agree
    // before the text is used.
    if (bytes.size() != length) RefuseItems("a statement text whose length differs");
    if (length > context.MaxTextBytes) RefuseItems("a statement text past the message cap");
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Wipes this copy of the text even when the prepare raises.
    struct TWipe {
        std::string& text;
        ~TWipe() { WipeText(text); }
    } wipe{text};
    const bool requestLive = items.ReadBool();
    const int32_t maxRowCount = items.ReadInteger<int32_t>();
    statement.RequestLive = requestLive;
    statement.SetMaxRowCount(maxRowCount);
    entry.ScriptRan = false;
    // With Executing false the parse hook only checks confinement: the first statement is answered
    // by this reply, not by a callback.
    entry.Executing = false;
    statement.Prepare(text);
    const int64_t version = context.ServerVersion;
    reply.AddInteger<uint8_t>(statement.Kind);
    reply.AddBool(statement.LiveResult);
    reply.AddBool(statement.ResultOwnedBySource);
    if (version >= kServerVersion30600) reply.AddBool(statement.SelectAll);
    if (version >= kServerVersion30900 && statement.Kind == qkSelect)
        AddResultItems(entry, reply, version);
}

void TServerStatements::Execute(TEntry& entry, TMessageReader& items, TMessageWriter& reply,
                                const TStatementRequestContext& context) {
    TQueryStatement& statement = *entry.Statement;
    const int64_t version = context.ServerVersion;
    TSqlParamBlock params;
    int32_t paramCount = 0;
    // The stored parameters are copied, so they remain bound for an older client that executes
    // again without sending them.
    if (version >= kServerVersion30900) {
        paramCount = ReadStatementParams(items, params);
    } else {
        params = entry.Params;
        paramCount = entry.ParamCount;
    }
    const bool progressWanted = items.ReadBool();
    TServerCursors& cursors = *entry.Cursors;
    // The result the client may hold stays out of its reach while the statement runs.
    if (entry.ResultHandle != 0) {
        cursors.HoldQueryResult(entry.ResultHandle);
        ++entry.ResultHolds;
    }
    // Releases every hold of the run, those added by reports included, and drops the progress hook
    // so that a later execute that doesn't want progress sends none. It runs after the reply is
    // filled, on failure too.
    struct TRun {
        TEntry& entry;
        TServerCursors& cursors;
        ~TRun() {
            for (; entry.ResultHolds > 0; --entry.ResultHolds) cursors.ReleaseQueryResult();
            entry.Executing = false;
            entry.Statement->ProgressHook = {};
        }
    } run{entry, cursors};
    entry.Executing = true;
    // For a script "A; B", the prepare parses A unreported and the first execute reports B and
    // sets ScriptRan. The second execute parses A again, which this flag skips, and then reports
    // B.
    entry.SkipNextParse = entry.ScriptRan;
    entry.SelectToReport = false;
    if (progressWanted)
        statement.ProgressHook = {&entry,
                                  [](void* owner, TQueryStatement&, uint16_t percent, bool& abort) {
                                      TEntry& e = *static_cast<TEntry*>(owner);
                                      if (!e.Serving) return;
                                      const std::vector<uint8_t> answer = e.Serving->CallClient(
                                          kCallbackStatementProgress,
                                          [&](TMessageWriter& w) {
                                              w.AddInteger<uint16_t>(percent);
                                              w.AddBool(abort);
                                          },
                                          1);
                                      // The client is sent the current abort value and its answer
                                      // replaces it; any nonzero byte stops the run.
                                      abort = answer.at(0) != 0;
                                  }};
    try {
        statement.Execute(paramCount, &params);
    } catch (const EOSTRIMEngineError&) {
        // A later SELECT that failed before it was reported is reported as no statement:
        // the client still learns that the ones before it ran.
        if (entry.SelectToReport) {
            entry.SelectToReport = false;
            ReportStatement(entry, qkNone, false, false, false);
        }
        throw;
    }
    reply.AddInteger<double>(statement.ExecutionTime);
    reply.AddInteger<int32_t>(statement.RowsAffected);
    // For anything but a SELECT the reply ends after the time and the row count.
    if (statement.Kind != qkSelect) return;
    // A client from 30900 on already received the result with the prepare or a report, so only its
    // state follows; an older one gets the whole result here for the first time.
    if (version >= kServerVersion30900) {
        if (entry.ResultHandle == 0)
            RaiseEngineError(OSTRIM_SQLPARSE, {.Message = "The SELECT has no result"});
        cursors.AddQueryResultState(entry.ResultHandle, reply);
    } else {
        AddResultItems(entry, reply, version);
    }
}

}  // namespace noteweald::server
