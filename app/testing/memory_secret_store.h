// The tests' secret store: secrets in memory, every call recorded; Available false makes
// it behave as a desktop without a running secret store.
#pragma once

#include <QMap>
#include <QString>
#include <optional>

#include "secret_store.h"

namespace noteweald::testing {

class TMemorySecretStore final : public SecretStore {
  public:
    bool Write(const QString& key, const QString& secret) override {
        ++Writes;
        if (!Available) return false;
        Secrets[key] = secret;
        return true;
    }
    std::optional<QString> Read(const QString& key) override {
        ++Reads;
        if (!Available || !Secrets.contains(key)) return std::nullopt;
        return Secrets.value(key);
    }
    bool Remove(const QString& key) override {
        if (!Available) return false;
        Secrets.remove(key);
        return true;
    }

    QMap<QString, QString> Secrets;
    bool Available = true;
    int Writes = 0;
    int Reads = 0;
};

}  // namespace noteweald::testing
