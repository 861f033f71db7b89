// The services the program itself runs with: its settings file, the system clock, a
// securely seeded generator, the desktop's shell, the local file system, its folders from
// the program's location and the XDG base directories, and (for a start with windows) the
// widgets behind the user interface port and the desktop's secret store. In place while the object
// lives.
//
// Thread contract: main thread only.
#pragma once

#include <memory>

#include "app_services.h"
#include "clock.h"
#include "file_system.h"
#include "secret_store.h"
#include "settings_store.h"
#include "widget_ui_port.h"

namespace noteweald {

class TProgramServices {
  public:
    explicit TProgramServices(bool withWidgets);
    TProgramServices(const TProgramServices&) = delete;
    TProgramServices& operator=(const TProgramServices&) = delete;

    SettingsStore& Settings() noexcept { return *settings_; }

  private:
    TAppPaths paths_;
    std::unique_ptr<TIniSettingsStore> settings_;
    TSystemClock clock_;
    Random random_;
    TDesktopShell shell_;
    TLocalFileSystem files_;
    std::unique_ptr<TWidgetUiPort> ui_;
    std::unique_ptr<SecretStore> secrets_;
    std::unique_ptr<TServicesScope> scope_;
};

}  // namespace noteweald
