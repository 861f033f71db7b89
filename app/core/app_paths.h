// Where the program's files are. The program folder of the old platform is split: the
// install data is read-only (<prefix>/share/noteweald/: the example knowledge base, the
// default print templates and styles, the help pages, the query builder's model), the
// user's data is writable ($XDG_DATA_HOME/Noteweald/: the catalog database, styles.ini,
// layout/, the user's print templates, filter files), trace logs go to
// $XDG_STATE_HOME/Noteweald/ and the settings to $XDG_CONFIG_HOME/Tarnholt/Noteweald.conf.
// Every folder is held with a trailing '/'.
#pragma once

#include <QString>

namespace noteweald {

struct TAppPaths {
    QString InstallData;
    QString UserData;
    QString State;
    QString ConfigFile;

    // From the program's real folder (its install data beside it in ../share/noteweald) and
    // the XDG base directories; an unset, empty or relative XDG variable takes its default
    // under $HOME.
    static TAppPaths FromEnvironment(const QString& programFolder);
    // Makes the writable folders; false when one cannot be made.
    bool MakeUserFolders() const;
};

}  // namespace noteweald
