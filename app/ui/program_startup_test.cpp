/*
 * Runs the real start-up against the test fixture's services and checks what it leaves behind. The
 * creation log gives the order of making and freeing, the splash observer gives the steps shown,
 * and the fault hook makes a chosen creation fail. The log and the hooks outlive a single test, so
 * the fixture clears them. The third test uses TProgramObjects alone, without windows.
 */
#include "program_startup.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QProgressBar>
#include <stdexcept>

#include "about_form.h"
#include "app_dm.h"
#include "app_test_support.h"
#include "dm_engine.h"
#include "main_window.h"
#include "ostrim_session.h"

namespace noteweald {
namespace {

using testing::TAppTest;

class ProgramStartupTest : public TAppTest {
  protected:
    ProgramStartupTest() { StartupLog().clear(); }
    ~ProgramStartupTest() override {
        StartupFaultHook() = nullptr;
        // The observer set below captures a local vector by reference, so it must not stay set
        // after its test.
        TfrmAbout::SplashStepObserver() = nullptr;
    }
};

TEST_F(ProgramStartupTest, CreatesInOrderBehindSevenStepsAndFreesInReverse) {
    std::vector<std::pair<int, int>> steps;
    TfrmAbout::SplashStepObserver() = [&](TfrmAbout& s) {
        steps.emplace_back(s.pb->maximum(), s.pb->value());
    };
    {
        // The inner block ends this object's life, and its destructor calls FreeAll; the checks
        // after the block therefore see everything released.
        TProgramObjects objects;
        ASSERT_TRUE(StartProgram(objects, true));
        EXPECT_EQ(frmAbout, nullptr);
        ASSERT_NE(frmMain, nullptr);
        EXPECT_EQ(frmMain->objectName(), "frmMain");
        EXPECT_EQ(frmMain->windowTitle(), "Noteweald 2.2");
        EXPECT_TRUE(frmMain->isVisible());
        // The web capture's listener is off by default: no capture window.
        EXPECT_EQ(StartupLog(), (std::vector<QString>{"dm", "dmEngine", "frmMain"}));
        EXPECT_NE(dm, nullptr);
        ASSERT_NE(dmEngine, nullptr);
        EXPECT_TRUE(dmEngine->sMain->Active());  // no knowledge base open
        EXPECT_EQ(settings.Text("2.2/frmMain/AppPath"), Services().Paths.InstallData);
        // One File menu: the knowledge-base commands, then the window's own.
        const QList<QMenu*> menus = frmMain->findChildren<QMenu*>("mnuFile");
        ASSERT_EQ(menus.size(), 1);
        QStringList names;
        for (QAction* a : menus.front()->actions())
            if (!a->objectName().isEmpty()) names << a->objectName();
        EXPECT_EQ(names.front(), "btnOpen");
        EXPECT_EQ(names.back(), "btnDBInformation");
    }
    EXPECT_EQ(frmMain, nullptr);
    EXPECT_EQ(dm, nullptr);
    EXPECT_EQ(dmEngine, nullptr);
    EXPECT_EQ(StartupLog(),
              (std::vector<QString>{"dm", "dmEngine", "frmMain", "~frmMain", "~dmEngine", "~dm"}));
    std::vector<std::pair<int, int>> expected;
    // The pairs are maximum and value: the third step, for example, is (7, 3).
    for (int i = 1; i <= 7; ++i) expected.emplace_back(7, i);
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(ProgramStartupTest, AFailedCreationIsReportedOnceAndEndsTheStart) {
    for (const bool showErrors : {true, false}) {
        StartupLog().clear();
        ui.Messages.clear();
        StartupFaultHook() = [](const QString& name) {
            if (name == "frmMain") throw std::runtime_error("The main window is broken.");
        };
        TProgramObjects objects;
        EXPECT_FALSE(StartProgram(objects, showErrors));
        // Already empty while objects still lives, because StartProgram frees what it made before
        // it returns false.
        EXPECT_TRUE(objects.Empty());
        EXPECT_EQ(frmMain, nullptr);
        EXPECT_EQ(frmAbout, nullptr);
        EXPECT_EQ(dm, nullptr);
        EXPECT_EQ(dmEngine, nullptr);
        // The hook throws in BeforeCreate, ahead of the log entry, so neither frmMain nor ~frmMain
        // appears.
        EXPECT_EQ(StartupLog(), (std::vector<QString>{"dm", "dmEngine", "~dmEngine", "~dm"}));
        if (showErrors) {
            ASSERT_EQ(ui.Messages.size(), 1u);
            EXPECT_EQ(ui.Messages[0].Text, "The main window is broken.");
            EXPECT_EQ(ui.Messages[0].Type, mtError);
        } else {
            EXPECT_TRUE(ui.Messages.empty());  // on standard error instead
        }
    }
}

TEST_F(ProgramStartupTest, ObjectsMadeBeforeAFailureAreFreedInReverse) {
    struct TModule {
        explicit TModule(std::vector<QString>& log) : log_(log) {}
        ~TModule() { log_.push_back("gone"); }
        std::vector<QString>& log_;
    };
    static TModule* first = nullptr;
    static TModule* second = nullptr;
    // Declared before objects, since a module still owned when objects is destroyed writes its
    // last entry here.
    std::vector<QString> gone;
    TProgramObjects objects;
    objects.Create("first", first, [&] { return std::make_unique<TModule>(gone); });
    StartupFaultHook() = [](const QString& name) {
        if (name == "second") throw std::runtime_error("no");
    };
    EXPECT_THROW(objects.Create("second", second, [&] { return std::make_unique<TModule>(gone); }),
                 std::runtime_error);
    // BeforeCreate raises before the global is assigned, so second stays null, and first is
    // untouched until FreeAll.
    EXPECT_EQ(second, nullptr);
    ASSERT_NE(first, nullptr);
    objects.FreeAll();
    EXPECT_EQ(first, nullptr);
    // A single entry: the factory for second did not run, so there was no other module to destroy.
    EXPECT_EQ(gone, std::vector<QString>{"gone"});
    EXPECT_EQ(StartupLog(), (std::vector<QString>{"first", "~first"}));
}

}  // namespace
}  // namespace noteweald
