#include "server_connection.h"

#include <sodium.h>
#include <sys/socket.h>

#include <new>

#include "database_server.h"
#include "engine_error.h"
#include "engine_version.h"
#include "os_file_layer.h"
#include "password_input.h"

namespace noteweald::server {

using ostrim::EOSTRIMEngineError;
using ostrim::RaiseEngineError;

namespace {

constexpr uint16_t kRequestLogin = 1;
constexpr uint16_t kRequestLogout = 2;
constexpr uint16_t kRequestSessionParams = 3;
constexpr uint16_t kRequestGetTableNames = 4;
constexpr uint16_t kRequestOpenDataDir = 5;
constexpr uint16_t kRequestCloseDataDir = 6;
constexpr uint16_t kRequestAddPassword = 7;
constexpr uint16_t kRequestDelPassword = 8;
constexpr uint16_t kRequestDelAllPasswords = 9;
constexpr uint16_t kRequestStartTxn = 11;
constexpr uint16_t kRequestCommitTxn = 12;
constexpr uint16_t kRequestRollbackTxn = 13;
constexpr uint16_t kRequestTableExists = 46;

// A login may be refused this often; the session ends with the last refusal.
constexpr int kMaxRefusedLogins = 3;
// Texts the client keeps as short strings.
constexpr size_t kShortText = 255;

// Requests that carry a secret: their bytes are wiped once handled.
constexpr bool CarriesSecret(uint16_t code) noexcept {
    return code == kRequestLogin || code == kRequestAddPassword || code == kRequestDelPassword;
}

// A table name that holds a path (or a character no file name of a database has) could
// reach a file outside the served folder.
bool IsPlainTableName(std::string_view name) noexcept {
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < ' ') return false;
    return true;
}

}  // namespace

TClientConnection::TClientConnection(TDatabaseServer& server, TSocket socket,
                                     std::string peerAddress, bool refuse)
    : server_(server),
      socket_(std::move(socket)),
      peerAddress_(std::move(peerAddress)),
      refuse_(refuse) {}

void TClientConnection::Drop() noexcept {
    ::shutdown(socket_.Fd(), SHUT_RDWR);
}

void TClientConnection::Log(const std::string& line) {
    std::string text = peerAddress_;
    if (session_ && session_->LoggedIn()) text += " (" + session_->User() + ")";
    server_.Log().Write(text + ": " + line);
}

bool TClientConnection::InternetTransport() const noexcept {
    return session_ && !session_->Identity().LANTransport;
}

void TClientConnection::Run() noexcept {
    try {
        Serve();
    } catch (const std::exception& e) {
        try {
            Log(std::string("connection ended by a failure: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    if (session_ && !ended_) server_.Sessions().Detach(session_);
    session_.reset();
    Drop();
}

void TClientConnection::Serve() {
    const TServerLimits& limits = server_.Config().Limits;
    for (;;) {
        TRequest request;
        std::string problem;
        const TFrameResult read = ReadRequest(socket_, server_.StopSignal(), limits,
                                              InternetTransport(), request, problem);
        if (read == TFrameResult::Closed || read == TFrameResult::Woken) return;
        if (read == TFrameResult::BadFrame) {
            Log("bad message (" + problem + "), connection closed");
            return;
        }
        TReply reply;
        if (refuse_) {
            Log("refused: the connection limit is reached");
            TAfter after = TAfter::Close;
            ReplyError(request.Code, ostrim::OSTRIM_REMOTEMAXCONNECT, after);
            return;
        }
        bool sendReply = true;
        uint16_t replyCode = 0;
        TAfter after = TAfter::Continue;
        try {
            after = Dispatch(request, reply, sendReply);
            if (!sendReply && after == TAfter::Close) return;
        } catch (const EOSTRIMEngineError& e) {
            replyCode = e.ErrorCode();
            reply.Clear();
            AddErrorTexts(reply, e);
            if (replyCode == ostrim::OSTRIM_REMOTEINVLOGIN && session_ &&
                session_->RefusedLogins() >= kMaxRefusedLogins) {
                server_.Sessions().Remove(session_);
                ended_ = true;
                after = TAfter::Close;
            }
        } catch (const std::bad_alloc&) {
            replyCode = ostrim::OSTRIM_OSENOMEM;
            reply.Clear();
            for (int i = 0; i < 6; ++i) reply.AddText("");
        }
        if (CarriesSecret(request.Code) && !request.Payload.empty())
            sodium_memzero(request.Payload.data(), request.Payload.size());
        if (!sendReply) continue;
        if (SendReply(request.Code, replyCode, reply) == TAfter::Close) return;
        if (after == TAfter::Close) return;
    }
}

void TClientConnection::ReplyError(uint16_t requestCode, uint16_t code, TAfter& after) {
    TReply reply;
    for (int i = 0; i < 6; ++i) reply.AddText("");
    if (SendReply(requestCode, code, reply) == TAfter::Close) after = TAfter::Close;
}

TClientConnection::TAfter TClientConnection::SendReply(uint16_t requestCode, uint16_t replyCode,
                                                       const TReply& reply) {
    const std::vector<uint8_t> message =
        reply.Message(replyCode, InternetTransport() && !TravelsPlain(requestCode));
    if (server_.TakeFault(requestCode)) {
        const TServerFaults& faults = server_.Config().Faults;
        if (faults.DelayMilliseconds > 0) ostrim::OSFileLayer().Sleep(faults.DelayMilliseconds);
        if (faults.CloseBeforeReply) {
            Log("fault injected: closed before the reply");
            return TAfter::Close;
        }
        if (faults.DropAfterBytes >= 0) {
            const size_t count =
                std::min(message.size(), static_cast<size_t>(faults.DropAfterBytes));
            WriteAll(socket_, message.data(), count);
            Log("fault injected: dropped after " + std::to_string(count) + " bytes");
            return TAfter::Close;
        }
    }
    return WriteAll(socket_, message.data(), message.size()) == TIoResult::Done ? TAfter::Continue
                                                                                : TAfter::Close;
}

void TClientConnection::AddErrorTexts(TReply& reply, const EOSTRIMEngineError& error) const {
    // The engine names a database by its folder; the client knows only the served name,
    // and the server's folders are none of its business.
    std::string database = error.DatabaseName();
    std::string table = error.TableName();
    for (const TServedDatabase& served : server_.Config().Databases) {
        const std::string bare = served.Folder.substr(0, served.Folder.size() - 1);
        if (database == served.Folder || database == bare) database = served.Name;
        if (table.compare(0, served.Folder.size(), served.Folder) == 0)
            table.erase(0, served.Folder.size());
    }
    reply.AddText(ostrim::ShortString(error.UserName()));
    reply.AddText(ostrim::ShortString(database));
    reply.AddText(ostrim::ShortString(table));
    reply.AddText(ostrim::ShortString(error.FieldName()));
    reply.AddText(ostrim::ShortString(error.IndexName()));
    reply.AddText(ostrim::ShortString(error.ErrorMessage()));
}

TClientConnection::TAfter TClientConnection::Dispatch(const TRequest& request, TReply& reply,
                                                      bool& sendReply) {
    TRequestItems items(request.Payload);
    const uint16_t code = request.Code;
    if (code == kRequestConnectParams) return ConnectParams(items, reply);
    if (code == kRequestReconnect) return Reconnect(items);
    if (!session_) RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST);
    if (code == kRequestLogout) {
        Log("logged out");
        server_.Sessions().Remove(session_);
        ended_ = true;
        sendReply = false;
        return TAfter::Close;
    }
    if (code == kRequestLogin) return Login(items);
    if (!session_->LoggedIn()) RaiseEngineError(ostrim::OSTRIM_REMOTENOTAUTH);
    switch (code) {
        case kRequestSessionParams:
            SessionParams(items);
            break;
        case kRequestAddPassword:
        case kRequestDelPassword:
        case kRequestDelAllPasswords:
            Passwords(code, items);
            break;
        case kRequestOpenDataDir:
            OpenDatabase(items, reply);
            break;
        case kRequestCloseDataDir:
            CloseDatabase(items);
            break;
        case kRequestGetTableNames:
            TableNames(items, reply);
            break;
        case kRequestTableExists:
            TableExists(items, reply);
            break;
        case kRequestStartTxn:
        case kRequestCommitTxn:
        case kRequestRollbackTxn:
            Transaction(code, items);
            break;
        default:
            // Not served (yet): a coded refusal the client reports, never a silent drop.
            RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST,
                             {.Message = ostrim::GetRequestCodeName(code)});
    }
    return TAfter::Continue;
}

// ---- connection and login -------------------------------------------------------------------

TClientConnection::TAfter TClientConnection::ConnectParams(TRequestItems& items, TReply& reply) {
    if (session_) RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST);
    const int64_t version = items.I64();
    const bool lan = items.Flag();
    const std::string identity = items.Text(kShortText);
    items.U32();  // the client's thread: nothing of the session depends on it
    // The server speaks the current forms of the requests only.
    if (version != ostrim::kEngineVersion) RaiseEngineError(ostrim::OSTRIM_REMOTEVERSION);
    session_ = server_.Sessions().Create({peerAddress_, identity, lan}, [this] { Drop(); });
    Log(std::string("connected (") + (lan ? "LAN" : "Internet") + " transport)");
    reply.AddU32(session_->Id());
    reply.AddI64(ostrim::kEngineVersion);
    return TAfter::Continue;
}

TClientConnection::TAfter TClientConnection::Reconnect(TRequestItems& items) {
    if (session_) RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST);
    const int64_t version = items.I64();
    const uint32_t id = items.U32();
    const bool lan = items.Flag();
    const std::string identity = items.Text(kShortText);
    items.U32();
    if (version != ostrim::kEngineVersion) RaiseEngineError(ostrim::OSTRIM_REMOTEVERSION);
    session_ = server_.Sessions().Reattach(id, {peerAddress_, identity, lan}, [this] { Drop(); });
    if (!session_) {
        Log("re-connection refused: no such session for this client");
        RaiseEngineError(ostrim::OSTRIM_REMOTEINVLOGIN);
    }
    Log("re-connected");
    return TAfter::Continue;
}

TClientConnection::TAfter TClientConnection::Login(TRequestItems& items) {
    // Over-long texts are read whole so that they can be refused as a wrong login.
    std::string user = items.Text(64 * 1024);
    std::string password = items.Text(64 * 1024);
    const bool valid = user.size() <= kShortText && password.size() <= kShortText &&
                       server_.Users().Verify(user, password);
    WipeSecret(password);
    if (valid) {
        session_->SetLoggedIn(user);
        Log("logged in");
        return TAfter::Continue;
    }
    const int refused = session_->CountRefusedLogin();
    server_.Log().Write(peerAddress_ + ": login refused for the user '" +
                        std::string(ostrim::ShortString(user)) + "' (" + std::to_string(refused) +
                        " of " + std::to_string(kMaxRefusedLogins) + ")");
    RaiseEngineError(ostrim::OSTRIM_REMOTEINVLOGIN, {.UserName = ostrim::ShortString(user)});
}

void TClientConnection::SessionParams(TRequestItems& items) {
    const size_t count = items.CountRemaining();
    // Clients for servers before 30400 leave the lock protocol out.
    if (count != 5 && count != 6) RaiseEngineError(ostrim::OSTRIM_UNCOMPRESS);
    ostrim::TDataSession& engine = session_->Engine();
    const bool forceFlush = items.Flag();
    const bool strict = items.Flag();
    const uint8_t retries = items.U8();
    const uint16_t wait = items.U16();
    uint8_t protocol = ostrim::lpPessimistic;
    if (count == 6) protocol = items.U8();
    const uint16_t steps = items.U16();
    if (protocol > ostrim::lpOptimistic) RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST);
    engine.SetForceBufferFlush(forceFlush);
    engine.SetStrictChangeDetection(strict);
    engine.SetLockRetryCount(retries);
    engine.SetLockWaitTime(wait);
    engine.SetLockProtocol(static_cast<ostrim::TLockProtocol>(protocol));
    engine.SetProgressSteps(steps);
}

void TClientConnection::Passwords(uint16_t code, TRequestItems& items) {
    ostrim::TDataSession& engine = session_->Engine();
    if (code == kRequestDelAllPasswords) {
        engine.RemoveAllPasswords();
        return;
    }
    std::string password = items.Text(kShortText);
    if (code == kRequestAddPassword)
        engine.AddPassword(password);
    else
        engine.RemovePassword(password);
    WipeSecret(password);
}

// ---- databases ------------------------------------------------------------------------------

ostrim::TDataDirectory& TClientConnection::DatabaseOf(uint32_t handle) {
    ostrim::TDataDirectory* database = session_->FindDatabase(handle);
    if (!database) RaiseEngineError(ostrim::OSTRIM_REMOTEINVDB);
    return *database;
}

void TClientConnection::OpenDatabase(TRequestItems& items, TReply& reply) {
    const std::string name = items.Text(kShortText);
    const TServedDatabase* served = server_.Config().FindDatabase(name);
    if (!served) {
        Log("refused to open the database '" + name + "': not served");
        RaiseEngineError(ostrim::OSTRIM_REMOTENODB, {.DatabaseName = name});
    }
    ostrim::TDataDirectory& database =
        session_->Engine().OpenDataDirectory(served->Name, served->Folder);
    reply.AddU32(session_->AddDatabase(database));
}

void TClientConnection::CloseDatabase(TRequestItems& items) {
    if (!session_->CloseDatabase(items.U32())) RaiseEngineError(ostrim::OSTRIM_REMOTEINVDB);
}

void TClientConnection::TableNames(TRequestItems& items, TReply& reply) {
    ostrim::TDataDirectory& database = DatabaseOf(items.U32());
    std::vector<std::string> names;
    database.GetTableNames(names);
    reply.AddU32(static_cast<uint32_t>(names.size()));
    for (const std::string& name : names) reply.AddText(ostrim::ShortString(name));
}

void TClientConnection::TableExists(TRequestItems& items, TReply& reply) {
    ostrim::TDataDirectory& database = DatabaseOf(items.U32());
    const std::string name = items.Text(kShortText);
    const bool inMemory = items.Flag();
    if (!IsPlainTableName(name)) {
        Log("refused the table name '" + name + "': it holds a path");
        RaiseEngineError(ostrim::OSTRIM_OSEACCES,
                         {.DatabaseName = database.Name, .TableName = name});
    }
    reply.AddU8(database.TableExists(name, inMemory) ? 1 : 0);
}

void TClientConnection::Transaction(uint16_t code, TRequestItems& items) {
    ostrim::TDataDirectory& database = DatabaseOf(items.U32());
    if (code == kRequestStartTxn) {
        database.StartTransaction(false);
    } else if (code == kRequestCommitTxn) {
        const bool endTransaction = items.Flag();
        const bool forceFlush = items.Flag();
        database.Commit(endTransaction, forceFlush, false);
    } else {
        database.Rollback(false);
    }
}

}  // namespace noteweald::server
