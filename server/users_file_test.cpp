/*
 * Runs the account list against real files in a test folder: a full round of adding, saving,
 * loading, checking and removing, then refused input to Add, then files that Load must reject.
 * Accounts are made at the cheapest hash cost to keep the tests quick.
 */
#include "users_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_test_support.h"

namespace noteweald::server {
namespace {

using ostrim::testkit::ReadWholeFile;
using ostrim::testkit::TTestFolder;
using ostrim::testkit::WriteWholeFile;

class UsersFileTest : public ::testing::Test {
  protected:
    // Runs before each test; a failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(TUsersFile::InitCrypto()); }
    TTestFolder folder_;
    std::string error_;
};

TEST_F(UsersFileTest, AddSaveLoadVerifyAndRemove) {
    const std::string path = folder_ / "users";
    TUsersFile users;
    // The file does not exist yet, so the load succeeds only because missingIsEmpty is true.
    ASSERT_TRUE(users.Load(path, true, error_)) << error_;
    ASSERT_TRUE(users.Add("alice", "s3cret!", THashCost::Cheapest(), error_)) << error_;
    ASSERT_TRUE(users.Add("bob", "hunter2", THashCost::Cheapest(), error_)) << error_;
    ASSERT_TRUE(users.Save(path, error_)) << error_;

    const std::string text = ReadWholeFile(path);
    EXPECT_EQ(text.find("s3cret!"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("alice:$argon2id$"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TUsersFile loaded;
    ASSERT_TRUE(loaded.Load(path, false, error_)) << error_;
    // The names come back sorted because the map is ordered by name.
    EXPECT_EQ(loaded.Names(), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(loaded.Verify("alice", "s3cret!"));
    EXPECT_FALSE(loaded.Verify("alice", "S3cret!"));
    EXPECT_FALSE(loaded.Verify("alice", "hunter2"));  // another user's password
    EXPECT_FALSE(loaded.Verify("carol", "s3cret!"));
    EXPECT_FALSE(loaded.Verify("alice", ""));

    // A new password replaces the old one.
    ASSERT_TRUE(loaded.Add("alice", "changed", THashCost::Cheapest(), error_));
    EXPECT_TRUE(loaded.Verify("alice", "changed"));
    EXPECT_FALSE(loaded.Verify("alice", "s3cret!"));

    EXPECT_TRUE(loaded.Remove("bob"));
    EXPECT_FALSE(loaded.Remove("bob"));
    ASSERT_TRUE(loaded.Save(path, error_));
    TUsersFile again;
    ASSERT_TRUE(again.Load(path, false, error_));
    EXPECT_EQ(again.Names(), (std::vector<std::string>{"alice"}));
    // A successful save renames the temporary file, so nothing is left under its name.
    EXPECT_FALSE(ostrim::testkit::PathExists(path + ".new"));
}

TEST_F(UsersFileTest, BadNamesAndPasswordsAreRefused) {
    TUsersFile users;
    // Each name breaks one rule: empty, colon, blank, line break, and 256 characters where 255 is
    // the limit.
    for (const std::string& name :
         std::vector<std::string>{"", "a:b", "a b", "a\nb", std::string(256, 'x')})
        EXPECT_FALSE(users.Add(name, "pw", THashCost::Cheapest(), error_)) << name;
    EXPECT_FALSE(users.Add("alice", "", THashCost::Cheapest(), error_));
    EXPECT_FALSE(users.Add("alice", std::string(256, 'p'), THashCost::Cheapest(), error_));
    EXPECT_TRUE(users.Names().empty());
}

TEST_F(UsersFileTest, DamagedFilesAreRefused) {
    const std::string path = folder_ / "users";
    TUsersFile users;
    EXPECT_FALSE(users.Load(path, false, error_));  // missing, and not allowed to be
    // In order: no colon, no hash prefix, a blank in the name, a user listed twice, and the
    // argon2i variant, whose first ten characters are "$argon2i$v". The duplicate entries use
    // "$argon2id$x" and "$argon2id$y", which pass the prefix test, so the repeated name is what
    // fails.
    for (const std::string& text : std::vector<std::string>{
             "alice\n", "alice:plain-password\n", "a b:$argon2id$x\n",
             "alice:$argon2id$x\nalice:$argon2id$y\n", "alice:$argon2i$v=19$x\n"}) {
        WriteWholeFile(path, text);
        EXPECT_FALSE(users.Load(path, false, error_)) << text;
        // Parse errors give a line number while the read error does not, so this shows the content
        // was refused.
        EXPECT_NE(error_.find("line"), std::string::npos) << error_;
    }
}

}  // namespace
}  // namespace noteweald::server
