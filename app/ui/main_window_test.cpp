#include "main_window.h"

#include <gtest/gtest.h>

#include "app_errors.h"
#include "app_test_support.h"

namespace noteweald {
namespace {

using testing::TAppTest;

class MainWindowTest : public TAppTest {};

TEST_F(MainWindowTest, ClosingRunsItsStepsThenStoresItsSettings) {
    std::vector<bool> storedWhenStepRan;
    {
        TfrmMain window;
        window.OnClosing.push_back([&] {
            storedWhenStepRan.push_back(settings.Value("2.2/frmMain/Geometry").has_value());
        });
        window.show();
        window.resize(800, 500);
        EXPECT_TRUE(window.close());
        EXPECT_FALSE(window.isVisible());
    }
    EXPECT_EQ(storedWhenStepRan, std::vector<bool>{false});
    ASSERT_TRUE(settings.Value("2.2/frmMain/Geometry").has_value());
    TfrmMain again;
    EXPECT_EQ(again.size(), QSize(800, 500));
}

TEST_F(MainWindowTest, DenyPermissionShowsTheRefusalAndAbortsSilently) {
    TfrmMain window;
    EXPECT_THROW(window.DenyPermission(), EAbort);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, "You don't have permission to use this option.");
    EXPECT_EQ(ui.Messages[0].Type, mtError);
}

}  // namespace
}  // namespace noteweald
