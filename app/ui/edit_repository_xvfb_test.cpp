// A grid with the repository's editors on a real X server, saved as a screenshot of the
// whole screen into the build folder (the file is named in the log).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include "app_styles.h"
#include "edit_repository.h"
#include "screenshot.h"

namespace noteweald {
namespace {

TEST(Screenshot, AGridWithTheRepositoryEditors) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    TEditRepository repository;
    repository.ItemAs<TComboRepositoryItem>("rArticleProduct")->ItemSource = [] {
        return std::vector<TComboItem>{{1, "Quillbook", {}}, {2, "Press", {}}};
    };
    const QStringList headers = {"Title", "Priority", "Date", "Product", "Approve", "Status"};
    const QStringList items = {
        "",           "rArticlePriority", "rArticleDate", "rArticleProduct", "rArticleApprove",
        "rUserStatus"};
    QStandardItemModel model(5, int(headers.size()));
    model.setHorizontalHeaderLabels(headers);
    const int priorities[] = {2, 1, 3, 1, 2};
    for (int r = 0; r < 5; ++r) {
        model.setData(model.index(r, 0), QStringLiteral("Document %1").arg(r + 1));
        model.setData(model.index(r, 1), priorities[r], Qt::EditRole);
        model.setData(model.index(r, 2), QDateTime(QDate(2026, 3, 4 + r), QTime(9, 30)),
                      Qt::EditRole);
        model.setData(model.index(r, 3), 1 + r % 2, Qt::EditRole);
        model.setData(model.index(r, 4), r % 2 == 0, Qt::EditRole);
        model.setData(model.index(r, 5), r == 0 ? ";0,1" : ";1", Qt::EditRole);
    }
    QTableView grid;
    grid.setObjectName("grdArticles");
    grid.setWindowTitle("Repository editors");
    grid.setModel(&model);
    for (int c = 1; c < items.size(); ++c) {
        grid.setItemDelegateForColumn(c, repository.Item(items[c]));
    }
    ApplyStyleSheet(grid, "ssBrowserTable");
    grid.resize(1100, 260);
    grid.move(40, 40);
    grid.setColumnWidth(0, 140);
    grid.setColumnWidth(2, 300);
    grid.setColumnWidth(3, 160);
    grid.setColumnWidth(5, 170);
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    // The editors of the second row open, as while a person edits it.
    for (int c = 1; c < items.size(); ++c) grid.openPersistentEditor(model.index(1, c));
    grid.repaint();
    QCoreApplication::processEvents();

    const QImage shot = testing::TakeScreenshot("repository_grid.png");
    ASSERT_FALSE(shot.isNull());
    // The header is the grey of its style.
    const QHeaderView* header = grid.horizontalHeader();
    const QPoint inHeader = header->mapToGlobal(QPoint(header->sectionPosition(1) + 3, 3));
    const QColor grey = shot.pixelColor(inHeader);
    EXPECT_NEAR(grey.red(), 105, 30);
    EXPECT_NEAR(grey.green(), 105, 30);
}

}  // namespace
}  // namespace noteweald
