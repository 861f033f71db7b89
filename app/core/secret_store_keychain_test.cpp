// The desktop's secret store itself: a secret written, read back and removed through the
// Secret Service. It needs a D-Bus session with a keyring daemon, which its own CTest entry
// starts; elsewhere (no session bus) it is skipped.
#include <gtest/gtest.h>

#include <QUuid>

#include "secret_store.h"

namespace noteweald {
namespace {

TEST(DesktopSecretStore, KeepsGivesBackAndLetsGoOfASecret) {
    if (qEnvironmentVariableIsEmpty("NW_KEYRING_TEST")) {
        GTEST_SKIP() << "runs in its own D-Bus session with a keyring";
    }
    std::unique_ptr<SecretStore> store = MakeDesktopSecretStore();
    ASSERT_NE(store, nullptr);
    const QString key = "DBManagerCS/" + QUuid::createUuid().toString();
    ASSERT_TRUE(store->Write(key, "Sw0rdfish-42"));
    EXPECT_EQ(store->Read(key), QString("Sw0rdfish-42"));
    EXPECT_TRUE(store->Remove(key));
    EXPECT_EQ(store->Read(key), std::nullopt);
    EXPECT_TRUE(store->Remove(key));
}

}  // namespace
}  // namespace noteweald
