/*
 * Checks the main window's closing order, its refusal and its administrator gate. The fixture
 * supplies the settings store and a user interface that records messages, so the tests read what
 * was stored and what was shown instead of looking at a screen.
 */
#include "main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTimer>

#include "app_errors.h"
#include "app_test_support.h"
#include "current_user.h"
#include "dm_engine.h"

namespace noteweald {
namespace {

using testing::TAppTest;

class MainWindowTest : public TAppTest {};

TEST_F(MainWindowTest, ClosingRunsItsStepsThenStoresItsSettings) {
    std::vector<bool> storedWhenStepRan;
    {
        TfrmMain window;
        // Notes whether the geometry is already stored when the step runs. The single false
        // expected below proves two things: the step ran once, and it ran before the settings were
        // written.
        window.OnClosing.push_back([&] {
            storedWhenStepRan.push_back(settings.Value("2.2/frmMain/Geometry").has_value());
        });
        window.show();
        window.resize(800, 500);
        EXPECT_TRUE(window.close());
        EXPECT_FALSE(window.isVisible());
    }
    EXPECT_EQ(storedWhenStepRan, std::vector<bool>{false});
    ASSERT_TRUE(settings.Value("2.2/frmMain/Geometry").has_value());
    // A new window restores in its constructor, so it comes up at 800 by 500 and not at the
    // default 1000 by 680.
    TfrmMain again;
    EXPECT_EQ(again.size(), QSize(800, 500));
}

TEST_F(MainWindowTest, DenyPermissionShowsTheRefusalAndAbortsSilently) {
    TfrmMain window;
    // Called directly and not through RunCommand, so the EAbort reaches the test.
    EXPECT_THROW(window.DenyPermission(), EAbort);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, "You don't have permission to use this option.");
    EXPECT_EQ(ui.Messages[0].Type, mtError);
}

TEST_F(MainWindowTest, DatabaseOptionsOpenForAnAdministratorOnly) {
    TdmEngine engine;
    // Constructing the engine sets the global dmEngine, which btnDBInformationClick reads.
    ASSERT_EQ(dmEngine, &engine);
    TfrmMain window;
    auto* command = window.findChild<QAction*>("btnDBInformation");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->text(), "Database Options...");
    for (const bool admin : {false, true}) {
        TCurrentUser user;
        user.IsAdmin = admin;
        engine.GetWorkspace().SetCurrentUser(user);
        ui.Messages.clear();
        // Whatever dialog opens is noted and closed, so the test ends either way.
        std::vector<QString> opened;
        // Queued before the trigger, because an opened dialog blocks inside exec and only its own
        // event loop can run this.
        QTimer::singleShot(0, [&] {
            if (QWidget* w = QApplication::activeModalWidget()) {
                opened.push_back(w->objectName() + "|" + w->windowTitle());
                w->close();
            }
        });
        command->trigger();
        // When the command is refused no modal loop runs, so the timer is still pending; it has to
        // fire here, while the variables it refers to exist.
        QCoreApplication::processEvents();
        if (admin) {
            EXPECT_EQ(opened, std::vector<QString>{"frmInfo|Database Options"});
            EXPECT_TRUE(ui.Messages.empty());
        } else {
            EXPECT_TRUE(opened.empty());
            ASSERT_EQ(ui.Messages.size(), 1u);
            EXPECT_EQ(ui.Messages[0].Text, "You don't have permission to use this option.");
        }
    }
}

}  // namespace
}  // namespace noteweald
