#include "data_directory.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "all_steps.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "engine_system.h"
#include "file_list.h"
#include "nw_assert.h"
#include "path_utils.h"
#include "shared_file.h"
#include "string_utils.h"

namespace ostrim {
namespace {

constexpr uint32_t kTempNameCount = 65536;  // N is 16 bits

}  // namespace

TDataDirectory::TDataDirectory(TDataSession& session, std::string_view name,
                               std::string_view directory)
    : Session(session), Name(name), Directory(directory) {}

TDataDirectory::~TDataDirectory() {
    if (!IsRemote()) {
        try {
            Rollback(false);
        } catch (...) {
        }
    }
    // Statements first: they hold cursors of their own. Each is taken off its list before it
    // goes, so its own removal finds nothing.
    while (!statements_.empty()) {
        TDatabaseStatement* statement = statements_.back();
        statements_.pop_back();
        delete statement;
    }
    // Before the tables go: a cursor's close releases its shared table through the list
    // below. Its owner frees it later, and it no longer reaches this database then.
    while (!cursors_.empty()) {
        TDatabaseMember* cursor = cursors_.back();
        cursors_.pop_back();
        cursor->DatabaseClosing();
    }
    tables_.clear();
}

void TDataDirectory::AddCursor(TDatabaseMember& cursor) {
    if (!Session.ObjectLists()) return;
    NW_ASSERT(std::find(cursors_.begin(), cursors_.end(), &cursor) == cursors_.end());
    cursors_.push_back(&cursor);
}

void TDataDirectory::RemoveCursor(TDatabaseMember& cursor) noexcept {
    std::erase(cursors_, &cursor);
}

void TDataDirectory::AddStatement(TDatabaseStatement& statement) {
    if (!Session.ObjectLists()) return;
    NW_ASSERT(std::find(statements_.begin(), statements_.end(), &statement) == statements_.end());
    statements_.push_back(&statement);
}

void TDataDirectory::RemoveStatement(TDatabaseStatement& statement) noexcept {
    std::erase(statements_, &statement);
}

bool TDataDirectory::IsRemote() const noexcept {
    return Session.Remote();
}

bool TDataDirectory::IsInMemory() const noexcept {
    return SameTextIgnoringAsciiCase(TrimBlanks(Name), "Memory");
}

const std::string& TDataDirectory::GetDirectoryText() const noexcept {
    return IsRemote() || Session.ObjectLists() ? Name : Directory;
}

void TDataDirectory::SendDatabaseRequest() {
    Session.FinishRequest();
    Session.SendAndReceive();
    Session.CheckReplyError();
}

void TDataDirectory::BeginDatabaseRequest(uint16_t code) {
    Session.CheckConnection();
    Session.BeginRequest(code);
    Session.AddRequestInteger<uint32_t>(RemoteHandle);
}

// ---- names and existence ------------------------------------------------------------------

std::string TDataDirectory::DataFileName(std::string_view tableName) const {
    const std::string_view name = TrimBlanks(tableName);
    const std::string base =
        HoldsPathSeparator(name) ? std::string(name) : Directory + std::string(name);
    return ChangeOrAddFileExt(base, ".DAT", ".DAT");
}

void TDataDirectory::GetTableNames(std::vector<std::string>& list) {
    list.clear();
    if (IsRemote()) {
        BeginDatabaseRequest(REQUEST_GETTABLENAMES);
        SendDatabaseRequest();
        TMessageReader& reply = Session.Reply();
        const uint32_t count = reply.ReadCount();
        list.reserve(count);
        for (uint32_t i = 0; i < count; ++i) list.push_back(reply.ReadText());
        return;
    }
    ListEngineFiles(list, Directory + "*.DAT", IsInMemory(), false);
}

bool TDataDirectory::TableExists(std::string_view tableName, bool inMemory) {
    if (IsRemote()) {
        BeginDatabaseRequest(REQUEST_TABLEEXISTS);
        Session.AddRequestItem(ShortString(tableName));
        Session.AddRequestInteger<uint8_t>(inMemory ? 1 : 0);
        SendDatabaseRequest();
        return Session.Reply().ReadBool();
    }
    return EngineFileExists(DataFileName(tableName), inMemory);
}

std::string TDataDirectory::MakeTempTableName(bool inMemory) {
    // Only this process uses the session's private folder, so no other process can take a
    // name between the test here and the create that follows.
    // A server's database names its tables without a folder of this computer.
    const std::string folder =
        inMemory || IsRemote() ? std::string() : Session.TempFilesDirectory();
    const std::string prefix = TempFileNamePrefix(CurrentThreadId());
    for (uint32_t n = 0; n < kTempNameCount; ++n) {
        std::string name = folder + prefix + std::to_string(n) + ".DAT";
        if (!TableExists(name, inMemory)) return name;
    }
    NoteOSError(EEXIST);
    RaiseEngineError(OSTRIM_OSUNKNOWN, {.DatabaseName = GetDirectoryText(),
                                        .TableName = folder + prefix + "65535.DAT"});
}

// ---- the registry ---------------------------------------------------------------------------

TDataTable* TDataDirectory::FindSharedTable(std::string_view tableName, bool inMemory) {
    const std::string_view name = TrimBlanks(tableName);
    for (auto& table : tables_) {
        if (table->IsInMemory() != inMemory) continue;
        const std::string listed(TrimBlanks(table->GetTableName()));
        if (listed == name) return table.get();
        if (!SameTextIgnoringAsciiCase(listed, name)) continue;
        // A server's folder cannot be looked at from here; its server finds one file for
        // both spellings, and the twins' counts, which the open replies follow, are kept
        // by that table.
        if (inMemory || IsRemote()) return table.get();
        // On disk two spellings are one table only when they find the same file: a folder
        // may hold "Notes.DAT" and "notes.DAT" side by side, and each is its own table.
        std::string a, b;
        if (ResolveDiskFileName(DataFileName(listed), a) >= 0 &&
            ResolveDiskFileName(DataFileName(name), b) >= 0 && a == b)
            return table.get();
    }
    return nullptr;
}

int TDataDirectory::OpenSharedTable(std::string_view tableName, TDataTable*& table,
                                    const TSharedTableRequest& request) {
    table = nullptr;
    const bool sharedUse = request.SQLInternal == request.QueryResult;
    TDataTable* found = FindSharedTable(tableName, request.InMemory);
    if (!found) {
        auto fresh = std::make_unique<TDataTable>(*this);
        fresh->SetTableName(TrimBlanks(tableName));
        fresh->SetExclusive(request.Exclusive);
        fresh->SetInMemory(request.InMemory);
        fresh->SetTemporary(request.Temporary);
        fresh->Open(request.CheckHeaders, request.KeepReadLock && !InTransaction);
        if (sharedUse) fresh->AddSharedUseRef();
        if (InTransaction) fresh->StartTransaction();
        table = fresh.get();
        tables_.push_back(std::move(fresh));
        return 0;
    }
    if (found->GetOpenCount() > 0 || found->InTransaction()) {
        if ((found->IsExclusive() || request.Exclusive) &&
            (found->GetOpenCount() > 0 || !found->InTransaction()) && !request.ExclusiveClone)
            return kSharedTableInUse;
        found->Open();
        if (sharedUse) found->AddSharedUseRef();
        table = found;
        return 0;
    }
    found->SetExclusive(request.Exclusive);
    found->SetInMemory(request.InMemory);
    found->SetTemporary(request.Temporary);
    found->Open(request.CheckHeaders, request.KeepReadLock && !InTransaction);
    if (sharedUse) found->AddSharedUseRef();
    if (InTransaction) found->StartTransaction();
    table = found;
    return 0;
}

int TDataDirectory::ReleaseSharedTable(TDataTable* table, bool closeMode, bool sqlInternal,
                                       bool queryResult) {
    auto it = std::find_if(tables_.begin(), tables_.end(),
                           [&](const auto& t) { return t.get() == table; });
    if (it == tables_.end()) return kSharedTableMissing;
    TAllSteps steps;
    if (table->GetOpenCount() > 0) steps.Run([&] { table->Close(closeMode); });
    if (table->GetOpenCount() == 0 && !table->InTransaction())
        tables_.erase(it);
    else if (sqlInternal == queryResult)
        table->ReleaseSharedUseRef();
    steps.Finish();
    return 0;
}

int TDataDirectory::CreateSharedTable(std::string_view tableName, TDataTable*& table,
                                      bool temporary, bool inMemory,
                                      const TTableDefinition& definition) {
    table = nullptr;
    TDataTable* target = FindSharedTable(tableName, inMemory);
    if (target && (target->GetOpenCount() > 0 || target->InTransaction())) return kSharedTableInUse;
    std::unique_ptr<TDataTable> fresh;
    if (!target) {
        fresh = std::make_unique<TDataTable>(*this);
        fresh->SetTableName(TrimBlanks(tableName));
        target = fresh.get();
    }
    target->SetExclusive(true);
    target->SetInMemory(inMemory);
    target->SetTemporary(temporary);
    target->CreateFiles(definition);
    if (fresh) tables_.push_back(std::move(fresh));
    table = target;
    return 0;
}

int TDataDirectory::RenameSharedTable(std::string_view tableName, std::string_view newName,
                                      bool toBackup, bool inMemory) {
    TDataTable* found = FindSharedTable(tableName, inMemory);
    if (found && found->GetOpenCount() > 0) return kSharedTableInUse;
    if (found) {
        found->RenameFiles(newName, toBackup);
        return 0;
    }
    TDataTable temporary(*this);
    temporary.SetTableName(TrimBlanks(tableName));
    temporary.SetInMemory(inMemory);
    temporary.RenameFiles(newName, toBackup);
    return 0;
}

int TDataDirectory::DeleteSharedTable(std::string_view tableName, bool inMemory) {
    TDataTable* found = FindSharedTable(tableName, inMemory);
    if (found && found->GetOpenCount() > 0) return kSharedTableInUse;
    if (found) {
        // Freed first: a table a transaction kept has its files still open.
        auto it = std::find_if(tables_.begin(), tables_.end(),
                               [&](const auto& t) { return t.get() == found; });
        NW_ASSERT(it != tables_.end());
        found->SetTemporary(true);  // what it has not written goes with its files
        tables_.erase(it);
    }
    TDataTable temporary(*this);
    temporary.SetTableName(TrimBlanks(tableName));
    temporary.SetInMemory(inMemory);
    temporary.DeleteFiles();
    return 0;
}

void TDataDirectory::ReleaseIdleTables() {
    TAllSteps steps;
    for (size_t i = tables_.size(); i-- > 0;) {
        TDataTable& table = *tables_[i];
        if (table.GetOpenCount() > 0 || table.InTransaction()) continue;
        steps.Run([&] { table.Close(true); });
        tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    steps.Finish();
}

// ---- transactions ---------------------------------------------------------------------------

void TDataDirectory::StartTransaction(bool localOnly) {
    if (InTransaction) return;
    try {
        if (IsRemote() && !localOnly) {
            BeginDatabaseRequest(REQUEST_STARTTXN);
            SendDatabaseRequest();
        }
        for (auto& table : tables_) table->StartTransaction();
    } catch (...) {
        for (auto& table : tables_) {
            try {
                table->Rollback();
            } catch (...) {
            }
        }
        throw;
    }
    InTransaction = true;
}

void TDataDirectory::Commit(bool endTransaction, bool forceFlush, bool localOnly) {
    if (CommitObserver) CommitObserver(CommitObserverOwner, endTransaction);
    if (IsRemote() && !localOnly) {
        try {
            BeginDatabaseRequest(REQUEST_COMMITTXN);
            Session.AddRequestInteger<uint8_t>(endTransaction ? 1 : 0);
            Session.AddRequestInteger<uint8_t>(forceFlush ? 1 : 0);
            SendDatabaseRequest();
        } catch (...) {
            // A server ends its transaction when a commit fails past its locks, and may have
            // committed before a reply was lost. Kept open here, the transaction would go on
            // without the server's: a later rollback would undo nothing there. It ends on
            // both sides, what it did not commit rolled back.
            try {
                BeginDatabaseRequest(REQUEST_ROLLBACKTXN);
                SendDatabaseRequest();
            } catch (...) {
            }
            try {
                Rollback(true);
            } catch (...) {
            }
            throw;
        }
    }
    const size_t count = tables_.size();
    // Pass 1: the commit locks. A refusal gives back what the pass took and leaves the
    // transaction open, to be committed again or rolled back.
    size_t locked = count;
    try {
        while (locked > 0) {
            tables_[locked - 1]->BeginCommit();
            --locked;
        }
    } catch (...) {
        for (size_t i = locked; i < count; ++i) {
            try {
                tables_[i]->EndWrite();
            } catch (...) {
            }
        }
        throw;
    }
    // Pass 2: the writes, last table first.
    TAllSteps failure;
    std::vector<bool> written(count, false);
    failure.Run([&] {
        for (size_t i = count; i-- > 0;) {
            tables_[i]->WriteCommit(endTransaction, forceFlush);
            written[i] = true;
        }
    });
    // Pass 3, whatever pass 2 did.
    for (size_t i = count; i-- > 0;) {
        TDataTable& table = *tables_[i];
        if (failure.Failed() && !written[i]) {
            // What did not reach the files must not reach them later, as if committed.
            try {
                table.DiscardBuffers(true, true);
                table.GetIndexFile().ClearPageCache(true);
                table.CutFilesToHeaders();
            } catch (...) {
            }
        }
        failure.Run([&] { table.EndCommit(endTransaction); });
    }
    if (endTransaction || failure.Failed()) {
        if (!endTransaction) {
            for (auto& table : tables_) failure.Run([&] { table->EndCommit(true); });
        }
        InTransaction = false;
        failure.Run([&] { ReleaseIdleTables(); });
    }
    failure.Finish();
}

void TDataDirectory::Rollback(bool localOnly) {
    if (IsRemote() && !localOnly) {
        BeginDatabaseRequest(REQUEST_ROLLBACKTXN);
        SendDatabaseRequest();
    }
    TAllSteps failure;
    for (size_t i = tables_.size(); i-- > 0;) failure.Run([&] { tables_[i]->Rollback(); });
    InTransaction = false;
    failure.Run([&] { ReleaseIdleTables(); });
    failure.Finish();
}

}  // namespace ostrim
