// A real window on a real X server: the message dialog as a person sees it, saved as a
// screenshot of the whole screen into the build folder (the file is named in the log).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QTest>

#include "message_dlg.h"
#include "screenshot.h"

namespace noteweald {
namespace {

TEST(Screenshot, AMessageDialogOnTheScreen) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto form = CreateMessageDlgEx(
        "You have selected to create new database. We strongly recommend you to select "
        "new/empty folder as database consist of few files.",
        mtInformation, mbOKOnly, true);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->repaint();
    QCoreApplication::processEvents();

    const QImage shot = testing::TakeScreenshot("message_dialog.png");
    ASSERT_FALSE(shot.isNull());
    // The dialog's face is light where the empty screen is black.
    const QRect frame = form->geometry();
    const QColor centre = shot.pixelColor(frame.center());
    EXPECT_GT(centre.lightness(), 100);
    EXPECT_LT(shot.pixelColor(2, 2).lightness(), 30);
}

}  // namespace
}  // namespace noteweald
