/*
 * Carries out two command-line modes: one writes values under the program's settings key, the
 * other adds the example knowledge base to the catalog's list. Install checks that the example
 * file exists, then scans the list for its folder and inserts last, so a missing file or a
 * duplicate leaves the list without a new row.
 */
#include "program_modes.h"

#include <QDir>
#include <QFileInfo>
#include <stdexcept>
#include <string>

#include "app_dm.h"
#include "app_routines.h"
#include "example_kb.h"
#include "fields.h"
#include "ostrim_query.h"
#include "table_text.h"

namespace noteweald {
namespace {

std::string Bytes(const QString& text, const char* what) {
    std::string bytes;
    if (!ToTableText(text, bytes)) {
        throw std::runtime_error(
            std::string("The ") + what +
            " holds characters the catalog cannot store: " + text.toStdString());
    }
    return bytes;
}

// The folder as the file system resolves it, or as written when it does not exist.
QString RealFolder(const QString& folder) {
    // canonicalFilePath gives an empty string for a path that does not exist, and two missing
    // folders would then compare equal; cleanPath keeps them apart.
    const QString real = QFileInfo(folder).canonicalFilePath();
    return real.isEmpty() ? QDir::cleanPath(folder) : real;
}

}  // namespace

void UpdateRegistry() {
    const QString folder = GetAppPath();
    const QString key = "\\Software\\Tarnholt\\Noteweald\\";
    WriteRegistryString(key, "AppPath", folder);
    WriteRegistryString(key, "AppVerName", "2.2");
}

bool Install(Tdm& catalog) {
    const QString folder = GetAppPath() + "Example/";
    if (!QFileInfo::exists(folder + kExampleFileName)) {
        throw std::runtime_error("The example knowledge base is not installed: " +
                                 (folder + kExampleFileName).toStdString());
    }
    const QString real = RealFolder(folder);
    ostrim::TOSTRIMTable& listed = catalog.tDBManagerLocal;
    listed.CheckBrowseMode();
    for (listed.First(); !listed.Eof(); listed.Next()) {
        const ostrim::TField& path = listed.FieldByName("Path");
        // Both sides are resolved, so a symbolic link or a trailing slash does not hide a match;
        // rows with a null Path are passed over.
        if (!path.IsNull() && RealFolder(FromTableText(path.AsString())) == real) return false;
    }
    ostrim::TOSTRIMQuery insert(nullptr);
    insert.SetSessionName(catalog.sDM.SessionName());
    insert.SetDatabaseName(catalog.dbDM.DatabaseName());
    insert.SetSQLText(
        "INSERT INTO \"DBManagerLocal\" (Path, StartUp, FileName) VALUES (:Path, true, "
        ":FileName)");
    // The folder is stored as GetAppPath spells it; the resolved form serves the comparison only.
    insert.ParamByName("Path").SetAsString(Bytes(folder, "example's folder"));
    insert.ParamByName("FileName").SetAsString(kExampleFileName);
    insert.ExecSQL();
    return true;
}

}  // namespace noteweald
