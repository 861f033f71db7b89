// Where the program keeps its settings (the registry of the old platform): one INI file in
// the program, memory in the tests. Keys are paths of groups below the program's own key
// "Software\Tarnholt\Noteweald", e.g. "2.2/Messages/221" for the value "221" of the key
// "Software\Tarnholt\Noteweald\2.2\Messages".
//
// Thread contract: main thread only.
#pragma once

#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

namespace noteweald {

class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    // None when the value is not stored.
    virtual std::optional<QVariant> Value(const QString& key) const = 0;
    virtual void SetValue(const QString& key, const QVariant& value) = 0;
    virtual void Remove(const QString& key) = 0;
    // Written out now (the program also writes at exit); false when the file cannot be.
    virtual bool Sync() { return true; }

    QString Text(const QString& key) const {
        const std::optional<QVariant> v = Value(key);
        return v ? v->toString() : QString();
    }
};

// The settings key of a value under a registry key path of the old platform: "\" and "/"
// separate, a leading "Software\Tarnholt\Noteweald" is the store's own root and dropped.
QString SettingsKey(const QString& registryKey, const QString& valueName);

// An INI file through QSettings.
class TIniSettingsStore final : public SettingsStore {
  public:
    explicit TIniSettingsStore(const QString& fileName);
    std::optional<QVariant> Value(const QString& key) const override;
    void SetValue(const QString& key, const QVariant& value) override;
    void Remove(const QString& key) override;
    bool Sync() override;
    QString FileName() const { return settings_.fileName(); }

  private:
    QSettings settings_;
};

class TMemorySettingsStore final : public SettingsStore {
  public:
    std::optional<QVariant> Value(const QString& key) const override;
    void SetValue(const QString& key, const QVariant& value) override { values_[key] = value; }
    void Remove(const QString& key) override { values_.remove(key); }
    const QMap<QString, QVariant>& Values() const noexcept { return values_; }

  private:
    QMap<QString, QVariant> values_;
};

}  // namespace noteweald
