/*
 * Composes the program's folder paths from the program's own folder and the XDG variables, and
 * creates the writable ones on request. FromEnvironment only builds strings and touches no disk,
 * while MakeUserFolders makes the folders those strings name.
 */
#include "app_paths.h"

#include <QDir>
#include <QFileInfo>

namespace noteweald {
namespace {

QString WithSlash(QString folder) {
    if (!folder.endsWith('/')) folder += '/';
    return folder;
}

QString XdgFolder(const char* variable, const char* defaultBelowHome) {
    const QString value = qEnvironmentVariable(variable);
    // cleanPath strips a trailing slash, so WithSlash adds exactly one: "/srv/data" and
    // "/srv/data/" give the same folder.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return WithSlash(QDir::cleanPath(value));
    return WithSlash(QDir::homePath() + "/" + defaultBelowHome);
}

}  // namespace

TAppPaths TAppPaths::FromEnvironment(const QString& programFolder) {
    TAppPaths p;
    p.InstallData = WithSlash(QDir::cleanPath(programFolder + "/../share/noteweald"));
    p.UserData = XdgFolder("XDG_DATA_HOME", ".local/share") + "Noteweald/";
    p.State = XdgFolder("XDG_STATE_HOME", ".local/state") + "Noteweald/";
    p.ConfigFile = XdgFolder("XDG_CONFIG_HOME", ".config") + "Tarnholt/Noteweald.conf";
    return p;
}

bool TAppPaths::MakeUserFolders() const {
    bool ok = true;
    // Each folder is tried even after one fails, and mkpath also succeeds for a folder that
    // already exists.
    for (const QString& folder : {UserData, State, QFileInfo(ConfigFile).path()}) {
        ok &= QDir().mkpath(folder);
    }
    return ok;
}

}  // namespace noteweald
