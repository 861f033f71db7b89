// One client connection on its own thread: reads requests, answers them and keeps the
// client's session while the connection stands.
//
// Thread contract: run on its connection's thread only; Drop may be called from any
// thread (it only shuts the socket down, which ends the reads and writes in progress).
#pragma once

#include <functional>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "server_frame.h"
#include "server_session.h"
#include "server_socket.h"

namespace noteweald::server {

class TDatabaseServer;

// A server folder in an engine text the client is sent: where it names a table file the
// folder goes and the table's name stays; where it names the database it becomes name
// (the served name; empty for the session's own folder).
void HideServerFolder(std::string& text, const std::string& folder, const std::string& name);

class TClientConnection {
  public:
    // refuse: the connection limit is reached; the first request is answered with 11282.
    TClientConnection(TDatabaseServer& server, TSocket socket, std::string peerAddress,
                      bool refuse);
    void Run() noexcept;
    void Drop() noexcept;

  private:
    enum class TAfter { Continue, Close };

    // Thrown when the connection ends while a request waits for a callback's answer: it
    // unwinds the request (and is no error any reply could carry).
    struct TConnectionEnded {};

    void Serve();
    // Answers one request, with an error reply for what it raised.
    TAfter Answer(ostrim::TMessageReader& request, ostrim::TMessageWriter& reply);
    // Asks the client a callback's question while its request runs and returns the answer
    // byte, serving what the client sends meanwhile.
    // Sends a callback (its type, then what addItems adds) and serves the client's requests
    // until its answer comes; the answer byte.
    uint8_t AskClient(uint16_t requestCode, uint16_t type,
                      const std::function<void(ostrim::TMessageWriter&)>& addItems = {});
    // As AskClient for answerCount answer bytes; with none the callback is only sent.
    std::vector<uint8_t> CallClient(uint16_t requestCode, uint16_t type,
                                    const std::function<void(ostrim::TMessageWriter&)>& addItems,
                                    size_t answerCount);
    void ServeCursorRequest(uint16_t code, ostrim::TMessageReader& items,
                            ostrim::TMessageWriter& reply);
    void ServeStatementRequest(uint16_t code, ostrim::TMessageReader& items,
                               ostrim::TMessageWriter& reply);
    // 11013 for a table name that holds a path; 11288 for an in-memory table.
    void RefusePathName(ostrim::TDataDirectory& database, const std::string& name);
    [[noreturn]] void RefuseInMemory(ostrim::TDataDirectory& database);
    // Answers one request; a request that needs no reply (LOGOUT) or ends the
    // connection says so.
    TAfter Dispatch(ostrim::TMessageReader& request, ostrim::TMessageWriter& reply,
                    bool& sendReply);
    // Finishes the reply (compressed as the transport asks) and sends it, or makes the
    // fault a test asked for.
    TAfter SendReply(uint16_t requestCode, ostrim::TMessageWriter& reply);
    void ReplyError(uint16_t requestCode, uint16_t code);
    bool InternetTransport() const noexcept;
    void Log(const std::string& line);

    // The handlers, each reading its items and filling the reply; failures raise.
    TAfter ConnectParams(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply);
    TAfter Reconnect(ostrim::TMessageReader& items);
    TAfter Login(ostrim::TMessageReader& items);
    // Raises 11283 while the peer address is blocked for refused logins.
    void RefuseBlockedAddress();
    // Counts a refused login or re-connection against the peer address.
    void CountRefusal();
    void SessionParams(ostrim::TMessageReader& items);
    void Passwords(uint16_t code, ostrim::TMessageReader& items);
    void OpenDatabase(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply);
    void CloseDatabase(ostrim::TMessageReader& items);
    void TableNames(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply);
    void TableExists(ostrim::TMessageReader& items, ostrim::TMessageWriter& reply);
    void Transaction(uint16_t code, ostrim::TMessageReader& items);
    ostrim::TDataDirectory& DatabaseOf(uint32_t handle);
    // The six texts of an error reply, with the server's folders replaced by the names
    // the client knows them by.
    void AddErrorTexts(ostrim::TMessageWriter& reply,
                       const ostrim::EOSTRIMEngineError& error) const;

    TDatabaseServer& server_;
    TSocket socket_;
    const std::string peerAddress_;
    const bool refuse_;
    std::shared_ptr<TServerSession> session_;
    bool ended_ = false;     // the session was removed (logout, refused logins)
    int callbackDepth_ = 0;  // requests waiting for a callback's answer
};

}  // namespace noteweald::server
