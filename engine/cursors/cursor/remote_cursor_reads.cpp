// The remote cursor's navigation and record reads: each is one request to the twin, whose
// reply ends with (or holds) the twin's state. Next and prior reads come in batches: one
// reply holds several records, and the calls after it are served from the kept copy.
//
// Record items are taken only when they are exactly one record long and a block's records
// only when they fill exactly what the reply says it read: anything else is 15002, and the
// caller's buffer never receives more than it holds.

#include <algorithm>
#include <cstring>

#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "index_file.h"
#include "remote_protocol.h"
#include "string_utils.h"

namespace ostrim {

void TDataCursor::BeginPositionedRequest(uint16_t code) {
    CheckConnection();
    BeginRequest(code);
    AddPositionItems();
}

void TDataCursor::ExchangeRequest() {
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
}

void TDataCursor::ReadRecordItem(TMessageReader& reply, std::span<uint8_t> buffer) {
    const std::span<const uint8_t> item = reply.ReadItem();
    if (item.size() != StoredRecordSize()) RaiseCursorError(OSTRIM_UNCOMPRESS);
    // Computed columns are filled once the reply is read whole: one over a BLOB asks the
    // server, and its reply would take this one's place.
    FillFromStored(item, buffer, false);
}

size_t TDataCursor::StoredRecordSize() const noexcept {
    return table_ ? table_->GetRecordSize() : recordSize_;
}

void TDataCursor::FillFromStored(std::span<const uint8_t> stored, std::span<uint8_t> buffer,
                                 bool recompute) {
    if (buffer.empty()) return;
    // The twin sends the table's record; computed columns have their room after it and
    // are filled here, as a local read fills them.
    const size_t n = std::min<size_t>(stored.size(), recordSize_);
    std::memcpy(buffer.data(), stored.data(), n);
    std::memset(buffer.data() + n, 0, recordSize_ - n);
    if (recompute && hasComputed_) RecomputeFields(buffer.first(recordSize_));
}

// ---- navigation --------------------------------------------------------------------------------

void TDataCursor::FirstRemote() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckConnection();
    BeginRequest(REQUEST_SETTOBEGIN);
    ExchangeRequest();
    ReadRemoteState();
}

void TDataCursor::LastRemote() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckConnection();
    BeginRequest(REQUEST_SETTOEND);
    ExchangeRequest();
    ReadRemoteState();
}

bool TDataCursor::SetRecordNumberRemote(int32_t n) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckConnection();
    BeginRequest(REQUEST_SETTORECNO);
    AddRequestInteger<int32_t>(n);
    ExchangeRequest();
    ReadRemoteState();
    return GetRecordNumber() == n;
}

bool TDataCursor::FindKeyRemote(bool isKey, const uint8_t* keyOrRecord, int fieldCount,
                                bool nearest, uint8_t partialLength, std::span<uint8_t> recordOut) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckKeyOperations();
    if (IsRecordOrder() || !keyOrRecord) return false;
    if (!recordOut.empty() && recordOut.size() < recordSize_) RaiseCursorError(OSTRIM_OUTOFRANGE);
    const uint16_t keySize = keyState_.GetKeySize();
    std::array<uint8_t, kMaxKeySize> key{};
    if (isKey)
        std::memcpy(key.data(), keyOrRecord, keySize);
    else
        keyState_.BuildKey(keyOrRecord, key.data());
    BeginPositionedRequest(REQUEST_FIND);
    AddRequestItem(key.data(), keySize);
    AddRequestInteger<int32_t>(fieldCount);
    AddRequestInteger<uint8_t>(nearest ? 1 : 0);
    AddRequestInteger<uint8_t>(partialLength);
    AddRequestInteger<uint8_t>(recordOut.empty() ? 0 : 1);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const bool found = reply.ReadBool();
    ReadRemoteState();
    if (!recordOut.empty()) {
        ReadRecordItem(reply, recordOut);
        if (hasComputed_) RecomputeFields(recordOut.first(recordSize_));
    }
    return found;
}

void TDataCursor::SetRangeRemote(bool isKey, const uint8_t* startKeyOrRecord, int startFieldCount,
                                 const uint8_t* endKeyOrRecord, int endFieldCount) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckKeyOperations();
    const uint16_t keySize = keyState_.GetKeySize();
    // An open bound travels as the lowest or the highest key there is.
    std::array<uint8_t, kMaxKeySize> start{}, end{};
    end.fill(255);
    if (startKeyOrRecord)
        BuildBound(isKey, startKeyOrRecord, startFieldCount, true, start.data());
    else
        startFieldCount = 0;
    if (endKeyOrRecord)
        BuildBound(isKey, endKeyOrRecord, endFieldCount, false, end.data());
    else
        endFieldCount = 0;
    BeginPositionedRequest(REQUEST_SETRANGE);
    AddRequestItem(start.data(), keySize);
    AddRequestInteger<int32_t>(startFieldCount);
    AddRequestItem(end.data(), keySize);
    AddRequestInteger<int32_t>(endFieldCount);
    ExchangeRequest();
    ReadRemoteState();
    // A range in record order bounds nothing, as it does locally.
    rangeActive_ = !IsRecordOrder();
}

void TDataCursor::ResetRangeRemote() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    BeginPositionedRequest(REQUEST_RESETRANGE);
    ExchangeRequest();
    ReadRemoteState();
    rangeActive_ = false;
}

void TDataCursor::GetRemoteBookmark(std::span<uint8_t> bookmark) const {
    // The twin's key is the bookmark: its current key in index order, its record number in
    // record order.
    if (bookmark.size() < remoteKeyLength_) RaiseCursorError(OSTRIM_OUTOFRANGE);
    std::memcpy(bookmark.data(), remoteKey_.data(), remoteKeyLength_);
}

bool TDataCursor::GotoBookmarkRemote(const uint8_t* bookmark, bool reposition, bool skipRead) {
    if (!bookmark) return false;
    CheckConnection();
    BeginRequest(REQUEST_SETTOBOOKMARK);
    AddRequestItem(bookmark, GetBookmarkSize());
    AddRequestInteger<uint8_t>(reposition ? 1 : 0);
    AddRequestInteger<uint8_t>(skipRead ? 1 : 0);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const bool found = reply.ReadBool();
    ReadRemoteState();
    return found;
}

void TDataCursor::SetIndexNameRemote(std::string_view name) {
    if (HasKeyOperations() && SameTextIgnoringAsciiCase(name, keyState_.GetIndexName())) return;
    BeginPositionedRequest(REQUEST_SETINDEXNAME);
    AddRequestItem(name.data(), name.size());
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint8_t indexNumber = reply.ReadInteger<uint8_t>();
    ReadRemoteState();
    rangeActive_ = false;
    SelectRemoteIndex(indexNumber);
}

// The twin selects its indexes by name: the slot's name is the one its descriptors gave.
void TDataCursor::SelectIndexNumberRemote(uint8_t indexNumber) {
    // Record order is the engine's own cursors': the server's twin would answer in the
    // order of its primary index instead, so a remote cursor refuses it and stays put.
    if (indexNumber == kNoIndex)
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST, {.RemoteName = GetSession().RemoteName(),
                                                   .DatabaseName = GetDirectoryText(),
                                                   .TableName = tableName_,
                                                   .Message = "record order is local only"});
    CheckKeyOperations();
    const TIndexFile& file = table_->GetIndexFile();
    // "Sys Deleted" and the full-text index have no name a request could give.
    if (indexNumber > file.GetIndexCount())
        RaiseEngineError(OSTRIM_INVALIDIDXDESC, {.DatabaseName = GetDirectoryText(),
                                                 .TableName = tableName_,
                                                 .IndexName = std::to_string(indexNumber)});
    SetIndexNameRemote(file.GetIndexName(indexNumber));
}

void TDataCursor::AddIndexRemote(const TIndexDefinition& requested, uint8_t flag) {
    CheckKeyOperations();
    const TIndexDefinition definition = CompleteIndexDefinition(requested);
    uint8_t descriptor[kIdxDescriptorSize] = {};
    TIndexFile::EncodeIndexDescriptor(definition, descriptor);
    BeginPositionedRequest(REQUEST_ADDSECONDARYINDEX);
    AddRequestItem(descriptor, sizeof descriptor);
    AddRequestInteger<uint8_t>(flag);
    ExchangeRequest();
    ReadRemoteState();
    // The new index's slot and key size are the server's to tell.
    RequestRemoteIndexes();
    SelectRemoteIndex(remoteIndexNumber_);
}

void TDataCursor::DeleteIndexRemote(std::string_view name, bool remove) {
    BeginPositionedRequest(REQUEST_DELETEINDEX);
    AddRequestItem(name.data(), name.size());
    AddRequestInteger<uint8_t>(remove ? 1 : 0);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint8_t indexNumber = reply.ReadInteger<uint8_t>();
    ReadRemoteState();
    rangeActive_ = false;
    // The slots after the deleted one moved: the descriptors are asked for again before
    // the index number means anything.
    RequestRemoteIndexes();
    SelectRemoteIndex(indexNumber);
}

// ---- record reads ------------------------------------------------------------------------------

uint16_t TDataCursor::GetCurrentRecordRemote(std::span<uint8_t> buffer, bool lockForEdit) {
    CheckRecordBuffers(buffer, 1);
    BeginPositionedRequest(REQUEST_GETCURRECORD);
    // The record as the caller last saw it: the twin checks an edit lock against it.
    AddRequestItem(buffer.data(), buffer.empty() ? 0 : StoredRecordSize());
    AddRequestInteger<uint8_t>(lockForEdit ? 1 : 0);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint16_t result = reply.ReadInteger<uint16_t>();
    ReadRemoteState();
    ReadRecordItem(reply, buffer);
    if (hasComputed_ && !buffer.empty()) RecomputeFields(buffer.first(recordSize_));
    // An exclusive cursor holds no record locks, here as locally.
    if (result == 0 && lockForEdit && TakesRecordLocks() &&
        GetSession().LockProtocol() == lpPessimistic && recordNumber_ > 0) {
        table_->MarkRecordEdited(recordNumber_);
        lockedRecord_ = recordNumber_;
    }
    return result;
}

uint16_t TDataCursor::ReadNextOrPriorRemote(uint16_t code, std::span<uint8_t> buffer) {
    CheckRecordBuffers(buffer, 1);
    if (NeedsRecordRequest(code)) {
        BeginPositionedRequest(code);
        AddRequestInteger<int32_t>(recordsPerRequest_);
        ExchangeRequest();
        KeepReply();
    }
    // One group: result, state, record (there even when the result is not 0).
    const uint16_t result = keptReply_->ReadInteger<uint16_t>();
    ReadBufferedState();
    const std::span<const uint8_t> item = keptReply_->ReadItem();
    if (item.size() != StoredRecordSize()) {
        // A damaged batch serves nothing more.
        keptReply_.reset();
        RaiseCursorError(OSTRIM_UNCOMPRESS);
    }
    if (result != 0) {
        ZeroRecord(buffer);
        return result;
    }
    FillFromStored(item, buffer);
    return 0;
}

uint16_t TDataCursor::ReadRecordBlockRemote(int32_t& count, std::span<uint8_t> buffers) {
    if (count <= 0) {
        count = 0;
        return 0;
    }
    if (buffers.size() / recordSize_ < size_t(count)) RaiseFieldError({});
    BeginPositionedRequest(REQUEST_READRECORDBLOCK);
    AddRequestInteger<int32_t>(count);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint16_t result = reply.ReadInteger<uint16_t>();
    ReadRemoteState();
    const int32_t read = reply.ReadInteger<int32_t>();
    const std::span<const uint8_t> records = reply.ReadItem();
    // More records than were asked for, or bytes that are not whole records of this
    // table, would land past the caller's buffers.
    const size_t stored = StoredRecordSize();
    if (read < 0 || read > count || records.size() != size_t(read) * stored)
        RaiseCursorError(OSTRIM_UNCOMPRESS);
    for (int32_t i = 0; i < read; ++i)
        FillFromStored(records.subspan(size_t(i) * stored, stored),
                       buffers.subspan(size_t(i) * recordSize_, recordSize_));
    // The buffer at which the read stopped is zero-filled, as a local read leaves it.
    if (result != 0 && read < count) ZeroRecord(buffers.subspan(size_t(read) * recordSize_));
    count = read;
    return result;
}

uint16_t TDataCursor::SetToCursorRemote(TDataCursor& other) {
    // Only a twin of this session can be named to the server.
    if (!other.IsRemote() || &other.GetSession() != &GetSession() || !other.open_ ||
        other.table_ != table_)
        return OSTRIM_RECNOTFOUND;
    BeginPositionedRequest(REQUEST_SETTOCURSOR);
    AddRequestInteger<uint32_t>(other.remoteHandle_);
    other.AddPositionItems();
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint16_t result = reply.ReadInteger<uint16_t>();
    ReadRemoteState();
    return result;
}

}  // namespace ostrim
