/*
 * Gives the version numbers compiled into the build, but only for the running program's own file,
 * and joins them into one text.
 */
#include "program_version.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <stdexcept>

namespace noteweald {

TFileVersion GetFileVersion(const QString& fileName) {
    const QString program = QCoreApplication::applicationFilePath();
    // Without the isEmpty test, an unknown program path and a missing file would both resolve to
    // an empty string and count as equal.
    if (program.isEmpty() ||
        QFileInfo(fileName).canonicalFilePath() != QFileInfo(program).canonicalFilePath()) {
        throw std::runtime_error("Can't get file version information for " +
                                 fileName.toStdString());
    }
    return {NW_VERSION_MAJOR, NW_VERSION_MINOR, NW_VERSION_RELEASE, NW_VERSION_BUILD};
}

QString GetProgramVersion() {
    const TFileVersion v = GetFileVersion(QCoreApplication::applicationFilePath());
    return QStringLiteral("%1.%2.%3.%4").arg(v.Major).arg(v.Minor).arg(v.Release).arg(v.Build);
}

}  // namespace noteweald
