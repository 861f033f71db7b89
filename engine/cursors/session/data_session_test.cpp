/*
 * Tests the engine session as a plain object first: its defaults, setters, folders, cache
 * arithmetic, password list, hooks, and how a remote session fails when it cannot connect. These
 * tests build their own TDataSession and need no server. The CursorSessions fixture then checks
 * settings through their effect on real cursors: a second session keeps record 1 locked while the
 * first tries to edit it, so the retry count, wait time and lock protocol show up as refusals and
 * as sleeps counted on the fixture's clock. The order of steps matters in several tests, because
 * the session reads its working directory once at construction and password calls turn into
 * requests once it is remote.
 */
#include "data_session.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <type_traits>

#include "data_cursor_testing.h"
#include "engine_error.h"
#include "engine_system.h"
#include "file_test_support.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;

// The widths the settings have on the wire and in the components.
static_assert(std::is_same_v<decltype(std::declval<TDataSession>().LockRetryCount()), uint8_t>);
static_assert(std::is_same_v<decltype(std::declval<TDataSession>().LockWaitTime()), uint16_t>);
static_assert(std::is_same_v<decltype(std::declval<TDataSession>().ProgressSteps()), uint16_t>);
static_assert(std::is_same_v<decltype(std::declval<TDataSession>().SessionId()), uint32_t>);
static_assert(std::is_same_v<decltype(std::declval<TDataSession>().ServerVersion()), int64_t>);
static_assert(std::is_same_v<decltype(std::declval<TDataSession>().RemotePort()), int32_t>);
// The numeric values are pinned along with the size, since swapping the two enumerators would
// still compile and silently reverse the meaning of a stored or sent byte.
static_assert(sizeof(TLockProtocol) == 1 && lpPessimistic == 0 && lpOptimistic == 1);

// Expected values are written as literals rather than taken from the class, so a changed
// initialiser fails here and has to be a deliberate change in both places.
TEST(DataSession, Defaults) {
    TDataSession s(false);
    EXPECT_FALSE(s.ObjectLists());
    EXPECT_TRUE(TDataSession(true).ObjectLists());
    EXPECT_TRUE(s.Databases().empty());
    EXPECT_EQ(s.WorkingDirectory(), std::filesystem::current_path().string() + "/");
    EXPECT_EQ(s.PrivateDirectory(), GetTempDirectory());
    // Until a private folder is set the process's temp folder stands in for it, so temporary files
    // go there and not to the working directory.
    EXPECT_EQ(s.TempFilesDirectory(), GetTempDirectory());
    EXPECT_EQ(s.ProgressSteps(), 20);
    EXPECT_EQ(s.ProgressPercentStep(), 5);
    EXPECT_TRUE(s.Passwords().empty());
    EXPECT_FALSE(s.ForceBufferFlush());
    EXPECT_FALSE(s.StrictChangeDetection());
    EXPECT_EQ(s.LockRetryCount(), 15);
    EXPECT_EQ(s.LockWaitTime(), 100);
    EXPECT_EQ(s.LockProtocol(), lpPessimistic);
    EXPECT_FALSE(s.Remote());
    EXPECT_EQ(s.SessionId(), 0u);
    EXPECT_EQ(s.ServerVersion(), 0);
    EXPECT_TRUE(s.LANTransport());
    EXPECT_FALSE(s.Connected());
    EXPECT_FALSE(s.LoggedIn());
    EXPECT_EQ(s.RemoteHost(), "");
    EXPECT_EQ(s.RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(s.RemotePort(), 12005);
    EXPECT_EQ(s.RemoteService(), "");
    EXPECT_EQ(s.RemoteUser(), "");
    EXPECT_EQ(s.RemotePassword(), "");
    EXPECT_FALSE(s.RemoteTrace());
    EXPECT_EQ(s.RemoteTimeout(), 300);
    EXPECT_EQ(s.RecordCacheBytes(), 16384);
    EXPECT_EQ(s.RecordCacheLimit(), 8192);
    EXPECT_EQ(s.PageCacheBytes(), 16384);
    EXPECT_EQ(s.BlockCacheBytes(), 32768);
    EXPECT_EQ(s.BlockCacheLimit(), 8192);
}

// Every setting lands in its own field: a setter that wrote a neighbour would keep the
// defaults test green.
TEST(DataSession, SettersStoreTheirOwnSetting) {
    TDataSession s(false);
    s.SetForceBufferFlush(true);
    s.SetStrictChangeDetection(true);
    // 255 and 65535 are the largest values of uint8_t and uint16_t, so a narrower field or a
    // signed conversion on the way would change them.
    s.SetLockRetryCount(255);
    s.SetLockWaitTime(65535);
    s.SetLockProtocol(lpOptimistic);
    s.SetProgressSteps(7);
    s.SetRemotePort(1);
    s.SetRemoteTrace(true);
    s.SetRemoteTimeout(9);
    // The five cache settings are all int32_t, so the compiler cannot notice two of them mixed up;
    // the distinct values 11 to 15 make a swap visible.
    s.SetRecordCacheBytes(11);
    s.SetRecordCacheLimit(12);
    s.SetPageCacheBytes(13);
    s.SetBlockCacheBytes(14);
    s.SetBlockCacheLimit(15);
    EXPECT_TRUE(s.ForceBufferFlush());
    EXPECT_TRUE(s.StrictChangeDetection());
    EXPECT_EQ(s.LockRetryCount(), 255);
    EXPECT_EQ(s.LockWaitTime(), 65535);
    EXPECT_EQ(s.LockProtocol(), lpOptimistic);
    EXPECT_EQ(s.ProgressSteps(), 7);
    EXPECT_EQ(s.RemotePort(), 1);
    EXPECT_TRUE(s.RemoteTrace());
    EXPECT_EQ(s.RemoteTimeout(), 9);
    EXPECT_EQ(s.RecordCacheBytes(), 11);
    EXPECT_EQ(s.RecordCacheLimit(), 12);
    EXPECT_EQ(s.PageCacheBytes(), 13);
    EXPECT_EQ(s.BlockCacheBytes(), 14);
    EXPECT_EQ(s.BlockCacheLimit(), 15);
    // A local session sends nothing, so switching back is only a store as well.
    s.SetForceBufferFlush(false);
    s.SetLockProtocol(lpPessimistic);
    EXPECT_FALSE(s.ForceBufferFlush());
    EXPECT_EQ(s.LockProtocol(), lpPessimistic);
}

// The step is an integer division, so 3 steps give 33 and anything above 100 steps gives 0; code
// that uses the step must cope with 0. No steps at all is answered with 100 before the division,
// which would otherwise divide by zero.
TEST(DataSession, PercentStepFollowsProgressSteps) {
    const struct {
        uint16_t Steps, Percent;
    } cases[] = {{0, 100}, {1, 100}, {3, 33}, {20, 5}, {100, 1}, {101, 0}, {150, 0}, {65535, 0}};
    TDataSession s(false);
    for (const auto& c : cases) {
        s.SetProgressSteps(c.Steps);
        EXPECT_EQ(s.ProgressSteps(), c.Steps);
        EXPECT_EQ(s.ProgressPercentStep(), c.Percent) << c.Steps;
    }
}

TEST(DataSession, PrivateDirectoryIsTrimmedAndEndsInASeparator) {
    const struct {
        const char* Given;
        const char* Stored;
    } cases[] = {
        {"  /data/kb tmp  ", "/data/kb tmp/"},
        {"/data/tmp/", "/data/tmp/"},
        {"\t/data/tmp\r\n", "/data/tmp/"},
        {"\\\\server\\kb\\tmp", "//server/kb/tmp/"},
        {"relative", "relative/"},
        {"", ""},
        {"   ", ""},
    };
    // One session serves all rows, so each call has to replace the folder before it. The empty row
    // follows "relative/", which proves that an empty text clears the folder instead of being
    // ignored.
    TDataSession s(false);
    for (const auto& c : cases) {
        s.SetPrivateDirectory(c.Given);
        EXPECT_EQ(s.PrivateDirectory(), c.Stored) << c.Given;
        // An empty private folder falls back to the working directory.
        EXPECT_EQ(s.TempFilesDirectory(), *c.Stored ? c.Stored : s.WorkingDirectory());
    }
}

TEST(DataSession, APrivateDirectoryTooLongIsRefusedNotCut) {
    TDataSession s(false);
    // A known folder is stored before the refused call, so that the last check can tell a refusal
    // that keeps the old value from one that clears or half-writes it.
    s.SetPrivateDirectory("/kept");
    const std::string fits = "/" + std::string(253, 'p');  // 255 with its separator
    s.SetPrivateDirectory(fits);
    EXPECT_EQ(s.PrivateDirectory(), fits + "/");
    s.SetPrivateDirectory("/kept");
    try {
        // This is 255 characters as given, but the separator the session adds makes 256. The limit
        // therefore applies to the stored form, not to the argument.
        s.SetPrivateDirectory(fits + "q");
        FAIL() << "a folder of 256 characters was taken";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_OSUNKNOWN);
        EXPECT_EQ(e.OSErrorCode(), ENAMETOOLONG);
    }
    EXPECT_EQ(s.PrivateDirectory(), "/kept/");
}

// Each capacity is a byte budget divided by a size and then held to a limit. For example, a commit
// interval for 3-byte records is 32768 div 3 = 10922, held to 8192, and 2-byte blocks give 32768
// div 2 = 16384, also held to 8192.
TEST(DataSession, CacheBudgets) {
    TDataSession s(false);
    EXPECT_EQ(s.RecordCacheCapacity(100), 163u);    // 16384 div 100
    EXPECT_EQ(s.RecordCacheCapacity(1), 8192u);     // held to the limit
    EXPECT_EQ(s.RecordCacheCapacity(0), 8192u);     // no division by zero
    EXPECT_EQ(s.DefaultCommitInterval(100), 327u);  // 16384 x 2 div 100
    EXPECT_EQ(s.DefaultCommitInterval(3), 8192u);
    EXPECT_EQ(s.PageCachePagesPerIndex(), 2u);  // 16384 div 8192
    EXPECT_EQ(s.BlockCacheCapacity(512), 64u);  // 32768 div 512
    EXPECT_EQ(s.BlockCacheCapacity(2), 8192u);

    // Doubling INT32_MAX does not fit a signed 32-bit integer, so the arithmetic must be done in a
    // wider or unsigned type. The result, 4294967294 div 2, is exactly the limit, so the limit
    // does not hide a wrong quotient.
    s.SetRecordCacheBytes(INT32_MAX);
    s.SetRecordCacheLimit(INT32_MAX);
    EXPECT_EQ(s.DefaultCommitInterval(2), uint32_t(INT32_MAX));  // twice the budget, no overflow
    // One byte short of a page slot's 8192 rounds down to no pages at all; there is no minimum of
    // one.
    s.SetPageCacheBytes(8191);
    EXPECT_EQ(s.PageCachePagesPerIndex(), 0u);
    // Budgets and limits are signed but the capacities are unsigned, so a direct conversion would
    // turn -1 into about four billion. For blocks it is the limit that is negative: the byte
    // budget alone would still allow 64.
    s.SetRecordCacheBytes(-1);
    s.SetPageCacheBytes(-8192);
    s.SetBlockCacheLimit(-5);
    EXPECT_EQ(s.RecordCacheCapacity(100), 0u);
    EXPECT_EQ(s.PageCachePagesPerIndex(), 0u);
    EXPECT_EQ(s.BlockCacheCapacity(512), 0u);
}

// What a table's files take from the session when they open.
TEST(DataSession, TableFilesTakeTheirSettingsFromTheSession) {
    TDataSession s(false);
    // The settings come back as a copy, so changes made to the session below do not reach f until
    // it is fetched again.
    TTableFileSettings f = s.TableFileSettings();
    EXPECT_EQ(f.FileLockRetry.Tries, 32767);
    EXPECT_EQ(f.FileLockRetry.WaitMilliseconds, 3);
    EXPECT_FALSE(f.ForceBufferFlush);
    s.SetFileLockRetry({5, 1});
    s.SetForceBufferFlush(true);
    s.SetStrictChangeDetection(true);
    s.SetRecordCacheBytes(4096);
    s.SetBlockCacheLimit(-5);
    f = s.TableFileSettings();
    EXPECT_EQ(f.FileLockRetry.Tries, 5);
    EXPECT_EQ(f.FileLockRetry.WaitMilliseconds, 1);
    EXPECT_TRUE(f.ForceBufferFlush);
    EXPECT_TRUE(f.StrictChangeDetection);
    EXPECT_EQ(f.RecordCacheBytes, 4096u);
    EXPECT_EQ(f.BlockCacheLimit, 0u);  // a negative limit counts as 0
}

// A session started in a folder it cannot name works while it has a private folder, and
// refuses to put temporary files anywhere once it has none.
TEST(DataSession, AWorkingDirectoryTooLongIsRefusedWhenItIsNeeded) {
    // Passes everything on to the real file layer except the current directory, which it reports
    // successfully (0) as a path of 301 characters. The refusal therefore comes from the session's
    // own length check and not from a failing system call.
    class TLongDirectoryLayer : public TForwardingFileLayer {
      public:
        TLongDirectoryLayer() : TForwardingFileLayer(OSFileLayer()) {}
        int CurrentDirectory(std::string& path) override {
            path = "/" + std::string(300, 'd');
            return 0;
        }
    } layer;
    // The layer has to be in place before the session is constructed, because the constructor is
    // where the working directory is read.
    TScopedOSFileLayer use(layer);
    TDataSession s(false);
    EXPECT_EQ(s.WorkingDirectory(), "");
    EXPECT_EQ(s.TempFilesDirectory(), s.PrivateDirectory());
    // With the private folder cleared and the working directory unknown there is nowhere left to
    // go. The error raised next is the one remembered from construction.
    s.SetPrivateDirectory("");
    const auto e = testkit::CatchEngineError([&] { s.TempFilesDirectory(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_OSUNKNOWN);
    EXPECT_EQ(e->OSErrorCode(), ENAMETOOLONG);
}

TEST(DataSession, PasswordsAreKeptOnceAndCompareAsExactBytes) {
    TDataSession s(false);
    s.AddPassword("Secret");
    s.AddPassword("Secret");
    // An empty password is dropped without an error, so the list below holds one entry after three
    // calls.
    s.AddPassword("");
    EXPECT_EQ(s.Passwords(), std::vector<std::string>{"Secret"});
    EXPECT_TRUE(s.HasPassword("Secret"));
    // Texts a collation calls equal are other passwords.
    for (const char* other : {"secret", "SECRET", "Secret ", "Secre", ""})
        EXPECT_FALSE(s.HasPassword(other)) << other;
    // The stored text ends in a precomposed e with acute accent (C3 A9), the one asked for in a
    // plain e followed by a combining accent (CC 81). They look alike on screen but differ in
    // bytes, so they do not match.
    s.AddPassword("caf\xC3\xA9");
    EXPECT_FALSE(s.HasPassword("cafe\xCC\x81"));
    // The explicit length of 3 keeps the zero byte and the "b" after it. Handling the password as
    // a C string would shorten it to "a", which the next check would then find.
    s.AddPassword(std::string("a\0b", 3));
    EXPECT_FALSE(s.HasPassword("a"));
    EXPECT_TRUE(s.HasPassword(std::string("a\0b", 3)));

    s.AddPassword("secret");
    // The four entries are "Secret", the accented one, the one with a zero byte and "secret".
    EXPECT_EQ(s.Passwords().size(), 4u);
    s.RemovePassword("SECRET");  // no equal entry: nothing happens
    EXPECT_EQ(s.Passwords().size(), 4u);
    s.RemovePassword("Secret");
    EXPECT_FALSE(s.HasPassword("Secret"));
    EXPECT_TRUE(s.HasPassword("secret"));
    EXPECT_EQ(s.Passwords().front(), "caf\xC3\xA9");  // the rest keep their order
    s.RemoveAllPasswords();
    EXPECT_TRUE(s.Passwords().empty());
}

TEST(DataSession, PasswordsAreShortStrings) {
    TDataSession s(false);
    const std::string longPassword(300, 'x');
    s.AddPassword(longPassword);
    ASSERT_EQ(s.Passwords().size(), 1u);
    EXPECT_EQ(s.Passwords()[0].size(), 255u);
    EXPECT_TRUE(s.HasPassword(longPassword.substr(0, 255)));
    // Removal is given the full 300 characters and still finds the entry, so it cuts its argument
    // to 255 just as adding does.
    s.RemovePassword(longPassword);
    EXPECT_TRUE(s.Passwords().empty());
}

TEST(DataSession, RemoteRequestsWithoutAServerCannotConnect) {
    TDataSession s(false);
    // Added while the session is still local, so it goes into the session's own list. After
    // SetRemote the same calls are requests to the server and must leave this entry alone.
    s.AddPassword("local");
    s.SetRemote(true);
    s.SetLANTransport(false);
    EXPECT_TRUE(s.Remote());
    EXPECT_FALSE(s.LANTransport());
    // Not logged in: a changed setting is only stored.
    s.SetLockWaitTime(250);
    s.SetLockProtocol(lpOptimistic);
    EXPECT_EQ(s.LockWaitTime(), 250);
    EXPECT_EQ(s.LockProtocol(), lpOptimistic);

    // Loopback only: nothing listens there, so the request fails to connect.
    s.SetRemoteAddress("127.0.0.7");
    // Runs one request and expects it to fail to connect with an error that names the given
    // server. A request that returns normally is recorded as a failure, so a call that quietly
    // worked on the local list would be noticed.
    const auto expectNoConnection = [&](auto request, const char* server) {
        try {
            request();
            ADD_FAILURE() << "a remote request passed without a server";
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_REMOTECONNECT);
            EXPECT_EQ(e.RemoteName(), server);
        }
    };
    expectNoConnection([&] { s.AddPassword("p"); }, "127.0.0.7");
    // A host name wins over the address in the error; a literal needs no name lookup.
    s.SetRemoteHost("::1");
    expectNoConnection([&] { s.RemovePassword("local"); }, "::1");
    expectNoConnection([&] { s.RemoveAllPasswords(); }, "::1");
    // The server's list is not the session's own.
    EXPECT_EQ(s.Passwords(), std::vector<std::string>{"local"});
}

TEST(DataSession, RemoteTextsAreShortStrings) {
    TDataSession s(false);
    const std::string longText(256, 'h');
    s.SetRemoteHost(longText);
    s.SetRemoteAddress(longText);
    s.SetRemoteService(longText);
    s.SetRemoteUser(longText);
    s.SetRemotePassword(longText);
    for (const std::string* t : {&s.RemoteHost(), &s.RemoteAddress(), &s.RemoteService(),
                                 &s.RemoteUser(), &s.RemotePassword()})
        EXPECT_EQ(t->size(), 255u);
    // Compares addresses, not texts: host and address hold the same 255 characters here, so only
    // the identity of the returned reference tells which one was chosen.
    EXPECT_EQ(&s.RemoteName(), &s.RemoteHost());
    s.SetRemoteHost("");
    EXPECT_EQ(&s.RemoteName(), &s.RemoteAddress());
}

// What a hook saw, reached through its owner pointer. Handlers are plain function pointers, so the
// lambdas below cannot capture anything and get their state this way.
struct HookLog {
    int Calls = 0;
    std::string Last;
};

TEST(DataSession, LoginHookFillsTheBuffersUpToTheirLimits) {
    TDataSession s(false);
    std::string user = "u", password;
    EXPECT_FALSE(s.CallLoginHook(user, password));  // no hook: the login is declined

    HookLog log;
    s.SetLoginHook(&log, [](void* owner, std::string& u, size_t userLimit, std::string& p,
                            size_t passwordLimit) {
        auto* l = static_cast<HookLog*>(owner);
        ++l->Calls;
        // The buffers go in as well as out: the handler sees the name the caller already had.
        l->Last = u;
        EXPECT_EQ(userLimit, 255u);
        EXPECT_EQ(passwordLimit, 255u);
        u = "ann";
        p = std::string(400, 'p');
        return true;
    });
    EXPECT_TRUE(s.CallLoginHook(user, password));
    EXPECT_EQ(log.Calls, 1);
    EXPECT_EQ(log.Last, "u");
    EXPECT_EQ(user, "ann");
    EXPECT_EQ(password.size(), 255u);

    s.SetLoginHook(nullptr, nullptr);
    EXPECT_FALSE(s.CallLoginHook(user, password));
    EXPECT_EQ(log.Calls, 1);
}

TEST(DataSession, TraceHookExceptionsAreSwallowed) {
    TDataSession s(false);
    s.CallTraceHook("no hook");
    HookLog log;
    s.SetTraceHook(&log, [](void* owner, std::string_view line) {
        auto* l = static_cast<HookLog*>(owner);
        ++l->Calls;
        l->Last = line;
        throw std::runtime_error("trace window closed");
    });
    // CallTraceHook is noexcept, so an exception that escaped it would end the whole test process
    // instead of failing this line.
    EXPECT_NO_THROW(s.CallTraceHook("Send request - Code: REQUEST_LOGIN"));
    EXPECT_EQ(log.Calls, 1);
    EXPECT_EQ(log.Last, "Send request - Code: REQUEST_LOGIN");
}

TEST(DataSession, SqlHooksAreCalledOnlyWhenSet) {
    TDataSession s(false);
    TDataDirectory database(s, "kb", "/data/kb/");
    std::string folder = "unchanged";
    bool flag = false;
    // Without hooks the calls must leave their arguments as they were, since the caller's value
    // then stands as the answer.
    s.CallDirectoryHook(folder);
    s.CallNamedDirectoryHook("kb", folder);
    s.CallDatabaseFlagHook("kb", flag);
    s.CallStatementHook(database, 3);
    EXPECT_EQ(folder, "unchanged");
    EXPECT_FALSE(flag);

    HookLog log;
    s.SetDirectoryHook(&log, [](void* owner, std::string& dir, size_t limit) {
        ++static_cast<HookLog*>(owner)->Calls;
        // Ten characters beyond the limit it was told, to show that the session cuts the answer
        // itself and does not rely on the handler to respect the limit.
        dir.assign(limit + 10, 'm');
    });
    s.SetNamedDirectoryHook(&log, [](void* owner, std::string_view name, std::string& dir, size_t) {
        ++static_cast<HookLog*>(owner)->Calls;
        dir = "/srv/" + std::string(name) + "/";
    });
    s.SetDatabaseFlagHook(&log, [](void* owner, std::string_view, bool& f) {
        ++static_cast<HookLog*>(owner)->Calls;
        f = true;
    });
    s.SetStatementHook(&log, [](void* owner, TDataDirectory& db, uint8_t kind) {
        auto* l = static_cast<HookLog*>(owner);
        ++l->Calls;
        l->Last = db.Name + ":" + std::to_string(kind);
    });
    s.CallDirectoryHook(folder);
    EXPECT_EQ(folder.size(), 255u);
    s.CallNamedDirectoryHook("kb", folder);
    EXPECT_EQ(folder, "/srv/kb/");
    s.CallDatabaseFlagHook("kb", flag);
    EXPECT_TRUE(flag);
    s.CallStatementHook(database, 3);
    EXPECT_EQ(log.Last, "kb:3");
    // The four hooks share one log, so this total shows that each call reached a handler and that
    // none ran twice.
    EXPECT_EQ(log.Calls, 4);
}

// ---- the session's settings as its cursors follow them ------------------------------------
// The cursors under test are a local session's or a server client's; a remote session sends
// a changed setting at once, and the server's twins follow it.
class CursorSessions : public testkit::CursorTest {
  protected:
    // Creates a table with a single record and has a second session read that record for editing,
    // which locks it under the default pessimistic protocol. Each test thus starts with record 1
    // refused to the first session.
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Article", testkit::NotesRequest());
        testkit::AppendCount(*OpenCursor("Article"), 1);
        second = SecondSession();
        holder = second->OpenCursor("Article");
        testkit::ReadForEdit(*holder, 1);
    }
    // The cursor goes before the session it was opened through, and both go before the base
    // fixture is torn down.
    void TearDown() override {
        holder.reset();
        second.reset();
        CursorTest::TearDown();
    }
    std::unique_ptr<testkit::TSecondSession> second;
    std::unique_ptr<TDataCursor> holder;  // holds record 1
};

// A record another session holds is tried LockRetryCount + 1 times, LockWaitTime apart, as
// the session says when the lock is asked for.
TEST_F(CursorSessions, ARefusedRecordLockWaitsAsTheSessionSays) {
    auto cursor = OpenCursor("Article");
    const struct {
        uint8_t Retries;
        uint16_t Wait;
    } cases[] = {{0, 100}, {1, 250}, {4, 7}};
    // The cursor stays open across the rows while the settings change under it, so values copied
    // at opening would fail. With 4 retries and a wait of 7 there are 5 tries, 4 sleeps between
    // them and 28 ms slept; with 0 retries the refusal comes without any sleep.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.Retries) << " x " << c.Wait);
        CursorSession().SetLockRetryCount(c.Retries);
        CursorSession().SetLockWaitTime(c.Wait);
        // The clock's counts run on from row to row, so each row is measured as a difference.
        const int64_t sleeps = clock_.Sleeps(), slept = clock_.SleptMilliseconds();
        EXPECT_EQ(ErrorCodeOf([&] { testkit::ReadForEdit(*cursor, 1); }), OSTRIM_RECLOCKFAILED);
        EXPECT_EQ(clock_.Sleeps() - sleeps, c.Retries);
        EXPECT_EQ(clock_.SleptMilliseconds() - slept, int64_t(c.Retries) * c.Wait);
    }
}

// Pessimistic: editing locks the record as it starts. Optimistic: only the post locks it,
// so reading for an edit passes the holder by, and the post is what is refused.
TEST_F(CursorSessions, TheLockProtocolDecidesWhenEditingLocks) {
    // Pessimistic has to come first: the optimistic pass ends by releasing the holder's lock,
    // after which the pessimistic read would no longer be refused.
    for (const TLockProtocol protocol : {lpPessimistic, lpOptimistic}) {
        SCOPED_TRACE(protocol == lpPessimistic ? "pessimistic" : "optimistic");
        session.SetLockProtocol(protocol);
        auto cursor = OpenCursor("Article");
        std::vector<uint8_t> r(cursor->GetRecordSize());
        cursor->First();
        ASSERT_EQ(cursor->GetNextRecord(r), 0);
        if (protocol == lpPessimistic) {
            EXPECT_EQ(ErrorCodeOf([&] { cursor->GetCurrentRecord(r, true); }),
                      OSTRIM_RECLOCKFAILED);
            continue;
        }
        ASSERT_EQ(cursor->GetCurrentRecord(r, true), 0);
        // The read for editing succeeded without taking a lock, although the caller asked for one.
        EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
        EXPECT_EQ(ErrorCodeOf([&] { cursor->ModifyRecord(r, true, false); }), OSTRIM_RECLOCKFAILED);
        // The refused post leaves the edit open, so it is cancelled and begun again once the
        // holder has let go.
        cursor->CancelRecord();
        holder->UnlockRecord();
        ASSERT_EQ(cursor->GetCurrentRecord(r, true), 0);
        cursor->ModifyRecord(r, true, false);
        // The post takes its lock only for its own duration; nothing stays locked after it
        // succeeds.
        EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
    }
}

}  // namespace
}  // namespace ostrim
