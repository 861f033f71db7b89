// The cursor's table maintenance: creating a table from its definitions, deleting,
// renaming and backing up its files, emptying it, reading its data header without opening
// it, and the index-descriptor and result-sort operations that go with them.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "file_handler.h"
#include "file_list.h"
#include "little_endian.h"
#include "path_utils.h"
#include "record_layout.h"
#include "remote_protocol.h"
#include "table_definitions.h"
#include "table_swap.h"
#include "text_index_params.h"

namespace ostrim {

void TDataCursor::CheckClosed() const {
    CheckNotOpen();
}

void TDataCursor::CheckExclusive() const {
    CheckDatabaseThere();
    if (!exclusive_) RaiseCursorError(OSTRIM_NEEDEXCLACCESS);
}

void TDataCursor::CheckWritable() const {
    if (IsReadOnly()) RaiseCursorError(OSTRIM_OSEACCES);
}

template <class TRequest>
void TDataCursor::CheckRequestedDefinition(TRequest& request,
                                           std::optional<int32_t> lastAutoIncValue) const {
    TTableSettings settings{.Locale = request.Locale,
                            .Encrypted = request.Encrypted,
                            .Password = request.Password,
                            .BlobBlockSize = request.BlobBlockSize,
                            .AllowNoPrimary = request.AllowNoPrimary};
    CheckTableDefinition({.TableName = tableName_, .DatabaseText = GetDirectoryText()}, settings,
                         request.Fields, request.Indexes, request.SecondaryCount, lastAutoIncValue);
    // The password is kept as the check trimmed it.
    request.Password = settings.Password;
}

template void TDataCursor::CheckRequestedDefinition(TCreateTableRequest&,
                                                    std::optional<int32_t>) const;
template void TDataCursor::CheckRequestedDefinition(TRestructureRequest&,
                                                    std::optional<int32_t>) const;

void TDataCursor::CreateTable(TCreateTableRequest& request) {
    CheckExclusive();
    CheckWritable();
    CheckRequestedDefinition(request, std::nullopt);

    if (database_.TableExists(tableName_, inMemory_) && !request.Overwrite)
        RaiseCursorError(OSTRIM_TABLEEXISTS);
    if (IsRemote()) {
        CreateTableRemote(request);
        return;
    }

    TTableDefinition definition;
    definition.Fields = request.Fields;
    definition.Indexes = request.Indexes;
    definition.SecondaryCount = static_cast<uint8_t>(request.SecondaryCount);
    definition.Locale = request.Locale;
    definition.Description = request.Description;
    definition.Password = request.Encrypted ? request.Password : std::string();
    definition.Encrypted = request.Encrypted;
    definition.BlobBlockSize = request.BlobBlockSize;
    definition.UserMajorVersion = request.UserMajorVersion;
    definition.UserMinorVersion = request.UserMinorVersion;

    // A file the system made before its creation failed (its share-mode lock, its size,
    // the folder's sync) is there although the table is not; what the table made and
    // then failed on it takes away itself. A file that was there before is another's
    // table (or the one to be replaced) and stays.
    const std::string dataFile = CheckedPath(database_.DataFileName(tableName_));
    const std::array<std::string, 3> files = {dataFile,
                                              ChangeOrAddFileExt(dataFile, ".DAT", ".IDX"),
                                              ChangeOrAddFileExt(dataFile, ".DAT", ".BLB")};
    std::array<bool, 3> existed{};
    for (size_t i = 0; i < files.size(); ++i) existed[i] = EngineFileExists(files[i], inMemory_);
    TDataTable* table = nullptr;
    int r = 0;
    try {
        r = database_.CreateSharedTable(tableName_, table, temporary_, inMemory_, definition);
    } catch (...) {
        for (size_t i = 0; i < files.size(); ++i) {
            if (existed[i] || !EngineFileExists(files[i], inMemory_)) continue;
            (void)EngineFileList().DeleteFile(files[i], inMemory_);
        }
        throw;
    }
    if (r < 0) RaiseCursorError(static_cast<uint16_t>(-r));

    // Open from here on, so that closing gives the table back.
    table_ = table;
    open_ = true;
    locale_ = request.Locale;
    try {
        SetTextIndexParams(MakeNewTableTextIndexParams(request.Locale, request.StopWords,
                                                       request.SpaceChars, request.IncludeChars));
        // Close writes the full-text rules and the files; a failure there is a failed
        // creation as much as one before.
        Close(false);
    } catch (...) {
        try {
            Close(true);
        } catch (...) {
        }
        // A half-made table would make the next creation fail with 13060.
        RemoveCreatedFiles();
        throw;
    }
}

void TDataCursor::RemoveCreatedFiles() noexcept {
    try {
        (void)database_.DeleteSharedTable(tableName_, inMemory_);
    } catch (...) {
    }
}

void TDataCursor::DeleteTable() {
    CheckClosed();
    // The table must exist, and whoever deletes it must know its password.
    (void)GetDataHeader();
    if (IsRemote()) {
        SendTableRequest(REQUEST_DELETETABLE, {});
        return;
    }
    const int r = database_.DeleteSharedTable(tableName_, inMemory_);
    if (r < 0) RaiseCursorError(static_cast<uint16_t>(-r));
}

void TDataCursor::RenameTable(std::string_view newName) {
    CheckClosed();
    (void)GetDataHeader();
    if (IsRemote()) {
        SendTableRequest(REQUEST_RENAMETABLE, newName);
        return;
    }
    const int r = database_.RenameSharedTable(tableName_, newName, false, inMemory_);
    if (r < 0) RaiseCursorError(static_cast<uint16_t>(-r));
}

void TDataCursor::RenameTableToBackup() {
    CheckClosed();
    // A server keeps its own backups: there is nothing to do for a remote table.
    if (IsRemote()) return;
    const int r = database_.RenameSharedTable(tableName_, tableName_, true, inMemory_);
    if (r < 0) RaiseCursorError(static_cast<uint16_t>(-r));
}

void TDataCursor::EmptyTable() {
    CheckExclusive();
    CheckWritable();
    CheckOpenFor(OSTRIM_NEEDEXCLACCESS);
    if (IsRemote()) {
        CheckConnection();
        BeginRequest(REQUEST_EMPTYTABLE);
        FinishRequest();
        SendAndReceive();
        CheckReplyError();
        ReadRemoteState();
        return;
    }
    // Read before the pages that hold them go, and written into the new ones at close.
    LoadTextIndexParams();
    // The gathered words are of records that go now.
    liveKeyBatch_ = {};
    liveKeyRecords_ = {};
    DropGatheredWords(0);
    table_->EmptyFiles();
    textParams_.Changed = true;
    LoadTableCounters();
    RecountRange();
    ClearPosition();
}

DataHeader TDataCursor::GetDataHeader() {
    if (open_ && table_) return table_->GetDataHeader();
    CheckDatabaseThere();
    if (IsRemote()) {
        SendTableRequest(REQUEST_GETDATAHEADER, {});
        uint8_t bytes[kDataHeaderSize];
        RemoteReply().ReadFixedItem(bytes, sizeof bytes);
        return DataHeader::FromBytes(bytes);
    }
    return ReadClosedDataHeader();
}

void TDataCursor::SendTableRequest(uint16_t code, std::optional<std::string_view> newName) {
    CheckConnection();
    BeginRequest(code);
    AddRequestItem(tableName_.data(), tableName_.size());
    AddRequestInteger<uint8_t>(inMemory_ ? 1 : 0);
    if (newName) AddRequestItem(newName->data(), newName->size());
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
}

void TDataCursor::CreateTableRemote(const TCreateTableRequest& request) {
    CheckConnection();
    BeginRequest(REQUEST_CREATETABLE);
    AddRequestItem(tableName_.data(), tableName_.size());
    AddRequestInteger<uint8_t>(inMemory_ ? 1 : 0);
    AddRequestInteger<uint8_t>(temporary_ ? 1 : 0);
    AddDefinitionItems(request);
    AddRequestInteger<uint8_t>(request.Overwrite ? 1 : 0);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
}

template <class TRequest>
void TDataCursor::AddDefinitionItems(const TRequest& request) {
    TDataSession& session = GetSession();
    WriteTableDefinitionItems(session.Request(), request,
                              session.ServerVersion() >= kServerVersion30400);
}

template void TDataCursor::AddDefinitionItems(const TCreateTableRequest&);
template void TDataCursor::AddDefinitionItems(const TRestructureRequest&);

DataHeader TDataCursor::ReadClosedDataHeader() {
    // Deleting, renaming and the closed getters see the table a crashed swap left as the
    // open does.
    if (!database_.FindSharedTable(tableName_, inMemory_))
        RecoverTableSwap(database_, tableName_, inMemory_);
    const std::string path = CheckedPath(database_.DataFileName(tableName_));
    if (!EngineFileExists(path, inMemory_)) RaiseCursorError(OSTRIM_OSENOENT);
    uint8_t bytes[kDataHeaderSize];
    {
        // A file object of its own, shared, for the read only: closed again on every way
        // out, the password hook's exceptions included.
        TFileHandler file;
        file.SetFileName(path);
        file.SetInMemory(inMemory_);
        file.Open();
        file.ReadAt(0, bytes, static_cast<int32_t>(kDataHeaderSize));
    }
    DataHeader header = DataHeader::FromBytes(bytes);
    if (header.Version() != kTableFileVersion) {
        // A header of another version means nothing here but its version.
        const uint8_t version = header.Version();
        std::memset(bytes, 0, sizeof bytes);
        bytes[dh::Version] = version;
        return DataHeader::FromBytes(bytes);
    }
    if (header.Encrypted())
        CheckTablePassword([&header](std::string_view p) { return header.PasswordMatches(p); });
    return header;
}

bool TDataCursor::SortResultRecords(const TSortRecordsRequest& request,
                                    TSortRecordsResult* result) {
    CheckOpenFor(OSTRIM_NEEDEXCLACCESS);
    CheckExclusive();
    // A server's result tables are sorted there.
    if (IsRemote()) RaiseRemoteUnavailable();
    // The sort gives the rows it keeps new numbers and unique ids, so "Sys Deleted" is keyed
    // anew afterwards for the rows kept alone. While the live keys of every record still
    // wait in the batch, none of them in the index yet, the batch is simply made again: a
    // dropped row is never keyed, and a result closed unread is never keyed at all.
    // Otherwise the index holds keys already: they are taken out once the sort has run.
    const auto batchKeysEveryRecord = [&] {
        const size_t records = size_t(std::max(0, table_->GetPhysicalRecordCount()));
        if (records == 0 || liveKeyRecords_.size() != records) return false;
        for (size_t i = 0; i < records; ++i)
            if (liveKeyRecords_[i] != int32_t(i + 1)) return false;
        return true;
    };
    const bool batched = batchKeysEveryRecord();
    // Sorting renumbers the records the gathered words point at.
    if (batched)
        WriteGatheredWords();
    else
        WriteWordBatch();
    if (table_->GetIndexCount() != 0 || !table_->HasInternalPrimary()) return false;
    std::vector<uint8_t> indexedKeys;
    if (!batched) indexedKeys = RecordsLiveKeys();
    TSortRecordsRequest sort = request;
    const std::string folder = GetSession().TempFilesDirectory();
    if (sort.TempDirectory.empty()) sort.TempDirectory = folder;
    const TSortRecordsResult done = SortRecords(table_->GetDataFile(), sort);
    if (!batched) RemoveLiveKeys(indexedKeys);
    {
        // Row r now has record number and unique id r.
        const size_t rows = size_t(std::max(0, done.RowCount));
        liveKeyRecords_.resize(rows);
        liveKeyBatch_.resize(rows * kDeletedKeySize);
        std::array<uint8_t, kRecordHeaderSize> image{};
        std::array<uint8_t, kMaxKeySize> key{};
        for (size_t i = 0; i < rows; ++i) {
            const int32_t row = int32_t(i + 1);
            StoreLE<int32_t>(image.data() + kUniqueIdAt, row);
            keyState_.BuildDeletedKey(image.data(), key.data());
            std::memcpy(liveKeyBatch_.data() + i * kDeletedKeySize, key.data(), kDeletedKeySize);
            liveKeyRecords_[i] = row;
        }
        if (rows == 0) {
            liveKeyBatch_ = {};
            liveKeyRecords_ = {};
            if (wordBatch_.Empty()) table_->SetPendingWrites({});
        } else {
            table_->SetPendingWrites([this] { WriteWordBatch(); });
        }
    }
    // Rows dropped by the sort are gone from the table's count as well.
    if (request.Distinct || request.GroupMode || request.Limit >= 0)
        table_->SetRecordCount(done.RowCount);
    LoadTableCounters();
    RecountRange();
    ClearPosition();
    if (result) *result = done;
    return true;
}

std::vector<uint8_t> TDataCursor::RecordsLiveKeys() {
    const int32_t count = table_->GetPhysicalRecordCount();
    std::vector<uint8_t> keys(size_t(std::max(0, count)) * kDeletedKeySize);
    std::array<uint8_t, kMaxKeySize> key{};
    for (int32_t n = 1; n <= count; ++n) {
        TRecord* record = nullptr;
        if (!table_->GetRecord(nullptr, n, true, TReadDirection::Forward, false, record))
            table_->RaiseTableError(OSTRIM_LOCKTIMEOUT);
        // Deleted records are keyed too (deleted flag 1).
        keyState_.BuildDeletedKey(record->GetData(), key.data());
        table_->ReleaseRecord(record);
        std::memcpy(keys.data() + size_t(n - 1) * kDeletedKeySize, key.data(), kDeletedKeySize);
    }
    return keys;
}

void TDataCursor::RemoveLiveKeys(std::span<const uint8_t> keys) {
    const uint8_t remembered = GetIndexNumber();
    TAllSteps steps;
    steps.Run([&] {
        SelectEditIndex(kDeletedIndexSlot);
        std::array<uint8_t, kMaxKeySize> key{};
        for (size_t at = 0; at < keys.size(); at += kDeletedKeySize) {
            std::memcpy(key.data(), keys.data() + at, kDeletedKeySize);
            // A table written below the cursor layer may hold records it never keyed.
            if (KeyExists(key.data())) RemoveKey(key.data());
        }
    });
    steps.Run([&] {
        if (GetIndexNumber() != remembered) SelectEditIndex(remembered);
    });
    steps.Finish();
}

void TDataCursor::SetResultCacheBytes(size_t bytes) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote() || !exclusive_ || !queryResult_) return;
    table_->GetDataFile().SetOwnRecordCacheBytes(bytes);
}

void TDataCursor::ReserveResultRows(size_t rows) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote() || !exclusive_ || !queryResult_) return;
    table_->GetDataFile().ReserveRecordCache(rows);
    // Each row's live key waits in the batch: room for them all at once, not by doublings
    // that copy the batch again and again.
    if (AppendsBareRecords()) {
        liveKeyBatch_.reserve(liveKeyBatch_.size() + rows * kDeletedKeySize);
        liveKeyRecords_.reserve(liveKeyRecords_.size() + rows);
    }
}

}  // namespace ostrim
