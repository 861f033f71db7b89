// The services of one test: a scripted user interface over in-memory settings, a fixed
// clock, a seeded generator, the process shell with a recording Open, the local file
// system, and the program's folders in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "app_services.h"
#include "clock.h"
#include "file_system.h"
#include "scripted_ui_port.h"
#include "settings_store.h"
#include "shell.h"

namespace noteweald::testing {

class TRecordingShell final : public TProcessShell {
  public:
    bool Open(const QString& fileOrAddress) override {
        Opened.push_back(fileOrAddress);
        return OpenSucceeds;
    }
    std::vector<QString> Opened;
    bool OpenSucceeds = true;
};

// Sets an environment variable for its lifetime.
class TScopedEnv {
  public:
    TScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    ~TScopedEnv() { had_ ? qputenv(name_, old_) : qunsetenv(name_); }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

  private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// The services of a test, in place while it lives.
class TAppHarness {
  public:
    TAppHarness() : ui(&settings), clock(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7))) {
        TAppServices s;
        s.Ui = &ui;
        s.Settings = &settings;
        s.Time = &clock;
        s.Rand = &random;
        s.Desktop = &shell;
        s.Files = &files;
        s.Paths.InstallData = root.path() + "/share/noteweald/";
        s.Paths.UserData = root.path() + "/data/Noteweald/";
        s.Paths.State = root.path() + "/state/Noteweald/";
        s.Paths.ConfigFile = root.path() + "/config/Tarnholt/Noteweald.conf";
        scope_ = std::make_unique<TServicesScope>(s);
    }
    TAppHarness(const TAppHarness&) = delete;
    TAppHarness& operator=(const TAppHarness&) = delete;
    // A file with the text, its folders made.
    static void WriteFile(const QString& path, const QByteArray& text) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    static QByteArray ReadFile(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // An executable script named name in a folder put first on PATH for the test.
    void FakeProgram(const QString& name, const QByteArray& script) {
        const QString bin = root.path() + "/bin";
        const QString path = bin + "/" + name;
        WriteFile(path, "#!/bin/sh\n" + script);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!path_)
            path_ =
                std::make_unique<TScopedEnv>("PATH", (bin + ":").toLocal8Bit() + qgetenv("PATH"));
    }

    QTemporaryDir root;
    TMemorySettingsStore settings;
    TScriptedUiPort ui;
    TFixedClock clock;
    Random random{7};
    TRecordingShell shell;
    TLocalFileSystem files;

  private:
    std::unique_ptr<TServicesScope> scope_;
    std::unique_ptr<TScopedEnv> path_;
};

class TAppTest : public ::testing::Test, public TAppHarness {};

}  // namespace noteweald::testing
