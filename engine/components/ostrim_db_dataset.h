// A cursor dataset bound to a database by session and database names. Each reason the
// dataset holds its database is a flag (0 the open cursor, 3 maintenance, 4 the field
// definitions of a closed table, 5 its index definitions): the first flag set takes the
// database from the session and registers the dataset with it, the last flag cleared
// gives it back. A failed open clears flag 0 on every path, so a temporary database is
// never left behind.
//
// Thread contract: main thread only, serialised by the session lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrim_dataset.h"

namespace ostrim {

class TOSTRIMDatabase;
class TOSTRIMSession;

class TOSTRIMDBDataSet : public TOSTRIMDataSet {
  public:
    enum TDBFlag : int { dbfOpened = 0, dbfMaintenance = 3, dbfFieldDefs = 4, dbfIndexDefs = 5 };

    explicit TOSTRIMDBDataSet(TComponent* owner);
    ~TOSTRIMDBDataSet() override;

    const std::string& DatabaseName() const noexcept { return databaseName_; }
    virtual void SetDatabaseName(std::string_view name);
    const std::string& SessionName() const noexcept { return sessionName_; }
    void SetSessionName(std::string_view name);
    // The database held while a flag is set; none otherwise.
    TOSTRIMDatabase* Database() const noexcept { return database_; }
    TDataDirectory* DBHandle() const noexcept;
    // The session the names give ("Session name %s is not valid." when none).
    TOSTRIMSession& DBSession() const;
    bool DBFlag(int flag) const noexcept {
        return flag >= 0 && flag < 16 && (dbFlags_ >> flag) & 1;
    }
    virtual void SetDBFlag(int flag, bool value);
    void Disconnect() override { Close(); }

  protected:
    void InternalOpen() override;
    void InternalClose() override;
    void OpenDatabase();
    // A database component bound to the default session while the forms loaded moves to
    // the session its own SessionName names.
    void ReconnectDatabase();

  private:
    std::string databaseName_;
    std::string sessionName_;
    TOSTRIMDatabase* database_ = nullptr;
    uint16_t dbFlags_ = 0;
};

// Sets a DB flag for the length of a step; clearing it never throws out of the destructor.
class TDBFlagGuard {
  public:
    TDBFlagGuard(TOSTRIMDBDataSet& ds, int flag) : ds_(ds), flag_(flag) {
        ds_.SetDBFlag(flag_, true);
    }
    ~TDBFlagGuard();
    TDBFlagGuard(const TDBFlagGuard&) = delete;
    TDBFlagGuard& operator=(const TDBFlagGuard&) = delete;

  private:
    TOSTRIMDBDataSet& ds_;
    int flag_;
};

}  // namespace ostrim
