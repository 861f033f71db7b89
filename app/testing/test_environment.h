// The environment every test program of the program sets before Qt starts: the settings,
// data and state folders of the XDG base directories point into one private folder of the
// run, so that no test reads or writes the user's own files.
#pragma once

#include <QByteArray>
#include <QTemporaryDir>
#include <QtGlobal>

namespace noteweald::testing {

class TTestEnvironment {
  public:
    TTestEnvironment() {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                 "XDG_CACHE_HOME"}) {
            const QByteArray path = (home_.path() + "/" + name).toLocal8Bit();
            qputenv(name, path);
        }
    }
    QString Path() const { return home_.path(); }

  private:
    QTemporaryDir home_;
};

}  // namespace noteweald::testing
