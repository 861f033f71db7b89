#include "server_connection.h"

#include <cctype>

#include <dirent.h>
#include <limits.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "database_server.h"
#include "engine_error.h"
#include "engine_version.h"
#include "os_file_layer.h"
#include "password_input.h"
#include "string_utils.h"

namespace noteweald::server {

using ostrim::EOSTRIMEngineError;
using ostrim::RaiseEngineError;

namespace {

using namespace ostrim;  // the request codes

// A login may be refused this often; the session ends with the last refusal.
constexpr int kMaxRefusedLogins = 3;
// What a request may inflate to before a login succeeded: the handshakes and LOGIN fit
// many times over, and nobody unknown gets the server to inflate megabytes for them.
constexpr uint32_t kMaxInflatedBytesBeforeLogin = 64 * 1024;
// Texts the client keeps as short strings.
constexpr size_t kShortText = 255;

// What a client may send while its request waits for a callback's answer: anything but
// what would end or replace the session, or free the database, under the waiting request.
// The waiting cursor itself refuses requests until the answer came (TServerCursors).
constexpr bool ServedDuringCallback(uint16_t code) noexcept {
    return code != REQUEST_CONNECTPARAMS && code != REQUEST_RECONNECT && code != REQUEST_LOGIN &&
           code != REQUEST_LOGOUT && code != REQUEST_CLOSEDATADIR;
}

// The client's lock retries as the server lets them wait: the wait between two tries is
// cut so that all the retries of one lock wait at most maxSeconds, and the table files'
// write and read locks of the twins are tried as often and as far apart as their record
// locks (the engine's own 32767 tries 3 ms apart would hold a request for 98 seconds).
void ApplyLockWaits(ostrim::TDataSession& engine, uint8_t retries, uint16_t wait,
                    uint32_t maxSeconds) {
    const int64_t most = int64_t(maxSeconds) * 1000;
    if (retries > 0 && int64_t(retries) * wait > most) wait = uint16_t(most / retries);
    engine.SetLockRetryCount(retries);
    engine.SetLockWaitTime(wait);
    engine.SetFileLockRetry({.Tries = int32_t(retries) + 1, .WaitMilliseconds = wait});
}

// A table name that holds a path (or a character no file name of a database has) could
// reach a file outside the served folder.
bool IsPlainTableName(std::string_view name) noexcept {
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < ' ') return false;
    return true;
}

// Whether a file of the table (any extension, any letter case: the engine finds a table's
// files without regard to case, and BLOB, index and backup files count as much as the
// data file) is a symbolic link that resolves outside the folder, or to nothing: a
// creation would follow a dangling link out. folder is a real path with a trailing '/'.
bool TableLeadsOutside(const std::string& folder, std::string_view stem) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return false;  // nothing in it to lead anywhere; the open itself fails
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view entryName(entry->d_name);
        if (entryName.size() <= stem.size() || entryName[stem.size()] != '.' ||
            !ostrim::SameTextIgnoringAsciiCase(entryName.substr(0, stem.size()), stem))
            continue;
        const std::string path = folder + std::string(entryName);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        char real[PATH_MAX];
        if (!realpath(path.c_str(), real) || !std::string_view(real).starts_with(folder))
            return true;
    }
    return false;
}

// A text from a client as the log shows it: one line, cut to a short string, so that no
// client can write lines of its own into the log.
std::string Printable(std::string_view text) {
    std::string out(ostrim::ShortString(text));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
    return out;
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
    if (session_ && !ended_) {
        // The edits of a client that is gone end here: its locks would hold every other
        // user off those records until the session expired.
        session_->Cursors().ReleaseEditLocks();
        server_.Sessions().Detach(session_);
    }
    session_.reset();
    Drop();
}

void TClientConnection::Serve() {
    const TServerLimits& limits = server_.Config().Limits;
    const auto loginDeadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(limits.LoginSeconds);
    ostrim::TMessageReader request;
    ostrim::TMessageWriter reply;
    for (;;) {
        const bool loggedIn = session_ && session_->LoggedIn();
        TServerLimits frameLimits = limits;
        if (!loggedIn)
            frameLimits.MaxInflatedBytes =
                std::min(limits.MaxInflatedBytes, kMaxInflatedBytesBeforeLogin);
        std::string problem;
        const TFrameResult read =
            ReadRequest(socket_, server_.StopSignal(), frameLimits, InternetTransport(), request,
                        problem, loggedIn ? TDeadline() : TDeadline(loginDeadline));
        if (read == TFrameResult::TimedOut) {
            Log("closed: no login within " + std::to_string(limits.LoginSeconds) + " seconds");
            return;
        }
        if (read == TFrameResult::Closed || read == TFrameResult::Woken) return;
        if (read == TFrameResult::BadFrame) {
            Log("bad message (" + problem + "), connection closed");
            return;
        }
        if (refuse_) {
            Log("refused: the connection limit is reached");
            ReplyError(request.Code(), ostrim::OSTRIM_REMOTEMAXCONNECT);
            return;
        }
        try {
            if (Answer(request, reply) == TAfter::Close) return;
        } catch (const TConnectionEnded&) {
            return;
        }
    }
}

TClientConnection::TAfter TClientConnection::Answer(ostrim::TMessageReader& request,
                                                    ostrim::TMessageWriter& reply) {
    {
        const uint16_t code = request.Code();
        reply.Begin(ostrim::OSTRIM_NONE);
        bool sendReply = true;
        TAfter after = TAfter::Continue;
        try {
            after = Dispatch(request, reply, sendReply);
        } catch (const EOSTRIMEngineError& e) {
            reply.Begin(e.ErrorCode());
            AddErrorTexts(reply, e);
            if (e.ErrorCode() == ostrim::OSTRIM_REMOTEINVLOGIN && session_ &&
                session_->RefusedLogins() >= kMaxRefusedLogins) {
                Log("the session ends after " + std::to_string(kMaxRefusedLogins) +
                    " refused logins");
                server_.Sessions().Remove(session_);
                ended_ = true;
                after = TAfter::Close;
            } else if (code == REQUEST_RECONNECT) {
                // One guess per connection: a guesser pays a connection (and its slot) for
                // each, on top of the address's count.
                after = TAfter::Close;
            } else if (e.ErrorCode() == ostrim::OSTRIM_REMOTEADDRESSBLOCK) {
                // The client disconnects on this answer; its session goes with it.
                if (session_) {
                    server_.Sessions().Remove(session_);
                    ended_ = true;
                }
                after = TAfter::Close;
            }
        } catch (const std::bad_alloc&) {
            reply.Begin(ostrim::OSTRIM_OSENOMEM);
            for (int i = 0; i < 6; ++i) reply.AddItem("");
        } catch (const std::exception& e) {
            reply.Begin(ostrim::OSTRIM_REMOTEUNKNOWN);
            for (int i = 0; i < 5; ++i) reply.AddItem("");
            reply.AddItem(ostrim::ShortString(e.what()));
        }
        if (ostrim::CarriesSecret(code)) {
            // Not left to the next request's load: a session may idle for hours.
            // The reader owns these bytes; the span is read-only only to its users.
            const std::span<const uint8_t> bytes = request.Bytes();
            sodium_memzero(const_cast<uint8_t*>(bytes.data()), bytes.size());
        }
        if (!sendReply) return after;
        if (SendReply(code, reply) == TAfter::Close) return TAfter::Close;
        return after;
    }
}

uint8_t TClientConnection::AskClient(uint16_t requestCode, uint16_t type,
                                     const std::function<void(ostrim::TMessageWriter&)>& addItems) {
    return CallClient(requestCode, type, addItems, 1)[0];
}

std::vector<uint8_t> TClientConnection::CallClient(
    uint16_t requestCode, uint16_t type,
    const std::function<void(ostrim::TMessageWriter&)>& addItems, size_t answerCount) {
    ostrim::TMessageWriter question;
    question.Begin(ostrim::OSTRIM_REMOTECALLBACK);
    question.AddInteger<uint16_t>(type);
    if (addItems) addItems(question);
    if (SendReply(requestCode, question) == TAfter::Close) throw TConnectionEnded();
    if (answerCount == 0) return {};
    const TServerLimits& limits = server_.Config().Limits;
    ostrim::TMessageReader request;
    ostrim::TMessageWriter reply;
    ++callbackDepth_;
    struct TLeave {
        int& depth;
        ~TLeave() { --depth; }
    } leave{callbackDepth_};
    for (;;) {
        std::string problem;
        const TFrameResult read = ReadRequest(socket_, server_.StopSignal(), limits,
                                              InternetTransport(), request, problem);
        if (read == TFrameResult::BadFrame) Log("bad message (" + problem + "), connection closed");
        if (read != TFrameResult::Ok) throw TConnectionEnded();
        if (request.Code() == REQUEST_CALLBACKRESPONSE) {
            // The answer's bytes; one a client left out is "no".
            std::vector<uint8_t> answer(answerCount, 0);
            for (uint8_t& byte : answer) {
                if (!request.HasItem()) break;
                byte = request.ReadInteger<uint8_t>();
            }
            return answer;
        }
        // The client may send what its hook asked for (a password) before it answers.
        if (Answer(request, reply) == TAfter::Close) throw TConnectionEnded();
    }
}

void TClientConnection::ReplyError(uint16_t requestCode, uint16_t code) {
    ostrim::TMessageWriter reply;
    reply.Begin(code);
    for (int i = 0; i < 6; ++i) reply.AddItem("");
    SendReply(requestCode, reply);
}

TClientConnection::TAfter TClientConnection::SendReply(uint16_t requestCode,
                                                       ostrim::TMessageWriter& reply) {
    reply.Finish(InternetTransport() && !TravelsPlain(requestCode),
                 server_.Config().ReplyCompressionLevel);
    const std::span<const uint8_t> message = reply.Bytes();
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

namespace {

bool NamePart(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

void HideServerFolder(std::string& text, const std::string& folder, const std::string& name) {
    if (folder.empty()) return;
    const std::string bare = folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
    for (size_t at = text.find(bare); at != std::string::npos; at = text.find(bare, at)) {
        size_t end = at + bare.size();
        if (end < text.size() && text[end] == '/') {
            if (end + 1 < text.size() && NamePart(text[end + 1])) {
                text.erase(at, end + 1 - at);
                continue;
            }
            ++end;
        } else if (end < text.size() && NamePart(text[end])) {
            at = end;  // a longer folder of the same beginning
            continue;
        }
        text.replace(at, end - at, name);
        at += name.size();
    }
}

void TClientConnection::AddErrorTexts(ostrim::TMessageWriter& reply,
                                      const EOSTRIMEngineError& error) const {
    // The engine names a database by its folder; the client knows only the served name,
    // and the server's folders are none of its business.
    std::string database = error.DatabaseName();
    std::string table = error.TableName();
    std::string message = error.ErrorMessage();
    for (const TServedDatabase& served : server_.Config().Databases) {
        const std::string bare = served.Folder.substr(0, served.Folder.size() - 1);
        if (database == served.Folder || database == bare) database = served.Name;
        if (table.compare(0, served.Folder.size(), served.Folder) == 0)
            table.erase(0, served.Folder.size());
        HideServerFolder(message, served.Folder, served.Name);
    }
    if (session_) {
        const std::string own = session_->PrivateFolder() + "/";
        if (table.compare(0, own.size(), own) == 0) table.erase(0, own.size());
        HideServerFolder(message, own, "");
    }
    reply.AddItem(ostrim::ShortString(error.UserName()));
    reply.AddItem(ostrim::ShortString(database));
    reply.AddItem(ostrim::ShortString(table));
    reply.AddItem(ostrim::ShortString(error.FieldName()));
    reply.AddItem(ostrim::ShortString(error.IndexName()));
    reply.AddItem(ostrim::ShortString(message));
}

TClientConnection::TAfter TClientConnection::Dispatch(ostrim::TMessageReader& request,
                                                      ostrim::TMessageWriter& reply,
                                                      bool& sendReply) {
    ostrim::TMessageReader& items = request;
    const uint16_t code = request.Code();
    // While the server waits for a callback's answer, the session and its databases stay
    // as the waiting request found them.
    if (callbackDepth_ > 0 && !ServedDuringCallback(code))
        RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST,
                         {.Message = ostrim::GetRequestCodeName(code)});
    if (code == REQUEST_CONNECTPARAMS) return ConnectParams(items, reply);
    if (code == REQUEST_RECONNECT) return Reconnect(items);
    if (!session_) RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST);
    if (code == REQUEST_LOGOUT) {
        Log("logged out");
        server_.Sessions().Remove(session_);
        ended_ = true;
        sendReply = false;
        return TAfter::Close;
    }
    if (code == REQUEST_LOGIN) return Login(items);
    if (!session_->LoggedIn()) RaiseEngineError(ostrim::OSTRIM_REMOTENOTAUTH);
    if (server_.Config().LogRequests)
        Log(std::string("request ") + ostrim::GetRequestCodeName(code));
    if (TServerCursors::Serves(code)) {
        ServeCursorRequest(code, items, reply);
        return TAfter::Continue;
    }
    if (TServerStatements::Serves(code)) {
        ServeStatementRequest(code, items, reply);
        return TAfter::Continue;
    }
    switch (code) {
        case REQUEST_SESSIONPARAMS:
            SessionParams(items);
            break;
        case REQUEST_ADDPASSWORD:
        case REQUEST_DELPASSWORD:
        case REQUEST_DELALLPASSWORDS:
            Passwords(code, items);
            break;
        case REQUEST_OPENDATADIR:
            OpenDatabase(items, reply);
            break;
        case REQUEST_CLOSEDATADIR:
            CloseDatabase(items);
            break;
        case REQUEST_GETTABLENAMES:
            TableNames(items, reply);
            break;
        case REQUEST_TABLEEXISTS:
            TableExists(items, reply);
            break;
        case REQUEST_STARTTXN:
        case REQUEST_COMMITTXN:
        case REQUEST_ROLLBACKTXN:
            Transaction(code, items);
            break;
        default:
            // Not served (yet): a coded refusal the client reports, never a silent drop.
            RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST,
                             {.Message = ostrim::GetRequestCodeName(code)});
    }
    return TAfter::Continue;
}

void TClientConnection::ServeCursorRequest(uint16_t code, ostrim::TMessageReader& items,
                                           ostrim::TMessageWriter& reply) {
    const TCursorRequestContext context{
        .Session = *session_,
        .AskClient = [this, code](uint16_t type) { return AskClient(code, type); },
        .CheckName = [this](ostrim::TDataDirectory& database,
                            const std::string& name) { RefusePathName(database, name); },
        .RefuseInMemory = [this](ostrim::TDataDirectory& database) { RefuseInMemory(database); },
        .AskFilter =
            [this, code](std::span<const uint8_t> record, int32_t recordNumber) {
                return AskClient(code, ostrim::kCallbackFilter, [&](ostrim::TMessageWriter& w) {
                    w.AddItem(record.data(), record.size());
                    w.AddInteger<int32_t>(recordNumber);
                });
            },
        .CallClient =
            [this, code](
                uint16_t type, const std::function<void(ostrim::TMessageWriter&)>& addItems,
                size_t answerCount) { return CallClient(code, type, addItems, answerCount); },
        .ServerVersion = server_.Config().ServerVersion,
    };
    session_->Cursors().Serve(code, items, reply, context);
}

void TClientConnection::ServeStatementRequest(uint16_t code, ostrim::TMessageReader& items,
                                              ostrim::TMessageWriter& reply) {
    const TServerLimits& limits = server_.Config().Limits;
    const TStatementRequestContext context{
        .Session = *session_,
        .CallClient =
            [this, code](
                uint16_t type, const std::function<void(ostrim::TMessageWriter&)>& addItems,
                size_t answerCount) { return CallClient(code, type, addItems, answerCount); },
        .ServerVersion = server_.Config().ServerVersion,
        .MaxOpenStatements = limits.MaxOpenStatements,
        .MaxTextBytes = limits.MaxMessageBytes,
    };
    session_->Statements().Serve(code, items, reply, context);
}

void TClientConnection::RefusePathName(ostrim::TDataDirectory& database, const std::string& name) {
    if (!IsPlainTableName(name)) {
        Log("refused the table name '" + Printable(name) + "': it holds a path");
        RaiseEngineError(ostrim::OSTRIM_OSEACCES,
                         {.DatabaseName = database.Name, .TableName = name});
    }
    // The table's files as the engine will name them: its trimming and extension rules
    // decide which entries of the folder a request can reach.
    const std::string dataFile = database.DataFileName(name);
    const size_t slash = dataFile.rfind('/');
    const std::string_view fileName = std::string_view(dataFile).substr(slash + 1);
    const std::string_view stem = fileName.substr(0, fileName.rfind('.'));
    const TServedDatabase* served = server_.Config().FindDatabase(database.Name);
    if (served && !TableLeadsOutside(served->Folder, stem)) return;
    Log("refused the table '" + Printable(name) + "': a file of it leads out of the folder");
    RaiseEngineError(ostrim::OSTRIM_OSEACCES, {.DatabaseName = database.Name, .TableName = name});
}

void TClientConnection::RefuseInMemory(ostrim::TDataDirectory& database) {
    // The engine's in-memory store is one for the whole process: served, it would let each
    // client see (and later take) the in-memory tables of every other. Remote clients keep
    // their in-memory tables on their own side.
    Log("refused an in-memory table request: in-memory tables are not served");
    RaiseEngineError(ostrim::OSTRIM_REMOTENOTAUTH,
                     {.UserName = session_->User(), .DatabaseName = database.Name});
}

// ---- connection and login -------------------------------------------------------------------

TClientConnection::TAfter TClientConnection::ConnectParams(ostrim::TMessageReader& items,
                                                           ostrim::TMessageWriter& reply) {
    if (session_) RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST);
    const int64_t version = items.ReadInteger<int64_t>();
    const bool lan = items.ReadBool();
    const std::string identity = items.ReadText(kShortText);
    items.ReadInteger<uint32_t>();  // the client's thread: nothing of the session depends on it
    // The server speaks the current forms of the requests only.
    if (version != ostrim::kEngineVersion) RaiseEngineError(ostrim::OSTRIM_REMOTEVERSION);
    RefuseBlockedAddress();
    session_ = server_.Sessions().Create({peerAddress_, identity, lan}, [this] { Drop(); });
    ostrim::TDataSession& engine = session_->Engine();
    engine.SetLockWaitStop(server_.LockWaits());
    ApplyLockWaits(engine, engine.LockRetryCount(), engine.LockWaitTime(),
                   server_.Config().Limits.MaxLockWaitSeconds);
    Log(std::string("connected (") + (lan ? "LAN" : "Internet") + " transport)");
    reply.AddInteger<uint32_t>(session_->Id());
    reply.AddInteger<int64_t>(server_.Config().ServerVersion);
    return TAfter::Continue;
}

TClientConnection::TAfter TClientConnection::Reconnect(ostrim::TMessageReader& items) {
    if (session_) RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST);
    const int64_t version = items.ReadInteger<int64_t>();
    const uint32_t id = items.ReadInteger<uint32_t>();
    const bool lan = items.ReadBool();
    const std::string identity = items.ReadText(kShortText);
    items.ReadInteger<uint32_t>();
    if (version != ostrim::kEngineVersion) RaiseEngineError(ostrim::OSTRIM_REMOTEVERSION);
    RefuseBlockedAddress();
    session_ = server_.Sessions().Reattach(id, {peerAddress_, identity, lan}, [this] { Drop(); });
    if (!session_) {
        // A session id is as good as a password to whoever guesses it: each wrong guess
        // counts against the address as a refused login does.
        Log("re-connection refused: no such session for this client");
        CountRefusal();
        RaiseEngineError(ostrim::OSTRIM_REMOTEINVLOGIN);
    }
    Log("re-connected");
    session_->Engine().SetLockWaitStop(server_.LockWaits());  // the server may have restarted
    return TAfter::Continue;
}

TClientConnection::TAfter TClientConnection::Login(ostrim::TMessageReader& items) {
    // Over-long texts are read whole so that they can be refused as a wrong login.
    std::string user = items.ReadText(64 * 1024);
    std::string password = items.ReadText(64 * 1024);
    // A session opened before the block cannot go on guessing either; no hash is spent.
    if (server_.Addresses().Blocked(peerAddress_)) {
        WipeSecret(password);
        RefuseBlockedAddress();
    }
    bool valid = false;
    if (user.size() <= kShortText && password.size() <= kShortText) {
        server_.PasswordChecks().acquire();
        try {
            valid = server_.Users().Verify(user, password);
        } catch (...) {
            server_.PasswordChecks().release();
            throw;
        }
        server_.PasswordChecks().release();
    }
    WipeSecret(password);
    if (valid) {
        session_->SetLoggedIn(user);
        Log("logged in");
        return TAfter::Continue;
    }
    const int refused = session_->CountRefusedLogin();
    server_.Log().Write(peerAddress_ + ": login refused for the user '" + Printable(user) + "' (" +
                        std::to_string(refused) + " of " + std::to_string(kMaxRefusedLogins) + ")");
    CountRefusal();
    RaiseEngineError(ostrim::OSTRIM_REMOTEINVLOGIN, {.UserName = ostrim::ShortString(user)});
}

void TClientConnection::CountRefusal() {
    if (server_.Addresses().CountRefusal(peerAddress_))
        server_.Log().Write(peerAddress_ + ": the address is blocked for " +
                            std::to_string(server_.Config().Limits.AddressBlockSeconds) +
                            " seconds after " +
                            std::to_string(server_.Config().Limits.MaxRefusedLoginsPerAddress) +
                            " refused logins and re-connections");
}

void TClientConnection::RefuseBlockedAddress() {
    if (!server_.Addresses().Blocked(peerAddress_)) return;
    server_.Log().Write(peerAddress_ + ": refused: the address is blocked");
    RaiseEngineError(ostrim::OSTRIM_REMOTEADDRESSBLOCK);
}

void TClientConnection::SessionParams(ostrim::TMessageReader& items) {
    const size_t count = CountItems(items.Bytes().subspan(ostrim::kMessageHeaderSize));
    // Clients for servers before 30400 leave the lock protocol out.
    if (count != 5 && count != 6) RaiseEngineError(ostrim::OSTRIM_UNCOMPRESS);
    ostrim::TDataSession& engine = session_->Engine();
    const bool forceFlush = items.ReadBool();
    const bool strict = items.ReadBool();
    const uint8_t retries = items.ReadInteger<uint8_t>();
    const uint16_t wait = items.ReadInteger<uint16_t>();
    uint8_t protocol = ostrim::lpPessimistic;
    if (count == 6) protocol = items.ReadInteger<uint8_t>();
    const uint16_t steps = items.ReadInteger<uint16_t>();
    if (protocol > ostrim::lpOptimistic) RaiseEngineError(ostrim::OSTRIM_REMOTEINVREQUEST);
    engine.SetForceBufferFlush(forceFlush);
    engine.SetStrictChangeDetection(strict);
    ApplyLockWaits(engine, retries, wait, server_.Config().Limits.MaxLockWaitSeconds);
    engine.SetLockProtocol(static_cast<ostrim::TLockProtocol>(protocol));
    engine.SetProgressSteps(steps);
}

void TClientConnection::Passwords(uint16_t code, ostrim::TMessageReader& items) {
    ostrim::TDataSession& engine = session_->Engine();
    if (code == REQUEST_DELALLPASSWORDS) {
        engine.RemoveAllPasswords();
        return;
    }
    std::string password = items.ReadText(kShortText);
    if (code == REQUEST_ADDPASSWORD)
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

void TClientConnection::OpenDatabase(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply) {
    const std::string name = items.ReadText(kShortText);
    const TServedDatabase* served = server_.Config().FindDatabase(name);
    if (!served) {
        Log("refused to open the database '" + Printable(name) + "': not served");
        RaiseEngineError(ostrim::OSTRIM_REMOTENODB, {.DatabaseName = name});
    }
    ostrim::TDataDirectory& database =
        session_->Engine().OpenDataDirectory(served->Name, served->Folder);
    reply.AddInteger<uint32_t>(session_->AddDatabase(database));
}

void TClientConnection::CloseDatabase(ostrim::TMessageReader& items) {
    if (!session_->CloseDatabase(items.ReadInteger<uint32_t>()))
        RaiseEngineError(ostrim::OSTRIM_REMOTEINVDB);
}

void TClientConnection::TableNames(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply) {
    ostrim::TDataDirectory& database = DatabaseOf(items.ReadInteger<uint32_t>());
    std::vector<std::string> names;
    database.GetTableNames(names);
    reply.AddInteger<uint32_t>(static_cast<uint32_t>(names.size()));
    for (const std::string& name : names) reply.AddItem(ostrim::ShortString(name));
}

void TClientConnection::TableExists(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply) {
    ostrim::TDataDirectory& database = DatabaseOf(items.ReadInteger<uint32_t>());
    const std::string name = items.ReadText(kShortText);
    const bool inMemory = items.ReadBool();
    RefusePathName(database, name);
    if (inMemory) RefuseInMemory(database);
    reply.AddInteger<uint8_t>(database.TableExists(name, false) ? 1 : 0);
}

void TClientConnection::Transaction(uint16_t code, ostrim::TMessageReader& items) {
    ostrim::TDataDirectory& database = DatabaseOf(items.ReadInteger<uint32_t>());
    if (code == REQUEST_STARTTXN) {
        database.StartTransaction(false);
    } else if (code == REQUEST_COMMITTXN) {
        const bool endTransaction = items.ReadBool();
        const bool forceFlush = items.ReadBool();
        database.Commit(endTransaction, forceFlush, false);
    } else {
        database.Rollback(false);
    }
}

}  // namespace noteweald::server
