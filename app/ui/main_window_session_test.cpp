/*
 * Takes one session through its life on a plain QMainWindow: built with a "DB" argument, opened
 * after the first show, closed by command and opened again from the recent list. After the steps
 * it compares the caption, the enabled commands and the opener's state.
 */
#include "main_window_session.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>

#include "dm_engine.h"
#include "kb_test_support.h"

namespace noteweald {
namespace {

class MainWindowSession : public testing::TKbTest {
  protected:
    QAction* Command(const char* name) {
        auto* a = window_.findChild<QAction*>(name);
        EXPECT_NE(a, nullptr) << name;
        return a;
    }
    QMainWindow window_;
    TdmEngine engine_;
};

TEST_F(MainWindowSession, TheFirstShowOpensTheDBArgumentAndCloseDisablesTheCommands) {
    const QString folder = MakeKnowledgeBase() + "/";
    // Not deleted here: the window is its parent and deletes it.
    auto* session = new TMainWindowSession(window_, engine_, nullptr, {"DB", folder + "kb.nwq"});
    EXPECT_EQ(window_.windowTitle(), "Noteweald 2.2");
    EXPECT_FALSE(Command("btnLogin")->isEnabled());
    EXPECT_FALSE(Command("btnReload")->isEnabled()) << "nothing is remembered yet";
    window_.show();
    EXPECT_FALSE(session->Opener().IsOpen()) << "the open is posted, not run in the show";
    // Lets the zero timer posted by the show event fire, which runs the start-up open.
    QCoreApplication::processEvents();
    ASSERT_TRUE(session->Opener().IsOpen());
    EXPECT_EQ(window_.windowTitle(), "Noteweald 2.2   [" + folder + "]");
    EXPECT_TRUE(Command("btnLogin")->isEnabled());
    EXPECT_TRUE(Command("btnUserManager")->isEnabled());
    EXPECT_TRUE(Command("btnReload")->isEnabled());
    auto* mru = window_.findChild<QMenu*>("mruList");
    ASSERT_NE(mru, nullptr);
    ASSERT_EQ(mru->actions().size(), 1);
    EXPECT_EQ(mru->actions()[0]->text(), folder);

    Command("btnClose")->trigger();
    EXPECT_FALSE(session->Opener().IsOpen());
    EXPECT_EQ(window_.windowTitle(), "Noteweald 2.2");
    EXPECT_FALSE(Command("btnLogin")->isEnabled());
    EXPECT_TRUE(Command("btnOpen")->isEnabled());
    // Closing left the folder in the recent list, and its entry alone is enough to open the
    // knowledge base again.
    mru->actions()[0]->trigger();
    EXPECT_TRUE(session->Opener().IsOpen());
    window_.hide();
    window_.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(session->Opener().IsOpen()) << "the start-up open runs once";
    // Closed explicitly while the window, the session and the engine all still exist.
    session->Opener().CloseKnowledgeBase();
}

}  // namespace
}  // namespace noteweald
