// The statement on a remote session: a client of the statement the server makes for it.
// The text and the parameters go to the server, which compiles and runs them on its own
// session; the result is read through a client cursor on the server's result cursor,
// which the server frees itself. While a request waits for its answer the server's
// questions (a table password, progress) and reports (a script's next statement, a status)
// are served here, on the caller's thread.
//
// The text is never traced or logged; the request that carries it is wiped once sent.
#include <memory>

#include "data_cursor.h"
#include "data_session.h"
#include "engine_error.h"
#include "query_statement.h"
#include "statement_params.h"

namespace ostrim {

namespace {

constexpr std::string_view kRemoteQueryDatabase = "Remote_Query";

}  // namespace

// The server's callbacks during a statement's request, answered by the statement's hooks.
class TRemoteStatementCallbacks final : public TRemoteCallbackHandler {
  public:
    explicit TRemoteStatementCallbacks(TQueryStatement& statement) : statement_(statement) {}
    bool ServesStatements() const override { return true; }
    uint8_t StatementPassword() override { return statement_.CallPasswordHook(nullptr) ? 1 : 0; }
    // A cursor's question during the statement (none from this project's server) goes to
    // the same hook.
    uint8_t PasswordsWanted() override { return StatementPassword(); }
    void StatementProgress(uint16_t percent, bool& abort) override {
        statement_.CallProgressHook(percent, abort);
    }
    void StatementInfo(TMessageReader& reply) override { statement_.ReadStatementInfo(reply); }
    void StatementStatus(uint16_t status) override {
        const TStatementStatusHook& hook = statement_.StatusHook;
        if (hook.Call) hook.Call(hook.Owner, statement_, status);
    }

  private:
    TQueryStatement& statement_;
};

void TQueryStatement::SendAndReceive() {
    TDataSession& session = database_->Session;
    TRemoteStatementCallbacks callbacks(*this);
    session.SendAndReceive(&callbacks);
    session.CheckReplyError();
}

void TQueryStatement::CreateRemote() {
    TDataSession& session = database_->Session;
    session.CheckConnection();
    session.BeginRequest(REQUEST_CREATESTMT);
    session.AddRequestInteger<uint32_t>(database_->RemoteHandle);
    session.FinishRequest();
    SendAndReceive();
    RemoteHandle = session.Reply().ReadInteger<uint32_t>();
}

void TQueryStatement::FreeRemote() noexcept {
    // Every step runs whatever became of the one before: a server that could not be told
    // must not keep the client's result cursor and database alive.
    if (RemoteHandle != 0) {
        try {
            TDataSession& session = database_->Session;
            session.CheckConnection();
            session.BeginRequest(REQUEST_FREESTMT);
            session.AddRequestInteger<uint32_t>(RemoteHandle);
            session.FinishRequest();
            SendAndReceive();
        } catch (...) {
        }
        RemoteHandle = 0;
    }
    CloseRemoteResult();
    pendingResult_.reset();
}

void TQueryStatement::PrepareRemote(std::string_view text) {
    TDataSession& session = database_->Session;
    if (text.size() > UINT32_MAX) RaiseEngineError(OSTRIM_SQLPARSE, {.Message = "Text too long"});
    Kind = preparedKind_ = 0;
    LiveResult = ResultOwnedBySource = SelectAll = false;
    pendingResult_.reset();
    session.CheckConnection();
    session.BeginRequest(REQUEST_PREPARESTMT);
    session.AddRequestInteger<uint32_t>(RemoteHandle);
    session.AddRequestInteger<uint32_t>(static_cast<uint32_t>(text.size()));
    session.AddRequestItem(text);
    session.AddRequestInteger<uint8_t>(RequestLive ? 1 : 0);
    session.AddRequestInteger<int32_t>(MaxRowCount);
    session.FinishRequest();
    {
        // The text may carry a table password.
        struct TWipeRequest {
            TDataSession& session;
            ~TWipeRequest() { session.Request().Wipe(); }
        } wipe{session};
        SendAndReceive();
    }
    TMessageReader& reply = session.Reply();
    const int64_t version = session.ServerVersion();
    const uint8_t kind = reply.ReadInteger<uint8_t>();
    const bool live = reply.ReadBool();
    const bool owned = reply.ReadBool();
    const bool selectAll = version >= kServerVersion30600 ? reply.ReadBool() : false;
    Kind = preparedKind_ = kind;
    LiveResult = live;
    ResultOwnedBySource = owned;
    SelectAll = selectAll;
    if (version >= kServerVersion30900 && Kind == qkSelect) {
        CloseRemoteResult();
        OpenRemoteResult();
    }
}

TDataCursor* TQueryStatement::ExecuteRemote(int32_t paramCount, const TSqlParamBlock* params) {
    TDataSession& session = database_->Session;
    const int64_t version = session.ServerVersion();
    pendingResult_.reset();
    infoSeen_ = false;
    // A script runs from its first statement again; its later ones are reported as they come.
    Kind = preparedKind_;
    session.CheckConnection();
    if (version < kServerVersion30900) {
        session.BeginRequest(REQUEST_SETSTMTPARAMS);
        session.AddRequestInteger<uint32_t>(RemoteHandle);
        WriteStatementParams(session.Request(), paramCount, params);
        session.FinishRequest();
        SendAndReceive();
    }
    session.BeginRequest(REQUEST_EXECUTESTMT);
    session.AddRequestInteger<uint32_t>(RemoteHandle);
    if (version >= kServerVersion30900) WriteStatementParams(session.Request(), paramCount, params);
    session.AddRequestInteger<uint8_t>(ProgressHook.Call ? 1 : 0);
    session.FinishRequest();
    SendAndReceive();
    TMessageReader& reply = session.Reply();
    ExecutionTime = reply.ReadInteger<double>();
    RowsAffected = reply.ReadInteger<int32_t>();
    if (pendingResult_) {
        // A later SELECT of the script came with its result: adopted now that the answer is
        // in (the adoption asks the server for the result's indexes), and the answer read on.
        const TMessageReader answer = reply;
        reply = *pendingResult_;
        pendingResult_.reset();
        CloseRemoteResult();
        OpenRemoteResult();
        reply = answer;
    }
    TDataCursor* result = nullptr;
    if (Kind == qkSelect) {
        if (version >= kServerVersion30900) {
            if (!RemoteResultCursor)
                RaiseEngineError(OSTRIM_UNCOMPRESS, {.RemoteName = session.RemoteName()});
            RemoteResultCursor->ReadRemoteState();
        } else {
            CloseRemoteResult();
            OpenRemoteResult();
        }
        result = RemoteResultCursor.get();
    }
    MirrorTransaction(Kind);
    return result;
}

void TQueryStatement::OpenRemoteResult() {
    TDataSession& session = database_->Session;
    const int64_t version = session.ServerVersion();
    TMessageReader& reply = session.Reply();
    RemoteResultName = version >= kServerVersion30600 && LiveResult
                           ? reply.ReadText()
                           : std::string(kRemoteQueryDatabase);
    RemoteResultDatabase = &session.OpenDataDirectory(RemoteResultName, "", true);
    try {
        auto cursor = std::make_unique<TDataCursor>(*RemoteResultDatabase, true);
        cursor->ReadRemoteOpenParams();
        cursor->Open(true);
        if (version >= kServerVersion30600) {
            if (LiveResult && !SelectAll)
                cursor->ReadRemoteFieldDefs();
            else if (LiveResult)
                cursor->RefreshFieldDefs();
        } else if (LiveResult) {
            cursor->ReadRemoteFieldDefs();
        }
        RemoteResultCursor = std::move(cursor);
    } catch (...) {
        CloseRemoteResult();
        throw;
    }
}

void TQueryStatement::CloseRemoteResult() noexcept {
    if (RemoteResultCursor) {
        try {
            RemoteResultCursor->Close();
        } catch (...) {
        }
        RemoteResultCursor.reset();
    }
    if (RemoteResultDatabase) {
        try {
            database_->Session.CloseDataDirectory(RemoteResultDatabase, true);
        } catch (...) {
        }
        RemoteResultDatabase = nullptr;
    }
}

void TQueryStatement::MirrorTransaction(uint8_t kind) {
    TDataDirectory& database = *database_;
    if (kind == qkStartTransaction && !database.InTransaction)
        database.StartTransaction(true);
    else if (kind == qkRollback && database.InTransaction)
        database.Rollback(true);
    else if (kind == qkCommit && database.InTransaction)
        database.Commit(true, false, true);
}

void TQueryStatement::ReadStatementInfo(TMessageReader& reply) {
    const int64_t version = database_->Session.ServerVersion();
    // The script's first statement has run by now: its transaction is mirrored here, as no
    // other report names it.
    if (!infoSeen_) {
        infoSeen_ = true;
        MirrorTransaction(Kind);
    }
    Kind = reply.ReadInteger<uint8_t>();
    LiveResult = reply.ReadBool();
    ResultOwnedBySource = reply.ReadBool();
    if (version >= kServerVersion30600) SelectAll = reply.ReadBool();
    // Only the script's last SELECT is its result; a statement after it frees it (the
    // server's cursor of it is gone by then).
    if (version >= kServerVersion30900 && Kind == qkSelect)
        pendingResult_ = std::make_unique<TMessageReader>(reply);
    else
        pendingResult_.reset();
    MirrorTransaction(Kind);
}

}  // namespace ostrim
