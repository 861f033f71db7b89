// A real window on a real X server: the message dialog as a person sees it, saved as a
// screenshot of the whole screen into the build folder (the file is named in the log).
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <cstdio>

#include "message_dlg.h"

namespace noteweald {
namespace {

TEST(Screenshot, AMessageDialogOnTheScreen) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    QString folder = qEnvironmentVariable("NW_SCREENSHOT_DIR");
    if (folder.isEmpty()) folder = QDir::currentPath() + "/screenshots";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + "/message_dialog.png";
    QFile::remove(file);

    auto form = CreateMessageDlgEx(
        "You have selected to create new database. We strongly recommend you to select "
        "new/empty folder as database consist of few files.",
        mtInformation, mbOKOnly, true);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->repaint();
    QCoreApplication::processEvents();

    QProcess import;
    import.start("import", {"-window", "root", file});
    ASSERT_TRUE(import.waitForFinished(30000));
    ASSERT_EQ(import.exitCode(), 0) << import.readAllStandardError().toStdString();
    std::printf("screenshot: %s\n", qPrintable(file));

    const QImage shot(file);
    ASSERT_FALSE(shot.isNull());
    // The dialog's face is light where the empty screen is black.
    const QRect frame = form->geometry();
    const QColor centre = shot.pixelColor(frame.center());
    EXPECT_GT(centre.lightness(), 100);
    EXPECT_LT(shot.pixelColor(2, 2).lightness(), 30);
}

}  // namespace
}  // namespace noteweald
