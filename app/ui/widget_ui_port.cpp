/*
 * Answers the program's UI requests with real Qt widgets. The open and save dialogs share one
 * path: a setup is turned into a `QFileDialog`, run modally, and on acceptance the chosen filter
 * is written back into the setup for the next use. Progress and the busy state last over several
 * calls, so the port keeps the progress dialog and the list of windows it disabled until the
 * closing call. Status texts, and balloons without a tray, leave through the `OnStatusText` hook.
 */
#include "widget_ui_port.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>
#include <QWidget>

#include "message_dlg.h"

namespace noteweald {
namespace {

// The caller owns the dialog and deletes it after use; the active window is its parent, which
// keeps it in front.
QFileDialog* MakeFileDialog(const TFileDialogSetup& setup, QFileDialog::AcceptMode mode) {
    auto* dialog = new QFileDialog(QApplication::activeWindow(), setup.Title, setup.InitialDir);
    dialog->setObjectName(setup.Name);
    dialog->setAcceptMode(mode);
    const QStringList filters = QtFileFilter(setup.Filter).split(";;", Qt::SkipEmptyParts);
    dialog->setNameFilters(filters);
    // `FilterIndex` counts from 1. A value outside the list, such as 0, leaves Qt's own choice.
    if (setup.FilterIndex >= 1 && setup.FilterIndex <= filters.size()) {
        dialog->selectNameFilter(filters[setup.FilterIndex - 1]);
    }
    if (!setup.DefaultExt.isEmpty()) dialog->setDefaultSuffix(setup.DefaultExt);
    if (!setup.FileName.isEmpty()) dialog->selectFile(setup.FileName);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, !setup.OverwritePrompt);
    // Only opening demands existing files; a save dialog must accept a new name.
    if (mode == QFileDialog::AcceptOpen) {
        dialog->setFileMode(setup.MultiSelect ? QFileDialog::ExistingFiles
                                              : QFileDialog::ExistingFile);
    }
    return dialog;
}

// The reverse of the selection above: the third filter has index 2 and is kept as 3. Called only
// after acceptance, so cancelling leaves the setup as it was.
void KeepFilterIndex(const QFileDialog& dialog, TFileDialogSetup& setup) {
    const qsizetype i = dialog.nameFilters().indexOf(dialog.selectedNameFilter());
    if (i >= 0) setup.FilterIndex = int(i) + 1;
}

}  // namespace

QString QtFileFilter(const QString& pipeFilter) {
    const QStringList parts = pipeFilter.split('|');
    QStringList out;
    // Takes caption and masks in pairs; a last part without a partner is ignored.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& caption = parts[i];
        QString masks = parts[i + 1];
        masks.replace(';', ' ');
        // Qt reads the masks from the caption's parentheses, separated by blanks.
        const qsizetype open = caption.lastIndexOf('(');
        // The caption's own masks win and the separate ones go unused. Only the text from the last
        // parenthesis on is changed, so a semicolon earlier in the caption stays.
        if (open >= 0 && caption.endsWith(')')) {
            out << caption.left(open) + caption.mid(open).replace(';', ' ');
        } else {
            out << caption + " (" + masks + ")";
        }
    }
    return out.join(";;");
}

int TWidgetUiPort::Message(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                           int number) {
    return MessageDlgEx(settings_, text, type, buttons, number);
}

bool TWidgetUiPort::InputQuery(const QString& caption, const QString& prompt, QString& value,
                               bool password) {
    return InputQueryEx(caption, prompt, value, password);
}

QStringList TWidgetUiPort::ChooseOpenFiles(TFileDialogSetup& setup) {
    std::unique_ptr<QFileDialog> dialog(MakeFileDialog(setup, QFileDialog::AcceptOpen));
    if (dialog->exec() != QDialog::Accepted) return {};
    KeepFilterIndex(*dialog, setup);
    return dialog->selectedFiles();
}

std::optional<QString> TWidgetUiPort::ChooseSaveFile(TFileDialogSetup& setup) {
    std::unique_ptr<QFileDialog> dialog(MakeFileDialog(setup, QFileDialog::AcceptSave));
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    KeepFilterIndex(*dialog, setup);
    return dialog->selectedFiles().front();
}

std::optional<QString> TWidgetUiPort::ChooseFolder(const QString& title, const QString& start) {
    const QString folder =
        QFileDialog::getExistingDirectory(QApplication::activeWindow(), title, start);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

// Returns false once the user has cancelled; the caller must check it and stop the work itself. A
// total of 0 or less ends the run and removes the dialog, so the next run starts with a new one
// and its own title.
bool TWidgetUiPort::Progress(const QString& title, qint64 done, qint64 total) {
    if (total <= 0) {
        progress_.reset();
        return true;
    }
    if (!progress_) {
        // A fixed range of 1000 steps keeps the bar's value within `int` for large 64-bit totals:
        // 5 of 10 becomes 500.
        progress_ = std::make_unique<QProgressDialog>(title, "Cancel", 0, 1000,
                                                      QApplication::activeWindow());
        progress_->setObjectName("Progress");
        progress_->setWindowTitle(title);
        progress_->setWindowModality(Qt::ApplicationModal);
        progress_->setMinimumDuration(0);
    }
    progress_->setValue(int(done * 1000 / total));
    // Lets the dialog repaint and the Cancel click arrive while the caller is busy in its loop.
    // Other queued events run here too.
    QCoreApplication::processEvents();
    return !progress_->wasCanceled();
}

void TWidgetUiPort::StatusText(int panel, const QString& text) {
    if (OnStatusText) OnStatusText(panel, text);
}

void TWidgetUiPort::Balloon(const QString& title, const QString& text) {
    // `Tray` turns null by itself when the icon is destroyed.
    if (Tray && QSystemTrayIcon::isSystemTrayAvailable() && Tray->isVisible()) {
        Tray->showMessage(title, text);
        return;
    }
    // The status bar's hint panel stands in where the desktop has no tray.
    StatusText(6, title.isEmpty() ? text : title + ": " + text);
}

void TWidgetUiPort::SetBusy(bool busy) {
    if (busy) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // Windows that were already disabled are not recorded, so ending the busy state does
            // not enable them by mistake. A repeated busy call for the same reason adds no window
            // twice.
            if (w->isVisible() && w->isEnabled()) {
                w->setEnabled(false);
                disabled_.emplace_back(w);
            }
        }
        return;
    }
    for (const QPointer<QWidget>& w : disabled_) {
        // A window may have been destroyed while the program was busy; its pointer is then null.
        if (w) w->setEnabled(true);
    }
    disabled_.clear();
}

bool TDesktopShell::Open(const QString& fileOrAddress) {
    const QFileInfo file(fileOrAddress);
    // The existing file is tried first, since a name like "notes.com" could also be read as a web
    // address. The absolute path makes relative names work.
    const QUrl url = file.exists() ? QUrl::fromLocalFile(file.absoluteFilePath())
                                   : QUrl::fromUserInput(fileOrAddress);
    return url.isValid() && QDesktopServices::openUrl(url);
}

}  // namespace noteweald
