// The whole screen of the tests' X server as a picture: saved under the build folder's
// screenshots (or NW_SCREENSHOT_DIR) with the name given, and named in the log.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <cstdio>

namespace noteweald::testing {

inline QImage TakeScreenshot(const QString& name) {
    QString folder = qEnvironmentVariable("NW_SCREENSHOT_DIR");
    if (folder.isEmpty()) folder = QDir::currentPath() + "/screenshots";
    EXPECT_TRUE(QDir().mkpath(folder));
    const QString file = folder + "/" + name;
    QFile::remove(file);
    QProcess import;
    import.start("import", {"-window", "root", file});
    EXPECT_TRUE(import.waitForFinished(30000));
    EXPECT_EQ(import.exitCode(), 0) << import.readAllStandardError().toStdString();
    std::printf("screenshot: %s\n", qPrintable(file));
    return QImage(file);
}

}  // namespace noteweald::testing
