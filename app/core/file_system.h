// The file system as a port: finding a file in a folder the way the engine finds table
// files (the exact name first, else the one name that differs only in case), and the
// program's private temporary folder.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace noteweald {

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // The path of the file, empty when none or more than one name matches without regard
    // to case.
    virtual QString FindFile(const QString& folder, const QString& name) const = 0;
    // One folder per run, mode 0700, made on first use and removed with the file system
    // object (at exit); empty when it cannot be made.
    virtual QString PrivateTempFolder() = 0;
};

class TLocalFileSystem final : public FileSystem {
  public:
    QString FindFile(const QString& folder, const QString& name) const override;
    QString PrivateTempFolder() override;

  private:
    std::unique_ptr<QTemporaryDir> temp_;
};

}  // namespace noteweald
