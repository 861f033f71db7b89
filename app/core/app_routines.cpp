/*
 * Gives windows and data modules plain functions over the ports held in Services(). Ports are
 * looked up anew on each call, and a null one is dealt with on the spot: by a neutral result, a
 * failure value or, in WriteRegistryValue, an exception. File operations go from
 * ShellFileOperation through ExpandSource, which turns the source into a list, on to CopyFiles, a
 * rename or the trash, and end in at most one message. The one state kept here is the folder
 * chosen last, which BrowseForFolder sets and SelectedFolder hands out.
 */
#include "app_routines.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "app_errors.h"
#include "app_services.h"
#include "clock.h"
#include "file_system.h"
#include "settings_store.h"
#include "shell.h"
#include "text_routines.h"
#include "ui_port.h"

namespace noteweald {
namespace {

int ShowMessage(const QString& text, TMsgDlgType type, int number) {
    UiPort* ui = Services().Ui;
    // Without a user interface the message is dropped and counts as confirmed, so callers need no
    // check of their own.
    return ui ? ui->Message(text, type, mbOKOnly, number) : mrOk;
}

// An empty folder stays empty. With a slash added it would become "/", and callers could no longer
// tell "no folder" from the root.
QString FolderWithSlash(QString folder) {
    if (!folder.isEmpty() && !folder.endsWith('/')) folder += '/';
    return folder;
}

// The configured path wins. The fallback is worked out from the running program: "/usr/bin" gives
// "/usr/share/noteweald/". cleanPath resolves the ".." and leaves no trailing slash, which
// FolderWithSlash then adds.
QString InstallData() {
    const TAppPaths& paths = Services().Paths;
    if (!paths.InstallData.isEmpty()) return paths.InstallData;
    return FolderWithSlash(
        QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/noteweald"));
}

// Going through the Clock port lets a caller such as a test fix the time that trace lines carry.
QDateTime Now() {
    Clock* clock = Services().Time;
    return clock ? clock->Now() : QDateTime::currentDateTime();
}

// The files a source names: one file, or a folder's files by a mask in its last part.
QStringList ExpandSource(const QString& source) {
    const QFileInfo info(source);
    const QString name = info.fileName();
    if (!name.contains('*') && !name.contains('?')) {
        return info.exists() ? QStringList{info.absoluteFilePath()} : QStringList{};
    }
    const QDir dir = info.dir();
    QStringList out;
    // QDir matches name filters without regard to case unless told otherwise, so "*.DAT" also
    // finds "user.dat". Sorting by name gives a fixed order of processing.
    for (const QString& entry : dir.entryList({name}, QDir::Files | QDir::Hidden, QDir::Name)) {
        out << dir.filePath(entry);
    }
    return out;
}

enum class TCopyResult { Done, Failed, Aborted };

// Copies the files one after the other and stops at the first failure or abort. Files finished
// before that stay copied, and with removeSources their sources are already gone; the file in
// progress keeps its source.
TCopyResult CopyFiles(const QStringList& files, const QString& target, const QString& title,
                      bool removeSources) {
    const bool intoFolder = QFileInfo(target).isDir();
    // Several files cannot share one target name, so anything but a single file needs an existing
    // folder. This return comes before any progress step is sent.
    if (!intoFolder && files.size() != 1) return TCopyResult::Failed;
    qint64 total = 0;
    // Sizes are added up beforehand because progress runs over the whole job, not per file: files
    // of 3000 and 1000 bytes end at 4000 of 4000.
    for (const QString& f : files) total += QFileInfo(f).size();
    UiPort* ui = Services().Ui;
    qint64 done = 0;
    TCopyResult result = TCopyResult::Done;
    for (const QString& from : files) {
        const QString to = intoFolder ? QDir(target).filePath(QFileInfo(from).fileName()) : target;
        // A file copied onto itself must be skipped before the opens below, since Truncate would
        // empty the source. The skip also keeps a source that would otherwise be removed.
        if (QFileInfo(from).absoluteFilePath() == QFileInfo(to).absoluteFilePath()) continue;
        QFile in(from);
        QFile out(to);
        if (!in.open(QIODevice::ReadOnly) ||
            !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            result = TCopyResult::Failed;
            break;
        }
        QByteArray block;
        // Blocks of 1 MiB bound the memory used and set how often the user can stop: Progress is
        // asked after each block, and false from it aborts the copy.
        while (!(block = in.read(1 << 20)).isEmpty()) {
            if (out.write(block) != block.size()) {
                result = TCopyResult::Failed;
                break;
            }
            done += block.size();
            if (ui && !ui->Progress(title, done, total)) {
                result = TCopyResult::Aborted;
                break;
            }
        }
        // Closing flushes buffered data, so a write error, such as a full disk, may show only now.
        // That is why error() is read after the close and before the source may be removed.
        out.close();
        if (result != TCopyResult::Done || out.error() != QFileDevice::NoError) {
            // A copy cut short is no copy.
            QFile::remove(to);
            if (result == TCopyResult::Done) result = TCopyResult::Failed;
            break;
        }
        if (removeSources) in.remove();
    }
    // Sent after success, failure and abort alike, so that a progress display ends with a step of
    // 0 of 0.
    if (ui) ui->Progress(title, 0, 0);
    return result;
}

}  // namespace

void ShowError(const QString& text, int number) {
    ShowMessage(text, mtError, number);
}
void ShowInfo(const QString& text, int number) {
    ShowMessage(text, mtInformation, number);
}

QString GetAppPath() {
    const QString install = InstallData();
    if (SettingsStore* settings = Services().Settings) {
        // Only an empty setting is filled. A different stored path is neither overwritten nor
        // used, as the result comes from InstallData() in both cases.
        if (settings->Text("2.2/frmMain/AppPath").isEmpty()) {
            settings->SetValue("2.2/frmMain/AppPath", install);
        }
    }
    return install;
}

QString GetHelpFileName() {
    return GetAppPath() + "help/index.html";
}

QString GetHelpPage(int helpContext) {
    // Zero and negative numbers mean that there is no page. Otherwise the number is the file name:
    // 132 looks for "help/132.html".
    if (helpContext <= 0) return {};
    const QString page = GetAppPath() + QStringLiteral("help/%1.html").arg(helpContext);
    return QFileInfo::exists(page) ? page : QString();
}

QString GetPrintTemplateFolder() {
    return Services().Paths.UserData + "PrintTemplate/";
}
QString GetDefaultPrintTemplateFolder() {
    return GetAppPath() + "PrintTemplate/";
}
QString GetLayoutFolder() {
    return Services().Paths.UserData + "layout/";
}

QString GetTempFolder() {
    FileSystem* files = Services().Files;
    return files ? FolderWithSlash(files->PrivateTempFolder()) : QString();
}

QString GetProgramFile(const QString& fileName) {
    // The order matters: a user's copy hides the installed file. When neither exists the user path
    // is returned, so a caller that creates the file writes to the writable side.
    const QString user = Services().Paths.UserData + fileName;
    if (QFileInfo::exists(user)) return user;
    const QString installed = GetAppPath() + fileName;
    return QFileInfo::exists(installed) ? installed : user;
}

void WriteRegistryString(const QString& key, const QString& valueName, const QString& text) {
    // Without a settings store the text is silently dropped, unlike in WriteRegistryValue, which
    // raises.
    if (SettingsStore* settings = Services().Settings) {
        settings->SetValue(SettingsKey(key, valueName), text);
    }
}

void WriteRegistryValue(const QString& key, const QString& valueName, int kind,
                        const QVariant& value) {
    SettingsStore* settings = Services().Settings;
    if (!settings) throw std::runtime_error("The settings cannot be written.");
    const QString k = SettingsKey(key, valueName);
    // Kind 0 takes the kind from the type now stored: bytes give 4, integers 3, everything else 1.
    // Writing "13" over a stored integer 12 therefore stores the integer 13, not a text.
    if (kind == 0) {
        const std::optional<QVariant> stored = settings->Value(k);
        if (!stored) throw std::runtime_error("The settings value has no kind to keep.");
        const int type = stored->typeId();
        kind = type == QMetaType::QByteArray                             ? 4
               : (type == QMetaType::Int || type == QMetaType::LongLong) ? 3
                                                                         : 1;
    }
    switch (kind) {
        case 1:
        case 2:
            settings->SetValue(k, value.toString());
            break;
        case 3:
            settings->SetValue(k, value.toInt());
            break;
        case 4:
            // Binary goes through text, so the bytes stored are the UTF-8 form of the value.
            settings->SetValue(k, value.toString().toUtf8());
            break;
        default:
            throw std::runtime_error("The settings value kind is not known.");
    }
}

void ReadRegistryValue(const QString& key, const QString& valueName, QVariant& value) {
    if (SettingsStore* settings = Services().Settings) {
        if (std::optional<QVariant> stored = settings->Value(SettingsKey(key, valueName))) {
            value = *stored;
        }
    }
}

QString ReadUserRegString(const QString& key, const QString& valueName) {
    SettingsStore* settings = Services().Settings;
    return settings ? settings->Text(SettingsKey(key, valueName)) : QString();
}

void WriteUserRegString(const QString& key, const QString& valueName, const QString& text) {
    WriteRegistryString(key, valueName, text);
}

bool IsComServerInstalled() {
    SettingsStore* settings = Services().Settings;
    if (!settings) return false;
    const std::optional<QVariant> on = settings->Value("2.2/WebCapture/ListenerEnabled");
    // A setting that was never stored counts as off.
    return on && on->toBool();
}

bool ShellOpen(const QString& fileOrAddress) {
    Shell* shell = Services().Desktop;
    if (shell && shell->Open(fileOrAddress)) return true;
    ShowError(QStringLiteral("Can't open file \"%1\".").arg(fileOrAddress));
    return false;
}

bool RunAndWait(const QString& program, const QStringList& arguments, int& exitCode) {
    Shell* shell = Services().Desktop;
    if (!shell) {
        exitCode = 1;
        return false;
    }
    UiPort* ui = Services().Ui;
    if (ui) ui->SetBusy(true);
    bool ok = false;
    try {
        ok = shell->RunAndWait(program, arguments, exitCode);
    } catch (...) {
        // The busy state must be taken back on the exception path too, or the windows would go on
        // refusing input. The exception itself passes on to the caller.
        if (ui) ui->SetBusy(false);
        throw;
    }
    if (ui) ui->SetBusy(false);
    return ok;
}

bool ShellFileOperation(const QString& source, const QString& target, const QString& title,
                        int kind) {
    const QStringList files = ExpandSource(source);
    // Starting from Failed makes a source that matches no file end in the error message below.
    TCopyResult result = TCopyResult::Failed;
    if (!files.isEmpty()) {
        switch (kind) {
            case 0:
                result = CopyFiles(files, target, title, false);
                break;
            case 1: {
                result = TCopyResult::Done;
                for (const QString& f : files) {
                    // One failure does not stop the loop: the remaining files still go to the
                    // trash, and the whole operation reports Failed.
                    if (!QFile::moveToTrash(f)) result = TCopyResult::Failed;
                }
                break;
            }
            case 2: {
                result = TCopyResult::Done;
                const bool intoFolder = QFileInfo(target).isDir();
                for (const QString& f : files) {
                    const QString to =
                        intoFolder ? QDir(target).filePath(QFileInfo(f).fileName()) : target;
                    // QFile::rename refuses a target that already exists. CopyFiles then takes
                    // over, replaces the target and removes the source once the copy is complete.
                    if (!QFile::rename(f, to)) {
                        result = CopyFiles({f}, to, title, true);
                        if (result != TCopyResult::Done) break;
                    }
                }
                break;
            }
            default:
                // Renaming takes exactly one file and does not replace an existing target.
                result = files.size() == 1 && QFile::rename(files.front(), target)
                             ? TCopyResult::Done
                             : TCopyResult::Failed;
        }
    }
    if (result == TCopyResult::Aborted) ShowError("Operation Aborted.");
    if (result == TCopyResult::Failed) ShowError("Error processing request.");
    return result == TCopyResult::Done;
}

QDateTime GetFileDateTime(const QString& fileName) {
    const QFileInfo info(fileName);
    if (!info.exists() || !info.isFile()) return {};
    QDateTime t = info.lastModified().toLocalTime();
    QTime time = t.time();
    // Integer division drops the odd second, so 37 becomes 36, and the new QTime has no
    // milliseconds. Times to be compared should both come from here.
    t.setTime(QTime(time.hour(), time.minute(), time.second() / 2 * 2));
    return t;
}

void ListFiles(const QString& folder, QStringList& list, bool withSubFolders,
               const QString& extension, bool namesOnly) {
    const QString base = FolderWithSlash(folder);
    const QDir dir(base);
    // Both ".nwq" and "nwq" are accepted, because suffix() returns the extension without its dot.
    const QString wanted = extension.startsWith('.') ? extension.mid(1) : extension;
    const QFileInfoList entries = dir.entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
    // Two passes over one listing put a folder's own files ahead of everything from its
    // sub-folders. The results are added to the list, which is never cleared here.
    for (const QFileInfo& e : entries) {
        if (e.isDir()) continue;
        if (!wanted.isEmpty() && e.suffix().compare(wanted, Qt::CaseInsensitive) != 0) continue;
        list << (namesOnly ? FileNameWithoutExt(e.fileName()) : base + e.fileName());
    }
    if (!withSubFolders) return;
    for (const QFileInfo& e : entries) {
        // Linked folders are not entered, as a link to a parent folder would make the recursion go
        // round in circles.
        if (e.isDir() && !e.isSymLink()) {
            ListFiles(base + e.fileName(), list, true, extension, namesOnly);
        }
    }
}

QString& SelectedFolder() {
    // One value for the whole program, handed out by reference: callers can set it, and the next
    // accepted choice replaces it.
    static QString folder;
    return folder;
}

bool BrowseForFolder(const QString& title, const QString& startFolder) {
    UiPort* ui = Services().Ui;
    if (!ui) return false;
    const std::optional<QString> chosen = ui->ChooseFolder(title, startFolder);
    // Cancelling leaves the earlier SelectedFolder() untouched.
    if (!chosen || chosen->isEmpty()) return false;
    SelectedFolder() = FolderWithSlash(*chosen);
    return true;
}

int SendMapiMail(const QString& subject, const QString& body, const QString& attachment) {
    Shell* shell = Services().Desktop;
    const int code = shell ? shell->Mail(subject, body, attachment) : 1;
    // Code 1, no mail possible, is returned without a message, so the caller has to tell the user
    // if that matters.
    if (code > 1) ShowError(QStringLiteral("Error sending mail (%1).").arg(code));
    return code;
}

void AppendTraceLine(const QString& message, const QString& fileName) {
    const QString folder = Services().Paths.State;
    if (folder.isEmpty() || !QDir().mkpath(folder)) return;
    // Only the last part of the name is used, so "../../escape.log" still lands in the state
    // folder.
    QFile file(folder + QFileInfo(fileName).fileName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write((Now().toString("yyyy-MM-dd hh:mm:ss") + " > " + message + "\r\n").toUtf8());
}

}  // namespace noteweald
