// The remote session against a scripted server on the loopback interface: the bytes it
// sends are compared with the protocol's bytes written out by hand, and the replies are
// canned.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "data_session.h"
#include "engine_system.h"
#include "file_test_support.h"
#include "os_file_layer.h"
#include "path_utils.h"
#include "remote_test_peer.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using namespace testkit;

// The id handed out in the handshake reply. Tests find it again in SessionId() and in the
// ReconnectRequest bytes, which shows that the session remembered it and did not ask for a new
// one.
constexpr uint32_t kSessionId = 0x00C0FFEE;

// Each test gives a TScriptedPeer one lambda per expected connection, in the order the client
// makes them, and then drives a TDataSession through the matching calls. Both sides must be
// changed together, since a request the script does not expect, or one it waits for in vain,
// breaks the exchange. The helpers below build the expected bytes. A message is a 10-byte header
// (4-byte total length, 2-byte code, 4-byte payload length) followed by items that each carry a
// 4-byte length in front.
class RemoteClient : public ::testing::Test {
  protected:
    // Trace times come from the manual clock: every one is 0.
    TManualClockFileLayer clock_{OSFileLayer()};
    // Declared after clock_ because it refers to it. Members are destroyed in reverse order, so
    // this one goes while the clock still exists.
    TScopedOSFileLayer useClock_{clock_};
    std::vector<std::string> trace_;
    // At most 15 characters of the computer name with the process id appended, for example
    // "BUILDHOST" and 4711 give "BUILDHOST4711". It varies by machine, so message sizes that
    // include it are computed in the tests and not written as numbers.
    const TBytes identity_ =
        Text(GetComputerNameText().substr(0, 15) + std::to_string(CurrentProcessId()));
    // Read on the thread that runs the test, which is also the one calling Connect. The scripts
    // use this stored value so that the expected bytes do not depend on which thread builds them.
    const uint32_t thread_ = CurrentThreadId();

    // Must run before Connect, because the remote and transport settings are frozen while
    // connected. The hook copies each line into trace_, since it receives only a view. The fixture
    // is the hook's owner and so has to outlive the session, which holds for sessions local to a
    // test body. Lines of several sessions in one test pile up in the same trace_.
    void Prepare(TDataSession& s, const TScriptedPeer& peer, bool lan = true) {
        s.SetRemoteAddress("127.0.0.1");
        s.SetRemotePort(peer.Port());
        s.SetLANTransport(lan);
        s.SetRemote(true);
        s.SetRemoteUser("ann");
        s.SetRemotePassword("s3cret-pw");
        s.SetRemoteTrace(true);
        s.SetTraceHook(this, [](void* owner, std::string_view line) {
            static_cast<RemoteClient*>(owner)->trace_.emplace_back(line);
        });
    }

    // The first request on a new connection. The transport flag is part of it, so the server
    // learns here whether the later messages will be packed.
    TBytes ConnectParams(bool lan = true) const {
        return Message(82, {I64(32700), U8(lan), identity_, U32(thread_)});
    }
    // Sent in place of code 82 when an existing session is picked up again. It differs by its
    // code, 0, and by the session id placed after the first item.
    TBytes ReconnectRequest(bool lan = true) const {
        return Message(0, {I64(32700), U32(kSessionId), U8(lan), identity_, U32(thread_)});
    }
    // The handshake of a server of that version (0: one that announces none).
    static void Handshake(TPeerLink& link, const TBytes& connectParams, int64_t version = 31100) {
        // With version 0 the reply holds the session id alone, which is 18 bytes (10 + 4 + 4).
        // Otherwise the version follows as a 64-bit item, making 30 bytes, the size the trace test
        // expects.
        link.Expect(connectParams);
        link.Write(version ? Message(0, {U32(kSessionId), I64(version)})
                           : Message(0, {U32(kSessionId)}));
    }
    static TBytes Login(std::string_view user, std::string_view password, bool packed = false) {
        return Message(1, {Text(user), Text(password)}, packed);
    }
    // A negative lockProtocol leaves the item out altogether instead of sending a zero, so the
    // message shrinks from 42 to 37 bytes (5 fewer: 4 for the length, 1 for the value). The item
    // sits between the wait time and the last value, so its place matters to the byte comparison.
    static TBytes SessionParams(uint16_t wait, int lockProtocol, bool packed = false) {
        std::vector<TBytes> items = {U8(0), U8(0), U8(15), U16(wait)};
        if (lockProtocol >= 0) items.push_back(U8(static_cast<uint8_t>(lockProtocol)));
        items.push_back(U16(20));
        return Message(3, items, packed);
    }
    static TBytes Ok(const std::vector<TBytes>& items = {}, bool packed = false) {
        return Message(0, items, packed);
    }
    // The texts stand for user, database, table, field, index and message, in that order. Each has
    // a different value so that a swapped pair shows up in the assertions.
    static TBytes ErrorReply(uint16_t code) {
        return Message(code, {Text("u"), Text("db"), Text("t"), Text("f"), Text("i"), Text("m")});
    }
    // A request built through the session's own plumbing.
    static void Request(TDataSession& s, uint16_t code, const std::vector<TBytes>& items = {},
                        TRemoteCallbackHandler* callbacks = nullptr) {
        // Goes through SendAndReceive, so a lost connection leads to a reconnection and possibly a
        // second sending. Tests that must see the raw loss call SendRequest and ReceiveReply
        // themselves.
        s.BeginRequest(code);
        for (const auto& item : items) s.AddRequestItem(item.data(), item.size());
        s.FinishRequest();
        s.SendAndReceive(callbacks);
    }
};

// Walks one session through its whole life and checks three views of it: the bytes on the wire,
// the state the session reports, and the exact trace text.
TEST_F(RemoteClient, ConnectLoginSettingsAndLogoutWithTheirTraceLines) {
    TScriptedPeer peer({[&](TPeerLink& link) {
        Handshake(link, ConnectParams());
        link.Expect(Login("ann", "s3cret-pw"));
        link.Write(Ok());
        link.Expect(SessionParams(100, 0));
        link.Write(Ok());
        link.Expect(SessionParams(250, 0));  // the changed wait, once
        link.Write(Ok());
        // LOGOUT gets no reply. The client is expected to close the connection itself, which is
        // why the trace below ends with a send line.
        link.Expect(Message(2, {}));
        if (!link.ClientClosed()) throw std::runtime_error("no disconnect after LOGOUT");
    }});
    TDataSession s(false);
    Prepare(s, peer);
    s.Connect();
    EXPECT_TRUE(s.Connected());
    EXPECT_EQ(s.SessionId(), kSessionId);
    EXPECT_EQ(s.ServerVersion(), 31100);
    // Neither setter raises an error; the calls simply have no effect, as the two expectations
    // after them show.
    s.SetRemote(false);  // frozen while connected
    s.SetLANTransport(false);
    EXPECT_TRUE(s.Remote());
    EXPECT_TRUE(s.LANTransport());
    s.Login();
    EXPECT_TRUE(s.LoggedIn());
    EXPECT_EQ(s.RemotePassword(), "");  // no reconnection needs it
    s.SendSessionParams();
    // A changed value is sent at once. The repeated call with the same 250 must send nothing,
    // since the script's next expected message is the LOGOUT.
    s.SetLockWaitTime(250);
    s.SetLockWaitTime(250);
    s.Logout();
    EXPECT_FALSE(s.LoggedIn());
    EXPECT_FALSE(s.Connected());
    // Problems seen on the peer's side, such as unexpected bytes or an exception thrown in a
    // script, are collected there, so a test that skipped this check could pass although the wire
    // traffic was wrong.
    EXPECT_EQ(peer.Failures(), "");

    const std::string port = std::to_string(peer.Port());
    const std::string connectSize = std::to_string(ConnectParams().size());
    // The sizes follow from the layout. LOGIN is 10 + (4 + 3) + (4 + 9) = 30 bytes for "ann" and
    // "s3cret-pw", SESSIONPARAMS is 10 + 3 * 5 + 6 + 5 + 6 = 42, and a reply without items is the
    // 10-byte header alone. Times read 0 because of the manual clock.
    const std::vector<std::string> expected = {
        "Connection to port " + port + " at host 127.0.0.1 completed in 0 msecs",
        "Send request - Code: REQUEST_CONNECTPARAMS Size: " + connectSize + " Total Time: 0 msecs",
        "Receive reply - Code: OSTRIM_NONE Size: 30 Total Time: 0 msecs",
        "Send request - Code: REQUEST_LOGIN Size: 30 Total Time: 0 msecs",
        "Receive reply - Code: OSTRIM_NONE Size: 10 Total Time: 0 msecs",
        "Send request - Code: REQUEST_SESSIONPARAMS Size: 42 Total Time: 0 msecs",
        "Receive reply - Code: OSTRIM_NONE Size: 10 Total Time: 0 msecs",
        "Send request - Code: REQUEST_SESSIONPARAMS Size: 42 Total Time: 0 msecs",
        "Receive reply - Code: OSTRIM_NONE Size: 10 Total Time: 0 msecs",
        "Send request - Code: REQUEST_LOGOUT Size: 10 Total Time: 0 msecs",
    };
    EXPECT_EQ(trace_, expected);
    for (const auto& line : trace_) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(RemoteClient, TraceNamesTheServiceAndTheHostWhenGiven) {
    TScriptedPeer peer({[&](TPeerLink& link) { Handshake(link, ConnectParams()); }});
    TDataSession s(false);
    Prepare(s, peer);
    s.SetRemoteHost("127.0.0.1");
    s.SetRemoteAddress("127.0.0.9");  // the host wins
    // Prepare has already set a numeric port. The service is given as well and the trace names it,
    // so it takes precedence over the port just as the host does over the address.
    s.SetRemoteService(std::to_string(peer.Port()));
    s.Connect();
    EXPECT_EQ(peer.Failures(), "");
    ASSERT_FALSE(trace_.empty());
    EXPECT_EQ(trace_[0], "Connection to service " + std::to_string(peer.Port()) +
                             " at host 127.0.0.1 completed in 0 msecs");
}

// Servers announcing 30400 or later get the lock protocol item; 30300 does not. A server that
// announces no version is taken to be 30300, hence the first row with 0 on the wire and 30300 in
// ServerVersion().
TEST_F(RemoteClient, ServerVersionGatesTheLockProtocolInSessionParams) {
    struct Case {
        int64_t announced;  // 0: none
        int64_t version;
        bool lockProtocol;
    } cases[] = {{0, 30300, false},    {30300, 30300, false}, {30400, 30400, true},
                 {30500, 30500, true}, {30600, 30600, true},  {30800, 30800, true},
                 {30900, 30900, true}, {31100, 31100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        TScriptedPeer peer({[&](TPeerLink& link) {
            Handshake(link, ConnectParams(), c.announced);
            link.Expect(Login("ann", "s3cret-pw"));
            link.Write(Ok());
            link.Expect(SessionParams(100, c.lockProtocol ? 0 : -1));
            link.Write(Ok());
            // Only a server that knows the item sees a second SESSIONPARAMS, now with 1 for the
            // optimistic protocol. For the others the next message has to be the LOGOUT, so a
            // needless request would be caught.
            if (c.lockProtocol) {
                link.Expect(SessionParams(100, 1));
                link.Write(Ok());
            }
            link.Expect(Message(2, {}));
        }});
        TDataSession s(false);
        Prepare(s, peer);
        s.Connect();
        EXPECT_EQ(s.ServerVersion(), c.version);
        s.Login();
        s.SendSessionParams();
        s.SetLockProtocol(lpOptimistic);  // an old server is not told
        s.Logout();
        EXPECT_EQ(peer.Failures(), "");
    }
}

TEST_F(RemoteClient, RepliesAreReadWhateverPiecesTheyComeIn) {
    // The header takes 10 bytes and the item's length 4, so 65522 characters give exactly 65536
    // bytes and 65523 give 65537. The two sizes lie on either side of the chunk boundary.
    const TBytes exact(65536 - 14, 'x');  // a 65536-byte reply
    const TBytes onemore(65537 - 14, 'y');
    TScriptedPeer peer({[&](TPeerLink& link) {
        Handshake(link, ConnectParams());
        // the header in two pieces
        link.Expect(Message(45, {U32(1)}));
        const TBytes reply = Ok({U8(7)});
        // Three bytes end inside the 4-byte total length, so the client cannot even know the size
        // yet. The pause makes it likely that the pieces arrive in separate reads.
        link.Write(reply.data(), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        link.Write(reply.data() + 3, reply.size() - 3);
        // replies of one and of two chunks, and requests of those sizes
        link.Expect(Message(45, {exact}));
        link.Write(Ok({exact}));
        link.Expect(Message(45, {onemore}));
        link.Write(Ok({onemore}));
        // the stream ends inside the length
        link.Expect(Message(45, {U32(2)}));
        // The temporary returned by Ok() lives until the end of the full expression, so its data
        // pointer is valid for this call. Only 2 of the 4 length bytes go out before the script
        // ends.
        link.Write(Ok().data(), 2);
    }});
    TDataSession s(false);
    Prepare(s, peer);
    s.Connect();
    Request(s, 45, {U32(1)});
    EXPECT_EQ(s.Reply().ReadInteger<uint8_t>(), 7);
    Request(s, 45, {exact});
    EXPECT_EQ(s.Reply().Header().TotalLength, 65536u);
    EXPECT_EQ(s.Reply().ReadItem().size(), exact.size());
    Request(s, 45, {onemore});
    EXPECT_EQ(s.Reply().Header().TotalLength, 65537u);
    EXPECT_EQ(s.Reply().ReadItem().size(), onemore.size());
    // no resend here: the raw pair is used
    s.BeginRequest(45);
    s.AddRequestInteger<uint32_t>(2);
    s.FinishRequest();
    s.SendRequest();
    // An end of stream in mid-header is reported as a lost connection naming the configured
    // address, and it leaves the session disconnected. Request would have tried to reconnect here,
    // and the script offers no second connection.
    const auto lost = CatchEngineError([&] { s.ReceiveReply(); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->ErrorCode(), OSTRIM_REMOTECOMMLOST);
    EXPECT_EQ(lost->RemoteName(), "127.0.0.1");
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(peer.Failures(), "");
}

TEST_F(RemoteClient, HeadersOutOfStepOrTooLargeDropTheConnection) {
    // Each row is a raw header with little-endian lengths. The first claims a total of 5, less
    // than the header's own 10. The second claims a total of 12, which leaves 2 bytes of payload,
    // but states 1. The third is consistent, 0x40000000 in total and 0x3FFFFFF6 (10 less) of
    // payload, so only the size limit can reject it.
    struct Case {
        const char* what;
        TBytes reply;
    } cases[] = {
        {"total below the header", TBytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"payload not the rest", TBytes{12, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"beyond the limit", TBytes{0, 0, 0, 64, 0, 0, 0xF6, 0xFF, 0xFF, 0x3F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TScriptedPeer peer({[&](TPeerLink& link) {
            Handshake(link, ConnectParams());
            link.Expect(Message(45, {}));
            link.Write(c.reply);
            // The script stays on the line until the client hangs up, so the loss reported below
            // comes from the client's own judgement of the header and not from the peer closing
            // first.
            link.ClientClosed();
        }});
        TDataSession s(false);
        Prepare(s, peer);
        // One mebibyte, far below the 1 GiB that the third header claims, while the handshake
        // still fits easily.
        s.SetRemoteLimits({.MaxMessageBytes = 1u << 20, .MaxInflatedBytes = 1u << 20});
        s.Connect();
        s.BeginRequest(45);
        s.FinishRequest();
        s.SendRequest();
        // After a header that makes no sense there is no way to find where the next message
        // begins, so the session drops the connection instead of carrying on with the stream.
        EXPECT_EQ(ErrorCodeOf([&] { s.ReceiveReply(); }), OSTRIM_REMOTECOMMLOST);
        EXPECT_FALSE(s.Connected());
        EXPECT_EQ(peer.Failures(), "");
    }
}

// With the LAN transport off, everything after the handshake travels with a compressed payload, in
// both directions. The handshake has to stay plain because the server learns of the transport only
// from that first request.
TEST_F(RemoteClient, InternetTransportCompressesAllButTheHandshake) {
    TScriptedPeer peer({[&](TPeerLink& link) {
        Handshake(link, ConnectParams(false));         // plain both ways
        link.Expect(Login("ann", "s3cret-pw", true));  // level 9, byte for byte
        link.Write(Ok({}, true));                      // an empty payload is a stream
        link.Expect(SessionParams(100, 0, true));
        link.Write(Ok({}, true));
        link.Expect(Message(46, {U32(0), Text("T"), U8(0)}, true));
        link.Write(Ok({U8(1)}, true));
        link.Expect(Message(2, {}, true));
    }});
    TDataSession s(false);
    Prepare(s, peer, false);
    s.Connect();
    s.Login();
    s.SendSessionParams();
    Request(s, 46, {U32(0), Text("T"), U8(0)});
    EXPECT_TRUE(s.Reply().ReadBool());
    // 15 is 10 for the header, 4 for the item's length and 1 for its value, the same as on a LAN.
    // Code reading a reply therefore need not care how it travelled.
    EXPECT_EQ(s.Reply().Header().TotalLength, 15u);  // rewritten with the inflated lengths
    s.Logout();
    EXPECT_EQ(peer.Failures(), "");
    // Index 4 is the reply to LOGIN, after the connection line, the handshake pair and the LOGIN
    // request. Its size is traced as 10, the inflated size, although the packed empty payload took
    // up more on the wire.
    EXPECT_EQ(trace_[4], "Receive reply - Code: OSTRIM_NONE Size: 10 Total Time: 0 msecs");
}

TEST_F(RemoteClient, InternetReconnectionTravelsPlainAndTheRequestGoesAgainPacked) {
    // Used for both connections, so the second sending must match the first byte for byte. A plain
    // reconnection message goes out in between, and it must neither alter the waiting request nor
    // cause it to be packed twice.
    const TBytes positioning = Message(20, {U32(5)}, true);
    TScriptedPeer peer({[&](TPeerLink& link) {
                            Handshake(link, ConnectParams(false));
                            link.Expect(positioning);
                        },
                        [&](TPeerLink& link) {
                            link.Expect(ReconnectRequest(false));
                            link.Write(Ok());
                            link.Expect(positioning);
                            link.Write(Ok({}, true));
                        }});
    TDataSession s(false);
    Prepare(s, peer, false);
    s.Connect();
    // The first script ends after reading this request, so its reply is lost. The session
    // reconnects, sends the request again and returns normally, without the caller seeing an
    // error.
    Request(s, 20, {U32(5)});
    EXPECT_TRUE(s.Connected());
    EXPECT_EQ(peer.Failures(), "");
    const std::string reconnected = "Re-connection to port " + std::to_string(peer.Port()) +
                                    " at host 127.0.0.1 completed in 0 msecs";
    EXPECT_NE(std::find(trace_.begin(), trace_.end(), reconnected), trace_.end());
}

TEST_F(RemoteClient, ErrorRepliesCarryTheServersSixTexts) {
    TScriptedPeer peer({[&](TPeerLink& link) {
        Handshake(link, ConnectParams());
        link.Expect(Message(5, {Text("Main")}));
        link.Write(ErrorReply(OSTRIM_REMOTENODB));
        // a reply too short for its texts still raises its code
        link.Expect(Message(5, {Text("Main")}));
        link.Write(Message(OSTRIM_REMOTENODB, {Text("u")}));
    }});
    TDataSession s(false);
    Prepare(s, peer);
    s.Connect();
    // The server's code becomes the exception's code and the six texts fill its fields. RemoteName
    // is not in the reply; the session adds it. A failed open leaves nothing in Databases(), so
    // the second open below sends a request again.
    const auto e = CatchEngineError([&] { s.OpenDataDirectory("Main", ""); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_REMOTENODB);
    EXPECT_EQ(e->RemoteName(), "127.0.0.1");
    EXPECT_EQ(e->UserName(), "u");
    EXPECT_EQ(e->DatabaseName(), "db");
    EXPECT_EQ(e->TableName(), "t");
    EXPECT_EQ(e->FieldName(), "f");
    EXPECT_EQ(e->IndexName(), "i");
    EXPECT_EQ(e->ErrorMessage(), "m");
    EXPECT_TRUE(s.Databases().empty());
    EXPECT_EQ(trace_.back(), "Receive reply - Code: OSTRIM_REMOTENODB Size: " +
                                 std::to_string(ErrorReply(OSTRIM_REMOTENODB).size()) +
                                 " Total Time: 0 msecs");
    // Only the user text is present here. It is kept, and the missing five do not replace the
    // server's code with a reading error.
    const auto shortOne = CatchEngineError([&] { s.OpenDataDirectory("Main", ""); });
    ASSERT_TRUE(shortOne);
    EXPECT_EQ(shortOne->ErrorCode(), OSTRIM_REMOTENODB);
    EXPECT_EQ(shortOne->UserName(), "u");
    EXPECT_EQ(peer.Failures(), "");
}

// Records what the server asked, and answers.
class TRecordingCallbacks : public TRemoteCallbackHandler {
  public:
    // Keeps a reference only, so the session must outlive the handler. The session is needed
    // because PasswordsWanted calls back into it.
    explicit TRecordingCallbacks(TDataSession& s) : session_(s) {}
    std::string Calls;
    bool ThrowOnPasswords = false;

    uint8_t PasswordsWanted() override {
        // Recorded before the throw, so Calls shows that the hook was reached even when it fails.
        // AddPassword then runs a complete request and reply inside the outer request, which is
        // still waiting for its own answer. The returned 1 is what the server receives.
        Calls += "password;";
        if (ThrowOnPasswords) throw std::runtime_error("password dialog failed");
        session_.AddPassword("tablepw");  // goes to the server while it waits
        return 1;
    }
    // Matches the five bytes of "abcde" that the script sends as the record.
    size_t CallbackFilterRecordSize() const override { return 5; }
    uint8_t FilterRecord(std::span<const uint8_t> record, int32_t n) override {
        Calls +=
            "filter " + std::string(record.begin(), record.end()) + " " + std::to_string(n) + ";";
        return 1;
    }
    void SteppedProgress(std::string_view text, uint16_t step) override {
        Calls += "stepped " + std::string(text) + " " + std::to_string(step) + ";";
    }
    void Log(std::string_view text) override { Calls += "log " + std::string(text) + ";"; }
    void Progress(uint16_t p) override { Calls += "progress " + std::to_string(p) + ";"; }
    void RestructureProgress(uint16_t p) override {
        Calls += "restructure " + std::to_string(p) + ";";
    }
    void DataLost(uint8_t cause, std::string_view text, bool& continueOn,
                  bool& stopAsking) override {
        // The flags are logged as they arrived, before stopAsking is changed. The script sends 1
        // and 0, logged as "10", and the answer that goes back is 1 and 1.
        Calls += "lost " + std::to_string(cause) + " " + std::string(text) + " " +
                 std::to_string(continueOn) + std::to_string(stopAsking) + ";";
        stopAsking = true;
    }
    void Unused(uint16_t type, std::string_view text, uint16_t value) override {
        Calls += "unused " + std::to_string(type) + " " + std::string(text) + " " +
                 std::to_string(value) + ";";
    }

  private:
    TDataSession& session_;
};

TBytes Callback(uint16_t type, std::vector<TBytes> items = {}) {
    // The type goes in as the first item, ahead of the callback's own values. The message code
    // marks it as a callback, which is how the client tells it from the final reply.
    items.insert(items.begin(), U16(type));
    return Message(OSTRIM_REMOTECALLBACK, items);
}

// The script runs the same sequence twice on one connection, first for a request with a handler
// and then for one without. Types 0, 1 and 8 are questions and need an answer with code 75. The
// others only inform, and answering one would put the two sides out of step.
TEST_F(RemoteClient, EveryCallbackTypeIsServedBeforeTheAnswer) {
    TScriptedPeer peer({[&](TPeerLink& link) {
        Handshake(link, ConnectParams());
        for (bool withHandler : {true, false}) {
            link.Expect(Message(55, {U32(3)}));
            link.Write(Callback(0));
            if (withHandler) {  // the hook's ADDPASSWORD comes while the server waits
                link.Expect(Message(7, {Text("tablepw")}));
                link.Write(Ok());
            }
            link.Expect(Message(75, {U8(withHandler)}));
            link.Write(Callback(1, {Text("abcde"), I32(7)}));
            link.Expect(Message(75, {U8(withHandler)}));
            link.Write(Callback(2, {Text("pass"), U16(3)}));
            link.Write(Callback(3, {Text("note")}));
            link.Write(Callback(6, {U16(50)}));
            link.Write(Callback(7, {U16(60)}));
            link.Write(Callback(8, {U8(2), Text("gone"), U8(1), U8(0)}));
            // With the handler the second flag is 1, because it set stopAsking. Without one the
            // two flags go back as they came, 1 and 0.
            link.Expect(Message(75, {U8(1), U8(withHandler)}));
            for (uint16_t type : {4, 5, 15, 16}) link.Write(Callback(type, {U16(type)}));
            link.Write(Callback(9, {Text("nine"), U16(9)}));
            link.Write(Callback(10, {Text("ten")}));
            link.Write(Callback(11, {Text("statement's own")}));
            link.Write(Callback(17, {U32(1)}));
            link.Write(Ok({U8(9)}));
        }
    }});
    TDataSession s(false);
    Prepare(s, peer);
    s.Connect();
    TRecordingCallbacks callbacks(s);
    Request(s, 55, {U32(3)}, &callbacks);
    EXPECT_EQ(s.Reply().ReadInteger<uint8_t>(), 9);
    // Types 4, 5, 15 and 16 carry a number but no text, hence the double blank. Type 10 carries a
    // text only, so its value is 0. Types 11 and 17 are absent from the list: they are read past
    // without reaching the handler.
    EXPECT_EQ(callbacks.Calls,
              "password;filter abcde 7;stepped pass 3;log note;progress 50;restructure 60;"
              "lost 2 gone 10;unused 4  4;unused 5  5;unused 15  15;unused 16  16;"
              "unused 9 nine 9;unused 10 ten 0;");
    Request(s, 55, {U32(3)});  // no handler: neutral answers, nothing read
    EXPECT_EQ(s.Reply().ReadInteger<uint8_t>(), 9);
    EXPECT_EQ(peer.Failures(), "");
}

// An exception from a hook must not leave the exchange half done, as the server is still waiting
// for an answer. The session answers 0, goes on serving callbacks, and raises the exception once
// the final reply has been read.
TEST_F(RemoteClient, AFailingHookIsAnsweredAndRaisedAfterTheFinalReply) {
    TScriptedPeer peer({[&](TPeerLink& link) {
        Handshake(link, ConnectParams());
        link.Expect(Message(55, {}));
        link.Write(Callback(0));
        link.Expect(Message(75, {U8(0)}));  // neutral
        link.Write(Callback(6, {U16(100)}));
        link.Write(Ok());
        link.Expect(Message(45, {}));  // still in step
        link.Write(Ok({U8(4)}));
    }});
    TDataSession s(false);
    Prepare(s, peer);
    s.Connect();
    TRecordingCallbacks callbacks(s);
    callbacks.ThrowOnPasswords = true;
    // The progress callback after the failure is still delivered. Had the exception escaped at
    // once, the progress message and the final reply would still be unread, and the next request
    // would take one of them for its own answer.
    EXPECT_THROW(Request(s, 55, {}, &callbacks), std::runtime_error);
    EXPECT_EQ(callbacks.Calls, "password;progress 100;");
    Request(s, 45);
    EXPECT_EQ(s.Reply().ReadInteger<uint8_t>(), 4);
    EXPECT_EQ(peer.Failures(), "");
}

// Whether a lost request is repeated depends on whether a second run could do harm. An append
// whose reply is missing may already have added the record, so it is not repeated; a positioning
// step can be. Either way the session re-attaches first, so it is usable again when the error is
// raised.
TEST_F(RemoteClient, OnlyWhatCannotHaveRunIsSentAgain) {
    const TBytes append = Message(28, {U32(1), Text("record")});
    TScriptedPeer peer({
        [&](TPeerLink& link) {
            Handshake(link, ConnectParams());
            link.Expect(append);  // the reply is lost: the append may have run
        },
        [&](TPeerLink& link) {
            link.Expect(ReconnectRequest());
            link.Write(Ok());
            link.Expect(Message(20, {U32(1)}));  // a positioning step loses its reply
        },
        [&](TPeerLink& link) {
            link.Expect(ReconnectRequest());
            link.Write(Ok());
            link.Expect(Message(20, {U32(1)}));  // and is sent again
            link.Write(Ok());
            link.Expect(Message(20, {U32(1)}));  // a callback was served: not again
            link.Write(Callback(3, {Text("x")}));
        },
        [&](TPeerLink& link) {
            link.Expect(ReconnectRequest());
            link.Write(Ok());
        },
        [&](TPeerLink& link) {  // the connection was gone before sending: sent again
            link.Expect(ReconnectRequest());
            link.Write(Ok());
            link.Expect(append);
            link.Write(Ok());
        },
    });
    TDataSession s(false);
    Prepare(s, peer);
    s.Connect();
    // Uses up the first connection and the opening of the second: the append goes out, its reply
    // is lost, the session reconnects and then raises the error without sending the append again.
    const auto lost = CatchEngineError([&] { Request(s, 28, {U32(1), Text("record")}); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->ErrorCode(), OSTRIM_REMOTECOMMLOST);
    EXPECT_TRUE(s.Connected());  // re-attached to the same server session
    // Starts on the second connection, loses its reply there, and is completed on the third.
    Request(s, 20, {U32(1)});
    TRecordingCallbacks callbacks(s);
    // The same positioning code that was repeated a moment ago is not repeated now, because the
    // handler has already acted on a callback and would be called twice. The reconnection still
    // takes place, on the fourth connection.
    EXPECT_EQ(ErrorCodeOf([&] { Request(s, 20, {U32(1)}, &callbacks); }), OSTRIM_REMOTECOMMLOST);
    s.Disconnect();
    // The same append that was not repeated above. Here the connection was already down before the
    // request was sent, so the server cannot have seen it, and sending it after the reconnection
    // runs it once.
    Request(s, 28, {U32(1), Text("record")});
    EXPECT_EQ(peer.Failures(), "");
}

// The second script ends after its refusal, so the waiting request must not be sent. The caller
// gets the server's own code and not the general one for a lost connection, even though the reply
// has no texts.
TEST_F(RemoteClient, ARefusedReconnectionIsRaisedWithTheServersCode) {
    TScriptedPeer peer({[&](TPeerLink& link) { Handshake(link, ConnectParams()); },
                        [&](TPeerLink& link) {
                            link.Expect(ReconnectRequest());
                            link.Write(Message(OSTRIM_REMOTEVERSION, {}));
                        }});
    TDataSession s(false);
    Prepare(s, peer);
    s.Connect();
    s.Disconnect();
    EXPECT_EQ(ErrorCodeOf([&] { Request(s, 20); }), OSTRIM_REMOTEVERSION);
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(peer.Failures(), "");
}

struct TLoginAnswers {
    std::vector<std::pair<std::string, std::string>> Answers;
    int Asked = 0;
    // Hands out the prepared answers in order and returns false once they are used up. Asked
    // counts only the answers given, so a test can tell how often the session came back for
    // another name.
    static bool Call(void* owner, std::string& user, size_t, std::string& password, size_t) {
        auto& self = *static_cast<TLoginAnswers*>(owner);
        if (self.Asked >= static_cast<int>(self.Answers.size())) return false;
        user = self.Answers[self.Asked].first;
        password = self.Answers[self.Asked].second;
        ++self.Asked;
        return true;
    }
};

// The configured name and password make the first try and the hook supplies the next two, so three
// tries mean two calls of the hook. Each block below uses the next script, so the order of the
// blocks must follow the order of the scripts.
TEST_F(RemoteClient, LoginIsTriedThreeTimesAtMost) {
    const TBytes refused = Message(OSTRIM_REMOTEINVLOGIN, {});
    TScriptedPeer peer({
        [&](TPeerLink& link) {  // refused twice, the hook's second answer is taken
            Handshake(link, ConnectParams());
            link.Expect(Login("ann", "s3cret-pw"));
            link.Write(refused);
            link.Expect(Login("bob", "b1"));
            link.Write(refused);
            link.Expect(Login("cid", "c1"));
            link.Write(Ok());
        },
        [&](TPeerLink& link) {  // three refusals
            Handshake(link, ConnectParams());
            for (const char* user : {"ann", "bob", "cid"}) {
                link.Expect(Login(user, user[0] == 'a' ? "s3cret-pw" : "x"));
                link.Write(refused);
            }
            if (!link.ClientClosed()) throw std::runtime_error("not disconnected");
        },
        [&](TPeerLink& link) {  // another refusal names the user tried
            Handshake(link, ConnectParams());
            link.Expect(Login("ann", "s3cret-pw"));
            link.Write(Message(OSTRIM_REMOTENOLOGIN, {}));
        },
        [&](TPeerLink& link) {  // nothing to log in with: no LOGIN at all
            Handshake(link, ConnectParams());
            if (!link.ClientClosed()) throw std::runtime_error("a LOGIN was sent");
        },
    });
    {
        TDataSession s(false);
        Prepare(s, peer);
        TLoginAnswers hook{{{"bob", "b1"}, {"cid", "c1"}}};
        s.SetLoginHook(&hook, &TLoginAnswers::Call);
        s.Connect();
        s.Login();
        EXPECT_TRUE(s.LoggedIn());
        EXPECT_EQ(hook.Asked, 2);
        s.Disconnect();
    }
    {
        TDataSession s(false);
        Prepare(s, peer);
        // A third answer is ready on purpose. That "dan" is not asked for shows that the limit is
        // the session's and not a hook that ran out.
        TLoginAnswers hook{{{"bob", "x"}, {"cid", "x"}, {"dan", "x"}}};
        s.SetLoginHook(&hook, &TLoginAnswers::Call);
        s.Connect();
        const auto e = CatchEngineError([&] { s.Login(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_REMOTEINVLOGIN);
        // After three refused logins no single user is named, unlike the refusal with another code
        // below, which reports "ann". The password is cleared and the connection closed as well.
        EXPECT_EQ(e->UserName(), "");
        EXPECT_EQ(e->RemoteName(), "127.0.0.1");
        EXPECT_EQ(hook.Asked, 2);  // a fourth try never happens
        EXPECT_FALSE(s.Connected());
        EXPECT_EQ(s.RemotePassword(), "");
    }
    {
        TDataSession s(false);
        Prepare(s, peer);
        s.Connect();
        const auto e = CatchEngineError([&] { s.Login(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_REMOTENOLOGIN);
        EXPECT_EQ(e->UserName(), "ann");
        EXPECT_FALSE(s.Connected());
    }
    {
        TDataSession s(false);
        Prepare(s, peer);
        s.SetRemotePassword("");
        s.Connect();
        // An empty password and no hook leave nothing to try. The login ends with EAbort rather
        // than an engine error, and the connection is closed without a LOGIN having been sent.
        EXPECT_THROW(s.Login(), EAbort);
        EXPECT_FALSE(s.Connected());
    }
    EXPECT_EQ(peer.Failures(), "");
}

TEST_F(RemoteClient, NoServerListeningIsACannotConnect) {
    // A port nothing listens on: the peer's, after it is gone.
    int port = 0;
    {
        // The peer is created only to obtain a port number that was free a moment ago; its
        // destructor has run before the session tries to connect.
        TScriptedPeer peer({});
        port = peer.Port();
    }
    TDataSession s(false);
    s.SetRemote(true);
    s.SetRemotePort(port);
    const auto e = CatchEngineError([&] { s.Connect(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_REMOTECONNECT);
    EXPECT_EQ(e->RemoteName(), "127.0.0.1");
    EXPECT_FALSE(s.Connected());
}

TEST_F(RemoteClient, DatabasesPasswordsAndTransactionsGoToTheServer) {
    const uint32_t h = 0xABCD;
    // The prefix depends on the thread, so it is computed here, on the thread that later calls
    // MakeTempTableName, and not inside the script.
    const std::string tempPrefix = TempFileNamePrefix(CurrentThreadId());
    TScriptedPeer peer({[&](TPeerLink& link) {
        Handshake(link, ConnectParams());
        link.Expect(Message(5, {Text("Main")}));
        link.Write(Ok({U32(h)}));
        link.Expect(Message(4, {U32(h)}));
        link.Write(Ok({U32(2), Text("Notes"), Text("Tags")}));
        link.Expect(Message(4, {U32(h)}));
        // The count claims 1000 names but only one follows. The client raises OSTRIM_UNCOMPRESS
        // for this.
        link.Write(Ok({U32(1000), Text("Notes")}));  // a count the bytes cannot hold
        link.Expect(Message(46, {U32(h), Text("Notes.DAT"), U8(1)}));
        link.Write(Ok({U8(1)}));
        // temporary names carry no folder of this computer
        link.Expect(Message(46, {U32(h), Text(tempPrefix + "0.DAT"), U8(0)}));
        link.Write(Ok({U8(1)}));
        link.Expect(Message(46, {U32(h), Text(tempPrefix + "1.DAT"), U8(0)}));
        link.Write(Ok({U8(0)}));
        link.Expect(Message(11, {U32(h)}));
        link.Write(Ok());
        link.Expect(Message(12, {U32(h), U8(1), U8(0)}));
        link.Write(Ok());
        link.Expect(Message(13, {U32(h)}));
        link.Write(Ok());
        link.Expect(Message(7, {Text("pw")}));
        link.Write(Ok());
        link.Expect(Message(8, {Text("pw")}));
        link.Write(Ok());
        link.Expect(Message(9, {}));
        link.Write(Ok());
        link.Expect(Message(6, {U32(h)}));
        link.Write(ErrorReply(OSTRIM_REMOTENODB));  // ignored
    }});
    TDataSession s(false);
    Prepare(s, peer);
    s.Connect();
    TDataDirectory& db = s.OpenDataDirectory("Main", "");
    // Blanks around the name and its case are ignored. The directory already open is returned and
    // its count goes from 1 to 2, so it takes two closes to release it.
    EXPECT_EQ(&s.OpenDataDirectory(" main ", ""), &db);  // by name, nothing sent
    EXPECT_EQ(db.RefCount, 2);
    EXPECT_EQ(db.RemoteHandle, h);
    EXPECT_EQ(db.GetDirectoryText(), "Main");
    std::vector<std::string> names;
    db.GetTableNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Notes", "Tags"}));
    EXPECT_EQ(ErrorCodeOf([&] { db.GetTableNames(names); }), OSTRIM_UNCOMPRESS);
    EXPECT_TRUE(db.TableExists("Notes.DAT", true));
    // The server is asked about each candidate in turn. It says that "0.DAT" exists and "1.DAT"
    // does not, so the second name is taken.
    EXPECT_EQ(db.MakeTempTableName(false), tempPrefix + "1.DAT");
    db.StartTransaction(false);
    EXPECT_TRUE(db.InTransaction);
    db.StartTransaction(false);  // already running: nothing sent
    db.Commit(true, false, false);
    EXPECT_FALSE(db.InTransaction);
    // Sent although InTransaction is already false, unlike the repeated StartTransaction above,
    // which is dropped. The script counts on this request.
    db.Rollback(false);
    db.StartTransaction(true);  // the SQL layer's mirror: nothing sent
    db.Rollback(true);
    s.AddPassword("pw");
    s.RemovePassword("pw");
    s.RemoveAllPasswords();
    EXPECT_TRUE(s.Passwords().empty());  // the server's list, not the session's
    // Only lowers the count, so nothing is sent and the directory stays listed. The second close
    // sends the request, and the error in its reply does not reach the caller or keep the
    // directory in the list.
    s.CloseDataDirectory(&db);
    EXPECT_EQ(s.Databases().size(), 1u);
    s.CloseDataDirectory(&db);
    EXPECT_TRUE(s.Databases().empty());
    // Opened and closed with the flag set, both without a request. The script has already ended
    // with the close of "Main" and expects nothing more.
    TDataDirectory& standIn = s.OpenDataDirectory("Result", "", true);  // no request
    s.CloseDataDirectory(&standIn, true);
    EXPECT_EQ(peer.Failures(), "");
}

}  // namespace
}  // namespace ostrim
