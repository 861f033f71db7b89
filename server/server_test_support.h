// The server tests' tools: a server started in-process on a free loopback port over a
// private folder, and a raw client that speaks the protocol through the codec, byte for
// byte as a client would, so that a test can also send what no client would.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "data_cursor.h"
#include "data_session.h"
#include "database_server.h"
#include "file_test_support.h"
#include "little_endian.h"
#include "loopback_session.h"
#include "remote_protocol.h"
#include "server_frame.h"
#include "server_socket.h"

namespace noteweald::server::testing {

inline constexpr const char* kUser = "alice";
inline constexpr const char* kPassword = "correct horse";
inline constexpr const char* kWrongPassword = "battery staple";

class TRawClient {
  public:
    // Connects from a chosen loopback source address (127.0.0.2 looks like another
    // machine to the server).
    bool Connect(uint16_t port, const char* source = "127.0.0.1") {
        TSocket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd.Fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd.Fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
        socket_ = std::move(fd);
        return true;
    }
    void Close() { socket_.Close(); }
    void SetInternet(bool internet) { internet_ = internet; }

    ostrim::TMessageWriter& Begin(uint16_t code) {
        writer_.Begin(code);
        return writer_;
    }
    bool Send() {
        writer_.Finish(internet_ && !TravelsPlain(writer_.Code()));
        return SendRaw(writer_.Bytes().data(), writer_.Bytes().size());
    }
    bool SendRaw(const void* data, size_t size) {
        return WriteAll(socket_, data, size) == TIoResult::Done;
    }
    // The next reply, inflated as the transport has it; false when the server closed
    // the connection (or sent less than a whole message).
    bool Receive(uint16_t requestCode) {
        uint8_t head[ostrim::kMessageHeaderSize];
        if (ReadExact(socket_, wake_, head, sizeof head) != TIoResult::Done) return false;
        const ostrim::TMessageHeader header = ostrim::ReadMessageHeader(head);
        if (!ostrim::MessageHeaderValid(header, {})) return false;
        std::vector<uint8_t> message(header.TotalLength);
        std::memcpy(message.data(), head, sizeof head);
        if (ReadExact(socket_, wake_, message.data() + sizeof head, header.PayloadLength) !=
            TIoResult::Done)
            return false;
        reader_.Load(std::move(message), internet_ && !TravelsPlain(requestCode), {});
        return true;
    }
    // Sends and receives; the reply code, or -1 when the connection ended.
    int Call() {
        const uint16_t code = writer_.Code();
        if (!Send() || !Receive(code)) return -1;
        return reader_.Code();
    }
    ostrim::TMessageReader& Reply() { return reader_; }
    // True when the server ended the connection.
    bool ServerClosed() {
        char byte;
        return ::recv(socket_.Fd(), &byte, 1, 0) <= 0;
    }
    // True when the server ends the connection, unasked, within that bound.
    bool ServerClosesWithin(std::chrono::seconds bound) {
        pollfd p{socket_.Fd(), POLLIN, 0};
        if (::poll(&p, 1, int(std::chrono::milliseconds(bound).count())) != 1) return false;
        return ServerClosed();
    }

    // ---- the usual exchanges -------------------------------------------------------------
    // CONNECTPARAMS; the session id, or 0 when refused.
    uint32_t Handshake(const std::string& identity = "WORKSTATION4242", bool lan = true) {
        SetInternet(!lan);
        auto& w = Begin(ostrim::REQUEST_CONNECTPARAMS);
        w.AddInteger<int64_t>(ostrim::kClientEngineVersion);
        w.AddBool(lan);
        w.AddItem(identity);
        w.AddInteger<uint32_t>(77);
        if (Call() != 0) return 0;
        return reader_.ReadInteger<uint32_t>();
    }
    int Reconnect(uint32_t sessionId, const std::string& identity = "WORKSTATION4242",
                  bool lan = true) {
        SetInternet(!lan);
        auto& w = Begin(ostrim::REQUEST_RECONNECT);
        w.AddInteger<int64_t>(ostrim::kClientEngineVersion);
        w.AddInteger<uint32_t>(sessionId);
        w.AddBool(lan);
        w.AddItem(identity);
        w.AddInteger<uint32_t>(77);
        return Call();
    }
    int Login(const std::string& user = kUser, const std::string& password = kPassword) {
        auto& w = Begin(ostrim::REQUEST_LOGIN);
        w.AddItem(user);
        w.AddItem(password);
        return Call();
    }
    // OPENDATADIR; the handle, or 0 with the code in code.
    uint32_t OpenDatabase(const std::string& name, int* code = nullptr) {
        Begin(ostrim::REQUEST_OPENDATADIR).AddItem(name);
        const int result = Call();
        if (code) *code = result;
        return result == 0 ? reader_.ReadInteger<uint32_t>() : 0;
    }
    int HandleRequest(uint16_t code, uint32_t handle) {
        Begin(code).AddInteger<uint32_t>(handle);
        return Call();
    }
    int TableExists(uint32_t handle, const std::string& name, bool* exists = nullptr,
                    bool inMemory = false) {
        auto& w = Begin(ostrim::REQUEST_TABLEEXISTS);
        w.AddInteger<uint32_t>(handle);
        w.AddItem(name);
        w.AddBool(inMemory);
        const int code = Call();
        if (code == 0 && exists) *exists = reader_.ReadBool();
        return code;
    }
    std::vector<std::string> TableNames(uint32_t handle, int* code = nullptr) {
        std::vector<std::string> names;
        const int result = HandleRequest(ostrim::REQUEST_GETTABLENAMES, handle);
        if (code) *code = result;
        if (result != 0) return names;
        const uint32_t count = reader_.ReadCount();
        for (uint32_t i = 0; i < count; ++i) names.push_back(reader_.ReadText());
        return names;
    }
    // The six texts of an error reply.
    std::vector<std::string> ErrorTexts() {
        std::vector<std::string> texts;
        for (int i = 0; i < 6; ++i) texts.push_back(reader_.ReadText());
        return texts;
    }

  private:
    TSocket socket_;
    TWakeSignal wake_;  // never raised: reads end with the connection
    bool internet_ = false;
    ostrim::TMessageWriter writer_;
    ostrim::TMessageReader reader_;
};

// A server over a private folder serving "Notes" (folder notes/) and "Archive" (archive/);
// a folder outside/ beside them is served by no name.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TUsersFile::InitCrypto());
        for (const char* name : {"notes", "archive", "outside"})
            std::filesystem::create_directory(folder_ / name);
        config_.Address = "127.0.0.1";
        config_.Port = 0;
        config_.UsersFile = folder_ / "users";
        for (const auto& [name, sub] : {std::pair{"Notes", "notes"}, {"Archive", "archive"}}) {
            char real[PATH_MAX];
            ASSERT_TRUE(realpath((folder_ / sub).c_str(), real));
            config_.Databases.push_back({name, std::string(real) + "/"});
        }
        std::string error;
        ASSERT_TRUE(users_.Add(kUser, kPassword, THashCost::Cheapest(), error)) << error;
    }
    void TearDown() override {
        Stop();
        // No password ever reaches the log.
        std::lock_guard lock(logMutex_);
        for (const std::string& line : log_) {
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
            EXPECT_EQ(line.find(kWrongPassword), std::string::npos) << line;
        }
    }

    void Start() {
        server_ = std::make_unique<TDatabaseServer>(config_, users_, [this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_.emplace_back(line);
        });
        std::string error;
        ASSERT_TRUE(server_->Start(error)) << error;
        ASSERT_NE(server_->Port(), 0);
    }
    void Stop() {
        if (server_) server_->Stop();
    }
    uint16_t Port() const { return server_->Port(); }

    // A connected, logged-in client.
    std::unique_ptr<TRawClient> LoggedIn(uint32_t* sessionId = nullptr, bool lan = true) {
        auto client = std::make_unique<TRawClient>();
        EXPECT_TRUE(client->Connect(Port()));
        const uint32_t id = client->Handshake("WORKSTATION4242", lan);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(client->Login(), 0);
        if (sessionId) *sessionId = id;
        return client;
    }

    // A twin cursor of a raw client on the served database, made by the client's requests:
    // its handle, or 0 after a failure.
    static uint32_t RawCursor(TRawClient& client, const std::string& database = "Notes") {
        const uint32_t handle = client.OpenDatabase(database);
        EXPECT_NE(handle, 0u);
        if (handle == 0) return 0;
        const int code = client.HandleRequest(ostrim::REQUEST_CREATECURSOR, handle);
        EXPECT_EQ(code, 0);
        return code == 0 ? client.Reply().ReadInteger<uint32_t>() : 0;
    }

    // Waits (briefly, in small steps) until the server noticed lost connections.
    bool WaitForDetached(size_t count) {
        for (int i = 0; i < 5000; ++i) {
            if (server_->Sessions().DetachedCount() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // How many requests of that name ("REQUEST_COMMITTXN") the request log holds.
    size_t RequestsLogged(const std::string& name) {
        std::lock_guard lock(logMutex_);
        return size_t(std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
            return line.ends_with("request " + name);
        }));
    }
    bool LogHolds(const std::string& text) {
        std::lock_guard lock(logMutex_);
        for (const std::string& line : log_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    ostrim::testkit::TTestFolder folder_;
    TServerConfig config_;
    TUsersFile users_;
    std::unique_ptr<TDatabaseServer> server_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// The notes table with a memo body (the cursor fixtures' NotesRequest(true)): its fields
// by number, and a text as a field value's bytes.
inline constexpr int kTitle = 1, kCount = 2, kBody = 3;
using Bytes = std::vector<uint8_t>;
inline std::span<const uint8_t> View(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A local session on the files the server serves, as another process of the machine would
// have: its private folder, and a database over the folder.
struct TBesideSession {
    explicit TBesideSession(const std::string& folder, const std::string& name = "Beside") {
        Session.SetPrivateDirectory(Private.Path());
        Db = &Session.OpenDataDirectory(name, folder);
    }
    ostrim::testkit::TTestFolder Private;
    ostrim::TDataSession Session{false};
    ostrim::TDataDirectory* Db = nullptr;
};

// A table made by an exclusive cursor of the database.
inline void CreateTable(ostrim::TDataDirectory& db, const std::string& name,
                        ostrim::TCreateTableRequest request) {
    ostrim::TDataCursor creator(db);
    creator.SetTableName(name);
    creator.SetExclusive(true);
    creator.CreateTable(request);
}

// The notes' Count in a record buffer of the cursor: set, and read (-2 for null).
inline void PutCount(ostrim::TDataCursor& c, std::span<uint8_t> record, int32_t count) {
    uint8_t v[4];
    ostrim::StoreLE<int32_t>(v, count);
    c.PutFieldValue(kCount, record, false, false, std::span<const uint8_t>(v, 4));
}
inline int32_t CountIn(ostrim::TDataCursor& c, std::span<const uint8_t> record) {
    uint8_t v[4] = {};
    if (c.GetFieldValue(kCount, record, std::span<uint8_t>(v, 4))) return -2;
    return ostrim::LoadLE<int32_t>(v);
}
// A BLOB field's value of the record: written whole into a new value, and read whole
// through an open of its own.
inline bool PutBlobValue(ostrim::TDataCursor& c, int field, std::span<uint8_t> record,
                         const std::string& value) {
    int32_t size = -1;
    const uint16_t opened =
        c.OpenBlob(field, record, ostrim::TBlobOpenMode::Write, false, false, size);
    EXPECT_EQ(opened, 0);
    const uint16_t put =
        opened ? opened : c.PutBlob(field, record, 0, View(value), int32_t(value.size()));
    EXPECT_EQ(put, 0);
    return put == 0;
}
// Stands on the record the key of keyRecord finds; its bytes, read again with the edit
// lock when asked (the lock is taken against the record as it was read).
inline Bytes StandOnRecord(ostrim::TDataCursor& c, const Bytes& keyRecord, bool lock) {
    EXPECT_TRUE(c.FindKey(false, keyRecord.data(), 0, false, 0));
    Bytes r(c.GetRecordSize());
    EXPECT_EQ(c.GetCurrentRecord(r), 0);
    if (lock) {
        EXPECT_EQ(c.GetCurrentRecord(r, true), 0);
    }
    return r;
}

inline std::string BlobValue(ostrim::TDataCursor& c, int field, std::span<uint8_t> record) {
    int32_t size = -1, got = -1;
    EXPECT_EQ(c.OpenBlob(field, record, ostrim::TBlobOpenMode::Read, false, false, size), 0);
    std::string value(size_t(std::max(size, 0)), '\0');
    EXPECT_EQ(
        c.GetBlob(field, record, 0,
                  std::span(reinterpret_cast<uint8_t*>(value.data()), value.size()), size, got),
        0);
    EXPECT_EQ(c.FreeBlob(field, record), 0);
    return value;
}

// The ways a three-way test runs each case: on a local cursor, and on a remote cursor
// through the server over each transport.
enum class TWay { Local, Lan, Internet };

inline auto EveryWay() {
    return ::testing::Values(TWay::Local, TWay::Lan, TWay::Internet);
}
inline std::string WayName(const ::testing::TestParamInfo<TWay>& info) {
    return info.param == TWay::Local ? "Local" : info.param == TWay::Lan ? "LAN" : "Internet";
}

// A server test run each way (INSTANTIATE_TEST_SUITE_P(Ways, Suite, EveryWay(), WayName)).
class ThreeWayTest : public ServerTest, public ::testing::WithParamInterface<TWay> {
  protected:
    bool Remote() const { return GetParam() != TWay::Local; }

    // A session of the started server over the way's transport, connected and logged in;
    // prepare sets what must be set before the connection.
    std::unique_ptr<ostrim::TDataSession> ConnectRemote(
        const std::function<void(ostrim::TDataSession&)>& prepare = {}) {
        return LoopbackSession(Port(), kUser, kPassword, GetParam() == TWay::Lan, prepare);
    }
};

}  // namespace noteweald::server::testing
