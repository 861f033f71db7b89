/*
 * Builds the main window's menus, opens the database options for administrators and keeps the
 * window's layout between runs. "Database Options..." runs through RunCommand, where a refusal
 * thrown as EAbort ends quietly. On closing, the registered steps run first, then the layout is
 * stored and the event loop is told to quit; the constructor reads the layout back.
 */
#include "main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenuBar>

#include "about_form.h"
#include "app_errors.h"
#include "app_routines.h"
#include "app_services.h"
#include "current_user.h"
#include "dm_engine.h"
#include "info_form.h"
#include "ostrim_table.h"
#include "settings_store.h"

namespace noteweald {

TfrmMain* frmMain = nullptr;

namespace {

constexpr const char* kGeometryKey = "2.2/frmMain/Geometry";
constexpr const char* kStateKey = "2.2/frmMain/State";

// A command of the menus: a refusal that was shown ends it silently, any other failure is
// shown.
void RunCommand(const std::function<void()>& command) {
    // Qt does not support exceptions passing through its signal delivery, so none derived from
    // std::exception may leave here. EAbort is taken first, so a refusal already shown is not
    // shown twice.
    try {
        command();
    } catch (const EAbort&) {
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    }
}

}  // namespace

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
    setObjectName("frmMain");
    setWindowTitle("Noteweald");
    resize(1000, 680);

    QMenu* file = menuBar()->addMenu("&File");
    file->setObjectName("mnuFile");
    QAction* options = file->addAction("Database Options...");
    options->setObjectName("btnDBInformation");
    connect(options, &QAction::triggered, this,
            [this] { RunCommand([this] { btnDBInformationClick(); }); });

    QMenu* help = menuBar()->addMenu("&Help");
    help->setObjectName("mnuHelp");
    QAction* about = help->addAction("&About");
    about->setObjectName("btnAbout");
    connect(about, &QAction::triggered, this, [] { TfrmAbout::ShowSplashStep(0, 0, false); });

    // Comes last so that a stored geometry replaces the default 1000 by 680 set above.
    RestoreSettings();
}

void TfrmMain::DenyPermission() {
    // The qualifier matters: a plain DenyPermission() would be this method calling itself without
    // end.
    noteweald::DenyPermission();
}

void TfrmMain::btnDBInformationClick() {
    // DenyPermission throws, so the dialog is not reached. A null engine is refused in the same
    // way as a user who is no administrator.
    if (!dmEngine || !dmEngine->GetWorkspace().CurrentUser().IsAdmin) DenyPermission();
    ShowDatabaseOptions();
}

void TfrmMain::ShowDatabaseOptions() {
    if (!dmEngine) return;
    TfrmInfo dialog(*dmEngine->dsInfo, *dmEngine->tInfo, this);
    dialog.exec();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    for (const std::function<void()>& step : OnClosing) step();
    SaveSettings();
    event->accept();
    QCoreApplication::quit();
}

void TfrmMain::SaveSettings() {
    SettingsStore* settings = Services().Settings;
    if (!settings) return;
    // Geometry and state are binary, so both are stored as base64 text; RestoreSettings decodes
    // them.
    settings->SetValue(kGeometryKey, saveGeometry().toBase64());
    settings->SetValue(kStateKey, saveState().toBase64());
    settings->Sync();
}

void TfrmMain::RestoreSettings() {
    SettingsStore* settings = Services().Settings;
    if (!settings) return;
    const QByteArray geometry = QByteArray::fromBase64(settings->Text(kGeometryKey).toLatin1());
    // An empty value means nothing to restore and leaves the constructor's size in place.
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    const QByteArray state = QByteArray::fromBase64(settings->Text(kStateKey).toLatin1());
    if (!state.isEmpty()) restoreState(state);
}

}  // namespace noteweald
