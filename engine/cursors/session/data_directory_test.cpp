#include "data_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_table_testing.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;
using testkit::TableTest;
using testkit::TTestFolder;
using testkit::WriteWholeFile;

TEST(DataDirectory, OneDatabasePerRealFolder) {
    TTestFolder root;
    std::filesystem::create_directory(root / "KB");
    std::filesystem::create_directory(root / "kb");
    std::filesystem::create_directory_symlink(root / "KB", root / "link");
    TDataSession session(false);

    TDataDirectory& first = session.OpenDataDirectory("Notes", root / "KB");
    EXPECT_EQ(first.Directory, root / "KB/");
    // Written with a trailing separator, with blanks, through a link, or with '\': the
    // same folder, the same database, which keeps its first name.
    for (const std::string& spelling : {root / "KB/", "  " + root / "KB" + " ", root / "link",
                                        root / "KB\\", root / "kb/../KB"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(&session.OpenDataDirectory("Other", spelling), &first);
    }
    EXPECT_EQ(first.Name, "Notes");
    EXPECT_EQ(first.RefCount, 6);
    // Another letter case is another folder on Linux, and another database.
    TDataDirectory& second = session.OpenDataDirectory("Notes", root / "kb");
    EXPECT_NE(&second, &first);
    EXPECT_EQ(session.Databases().size(), 2u);

    for (int i = 0; i < 5; ++i) session.CloseDataDirectory(&first);
    EXPECT_EQ(first.RefCount, 1);
    session.CloseDataDirectory(&first);
    EXPECT_EQ(session.Databases().size(), 1u);
    // A database not in the list is left alone.
    TDataDirectory stray(session, "Stray", "");
    session.CloseDataDirectory(&stray);
    EXPECT_EQ(session.Databases().size(), 1u);
}

TEST(DataDirectory, TheInMemoryDatabaseHasNoFolder) {
    TDataSession session(false);
    TDataDirectory& memory = session.OpenDataDirectory("Memory", "");
    EXPECT_EQ(memory.Directory, "");
    EXPECT_TRUE(memory.IsInMemory());
    EXPECT_EQ(&session.OpenDataDirectory("memory", ""), &memory);
    // Any other name without a folder is the working directory.
    TDataDirectory& here = session.OpenDataDirectory("Here", "");
    EXPECT_EQ(here.Directory, session.WorkingDirectory());
    EXPECT_EQ(here.GetDirectoryText(), session.WorkingDirectory());
    TDataSession listing(true);
    EXPECT_EQ(listing.OpenDataDirectory("Named", "/tmp").GetDirectoryText(), "Named");

    TDataTable* t = nullptr;
    ASSERT_EQ(
        memory.CreateSharedTable("Scratch", t, false, true, testkit::SmallTableDefinition(true)),
        0);
    ASSERT_EQ(memory.ReleaseSharedTable(t, false, false, false), 0);
    std::vector<std::string> names;
    memory.GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"Scratch"});
    EXPECT_TRUE(memory.TableExists("Scratch", true));
    EXPECT_TRUE(memory.TableExists("scratch.dat", true));
    EXPECT_FALSE(memory.TableExists("Scratch", false));
    ASSERT_EQ(memory.OpenSharedTable("Scratch", t, {.InMemory = true}), 0);
    EXPECT_EQ(t->GetBlobFieldCount(), 1);
    ASSERT_EQ(memory.ReleaseSharedTable(t, false, false, false), 0);
    ASSERT_EQ(memory.DeleteSharedTable("Scratch", true), 0);
    EXPECT_FALSE(memory.TableExists("Scratch", true));
}

class Database : public TableTest {};

TEST_F(Database, ListsItsTablesByTheirDataFiles) {
    for (const char* file :
         {"Alpha.DAT", "beta.dat", "Gamma.DaT", "Alpha.IDX", "Delta.BLB", "x.DATA"})
        WriteWholeFile(folder / file, "");
    std::vector<std::string> names{"left over"};
    db->GetTableNames(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Gamma", "beta"}));

    EXPECT_TRUE(db->TableExists("Alpha", false));
    EXPECT_TRUE(db->TableExists("Alpha.DAT", false));  // the extension is not doubled
    EXPECT_TRUE(db->TableExists("alpha", false));
    EXPECT_FALSE(db->TableExists("Delta", false));
    EXPECT_FALSE(db->TableExists("Alpha", true));
    EXPECT_TRUE(db->TableExists(folder / "beta", false));  // a path stands for itself
}

TEST_F(Database, TwoFilesThatDifferOnlyInCaseAreTwoTables) {
    CreateTable("Notes");
    // Made beside the engine: the engine itself finds "notes" in "Notes.DAT".
    for (const char* ext : {".DAT", ".IDX"})
        std::filesystem::copy_file(folder / ("Notes" + std::string(ext)),
                                   folder / ("notes" + std::string(ext)));
    ASSERT_TRUE(testkit::PathExists(folder / "Notes.DAT"));
    ASSERT_TRUE(testkit::PathExists(folder / "notes.DAT"));
    TDataTable* upper = Open("Notes");
    TDataTable* lower = Open("notes");
    ASSERT_NE(upper, nullptr);
    ASSERT_NE(lower, nullptr);
    EXPECT_NE(upper, lower);
    AppendRow(*upper, 1);
    EXPECT_EQ(lower->GetPhysicalRecordCount(), 0);
    // One file found in another spelling is the same table.
    Release(lower);
    ASSERT_EQ(db->DeleteSharedTable("notes", false), 0);
    EXPECT_EQ(Open("NOTES"), upper);
    Release(upper);
    Release(upper);
}

TEST_F(Database, TemporaryNamesComeFromThePrivateFolderAndStopAtTheWrap) {
    const std::string first = db->MakeTempTableName(false);
    EXPECT_EQ(first.rfind(privateFolder.Path() + "/", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 5), "0.DAT");
    EXPECT_EQ(db->MakeTempTableName(false), first);
    CreateTable(first);
    const std::string next = db->MakeTempTableName(false);
    EXPECT_EQ(next.substr(0, next.size() - 5) + "0.DAT",
              first.substr(0, first.size() - 5) + "0.DAT");
    EXPECT_EQ(next.substr(next.size() - 5), "1.DAT");
    // In memory the name carries no folder.
    EXPECT_EQ(db->MakeTempTableName(true).find('/'), std::string::npos);

    // Every number taken: a coded error instead of a name that wrapped round.
    struct TEverythingExists : TForwardingFileLayer {
        using TForwardingFileLayer::TForwardingFileLayer;
        int Stat(const char* path, struct stat& st) override {
            const int r = TForwardingFileLayer::Stat(path, st);
            if (r == 0 || !std::string_view(path).ends_with(".DAT")) return r;
            st = {};
            st.st_mode = S_IFREG | 0644;
            return 0;
        }
    } full(clock_);
    TScopedOSFileLayer scoped(full);
    const auto error = testkit::CatchEngineError([&] { (void)db->MakeTempTableName(false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->ErrorCode(), OSTRIM_OSUNKNOWN);
    EXPECT_EQ(error->OSErrorCode(), EEXIST);
}

TEST_F(Database, ClosingTheSessionRollsBackAndFreesItsTables) {
    CreateTable("Article");
    {
        TDataSession other{false};
        TDataDirectory& otherDb = other.OpenDataDirectory("Notes", folder.Path());
        TDataTable* t = nullptr;
        ASSERT_EQ(otherDb.OpenSharedTable("Article", t, {}), 0);
        otherDb.StartTransaction(false);
        AppendRow(*t, 5);
        EXPECT_TRUE(t->IsTransactionLocked());
    }
    // The transaction lock went with it: this session can write.
    TDataTable* t = Open("Article");
    EXPECT_EQ(t->GetPhysicalRecordCount(), 0);
    EXPECT_EQ(t->BeginWrite(), TReadResult::Ok);
    t->EndWrite();
    Release(t);
}

// Notes where it goes, to show the order in which a database frees what it lists.
class TNotingStatement : public TDatabaseStatement {
  public:
    TNotingStatement(TDataDirectory& database, std::vector<std::string>& gone,
                     std::function<size_t()> cursorsLeft)
        : database_(database), gone_(gone), cursorsLeft_(std::move(cursorsLeft)) {
        database_.AddStatement(*this);
    }
    ~TNotingStatement() override {
        database_.RemoveStatement(*this);
        gone_.push_back("statement, cursors left: " + std::to_string(cursorsLeft_()));
    }

  private:
    TDataDirectory& database_;
    std::vector<std::string>& gone_;
    std::function<size_t()> cursorsLeft_;
};

// With object lists on, a database frees the statements still listed with it and then tells
// the cursors still listed that it goes: they close and let go of their tables, and their
// owners free them later, once each (the address and leak checkers watch). A cursor freed
// by its owner first leaves the list. With object lists off nothing is listed.
TEST(DataDirectory, ObjectListsFreeTheStatementsWhileTheCursorsStayTheirOwners) {
    TTestFolder root;
    std::vector<std::string> gone;
    std::unique_ptr<TDataCursor> open, clone, closed;
    {
        TDataSession session(true);
        TDataDirectory& db = session.OpenDataDirectory("Notes", root.Path());
        auto maker = std::make_unique<TDataCursor>(db);
        maker->SetTableName("Cards");
        maker->SetExclusive(true);
        TCreateTableRequest request = testkit::NotesRequest();
        maker->CreateTable(request);
        open = std::make_unique<TDataCursor>(db);
        open->SetTableName("Cards");
        open->Open();
        clone = open->Clone();
        closed = std::make_unique<TDataCursor>(db);
        closed->SetTableName("Cards");
        EXPECT_EQ(db.ListedCursorCount(), 4u);
        maker.reset();
        EXPECT_EQ(db.ListedCursorCount(), 3u);
        new TNotingStatement(db, gone, [&db] { return db.ListedCursorCount(); });
        auto* early = new TNotingStatement(db, gone, [&db] { return db.ListedCursorCount(); });
        delete early;
        ASSERT_EQ(gone.size(), 1u);
        session.CloseDataDirectory(&db);
        EXPECT_FALSE(open->IsOpen());
        EXPECT_FALSE(clone->IsOpen());
    }
    EXPECT_EQ(gone, (std::vector<std::string>{"statement, cursors left: 3",
                                              "statement, cursors left: 3"}));
    // The database and its session are gone; what needs them is refused, not a crash.
    EXPECT_EQ(ErrorCodeOf([&] { closed->Open(); }), OSTRIM_FILENOACCESS);
    EXPECT_EQ(ErrorCodeOf([&] { open->Open(); }), OSTRIM_FILENOACCESS);
    EXPECT_EQ(ErrorCodeOf([&] { (void)closed->GetDataHeader(); }), OSTRIM_FILENOACCESS);
    open.reset();
    clone.reset();
    closed.reset();

    // Nothing of the closed database holds the table: a cursor of another session has it
    // to itself.
    TDataSession plain(false);
    TDataDirectory& db = plain.OpenDataDirectory("Notes", root.Path());
    auto exclusive = std::make_unique<TDataCursor>(db);
    exclusive->SetTableName("Cards");
    exclusive->SetExclusive(true);
    EXPECT_NO_THROW(exclusive->Open());
    EXPECT_EQ(db.ListedCursorCount(), 0u);
    exclusive.reset();
    plain.CloseDataDirectory(&db);
}

// ---- the database of the cursors under test: a local session's, or a server client's -------
class CursorDatabases : public testkit::CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Alpha", testkit::NotesRequest());
        CreateThroughCursor("beta", testkit::NotesRequest(true));
    }
};

// Opened again, the database is the one the session lists already: a local session finds
// it by its folder, a remote one by its name. It lists its tables and knows which exist.
TEST_F(CursorDatabases, TheSessionOpensItsDatabaseOnceAndItListsItsTables) {
    TDataSession& s = CursorSession();
    // Another spelling of the folder, or of the name (trimmed, in any letter case).
    TDataDirectory& other = s.OpenDataDirectory(" notes ", Remote() ? "" : folder.Path() + "/");
    EXPECT_EQ(&other, &CursorDatabase());
    s.CloseDataDirectory(&other);
    TDataDirectory& again = s.OpenDataDirectory("Notes", Remote() ? "" : folder.Path());
    EXPECT_EQ(&again, &CursorDatabase());
    EXPECT_EQ(again.RefCount, 2);
    EXPECT_EQ(s.Databases().size(), 1u);
    EXPECT_EQ(again.GetDirectoryText(), Remote() ? "Notes" : folder.Path() + "/");

    std::vector<std::string> names{"left over"};
    again.GetTableNames(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta"}));
    for (const char* name : {"Alpha", "alpha", "Alpha.DAT", "BETA"})
        EXPECT_TRUE(again.TableExists(name, false)) << name;
    EXPECT_FALSE(again.TableExists("Gamma", false));

    s.CloseDataDirectory(&again);
    EXPECT_EQ(CursorDatabase().RefCount, 1);
    ASSERT_EQ(s.Databases().size(), 1u);
    EXPECT_EQ(s.Databases()[0].get(), &CursorDatabase());
    // Still usable.
    auto cursor = OpenCursor("beta");
    EXPECT_EQ(cursor->GetRecordCount(), 0);
}

// What a server refuses to its clients and a local session simply answers: a table named by
// a path (the server serves the folders it names only) and an in-memory table (its in-memory
// store is the whole server's); the refusal names the database and the table, without the
// folder of a database the server serves.
TEST_F(CursorDatabases, ARemoteDatabaseRefusesPathsAndInMemoryTablesWithTheirNames) {
    const std::string path = folder.Path() + "/Alpha";
    const struct {
        const char* Name;
        std::function<void()> Call;
        uint16_t RemoteCode;
        const char* Table;
    } cases[] = {
        {"a path", [&] { EXPECT_TRUE(CursorDatabase().TableExists(path, false)); }, OSTRIM_OSEACCES,
         "Alpha"},
        {"another folder", [&] { EXPECT_FALSE(CursorDatabase().TableExists("../Alpha", false)); },
         OSTRIM_OSEACCES, "../Alpha"},
        {"a cursor on a path", [&] { EXPECT_EQ(OpenCursor(path)->GetRecordCount(), 0); },
         OSTRIM_OSEACCES, "Alpha"},
        {"an in-memory table", [&] { EXPECT_FALSE(CursorDatabase().TableExists("Alpha", true)); },
         OSTRIM_REMOTENOTAUTH, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto error = testkit::CatchEngineError(c.Call);
        if (!Remote()) {
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->ErrorCode(), c.RemoteCode);
        EXPECT_EQ(error->DatabaseName(), "Notes");
        EXPECT_EQ(error->TableName(), c.Table);
    }
    // The refusals leave the session going.
    EXPECT_TRUE(CursorDatabase().TableExists("Alpha", false));
}

}  // namespace
}  // namespace ostrim
