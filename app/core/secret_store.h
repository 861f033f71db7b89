// Where the program keeps secrets it must remember (a database server's login password):
// the desktop's secret store in the program, memory in the tests. A table of ours holds at
// most a reference to a secret, never the secret itself.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace noteweald {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // False when the secret could not be kept (no store running, the user refused).
    virtual bool Write(const QString& key, const QString& secret) = 0;
    // None when nothing is kept under the key or the store cannot be reached.
    virtual std::optional<QString> Read(const QString& key) = 0;
    // True when nothing is kept under the key afterwards.
    virtual bool Remove(const QString& key) = 0;
};

// The desktop's secret store (the Secret Service through QtKeychain) under the service name
// "Noteweald"; none when the program was built without it.
std::unique_ptr<SecretStore> MakeDesktopSecretStore();

}  // namespace noteweald
