// The server tests' tools: a server started in-process on a free loopback port over a
// private folder, and a raw client that speaks the protocol through the codec, byte for
// byte as a client would, so that a test can also send what no client would.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "data_session.h"
#include "database_server.h"
#include "file_test_support.h"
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

    // Waits (briefly, in small steps) until the server noticed lost connections.
    bool WaitForDetached(size_t count) {
        for (int i = 0; i < 5000; ++i) {
            if (server_->Sessions().DetachedCount() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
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
        auto s = std::make_unique<ostrim::TDataSession>(false);
        s->SetRemoteAddress("127.0.0.1");
        s->SetRemotePort(Port());
        s->SetRemoteUser(kUser);
        s->SetRemotePassword(kPassword);
        s->SetLANTransport(GetParam() == TWay::Lan);
        s->SetRemote(true);
        if (prepare) prepare(*s);
        s->Connect();
        s->Login();
        return s;
    }
};

}  // namespace noteweald::server::testing
