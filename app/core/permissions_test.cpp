/*
 * Checks the stored form of a permission set, a ";" followed by item numbers joined with commas,
 * both as it is read and as it is written. A further test checks that a denied command shows one
 * error message and then unwinds by exception.
 */
#include "permissions.h"

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace noteweald {
namespace {

TEST(Permissions, AnItemIsGrantedWhenItsNumberOccursInTheValue) {
    struct TCase {
        std::optional<QString> Value;
        bool Item0, Item1;
    };
    const TCase cases[] = {
        {";0,1", true, true}, {";1", false, true},          {";0", true, false},
        {"", false, false},   {std::nullopt, false, false},
    };
    for (const TCase& c : cases) {
        // "NULL" only labels a failure; the call gets c.Value itself, so the empty and the missing
        // value stay separate cases.
        const QString name = c.Value.value_or("NULL");
        EXPECT_EQ(HasPermission(c.Value, 0), c.Item0) << name.toStdString();
        EXPECT_EQ(HasPermission(c.Value, 1), c.Item1) << name.toStdString();
    }
}

TEST(Permissions, TheCheckGroupWritesTheFormItIsReadIn) {
    EXPECT_EQ(CheckGroupText(true, true), ";0,1");
    EXPECT_EQ(CheckGroupText(true, false), ";0");
    EXPECT_EQ(CheckGroupText(false, true), ";1");
    EXPECT_EQ(CheckGroupText(false, false), std::nullopt);
}

class PermissionGate : public testing::TAppTest {};

TEST_F(PermissionGate, DenyShowsTheErrorAndEndsTheCommandSilently) {
    EXPECT_THROW(DenyPermission(), EPermissionDenied);
    // Counted before the second DenyPermission call below, so the count covers the first call
    // alone.
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, "You don't have permission to use this option.");
    EXPECT_EQ(ui.Messages[0].Type, mtError);
    // The dispatcher's silent abort catches it.
    EXPECT_THROW(DenyPermission(), EAbort);
}

}  // namespace
}  // namespace noteweald
