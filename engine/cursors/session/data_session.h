// An engine session: the settings every table operation consults, the folder for
// temporary files, the table passwords it knows, its open databases and, for a session
// that works through a database server, what it needs to reach it.
//
// Thread contract: externally synchronised; one thread at a time uses a session and
// everything opened through it (a server gives each connection's session to one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <span>

#include "data_directory.h"
#include "lock_retry.h"
#include "remote_protocol.h"
#include "remote_socket.h"
#include "table_file_hooks.h"

namespace ostrim {

// When a record is locked for editing: at the start of the edit, or only to post.
enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

// Hooks are an owner and a handler; the handler gets the owner back. A hook whose
// handler is not set is skipped.
//
// Asks for a login: fills the two buffers (each at most its limit) and answers true to
// try them, false to give up.
using TLoginHandler = bool (*)(void* owner, std::string& userName, size_t userNameLimit,
                               std::string& password, size_t passwordLimit);
using TTraceHandler = void (*)(void* owner, std::string_view line);
// The engine's own notes about things it did that the user should hear of (an index file
// made again, definitions lost).
using TLogHandler = void (*)(void* owner, std::string_view line);
// The SQL layer's hooks.
using TDirectoryHandler = void (*)(void* owner, std::string& directory, size_t limit);
using TNamedDirectoryHandler = void (*)(void* owner, std::string_view databaseName,
                                        std::string& directory, size_t limit);
using TDatabaseFlagHandler = void (*)(void* owner, std::string_view databaseName, bool& flag);
using TStatementHandler = void (*)(void* owner, TDataDirectory& database, uint8_t kind);

// The silent abort: a login the user declined. The components swallow it, so no message
// is shown.
class EAbort : public std::exception {
  public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

// Answers the server's questions (callbacks) while a request runs. Each operation that
// can be asked passes its own; what it does not override is not asked of anyone.
class TRemoteCallbackHandler {
  public:
    virtual ~TRemoteCallbackHandler() = default;
    // Table passwords wanted: the hook may add passwords to the session (which sends them
    // to the server at once); the answer byte goes back.
    virtual uint8_t PasswordsWanted() { return 0; }
    // The record size of the first callback filter, 0 when there is none (then the record
    // is not read and the answer is 0).
    virtual size_t CallbackFilterRecordSize() const { return 0; }
    virtual uint8_t FilterRecord(std::span<const uint8_t> /*record*/, int32_t /*recordNumber*/) {
        return 0;
    }
    virtual void SteppedProgress(std::string_view /*text*/, uint16_t /*step*/) {}
    virtual void Log(std::string_view /*text*/) {}
    virtual void Progress(uint16_t /*percent*/) {}
    virtual void RestructureProgress(uint16_t /*percent*/) {}
    // Data will be lost: the hook may change both flags, which go back to the server.
    virtual void DataLost(uint8_t /*cause*/, std::string_view /*text*/, bool& /*continueOn*/,
                          bool& /*stopAsking*/) {}
    // A statement's questions: a table password wanted (the hook may add passwords, which
    // go to the server at once; the answer byte goes back) and progress (the abort flag
    // goes back); its reports: the script's next statement, whose items the handler reads
    // from the reply (it sends no request), and a status.
    // Only a statement's request is asked them: elsewhere 11 to 14 are skipped unread.
    virtual bool ServesStatements() const { return false; }
    virtual uint8_t StatementPassword() { return 0; }
    virtual void StatementProgress(uint16_t /*percent*/, bool& /*abort*/) {}
    virtual void StatementInfo(TMessageReader& /*reply*/) {}
    virtual void StatementStatus(uint16_t /*status*/) {}
    // Types 4, 5, 9, 10, 15 and 16, which nothing in this program asks for.
    virtual void Unused(uint16_t /*type*/, std::string_view /*text*/, uint16_t /*value*/) {}
};

template <typename Handler>
struct TSessionHook {
    void* Owner = nullptr;
    Handler Call = nullptr;
};

class TDataSession {
  public:
    // Servers older than this take no lock protocol in their session parameters.
    static constexpr int64_t kLockProtocolServerVersion = 30400;
    // An index page slot's share of PageCacheBytes.
    static constexpr uint32_t kPageCacheUnit = 8192;

    // Reads the current directory and the temporary folder once, here.
    explicit TDataSession(bool objectLists);
    ~TDataSession();
    TDataSession(const TDataSession&) = delete;
    TDataSession& operator=(const TDataSession&) = delete;

    // When on, each database keeps lists of the cursors and statements opened on it and
    // frees them with itself. Every session of this program has it off.
    bool ObjectLists() const noexcept { return objectLists_; }

    // Opens a database or counts up the holders of the open one it means: locally the open
    // database of the same real folder (the folder given, else the working directory; none
    // for "Memory"), remotely the one of the same name. Each call counts RefCount up.
    TDataDirectory& OpenDataDirectory(std::string_view name, std::string_view directory,
                                      bool noRemoteOpen = false);
    // Counts the holders down and frees the database at 0; a database that is not in the
    // list, or has no holder, is left alone.
    void CloseDataDirectory(TDataDirectory* database, bool noRemoteClose = false);

    // The open databases, owned; freed with the session.
    std::vector<std::unique_ptr<TDataDirectory>>& Databases() noexcept { return databases_; }
    const std::vector<std::unique_ptr<TDataDirectory>>& Databases() const noexcept {
        return databases_;
    }

    // Folders, each with a trailing separator (or empty: the working directory when it
    // could not be named, as when it is longer than a short string).
    const std::string& WorkingDirectory() const noexcept { return workingDirectory_; }
    const std::string& PrivateDirectory() const;
    // Empty (or blank) clears the private folder; otherwise the folder, trimmed, with
    // '\' read as '/' and a trailing separator. A folder longer than a short string is
    // refused (11047, the system's "name too long"), never cut.
    void SetPrivateDirectory(std::string_view folder);
    // Where temporary tables, index files and sort runs go: the private folder, else the
    // working directory. When neither is known (the working directory could not be named)
    // the refusal that left it unknown is raised, so nothing lands relative to the process.
    const std::string& TempFilesDirectory() const;

    // Settings. A setter that changes a value of a logged-in remote session sends the
    // session parameters to the server again.
    uint16_t ProgressSteps() const noexcept { return progressSteps_; }
    void SetProgressSteps(uint16_t steps);
    // Percent between two progress events: 100 div ProgressSteps, 100 for no steps.
    uint16_t ProgressPercentStep() const noexcept {
        return progressSteps_ == 0 ? 100 : static_cast<uint16_t>(100 / progressSteps_);
    }
    bool ForceBufferFlush() const noexcept { return forceBufferFlush_; }
    void SetForceBufferFlush(bool on);
    bool StrictChangeDetection() const noexcept { return strictChangeDetection_; }
    void SetStrictChangeDetection(bool on);
    // Extra attempts after a failed record lock.
    uint8_t LockRetryCount() const noexcept { return lockRetryCount_; }
    void SetLockRetryCount(uint8_t count);
    // Milliseconds between lock attempts.
    uint16_t LockWaitTime() const noexcept { return lockWaitTime_; }
    void SetLockWaitTime(uint16_t milliseconds);
    TLockProtocol LockProtocol() const noexcept { return lockProtocol_; }
    void SetLockProtocol(TLockProtocol protocol);

    // The table files' write and read locks: how often a refused one is tried and the
    // wait between two tries (32767 tries 3 ms apart unless set).
    const TLockRetry& FileLockRetry() const noexcept { return fileLockRetry_; }
    // The stop the session's waits keep (see SetLockWaitStop) unless retry brings one.
    void SetFileLockRetry(const TLockRetry& retry) noexcept {
        TWaitStop* const stop = fileLockRetry_.Stop;
        fileLockRetry_ = retry;
        if (!fileLockRetry_.Stop) fileLockRetry_.Stop = stop;
    }
    // Every lock wait of the session (record locks and the file locks alike) ends early
    // once stop is given: a server's sessions stop waiting when it stops. Null: none.
    void SetLockWaitStop(std::shared_ptr<TWaitStop> stop) noexcept {
        lockWaitStop_ = std::move(stop);
        fileLockRetry_.Stop = lockWaitStop_.get();
    }
    TWaitStop* LockWaitStop() const noexcept { return lockWaitStop_.get(); }

    // What a table's files take from the session when they open.
    TTableFileSettings TableFileSettings() const noexcept;

    // Cache budgets, read when a table opens its caches.
    int32_t RecordCacheBytes() const noexcept { return recordCacheBytes_; }
    void SetRecordCacheBytes(int32_t bytes) noexcept { recordCacheBytes_ = bytes; }
    int32_t RecordCacheLimit() const noexcept { return recordCacheLimit_; }
    void SetRecordCacheLimit(int32_t records) noexcept { recordCacheLimit_ = records; }
    int32_t PageCacheBytes() const noexcept { return pageCacheBytes_; }
    void SetPageCacheBytes(int32_t bytes) noexcept { pageCacheBytes_ = bytes; }
    int32_t BlockCacheBytes() const noexcept { return blockCacheBytes_; }
    void SetBlockCacheBytes(int32_t bytes) noexcept { blockCacheBytes_ = bytes; }
    int32_t BlockCacheLimit() const noexcept { return blockCacheLimit_; }
    void SetBlockCacheLimit(int32_t blocks) noexcept { blockCacheLimit_ = blocks; }
    // The memory a canned result's records and their sort may take: a result that fits is
    // kept cached as it fills and sorted in memory; a larger one sorts through run files
    // of that size. 0: the sorter's own run size, and the record cache's budget.
    size_t SortMemoryBytes() const noexcept { return sortMemoryBytes_; }
    void SetSortMemoryBytes(size_t bytes) noexcept { sortMemoryBytes_ = bytes; }
    // What the budgets give: records a table's record cache holds, pages per index slot
    // of the page cache, blocks of the BLOB block cache, and the records the SQL layer
    // writes between two commits. A negative budget or limit counts as 0.
    uint32_t RecordCacheCapacity(uint32_t recordSize) const noexcept;
    uint32_t PageCachePagesPerIndex() const noexcept;
    uint32_t BlockCacheCapacity(uint32_t blockSize) const noexcept;
    uint32_t DefaultCommitInterval(uint32_t recordSize) const noexcept;

    // Table passwords. They compare as exact bytes: a password that differs in any
    // byte, letter case included, is another password.
    void AddPassword(std::string_view password);
    void RemovePassword(std::string_view password);
    void RemoveAllPasswords();
    bool HasPassword(std::string_view password) const noexcept;
    const std::vector<std::string>& Passwords() const noexcept { return passwords_; }
    // The first password of the list for which matches holds, null when none does. A
    // table keeps only a verifier of its password: what needs "the table's password" (a
    // restructure keeping it) asks for the one the session holds that the verifier takes.
    const std::string* FindPassword(
        const std::function<bool(std::string_view password)>& matches) const;

    // Local or remote, and the transport: both frozen while connected.
    bool Remote() const noexcept { return remote_; }
    void SetRemote(bool remote) noexcept;
    // Remote payloads plain (true) or zlib-compressed (false).
    bool LANTransport() const noexcept { return lanTransport_; }
    void SetLANTransport(bool lan) noexcept;
    bool Connected() const noexcept { return connected_; }
    bool LoggedIn() const noexcept { return loggedIn_; }
    // Given by the server at connection.
    uint32_t SessionId() const noexcept { return sessionId_; }
    int64_t ServerVersion() const noexcept { return serverVersion_; }

    // Where the server is and who logs in. Texts are short strings, cut to 255.
    const std::string& RemoteHost() const noexcept { return remoteHost_; }
    void SetRemoteHost(std::string_view host);
    const std::string& RemoteAddress() const noexcept { return remoteAddress_; }
    void SetRemoteAddress(std::string_view address);
    int32_t RemotePort() const noexcept { return remotePort_; }
    void SetRemotePort(int32_t port) noexcept { remotePort_ = port; }
    // Used in place of the port when given.
    const std::string& RemoteService() const noexcept { return remoteService_; }
    void SetRemoteService(std::string_view service);
    const std::string& RemoteUser() const noexcept { return remoteUser_; }
    void SetRemoteUser(std::string_view user);
    const std::string& RemotePassword() const noexcept { return remotePassword_; }
    void SetRemotePassword(std::string_view password);
    bool RemoteTrace() const noexcept { return remoteTrace_; }
    void SetRemoteTrace(bool on) noexcept { remoteTrace_ = on; }
    // Seconds a socket read waits.
    int32_t RemoteTimeout() const noexcept { return remoteTimeout_; }
    void SetRemoteTimeout(int32_t seconds) noexcept { remoteTimeout_ = seconds; }
    // How errors name the server: the host when given, else the address.
    const std::string& RemoteName() const noexcept {
        return remoteHost_.empty() ? remoteAddress_ : remoteHost_;
    }

    // Hooks. A null handler removes the hook.
    void SetLoginHook(void* owner, TLoginHandler handler) noexcept;
    void SetTraceHook(void* owner, TTraceHandler handler) noexcept;
    void SetLogHook(void* owner, TLogHandler handler) noexcept;
    void SetDirectoryHook(void* owner, TDirectoryHandler handler) noexcept;
    void SetNamedDirectoryHook(void* owner, TNamedDirectoryHandler handler) noexcept;
    void SetDatabaseFlagHook(void* owner, TDatabaseFlagHandler handler) noexcept;
    void SetStatementHook(void* owner, TStatementHandler handler) noexcept;
    // The login hook's answer, with what it left in the buffers cut to short strings;
    // false without a hook.
    bool CallLoginHook(std::string& userName, std::string& password);
    // A failing trace handler must not break the request it traces: its exceptions are
    // swallowed.
    void CallTraceHook(std::string_view line) noexcept;
    // Like the trace hook, a failing log handler breaks nothing.
    void CallLogHook(std::string_view line) noexcept;
    // Asks for the folder of an in-memory database.
    void CallDirectoryHook(std::string& directory);
    // Asks for a database's folder.
    void CallNamedDirectoryHook(std::string_view databaseName, std::string& directory);
    // Asks for the flag the SQL layer keeps on an opened database.
    void CallDatabaseFlagHook(std::string_view databaseName, bool& flag);
    // Reports each executed statement's kind.
    void CallStatementHook(TDataDirectory& database, uint8_t kind);

    // ---- the remote connection ----
    // Opens the connection and identifies this process to the server (CONNECTPARAMS);
    // nothing when connected. 11280 when no connection can be made.
    void Connect();
    // Opens a lost connection again and re-attaches to the same server session
    // (RECONNECT), keeping the request being built or sent; nothing when connected.
    void Reconnect();
    void CheckConnection() {
        if (!connected_) Reconnect();
    }
    void Disconnect() noexcept;
    // Logs in with the user and password set, else what the login hook gives; three
    // refusals end in 11287. A declined login disconnects and raises EAbort.
    void Login();
    // Sends LOGOUT (no reply is awaited) and disconnects; nothing when not connected.
    void Logout();
    bool AskLogin();
    // Tells the server the session's settings.
    void SendSessionParams();

    // ---- requests and replies ----
    void SetRequestCode(uint16_t code) noexcept { request_.SetCode(code); }
    uint16_t RequestCode() const noexcept { return request_.Code(); }
    void BeginRequest() { request_.Begin(request_.Code()); }
    void BeginRequest(uint16_t code) { request_.Begin(code); }
    void AddRequestItem(const void* data, size_t length) { request_.AddItem(data, length); }
    void AddRequestItem(std::string_view bytes) { request_.AddItem(bytes); }
    template <class T>
    void AddRequestInteger(T value) {
        request_.AddInteger(value);
    }
    // Compresses the payload when the transport asks for it and writes the header.
    void FinishRequest();
    // Sends the finished request; a failure disconnects and raises 11276.
    void SendRequest();
    // Receives one message; a failure disconnects and raises 11276.
    void ReceiveReply();
    // Sends the request and receives its answer, serving the server's callbacks on the
    // way. A connection lost while sending, or while a request that only reads or
    // positions waits for its reply (no callback served yet), is opened again and the
    // request sent once more; any other loss re-attaches the connection and raises 11276,
    // so that nothing the server may already have done is done twice.
    void SendAndReceive(TRemoteCallbackHandler* callbacks = nullptr);
    // Receives the answer to a request already sent, serving the server's callbacks.
    void ReceiveAnswer(TRemoteCallbackHandler* callbacks) {
        bool callbackServed = false;
        ReceiveWithCallbacks(callbacks, callbackServed);
    }
    // The header of the request last finished.
    const TMessageHeader& RequestHeader() const noexcept { return request_.Header(); }
    uint16_t ReplyCode() const noexcept { return reply_.Code(); }
    // The reply being read; each item read against its destination (15002 otherwise).
    TMessageWriter& Request() noexcept { return request_; }
    TMessageReader& Reply() noexcept { return reply_; }
    size_t ReadReplyItem(void* buffer, size_t capacity) {
        return reply_.ReadItem(buffer, capacity);
    }
    // A reply code other than 0 is raised with the server's six texts.
    void CheckReplyError();
    // What a server may send this session.
    const TMessageLimits& RemoteLimits() const noexcept { return remoteLimits_; }
    void SetRemoteLimits(const TMessageLimits& limits) noexcept { remoteLimits_ = limits; }

  private:
    // Stores a changed setting; a logged-in remote session then tells the server.
    template <typename T>
    void ChangeSetting(T& setting, T value, bool lockProtocol = false);
    void SettingChanged(bool lockProtocol);

    void SendPasswordRequest(uint16_t requestCode, std::string_view password);
    // The socket steps of Connect and Reconnect: 11280 when they fail.
    void OpenConnection(std::string_view tracePrefix);
    // The identity items of CONNECTPARAMS and RECONNECT.
    void AddIdentityItems(bool reconnecting);
    void ReceiveWithCallbacks(TRemoteCallbackHandler* callbacks, bool& callbackServed);
    // One callback: reads its items, asks the handler, answers when the type takes an
    // answer. A failing handler is answered neutrally and its error kept for the end.
    void ServeCallback(TRemoteCallbackHandler* callbacks, std::exception_ptr& handlerError);
    [[noreturn]] void RaiseConnectionLost();
    void WipeRemotePassword() noexcept;

    bool objectLists_;
    std::vector<std::unique_ptr<TDataDirectory>> databases_;
    std::string workingDirectory_;
    int workingDirectoryError_ = 0;  // why the working directory is unknown, if it is
    // Until a folder is set, the process's temp folder, which is made only when first
    // asked for: a session whose work needs no temporary file makes none.
    std::string privateDir_;
    bool privateDirSet_ = false;
    uint16_t progressSteps_ = 20;
    std::vector<std::string> passwords_;
    bool forceBufferFlush_ = false;
    bool strictChangeDetection_ = false;
    uint8_t lockRetryCount_ = 15;
    uint16_t lockWaitTime_ = 100;
    TLockProtocol lockProtocol_ = lpPessimistic;

    bool remote_ = false;
    uint32_t sessionId_ = 0;
    int64_t serverVersion_ = 0;
    bool lanTransport_ = true;
    bool connected_ = false;
    bool loggedIn_ = false;
    std::string remoteHost_;
    std::string remoteAddress_ = "127.0.0.1";
    int32_t remotePort_ = 12005;
    std::string remoteService_;
    std::string remoteUser_;
    std::string remotePassword_;
    bool remoteTrace_ = false;
    int32_t remoteTimeout_ = 300;
    bool connecting_ = false;
    // Set while a hook hears a report the server sends without waiting for an answer: the
    // server reads no request then, and the next message is still the running request's.
    bool servingReport_ = false;
    TClientSocket socket_;
    TMessageWriter request_;
    TMessageReader reply_;
    TMessageLimits remoteLimits_;

    TSessionHook<TLoginHandler> loginHook_;
    TSessionHook<TTraceHandler> traceHook_;
    TSessionHook<TLogHandler> logHook_;
    TSessionHook<TDirectoryHandler> directoryHook_;
    TSessionHook<TNamedDirectoryHandler> namedDirectoryHook_;
    TSessionHook<TDatabaseFlagHandler> databaseFlagHook_;
    TSessionHook<TStatementHandler> statementHook_;

    int32_t recordCacheBytes_ = 16384;
    int32_t recordCacheLimit_ = 8192;
    int32_t pageCacheBytes_ = 16384;
    int32_t blockCacheBytes_ = 32768;
    int32_t blockCacheLimit_ = 8192;
    size_t sortMemoryBytes_ = size_t(64) << 20;
    TLockRetry fileLockRetry_;
    std::shared_ptr<TWaitStop> lockWaitStop_;
};

}  // namespace ostrim
