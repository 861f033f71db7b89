// The remote cursor's BLOB values, record copies, edits, record locks and filters.
//
// BLOB values live with the client: opening one is a request whose reply carries the
// value, reads and writes work on the client's buffer, and what changed travels with the
// post (servers before 31100 keep the values themselves and are asked for each step). The server
// keeps a value of its own for each one a client opened, under a handle of its own; the client
// holds that handle beside its buffer and names the value by it.
//
// The server never takes a block number from a client: a posted record gets, for each
// BLOB field, the server's own value of that field or the value stored in the record it
// replaces, so that no client can point a record at another value's chain.

#include <algorithm>
#include <cstring>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "expression_folding.h"
#include "expression_stream.h"
#include "field_types.h"
#include "little_endian.h"
#include "record_layout.h"
#include "remote_protocol.h"

namespace ostrim {
// ---- BLOB values ----------------------------------------------------------------------------

bool TDataCursor::ServerKeepsBlobs() const noexcept {
    return IsRemote() && GetSession().ServerVersion() < kServerVersion31100;
}

size_t TDataCursor::StoredPartOf(std::span<const uint8_t> record) const noexcept {
    // A buffer shorter than the table's record goes as it is, and the server refuses it.
    return std::min<size_t>(record.size(), table_ ? table_->GetRecordSize() : record.size());
}

uint16_t TDataCursor::OpenBlobRemote(int field, std::span<uint8_t> record, TBlobOpenMode mode,
                                     bool byNumber, bool engineInternal, int32_t& size,
                                     bool fromReply) {
    size = 0;
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (ServerKeepsBlobs())
        return OpenServerBlob(field, record, mode, byNumber, engineInternal, size);
    const FieldDescriptor def = BlobFieldDef(field, byNumber);
    if (def.DataType() != ftBlob) return OSTRIM_NOTABLOB;
    const size_t at = BlobFieldPlace(def, record.size());
    const int32_t stored = LoadLE<int32_t>(record.data() + at + kFirstBlockAt);
    if (stored < 0) {
        const size_t i = BlobIndexIn(def, record, at);
        if (i < openBlobs_.size()) return ReopenHeldBlob(openBlobs_[i], mode, engineInternal, size);
        if (!fromReply) return OSTRIM_INVALIDBLOBOFFSET;
    }
    if (openBlobs_.size() >= kMaxOpenBlobs) return OSTRIM_OPENBLOBLIMIT;

    // Everything the reply holds for the value is read before anything changes: a reply
    // that does not fit leaves the record naming its stored value.
    std::span<const uint8_t> echoed;
    // The twin knows the table's record, not the room of the client's computed columns.
    const size_t sent = StoredPartOf(record);
    if (!fromReply) {
        CheckConnection();
        BeginRequest(REQUEST_OPENBLOB);
        AddRequestInteger<uint16_t>(uint16_t(field));
        AddRequestItem(record.data(), sent);
        AddRequestInteger<uint8_t>(uint8_t(mode));
        AddRequestInteger<uint8_t>(byNumber ? 1 : 0);
        AddRequestInteger<uint8_t>(engineInternal ? 1 : 0);
        FinishRequest();
        SendAndReceive();
        CheckReplyError();
        const uint16_t result = RemoteReply().ReadInteger<uint16_t>();
        echoed = RemoteReply().ReadItem();
        if (echoed.size() != sent) RaiseCursorError(OSTRIM_UNCOMPRESS);
        if (result != 0) return result;
        // The server's handle must be one: a block number here would be taken for a
        // value's first block.
        if (LoadLE<int32_t>(echoed.data() + at + kFirstBlockAt) >= 0)
            RaiseCursorError(OSTRIM_UNCOMPRESS);
    }
    TMessageReader& reply = RemoteReply();
    std::span<const uint8_t> value;
    if (fromReply || stored != 0) {
        const int32_t length = reply.ReadInteger<int32_t>();
        value = reply.ReadItem();
        if (length < 0 || length > kMaxBlobSize || value.size() != size_t(length))
            RaiseCursorError(OSTRIM_UNCOMPRESS);
    }
    if (!fromReply) std::memcpy(record.data(), echoed.data(), sent);
    const int32_t serverHandle = LoadLE<int32_t>(record.data() + at + kFirstBlockAt);
    if (serverHandle == INT32_MIN) RaiseCursorError(OSTRIM_UNCOMPRESS);

    TOpenBlob open;
    open.EngineInternal = engineInternal;
    open.RemoteHandle = -serverHandle;
    open.Buffer = std::make_unique<TBlobBuffer>(table_->GetBlobFile(), this);
    TBlobBuffer& buffer = *open.Buffer;
    buffer.SetFieldNumber(def.FieldNumber());
    buffer.SetFirstBlock(fromReply ? 0 : stored);
    buffer.SetOpenMode(mode);
    buffer.SetBlobId(LoadLE<int32_t>(record.data() + at + kBlobIdAt));
    buffer.SetRecordNumber(LoadLE<int32_t>(record.data() + kRecordNumberAt));
    if (!value.empty()) {
        buffer.Reserve(int32_t(value.size()), kMaxBlobSize);
        buffer.SetSize(int32_t(value.size()));
        std::memcpy(buffer.GetData(), value.data(), value.size());
    }
    buffer.SetModified(false);
    buffer.AddRef();
    open.Handle = NewBlobHandle();
    size = buffer.GetSize();
    openBlobs_.push_back(std::move(open));
    StoreLE<int32_t>(record.data() + at + kFirstBlockAt, openBlobs_.back().Handle);
    record[at] = size != 0 ? 1 : 0;
    return 0;
}

uint16_t TDataCursor::FreeBlobRemote(int field, std::span<uint8_t> record, bool byNumber,
                                     bool flag) {
    if (ServerKeepsBlobs()) return FreeServerBlob(field, record, byNumber, flag);
    size_t at = 0, i = 0;
    if (const uint16_t r = LookUpOpenBlob(field, record, byNumber, at, i); r != 0) return r;
    TOpenBlob& open = openBlobs_[i];
    TBlobBuffer& buffer = *open.Buffer;
    if (buffer.GetOpenCount() > 1) {
        buffer.Release();
        record[at] = buffer.GetSize() != 0 ? 1 : 0;
        return 0;
    }
    // The last free is the server's too: it sees its own handle in the field.
    const int32_t clientHandle = open.Handle;
    StoreLE<int32_t>(record.data() + at + kFirstBlockAt, -open.RemoteHandle);
    CheckConnection();
    BeginRequest(REQUEST_FREEBLOB);
    AddRequestInteger<uint16_t>(uint16_t(field));
    AddRequestItem(record.data(), StoredPartOf(record));
    AddRequestInteger<uint8_t>(byNumber ? 1 : 0);
    AddRequestInteger<uint8_t>(flag ? 1 : 0);
    FinishRequest();
    try {
        SendAndReceive();
        CheckReplyError();
    } catch (...) {
        StoreLE<int32_t>(record.data() + at + kFirstBlockAt, clientHandle);
        throw;
    }
    const uint16_t result = RemoteReply().ReadInteger<uint16_t>();
    if (result != 0) {
        // Still open on both sides: the field goes on naming the client's value.
        StoreLE<int32_t>(record.data() + at + kFirstBlockAt, clientHandle);
        return result;
    }
    const int32_t first = buffer.GetFirstBlock();
    const int32_t blobId = buffer.GetBlobId();
    openBlobs_.erase(openBlobs_.begin() + std::ptrdiff_t(i));
    StoreLE<int32_t>(record.data() + at + kFirstBlockAt, first);
    StoreLE<int32_t>(record.data() + at + kBlobIdAt, blobId);
    record[at] = first != 0 ? 1 : 0;
    return 0;
}

void TDataCursor::FreeAllBlobsRemote(bool all, bool noRequest) {
    // A server that keeps the values is the only one that can free them.
    if (!noRequest || ServerKeepsBlobs()) {
        CheckConnection();
        BeginRequest(REQUEST_FREEALLBLOBS);
        AddRequestInteger<uint8_t>(all ? 1 : 0);
        FinishRequest();
        SendAndReceive();
        CheckReplyError();
    }
    DropBlobBuffers(all);
}

void TDataCursor::AddBlobBlock() {
    int32_t modified = 0;
    for (const TOpenBlob& open : openBlobs_) modified += open.Buffer->IsModified() ? 1 : 0;
    AddRequestInteger<int32_t>(modified);
    for (const TOpenBlob& open : openBlobs_) {
        const TBlobBuffer& buffer = *open.Buffer;
        if (!buffer.IsModified()) continue;
        AddRequestInteger<uint32_t>(uint32_t(open.RemoteHandle));
        AddRequestInteger<uint8_t>(open.EngineInternal ? 1 : 0);
        AddRequestInteger<int32_t>(buffer.GetSize());
        if (buffer.GetSize() > 0) AddRequestItem(buffer.GetData(), size_t(buffer.GetSize()));
    }
}

void TDataCursor::AfterRemotePost() {
    // The server saved every value it was sent and freed its own engine values itself.
    for (TOpenBlob& open : openBlobs_) open.Buffer->SetModified(false);
    if (table_->GetBlobFieldCount() > 0) DropBlobBuffers(false);
}

// ---- BLOB values a server keeps -------------------------------------------------------------
//
// Servers before 31100 hold every value themselves: the record buffer carries the server's
// negative handle and each read, write, truncation and size is a request. The client keeps
// no buffer, so nothing the server sends is taken for one of the cursor's own values.

uint16_t TDataCursor::ServerBlobPlace(int field, std::span<const uint8_t> record, bool byNumber,
                                      size_t& place) const {
    const FieldDescriptor def = BlobFieldDef(field, byNumber);
    if (def.DataType() != ftBlob) return OSTRIM_NOTABLOB;
    place = BlobFieldPlace(def, record.size());
    // Only an open value has a handle; a block number names nothing the server holds open.
    return LoadLE<int32_t>(record.data() + place + kFirstBlockAt) < 0 ? 0
                                                                      : OSTRIM_INVALIDBLOBHANDLE;
}

void TDataCursor::BeginServerBlobRequest(uint16_t code, int field,
                                         std::span<const uint8_t> record) {
    CheckConnection();
    BeginRequest(code);
    AddRequestInteger<uint16_t>(uint16_t(field));
    AddRequestItem(record.data(), StoredPartOf(record));
}

uint16_t TDataCursor::ExchangeEchoingBlobRequest(std::span<uint8_t> record) {
    ExchangeRequest();
    const uint16_t result = RemoteReply().ReadInteger<uint16_t>();
    ReadServerBlobRecord(record);
    return result;
}

void TDataCursor::ReadServerBlobRecord(std::span<uint8_t> record) {
    // The record comes back as it went, its field now naming what the server holds.
    const std::span<const uint8_t> echoed = RemoteReply().ReadItem();
    if (echoed.size() != StoredPartOf(record)) RaiseCursorError(OSTRIM_UNCOMPRESS);
    std::memcpy(record.data(), echoed.data(), echoed.size());
}

uint16_t TDataCursor::OpenServerBlob(int field, std::span<uint8_t> record, TBlobOpenMode mode,
                                     bool byNumber, bool engineInternal, int32_t& size) {
    size_t at = 0;
    if (const uint16_t r = ServerBlobPlace(field, record, byNumber, at); r == OSTRIM_NOTABLOB)
        return r;
    BeginPositionedRequest(REQUEST_OPENBLOB);
    AddRequestInteger<uint16_t>(uint16_t(field));
    AddRequestItem(record.data(), StoredPartOf(record));
    AddRequestInteger<uint8_t>(uint8_t(mode));
    AddRequestInteger<uint8_t>(byNumber ? 1 : 0);
    AddRequestInteger<uint8_t>(engineInternal ? 1 : 0);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint16_t result = reply.ReadInteger<uint16_t>();
    // Read whole before the caller's record changes: a reply that does not fit leaves it
    // naming what it named.
    std::vector<uint8_t> echoed(record.begin(), record.end());
    ReadServerBlobRecord(echoed);
    ReadRemoteState();
    if (result != 0) return result;
    if (LoadLE<int32_t>(echoed.data() + at + kFirstBlockAt) >= 0)
        RaiseCursorError(OSTRIM_UNCOMPRESS);
    std::memcpy(record.data(), echoed.data(), record.size());
    // The open's reply has no size: the server is asked for it.
    return GetServerBlobSize(field, record, size, byNumber);
}

uint16_t TDataCursor::FreeServerBlob(int field, std::span<uint8_t> record, bool byNumber,
                                     bool flag) {
    size_t at = 0;
    if (const uint16_t r = ServerBlobPlace(field, record, byNumber, at); r != 0) return r;
    BeginServerBlobRequest(REQUEST_FREEBLOB, field, record);
    AddRequestInteger<uint8_t>(byNumber ? 1 : 0);
    AddRequestInteger<uint8_t>(flag ? 1 : 0);
    return ExchangeEchoingBlobRequest(record);
}

uint16_t TDataCursor::GetServerBlob(int field, std::span<const uint8_t> record, int32_t offset,
                                    std::span<uint8_t> destination, int32_t count,
                                    int32_t& bytesRead, bool byNumber) {
    bytesRead = 0;
    size_t at = 0;
    if (const uint16_t r = ServerBlobPlace(field, record, byNumber, at); r != 0) return r;
    // More than the destination holds is not asked for (a negative count the server refuses).
    if (count > 0 && destination.size() < size_t(count)) return OSTRIM_INVALIDBLOBHANDLE;
    BeginServerBlobRequest(REQUEST_GETBLOB, field, record);
    AddRequestInteger<int32_t>(offset);
    AddRequestInteger<int32_t>(count);
    AddRequestInteger<uint8_t>(byNumber ? 1 : 0);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint16_t result = reply.ReadInteger<uint16_t>();
    const int32_t read = reply.ReadInteger<int32_t>();
    const std::span<const uint8_t> bytes = reply.ReadItem();
    // Never more than was asked for, nor other than the count says.
    if (read < 0 || read > std::max(count, 0) || bytes.size() != size_t(read))
        RaiseCursorError(OSTRIM_UNCOMPRESS);
    if (read > 0) std::memcpy(destination.data(), bytes.data(), bytes.size());
    bytesRead = read;
    return result;
}

uint16_t TDataCursor::PutServerBlob(int field, std::span<uint8_t> record, int32_t offset,
                                    std::span<const uint8_t> source, int32_t count, bool byNumber) {
    size_t at = 0;
    if (const uint16_t r = ServerBlobPlace(field, record, byNumber, at); r != 0) return r;
    if (count < 0 || source.size() < size_t(count)) return OSTRIM_INVALIDBLOBHANDLE;
    BeginServerBlobRequest(REQUEST_PUTBLOB, field, record);
    AddRequestInteger<int32_t>(offset);
    AddRequestInteger<int32_t>(count);
    AddRequestItem(source.data(), size_t(count));
    AddRequestInteger<uint8_t>(byNumber ? 1 : 0);
    return ExchangeEchoingBlobRequest(record);
}

uint16_t TDataCursor::TruncateServerBlob(int field, std::span<uint8_t> record, int32_t length,
                                         bool byNumber) {
    size_t at = 0;
    if (const uint16_t r = ServerBlobPlace(field, record, byNumber, at); r != 0) return r;
    BeginServerBlobRequest(REQUEST_TRUNCATEBLOB, field, record);
    AddRequestInteger<int32_t>(length);
    AddRequestInteger<uint8_t>(byNumber ? 1 : 0);
    return ExchangeEchoingBlobRequest(record);
}

uint16_t TDataCursor::GetServerBlobSize(int field, std::span<const uint8_t> record, int32_t& size,
                                        bool byNumber) {
    size = 0;
    size_t at = 0;
    if (const uint16_t r = ServerBlobPlace(field, record, byNumber, at); r != 0) return r;
    BeginServerBlobRequest(REQUEST_GETBLOBSIZE, field, record);
    AddRequestInteger<uint8_t>(byNumber ? 1 : 0);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint16_t result = reply.ReadInteger<uint16_t>();
    const int32_t given = reply.ReadInteger<int32_t>();
    if (given < 0) RaiseCursorError(OSTRIM_UNCOMPRESS);
    if (result == 0) size = given;
    return result;
}

// ---- record copies --------------------------------------------------------------------------

uint16_t TDataCursor::CloneCurrentRecordRemote(std::span<uint8_t> buffer) {
    if (buffer.empty()) RaiseFieldError({});
    CheckRecordBuffers(buffer, 1);
    BeginPositionedRequest(REQUEST_CLONECURRECORD);
    ExchangeRequest();
    TMessageReader& reply = RemoteReply();
    const uint16_t result = reply.ReadInteger<uint16_t>();
    ReadRemoteState();
    // Without a record the caller's buffer stays as it was, as a local copy leaves it.
    ReadRecordItem(reply, result == 0 ? buffer : std::span<uint8_t>{});
    if (result != 0) return result;
    // A server that keeps the values opened the copy's values itself: the copy names them
    // by its handles.
    if (ServerKeepsBlobs()) {
        if (hasComputed_) RecomputeFields(buffer.first(recordSize_));
        return 0;
    }
    // Each value of the copy follows in field order; the copy owns them.
    for (size_t p = 1; p <= fieldDefs_.size(); ++p) {
        const FieldDescriptor& def = fieldDefs_[p - 1];
        if (def.DataType() != ftBlob || def.Computed()) continue;
        const size_t at = BlobFieldPlace(def, buffer.size());
        if (buffer[at] == 0) continue;
        if (LoadLE<int32_t>(buffer.data() + at + kFirstBlockAt) >= 0)
            RaiseCursorError(OSTRIM_UNCOMPRESS);
        int32_t size = 0;
        const uint16_t r =
            OpenBlobRemote(int(p), buffer, TBlobOpenMode::Write, false, true, size, true);
        if (r != 0) RaiseCursorError(r);
    }
    if (hasComputed_) RecomputeFields(buffer.first(recordSize_));
    return 0;
}

// ---- editing --------------------------------------------------------------------------------

void TDataCursor::AppendRecordRemote(std::span<uint8_t> record, bool reposition) {
    BeginPositionedRequest(REQUEST_APPENDRECORD);
    AddRequestItem(record.data(), StoredPartOf(record));
    AddRequestInteger<uint8_t>(reposition ? 1 : 0);
    if (!ServerKeepsBlobs()) AddBlobBlock();
    ExchangeRequest();
    ReadRemoteState();
    AfterRemotePost();
}

void TDataCursor::ModifyRecordRemote(std::span<uint8_t> record, bool unlock, bool reposition) {
    BeginPositionedRequest(REQUEST_MODIFYRECORD);
    AddRequestItem(record.data(), StoredPartOf(record));
    AddRequestInteger<uint8_t>(unlock ? 1 : 0);
    AddRequestInteger<uint8_t>(reposition ? 1 : 0);
    if (!ServerKeepsBlobs()) AddBlobBlock();
    const int32_t edited = lockedRecord_ != 0 ? lockedRecord_ : recordNumber_;
    try {
        ExchangeRequest();
    } catch (const EOSTRIMEngineError& e) {
        // The twin keeps refusing the edit until it is cancelled; the cursor says so too,
        // as a local one does.
        if (e.ErrorCode() == OSTRIM_KEYORRECDELETED) changedByOthers_ = true;
        throw;
    }
    ReadRemoteState();
    AfterRemotePost();
    if (unlock && GetSession().LockProtocol() == lpPessimistic) ForgetRemoteLock(edited);
}

void TDataCursor::DeleteRecordRemote(std::span<const uint8_t> record, bool reposition) {
    const int32_t deleted = recordNumber_;
    BeginPositionedRequest(REQUEST_DELETERECORD);
    AddRequestItem(record.data(), StoredPartOf(record));
    AddRequestInteger<uint8_t>(reposition ? 1 : 0);
    ExchangeRequest();
    ReadRemoteState();
    if (!ServerKeepsBlobs() && table_->GetBlobFieldCount() > 0) DropBlobBuffers(true);
    if (lockedRecord_ != 0 && lockedRecord_ == deleted) ForgetRemoteLock(deleted);
}

void TDataCursor::CancelRecordRemote() {
    CheckConnection();
    const bool cancels = GetSession().ServerVersion() >= kServerVersion30900;
    if (!cancels) {
        UnlockRecordRemote(0, false);
        return;
    }
    BeginRequest(REQUEST_CANCELRECORD);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
    changedByOthers_ = false;
    if (GetSession().LockProtocol() == lpPessimistic && lockedRecord_ != 0)
        ForgetRemoteLock(lockedRecord_);
}

void TDataCursor::LockCurrentRecordRemote(int32_t recordNumber) {
    if (!TakesRecordLocks()) return;
    // The edit start's read takes the twin's lock with it; a lock asked for on its own is
    // a request of its own. The client keeps the record's mark either way, so that its
    // other cursors of the table see it held.
    const int32_t n = recordNumber != 0 ? recordNumber : recordNumber_;
    if (n > 0 && table_->IsRecordEdited(n)) RaiseCursorError(OSTRIM_RECLOCKFAILED);
    BeginPositionedRequest(REQUEST_LOCKRECORD);
    AddRequestInteger<int32_t>(n);
    ExchangeRequest();
    ReadRemoteState();
    table_->MarkRecordEdited(n);
    lockedRecord_ = n;
}

void TDataCursor::UnlockRecordRemote(int32_t recordNumber, bool noRequest) {
    if (!TakesRecordLocks()) return;
    int32_t n = recordNumber;
    if (n == 0) n = lockedRecord_ != 0 ? lockedRecord_ : recordNumber_;
    if (!noRequest) {
        BeginPositionedRequest(REQUEST_WRITEUNLOCKRECORD);
        AddRequestInteger<int32_t>(n);
        ExchangeRequest();
    }
    if (n > 0) ForgetRemoteLock(n);
}

void TDataCursor::ForgetRemoteLock(int32_t recordNumber) noexcept {
    if (!table_ || recordNumber <= 0) return;
    table_->ClearRecordEdited(recordNumber);
    try {
        table_->UnlockRecord(recordNumber);
    } catch (...) {
        // A remote table only records the lock: there is nothing to fail.
    }
    if (lockedRecord_ == recordNumber) lockedRecord_ = 0;
}

void TDataCursor::FlushBuffersRemote(bool evenIfExclusive, bool trim, bool dataHeaderChanged,
                                     bool indexHeaderChanged, bool blobHeaderChanged) {
    CheckConnection();
    BeginRequest(REQUEST_FLUSHBUFFERS);
    for (bool flag :
         {evenIfExclusive, trim, dataHeaderChanged, indexHeaderChanged, blobHeaderChanged})
        AddRequestInteger<uint8_t>(flag ? 1 : 0);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
}

// ---- filters --------------------------------------------------------------------------------

TFilter* TDataCursor::AddFilterRemote(void* owner, std::optional<std::string_view> text,
                                      TExpToken* tree, bool ownsTree, TFilterCallback callback,
                                      const TFilterOptions& options) {
    ExpressionTree given(ownsTree && !text ? tree : nullptr);
    // The text is parsed, checked and prepared here; only the tree travels.
    ExpressionTree prepared;
    const TExpToken* expression = nullptr;
    if (text) {
        ExpressionTree parsed = ParseFilter(*text);
        CheckFilter(*parsed);
        NormalizeFilterComparison(*parsed);
        prepared = PrepareExpression(*parsed, &FilterColumnReader(),
                                     {.NoPartialCompare = options.NoPartialCompare,
                                      .CaseInsensitive = options.CaseInsensitive},
                                     locale_);
        expression = prepared.Get();
    } else if (tree) {
        expression = tree;
    } else if (!callback) {
        RaiseFilterError("filter expression is invalid");
    }
    const bool withEstimates = GetSession().ServerVersion() >= kServerVersion31100;
    CheckConnection();
    if (expression) {
        // Servers before 30400 read another stream format, which is not sent.
        if (GetSession().ServerVersion() < kServerVersion30400) RaiseRemoteUnavailable();
        std::vector<uint8_t> stream;
        WriteExpressionTree(expression, stream);
        BeginRequest(REQUEST_ADDEXPRFILTER);
        AddRequestInteger<int32_t>(int32_t(stream.size()));
        AddRequestItem(stream.data(), stream.size());
        AddRequestInteger<uint8_t>(1);  // the server owns its copy
    } else {
        BeginRequest(REQUEST_ADDCALLBACKFILTER);
    }
    AddRequestInteger<uint8_t>(options.RestrictToEarlier ? 1 : 0);
    AddRequestInteger<uint8_t>(options.CostBased ? 1 : 0);
    if (withEstimates) AddRequestInteger<uint8_t>(options.EstimateCounts ? 1 : 0);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
    TMessageReader& reply = RemoteReply();
    const uint32_t handle = reply.ReadInteger<uint32_t>();
    const uint8_t level = expression ? reply.ReadInteger<uint8_t>() : 0;
    if (handle == 0 || level > 2) RaiseCursorError(OSTRIM_UNCOMPRESS);

    // The client keeps the filter for its handle (and its callback for the server's
    // questions); a prepared copy of the text is kept so the filter can be listed.
    TExpToken* kept = nullptr;
    bool owns = false;
    if (text) {
        kept = prepared.Release();
        owns = true;
    } else if (tree) {
        kept = ownsTree ? given.Release() : tree;
        owns = ownsTree;
    }
    auto filter = std::make_unique<TFilter>(*this, kept, owns, options.RestrictToEarlier,
                                            options.EstimateCounts, options.CostBased, owner,
                                            kept ? nullptr : std::move(callback));
    filter->SetRemoteHandle(handle);
    filter->SetOptimizeLevel(level);
    return InsertFilter(std::move(filter));
}

void TDataCursor::ChangeFilterRemote(uint16_t code, TFilter* filter) {
    BeginPositionedRequest(code);
    AddRequestInteger<uint32_t>(filter ? filter->RemoteHandle() : 0);
    try {
        ExchangeRequest();
    } catch (...) {
        // A build that failed here (a callback that raised) may have succeeded on the
        // server, which got a neutral answer: its twin takes no part either, as a local
        // filter whose build failed takes none.
        if (code == REQUEST_ACTIVATEFILTER) {
            for (const std::unique_ptr<TFilter>& f : filters_) {
                if ((filter && f.get() != filter) || f->IsActive()) continue;
                try {
                    BeginPositionedRequest(REQUEST_DEACTIVATEFILTER);
                    AddRequestInteger<uint32_t>(f->RemoteHandle());
                    ExchangeRequest();
                    ReadRemoteState();
                } catch (...) {
                    // The build's failure is the one to report.
                }
            }
        }
        throw;
    }
    ReadRemoteState();
    switch (code) {
        case REQUEST_DROPFILTER:
            if (filter)
                std::erase_if(filters_,
                              [&](const std::unique_ptr<TFilter>& f) { return f.get() == filter; });
            else
                filters_.clear();
            break;
        case REQUEST_ACTIVATEFILTER:
        case REQUEST_DEACTIVATEFILTER:
            for (const std::unique_ptr<TFilter>& f : filters_) {
                if (filter && f.get() != filter) continue;
                if (code == REQUEST_ACTIVATEFILTER)
                    f->Activate();
                else
                    f->Deactivate();
            }
            break;
        default:
            break;
    }
    UpdateBitmapNavigation();
}

// ---- the server's side ----------------------------------------------------------------------

void TDataCursor::AdoptClientBlobs(TMessageReader& items, std::span<uint8_t> record, bool append) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    // The values the client changed, each named by the handle this cursor gave it.
    const int32_t count = items.ReadInteger<int32_t>();
    if (count < 0 || size_t(count) > openBlobs_.size()) RaiseCursorError(OSTRIM_UNCOMPRESS);
    std::vector<TBlobBuffer*> named;
    for (int32_t k = 0; k < count; ++k) {
        const uint32_t handle = items.ReadInteger<uint32_t>();
        const bool engineInternal = items.ReadBool();
        const int32_t size = items.ReadInteger<int32_t>();
        if (handle == 0 || handle > uint32_t(INT32_MAX)) RaiseCursorError(OSTRIM_INVALIDBLOBHANDLE);
        const size_t i = BlobIndexOf(-int32_t(handle));
        if (i == openBlobs_.size()) RaiseCursorError(OSTRIM_INVALIDBLOBHANDLE);
        if (size < 0) RaiseCursorError(OSTRIM_UNCOMPRESS);
        if (size > kMaxBlobSize) RaiseCursorError(OSTRIM_INVALIDBLOBLEN);
        const std::span<const uint8_t> bytes =
            size > 0 ? items.ReadItem() : std::span<const uint8_t>{};
        if (bytes.size() != size_t(size)) RaiseCursorError(OSTRIM_UNCOMPRESS);
        TOpenBlob& open = openBlobs_[i];
        (void)engineInternal;  // the owner of the value is the one that opened it here
        TBlobBuffer& buffer = *open.Buffer;
        buffer.Reserve(size, kMaxBlobSize);
        buffer.SetSize(size);
        if (size > 0) std::memcpy(buffer.GetData(), bytes.data(), bytes.size());
        buffer.SetModified(true);
        named.push_back(&buffer);
    }
    PlaceRecordBlobs(record, append, named, true);
}

void TDataCursor::AdoptRecordBlobs(std::span<uint8_t> record, bool append) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    // The record names the values it means by this cursor's own handles: those, and only
    // those of its field, are its values.
    std::vector<TBlobBuffer*> named;
    for (const FieldDescriptor& def : fieldDefs_) {
        if (def.DataType() != ftBlob || def.Computed()) continue;
        const size_t i = BlobIndexIn(def, record, BlobFieldPlace(def, record.size()));
        if (i < openBlobs_.size()) named.push_back(openBlobs_[i].Buffer.get());
    }
    PlaceRecordBlobs(record, append, named, false);
}

void TDataCursor::PlaceRecordBlobs(std::span<uint8_t> record, bool append,
                                   const std::vector<TBlobBuffer*>& named, bool waiting) {
    const std::span<const uint8_t> current =
        append ? std::span<const uint8_t>{} : GetCurrentRecordData();
    const int32_t target = append ? 0 : GetCurrentRecordNumber();
    if (!append && current.size() < recordSize_) RaiseCursorError(OSTRIM_NOCURRREC);
    for (size_t p = 1; p <= fieldDefs_.size(); ++p) {
        const FieldDescriptor& def = fieldDefs_[p - 1];
        if (def.DataType() != ftBlob || def.Computed()) continue;
        const size_t at = BlobFieldPlace(def, record.size());
        // The value for the field: one the client changed, else a changed value of this
        // field still waiting to be saved (a record copy's), opened for this record.
        TOpenBlob* chosen = nullptr;
        for (TOpenBlob& open : openBlobs_) {
            TBlobBuffer& buffer = *open.Buffer;
            if (buffer.GetFieldNumber() != def.FieldNumber()) continue;
            const bool wasNamed = std::find(named.begin(), named.end(), &buffer) != named.end();
            if (wasNamed) chosen = &open;
            if (wasNamed) break;
            if (waiting && buffer.IsModified() && (append || buffer.GetRecordNumber() == target))
                chosen = &open;
        }
        if (!chosen) {
            // Nothing open for the field: the record keeps what it has stored, and a new
            // record starts without a value.
            if (append)
                std::memset(record.data() + at, 0, kBlobFieldRoom);
            else
                std::memcpy(record.data() + at, current.data() + at, kBlobFieldRoom);
            continue;
        }
        TBlobBuffer& buffer = *chosen->Buffer;
        // The value is saved over the chain of the record it goes into, or a new one:
        // never over a chain it was loaded from elsewhere.
        const int32_t storedFirst =
            append ? 0 : LoadLE<int32_t>(current.data() + at + kFirstBlockAt);
        if (buffer.GetFirstBlock() != storedFirst) {
            buffer.SetFirstBlock(storedFirst);
            if (!append) buffer.SetBlobId(LoadLE<int32_t>(current.data() + at + kBlobIdAt));
            buffer.SetModified(true);
        }
        buffer.SetRecordNumber(LoadLE<int32_t>(record.data() + kRecordNumberAt));
        StoreLE<int32_t>(record.data() + at + kFirstBlockAt, chosen->Handle);
        record[at] = buffer.GetSize() != 0 ? 1 : 0;
    }
}

void TDataCursor::AddRecordBlobItems(TMessageWriter& reply, std::span<const uint8_t> record) const {
    for (size_t p = 1; p <= fieldDefs_.size(); ++p) {
        const FieldDescriptor& def = fieldDefs_[p - 1];
        if (def.DataType() != ftBlob || def.Computed()) continue;
        const size_t at = BlobFieldPlace(def, record.size());
        if (record[at] == 0) continue;
        const size_t i = BlobIndexIn(def, record, at);
        if (i == openBlobs_.size()) RaiseCursorError(OSTRIM_INVALIDBLOBHANDLE);
        const TBlobBuffer& buffer = *openBlobs_[i].Buffer;
        reply.AddInteger<int32_t>(buffer.GetSize());
        reply.AddItem(buffer.GetData(), size_t(buffer.GetSize()));
    }
}

void TDataCursor::ReleaseEditLock() noexcept {
    if (!open_ || lockedRecord_ == 0) return;
    try {
        UnlockRecord(lockedRecord_);
    } catch (...) {
        // The lock goes with the table's close at the latest.
    }
    changedByOthers_ = false;
}

}  // namespace ostrim
