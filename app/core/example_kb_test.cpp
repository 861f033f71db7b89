/*
 * Makes the example in a scratch folder and reads it back through a session of its own. The one
 * test checks the knowledge-base file, the presence of the table files, and then a list of queries
 * whose result is compared as text. The expected numbers follow from the rows in the example's
 * source, so adding a document or category there means changing them here.
 */
#include "example_kb.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app_test_support.h"
#include "kb_create.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "sql_routines.h"
#include "table_passwords.h"

namespace noteweald {
namespace {

class ExampleKnowledgeBase : public testing::TAppTest {};

TEST_F(ExampleKnowledgeBase, IsAWholeKnowledgeBaseWithDocumentsFiledInItsCategories) {
    const QString folder = root.path() + "/Example";
    MakeExampleKnowledgeBase(folder, clock.Now());
    EXPECT_EQ(ReadFile(folder + "/demo.nwq"), KnowledgeBaseFileText(clock.Now()).toUtf8());
    for (const char* file : TableFileNames) {
        EXPECT_FALSE(files.FindFile(folder, file).isEmpty()) << file;
    }
    ostrim::TOSTRIMSession session(nullptr);
    session.SetSessionName("ExampleReader");
    // This session starts with no passwords, so it needs the table password before a query can
    // open a table.
    session.AddPassword(FirstTablePassword());
    auto& db = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
    db.SetDatabaseName("Example");
    db.SetDirectory(folder.toStdString());
    db.Open();
    struct TCase {
        const char* sql;
        const char* value;
    };
    // Six articles are the six example documents; five categories are the four added ones and the
    // root. 10101 counts 1000101, 1000102 and 1000103, and the last of these is also one of the
    // two in 10102.
    const TCase cases[] = {
        {"SELECT COUNT(*) FROM article", "6"},
        {"SELECT COUNT(*) FROM category", "5"},
        // The documents of each category, found as the category tree finds them.
        {"SELECT COUNT(*) FROM article WHERE TEXTSEARCH(\"10101\" IN CategoriesID)", "3"},
        {"SELECT COUNT(*) FROM article WHERE TEXTSEARCH(\"10102\" IN CategoriesID)", "2"},
        {"SELECT COUNT(*) FROM article WHERE TEXTSEARCH(\"10104\" IN CategoriesID)", "1"},
        {"SELECT COUNT(*) FROM category WHERE Parent = 10103", "1"},
        {"SELECT COUNT(*) FROM article WHERE TEXTSEARCH(\"server\" IN ArticlePlainText)", "1"},
        // Approved and the administrator's: every user sees them, the administrator edits.
        {"SELECT COUNT(*) FROM article WHERE Approve = true AND UserID = 10072", "6"},
        {"SELECT Author FROM info", "The Noteweald team"},
    };
    for (const TCase& c : cases) {
        const TSqlResult r = RunSQL(db, c.sql);
        EXPECT_EQ(r.Text, c.value) << c.sql;
    }
    EXPECT_TRUE(ui.Messages.empty());
    db.Close();
}

}  // namespace
}  // namespace noteweald
