/*
 * Checks how registry paths become settings keys, how the INI store writes and reads its file, and
 * which folders the environment variables lead to. The file test writes through one store, looks
 * at the raw text and then reads through a second store.
 */
#include "settings_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app_paths.h"
#include "app_test_support.h"

namespace noteweald {
namespace {

TEST(SettingsStore, RegistryKeysMapToGroupsBelowTheProgramsOwnKey) {
    EXPECT_EQ(SettingsKey("\\Software\\Tarnholt\\Noteweald\\2.2\\Messages", "221"),
              "2.2/Messages/221");
    EXPECT_EQ(SettingsKey("Software\\Tarnholt\\Noteweald\\2.2\\frmMain", "AppPath"),
              "2.2/frmMain/AppPath");
    EXPECT_EQ(SettingsKey("\\Software\\Tarnholt\\Noteweald", "AppVerName"), "AppVerName");
    // A path without the program's root is kept as it is, and an empty value name adds no trailing
    // slash.
    EXPECT_EQ(SettingsKey("2.2/Object/Grid", ""), "2.2/Object/Grid");
}

TEST(SettingsStore, TheIniFileLiesInTheConfigFolderWithTheGroupsOfTheKeys) {
    QTemporaryDir home;
    // Held by pointer so that the variable's scope can be ended in the middle of the test, before
    // the default folder is checked.
    auto config =
        std::make_unique<testing::TScopedEnv>("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    const TAppPaths paths = TAppPaths::FromEnvironment("/opt/nw/bin");
    EXPECT_EQ(paths.ConfigFile, home.path() + "/Tarnholt/Noteweald.conf");
    EXPECT_EQ(paths.InstallData, "/opt/nw/share/noteweald/");
    {
        TIniSettingsStore store(paths.ConfigFile);
        store.SetValue("2.2/Messages/221", "1");
        store.SetValue("2.2/frmMain/LastOpenFile", "/kb/demo.nwq");
        store.SetValue("2.2/Blob", QByteArray("\x01\x02", 2));
        // Sync writes the values out and reports whether that worked, before the raw file is
        // opened below.
        ASSERT_TRUE(store.Sync());
    }
    QFile file(paths.ConfigFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("[2.2]")) << text.toStdString();
    // QSettings makes the first part of a key the section and joins the remaining parts with a
    // backslash, so "2.2/Messages/221" lies in [2.2] as "Messages\221".
    EXPECT_TRUE(text.contains("Messages\\221=1")) << text.toStdString();
    TIniSettingsStore again(paths.ConfigFile);
    EXPECT_EQ(again.Text("2.2/frmMain/LastOpenFile"), "/kb/demo.nwq");
    EXPECT_EQ(again.Value("2.2/Blob")->toByteArray(), QByteArray("\x01\x02", 2));
    EXPECT_FALSE(again.Value("2.2/Messages/132").has_value());
    again.Remove("2.2/Messages/221");
    EXPECT_FALSE(again.Value("2.2/Messages/221").has_value());
    config.reset();
    testing::TScopedEnv unset("XDG_CONFIG_HOME", "");
    // An empty XDG_CONFIG_HOME counts as not set, so the path falls back to .config in the home
    // folder.
    EXPECT_EQ(TAppPaths::FromEnvironment("/x").ConfigFile,
              QDir::homePath() + "/.config/Tarnholt/Noteweald.conf");
}

TEST(SettingsStore, RelativeXdgFoldersAreIgnored) {
    // The XDG rules accept absolute paths only: this one gives way to the default, while the
    // absolute state folder below is used.
    testing::TScopedEnv data("XDG_DATA_HOME", "relative/data");
    testing::TScopedEnv state("XDG_STATE_HOME", "/abs/state/");
    const TAppPaths paths = TAppPaths::FromEnvironment("/x/bin");
    EXPECT_EQ(paths.UserData, QDir::homePath() + "/.local/share/Noteweald/");
    EXPECT_EQ(paths.State, "/abs/state/Noteweald/");
}

}  // namespace
}  // namespace noteweald
