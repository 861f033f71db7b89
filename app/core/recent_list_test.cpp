/*
 * Checks the list's order, duplicates, size limit and saving, then the last folder and server as
 * they are written to the settings and read back.
 */
#include "recent_list.h"

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace noteweald {
namespace {

class RecentList : public testing::TAppTest {};

TEST_F(RecentList, KeepsEachFolderOnceInOrderAndAtMostTen) {
    TRecentList list = TRecentList::Load();
    EXPECT_TRUE(list.Items().isEmpty());
    list.Add("/kb/One/");
    list.Add("/kb/Two");
    list.Add("/kb/One");   // the same folder without its separator
    list.Add("/kb/one/");  // another folder on this file system
    EXPECT_EQ(list.Items(), (QStringList{"/kb/One/", "/kb/Two", "/kb/one/"}));
    // Three folders are listed already, so ten more make 13 and the three oldest go, which leaves
    // "/kb/0/" in front.
    for (int i = 0; i < 10; ++i) list.Add(QString("/kb/%1/").arg(i));
    ASSERT_EQ(list.Items().size(), kRecentListSize);
    EXPECT_EQ(list.Items().front(), "/kb/0/");
    list.Save();
    EXPECT_EQ(TRecentList::Load().Items(), list.Items());

    // Removed without the trailing slash it was added with, so this also checks that Remove
    // compares as Add does.
    list.Remove("/kb/5");
    EXPECT_FALSE(list.Contains("/kb/5/"));
    EXPECT_EQ(list.Items().size(), kRecentListSize - 1);
}

TEST_F(RecentList, TheLastFolderAndServerAreReadBackFromTheSettings) {
    EXPECT_FALSE(HasLastOpenFile());
    EXPECT_EQ(ReadLastOpenFile(), "/");
    WriteLastOpenFile("/data/kb");
    EXPECT_TRUE(HasLastOpenFile());
    // Read straight from the store, this shows the key without the root part of kMainWindowKey and
    // the folder without the slash that reading adds.
    EXPECT_EQ(settings.Text("2.2/frmMain/LastOpenFile"), "/data/kb");
    EXPECT_EQ(ReadLastOpenFile(), "/data/kb/");
    EXPECT_EQ(ReadLastConnectedServer(), "");
    WriteLastConnectedServer("7");
    EXPECT_EQ(settings.Text("2.2/frmMain/LastConnectedServer"), "7");
    EXPECT_EQ(ReadLastConnectedServer(), "7");
}

}  // namespace
}  // namespace noteweald
