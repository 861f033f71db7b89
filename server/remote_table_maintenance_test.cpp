// Creating, deleting, renaming and emptying tables and reading their data headers: the
// same cases on a local database and on one served over loopback, over both transports,
// with the same answers.
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "server_test_support.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::ErrorCodeOf;
using ostrim::testkit::IndexOver;
using ostrim::testkit::NotesRequest;
using ostrim::testkit::NumberedField;
using ostrim::testkit::VaultRequest;

// Runs each test body once per way of reaching the data: SetUp opens db_ straight on the folder,
// or starts the server and opens the served name Notes through it. What the tests check on disk is
// the same folder in both cases.
class TableMaintenanceEverywhere : public ThreeWayTest {
  protected:
    void SetUp() override {
        ThreeWayTest::SetUp();
        if (!Remote()) {
            session_ = std::make_unique<TDataSession>(false);
            db_ = &session_->OpenDataDirectory("Notes", folder_ / "notes");
            return;
        }
        Start();
        session_ = ConnectRemote();
        db_ = &session_->OpenDataDirectory("Notes", "");
    }
    void TearDown() override {
        // The session ends before the base class's own teardown, so that a remote one does not
        // outlive what that teardown takes away. db_ came from this session and must not be used
        // after it.
        session_.reset();
        ThreeWayTest::TearDown();
    }

    // Each call gives a new, unopened cursor, so no state passes from one step of a test to the
    // next. It is bound to *db_ and must be gone before TearDown drops the session.
    std::unique_ptr<TDataCursor> NewCursor(const std::string& name, bool exclusive = false) {
        auto cursor = std::make_unique<TDataCursor>(*db_);
        cursor->SetTableName(name);
        cursor->SetExclusive(exclusive);
        return cursor;
    }
    // The cursor is a temporary that dies with the statement, so it no longer holds the new table
    // when the next step opens, renames or deletes it.
    void Create(const std::string& name, TCreateTableRequest& request) {
        NewCursor(name, true)->CreateTable(request);
    }
    // Looks into the folder itself rather than asking db_, so a remote run is judged by what the
    // server did to its files.
    bool OnDisk(const std::string& file) const {
        return std::filesystem::exists(folder_ / ("notes/" + file));
    }
    // Rows appended by a local session of their own, as another program on the files.
    void AppendRows(const std::string& name, int count) {
        TBesideSession local(folder_ / "notes", "Direct");
        TDataCursor cursor(*local.Db);
        cursor.SetTableName(name);
        cursor.Open();
        ostrim::testkit::AppendCountRows(*cursor.GetTable(), 0, count);
    }

    std::unique_ptr<TDataSession> session_;
    TDataDirectory* db_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Everywhere, TableMaintenanceEverywhere, EveryWay(), WayName);

TEST_P(TableMaintenanceEverywhere, CreateReplacesOnlyWithOverwriteAndTheHeaderReadsClosed) {
    TCreateTableRequest request = NotesRequest();
    request.Fields[0].SetName("  Title ");
    request.Description = "Short notes";
    request.UserMajorVersion = 3;
    request.UserMinorVersion = 7;
    request.Indexes[1] = IndexOver("ByCount", {2});
    request.SecondaryCount = 1;
    Create("Notes", request);
    EXPECT_EQ(request.Fields[0].Name(), "Title");  // the checks' rewrites reach the caller
    EXPECT_EQ(request.Indexes[1].KeySize, 9);
    EXPECT_TRUE(OnDisk("Notes.DAT") && OnDisk("Notes.IDX"));
    EXPECT_TRUE(db_->TableExists("Notes", false));

    // The same request is used twice: refused here as it stands, accepted below once Overwrite is
    // set. The header read in between still has the description and the versions 3 and 7 of the
    // first creation, so the refusal changed none of them.
    TCreateTableRequest again = NotesRequest();
    EXPECT_EQ(ErrorCodeOf([&] { Create("Notes", again); }), OSTRIM_TABLEEXISTS);

    auto closed = NewCursor("Notes");
    const DataHeader header = closed->GetDataHeader();
    EXPECT_EQ(header.Description(), "Short notes");
    EXPECT_EQ(header.UserMajorVersion(), 3);
    EXPECT_EQ(header.UserMinorVersion(), 7);
    EXPECT_EQ(header.FieldCount(), 2);
    EXPECT_FALSE(closed->IsEncrypted());

    again.Overwrite = true;
    again.Description = "Replaced";
    Create("Notes", again);
    EXPECT_EQ(NewCursor("Notes")->GetDescription(), "Replaced");
    auto open = NewCursor("Notes");
    open->Open();
    EXPECT_FALSE(open->IndexExists("ByCount"));  // the new definitions, not the old ones
}

TEST_P(TableMaintenanceEverywhere, DefinitionErrorsCreateNothing) {
    struct TCase {
        const char* what;
        std::function<void(TCreateTableRequest&)> spoil;
        uint16_t code;
    };
    const std::vector<TCase> cases = {
        {"names equal but for case", [](TCreateTableRequest& r) { r.Fields[1].SetName("TITLE"); },
         OSTRIM_INVALIDFIELDNAME},
        {"a string of size 0",
         [](TCreateTableRequest& r) { r.Fields[0] = NumberedField(1, "Title", ftString, 0); },
         OSTRIM_INVALIDFLDTYPE},
        {"a gap in an index's fields",
         [](TCreateTableRequest& r) {
             // The 0 between fields 1 and 2 is the gap. SecondaryCount is raised to match the
             // added index, as in the test above.
             r.Indexes[1] = IndexOver("Gappy", {1, 0, 2});
             r.SecondaryCount = 1;
         },
         OSTRIM_INVALIDIDXDESC},
        {"a password of 16 characters",
         [](TCreateTableRequest& r) {
             r.Encrypted = true;
             r.Password = "sixteen-letters!";
         },
         OSTRIM_INVALIDPASSWORD},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh request for each case, so that the spoiled part alone explains the refusal and
        // one case cannot affect the next.
        TCreateTableRequest request = NotesRequest();
        c.spoil(request);
        EXPECT_EQ(ErrorCodeOf([&] { Create("Bad", request); }), c.code);
        EXPECT_FALSE(OnDisk("Bad.DAT"));
    }
}

TEST_P(TableMaintenanceEverywhere, RenameAndDeleteNeedTheTableAndItsPassword) {
    TCreateTableRequest notes = NotesRequest();
    Create("Notes", notes);
    NewCursor("Notes")->RenameTable("Renamed");
    EXPECT_FALSE(OnDisk("Notes.DAT"));
    EXPECT_TRUE(OnDisk("Renamed.DAT") && OnDisk("Renamed.IDX"));
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("Notes")->RenameTable("Other"); }), OSTRIM_OSENOENT);
    NewCursor("Renamed")->DeleteTable();
    EXPECT_FALSE(OnDisk("Renamed.DAT") || OnDisk("Renamed.IDX"));
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("Renamed")->DeleteTable(); }), OSTRIM_OSENOENT);

    TCreateTableRequest vault = VaultRequest("opensesame");
    Create("Vault", vault);
    // Drops the passwords the session holds, so that the delete below has to turn to the hook.
    session_->RemoveAllPasswords();
    auto refused = NewCursor("Vault");
    int asked = 0;
    // The hook counts its calls through the owner pointer and returns 0 without supplying a
    // password. The count of 1 below shows that the refusal comes after one question, not after a
    // series of them.
    refused->SetPasswordHook({&asked, [](void* owner, TDataCursor&) -> uint8_t {
                                  ++*static_cast<int*>(owner);
                                  return 0;
                              }});
    EXPECT_EQ(ErrorCodeOf([&] { refused->DeleteTable(); }), OSTRIM_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(OnDisk("Vault.DAT"));
    session_->AddPassword("opensesame");
    auto cursor = NewCursor("Vault");
    EXPECT_TRUE(cursor->IsEncrypted());
    EXPECT_EQ(cursor->GetDescription(), "Private notes");
    cursor->DeleteTable();
    EXPECT_FALSE(OnDisk("Vault.DAT"));
}

TEST_P(TableMaintenanceEverywhere, EmptyingNeedsAnExclusiveCursorAndTakesEveryRecord) {
    TCreateTableRequest request = NotesRequest();
    Create("Notes", request);
    AppendRows("Notes", 4);
    auto shared = NewCursor("Notes");
    shared->Open();
    EXPECT_EQ(shared->GetLiveRecordCount(), 4);
    EXPECT_EQ(ErrorCodeOf([&] { shared->EmptyTable(); }), OSTRIM_NEEDEXCLACCESS);
    // The shared cursor must let go first, or the exclusive open that follows would meet a table
    // still in use.
    shared.reset();
    auto cursor = NewCursor("Notes", true);
    cursor->Open();
    cursor->EmptyTable();
    EXPECT_EQ(cursor->GetLiveRecordCount(), 0);
    // Four rows were there; a physical count of 0 shows that they are gone and not just marked as
    // deleted.
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 0);
    // Closing and opening again checks that the emptying lasts beyond the cursor's open state.
    cursor->Close();
    cursor->Open();
    EXPECT_EQ(cursor->GetLiveRecordCount(), 0);
}

// Only a served database confines names: locally a path is the caller's to give.
class ServedTableNames : public TableMaintenanceEverywhere {};

INSTANTIATE_TEST_SUITE_P(Served, ServedTableNames, ::testing::Values(TWay::Lan, TWay::Internet),
                         WayName);

// A path is tried as the target of a rename, as the name of a table to read and as the name of a
// new one. The expected code is the one for denied access, not the one for a missing file, so it
// is the name that is refused.
TEST_P(ServedTableNames, NamesThatHoldAPathAreRefused) {
    TCreateTableRequest request = NotesRequest();
    Create("Notes", request);
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("Notes")->RenameTable("../outside/Notes"); }),
              OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("../outside/Notes")->GetDataHeader(); }),
              OSTRIM_OSEACCES);
    TCreateTableRequest escape = NotesRequest();
    EXPECT_EQ(ErrorCodeOf([&] { Create("../outside/Escape", escape); }), OSTRIM_OSEACCES);
    // Seen from the served folder folder_/notes, the name ../outside/Escape would lead to this
    // file.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "outside/Escape.DAT"));
    EXPECT_TRUE(OnDisk("Notes.DAT"));
}

}  // namespace
}  // namespace noteweald::server::testing
