/*
 * Looks up files without regard to case, even where the file system tells cases apart, and makes
 * the temporary folder on demand.
 */
#include "file_system.h"

#include <QDir>
#include <QFileInfo>

namespace noteweald {

QString TLocalFileSystem::FindFile(const QString& folder, const QString& name) const {
    const QDir dir(folder);
    if (name.isEmpty() || name.contains('/')) return {};
    const QFileInfo exact(dir.filePath(name));
    // An exact match wins at once, even beside other spellings.
    if (exact.exists() && exact.isFile()) return exact.filePath();
    QString found;
    const QStringList entries = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) != 0) continue;
        // A second match makes the name ambiguous: with Info.dat and INFO.DAT present, info.dat
        // finds nothing.
        if (!found.isEmpty()) return {};
        found = dir.filePath(entry);
    }
    return found;
}

QString TLocalFileSystem::PrivateTempFolder() {
    if (!temp_) {
        // QTemporaryDir makes its folder with mode 0700 and a name nobody can guess.
        temp_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/noteweald-XXXXXX");
    }
    return temp_->isValid() ? temp_->path() : QString();
}

}  // namespace noteweald
