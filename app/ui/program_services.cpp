/*
 * Builds the services one after another, gathers raw pointers to them in a TAppServices and hands
 * that to a scope object; without widgets, Ui and Secrets stay null.
 */
#include "program_services.h"

#include <QCoreApplication>

namespace noteweald {

TProgramServices::TProgramServices(bool withWidgets)
    : paths_(TAppPaths::FromEnvironment(QCoreApplication::applicationDirPath())) {
    paths_.MakeUserFolders();
    settings_ = std::make_unique<TIniSettingsStore>(paths_.ConfigFile);
    if (withWidgets) {
        ui_ = std::make_unique<TWidgetUiPort>(settings_.get());
        secrets_ = MakeDesktopSecretStore();
    }
    TAppServices s;
    s.Ui = ui_.get();
    s.Settings = settings_.get();
    s.Time = &clock_;
    s.Rand = &random_;
    s.Desktop = &shell_;
    s.Files = &files_;
    s.Secrets = secrets_.get();
    s.Paths = paths_;
    // Declared last in the class, so it is destroyed before the services it points to.
    scope_ = std::make_unique<TServicesScope>(s);
}

}  // namespace noteweald
