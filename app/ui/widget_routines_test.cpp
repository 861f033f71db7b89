/*
 * Tests the widget helpers on real widgets, and also `QtFileFilter` and `TWidgetUiPort` from the
 * widget port. File dialogs are answered by the fixture's `ui`, which records each setup it was
 * given and returns the entries of `OpenAnswers`; with none queued the dialog counts as cancelled.
 */
#include "widget_routines.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QLineEdit>
#include <QMainWindow>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include "app_test_support.h"
#include "widget_ui_port.h"

namespace noteweald {
namespace {

using WidgetRoutines = testing::TAppTest;

TEST_F(WidgetRoutines, PickCollectionSourceAddsTheChosenFileOrGoesBackToTheFirstItem) {
    // One model behind both combos, as in the program, so an item added through one appears in the
    // other.
    QStandardItemModel shared;
    QComboBox combo, other;
    combo.setModel(&shared);
    other.setModel(&shared);
    const char* items[] = {"All Documents", "Current Category", "Current Document",
                           "Search Results", "From Collection"};
    // Each item's value equals its index, which gives "From Collection" the value 4 that the
    // routine looks for.
    for (int i = 0; i < 5; ++i) combo.addItem(items[i], i);
    combo.setCurrentIndex(2);
    // Value 2 is not the collection item, so the selection stays and no dialog opens.
    PickCollectionSource(combo);
    EXPECT_EQ(combo.currentIndex(), 2);
    EXPECT_TRUE(ui.FileDialogs.empty());

    combo.setCurrentIndex(4);
    // No answer is queued, so this is the cancelled case and the combo returns to its first item.
    PickCollectionSource(combo);
    EXPECT_EQ(combo.currentIndex(), 0);
    EXPECT_EQ(combo.currentText(), "All Documents");
    ASSERT_EQ(ui.FileDialogs.size(), 1u);
    EXPECT_EQ(ui.FileDialogs[0].Filter, "Noteweald Collection (*.nwm)|*.nwm");

    ui.OpenAnswers = {{"/kb/reading.nwm"}};
    combo.setCurrentIndex(4);
    PickCollectionSource(combo);
    EXPECT_EQ(combo.currentText(), "/kb/reading.nwm");
    // Five items before adding, so the new value is 5 + 1 = 6.
    EXPECT_EQ(combo.currentData().toInt(), 6);
    EXPECT_EQ(other.count(), 6);
}

TEST_F(WidgetRoutines, FileIconsDockPanelsAndEditButtons) {
    QPixmap large, small;
    WriteFile(root.path() + "/a.txt", "x");
    GetFileIcon(root.path() + "/a.txt", large, small);
    EXPECT_FALSE(large.isNull());
    EXPECT_FALSE(small.isNull());
    // An icon may deliver a smaller pixmap than asked for, so only the upper bound is checked.
    EXPECT_LE(small.width(), 16);
    // This path does not exist, so the icon must come from the extension.
    GetFileIcon("/nowhere/report.pdf", large, small);
    EXPECT_FALSE(large.isNull());

    QMainWindow window;
    auto* a = new QDockWidget("Categories", &window);
    auto* b = new QDockWidget("Bookmarks", &window);
    a->setObjectName("dpCategories");
    b->setObjectName("dpBookmarks");
    window.addDockWidget(Qt::LeftDockWidgetArea, a);
    window.addDockWidget(Qt::LeftDockWidgetArea, b);
    window.tabifyDockWidget(a, b);
    window.show();
    // Hidden and tabbed with another panel, so `ShowDockPanel` has to both show it and bring it to
    // the front.
    b->hide();
    ShowDockPanel(*b);
    EXPECT_TRUE(b->isVisible());
    // A non-empty region means that the panel has area on the screen, which its visible flag alone
    // does not prove.
    EXPECT_FALSE(b->visibleRegion().isEmpty());

    QLineEdit edit;
    int clicks = 0;
    QAction* button = AddEditButtonGlyph(edit, QIcon(large), [&] { ++clicks; });
    button->trigger();
    EXPECT_EQ(clicks, 1);
}

// A caption without masks gets them appended in parentheses; one that already has them keeps its
// own, with semicolons turned into blanks.
TEST_F(WidgetRoutines, FiltersForQtsFileDialogs) {
    EXPECT_EQ(QtFileFilter("Noteweald|*.nwq"), "Noteweald (*.nwq)");
    EXPECT_EQ(QtFileFilter("Noteweald (*.nwq)|*.nwq|Noteweald 2.0 version (*.dat)|*.dat"),
              "Noteweald (*.nwq);;Noteweald 2.0 version (*.dat)");
    EXPECT_EQ(QtFileFilter("Pages|*.htm;*.html"), "Pages (*.htm *.html)");
    EXPECT_EQ(QtFileFilter("HTML Files (*.htm;*.html;*.mht)|*.htm;*.html;*.mht"),
              "HTML Files (*.htm *.html *.mht)");
}

TEST_F(WidgetRoutines, TheWidgetPortKeepsWindowsBusyAndFallsBackToTheStatusText) {
    TWidgetUiPort port(&settings);
    std::vector<std::pair<int, QString>> statuses;
    port.OnStatusText = [&](int panel, const QString& text) { statuses.emplace_back(panel, text); };
    // No tray icon was set, so the hint must arrive as status text in panel 6, with title and text
    // joined.
    port.Balloon("Web capture", "Page saved");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], std::make_pair(6, QString("Web capture: Page saved")));
    QWidget window;
    window.show();
    port.SetBusy(true);
    EXPECT_FALSE(window.isEnabled());
    port.SetBusy(false);
    EXPECT_TRUE(window.isEnabled());
    // True means go on: nobody has cancelled. The next call, with a total of 0, closes the dialog.
    EXPECT_TRUE(port.Progress("Copying", 5, 10));
    EXPECT_TRUE(port.Progress("Copying", 0, 0));
}

}  // namespace
}  // namespace noteweald
