/*
 * Ties a named database component to a session and to the engine directory it opens. Bind resolves
 * sessionName_, moves the component between session lists and checks its name against namesakes;
 * Open calls it, then takes over the directory of a sharing namesake or opens one under the
 * session lock. A non-null handle_ is what connected means, and takenOver_ tells Close whether the
 * directory is its own to close. The setters for names, directory and session need a closed
 * database.
 */
#include "ostrim_database.h"

#include <algorithm>

#include "data_directory.h"
#include "data_session.h"
#include "dataset.h"
#include "db_messages.h"
#include "field_defs.h"
#include "ostrim_session.h"
#include "path_utils.h"

namespace ostrim {

TOSTRIMDatabase::TOSTRIMDatabase(TComponent* owner) : TComponent(owner) {
    // The owner itself is preferred if it is a session, then the owner's automatic session, then
    // the default one.
    TOSTRIMSession* session = dynamic_cast<TOSTRIMSession*>(owner);
    if (!session) session = TOSTRIMSession::AutoSessionOf(owner);
    if (!session) session = Sessions().DefaultSession();
    session_ = session;
    sessionName_ = session->SessionName();
    session->AddDatabase(this);
}

TOSTRIMDatabase::~TOSTRIMDatabase() {
    MarkDestroying();
    // Closing comes before leaving the session, because Close walks the session's database list
    // and needs its engine session. Exceptions stop here, since one leaving a destructor would end
    // the program.
    try {
        Close();
    } catch (...) {
    }
    dataSets_.clear();
    if (session_) {
        session_->RemoveDatabase(this);
        session_->RemoveFreeNotification(this);
    }
}

void TOSTRIMDatabase::CheckClosed() const {
    if (Connected()) DatabaseError(msg::DatabaseOpen);
}

void TOSTRIMDatabase::SetDatabaseName(std::string_view name) {
    const std::string normal = NormalizePathSeparators(name);
    if (normal == databaseName_) return;
    CheckClosed();
    if (!normal.empty() && ContainsPathDelimiter(normal) && !temporary_)
        DatabaseError(msg::DatabaseNameInvalid, normal);
    // Checked before the assignment, so a refused name leaves the old one in place.
    CheckNameAgainstSession(normal);
    databaseName_ = normal;
}

void TOSTRIMDatabase::SetDirectory(std::string_view directory) {
    const std::string normal = NormalizePathSeparators(directory);
    if (normal == directory_) return;
    CheckClosed();
    directory_ = normal;
}

void TOSTRIMDatabase::SetRemoteDatabase(std::string_view name) {
    const std::string normal = TrimPathSeparators(NormalizePathSeparators(name));
    if (normal == remoteDatabase_) return;
    CheckClosed();
    remoteDatabase_ = normal;
}

void TOSTRIMDatabase::SetSessionName(std::string_view name) {
    CheckClosed();
    // The bound session is compared too: Bind(false) keeps the old session when the name is not
    // found, and setting the same name again then retries the lookup.
    if (SameName(name, sessionName_) && session_ && SameName(session_->SessionName(), name)) return;
    sessionName_ = name;
    Bind(false);
}

void TOSTRIMDatabase::Reconnect() {
    CheckClosed();
    Bind(true);
}

void TOSTRIMDatabase::SetKeepConnection(bool on) {
    if (on == keepConnection_) return;
    keepConnection_ = on;
    if (!on && useCount_ == 0) Close();
}

// Two namesakes may coexist only if both have HandleShared. Otherwise a persistent or used
// namesake raises, while an idle temporary one is freed to make room.
void TOSTRIMDatabase::CheckNameAgainstSession(std::string_view name) {
    if (!session_ || name.empty()) return;
    for (int i = 0; i < session_->DatabaseCount(); ++i) {
        TOSTRIMDatabase* other = session_->Databases(i);
        if (other == this || !SameName(other->DatabaseName(), name)) continue;
        if (HandleShared && other->HandleShared) continue;
        if (!other->Temporary() || other->UseCount() > 0)
            DatabaseError(msg::DatabaseNameExists, name);
        TComponent::Free(other);
        // Returns at once, because the freed component takes itself out of the list being walked.
        return;
    }
}

void TOSTRIMDatabase::Bind(bool mustExist) {
    TOSTRIMSession* found = mustExist ? &Sessions().GetSessionByName(sessionName_)
                                      : Sessions().FindSession(sessionName_);
    // With mustExist false an unknown name finds nothing, and the component stays with its present
    // session.
    if (found && found != session_) {
        if (session_) {
            session_->RemoveDatabase(this);
            session_->RemoveFreeNotification(this);
        }
        session_ = found;
        found->AddDatabase(this);
    }
    try {
        CheckNameAgainstSession(databaseName_);
    } catch (...) {
        // The component has already joined the new session, so the clashing name is dropped there
        // before the error goes on.
        databaseName_.clear();
        throw;
    }
    if (mustExist && session_) session_->SetActive(true);
}

void TOSTRIMDatabase::Open() {
    if (Connected()) return;
    if (BeforeConnect) BeforeConnect(*this);
    if (databaseName_.empty() && !temporary_) DatabaseError(msg::DatabaseNameMissing);
    Bind(true);
    if (HandleShared) {
        if (TDataDirectory* shared = session_->FindSharedDirectory(databaseName_, this)) {
            handle_ = shared;
            takenOver_ = true;
            return;
        }
    }
    TSessionLockGuard lock(*session_);
    TDataSession& engine = *session_->EngineSession();
    // A path is not passed as an engine name; the name goes empty and directory_ gives the
    // location.
    const std::string engineName =
        ContainsPathDelimiter(databaseName_) ? std::string() : databaseName_;
    if (session_->SessionType() == stRemote)
        handle_ = &engine.OpenDataDirectory(ShortString(remoteDatabase_), "");
    else
        handle_ = &engine.OpenDataDirectory(engineName, ShortString(directory_));
    takenOver_ = false;
}

void TOSTRIMDatabase::Close() {
    if (!Connected()) return;
    // Datasets disconnect while handle_ is still set, as their cursors depend on the open
    // directory.
    CloseDataSets();
    TDataDirectory* handle = handle_;
    // Cleared before the engine call, so the component counts as closed even if that call fails.
    handle_ = nullptr;
    useCount_ = 0;
    if (takenOver_) {
        takenOver_ = false;
        return;
    }
    // A namesake that took over this engine database keeps using it: it stays open for it.
    if (session_)
        for (int i = 0; i < session_->DatabaseCount(); ++i) {
            TOSTRIMDatabase* other = session_->Databases(i);
            if (other != this && other->takenOver_ && other->handle_ == handle) {
                // Ownership passes to the first namesake found. If A owns the directory and B and
                // C took it over, closing A makes B the owner, closing B makes C the owner, and
                // closing C closes the directory.
                other->takenOver_ = false;
                return;
            }
        }
    if (session_ && session_->EngineSession()) {
        TSessionLockGuard lock(*session_);
        session_->EngineSession()->CloseDataDirectory(handle);
    }
}

void TOSTRIMDatabase::RegisterDataSet(TDataSet* dataSet) {
    if (std::find(dataSets_.begin(), dataSets_.end(), dataSet) == dataSets_.end())
        dataSets_.push_back(dataSet);
}

void TOSTRIMDatabase::UnregisterDataSet(TDataSet* dataSet) noexcept {
    std::erase(dataSets_, dataSet);
}

void TOSTRIMDatabase::CloseDataSets() {
    while (!dataSets_.empty()) {
        TDataSet* last = dataSets_.back();
        // Removed before Disconnect, so the loop advances whether or not the dataset unregisters
        // itself.
        dataSets_.pop_back();
        last->Disconnect();
    }
}

void TOSTRIMDatabase::CheckOpenForTransaction() const {
    if (!Connected()) DatabaseError(msg::DatabaseClosed);
}

bool TOSTRIMDatabase::InTransaction() const noexcept {
    return handle_ && handle_->InTransaction;
}

void TOSTRIMDatabase::StartTransaction() {
    CheckOpenForTransaction();
    if (handle_->InTransaction) DatabaseError(msg::TransactionActive, databaseName_);
    TSessionLockGuard lock(*session_);
    handle_->StartTransaction(false);
}

void TOSTRIMDatabase::Commit(bool forceFlush) {
    CheckOpenForTransaction();
    if (!handle_->InTransaction) DatabaseError(msg::NoTransaction, databaseName_);
    TSessionLockGuard lock(*session_);
    handle_->Commit(true, forceFlush, false);
}

void TOSTRIMDatabase::Rollback() {
    CheckOpenForTransaction();
    if (!handle_->InTransaction) DatabaseError(msg::NoTransaction, databaseName_);
    TSessionLockGuard lock(*session_);
    handle_->Rollback(false);
}

void TOSTRIMDatabase::Notification(TComponent* component, TOperation operation) {
    TComponent::Notification(component, operation);
    if (operation != opRemove || component != session_) return;
    TOSTRIMSession* gone = session_;
    if (gone->IsDefault()) return;
    try {
        // Close still needs session_ for its lock and engine session, so the pointer is replaced
        // only afterwards, by the default session or by null if there is none.
        Close();
    } catch (...) {
    }
    session_ = nullptr;
    TOSTRIMSession* def = Sessions().DefaultSession();
    sessionName_.clear();
    if (def) {
        session_ = def;
        def->AddDatabase(this);
    }
}

}  // namespace ostrim
