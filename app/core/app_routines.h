// The shared routines of the windows and data modules that work through the ports: the
// two message shortcuts, the program's folders, the settings that stand in for the
// registry, the shell, files and mail, and the trace log.
//
// Thread contract: main thread only.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace noteweald {

// ---- messages ----------------------------------------------------------------------------
void ShowError(const QString& text, int number = 0);
void ShowInfo(const QString& text, int number = 0);

// ---- folders -------------------------------------------------------------------------------
// The install data folder, from the program's real location. The setting
// "2.2/frmMain/AppPath" is written when empty and is informative only.
QString GetAppPath();
// The start page of the HTML help.
QString GetHelpFileName();
// The help page of a message number or help context; empty when there is none.
QString GetHelpPage(int helpContext);
// The user's print templates (writable); the defaults lie in the install data.
QString GetPrintTemplateFolder();
QString GetDefaultPrintTemplateFolder();
QString GetLayoutFolder();
// The private temporary folder of this run.
QString GetTempFolder();
// A program file: the user's copy when there is one, else the installed one when there is
// one, else the place in the user's data where a new one goes.
QString GetProgramFile(const QString& fileName);

// ---- settings in place of the registry -----------------------------------------------------
// Value kinds of WriteRegistryValue: 0 the kind already stored, 1 string, 2 expandable
// string, 3 integer, 4 binary (the bytes of the text).
void WriteRegistryString(const QString& key, const QString& valueName, const QString& text);
// Raises std::runtime_error for an unknown kind, or kind 0 with nothing stored.
void WriteRegistryValue(const QString& key, const QString& valueName, int kind,
                        const QVariant& value);
// Leaves value unchanged when nothing is stored.
void ReadRegistryValue(const QString& key, const QString& valueName, QVariant& value);
QString ReadUserRegString(const QString& key, const QString& valueName);
void WriteUserRegString(const QString& key, const QString& valueName, const QString& text);
// The web capture's listener stands in for the capture library's server: installed means
// the setting "2.2/WebCapture/ListenerEnabled" is on.
bool IsComServerInstalled();

// ---- shell, files and processes ------------------------------------------------------------
// False after the error "Can't open file \"%s\"."; the caller's command then ends silently
// (EAbort).
bool ShellOpen(const QString& fileOrAddress);
// Runs the program and waits, the windows painting but taking no input meanwhile.
bool RunAndWait(const QString& program, const QStringList& arguments, int& exitCode);
// Kind 0 copy (a file or a folder's files by a mask such as "dir/*.DAT" into a folder or
// onto a file, with a progress window of the title), 1 delete (to the trash), 2 move, other
// rename. "Error processing request." or "Operation Aborted." and false on failure.
bool ShellFileOperation(const QString& source, const QString& target, const QString& title,
                        int kind);
// The last write time in local time, to 2 seconds; a null QDateTime for a missing file or
// a folder (so two such values compare equal, and unequal to any file's).
QDateTime GetFileDateTime(const QString& fileName);
// Adds the folder's files whose extension (without the dot, no case) is extension, all
// with an empty one; names only: FileNameWithoutExt; with sub-folders depth first.
void ListFiles(const QString& folder, QStringList& list, bool withSubFolders,
               const QString& extension, bool namesOnly);
// The folder chooser; on OK the folder with a trailing '/' in SelectedFolder().
bool BrowseForFolder(const QString& title, const QString& startFolder);
QString& SelectedFolder();
// A mail in the desktop's mail program: 0 handed over, 1 none possible, above 1 shown as
// "Error sending mail (%s)."
int SendMapiMail(const QString& subject, const QString& body, const QString& attachment);
// Appends "<now> > message" CR LF to the trace log of that name in the state folder.
void AppendTraceLine(const QString& message, const QString& fileName);

}  // namespace noteweald
