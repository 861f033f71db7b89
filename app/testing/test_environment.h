// The environment every test program of the program sets before Qt starts: the settings,
// data and state folders of the XDG base directories point into one private folder of the
// run, so that no test reads or writes the user's own files.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

namespace noteweald::testing {

class TTestEnvironment {
  public:
    TTestEnvironment() {
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            const QByteArray path = (home_.path() + "/" + name).toLocal8Bit();
            qputenv(name, path);
        }
        // Qt wants its runtime folder private.
        const QString runtime = home_.path() + "/XDG_RUNTIME_DIR";
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    }
    QString Path() const { return home_.path(); }

  private:
    QTemporaryDir home_;
};

}  // namespace noteweald::testing
