#include "secret_store.h"

#ifdef NW_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>

#include <QEventLoop>
#endif

namespace noteweald {

#ifdef NW_HAVE_KEYCHAIN
namespace {

constexpr const char* kServiceName = "Noteweald";

// QtKeychain's jobs answer through the event loop; the program's logic wants an answer
// now, so each call runs its job to the end in a local loop. Nothing of the secret is
// logged: a failed job only reports that it failed.
class TKeychainSecretStore final : public SecretStore {
  public:
    bool Write(const QString& key, const QString& secret) override {
        QKeychain::WritePasswordJob job(kServiceName);
        job.setAutoDelete(false);
        job.setKey(key);
        job.setTextData(secret);
        return Run(job) == QKeychain::NoError;
    }
    std::optional<QString> Read(const QString& key) override {
        QKeychain::ReadPasswordJob job(kServiceName);
        job.setAutoDelete(false);
        job.setKey(key);
        if (Run(job) != QKeychain::NoError) return std::nullopt;
        return job.textData();
    }
    bool Remove(const QString& key) override {
        QKeychain::DeletePasswordJob job(kServiceName);
        job.setAutoDelete(false);
        job.setKey(key);
        const QKeychain::Error e = Run(job);
        return e == QKeychain::NoError || e == QKeychain::EntryNotFound;
    }

  private:
    static QKeychain::Error Run(QKeychain::Job& job) {
        QEventLoop loop;
        QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job.start();
        loop.exec();
        return job.error();
    }
};

}  // namespace

std::unique_ptr<SecretStore> MakeDesktopSecretStore() {
    return std::make_unique<TKeychainSecretStore>();
}
#else
std::unique_ptr<SecretStore> MakeDesktopSecretStore() {
    return nullptr;
}
#endif

}  // namespace noteweald
