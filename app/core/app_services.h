// The ports and folders the shared routines reach without a parameter: the program sets
// them up once at start, a test for its own run (TServicesScope). A routine called while a
// port is missing treats it as the Parts treat an unavailable service (no message shown,
// nothing stored) rather than crash.
//
// Thread contract: main thread only.
#pragma once

#include "app_paths.h"

namespace noteweald {

class UiPort;
class SettingsStore;
class Clock;
class Random;
class Shell;
class FileSystem;
class SecretStore;

struct TAppServices {
    UiPort* Ui = nullptr;
    SettingsStore* Settings = nullptr;
    Clock* Time = nullptr;
    Random* Rand = nullptr;
    Shell* Desktop = nullptr;
    FileSystem* Files = nullptr;
    SecretStore* Secrets = nullptr;
    TAppPaths Paths;
};

TAppServices& Services();

// Puts services in place for its lifetime and restores the ones before.
class TServicesScope {
  public:
    explicit TServicesScope(const TAppServices& services);
    ~TServicesScope();
    TServicesScope(const TServicesScope&) = delete;
    TServicesScope& operator=(const TServicesScope&) = delete;

  private:
    TAppServices saved_;
};

}  // namespace noteweald
