// The database component: names one database of a session (a folder, "Memory" or a
// database of the server), opens the engine's database through the session, keeps it while
// datasets use it (for good with KeepConnection), closes its datasets when it closes and
// runs transactions.
//
// Names: both separators are accepted and '/' is the native one; a name is a path when it is
// empty or holds a separator. DatabaseName, Directory and RemoteDatabase are normalised,
// RemoteDatabase also trimmed of separators. A path is never the DatabaseName of a
// persistent component.
//
// Thread contract: main thread only, serialised by the session lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "component.h"

namespace ostrim {

class TDataDirectory;
class TDataSet;
class TOSTRIMSession;

class TOSTRIMDatabase : public TComponent {
  public:
    using TNotifyEvent = std::function<void(TOSTRIMDatabase&)>;

    explicit TOSTRIMDatabase(TComponent* owner);
    ~TOSTRIMDatabase() override;

    static constexpr const char* EngineVersion() noexcept { return "3.27"; }
    bool Connected() const noexcept { return handle_ != nullptr; }
    void SetConnected(bool on) { on ? Open() : Close(); }
    void Open();
    void Close();

    const std::string& DatabaseName() const noexcept { return databaseName_; }
    void SetDatabaseName(std::string_view name);
    const std::string& Directory() const noexcept { return directory_; }
    void SetDirectory(std::string_view directory);
    const std::string& RemoteDatabase() const noexcept { return remoteDatabase_; }
    void SetRemoteDatabase(std::string_view name);
    const std::string& SessionName() const noexcept { return sessionName_; }
    void SetSessionName(std::string_view name);
    // Binds a closed database to the session its SessionName names, which must exist, and
    // activates that session (a database left with the default session moves to its own).
    void Reconnect();
    bool HandleShared = false;
    bool KeepConnection() const noexcept { return keepConnection_; }
    void SetKeepConnection(bool on);
    bool Temporary() const noexcept { return temporary_; }
    void SetTemporary(bool on) noexcept { temporary_ = on; }
    TNotifyEvent BeforeConnect;

    TOSTRIMSession* Session() const noexcept { return session_; }
    TDataDirectory* Handle() const noexcept { return handle_; }
    int UseCount() const noexcept { return useCount_; }
    bool InTransaction() const noexcept;
    virtual void Commit(bool forceFlush);
    virtual void Rollback();
    virtual void StartTransaction();

    // Datasets that use this database, closed last registered first when it closes.
    void RegisterDataSet(TDataSet* dataSet);
    void UnregisterDataSet(TDataSet* dataSet) noexcept;
    void CloseDataSets();
    int DataSetCount() const noexcept { return int(dataSets_.size()); }

  protected:
    void Notification(TComponent* component, TOperation operation) override;

  private:
    friend class TOSTRIMSession;
    void CheckClosed() const;
    void CheckOpenForTransaction() const;
    void Bind(bool mustExist);
    void CheckNameAgainstSession(std::string_view name);

    TOSTRIMSession* session_ = nullptr;
    TDataDirectory* handle_ = nullptr;
    bool takenOver_ = false;
    bool temporary_ = false;
    bool keepConnection_ = true;
    int useCount_ = 0;
    std::string databaseName_;
    std::string directory_;
    std::string remoteDatabase_;
    std::string sessionName_;
    std::vector<TDataSet*> dataSets_;
};

}  // namespace ostrim
