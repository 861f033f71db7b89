#include "main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenuBar>

#include "about_form.h"
#include "app_errors.h"
#include "app_routines.h"
#include "app_services.h"
#include "settings_store.h"

namespace noteweald {

TfrmMain* frmMain = nullptr;

namespace {

constexpr const char* kGeometryKey = "2.2/frmMain/Geometry";
constexpr const char* kStateKey = "2.2/frmMain/State";

}  // namespace

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
    setObjectName("frmMain");
    setWindowTitle("Noteweald");
    resize(1000, 680);

    QMenu* help = menuBar()->addMenu("&Help");
    help->setObjectName("mnuHelp");
    QAction* about = help->addAction("&About");
    about->setObjectName("btnAbout");
    connect(about, &QAction::triggered, this, [] { TfrmAbout::ShowSplashStep(0, 0, false); });

    RestoreSettings();
}

void TfrmMain::DenyPermission() {
    ShowError("You don't have permission to use this option.");
    Abort();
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
    settings->SetValue(kGeometryKey, saveGeometry().toBase64());
    settings->SetValue(kStateKey, saveState().toBase64());
    settings->Sync();
}

void TfrmMain::RestoreSettings() {
    SettingsStore* settings = Services().Settings;
    if (!settings) return;
    const QByteArray geometry = QByteArray::fromBase64(settings->Text(kGeometryKey).toLatin1());
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    const QByteArray state = QByteArray::fromBase64(settings->Text(kStateKey).toLatin1());
    if (!state.isEmpty()) restoreState(state);
}

}  // namespace noteweald
