/*
 * Takes a database from a session and gives it back around the work of a dataset, with the bits of
 * dbFlags_ as the only record of why it is held. SetDBFlag is where database_ changes: the first
 * bit set runs ReconnectDatabase, OpenDatabase and the registration, and the last bit cleared
 * undoes the hold. InternalOpen and InternalClose bracket the base class's cursor work with
 * dbfOpened, on failure as well. The names can only change while nothing is held, since they
 * decide which session and database the next first flag finds.
 */
#include "ostrim_db_dataset.h"

#include <algorithm>

#include "db_messages.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "path_utils.h"

namespace ostrim {

TOSTRIMDBDataSet::TOSTRIMDBDataSet(TComponent* owner) : TOSTRIMDataSet(owner) {
    // A dataset made beside an automatically named session uses it.
    if (TOSTRIMSession* s = TOSTRIMSession::AutoSessionOf(owner)) sessionName_ = s->SessionName();
}

TOSTRIMDBDataSet::~TOSTRIMDBDataSet() {
    CloseForDestruction();
    // Whatever still holds the database (a maintenance step that failed badly) lets go.
    for (int flag = 15; flag >= 0; --flag) {
        try {
            // In a destructor the call binds to this class's version, so a derived class must free
            // what depends on the database in its own destructor.
            SetDBFlag(flag, false);
        } catch (...) {
            // A destructor has nowhere to report to.
        }
    }
}

void TOSTRIMDBDataSet::SetDatabaseName(std::string_view name) {
    std::string normalised = NormalizePathSeparators(name);
    if (normalised == databaseName_) return;
    CheckInactive();
    // A closed dataset can still hold its database through another flag, such as dbfMaintenance,
    // so CheckInactive alone is not enough.
    if (database_) DatabaseError(msg::DatabaseOpen);
    databaseName_ = std::move(normalised);
    DataEvent(dePropertyChange);
}

void TOSTRIMDBDataSet::SetSessionName(std::string_view name) {
    if (name == sessionName_) return;
    CheckInactive();
    sessionName_ = name;
    DataEvent(dePropertyChange);
}

TOSTRIMSession& TOSTRIMDBDataSet::DBSession() const {
    TOSTRIMSession* s = Sessions().FindSession(sessionName_);
    if (!s) DatabaseError(msg::SessionNameInvalid, sessionName_);
    return *s;
}

TDataDirectory* TOSTRIMDBDataSet::DBHandle() const noexcept {
    return database_ ? database_->Handle() : nullptr;
}

void TOSTRIMDBDataSet::ReconnectDatabase() {
    if (databaseName_.empty() || sessionName_.empty()) return;
    TOSTRIMSession* named = Sessions().FindSession(sessionName_);
    TOSTRIMSession* def = Sessions().DefaultSession();
    if (!named || named == def || named->FindDatabaseForOwner(databaseName_, Owner())) return;
    TOSTRIMDatabase* stray = def->FindDatabase(databaseName_);
    if (!stray || stray->Temporary()) return;
    stray->Reconnect();
}

void TOSTRIMDBDataSet::OpenDatabase() {
    TOSTRIMSession& session = DBSession();
    database_ = &session.OpenDatabase(databaseName_, Owner());
}

void TOSTRIMDBDataSet::SetDBFlag(int flag, bool value) {
    if (flag < 0 || flag > 15) return;
    const uint16_t bit = uint16_t(1u << flag);
    if (value) {
        if (dbFlags_ & bit) return;
        if (dbFlags_ == 0) {
            ReconnectDatabase();
            OpenDatabase();
            database_->RegisterDataSet(this);
        }
        // Set last, so a database that fails to open leaves the flag clear.
        dbFlags_ |= bit;
        return;
    }
    if (!(dbFlags_ & bit)) return;
    dbFlags_ &= uint16_t(~bit);
    // With flags 0 and 3 set the bits are 9; clearing flag 0 leaves 8, so the database stays.
    if (dbFlags_ != 0 || !database_) return;
    TOSTRIMDatabase* db = database_;
    database_ = nullptr;
    db->UnregisterDataSet(this);
    if (TOSTRIMSession* s = db->Session()) s->CloseDatabase(db);
}

void TOSTRIMDBDataSet::InternalOpen() {
    SetDBFlag(dbfOpened, true);
    try {
        TOSTRIMDataSet::InternalOpen();
    } catch (...) {
        // The cursor may be half made: close what there is, then give the database back.
        try {
            if (IsCursorOpen()) TOSTRIMDataSet::InternalClose();
        } catch (...) {
        }
        SetDBFlag(dbfOpened, false);
        // The inner handler has ended by now, so this passes on the error of the open, not one
        // from the clean-up.
        throw;
    }
}

void TOSTRIMDBDataSet::InternalClose() {
    try {
        TOSTRIMDataSet::InternalClose();
    } catch (...) {
        SetDBFlag(dbfOpened, false);
        throw;
    }
    SetDBFlag(dbfOpened, false);
}

TDBFlagGuard::~TDBFlagGuard() {
    try {
        ds_.SetDBFlag(flag_, false);
    } catch (...) {
        HandleApplicationException();
    }
}

}  // namespace ostrim
