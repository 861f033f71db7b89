/*
 * Looks each password up in the settings at every call, so a changed setting counts from the next
 * call on; without a store or a stored value the built-in default is returned.
 */
#include "table_passwords.h"

#include "app_services.h"
#include "settings_store.h"

namespace noteweald {
namespace {

std::string Setting(const char* key, const char* fallback) {
    if (SettingsStore* settings = Services().Settings) {
        if (std::optional<QVariant> v = settings->Value(key)) return v->toString().toStdString();
    }
    return fallback;
}

}  // namespace

std::string FirstTablePassword() {
    return Setting(kFirstTablePasswordKey, "plumbo");
}
std::string SecondTablePassword() {
    return Setting(kSecondTablePasswordKey, "8tv]'hsqa517n2x");
}

}  // namespace noteweald
