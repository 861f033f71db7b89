/*
 * Checks the path helpers against tables of literal inputs and results, and the temporary-file
 * functions against real folders and files on disk. Tests that touch the disk share a fixture that
 * makes a private folder before each test and removes it afterwards, so numbering starts from an
 * empty folder. Expected temporary names are rebuilt from the calling thread's id, so the call
 * under test must run on the test's own thread. Refusals are checked for both the engine's code
 * and the errno carried with it.
 */
#include "path_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine_error.h"

namespace ostrim {
namespace {

namespace fs = std::filesystem;

TEST(PathUtils, FileExtensions) {
    const struct {
        const char* Name;
        const char* Expected;
    } changes[] = {
        {"Customer", "Customer.IDX"},
        {"customer.dat", "customer.IDX"},
        {"Customer.txt", "Customer.txt.IDX"},
        {"  Customer.DAT ", "Customer.IDX"},
        {"/data.dir/Customer", "/data.dir/Customer.IDX"},
    };
    // The last row has a dot only in its folder name, which is no extension, so ".IDX" is
    // appended. "Customer.txt" keeps its foreign extension and gains a second one.
    for (const auto& c : changes) EXPECT_EQ(ChangeOrAddFileExt(c.Name, ".DAT", ".IDX"), c.Expected);

    EXPECT_EQ(RemoveFileExt("C:\\data.dir\\file"), "C:\\data.dir\\file");
    // Even when ".dir" is the extension asked for, it lies before the last separator and stays.
    EXPECT_EQ(RemoveFileExt("/data.dir/file", ".dir"), "/data.dir/file");
    EXPECT_EQ(RemoveFileExt("orders.dat", ".DAT"), "orders");
    EXPECT_EQ(RemoveFileExt("orders.dat", ".IDX"), "orders.dat");
    EXPECT_EQ(RemoveFileExt("orders.tar.gz"), "orders.tar");
    EXPECT_EQ(ExtractBareFileName("/kb/data/Article.DAT", ".dat"), "Article");
    EXPECT_EQ(ExtractBareFileName("kb\\data\\Article.DAT"), "Article");
    EXPECT_EQ(ExtractBareFileName("Article"), "Article");
}

TEST(PathUtils, Separators) {
    const struct {
        std::string (*Helper)(std::string_view);
        const char* Path;
        const char* Expected;
    } cases[] = {
        {NormalizePathSeparators, "a\\b/c\\", "a/b/c/"},
        {IncludeTrailingSeparator, "", ""},
        {IncludeTrailingSeparator, "   ", ""},
        {IncludeTrailingSeparator, " /kb ", "/kb/"},
        {IncludeTrailingSeparator, "/kb/", "/kb/"},
        {IncludeTrailingSeparator, "kb\\", "kb\\"},
        {RemoveTrailingSeparator, "/kb//", "/kb/"},
        {RemoveTrailingSeparator, " kb\\ ", "kb"},
        {RemoveLeadingSeparator, "//kb", "/kb"},
        {StripTrailingSeparators, "/kb/\\/", "/kb"},
        {StripLeadingSeparators, "\\//kb/", "kb/"},
        {TrimPathSeparators, " //kb// ", "kb"},
        {TrimPathSeparators, "///", ""},
    };
    // The quotes around the path make leading and trailing blanks visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(c.Helper(c.Path), c.Expected) << "'" << c.Path << "'";

    EXPECT_TRUE(ContainsPathDelimiter(""));
    EXPECT_FALSE(ContainsPathDelimiter("Article"));
    EXPECT_TRUE(ContainsPathDelimiter("kb/Article"));
    EXPECT_TRUE(ContainsPathDelimiter("kb\\Article"));
}

TEST(PathUtils, TooLongIsRefusedNotCut) {
    const std::string dir(250, 'd');
    // 251 characters plus the 4 of ".IDX" is exactly 255, the longest result allowed.
    EXPECT_EQ(ChangeOrAddFileExt(std::string(251, 'n'), ".DAT", ".IDX").size(), 255u);
    try {
        ChangeOrAddFileExt(dir + "/name", ".DAT", ".IDX");
        FAIL() << "a 259-character path was accepted";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_OSUNKNOWN);
        EXPECT_EQ(e.OSErrorCode(), ENAMETOOLONG);
    }
    // The input fits by itself; the appended separator makes it 256.
    EXPECT_THROW(IncludeTrailingSeparator(std::string(255, 'd')), EOSTRIMEngineError);
    EXPECT_THROW(NormalizePathSeparators(std::string(256, 'd')), EOSTRIMEngineError);
}

TEST(TempFiles, PrefixIsTheFirstFiveDigitsOfTheThreadId) {
    EXPECT_EQ(TempFileNamePrefix(1234567), "12345");
    // The sign is dropped before the digits are taken, and an id shorter than five digits is not
    // padded.
    EXPECT_EQ(TempFileNamePrefix(-1234567), "12345");
    EXPECT_EQ(TempFileNamePrefix(42), "42");
}

// Gives each test its own folder. folder_ has no trailing separator, so prefix_ adds one; a test
// appends only the number and extension to get a full expected name.
class TempFolder : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = MakePrivateTempFolder();
        prefix_ = folder_ + "/" + TempFileNamePrefix(::gettid());
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string folder_;
    std::string prefix_;
};

TEST_F(TempFolder, IsPrivate) {
    struct stat st {};
    // lstat does not follow links, so a link to a directory would fail the next check.
    ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string other = MakePrivateTempFolder();
    EXPECT_NE(other, folder_);
    fs::remove(other);
}

TEST_F(TempFolder, APrivateFolderIsRefusedWhereNoneCanBeMade) {
    std::string path;
    EXPECT_EQ(MakePrivateFolder(folder_ + "/missing", path), ENOENT);
    EXPECT_EQ(path, folder_ + "/missing/ostrim-XXXXXX");
    // Refused before anything is made: the path with its separator would not fit.
    const std::string deep = folder_ + "/" + std::string(255 - folder_.size() - 14, 'd');
    // deep is 242 characters whatever the length of folder_. "/ostrim-XXXXXX" adds 14, making 256
    // before any closing separator. The folder must exist, or the refusal could be ENOENT instead.
    ASSERT_TRUE(fs::create_directory(deep));
    EXPECT_EQ(MakePrivateFolder(deep, path), ENAMETOOLONG);
    EXPECT_TRUE(fs::is_empty(deep));
}

TEST_F(TempFolder, NamesAreCreatedInTurn) {
    const std::string first = MakeUniqueTempFileName(folder_, ".TMP");
    EXPECT_EQ(first, prefix_ + "0.TMP");
    struct stat st {};
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);  // reserved by creating it
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The trailing separator is not doubled, and 0 is already taken by the first file.
    EXPECT_EQ(MakeUniqueTempFileName(folder_ + "/", ".TMP"), prefix_ + "1.TMP");
    // A clash is judged on the whole name, so another extension starts at 0 again.
    EXPECT_EQ(MakeUniqueTempFileName(folder_, ".IDX"), prefix_ + "0.IDX");
}

TEST_F(TempFolder, AClashOrALinkMovesOnAndIsLeftAlone) {
    // The temporary stream is closed at the end of this statement, so all 18 bytes are on file
    // before the call.
    std::ofstream(prefix_ + "0.TMP") << "someone else's run";
    const std::string target = folder_ + "/target";
    // The link dangles: opening through it would create target, which the check below would
    // notice.
    ASSERT_EQ(::symlink(target.c_str(), (prefix_ + "1.TMP").c_str()), 0);

    EXPECT_EQ(MakeUniqueTempFileName(folder_, ".TMP"), prefix_ + "2.TMP");
    EXPECT_FALSE(fs::exists(target));  // the link was not followed
    EXPECT_EQ(fs::file_size(prefix_ + "0.TMP"), 18u);
}

TEST_F(TempFolder, MissingFolderIsAnEngineError) {
    try {
        // A missing folder is not a clash, so the error is raised instead of the next number being
        // tried.
        MakeUniqueTempFileName(folder_ + "/missing", ".TMP");
        FAIL();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_OSENOENT);
        EXPECT_EQ(e.OSErrorCode(), ENOENT);
    }
}

TEST(TempFiles, InMemoryNamesSkipTakenOnes) {
    const std::string prefix = "MEMORY/" + TempFileNamePrefix(::gettid());
    auto taken = [&](const std::string& name) {
        return name == prefix + "0.TMP" || name == prefix + "1.TMP";
    };
    // The callback stands for the store: it reports 0 and 1 as held, so 2 is the first free
    // number.
    EXPECT_EQ(MakeUniqueTempFileName("MEMORY", ".TMP", taken), prefix + "2.TMP");
}

TEST(MatchesFileMask, StarMatchesAnyRun) {
    const struct {
        const char* Name;
        const char* Mask;
        bool Matches;
    } cases[] = {
        {"ORDERS.DAT", "*.dat", true},
        {"ORDERS.DAT", "ORD*", true},
        {"ORDERS.DAT", "*X*", false},
        {"ORDERS.DAT", "orders.dat", true},
        {"ORDERS.DAT", "ORDERS", false},
        {"", "*", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"abc", "a*c", true},
        {"abc", "a*b*c*", true},
        {"abc", "*d", false},
        {"aaa", "a*a*a", true},
        {"aa", "a*a*a", false},
        {"customer.IDX", "*.*", true},
    };
    // A mask must cover the whole name, so "ORDERS" does not match "ORDERS.DAT". In "a*a*a" both
    // stars may be empty, which fits "aaa", but "aa" lacks a third letter.
    for (const auto& c : cases)
        EXPECT_EQ(MatchesFileMask(c.Name, c.Mask), c.Matches) << c.Name << " ~ " << c.Mask;
}

}  // namespace
}  // namespace ostrim
