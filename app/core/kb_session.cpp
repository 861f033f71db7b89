/*
 * Prepares a database and its session for a local folder or a server, and checks a folder's files
 * and a version pair before opening. Both setup functions first close what is open, then set the
 * session type, its private folder and the first table password, and last the window's grid mode.
 * Neither calls Open; that is left to the caller. The database must already have a session,
 * because both dereference it.
 */
#include "kb_session.h"

#include <QDir>
#include <QFileInfo>

#include "app_routines.h"
#include "app_services.h"
#include "file_system.h"
#include "main_window_port.h"
#include "ostrim_database.h"
#include "sql_routines.h"
#include "table_passwords.h"

namespace noteweald {

namespace {

// The database goes first, then the session it runs on; a database without a session is accepted
// here.
void CloseSession(ostrim::TOSTRIMDatabase& database) {
    database.Close();
    if (ostrim::TOSTRIMSession* session = database.Session()) session->Close();
}

}  // namespace

void SetupLocalSession(ostrim::TOSTRIMDatabase& database, const QString& folder,
                       TMainWindowPort* window) {
    CloseSession(database);
    ostrim::TOSTRIMSession& session = *database.Session();
    database.SetDirectory(folder.toStdString());
    session.SetSessionType(ostrim::stLocal);
    session.SetPrivateDir(GetTempFolder().toStdString());
    session.AddPassword(FirstTablePassword());
    // The window is optional: with null the session is still set up fully and only the grid mode
    // is left alone.
    if (window) window->SetGridMode(false);
}

void SetupRemoteSession(ostrim::TOSTRIMDatabase& database, const TRemoteSetup& setup,
                        TMainWindowPort* window) {
    CloseSession(database);
    ostrim::TOSTRIMSession& session = *database.Session();
    session.SetSessionType(ostrim::stRemote);
    session.SetRemoteType(setup.RemoteType);
    session.SetRemoteHost(setup.HostName.toStdString());
    session.SetRemoteAddress(setup.IPAddress.toStdString());
    session.SetRemotePort(setup.Port);
    session.SetRemoteUser(setup.UserName.toStdString());
    session.SetRemotePassword(setup.Password.toStdString());
    session.SetPrivateDir(GetTempFolder().toStdString());
    session.SetRemoteTrace(setup.RemoteTrace);
    // A remote database is chosen by its name on the server, so no directory is set here.
    database.SetRemoteDatabase(setup.DBName.toStdString());
    session.AddPassword(FirstTablePassword());
    if (window) window->SetGridMode(setup.GridMode);
}

bool CheckTableFiles(const QString& folder) {
    QString withSeparator = folder;
    // Both lookups and the message use the folder with exactly one added separator: "/kb" becomes
    // "/kb/", while "/kb/" stays.
    if (!withSeparator.endsWith('/')) withSeparator += '/';
    FileSystem* files = Services().Files;
    for (const char* name : TableFileNames) {
        // Without a file service the plain existence test applies, and letter case then follows
        // the file system.
        const bool present = files ? !files->FindFile(withSeparator, name).isEmpty()
                                   : QFileInfo::exists(withSeparator + name);
        if (!present) {
            // Both values go into one arg call, so a "%2" inside the folder name is not taken for
            // the file's place.
            ShowInfo(QString(kMissingFileText).arg(withSeparator, QString(name)));
            return false;
        }
    }
    return true;
}

bool IsCurrentVersion(uint16_t major, uint16_t minor) {
    return major > 2 || minor >= 2;
}

}  // namespace noteweald
