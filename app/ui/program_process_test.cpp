// The built program run as a process, its settings and data folders in a private folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <csignal>

#include "app_dm.h"
#include "app_services.h"
#include "fields.h"
#include "file_system.h"
#include "table_text.h"

namespace noteweald {
namespace {

// Prepares a private home folder and an environment for the built program, without starting it.
// Tests call Run() for commands that end by themselves, or drive process_ directly, and then read
// back the settings and data left in that folder.
class ProgramProcessTest : public ::testing::Test {
  protected:
    ProgramProcessTest() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Drops what the tester's own session set, so that the program cannot reach a real display
        // or real settings. XDG_CACHE_HOME is not set again and so falls back to a folder below
        // the new HOME.
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
              "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(name);
        }
        env.insert("HOME", home_.path());
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            // Each folder is named after its variable, which is why the paths below contain parts
            // such as "/XDG_DATA_HOME/".
            env.insert(name, home_.path() + "/" + name);
        }
        const QString runtime = home_.path() + "/run";
        QDir().mkpath(runtime);
        // The runtime folder must belong to its user with access for nobody else, as the XDG rules
        // demand; Qt complains about other permissions.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("LSAN_OPTIONS", "suppressions=" NW_LSAN_SUPPRESSIONS);
        process_.setProcessEnvironment(env);
        process_.setProgram(NW_PROGRAM_FILE);
    }
    ~ProgramProcessTest() override {
        // Reached with a live process when Run() timed out or an assertion left a test early. It
        // is killed and waited for here, so that it does not outlive its folder.
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    // Runs to its end, at most a minute; the exit code, -1 for a crash or a hang.
    int Run(const QStringList& arguments) {
        process_.setArguments(arguments);
        process_.start();
        // A timeout returns -1 and leaves the process running for the destructor to end.
        if (!process_.waitForFinished(60000)) return -1;
        if (process_.exitStatus() != QProcess::NormalExit) return -1;
        return process_.exitCode();
    }
    QString ConfigFile() const { return home_.path() + "/XDG_CONFIG_HOME/Tarnholt/Noteweald.conf"; }
    QString InstallData() const {
        // canonicalPath() resolves links and gives the program's folder, so /x/bin/prog leads to
        // /x/share/noteweald/. cleanPath() removes the ".." and any trailing slash, so the slash
        // is added afterwards.
        return QDir::cleanPath(QFileInfo(NW_PROGRAM_FILE).canonicalPath() + "/../share/noteweald") +
               "/";
    }
    QString Output() {
        // Reading drains both channels, so a second call returns only what has arrived since.
        // Error output comes first, regardless of the order in which it was written.
        return QString::fromLocal8Bit(process_.readAllStandardError() +
                                      process_.readAllStandardOutput());
    }

    // Declared before process_ and therefore destroyed after it, so the folder is removed once the
    // process object is gone.
    QTemporaryDir home_;
    QProcess process_;
};

TEST_F(ProgramProcessTest, UpdateRegistryWritesTheTwoValuesWithoutAWindow) {
    // No display and no platform named: a window, or even the widgets' application
    // object, could not start.
    ASSERT_EQ(Run({"UpdateRegistry"}), 0) << Output().toStdString();
    QSettings conf(ConfigFile(), QSettings::IniFormat);
    EXPECT_EQ(conf.value("AppPath").toString(), InstallData());
    EXPECT_EQ(conf.value("AppVerName").toString(), "2.2");
    EXPECT_EQ(conf.value("2.2/frmMain/AppPath").toString(), InstallData());
}

TEST_F(ProgramProcessTest, UpdateRegistryKeepsAFolderAlreadyStored) {
    {
        QDir().mkpath(QFileInfo(ConfigFile()).path());
        // The inner scope matters: QSettings writes its changes to the file at the latest when it
        // is destroyed, and the program must find the value there when it starts.
        QSettings conf(ConfigFile(), QSettings::IniFormat);
        conf.setValue("2.2/frmMain/AppPath", "/opt/elsewhere/");
    }
    ASSERT_EQ(Run({"UpdateRegistry"}), 0) << Output().toStdString();
    QSettings conf(ConfigFile(), QSettings::IniFormat);
    EXPECT_EQ(conf.value("2.2/frmMain/AppPath").toString(), "/opt/elsewhere/");
    // Only the value under 2.2/frmMain is kept when present; the top-level AppPath is written with
    // the program's own folder.
    EXPECT_EQ(conf.value("AppPath").toString(), InstallData());
}

TEST_F(ProgramProcessTest, InstallTwiceListsTheExampleOnce) {
    ASSERT_EQ(Run({"Install"}), 0) << Output().toStdString();
    // The second run finds the entry of the first and must not add another.
    ASSERT_EQ(Run({"Install"}), 0) << Output().toStdString();
    TLocalFileSystem files;
    TAppServices s;
    s.Files = &files;
    s.Paths = TAppPaths::FromEnvironment("/nowhere");
    // Points at the data folder the child process used, since this test process has a different
    // environment.
    s.Paths.UserData = home_.path() + "/XDG_DATA_HOME/Noteweald/";
    // The services are put in place before the catalog is created. Being declared earlier, they
    // also outlast it.
    TServicesScope scope(s);
    Tdm catalog;
    ostrim::TOSTRIMTable& t = catalog.tDBManagerLocal;
    std::vector<QString> listed;
    for (t.First(); !t.Eof(); t.Next()) {
        listed.push_back(FromTableText(t.FieldByName("Path").AsString()) + "|" +
                         FromTableText(t.FieldByName("FileName").AsString()) + "|" +
                         (t.FieldByName("StartUp").AsBoolean() ? "start" : "-"));
    }
    // Comparing the whole list checks the number of rows too: a duplicate entry would make it
    // longer.
    EXPECT_EQ(listed, std::vector<QString>{InstallData() + "Example/|demo.nwq|start"});
    EXPECT_TRUE(QFileInfo::exists(InstallData() + "Example/demo.nwq"));
}

TEST_F(ProgramProcessTest, AnInstallThatFailsSaysWhyAndEndsWithOne) {
    // The data folder cannot be made: a file stands in its place.
    QFile blocker(home_.path() + "/XDG_DATA_HOME");
    // With a plain file at this path, no folder can be created below it, whatever rights the user
    // has.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(Run({"Install"}), 1);
    const QString said = Output();
    EXPECT_TRUE(said.contains("could not be registered")) << said.toStdString();
}

TEST_F(ProgramProcessTest, LowerCaseInstallIsANormalStartThatTermEndsCleanly) {
    QProcessEnvironment env = process_.processEnvironment();
    // A normal start needs a window, and the fixture removed every display setting, so Qt's
    // offscreen platform is named here.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process_.setProcessEnvironment(env);
    // Started with the quit signals blocked, the SIGTERM sent at once waits until the
    // program watches for it, wherever its start-up then is.
    process_.setChildProcessModifier([] {
        // Runs in the child between fork and exec, where only async-signal-safe calls are allowed.
        // The signal mask survives exec, so the program starts with SIGTERM held back.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    });
    // The argument differs from the "Install" command only in case, so this also shows that the
    // match is case-sensitive.
    process_.setArguments({"install"});
    process_.start();
    // The process id is valid only once the start has succeeded, and the signal below needs it.
    ASSERT_TRUE(process_.waitForStarted(60000));
    ::kill(pid_t(process_.processId()), SIGTERM);
    ASSERT_TRUE(process_.waitForFinished(60000));
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit) << Output().toStdString();
    EXPECT_EQ(process_.exitCode(), 0) << Output().toStdString();
    QSettings conf(ConfigFile(), QSettings::IniFormat);
    // A stored geometry shows that the main window's closing steps ran, beyond the exit code of 0.
    EXPECT_FALSE(conf.value("2.2/frmMain/Geometry").toString().isEmpty());
    EXPECT_FALSE(conf.contains("AppVerName"));  // not the maintenance mode
}

}  // namespace
}  // namespace noteweald
