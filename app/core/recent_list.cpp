/*
 * Keeps the recently used folders in memory and moves them to and from the settings, next to the
 * last folder and the last server. A list is loaded, changed and then saved explicitly; Add and
 * Remove alone do not touch the settings. Without a settings store, Load gives an empty list and
 * Save does nothing.
 */
#include "recent_list.h"

#include <QDir>

#include "app_routines.h"
#include "app_services.h"
#include "settings_store.h"

namespace noteweald {

namespace {

// Used for comparing only: "/kb/One/" and "/kb/One" both become "/kb/One", while the list keeps
// the spelling it was given.
QString Comparable(const QString& folder) {
    return QDir::cleanPath(QDir::fromNativeSeparators(folder));
}

QString WithTrailingSeparator(const QString& folder) {
    // An empty folder becomes "/", so HasLastOpenFile has to test the stored text and not the
    // result of ReadLastOpenFile.
    return folder.endsWith('/') ? folder : folder + '/';
}

}  // namespace

TRecentList TRecentList::Load() {
    TRecentList list;
    if (SettingsStore* settings = Services().Settings) {
        if (const std::optional<QVariant> v = settings->Value(kRecentListKey)) {
            for (const QString& item : v->toStringList()) {
                // Stored lists are filtered as well: empty items and later spellings of a listed
                // folder are dropped before the list is cut to size.
                if (!item.isEmpty() && !list.Contains(item)) list.items_.append(item);
            }
        }
    }
    while (list.items_.size() > kRecentListSize) list.items_.removeFirst();
    return list;
}

void TRecentList::Save() const {
    if (SettingsStore* settings = Services().Settings) settings->SetValue(kRecentListKey, items_);
}

int TRecentList::IndexOf(const QString& folder) const {
    const QString wanted = Comparable(folder);
    for (qsizetype i = 0; i < items_.size(); ++i) {
        if (Comparable(items_[i]) == wanted) return int(i);
    }
    return -1;
}

void TRecentList::Add(const QString& folder) {
    // A folder already listed keeps its place; adding it again does not move it to the end.
    if (folder.isEmpty() || Contains(folder)) return;
    items_.append(folder);
    while (items_.size() > kRecentListSize) items_.removeFirst();
}

void TRecentList::Remove(const QString& folder) {
    // The index is looked up again after each removal, since the later items have moved down by
    // one.
    for (int i = IndexOf(folder); i >= 0; i = IndexOf(folder)) items_.removeAt(i);
}

QString ReadLastOpenFile() {
    return WithTrailingSeparator(ReadUserRegString(kMainWindowKey, "LastOpenFile"));
}

bool HasLastOpenFile() {
    return !ReadUserRegString(kMainWindowKey, "LastOpenFile").isEmpty();
}

void WriteLastOpenFile(const QString& folder) {
    WriteUserRegString(kMainWindowKey, "LastOpenFile", folder);
}

QString ReadLastConnectedServer() {
    return ReadUserRegString(kMainWindowKey, "LastConnectedServer");
}

void WriteLastConnectedServer(const QString& id) {
    WriteUserRegString(kMainWindowKey, "LastConnectedServer", id);
}

}  // namespace noteweald
