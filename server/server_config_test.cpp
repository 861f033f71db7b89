/*
 * Feeds configuration text to the parser and compares the resulting fields, or a part of the
 * message when it must fail. Parse passes the test's own temporary folder as the base, so relative
 * names resolve inside it. Several parses in one test share config_ and error_: each parse resets
 * the first, while the second keeps the last failure's message.
 */
#include "server_config.h"

#include <gtest/gtest.h>

#include "file_test_support.h"

namespace noteweald::server {
namespace {

using ostrim::testkit::TTestFolder;

class ServerConfigTest : public ::testing::Test {
  protected:
    // A database folder has to exist for the parse to succeed, so the tests name this one whenever
    // the folder is not what they are testing.
    void SetUp() override { std::filesystem::create_directory(folder_ / "notes"); }

    bool Parse(const std::string& text) {
        return ParseServerConfig(text, folder_.Path(), config_, error_);
    }

    TTestFolder folder_;
    TServerConfig config_;
    std::string error_;
};

TEST_F(ServerConfigTest, DefaultsAndRelativePaths) {
    ASSERT_TRUE(Parse("[server]\nusers_file = users\n[databases]\nNotes = notes\n")) << error_;
    EXPECT_EQ(config_.Address, "127.0.0.1");
    EXPECT_EQ(config_.Port, 12005);
    EXPECT_EQ(config_.UsersFile, folder_ / "users");
    ASSERT_EQ(config_.Databases.size(), 1u);
    EXPECT_EQ(config_.Databases[0].Name, "Notes");
    // The parser stores the resolved path, and the temporary folder may itself lie behind a link,
    // so the expected value is resolved in the same way.
    char real[PATH_MAX];
    ASSERT_TRUE(realpath((folder_ / "notes").c_str(), real));
    EXPECT_EQ(config_.Databases[0].Folder, std::string(real) + "/");
    EXPECT_EQ(config_.Limits.MaxConnections, 64u);
    EXPECT_EQ(config_.Limits.LoginSeconds, 30u);
    EXPECT_EQ(config_.ReplyCompressionLevel, 1);
    EXPECT_FALSE(config_.Faults.Enabled);
    // Blanks around the name and its letter case do not matter. Comparing addresses shows that the
    // entry itself comes back, not a copy.
    EXPECT_EQ(config_.FindDatabase(" notes "), &config_.Databases[0]);
    EXPECT_EQ(config_.FindDatabase("other"), nullptr);
    // Ties the test to the engine's current version: a new one needs this number changed, and with
    // it the case below that is refused for being one higher, 32701.
    EXPECT_EQ(config_.ServerVersion, 32700);
    // An older version announced arms no fault.
    ASSERT_TRUE(
        Parse("[server]\nusers_file = users\n[databases]\nNotes = notes\n"
              "[testing]\nserver_version = 30900\n"))
        << error_;
    EXPECT_EQ(config_.ServerVersion, 30900);
    EXPECT_FALSE(config_.Faults.Enabled);
}

TEST_F(ServerConfigTest, EverySettingIsRead) {
    ASSERT_TRUE(
        Parse("[server]\naddress = ::1\nport = 0\nusers_file = /etc/nw/users\n"
              "reply_compression_level = 6\n"
              "[databases]\nA = notes\n"
              "[limits]\nmax_message_bytes = 4096\nmax_inflated_bytes = 8192\n"
              "detached_session_seconds = 5\nmax_connections = 3\n"
              "max_refused_logins_per_address = 6\naddress_block_seconds = 120\n"
              "login_seconds = 7\n"
              "max_lock_wait_seconds = 4\n"
              "[testing]\nfault_injection = on\nfault_request = 5\nfault_count = 2\n"
              "drop_after_bytes = 7\nclose_before_reply = yes\ndelay_ms = 10\n"
              "server_version = 31000\n"))
        << error_;
    // The values given above all differ from the defaults, so a key that was accepted but not
    // stored would show up in these comparisons.
    EXPECT_EQ(config_.Address, "::1");
    EXPECT_EQ(config_.Port, 0);
    // The absolute path comes back unchanged although Parse passes a base folder.
    EXPECT_EQ(config_.UsersFile, "/etc/nw/users");
    EXPECT_EQ(config_.ReplyCompressionLevel, 6);
    EXPECT_EQ(config_.Limits.MaxMessageBytes, 4096u);
    EXPECT_EQ(config_.Limits.MaxInflatedBytes, 8192u);
    EXPECT_EQ(config_.Limits.DetachedSessionSeconds, 5u);
    EXPECT_EQ(config_.Limits.MaxConnections, 3u);
    EXPECT_EQ(config_.Limits.MaxRefusedLoginsPerAddress, 6u);
    EXPECT_EQ(config_.Limits.AddressBlockSeconds, 120u);
    EXPECT_EQ(config_.Limits.LoginSeconds, 7u);
    EXPECT_EQ(config_.Limits.MaxLockWaitSeconds, 4u);
    EXPECT_TRUE(config_.Faults.Enabled);
    EXPECT_EQ(config_.Faults.FaultRequest, 5);
    EXPECT_EQ(config_.Faults.FaultCount, 2);
    EXPECT_EQ(config_.Faults.DropAfterBytes, 7);
    EXPECT_TRUE(config_.Faults.CloseBeforeReply);
    EXPECT_EQ(config_.Faults.DelayMilliseconds, 10);
    EXPECT_EQ(config_.ServerVersion, 31000);
}

TEST_F(ServerConfigTest, BadConfigurationsSayWhatIsWrong) {
    // Complete in itself and ending inside [databases], so a case can append either another
    // database line or a new section. "NOTES = notes" thus meets the existing Notes and is refused
    // as a duplicate.
    const std::string good = "[server]\nusers_file = u\n[databases]\nNotes = notes\n";
    // Several cases sit just outside a bound: a lock wait of 86401 seconds against 24 * 3600 =
    // 86400, or a compression level of 0 and of 10 against 1 to 9. The text with a NUL needs its
    // explicit length, because a string built from the bare literal would end before the NUL and
    // fail for another reason.
    struct TCase {
        std::string Text;
        std::string Expected;  // a part of the message
    } cases[] = {
        {"[server]\nport = 70000\nusers_file = u\n[databases]\nN = notes\n", "line 2: port"},
        {"[server]\nport = 12a\nusers_file = u\n[databases]\nN = notes\n", "port"},
        {"[server]\naddress = localhost\nusers_file = u\n[databases]\nN = notes\n",
         "not a numeric IP address"},
        {"[server]\ncolour = red\n", "unknown key 'colour'"},
        {good + "[server]\nreply_compression_level = 0\n", "reply_compression_level must be"},
        {"[server]\nusers_file = u\nreply_compression_level = 10\n[databases]\nN = notes\n",
         "reply_compression_level must be"},
        {"[elsewhere]\nx = 1\n", "unknown section [elsewhere]"},
        {"[server]\n[databases]\nN = notes\n", "users_file is missing"},
        {"[server]\nusers_file = u\n", "names no database"},
        {good + "Other = missing-folder\n", "cannot be found"},
        {good + "NOTES = notes\n", "named twice"},
        {good + "MEMORY = notes\n", "in-memory database"},
        {good + "[limits]\nmax_refused_logins_per_address = 0\n", "max_refused_logins_per_address"},
        {good + "[limits]\nmax_connections = 0\n", "max_connections must be"},
        {good + "[limits]\nlogin_seconds = 0\n", "login_seconds must be a number from 1"},
        {good + "[limits]\nmax_message_bytes = -1\n", "max_message_bytes must be"},
        {good + "[limits]\nmax_lock_wait_seconds = 86401\n", "max_lock_wait_seconds must be"},
        {good + "[testing]\ndelay_ms = 5\n", "without fault_injection = on"},
        {good + "[testing]\nfault_injection = maybe\n", "on or off"},
        {good + "[testing]\nserver_version = 30800\n", "server_version must be"},
        {good + "[testing]\nserver_version = 32701\n", "server_version must be"},
        {"[server]\nusers_file = u\nusers_file = v\n", "given twice"},
        {"[server]\nthis is not a key\n", "line 2"},
        {"[server]\nusers_file = " + std::string(300, 'x') + "\n", "longer than"},
        {std::string("[server]\nusers_file = u\0v\n", 27), "NUL"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_FALSE(Parse(c.Text));
        EXPECT_NE(error_.find(c.Expected), std::string::npos) << error_;
    }
}

TEST_F(ServerConfigTest, AFileThatCannotBeReadIsNamed) {
    const std::string path = folder_ / "absent.ini";
    // The file is never created, so the failure comes from reading and not from parsing; the
    // message must still name the path.
    EXPECT_FALSE(LoadServerConfig(path, config_, error_));
    EXPECT_NE(error_.find(path), std::string::npos);
    ostrim::testkit::WriteWholeFile(folder_ / "good.ini",
                                    "[server]\nusers_file = u\n[databases]\nNotes = notes\n");
    ASSERT_TRUE(LoadServerConfig(folder_ / "good.ini", config_, error_)) << error_;
    // No base is passed here: LoadServerConfig has to derive it from the file's path, so "u" lands
    // beside good.ini and not in the working directory.
    EXPECT_EQ(config_.UsersFile, folder_ / "u");
}

}  // namespace
}  // namespace noteweald::server
