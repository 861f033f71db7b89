/*
 * Sends key events to a line edit and checks that the arrow state follows them, also when two
 * arrows overlap.
 */
#include "key_state.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

namespace noteweald {
namespace {

TEST(KeyState, ArrowKeysCountAsDownFromTheirPressToTheirRelease) {
    WatchArrowKeys();
    QLineEdit edit;
    edit.setObjectName("edit");
    edit.show();
    EXPECT_FALSE(IsArrowKeyDown());
    QTest::keyPress(&edit, Qt::Key_Down);
    EXPECT_TRUE(IsArrowKeyDown());
    // Left goes down before Down comes up, so the first release must not end the held state.
    QTest::keyPress(&edit, Qt::Key_Left);
    QTest::keyRelease(&edit, Qt::Key_Down);
    EXPECT_TRUE(IsArrowKeyDown());
    QTest::keyRelease(&edit, Qt::Key_Left);
    EXPECT_FALSE(IsArrowKeyDown());
    QTest::keyPress(&edit, Qt::Key_A);
    EXPECT_FALSE(IsArrowKeyDown());
    EXPECT_FALSE(IsCtrlDown());
    EXPECT_FALSE(IsShiftDown());
}

}  // namespace
}  // namespace noteweald
