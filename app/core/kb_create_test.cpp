/*
 * Runs the creation of a knowledge base against a temporary folder with scripted dialogs, then
 * reads the result back through the database engine. Tests queue a save answer, call
 * CreateKnowledgeBase or CreateKnowledgeBaseTables, and check the files on disk, the table
 * headers, the rows and the recorded messages. Reading goes through TReader, which opens its own
 * named session on the folder, so what it sees comes from the finished files. Later tests cover
 * folders that are refused, partly filled or left half made by a failure. The last test checks the
 * schema data alone, without any folder.
 */
#include "kb_create.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <functional>
#include <set>

#include "app_test_support.h"
#include "data_cursor.h"
#include "field_type_map.h"
#include "kb_schema.h"
#include "language_string_list.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "sql_routines.h"
#include "table_passwords.h"

namespace noteweald {
namespace {

// Tests that need a folder state of their own, such as a stray article file, set it up before
// calling Create, which adds to the folder and never clears it.
class KnowledgeBaseCreation : public testing::TAppTest {
  protected:
    QString Folder() const { return root.path() + "/kb"; }
    // Creates in the folder through the scripted dialogs.
    bool Create(const QString& name = "My KB.nwq") {
        QDir().mkpath(Folder());
        ui.SaveAnswers.push_back(Folder() + "/" + name);
        QString file;
        return CreateKnowledgeBase(file) && file == Folder() + "/" + name;
    }
    // A session on the folder with the first password, and its database.
    struct TReader {
        TReader(const QString& folder, const std::string& password, const char* name = "Reader") {
            session.SetSessionName(name);
            // The password goes in before the database opens, so the session already holds it when
            // the first encrypted table is opened.
            if (!password.empty()) session.AddPassword(password);
            db = &ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
            db->SetDatabaseName("KB");
            db->SetDirectory(folder.toStdString());
            db->Open();
        }
        // Opens a table below the dataset layer, to reach its header and field descriptors. The
        // session lock covers only the opening, so the returned cursor is used after the lock is
        // released and must not outlive the reader.
        std::unique_ptr<ostrim::TDataCursor> Cursor(const char* table) {
            ostrim::TSessionLockGuard lock(session);
            session.GetEngineSession();
            auto c = std::make_unique<ostrim::TDataCursor>(*db->Handle());
            c->SetTableName(table);
            // Set before Open, because this hook is the cursor's way to the session's passwords,
            // and an encrypted table does not open without one.
            c->SetPasswordHook(session.CursorPasswordHook());
            c->Open();
            return c;
        }
        // Appends one row to the table through a table component of the session.
        void Append(const char* table, const std::function<void(ostrim::TOSTRIMTable&)>& fill) {
            // The component has no owner and is tied to the reader only by the session name and
            // the database name KB, so the reader must still be alive here.
            ostrim::TOSTRIMTable t(nullptr);
            t.SetSessionName(session.SessionName());
            t.SetDatabaseName("KB");
            t.SetTableName(table);
            t.Open();
            t.Append();
            fill(t);
            t.Post();
            t.Close();
        }
        ostrim::TOSTRIMSession session{nullptr};
        ostrim::TOSTRIMDatabase* db = nullptr;
    };
};

TEST_F(KnowledgeBaseCreation, MakesTheTwentyFilesAndTheKnowledgeBaseFile) {
    ASSERT_TRUE(Create());
    // An assertion rather than an expectation, because the next lines index the first message and
    // would read past an empty list. The one message is the advice shown before the save dialog.
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Number, 132);
    EXPECT_EQ(ui.Messages[0].Type, mtInformation);
    ASSERT_EQ(ui.FileDialogs.size(), 1u);
    EXPECT_EQ(ui.FileDialogs[0].Filter, "Noteweald|*.nwq");
    EXPECT_EQ(ui.FileDialogs[0].DefaultExt, "nwq");
    for (const char* name : TableFileNames) {
        EXPECT_FALSE(files.FindFile(Folder(), name).isEmpty()) << name;
    }
    // Twenty table files plus the one .nwq file. The exact count also catches a temporary or
    // backup file left behind.
    EXPECT_EQ(QDir(Folder()).entryList(QDir::Files).size(), 21);
    // The line ends in CR LF on every platform, and its time comes from the test's clock, not the
    // system's, which keeps the text fixed.
    EXPECT_EQ(ReadFile(Folder() + "/My KB.nwq"), "2026-03-04 05:06:07\r\n");
}

// Compares the files with the schema in two passes: first the header and the fields through an
// engine cursor, then the indexes through the dataset layer.
TEST_F(KnowledgeBaseCreation, EveryTableIsAtVersion22EncryptedAndAsTheSchemaSays) {
    ASSERT_TRUE(Create());
    TReader reader(Folder(), FirstTablePassword());
    for (const TKbTable& table : KbTables()) {
        SCOPED_TRACE(table.Name);
        auto c = reader.Cursor(table.Name);
        const ostrim::DataHeader h = c->GetDataHeader();
        EXPECT_EQ(h.UserMajorVersion(), 2);
        EXPECT_EQ(h.UserMinorVersion(), 2);
        EXPECT_TRUE(h.Encrypted());
        EXPECT_EQ(h.LanguageId(), 0);
        EXPECT_EQ(h.SortId(), 0);
        EXPECT_EQ(h.Description(), table.Description);
        if (table.HasBlobs()) {
            EXPECT_EQ(h.BlobBlockSize(), table.BlobBlockSize);
        }
        for (const TKbField& f : table.Fields) {
            ostrim::FieldDescriptor d;
            ASSERT_TRUE(c->FindFieldDef(f.Name, d)) << f.Name;
            // The schema keeps dataset-layer field types, while the descriptor holds an engine
            // type and a subtype, so the type is translated before both halves are compared.
            const ostrim::TEngineTypePair type = ostrim::EngineTypeOf(f.Type);
            EXPECT_EQ(d.FieldNumber(), f.Number) << f.Name;
            EXPECT_EQ(d.DataType(), type.Type) << f.Name;
            EXPECT_EQ(d.SubType(), type.SubType) << f.Name;
            EXPECT_EQ(d.Size(), f.Size) << f.Name;
            EXPECT_EQ(d.Required(), f.Required) << f.Name;
            EXPECT_EQ(d.DefaultValue(), f.Default) << f.Name;
            EXPECT_EQ(d.MinValue(), f.Min) << f.Name;
            EXPECT_EQ(d.MaxValue(), f.Max) << f.Name;
        }
    }
    // The indexes, as the dataset layer reads them back.
    for (const TKbTable& table : KbTables()) {
        SCOPED_TRACE(table.Name);
        ostrim::TOSTRIMTable t(nullptr);
        // Uses the session opened by reader above, which therefore has to live until the end of
        // this loop.
        t.SetSessionName("Reader");
        t.SetDatabaseName("KB");
        t.SetTableName(table.Name);
        t.UpdateIndexDefs();
        const ostrim::TIndexDefs& defs = t.IndexDefs();
        EXPECT_EQ(defs.Count(), int(table.Indexes.size()));
        for (const TKbIndex& index : table.Indexes) {
            std::string fields;
            for (uint16_t n : index.Fields) {
                if (!fields.empty()) fields += ";";
                // Index fields are numbered from 1 and the vector from 0. An index on fields 1 and
                // 3 reads Fields[0] and Fields[2] and gives their names joined by a semicolon, the
                // form the index definition uses.
                fields += table.Fields[n - 1].Name;
            }
            // An empty name in the schema marks the primary index. It is looked up by its
            // ixPrimary flag instead of by name, so the name the dataset layer reports for it does
            // not matter.
            const bool primary = std::string_view(index.Name).empty();
            const ostrim::TIndexDef* found = nullptr;
            for (int i = 0; i < defs.Count(); ++i) {
                const ostrim::TIndexDef& d = defs.Items(i);
                if (primary ? d.Has(ostrim::ixPrimary) : d.Name == index.Name) found = &d;
            }
            ASSERT_NE(found, nullptr) << index.Name;
            EXPECT_EQ(found->Fields, fields);
            EXPECT_EQ(found->Has(ostrim::ixUnique), index.Unique) << index.Name;
        }
    }
    // The loop above compares the files with the schema's own value, so a changed schema would
    // still pass there. This pins the number itself.
    EXPECT_EQ(FindKbTable("attachment")->BlobBlockSize, 4512);
    // Without the first password no table opens.
    TReader stranger(Folder(), "", "Stranger");
    EXPECT_THROW(stranger.Cursor("category"), std::exception);
}

TEST_F(KnowledgeBaseCreation, TheSeedRowsAndTheHashedAdministrator) {
    ASSERT_TRUE(Create());
    TReader reader(Folder(), FirstTablePassword());
    // Each query picks one field of one row, because RunSQL hands back a single value as text.
    const struct {
        const char* sql;
        const char* text;
    } cases[] = {
        {"SELECT Name FROM category WHERE CategoryID = 0", "Book"},
        {"SELECT Comment FROM category WHERE CategoryID = 0", "Quillbook"},
        {"SELECT Priority FROM priority WHERE PriorityID = 1", "Normal"},
        {"SELECT Priority FROM priority WHERE PriorityID = 2", "Low"},
        {"SELECT Priority FROM priority WHERE PriorityID = 3", "High"},
        {"SELECT Username FROM user WHERE UserID = 10072", "Admin"},
        {"SELECT Status FROM user WHERE UserID = 10072", ";0,1"},
        {"SELECT Additional FROM user WHERE UserID = 10072", ";0,1"},
        {"SELECT Name FROM user WHERE UserID = 10072", "Administrator"},
        {"SELECT Comments FROM user WHERE UserID = 10072",
         "This is default account for new db, password is \"Vasp\""},
    };
    for (const auto& c : cases) {
        const TSqlResult r = RunSQL(*reader.db, c.sql);
        EXPECT_EQ(r.Text, c.text) << c.sql;
    }
    const TSqlResult hash = RunSQL(*reader.db, "SELECT Password FROM user WHERE UserID = 10072");
    ASSERT_EQ(hash.Status, TSqlResult::srValue);
    EXPECT_NE(hash.Text, "Vasp");
    EXPECT_TRUE(CheckUserPassword(hash.Text.toStdString(), "Vasp"));
    // Differs from the right password only in the case of its first letter, so the check has to be
    // case-sensitive.
    EXPECT_FALSE(CheckUserPassword(hash.Text.toStdString(), "vasp"));
    EXPECT_EQ(RunSQL(*reader.db, "SELECT Parent FROM category WHERE CategoryID = 0").Status,
              TSqlResult::srNull);
    // RunSQL gives srNull both for an empty field and for a query that finds no row, so these
    // lines show that no text is there, not which of the two it is.
    EXPECT_EQ(RunSQL(*reader.db, "SELECT Title FROM article").Status, TSqlResult::srNull);
    EXPECT_EQ(RunSQL(*reader.db, "SELECT Author FROM info").Status, TSqlResult::srNull);
    EXPECT_TRUE(RunSQL(*reader.db, "SELECT CreateDate FROM info").Ok());
    EXPECT_TRUE(ui.Messages.size() == 1u);
}

TEST_F(KnowledgeBaseCreation, AConfiguredAdministratorPasswordIsNeverWrittenInAComment) {
    // Must be set before Create, which reads the setting while it writes the user row.
    settings.SetValue(kAdminPasswordKey, "s3cret");
    ASSERT_TRUE(Create());
    TReader reader(Folder(), FirstTablePassword());
    // The default password may be named in the comment because it is public knowledge, but a
    // configured one may not, so the sentence ends before that part.
    EXPECT_EQ(RunSQL(*reader.db, "SELECT Comments FROM user").Text,
              "This is default account for new db");
    EXPECT_TRUE(CheckUserPassword(
        RunSQL(*reader.db, "SELECT Password FROM user").Text.toStdString(), "s3cret"));
    // Searches the raw bytes of the user table's files, past the engine, for the plain password.
    // QDir matches name filters without regard to case, so the files are found however their names
    // are written.
    for (const QString& f : QDir(Folder()).entryList({"user.*"}, QDir::Files)) {
        EXPECT_FALSE(ReadFile(Folder() + "/" + f).contains("s3cret")) << f.toStdString();
    }
}

TEST_F(KnowledgeBaseCreation, TheFullTextIndexSplitsCategoryListsAndKeepsQuestionMarks) {
    ASSERT_TRUE(Create());
    TReader reader(Folder(), FirstTablePassword());
    reader.Append("article", [](ostrim::TOSTRIMTable& article) {
        article.FieldByName("ArticleID").SetAsInteger(1234567);
        // After C++ escaping the stored text is \\12\\40. The backslash is a separator, so the
        // index holds the words 12 and 40 and no word 1240.
        article.FieldByName("CategoriesID").SetAsString("\\\\12\\\\40");
        // The question mark counts as a word character. The indexed words are therefore "really?"
        // and "be?cause" with their marks, and searches for "really" or "cause" find nothing.
        article.FieldByName("Title").SetAsString("really? be?cause");
    });
    const struct {
        const char* sql;
        TSqlResult::TStatus status;
    } cases[] = {
        {"SELECT ArticleID FROM article WHERE TEXTSEARCH(\"12\" IN CategoriesID)",
         TSqlResult::srValue},
        {"SELECT ArticleID FROM article WHERE TEXTSEARCH(\"40\" IN CategoriesID)",
         TSqlResult::srValue},
        {"SELECT ArticleID FROM article WHERE TEXTSEARCH(\"1240\" IN CategoriesID)",
         TSqlResult::srNull},
        {"SELECT ArticleID FROM article WHERE TEXTSEARCH(\"really?\" IN Title)",
         TSqlResult::srValue},
        {"SELECT ArticleID FROM article WHERE TEXTSEARCH(\"really\" IN Title)", TSqlResult::srNull},
        {"SELECT ArticleID FROM article WHERE TEXTSEARCH(\"cause\" IN Title)", TSqlResult::srNull},
        {"SELECT ArticleID FROM article WHERE TEXTSEARCH(\"be?cause\" IN Title)",
         TSqlResult::srValue},
    };
    for (const auto& c : cases) {
        const TSqlResult r = RunSQL(*reader.db, c.sql);
        EXPECT_EQ(r.Status, c.status) << c.sql;
        if (c.status == TSqlResult::srValue) {
            EXPECT_EQ(r.Text, "1234567") << c.sql;
        }
    }
}

TEST_F(KnowledgeBaseCreation, AFolderWithAnArticleTableInAnyCaseIsRefusedBeforeAnyWrite) {
    // The name is in capitals, so the check for an existing article table has to ignore case on
    // file systems that do not. The content does not matter, as one byte is enough for a refusal.
    WriteFile(Folder() + "/ARTICLE.DAT", "x");
    EXPECT_FALSE(Create());
    // The advice comes first and the refusal second, because the folder is only known after the
    // save dialog.
    ASSERT_EQ(ui.Messages.size(), 2u);
    EXPECT_EQ(ui.Messages[1],
              (testing::TRecordedMessage{"Database already exist in \"" + Folder() +
                                             "/\" folder, choose another folder to create new "
                                             "database.",
                                         mtInformation, mbOKOnly, 0}));
    // No .nwq file either: the refusal comes before the first write.
    EXPECT_EQ(QDir(Folder()).entryList(QDir::Files), QStringList{"ARTICLE.DAT"});
    // An empty answer stands for a cancelled dialog, which must return false and leave the
    // caller's file name untouched.
    ui.SaveAnswers.push_back(std::nullopt);
    QString file = "unchanged";
    EXPECT_FALSE(CreateKnowledgeBase(file));
    EXPECT_EQ(file, "unchanged");
}

TEST_F(KnowledgeBaseCreation, AFolderWithSomeTablesGetsOnlyTheMissingOnesAndKeepsItsRows) {
    ASSERT_TRUE(Create());
    {
        TReader reader(Folder(), FirstTablePassword());
        reader.Append("category", [](ostrim::TOSTRIMTable& category) {
            category.FieldByName("CategoryID").SetAsInteger(7);
            category.FieldByName("Name").SetAsString("Kept");
        });
    }
    // Without its article table the folder is no longer refused. The priority table goes too, to
    // show that a table made anew gets its rows back.
    for (const QString& f : QDir(Folder()).entryList({"article.*", "priority.*"}, QDir::Files)) {
        ASSERT_TRUE(QFile::remove(Folder() + "/" + f));
    }
    ASSERT_TRUE(Create("Again.nwq"));
    for (const char* name : TableFileNames) {
        EXPECT_FALSE(files.FindFile(Folder(), name).isEmpty()) << name;
    }
    TReader reader(Folder(), FirstTablePassword());
    // Row 7 is not one of the seeded rows, so it survives only if the existing category table was
    // neither replaced nor emptied.
    EXPECT_EQ(RunSQL(*reader.db, "SELECT Name FROM category WHERE CategoryID = 7").Text, "Kept");
    EXPECT_EQ(RunSQL(*reader.db, "SELECT Priority FROM priority WHERE PriorityID = 3").Text,
              "High");
    EXPECT_TRUE(QFileInfo::exists(Folder() + "/Again.nwq"));
}

TEST_F(KnowledgeBaseCreation, AFailureInATableLeavesNoHalfMadeTableAndARerunCompletesIt) {
    // Tables are made in the schema's order: article, attachment, bookmark, category and so on.
    // The failure strikes bookmark after its files exist, so the first two must stay, bookmark
    // must vanish and category must not have been started.
    KbCreateFaultHook() = [](const char* table) {
        if (std::string_view(table) == "bookmark") throw std::runtime_error("injected");
    };
    EXPECT_THROW(Create(), std::runtime_error);
    // The hook is shared by the whole process, so it is cleared at once. EXPECT_THROW lets the
    // test go on even when it fails, so this line is still reached and later tests are not
    // affected.
    KbCreateFaultHook() = nullptr;
    EXPECT_FALSE(files.FindFile(Folder(), "article.DAT").isEmpty());
    EXPECT_FALSE(files.FindFile(Folder(), "attachment.DAT").isEmpty());
    EXPECT_TRUE(QDir(Folder()).entryList({"bookmark.*"}, QDir::Files).isEmpty());
    EXPECT_TRUE(files.FindFile(Folder(), "category.DAT").isEmpty());
    // The folder holds article.dat now, so the dialog refuses it; the tables are completed.
    EXPECT_FALSE(Create("Again.nwq"));
    // Goes past the dialog and its refusal straight to the table step, now without the fault.
    CreateKnowledgeBaseTables(Folder(), clock.Now());
    for (const char* name : TableFileNames) {
        EXPECT_FALSE(files.FindFile(Folder(), name).isEmpty()) << name;
    }
}

// The counterpart of the kept rows above: a table that exists but still has version 1.0 is treated
// as unfinished and is completed, not left alone.
TEST_F(KnowledgeBaseCreation, ATableLeftAtVersion10IsGivenItsPropertiesAndRows) {
    QDir().mkpath(Folder());
    {
        // A category table as a run that stopped after making it would leave it.
        TReader maker(Folder(), "", "Maker");
        const ostrim::TLanguageStringList stopWords = KbStopWordList();
        ostrim::TCreateTableRequest r =
            KbCreateRequest(*FindKbTable("category"), FirstTablePassword(), stopWords);
        // Turns the finished request back into a bare one, with no encryption, version or
        // description, so that only the creation under test can supply them.
        r.Encrypted = false;
        r.Password.clear();
        r.UserMajorVersion = 1;
        r.UserMinorVersion = 0;
        r.Description.clear();
        ostrim::TSessionLockGuard lock(maker.session);
        maker.session.GetEngineSession();
        // Declared after the lock, so it is destroyed first and the exclusive table is closed
        // while the lock is still held. The block ends before the creation needs the table.
        ostrim::TDataCursor c(*maker.db->Handle());
        c.SetTableName("category");
        c.SetExclusive(true);
        c.CreateTable(r);
    }
    CreateKnowledgeBaseTables(Folder(), clock.Now());
    TReader reader(Folder(), FirstTablePassword());
    const ostrim::DataHeader h = reader.Cursor("category")->GetDataHeader();
    EXPECT_EQ(h.UserMajorVersion(), 2);
    EXPECT_EQ(h.UserMinorVersion(), 2);
    EXPECT_TRUE(h.Encrypted());
    EXPECT_EQ(h.Description(), "Category Table");
    EXPECT_EQ(RunSQL(*reader.db, "SELECT Name FROM category WHERE CategoryID = 0").Text, "Book");
    TReader stranger(Folder(), "", "Stranger");
    EXPECT_THROW(stranger.Cursor("category"), std::exception);
}

TEST(KbSchema, TheFullTextRulesAsData) {
    EXPECT_EQ(KbStopWords().front(), std::string("A"));
    EXPECT_EQ(KbStopWords().back(), std::string("WILL"));
    const std::string separators = KbSeparatorText();
    EXPECT_EQ(separators.size(), 45u);
    // The text has 45 characters, and these last 13 begin at offset 32. The backslash among them
    // is what splits the category lists.
    EXPECT_EQ(separators.substr(32), "*+,-./:;<=>\\`");
    const std::string words = KbWordCharacterText();
    EXPECT_EQ(words.size(), 190u);
    // The text has 190 characters but only 135 different ones, so the set drops the repeats.
    // Reading them as unsigned char keeps bytes above 0x7F positive, as the lookups of 0xFC and
    // 0x83 need.
    std::set<unsigned char> values(words.begin(), words.end());
    EXPECT_EQ(values.size(), 10u + 26u + 1u + 26u + 1u + 71u);
    EXPECT_TRUE(values.count('?'));
    EXPECT_TRUE(values.count(0xFC));
    EXPECT_FALSE(values.count(0x83));
    EXPECT_EQ(KbTables().size(), 8u);
    EXPECT_EQ(FindKbTable("article")->Fields.size(), 16u);
    // Picked by position: index 2 is the third field, so a field inserted before it breaks this
    // check.
    EXPECT_EQ(FindKbTable("user")->Fields[2].Size, 128);
}

}  // namespace
}  // namespace noteweald
