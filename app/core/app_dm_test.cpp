/*
 * Tests the catalog through real table files in a temporary data folder, with recorded messages
 * and an in-memory secret store in place of the desktop's. The fixture redirects the services
 * first, and each test then makes its own Tdm, so a second Tdm in the same test acts as the next
 * run of the program. Checks are made at several levels: the open tables, the files on disk, the
 * questions shown and the secrets left in the store.
 */
#include "app_dm.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <map>

#include "app_errors.h"
#include "app_test_support.h"
#include "catalog_schema.h"
#include "data_cursor.h"
#include "memory_secret_store.h"
#include "table_passwords.h"

namespace noteweald {
namespace {

// The catalog in a private XDG data folder, as a first run finds it, with a fake secret
// store in the services.
class Catalog : public testing::TAppTest {
  protected:
    // The environment variable must be set before FromEnvironment reads it, and the services must
    // be installed before a test makes its Tdm, whose constructor takes its folder from them.
    Catalog() : xdg_("XDG_DATA_HOME", (root.path() + "/xdg").toLocal8Bit()) {
        TAppServices s = Services();
        s.Paths = TAppPaths::FromEnvironment(root.path() + "/bin");
        s.Secrets = &secrets;
        scope_ = std::make_unique<TServicesScope>(s);
    }
    QString Folder() const { return root.path() + "/xdg/Noteweald/"; }
    // Keyed by file name, so comparing two of these maps shows added and missing files as well as
    // changed content.
    std::map<QString, QByteArray> FileHashes() const {
        std::map<QString, QByteArray> hashes;
        for (const QString& f : QDir(Folder()).entryList(QDir::Files)) {
            hashes[f] =
                QCryptographicHash::hash(ReadFile(Folder() + f), QCryptographicHash::Sha256);
        }
        return hashes;
    }
    // Adds a remote entry with the fields a server needs.
    void AddServer(Tdm& d, const char* title, const char* password) {
        ostrim::TOSTRIMTable& t = d.tDBManagerCS;
        t.Append();
        t.FieldByName("Title").SetAsString(title);
        t.FieldByName("Username").SetAsString("ann");
        // A null password leaves the field unset, which BeforePost accepts only while the services
        // have no secret store.
        if (password) t.FieldByName("Password").SetAsString(password);
        t.FieldByName("DBName").SetAsString("kb");
        t.FieldByName("Port").SetAsInteger(12005);
        t.FieldByName("RemoteType").SetAsInteger(0);
        t.Post();
    }
    std::string Text(ostrim::TOSTRIMTable& t, const char* field) {
        return t.FieldByName(field).IsNull() ? std::string() : t.FieldByName(field).AsString();
    }

    // Declared ahead of the services scope that points at it, so it outlives that scope.
    testing::TMemorySecretStore secrets;

  private:
    testing::TScopedEnv xdg_;
    std::unique_ptr<TServicesScope> scope_;
};

// Covers three openings of the same folder: the run that makes the tables, a second that finds
// them, and a session without the password.
TEST_F(Catalog, TheFirstRunMakesTheFourTablesEncryptedAndTheNextOpensThemUnchanged) {
    {
        Tdm d;
        EXPECT_EQ(dm, &d);
        for (const TKbTable& table : CatalogTables()) {
            SCOPED_TRACE(table.Name);
            EXPECT_TRUE(QFileInfo::exists(Folder() + table.Name + ".DAT"));
            // The engine session and the cursor are used directly here, below the dataset classes,
            // so the test takes the session's lock itself.
            ostrim::TSessionLockGuard lock(d.sDM);
            d.sDM.GetEngineSession();
            ostrim::TDataCursor c(*d.dbDM.Handle());
            c.SetTableName(table.Name);
            // Lets the cursor open the encrypted table with the password the session already
            // holds.
            c.SetPasswordHook(d.sDM.CursorPasswordHook());
            c.Open();
            EXPECT_TRUE(c.GetDataHeader().Encrypted());
            EXPECT_EQ(c.GetDataHeader().Description(), table.Description);
        }
        EXPECT_TRUE(d.tDBManagerCS.Active());
        EXPECT_TRUE(d.tDBManagerLocal.Active());
        EXPECT_TRUE(d.tSearchResults.Active());
        EXPECT_EQ(d.tDBManagerLocal.FieldByName("Path").DisplayLabel(), "Path ");
        EXPECT_EQ(d.tDBManagerCS.FieldByName("GridMode").DisplayLabel(), "Fast Load");
        EXPECT_EQ(d.tSearchResults.FieldByName("Title").DisplayLabel(), "Title ");
        // Gives the second run a record to find, which shows that it opened the existing tables
        // and did not make new ones.
        d.AddKnowledgeBaseToList(root.path() + "/kb/demo.nwq");
    }
    EXPECT_EQ(dm, nullptr);
    // Taken after the first module is gone and its database closed, so the files have their final
    // content.
    const auto before = FileHashes();
    EXPECT_EQ(before.size(), 11u);  // four data and four index files, three BLOB files
    {
        Tdm d;
        EXPECT_EQ(d.tDBManagerLocal.RecordCount(), 1);
        EXPECT_EQ(Text(d.tDBManagerLocal, "FileName"), "demo.nwq");
    }
    // Opening, reading and closing must leave every byte as it was.
    EXPECT_EQ(FileHashes(), before);
    // Without the first table password nothing of the catalog opens.
    ostrim::TOSTRIMSession stranger(nullptr);
    stranger.SetSessionName("Stranger");
    auto& db = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(stranger);
    db.SetDatabaseName("Stranger");
    db.SetDirectory(Folder().toStdString());
    db.Open();
    ostrim::TSessionLockGuard lock(stranger);
    stranger.GetEngineSession();
    for (const TKbTable& table : CatalogTables()) {
        ostrim::TDataCursor c(*db.Handle());
        c.SetTableName(table.Name);
        EXPECT_THROW(c.Open(), std::exception) << table.Name;
    }
}

TEST_F(Catalog, TheSharedDialogsKeepWhatTheUserChoseForTheirNextUse) {
    Tdm d;
    EXPECT_EQ(d.Dialog("odDB").FilterIndex, 1);
    // Changes the module's own set-up through the returned reference; the next call by the same
    // name must see the 2.
    d.Dialog("odDB").FilterIndex = 2;
    EXPECT_EQ(d.Dialog("odDB").FilterIndex, 2);
    EXPECT_EQ(d.Dialog("sdBackUp").Title, "Set backup file");
    EXPECT_THROW(d.Dialog("odNothing"), std::invalid_argument);
}

// Five calls name one folder in different ways: the same file twice, another file in it, a "./" in
// the path, and a symbolic link. Together they may leave only one record.
TEST_F(Catalog, AFolderAlreadyListedIsListedOnce) {
    Tdm d;
    QDir().mkpath(root.path() + "/kb");
    QFile::link(root.path() + "/kb", root.path() + "/link");
    d.AddKnowledgeBaseToList(root.path() + "/kb/a.nwq");
    d.AddKnowledgeBaseToList(root.path() + "/kb/a.nwq");
    d.AddKnowledgeBaseToList(root.path() + "/kb/other name.nwq");
    d.AddKnowledgeBaseToList(root.path() + "/kb/./a.nwq");
    // The two paths differ as text; they match because the file system reports one device and node
    // for both.
    d.AddKnowledgeBaseToList(root.path() + "/link/a.nwq");
    EXPECT_EQ(d.tDBManagerLocal.RecordCount(), 1);
    d.tDBManagerLocal.First();
    // The first call's file name stays; later files in the folder do not replace it.
    EXPECT_EQ(Text(d.tDBManagerLocal, "FileName"), "a.nwq");
    EXPECT_EQ(Text(d.tDBManagerLocal, "Path"), (root.path() + "/kb/").toStdString());
    EXPECT_TRUE(d.tDBManagerLocal.FieldByName("StartUp").IsNull());
    // Names that differ in case are two folders here.
    d.AddKnowledgeBaseToList(root.path() + "/KB/a.nwq");
    d.AddKnowledgeBaseToList("/not/there/a.nwq");
    d.AddKnowledgeBaseToList("/not/there/b.nwq");
    // One record from before, one for "KB", and one for "/not/there", whose second file is
    // recognised by its cleaned path since the folder does not exist.
    EXPECT_EQ(d.tDBManagerLocal.RecordCount(), 3);
}

// Fills every required field, clears one, and expects the post to stop with that field's display
// label, not its column name. Password is among them because this fixture has a secret store.
TEST_F(Catalog, ARemoteEntryWithoutARequiredFieldIsRefusedWithItsLabel) {
    Tdm d;
    const struct {
        const char* field;
        const char* label;
    } cases[] = {
        {"Title", "Title "},         {"Username", "Username"}, {"Password", "Password"},
        {"DBName", "Database Name"}, {"Port", "Port"},         {"RemoteType", "Remote Type"},
    };
    ostrim::TOSTRIMTable& t = d.tDBManagerCS;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        t.Append();
        t.FieldByName("Title").SetAsString("t");
        t.FieldByName("Username").SetAsString("u");
        t.FieldByName("Password").SetAsString("p");
        t.FieldByName("DBName").SetAsString("d");
        t.FieldByName("Port").SetAsInteger(1);
        t.FieldByName("RemoteType").SetAsInteger(1);
        // The post stops at this gap before the password is handed over, so the refused entries
        // leave nothing in the secret store.
        t.FieldByName(c.field).Clear();
        ui.Messages.clear();
        EXPECT_THROW(t.Post(), EAbort);
        ASSERT_EQ(ui.Messages.size(), 1u);
        EXPECT_EQ(ui.Messages[0],
                  (testing::TRecordedMessage{QString("Field \"%1\" must be filled").arg(c.label),
                                             mtInformation, mbOKOnly, 0}));
        // Abort stops only the post: the typed record stays pending for correction, and the test
        // has to cancel it before the next Append.
        EXPECT_EQ(t.State(), ostrim::dsInsert);
        t.Cancel();
    }
    // Only the first missing field is told.
    t.Append();
    ui.Messages.clear();
    EXPECT_THROW(t.Post(), EAbort);
    ASSERT_EQ(ui.Messages.size(), 1u);
    // All the fields are empty here, and Title is the one reached first in field order.
    EXPECT_EQ(ui.Messages[0].Text, "Field \"Title \" must be filled");
    t.Cancel();
    EXPECT_EQ(t.RecordCount(), 0);
}

// Runs the same pair of answers against both lists: No must raise EAbort and keep the record, Yes
// must remove it.
TEST_F(Catalog, RemovingAnEntryAsksAndNoKeepsIt) {
    Tdm d;
    AddServer(d, "server", "pw");
    d.AddKnowledgeBaseToList(root.path() + "/kb/a.nwq");
    const struct {
        ostrim::TOSTRIMTable* table;
        const char* question;
    } cases[] = {
        {&d.tDBManagerCS, "Do you want to remove selected server from the list?"},
        {&d.tDBManagerLocal, "Do you want to remove selected database from the list?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        ui.Messages.clear();
        ui.MessageAnswers.push_back({mrNo, false});
        EXPECT_THROW(c.table->Delete(), EAbort);
        EXPECT_EQ(c.table->RecordCount(), 1);
        ui.MessageAnswers.push_back({mrYes, false});
        c.table->Delete();
        EXPECT_EQ(c.table->RecordCount(), 0);
        // Two messages for two attempts, so the question is asked anew each time.
        ASSERT_EQ(ui.Messages.size(), 2u);
        EXPECT_EQ(ui.Messages[0],
                  (testing::TRecordedMessage{c.question, mtConfirmation, mbYesNo, 0}));
    }
}

// Follows one password through saving, reopening, replacing, an unrelated edit and removal,
// checking the store's size along the way so that no old secret is left over.
TEST_F(Catalog, AServerPasswordIsKeptInTheSecretStoreAndNeverInTheTable) {
    const char* password = "Sw0rdfish-42";
    {
        Tdm d;
        AddServer(d, "first", password);
        const std::string stored = Text(d.tDBManagerCS, "Password");
        EXPECT_TRUE(IsSecretReference(QString::fromStdString(stored))) << stored;
        ASSERT_EQ(secrets.Secrets.size(), 1);
        EXPECT_EQ(secrets.Secrets.first(), password);
        EXPECT_EQ(d.ServerPassword(), QString(password));
    }
    // Neither the files nor any field of the decoded table hold it.
    for (const QString& f : QDir(Folder()).entryList({"DBManagerCS.*"}, QDir::Files)) {
        // The files are encrypted, so their raw bytes prove little alone; the loop over the
        // decoded fields below completes the check.
        EXPECT_FALSE(ReadFile(Folder() + f).contains(password)) << f.toStdString();
    }
    Tdm d;
    ostrim::TOSTRIMTable& t = d.tDBManagerCS;
    t.First();
    for (int i = 0; i < t.FieldCount(); ++i) {
        if (t.Fields(i).IsNull()) continue;
        EXPECT_EQ(t.Fields(i).AsString().find(password), std::string::npos);
    }
    // A new module finds the password again through the reference in the file, with nothing
    // carried over in memory.
    EXPECT_EQ(d.ServerPassword(), QString(password));
    // A new password replaces the kept one; saving without a change keeps it.
    t.Edit();
    t.FieldByName("Password").SetAsString("second");
    t.Post();
    // The new password went in under a new key and the old key was removed after the post, so the
    // count is still one.
    ASSERT_EQ(secrets.Secrets.size(), 1);
    EXPECT_EQ(d.ServerPassword(), QString("second"));
    t.Edit();
    // The password field still holds its reference, so BeforePost leaves it and the secret alone.
    t.FieldByName("Port").SetAsInteger(1);
    t.Post();
    EXPECT_EQ(d.ServerPassword(), QString("second"));
    // Removing the entry lets its secret go.
    ui.MessageAnswers.push_back({mrYes, false});
    t.Delete();
    EXPECT_TRUE(secrets.Secrets.isEmpty());
}

// Tells two cases apart: a store that is there but refuses to write, and no store in the services
// at all.
TEST_F(Catalog, WithoutASecretStoreThePasswordIsNotKept) {
    // A store that cannot keep it (none running): the field is left empty.
    secrets.Available = false;
    Tdm d;
    AddServer(d, "first", "typed");
    // The post itself succeeds; only the password is dropped, so the user keeps the rest of the
    // entry.
    EXPECT_TRUE(d.tDBManagerCS.FieldByName("Password").IsNull());
    EXPECT_EQ(d.ServerPassword(), std::nullopt);
    // A program without one does not want it either: it is asked at each connection.
    TAppServices s = Services();
    s.Secrets = nullptr;
    // Takes effect on the module already made, because its handlers ask Services() on each call
    // and do not keep the store.
    TServicesScope none(s);
    AddServer(d, "second", nullptr);
    EXPECT_EQ(d.tDBManagerCS.RecordCount(), 2);
    EXPECT_EQ(d.ServerPassword(), std::nullopt);
    // The start is right but no UUID follows, so the text does not count as a reference.
    EXPECT_FALSE(IsSecretReference("secret:DBManagerCS/not a uuid"));
}

}  // namespace
}  // namespace noteweald
