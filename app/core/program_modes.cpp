#include "program_modes.h"

#include "app_routines.h"

namespace noteweald {

void UpdateRegistry() {
    const QString folder = GetAppPath();
    const QString key = "\\Software\\Tarnholt\\Noteweald\\";
    WriteRegistryString(key, "AppPath", folder);
    WriteRegistryString(key, "AppVerName", "2.2");
}

}  // namespace noteweald
