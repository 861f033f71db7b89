/*
 * Turns registry-style paths into group paths and keeps values under them, either in an INI file
 * through QSettings or in a map in memory. Both stores report a missing value as none, so callers
 * can tell it from a stored empty one.
 */
#include "settings_store.h"

#include <QStringList>

namespace noteweald {

QString SettingsKey(const QString& registryKey, const QString& valueName) {
    QString path = registryKey;
    path.replace('\\', '/');
    QStringList parts = path.split('/', Qt::SkipEmptyParts);
    static const QStringList root = {"software", "tarnholt", "noteweald"};
    // The size is tested before parts[i] is read. "Software\Tarnholt" has only two parts and
    // therefore stays whole.
    if (parts.size() >= root.size()) {
        bool rooted = true;
        // Only the path's side is lowered, so the names in root must be written in lower case.
        for (qsizetype i = 0; i < root.size(); ++i) rooted &= parts[i].toLower() == root[i];
        if (rooted) parts.erase(parts.begin(), parts.begin() + root.size());
    }
    if (!valueName.isEmpty()) parts.append(valueName);
    return parts.join('/');
}

TIniSettingsStore::TIniSettingsStore(const QString& fileName)
    : settings_(fileName, QSettings::IniFormat) {}

std::optional<QVariant> TIniSettingsStore::Value(const QString& key) const {
    if (!settings_.contains(key)) return std::nullopt;
    return settings_.value(key);
}

void TIniSettingsStore::SetValue(const QString& key, const QVariant& value) {
    settings_.setValue(key, value);
}

void TIniSettingsStore::Remove(const QString& key) {
    settings_.remove(key);
}

bool TIniSettingsStore::Sync() {
    settings_.sync();
    return settings_.status() == QSettings::NoError;
}

std::optional<QVariant> TMemorySettingsStore::Value(const QString& key) const {
    const auto it = values_.constFind(key);
    if (it == values_.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace noteweald
