/*
 * Runs TfrmInfo against an info table on disk that the fixture creates for each test. Keystrokes
 * go into the dialog's editors and from there into the dataset; the tests then compare the
 * dataset's state, the dialog's result and the row as the reopened table gives it. Dialogs within
 * one test share the fixture's table and data source, so what one dialog posts is what the next
 * one starts from.
 */
#include "info_form.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "app_test_support.h"
#include "data_source.h"
#include "db_controls.h"
#include "fields.h"
#include "kb_create.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "table_passwords.h"

namespace noteweald {
namespace {

// A knowledge base's info table behind a data source, as the knowledge-base module holds
// it: the creation date read-only.
class DatabaseOptionsTest : public testing::TAppTest {
  protected:
    DatabaseOptionsTest() : session(nullptr), info(nullptr), source(nullptr) {
        const QString folder = root.path() + "/kb";
        QDir().mkpath(folder);
        CreateKnowledgeBaseTables(folder, clock.Now());
        session.SetSessionName("Options");
        session.AddPassword(FirstTablePassword());
        auto& db = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
        db.SetDatabaseName("KB");
        db.SetDirectory(folder.toStdString());
        db.Open();
        // The table is tied to its session and database by name, so "Options" and "KB" must match
        // the names given above.
        info.SetSessionName("Options");
        info.SetDatabaseName("KB");
        info.SetTableName("info");
        info.Open();
        info.FieldByName("CreateDate").ReadOnly = true;
        source.SetDataSet(&info);
    }
    ~DatabaseOptionsTest() override {
        // The source lets go of the table first, so no control is attached to it while it closes.
        source.SetDataSet(nullptr);
        info.Close();
    }
    // What the table holds, read again from the file.
    std::string Stored(const char* field) {
        // Closing would also end an edit still in progress, so the state has to be checked before
        // this is called, not after.
        info.Close();
        info.Open();
        return info.FieldByName(field).AsString();
    }

    // Members are destroyed in reverse order: the source, then the table, and the session last.
    ostrim::TOSTRIMSession session;
    ostrim::TOSTRIMTable info;
    ostrim::TDataSource source;
};

TEST_F(DatabaseOptionsTest, ShowsTheRecordWithTheCreationDateReadOnly) {
    TfrmInfo dialog(source, info);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "Database Options");
    EXPECT_EQ(dialog.PageControl->tabText(0), "Information");
    EXPECT_EQ(dialog.btnOk->text(), "&Ok");
    EXPECT_EQ(dialog.btnClose->text(), "&Close");
    EXPECT_FALSE(dialog.edtAuthor->isReadOnly());
    EXPECT_FALSE(dialog.memComment->isReadOnly());
    EXPECT_TRUE(dialog.edtCreateDate->isReadOnly());
    // Compared with the dataset's own text, so the test needs no fixed date; the check for
    // emptiness below keeps two blank texts from passing as equal.
    EXPECT_EQ(dialog.edtCreateDate->text().toStdString(),
              info.FieldByName("CreateDate").AsString());
    EXPECT_FALSE(dialog.edtCreateDate->text().isEmpty());
}

TEST_F(DatabaseOptionsTest, OkPostsWhatWasTypedAndEveryCloseDiscardsIt) {
    struct TCase {
        const char* name;
        std::function<void(TfrmInfo&)> leave;
        const char* author;
        const char* comment;
        int result;
    };
    // The order matters. The three discarding cases expect an empty row and run first; after "ok"
    // the row holds "Ann Example", and a discarding case would read that back instead of "".
    const TCase cases[] = {
        {"close button", [](TfrmInfo& d) { d.btnClose->click(); }, "", "", QDialog::Rejected},
        {"window closed", [](TfrmInfo& d) { d.close(); }, "", "", QDialog::Rejected},
        {"escape", [](TfrmInfo& d) { QTest::keyClick(&d, Qt::Key_Escape); }, "", "",
         QDialog::Rejected},
        {"ok", [](TfrmInfo& d) { d.btnOk->click(); }, "Ann Example", "Kept\r\nfor good",
         QDialog::Accepted},
    };
    for (const TCase& c : cases) {
        TfrmInfo dialog(source, info);
        dialog.show();
        QTest::keyClicks(dialog.edtAuthor, "Ann Example");
        dialog.memComment->setFocus();
        QTest::keyClicks(dialog.memComment, "Kept");
        QTest::keyClick(dialog.memComment, Qt::Key_Return);
        QTest::keyClicks(dialog.memComment, "for good");
        // Shows that the typing reached the dataset. Without it the discarding cases would pass
        // even if the editors were connected to nothing, since they expect empty fields anyway.
        EXPECT_EQ(info.State(), ostrim::dsEdit) << c.name;
        c.leave(dialog);
        EXPECT_FALSE(dialog.isVisible()) << c.name;
        EXPECT_EQ(dialog.result(), c.result) << c.name;
        // Whichever way the dialog is left, no edit stays pending on the shared dataset for the
        // next case.
        EXPECT_EQ(info.State(), ostrim::dsBrowse) << c.name;
        EXPECT_EQ(Stored("Author"), c.author) << c.name;
        EXPECT_EQ(Stored("Comment"), c.comment) << c.name;
    }
    EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(DatabaseOptionsTest, TextTheCodePageCannotHoldIsRefusedAndNothingPosted) {
    TfrmInfo dialog(source, info);
    dialog.show();
    // A character windows-1252 has no byte for.
    QTest::sendKeyEvent(QTest::Click, dialog.edtAuthor, Qt::Key_unknown,
                        QString::fromUtf8("\u0141"), Qt::NoModifier);
    // The refusal comes at "&Ok": one error is shown, the dialog stays open and the edit stays
    // pending, so the text can still be corrected.
    dialog.btnOk->click();
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Type, mtError);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(info.State(), ostrim::dsEdit);
    dialog.btnClose->click();
    EXPECT_EQ(Stored("Author"), "");
}

}  // namespace
}  // namespace noteweald
