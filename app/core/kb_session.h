// Preparing the knowledge-base session for a folder or a server, and the checks before a
// knowledge base is opened: its table files and the version of its tables.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <cstdint>

#include "ostrim_session.h"

namespace ostrim {
class TOSTRIMDatabase;
class TOSTRIMTable;
}  // namespace ostrim

namespace noteweald {

class TMainWindowPort;

inline constexpr const char* kMissingFileText =
    "Can't open database in directory \"%1\".\r File \"%2\" is missing.";

// Closes the database and its session and points them at the folder: local session, the
// run's private temporary folder, the first table password; the grids leave grid mode.
void SetupLocalSession(ostrim::TOSTRIMDatabase& database, const QString& folder,
                       TMainWindowPort* window);

struct TRemoteSetup {
    ostrim::TRemoteType RemoteType = ostrim::rtInternet;
    QString HostName;
    QString IPAddress;
    QString UserName;
    // Given to the session only; never written anywhere.
    QString Password;
    QString DBName;
    int32_t Port = 9811;
    bool RemoteTrace = false;
    bool GridMode = false;
};
// The same for a server: the session's remote settings, the remote database's name.
void SetupRemoteSession(ostrim::TOSTRIMDatabase& database, const TRemoteSetup& setup,
                        TMainWindowPort* window);

// Every file a knowledge base needs is in the folder (its name in any letter case); at the
// first one missing, the information naming it and false.
bool CheckTableFiles(const QString& folder);

// The tables are of the current version (2.2 or later) by the user version of `info`.
bool IsCurrentVersion(uint16_t major, uint16_t minor);

}  // namespace noteweald
