// Session, database and dataset components through the project's server on 127.0.0.1:
// login through the handler, declined and refused logins, trace lines, and what the ring
// costs in requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_fixtures.h"
#include "data_source.h"
#include "notes_dataset.h"
#include "ostrim_query.h"
#include "server_test_support.h"

namespace ostrim {
namespace {

namespace st = noteweald::server::testing;

// Starts a server over a folder with one table and prepares a remote session that is not yet open.
// The table Walk has 40 rows with Count 0, 10, ... 390, and the numbers expected in the tests
// follow from that.
class RemoteComponentsTest : public st::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Has to be set before Start: RequestsLogged counts from the request log, and the tests on
        // request costs rest on it.
        config_.LogRequests = true;
        Start();
        st::TBesideSession beside(std::string(folder_.Path()) + "/notes/");
        testkit::MakeNotesTable(*beside.Db, "Walk", 40, true);
        session_ = std::make_unique<TOSTRIMSession>(nullptr);
        // Named after the running test, so that sessions of different tests do not share a name.
        session_->SetSessionName(std::string("R_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        session_->SetSessionType(stRemote);
        // The port is known once the server has started, so this follows Start.
        session_->SetRemotePort(Port());
    }
    // The session goes before the server, because closing it logs out and that still needs a
    // server to answer.
    void TearDown() override {
        session_.reset();
        ServerTest::TearDown();
    }
    // Captures copies, since the handler runs later, when the session opens, and perhaps more than
    // once. The flag that lets the login go on is left as it came.
    void LoginAs(const std::string& user, const std::string& password) {
        session_->OnRemoteLogin = [user, password](TOSTRIMSession&, std::string& u, std::string& p,
                                                   bool&) {
            u = user;
            p = password;
        };
    }
    // Opening the database also activates a session that is not open yet, so a test has to set its
    // login handler before calling this.
    TOSTRIMDatabase& Notes() {
        auto& db = TComponent::Make<TOSTRIMDatabase>(*session_);
        db.SetDatabaseName("RemoteNotes");
        db.SetRemoteDatabase("/Notes/");
        db.Open();
        return db;
    }
    std::unique_ptr<TOSTRIMSession> session_;
};

TEST_F(RemoteComponentsTest, LogsInThroughTheHandlerAndHearsTrace) {
    LoginAs(st::kUser, st::kPassword);
    std::vector<std::string> trace;
    // Set with the handler before Open, so that the lines of the login itself are heard and the
    // password check below covers them.
    session_->SetRemoteTrace(true);
    session_->OnRemoteTrace = [&](TOSTRIMSession&, std::string_view line) {
        trace.emplace_back(line);
    };
    session_->Open();
    EXPECT_TRUE(session_->Active());
    EXPECT_TRUE(session_->EngineSession()->LoggedIn());
    TOSTRIMDatabase& db = Notes();
    std::vector<std::string> names;
    session_->GetTableNames("RemoteNotes", names);
    EXPECT_EQ(names, std::vector<std::string>{"Walk"});
    EXPECT_TRUE(db.Connected());
    EXPECT_FALSE(trace.empty());
    for (const std::string& line : trace)
        EXPECT_EQ(line.find(st::kPassword), std::string::npos) << line;
    session_->OnRemoteTrace = nullptr;  // the log-out traces too, after this scope
}

TEST_F(RemoteComponentsTest, ADeclinedLoginLeavesTheSessionInactive) {
    // Clearing the flag declines the login, which surfaces as the silent EAbort and not as an
    // engine error.
    session_->OnRemoteLogin = [](TOSTRIMSession&, std::string&, std::string&, bool& go) {
        go = false;
    };
    EXPECT_THROW(session_->Open(), EAbort);
    EXPECT_FALSE(session_->Active());
    EXPECT_EQ(session_->DatabaseCount(), 0);
}

TEST_F(RemoteComponentsTest, ThreeRefusedLoginsEndTheActivation) {
    int asked = 0;
    // Fills in both values on each call and counts the calls: the session asks again after a
    // refusal and gives up after the third.
    session_->OnRemoteLogin = [&](TOSTRIMSession&, std::string& u, std::string& p, bool&) {
        ++asked;
        u = st::kUser;
        p = st::kWrongPassword;
    };
    // Written as try and catch because EXPECT_THROW would not give access to the error code. FAIL
    // leaves the test at once if Open succeeds.
    try {
        session_->Open();
        FAIL();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_REMOTEINVLOGIN);
    }
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(session_->Active());
}

TEST_F(RemoteComponentsTest, TheRingFillsInOneRequestAndBlocksReadInOneEach) {
    LoginAs(st::kUser, st::kPassword);
    TOSTRIMDatabase& db = Notes();
    // The count covers the whole log so far, so the checks compare a difference around the step
    // they measure.
    const auto nexts = [&] { return RequestsLogged("REQUEST_GETNEXTRECORD"); };
    {
        // The link and the source are declared after the dataset and so are destroyed before it.
        // The block ends their use, leaving the dataset below without a ring to fill.
        testkit::TNotesDataSet shown(db.Handle(), "Walk", "ByCount");
        TDataSource source(nullptr);
        source.SetDataSet(&shown);
        TDataLink link;
        link.SetBufferCount(10);
        link.SetDataSource(&source);
        // Read just before Open, so the single request counted is the one that fills all 10
        // buffers.
        const size_t before = nexts();
        shown.Open();
        EXPECT_EQ(link.RecordCount(), 10);
        EXPECT_EQ(nexts() - before, 1u);
    }
    testkit::TNotesDataSet walk(db.Handle(), "Walk", "ByCount");
    walk.Open();
    size_t before = nexts();
    // With no data link each Next costs a request of its own. From the first row, with Count 0,
    // twelve steps lead to Count 120.
    for (int i = 0; i < 12; ++i) walk.Next();
    EXPECT_EQ(walk.Count(), 120);
    EXPECT_EQ(nexts() - before, 12u);

    walk.First();
    const size_t blocks = RequestsLogged("REQUEST_READRECORDBLOCK");
    // Taken again after First, so that the request of going back to the start does not count
    // against the block read.
    before = nexts();
    walk.SetBlockReadSize(8);
    int seen = 0;
    while (!walk.Eof()) {
        // Row number seen must have Count seen * 10, which would show a row lost or repeated where
        // one block ends and the next begins.
        EXPECT_EQ(walk.Count(), seen * 10);
        ++seen;
        walk.Next();
    }
    EXPECT_EQ(seen, 40);
    // 40 rows in blocks of 8 take 5 requests, and a sixth finds the end.
    EXPECT_EQ(RequestsLogged("REQUEST_READRECORDBLOCK") - blocks, 6u);  // 5 full, 1 empty
    EXPECT_EQ(nexts() - before, 0u);
}

// One user on the folder, the other through the server: the lock and the change are seen
// across, and edits through the server post.
TEST_F(RemoteComponentsTest, LocksAndChangesReachAcrossTheServer) {
    LoginAs(st::kUser, st::kPassword);
    // No retries on either session, so a refused lock is reported at once.
    session_->SetLockRetryCount(0);
    TOSTRIMDatabase& db = Notes();
    // Declared before the local session, so the folder outlives the session that uses it as its
    // private directory.
    testkit::TTestFolder localPrivate;
    TOSTRIMSession local(nullptr);
    local.SetSessionName(session_->SessionName() + "_local");
    local.SetPrivateDir(localPrivate.Path());
    local.SetLockRetryCount(0);
    auto& localDb = TComponent::Make<TOSTRIMDatabase>(local);
    localDb.SetDatabaseName("LocalNotes");
    localDb.SetDirectory(std::string(folder_.Path()) + "/notes/");
    localDb.Open();

    testkit::TNotesDataSet mine(localDb.Handle(), "Walk", "ByCount");
    testkit::TNotesDataSet theirs(db.Handle(), "Walk", "ByCount");
    mine.Open();
    theirs.Open();
    // Both datasets have just been opened and stand on the same first row, so this lock is the one
    // the other user runs into.
    mine.Edit();
    uint16_t seen = 0;
    // Keeps the engine's code before daAbort turns the error into an EAbort, which carries no code
    // to check.
    theirs.OnEditError = [&](TDataSet&, const EDatabaseError& e, TDataAction& action) {
        seen = GetEngineErrorCode(e);
        action = daAbort;
    };
    EXPECT_THROW(theirs.Edit(), EAbort);
    EXPECT_EQ(seen, OSTRIM_RECLOCKFAILED);
    EXPECT_EQ(theirs.State(), dsBrowse);
    mine.FieldByName("Title").SetAsString("Local");
    mine.Post();
    // The lock is gone after the Post, but theirs still holds the row as read before the change,
    // so the failure now has another code. Refresh below reads the row anew and the edit succeeds.
    EXPECT_THROW(theirs.Edit(), EAbort);
    EXPECT_EQ(seen, OSTRIM_KEYORRECDELETED);
    theirs.Refresh();
    theirs.OnEditError = nullptr;
    theirs.Edit();
    theirs.FieldByName("Title").SetAsString("Remote");
    theirs.Post();
    mine.Refresh();
    EXPECT_EQ(mine.FieldByName("Title").AsString(), "Remote");
}

// The query component through the server: a live result with a parameter edited like a
// table, a data change through ExecSQL with its row count, and a canned grouped result.
TEST_F(RemoteComponentsTest, QueriesRunThroughTheServer) {
    LoginAs(st::kUser, st::kPassword);
    Notes();
    // Each query finds the database by session and database name, so Notes has to run first. The
    // SQL text must be set before ParamByName can find a marker of it.
    const auto query = [&](std::string_view sql, bool live) -> TOSTRIMQuery& {
        auto& q = TComponent::Make<TOSTRIMQuery>(*session_);
        q.SetSessionName(session_->SessionName());
        q.SetDatabaseName("RemoteNotes");
        q.SetRequestLive(live);
        q.SetSQLText(sql);
        return q;
    };
    TOSTRIMQuery& live = query("SELECT * FROM Walk WHERE \"Count\" < :top", true);
    live.ParamByName("top").SetAsInteger(50);
    live.Open();
    EXPECT_EQ(live.RecordCount(), 5);
    ASSERT_TRUE(live.CanModify());
    // Count 20 is below the 300 of the later update, so this row keeps its new title until the
    // grouped query looks for it.
    ASSERT_TRUE(live.Locate("Count", {TVariant::Integer(20)}, 0));
    live.Edit();
    live.FieldByName("Title").SetAsString("Edited");
    live.Post();
    live.Close();

    TOSTRIMQuery& change = query("UPDATE Walk SET Title = 'U' WHERE \"Count\" >= :from", false);
    // Counts 300 to 390 are the last 10 of the 40 rows.
    change.ParamByName("from").SetAsInteger(300);
    change.ExecSQL();
    EXPECT_FALSE(change.Active());
    EXPECT_EQ(change.RowsAffected(), 10);

    TOSTRIMQuery& grouped =
        query("SELECT Title, COUNT(*) AS N FROM Walk GROUP BY Title ORDER BY Title", false);
    grouped.Open();
    // The 30 rows left alone have titles of their own, "Edited" among them, and the 10 updated
    // rows fall into the one group "U": 31 groups.
    EXPECT_EQ(grouped.RecordCount(), 40 - 10 + 1);
    ASSERT_TRUE(grouped.Locate("Title", {TVariant::String("U")}, 0));
    EXPECT_EQ(grouped.FieldByName("N").AsInteger(), 10);
    ASSERT_TRUE(grouped.Locate("Title", {TVariant::String("Edited")}, 0));
    EXPECT_EQ(grouped.FieldByName("N").AsInteger(), 1);
}

}  // namespace
}  // namespace ostrim
