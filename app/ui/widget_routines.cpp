/*
 * Small helpers that act on the widgets passed to them; only the collection picker goes further,
 * asking the UI port for a file and storing the result in the combo.
 */
#include "widget_routines.h"

#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeDatabase>
#include <QTabBar>

#include "app_services.h"
#include "shared_dialogs.h"
#include "ui_port.h"

namespace noteweald {

void GetFileIcon(const QString& fileName, QPixmap& large, QPixmap& small) {
    const QFileInfo info(fileName);
    QIcon icon;
    QFileIconProvider provider;
    if (info.exists()) {
        icon = provider.icon(info);
    } else {
        // Matching by extension needs only the name, so "/nowhere/report.pdf" still gets an icon.
        const QMimeType type =
            QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
        // The exact type's theme icon comes first, then the generic one, then the provider's plain
        // file icon.
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull()) icon = provider.icon(QFileIconProvider::File);
    }
    large = icon.isNull() ? QPixmap() : icon.pixmap(32, 32);
    small = icon.isNull() ? QPixmap() : icon.pixmap(16, 16);
}

void ShowDockPanel(QDockWidget& panel) {
    panel.show();
    // Among tabified panels, raise makes this one the shown page.
    panel.raise();
}

QAction* AddEditButtonGlyph(QLineEdit& editor, const QIcon& picture,
                            const std::function<void()>& onClick) {
    QAction* action = editor.addAction(picture, QLineEdit::TrailingPosition);
    // The editor is the connection's context, so the handler is dropped with it. An empty function
    // is not connected, as calling one would throw.
    if (onClick) QObject::connect(action, &QAction::triggered, &editor, onClick);
    return action;
}

void PickCollectionSource(QComboBox& combo) {
    if (combo.currentData().toInt() != 4) return;
    UiPort* ui = Services().Ui;
    TFileDialogSetup setup = SharedDialogSetup("odCollection");
    // Having no UI port counts as a cancelled dialog.
    const QStringList chosen = ui ? ui->ChooseOpenFiles(setup) : QStringList();
    if (chosen.isEmpty()) {
        combo.setCurrentIndex(0);
        return;
    }
    // The count is read before the item is added: with five items the new one gets value 6.
    combo.addItem(chosen.front(), combo.count() + 1);
    combo.setCurrentIndex(combo.count() - 1);
}

}  // namespace noteweald
