/*
 * Runs the prompt's real modal loop. Ask does not return until the dialog closes, so each test
 * first gives WhenModal the steps that fill in and close the dialog, then calls Ask and checks its
 * answer and the two strings.
 */
#include "login_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "modal_test_support.h"

namespace noteweald {
namespace {

using testing::WhenModal;

// A missing edit is reported by name, yet the helper still returns null, because EXPECT_NE does
// not end the function.
QLineEdit* Edit(QWidget& w, const char* name) {
    auto* e = w.findChild<QLineEdit*>(name);
    EXPECT_NE(e, nullptr) << name;
    return e;
}

TEST(LoginDialog, EnterInThePasswordClicksLoginWithTheTypedValues) {
    TWidgetLoginPrompt prompt;
    WhenModal([](QWidget& w) {
        EXPECT_EQ(w.objectName(), "frmLogin");
        EXPECT_EQ(w.windowTitle(), "Login");
        QLineEdit* user = Edit(w, "edtUsername");
        QLineEdit* password = Edit(w, "edtPassword");
        ASSERT_TRUE(user && password);
        EXPECT_EQ(w.focusWidget(), user) << "the focus starts in the user name";
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        QTest::keyClicks(user, "Admin");
        QTest::keyClicks(password, "Vasp");
        // The main Return key here, the keypad's Enter in the next test: the dialog handles both.
        QTest::keyClick(password, Qt::Key_Return);
    });
    QString user, password;
    ASSERT_TRUE(prompt.Ask(user, password));
    EXPECT_EQ(user, "Admin");
    EXPECT_EQ(password, "Vasp");

    // A refused try empties both; Cancel ends.
    prompt.Clear();
    // The same form is shown again, so "Admin" and "Vasp" would still be in the edits had Clear
    // not emptied them.
    WhenModal([](QWidget& w) {
        EXPECT_TRUE(Edit(w, "edtUsername")->text().isEmpty());
        EXPECT_TRUE(Edit(w, "edtPassword")->text().isEmpty());
        auto* cancel = w.findChild<QPushButton*>("btnCancel");
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->text(), "Cancel");
        cancel->click();
    });
    EXPECT_FALSE(prompt.Ask(user, password));
}

TEST(LoginDialog, EnterOnTheUserNameClicksLoginToo) {
    TWidgetLoginPrompt prompt;
    WhenModal([](QWidget& w) {
        auto* login = w.findChild<QPushButton*>("btnLogin");
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(login->text(), "Login");
        QLineEdit* user = Edit(w, "edtUsername");
        QTest::keyClicks(user, "Reader");
        QTest::keyClick(user, Qt::Key_Enter);
    });
    QString user, password;
    ASSERT_TRUE(prompt.Ask(user, password));
    EXPECT_EQ(user, "Reader");
    // The dialog accepts an empty password and passes it on; it makes no check of its own.
    EXPECT_TRUE(password.isEmpty());
}

}  // namespace
}  // namespace noteweald
