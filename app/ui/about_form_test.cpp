/*
 * Checks one form in its two uses: as a modal about box with a version line and clickable
 * pictures, and as a splash window driven by numbered steps. The modal case does its checking in a
 * callback handed to WhenModal and reports back through captured flags. The other two cases work
 * directly on the form, one comparing the addresses the shell was asked to open, the other what an
 * observer saw at successive steps.
 */
#include "about_form.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "app_test_support.h"
#include "modal_test_support.h"
#include "program_version.h"

namespace noteweald {
namespace {

using testing::TAppTest;
using testing::WhenModal;

class AboutFormTest : public TAppTest {};

TEST_F(AboutFormTest, AboutBoxShowsTheVersionAndClosesOnALogoClick) {
    bool inspected = false;
    bool stillOpen = false;
    WhenModal([&](QWidget& w) {
        auto* about = qobject_cast<TfrmAbout*>(&w);
        // A failed ASSERT leaves only this callback, not the test. The inspected flag then stays
        // false and fails the check at the end.
        ASSERT_NE(about, nullptr);
        inspected = true;
        EXPECT_EQ(about->windowTitle(), "About");
        EXPECT_TRUE(about->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(about->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(about->lblVersion->text(), "   Version: " + GetProgramVersion());
        EXPECT_TRUE(about->lblVersion->isVisible());
        EXPECT_FALSE(about->pb->isVisible());
        EXPECT_EQ(about->imgLogo->pos(), QPoint(0, 0));
        EXPECT_EQ(about->size(), about->imgLogo->size());
        EXPECT_EQ(frmAbout, nullptr);  // the about box is not the splash
        QTest::mouseClick(about->imgLogo, Qt::LeftButton);
        // A box still up after the click is closed here, so the test ends either way.
        QTimer::singleShot(0, [&] {
            // If the click closed the box there is no active modal widget, so stillOpen stays
            // false.
            if (QWidget* open = QApplication::activeModalWidget()) {
                stillOpen = true;
                open->close();
            }
        });
    });
    TfrmAbout::ShowSplashStep(0, 0, false);
    // The check above runs here at the latest, while what it writes to is still in scope.
    QCoreApplication::processEvents();
    EXPECT_TRUE(inspected);
    EXPECT_FALSE(stillOpen);
}

TEST_F(AboutFormTest, PictureAreasOpenTheConfiguredAddressesOnly) {
    struct TCase {
        const char* support;
        const char* page;
        std::vector<QString> opened;
    };
    // An empty setting expects no opening for its picture. An address that already starts with
    // "mailto:" is expected unchanged, without a second prefix.
    const std::vector<TCase> cases = {
        {"", "", {}},
        {"help@example.org", "https://example.org/noteweald",
         {"mailto:help@example.org", "https://example.org/noteweald"}},
        {"mailto:help@example.org", "", {"mailto:help@example.org"}},
    };
    for (const TCase& c : cases) {
        settings.SetValue(kSupportMailKey, c.support);
        settings.SetValue(kProductPageKey, c.page);
        // Without this, addresses opened by the previous case would count against this one.
        shell.Opened.clear();
        TfrmAbout about;
        about.show();
        QTest::mouseClick(about.Image2, Qt::LeftButton);
        QTest::mouseClick(about.Image3, Qt::LeftButton);
        EXPECT_EQ(shell.Opened, c.opened) << c.support << " " << c.page;
        EXPECT_TRUE(about.isVisible());
        EXPECT_TRUE(ui.Messages.empty());
    }
}

TEST_F(AboutFormTest, SplashLivesFromTheFirstStepToTheLast) {
    std::vector<std::tuple<int, int, bool, bool>> seen;
    TfrmAbout::SplashStepObserver() = [&](TfrmAbout& s) {
        seen.emplace_back(s.pb->maximum(), s.pb->value(), s.pb->isVisible(),
                          s.lblVersion->isVisible());
    };
    TfrmAbout::ShowSplashStep(3, 1, true);
    ASSERT_NE(frmAbout, nullptr);
    EXPECT_TRUE(frmAbout->isVisible());
    TfrmAbout::ShowSplashStep(3, 4, true);  // above the total: nothing
    TfrmAbout::ShowSplashStep(3, 2, true);
    TfrmAbout::ShowSplashStep(3, 3, true);
    // The observer holds a reference to the local vector, so it must be gone before the test
    // returns.
    TfrmAbout::SplashStepObserver() = nullptr;
    EXPECT_EQ(frmAbout, nullptr);
    const std::vector<std::tuple<int, int, bool, bool>> expected = {
        {3, 1, true, false}, {3, 2, true, false}, {3, 3, true, false}};
    EXPECT_EQ(seen, expected);
    // With the splash already finished, a step above the total must not bring up a new one.
    TfrmAbout::ShowSplashStep(3, 4, true);
    EXPECT_EQ(frmAbout, nullptr);
}

}  // namespace
}  // namespace noteweald
