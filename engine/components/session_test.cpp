// Session components and database components over a local engine: settings, activation,
// automatic names, passwords, databases by name and path, transactions, and the misuse
// texts of both.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "component_fixtures.h"
#include "db_messages.h"
#include "engine_startup.h"
#include "notes_dataset.h"
#include "ostrim_table.h"

namespace ostrim {
namespace {

using testkit::TComponentTest;

// Turns the outcome of a call into one comparable string. An engine error becomes its number, as
// in "engine 10498", so these checks don't depend on the engine's wording; a component error
// becomes its own text. The engine handler stands first so that the code wins even if that class
// also derives from EDatabaseError. An exception of another type passes through and fails the
// test.
std::string ErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const EOSTRIMEngineError& e) {
        return "engine " + std::to_string(e.ErrorCode());
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return "no error";
}

class SessionTest : public TComponentTest {};

TEST_F(SessionTest, SettingsFollowTheirRules) {
    TOSTRIMSession& s = *session_;
    EXPECT_EQ(s.LockRetryCount(), 15);
    EXPECT_EQ(s.LockWaitTime(), 100);
    EXPECT_EQ(s.RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(s.RemotePort(), 12005);
    EXPECT_TRUE(s.KeepConnections);
    EXPECT_STREQ(TOSTRIMSession::EngineVersion(), "3.27");
    // 101 is not taken: the session still reads 20 afterwards, while 100 further down is accepted.
    s.SetProgressSteps(101);
    EXPECT_EQ(s.ProgressSteps(), 20);
    // From here there is an engine session, and a setter has to reach it too: the 100 and the 250
    // are read back through EngineSession(), not from the component.
    s.Open();
    s.SetProgressSteps(100);
    EXPECT_EQ(s.EngineSession()->ProgressSteps(), 100);
    s.SetLockWaitTime(250);
    EXPECT_EQ(s.EngineSession()->LockWaitTime(), 250);
    EXPECT_EQ(ErrorText([&] { s.SetRemotePort(1); }),
              "Cannot perform this operation on an active session.");
    // The refused call must leave the old port in place, not just raise its error.
    EXPECT_EQ(s.RemotePort(), 12005);
}

// Opening a named session must open the default one as well, and the current session follows:
// session_ while it is open, the default again once it is closed.
TEST_F(SessionTest, ANamedSessionActivatesTheDefaultFirst) {
    TOSTRIMSession unnamed(nullptr);
    // No name was given, so Open has to fail before the session counts as active.
    EXPECT_EQ(ErrorText([&] { unnamed.Open(); }), "Session name is missing.");
    EXPECT_FALSE(unnamed.Active());
    TOSTRIMSession* def = Sessions().DefaultSession();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->SessionName(), "Default");
    // The default session is closed first, so that finding it active below can only be the work of
    // session_->Open().
    def->Close();
    session_->Open();
    EXPECT_TRUE(def->Active());
    // The empty name stands for the default session in a lookup.
    EXPECT_EQ(Sessions().FindSession(""), def);
    EXPECT_EQ(Sessions().FindSession(SessionName()), session_.get());
    EXPECT_EQ(Sessions().CurrentSession(), session_.get());
    session_->Close();
    EXPECT_EQ(Sessions().CurrentSession(), def);
}

// Follows the numbers through one process-wide pool: a takes 1, b takes 2, a is freed without
// giving 1 back, c takes 3 and returns it, and d then gets 3 again. Each step depends on the
// numbers the earlier ones left taken.
TEST_F(SessionTest, AutomaticNamesTakeTheLowestFreeNumber) {
    // Four owners are needed because an automatic session tolerates no second session under its
    // own owner.
    TComponent moduleA(nullptr), moduleB(nullptr), moduleC(nullptr), moduleD(nullptr);
    auto* a = &TComponent::Make<TOSTRIMSession>(moduleA);
    a->SetName("sMain");
    a->SetAutoSessionName(true);
    auto& b = TComponent::Make<TOSTRIMSession>(moduleB);
    // Made before b has its automatic name, so the table has to be renamed when the name is
    // switched on.
    auto& earlyTable = TComponent::Make<TOSTRIMTable>(moduleB);
    b.SetName("sMain");
    b.SetAutoSessionName(true);
    EXPECT_EQ(a->SessionName(), "sMain_1");
    EXPECT_EQ(b.SessionName(), "sMain_2");
    // Datasets and databases beside the session take its name, made before or after it.
    EXPECT_EQ(earlyTable.SessionName(), "sMain_2");
    auto& beside = TComponent::Make<TOSTRIMDatabase>(moduleB);
    auto& lateTable = TComponent::Make<TOSTRIMTable>(moduleB);
    // The owner decides, not the order of creation: this table belongs to moduleA and takes the
    // name of a, although b is the newer session.
    auto& elsewhere = TComponent::Make<TOSTRIMTable>(moduleA);
    EXPECT_EQ(beside.SessionName(), "sMain_2");
    EXPECT_EQ(beside.Session(), &b);
    EXPECT_EQ(lateTable.SessionName(), "sMain_2");
    EXPECT_EQ(elsewhere.SessionName(), "sMain_1");
    // Renaming the session component renames all of them.
    b.SetName("sSide");
    // Only the part before the underscore changes; b keeps its number 2.
    EXPECT_EQ(b.SessionName(), "sSide_2");
    EXPECT_EQ(earlyTable.SessionName(), "sSide_2");
    EXPECT_EQ(lateTable.SessionName(), "sSide_2");
    EXPECT_EQ(beside.SessionName(), "sSide_2");
    b.SetName("sMain");
    // An automatic name can't be set by hand; the component name is the way to change it.
    EXPECT_EQ(ErrorText([&] { b.SetSessionName("Other"); }),
              "Cannot perform this operation on the active auto-session.");
    // The refusal comes out of Make itself, since moduleB already holds an automatic session.
    EXPECT_EQ(ErrorText([&] { TComponent::Make<TOSTRIMSession>(moduleB); }),
              "This auto-session already exists.");
    TComponent::Free(a);  // its number stays taken
    auto& c = TComponent::Make<TOSTRIMSession>(moduleC);
    c.SetName("sMain");
    c.SetAutoSessionName(true);
    // 1 is still taken by the freed session and 2 by b, so the lowest free number is 3.
    EXPECT_EQ(c.SessionName(), "sMain_3");
    // Switching it off gives the number back (the name stays until changed).
    c.SetAutoSessionName(false);
    // Accepted now, where the same kind of call on b was refused, because c is no longer
    // automatic.
    c.SetSessionName("Manual");
    auto& d = TComponent::Make<TOSTRIMSession>(moduleD);
    d.SetName("sMain");
    d.SetAutoSessionName(true);
    // c returned 3 when it was switched off, so d gets it and not 4.
    EXPECT_EQ(d.SessionName(), "sMain_3");
    d.SetAutoSessionName(false);
    // With d and b switched off, their numbers 3 and 2 are free again for the tests that run later
    // in this process.
    b.SetAutoSessionName(false);
    // Another session of the owner forbids the automatic name.
    TComponent::Make<TOSTRIMSession>(moduleD);
    // d now shares moduleD with a plain session, so the switch is refused from this side as well.
    EXPECT_EQ(ErrorText([&] { d.SetAutoSessionName(true); }),
              "The active auto-session can be the only active session.");
    // The freed session's number is the process's for good; give it back for later tests.
    Sessions().ReleaseAutoNumber(0);
}

TEST_F(SessionTest, DeactivationClosesDatabasesAndFreesTemporaryOnes) {
    TOSTRIMDatabase& db = Database();
    db.Open();
    // Opening by a path that no database component is named after makes a temporary one, which
    // raises the count from 1 to 2.
    TOSTRIMDatabase& temp = session_->OpenDatabase(data_.Path() + "/");
    EXPECT_TRUE(temp.Temporary());
    EXPECT_EQ(session_->DatabaseCount(), 2);
    session_->Close();
    EXPECT_FALSE(db.Connected());
    // The temporary database is gone from the list, while the named one stays in it, merely
    // disconnected.
    EXPECT_EQ(session_->DatabaseCount(), 1);
    EXPECT_EQ(session_->Databases(0), &db);
}

TEST_F(SessionTest, TablePasswordsComeFromTheHandler) {
    TOSTRIMDatabase& db = Database();
    db.Open();
    {
        // The block ends the creating cursor before the table is opened again: it works
        // exclusively and would otherwise still be around for the opens below.
        TDataCursor creator(*db.Handle());
        creator.SetTableName("Vault");
        creator.SetExclusive(true);
        TCreateTableRequest r = testkit::VaultRequest("secret");
        creator.CreateTable(r);
    }
    // Opens the table through a bare cursor whose password hook is the session's, so a missing
    // password travels from the engine through the session to OnPassword.
    const auto open = [&] {
        TDataCursor c(*db.Handle());
        c.SetTableName("Vault");
        c.SetPasswordHook(session_->CursorPasswordHook());
        c.Open();
        c.Close();
    };
    int calls = 0;
    // This handler adds nothing and leaves its bool argument alone, which counts as giving up: one
    // call, then the engine's error.
    session_->OnPassword = [&](TOSTRIMSession&, bool&) { ++calls; };
    EXPECT_EQ(ErrorText(open), "engine 10498");
    EXPECT_EQ(calls, 1);
    calls = 0;
    // Always the same wrong password, always "look again": ends at once.
    session_->OnPassword = [&](TOSTRIMSession& s, bool& go) {
        ++calls;
        s.AddPassword("wrong");
        go = true;
    };
    EXPECT_EQ(ErrorText(open), "engine 10498");
    // Adding the same wrong password again must not start another round. A loop that went by the
    // handler's answer alone would never end here.
    EXPECT_LE(calls, 2);
    // The right password with "look again" lets the same open succeed, which shows that the
    // attempt is repeated after the handler returns.
    session_->OnPassword = [&](TOSTRIMSession& s, bool& go) {
        s.AddPassword("secret");
        go = true;
    };
    EXPECT_EQ(ErrorText(open), "no error");
    // Without a handler or a prompt the answer is to give up.
    session_->RemoveAllPasswords();
    session_->OnPassword = nullptr;
    EXPECT_EQ(ErrorText(open), "engine 10498");
}

// The password dialog's rules, on a scripted prompt.
class TScriptedPrompt : public TPasswordPrompt {
  public:
    // Has to be set before the prompt is used: calling an empty std::function throws
    // std::bad_function_call.
    std::function<bool(TPasswordDialog&)> Script;
    bool Execute(TPasswordDialog& dialog) override { return Script(dialog); }
};

TEST_F(SessionTest, ThePasswordDialogAddsAndConfirms) {
    TScriptedPrompt prompt;
    // The prompt is a local variable registered by address, so the registration has to be undone
    // before the test returns.
    SetPasswordPrompt(&prompt);
    prompt.Script = [](TPasswordDialog& d) {
        // Nothing has been typed or added yet, so there is nothing to confirm.
        EXPECT_FALSE(d.OKEnabled());
        d.EditChange("one");
        // Typing enables Add, and clicking it empties the edit, ready for another password.
        EXPECT_TRUE(d.AddEnabled());
        d.AddButtonClick();
        EXPECT_EQ(d.EditText(), "");
        EXPECT_TRUE(d.OKEnabled());  // a password was added in it
        d.OKButtonClick();           // the empty edit is added too: harmless
        return true;
    };
    EXPECT_TRUE(session_->PasswordHook());
    // The password typed in the dialog has to arrive in the engine session, where table opens look
    // for it.
    EXPECT_TRUE(session_->EngineSession()->HasPassword("one"));
    prompt.Script = [](TPasswordDialog&) { return false; };
    // A cancelled dialog makes the hook answer false, although a password from the earlier round
    // is still held.
    EXPECT_FALSE(session_->PasswordHook());
    SetPasswordPrompt(nullptr);
}

class DatabaseTest : public TComponentTest {};

// Gives an automatic number back at the end of a scope, so that later tests start from 1.
struct TAutoOff {
    // A reference, so the guard must be declared after the session's owner. Locals are destroyed
    // in reverse order, and the number is then given back while the session still exists, also
    // when the scope is left by an exception.
    TOSTRIMSession& Session;
    ~TAutoOff() { Session.SetAutoSessionName(false); }
};

TEST_F(DatabaseTest, NamesPathsAndTheirTemporaryDatabases) {
    TOSTRIMDatabase& db = Database("Notes");
    db.Open();
    // The engine keeps the folder with a closing slash, whichever way the component was given it.
    EXPECT_EQ(db.Handle()->Directory, data_.Path() + "/");
    // The lookup ignores case and returns the existing component instead of making a temporary
    // one.
    EXPECT_EQ(&session_->OpenDatabase("notes"), &db);
    session_->CloseDatabase(&db);
    EXPECT_TRUE(db.Connected());  // KeepConnection

    auto& other = TComponent::Make<TOSTRIMDatabase>(*session_);
    // A text with slashes is a path, and a path can be opened but not given to a component as its
    // name.
    EXPECT_EQ(ErrorText([&] { other.SetDatabaseName(data_.Path() + "/"); }),
              "Database name " + data_.Path() + "/ is not valid.");
    EXPECT_EQ(ErrorText([&] { other.SetDatabaseName("Notes"); }),
              "Database name Notes already exists.");
    // The closing backslash is turned into a slash, so both spellings of the folder lead to one
    // database name.
    TOSTRIMDatabase& byPath = session_->OpenDatabase(data_.Path() + "\\");
    EXPECT_TRUE(byPath.Temporary());
    EXPECT_EQ(byPath.DatabaseName(), data_.Path() + "/");
    // The engine counts up the open database of the same folder.
    EXPECT_EQ(byPath.Handle(), db.Handle());
    std::vector<std::string> names;
    session_->GetDatabaseNames(names);
    // Neither the temporary database nor the component still without a name is listed.
    EXPECT_EQ(names, (std::vector<std::string>{"Notes"}));

    // The name "Memory" needs no component or folder: it opens the in-memory database.
    TOSTRIMDatabase& memory = session_->OpenDatabase("Memory");
    EXPECT_TRUE(memory.Handle()->IsInMemory());
    other.SetRemoteDatabase("/kb/main/");
    // The outer slashes are dropped and the inner one is kept.
    EXPECT_EQ(other.RemoteDatabase(), "kb/main");

    // Without KeepConnection the last use closes it (a temporary one is freed).
    TOSTRIMDatabase& once = Database("Once");
    // once is never opened directly, so the OpenDatabase below is its single use and the matching
    // CloseDatabase ends it.
    once.SetKeepConnection(false);
    TOSTRIMDatabase& used = session_->OpenDatabase("Once");
    EXPECT_EQ(&used, &once);
    session_->CloseDatabase(&used);
    EXPECT_FALSE(once.Connected());
}

TEST_F(DatabaseTest, TablesOfTheDatabaseByName) {
    TOSTRIMDatabase& db = Database("Notes");
    db.Open();
    testkit::MakeNotesTable(*db.Handle(), "Article", 1);
    testkit::MakeNotesTable(*db.Handle(), "Category", 1);
    std::vector<std::string> names;
    session_->GetTableNames("Notes", names);
    // Sorted first, so that the test doesn't depend on the order in which the tables are found.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Article", "Category"}));
}

TEST_F(DatabaseTest, FreeingItsSessionMovesTheDatabaseClosedToTheDefault) {
    TComponent module(nullptr);
    TOSTRIMDatabase& db = TComponent::Make<TOSTRIMDatabase>(module);
    // The database is tied to the session by name while module owns it; that is why it survives
    // the session being freed.
    db.SetSessionName(SessionName());
    EXPECT_EQ(db.Session(), session_.get());
    db.SetDatabaseName("Moving");
    db.SetDirectory(data_.Path());
    db.Open();
    session_.reset();
    EXPECT_FALSE(db.Connected());
    EXPECT_EQ(db.Session(), Sessions().DefaultSession());
    // An empty session name means the default session, in line with the pointer checked above.
    EXPECT_EQ(db.SessionName(), "");
}

TEST_F(DatabaseTest, SharedNamesakesUseOneEngineDatabase) {
    TOSTRIMDatabase& first = Database("Shared");
    first.HandleShared = true;
    // Created under a name of its own and renamed once HandleShared is set, because a database
    // that doesn't share is refused a name already in use.
    TOSTRIMDatabase& second = Database("Shared2");
    second.HandleShared = true;
    second.SetDatabaseName("Shared");
    first.Open();
    second.Open();
    EXPECT_EQ(first.Handle(), second.Handle());
    first.Close();
    EXPECT_TRUE(second.Connected());
    // Both components used one engine database. Closing the first gives back its use, and the
    // remaining 1 keeps the handle open for the second.
    EXPECT_EQ(second.Handle()->RefCount, 1);
}

TEST_F(DatabaseTest, ACommittedChangeIsSeenByAnotherSessionARolledBackOneIsNot) {
    TOSTRIMDatabase& db = Database("Tx");
    db.Open();
    testkit::MakeNotesTable(*db.Handle(), "Notes", 0);
    // A second session stands for another user. It has its own name, since two sessions can't
    // share one, but its database points at the same folder.
    TOSTRIMSession other(nullptr);
    other.SetSessionName(SessionName() + "_other");
    auto& otherDb = TComponent::Make<TOSTRIMDatabase>(other);
    otherDb.SetDatabaseName("Tx");
    otherDb.SetDirectory(data_.Path());
    otherDb.Open();
    // Opens a new cursor for each count, so the number comes from the table and not from what an
    // earlier cursor had read.
    const auto count = [&] {
        TDataCursor c(*otherDb.Handle());
        c.SetTableName("Notes");
        c.Open();
        const int n = c.GetRecordCount();
        c.Close();
        return n;
    };
    const auto add = [&](int value) {
        // Held until the lambda returns, so the whole append, from opening to closing the cursor,
        // runs under the session's lock.
        TSessionLockGuard lock(*session_);
        TDataCursor c(*db.Handle());
        c.SetTableName("Notes");
        c.Open();
        std::vector<uint8_t> r = testkit::NotesRecord(c, "X", value);
        c.AppendRecord(r, false);
        c.Close();
    };
    db.StartTransaction();
    EXPECT_TRUE(db.InTransaction());
    add(1);
    db.Commit(true);
    EXPECT_EQ(count(), 1);
    db.StartTransaction();
    add(2);
    db.Rollback();
    EXPECT_FALSE(db.InTransaction());
    // Still 1: the record with value 2 was appended inside the transaction but went away with the
    // rollback.
    EXPECT_EQ(count(), 1);
}

TEST_F(DatabaseTest, EveryMisuseHasItsText) {
    TOSTRIMDatabase& open = Database("Open");
    open.Open();
    // Has no name yet, which the missing-name case relies on.
    auto& closed = TComponent::Make<TOSTRIMDatabase>(*session_);
    struct Case {
        std::function<void()> misuse;
        std::string text;
    };
    // The cases run in this order and share open and closed, so order matters. Commit and Rollback
    // come before the case that leaves a transaction running on open, and closed gets its name "X"
    // only after the case that needs it nameless.
    const Case cases[] = {
        {[&] { Sessions().GetSessionByName("Nowhere"); }, "Session name Nowhere is not valid."},
        {[&] {
             TOSTRIMSession s(nullptr);
             s.SetSessionName(SessionName());
         },
         "Session name " + SessionName() + " already exists."},
        {[&] { closed.Open(); }, "Database name is missing."},
        {[&] { open.SetDirectory("/elsewhere"); },
         "Cannot perform this operation on an open database."},
        {[&] { closed.StartTransaction(); }, "Cannot perform this operation on a closed database."},
        {[&] { open.Commit(false); }, "Database Open has no active transaction."},
        {[&] { open.Rollback(); }, "Database Open has no active transaction."},
        {[&] {
             // The first call succeeds and the second one fails, so the transaction is still
             // running for the cases that follow.
             open.StartTransaction();
             open.StartTransaction();
         },
         "Database Open already has an active transaction."},
        {[&] {
             closed.SetSessionName("Nowhere");
             closed.SetDatabaseName("X");
             closed.Open();
         },
         "Session name Nowhere is not valid."},
        {[&] {
             TOSTRIMSession s(nullptr);
             s.Open();
         },
         "Session name is missing."},
        {[&] {
             // Opened here so that the case holds whatever state the earlier ones left the session
             // in.
             session_->Open();
             session_->SetRemoteHost("h");
         },
         "Cannot perform this operation on an active session."},
        {[&] { open.SetDatabaseName("/a/b"); },
         "Cannot perform this operation on an open database."},
        {[&] { TComponent::Make<TOSTRIMDatabase>(*session_).SetDatabaseName("a/b"); },
         "Database name a/b is not valid."},
        {[&] { TComponent::Make<TOSTRIMDatabase>(*session_).SetDatabaseName("open"); },
         "Database name open already exists."},
        {[&] {
             TComponent m(nullptr);
             auto& a = TComponent::Make<TOSTRIMSession>(m);
             a.SetName("sMis");
             a.SetAutoSessionName(true);
             const TAutoOff off{a};
             // Throws while off is alive; unwinding then returns the number before m frees the
             // session.
             TComponent::Make<TOSTRIMSession>(m);
         },
         "This auto-session already exists."},
        {[&] {
             TComponent m(nullptr);
             auto& a = TComponent::Make<TOSTRIMSession>(m);
             a.SetName("sMis");
             a.SetAutoSessionName(true);
             const TAutoOff off{a};
             a.SetSessionName("x");
         },
         "Cannot perform this operation on the active auto-session."},
        {[&] {
             TComponent m(nullptr);
             auto& a = TComponent::Make<TOSTRIMSession>(m);
             // The plain second session comes first here, so switching on fails and there is no
             // number to give back.
             TComponent::Make<TOSTRIMSession>(m);
             a.SetAutoSessionName(true);
         },
         "The active auto-session can be the only active session."},
        {[&] {
             testkit::TNotesDataSet ds(nullptr, "Notes");
             ds.Open();
         },
         "Error creating table handle."},
    };
    // Comparing exact texts also catches a misuse that raises the wrong error or none, which reads
    // "no error".
    for (const Case& c : cases) EXPECT_EQ(ErrorText(c.misuse), c.text);
}

}  // namespace
}  // namespace ostrim
