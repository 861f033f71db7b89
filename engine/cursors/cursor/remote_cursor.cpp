// The remote cursor: a thin client of its twin cursor on the server. Every operation is a
// request that carries the cursor's handle; most replies end with the twin's position
// (the cursor state), which the cursor copies into its own fields and its table's header
// copies. The table of a remote cursor opens no file: it holds what the server reports.
//
// Nothing a server sends is trusted: every item is read against the size of what it fills
// (15002 otherwise), and the cursor's fields change only once a whole state was read.

#include <algorithm>
#include <cstring>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "expression_stream.h"
#include "remote_protocol.h"
#include "text_index_params.h"

namespace ostrim {
namespace {

// The largest current key a state may carry: a key of the longest index and its
// terminating byte.
constexpr size_t kRemoteKeyCapacity = kMaxKeySize + 1;

// Requests that neither move nor read the cursor: the kept reply and the last request
// stay as they were.
bool LeavesPositionAlone(uint16_t code) noexcept {
    return code == REQUEST_CLONECURSOR || code == REQUEST_FLUSHBUFFERS ||
           code == REQUEST_FLUSHOSBUFFERS || code == REQUEST_TABLEISLOCKED ||
           code == REQUEST_RECORDISLOCKED ||
           (code >= REQUEST_WRITEUNLOCKTABLE && code <= REQUEST_GETDATAHEADER) ||
           (code >= REQUEST_SUPPRESSAUTOINC && code <= REQUEST_ADDCALLBACKFILTER) ||
           code == REQUEST_CALLBACKRESPONSE ||
           (code >= REQUEST_BEGINBUFFERLOAD && code <= REQUEST_BEGINBUFFERSAVE) ||
           code == REQUEST_TEXTINDEXPARAMS;
}

// The server's questions during a cursor's request go to the cursor's hooks.
class TCursorCallbacks final : public TRemoteCallbackHandler {
  public:
    explicit TCursorCallbacks(TDataCursor& cursor) : cursor_(cursor) {}
    uint8_t PasswordsWanted() override { return cursor_.RequestPassword(); }
    void SteppedProgress(std::string_view text, uint16_t percent) override {
        cursor_.ReportSteppedProgress(text, percent);
    }
    // The server asks one question for all callback filters: the first one answers.
    size_t CallbackFilterRecordSize() const override {
        return FirstCallbackFilter() ? cursor_.GetRecordSize() : 0;
    }
    uint8_t FilterRecord(std::span<const uint8_t> record, int32_t recordNumber) override {
        TFilter* filter = FirstCallbackFilter();
        if (!filter || !filter->Callback()) return 0;
        // Through the filter, as a local build asks it: a callback that throws is the
        // filter's coded failure, not the caller's exception.
        return filter->Accepts(record.data(), recordNumber) ? 1 : 0;
    }
    void Log(std::string_view text) override { cursor_.ReportLog(text); }
    void Progress(uint16_t percent) override { cursor_.ReportProgress(percent); }
    void RestructureProgress(uint16_t percent) override {
        cursor_.ReportRestructureProgress(percent);
    }
    void DataLost(uint8_t cause, std::string_view text, bool& continueOn,
                  bool& stopAsking) override {
        uint8_t goOn = continueOn ? 1 : 0, stop = stopAsking ? 1 : 0;
        cursor_.ReportDataLost(static_cast<TDataLossCause>(cause), text, goOn, stop);
        continueOn = goOn != 0;
        stopAsking = stop != 0;
    }

  private:
    TFilter* FirstCallbackFilter() const noexcept {
        for (size_t i = 0; i < cursor_.GetFilterCount(); ++i)
            if (TFilter* f = cursor_.GetFilter(i); f && f->IsCallback()) return f;
        return nullptr;
    }
    TDataCursor& cursor_;
};

}  // namespace

// ---- the remote table ----------------------------------------------------------------------

void TDataTable::ReadRemoteOpenReply(TMessageReader& reply, int64_t serverVersion) {
    bool readOnly = false;
    if (serverVersion >= kServerVersion30800) readOnly = reply.ReadBool();
    const bool filesReadOnly = reply.ReadBool();
    uint8_t header[kDataHeaderSize];
    reply.ReadFixedItem(header, sizeof header);
    const uint16_t count = DataHeader::FromBytes(header).FieldCount();
    // Each descriptor is an item of its own: a count the reply cannot hold is refused
    // before anything is allocated for it.
    if (size_t(count) * (kFieldDescriptorSize + 4) > reply.Remaining())
        RaiseEngineError(OSTRIM_UNCOMPRESS,
                         {.DatabaseName = GetDirectoryText(), .TableName = tableName_});
    std::vector<FieldDescriptor> fields(count);
    for (FieldDescriptor& field : fields) reply.ReadFixedItem(field.Data(), kFieldDescriptorSize);
    const int32_t indexChanges = reply.ReadInteger<int32_t>();
    const int32_t blobChanges = reply.ReadInteger<int32_t>();
    dataFile_->SetRemoteStructure(header, fields);
    indexFile_->SetRemoteChangeCount(indexChanges);
    blobFile_->SetRemoteChangeCount(blobChanges);
    filesReadOnly_ = filesReadOnly;
    readOnly_ = readOnly || filesReadOnly;
    // New structure, so the index descriptors asked for before may be another table's.
    remoteIndexesKnown_ = false;
}

void TDataTable::SetRemoteCounters(int32_t physicalRecordCount, int32_t lastUniqueId,
                                   double lastUpdateTime, int32_t liveRecordCount) {
    dataFile_->SetRemoteCounters(physicalRecordCount, lastUniqueId, lastUpdateTime);
    indexFile_->SetRecordCount(liveRecordCount);
}

void TDataTable::SetRemoteIndexes(uint8_t secondaryCount, bool internalPrimary,
                                  std::span<const uint8_t> descriptors) {
    indexFile_->SetRemoteDescriptors(secondaryCount, internalPrimary, descriptors);
    remoteIndexesKnown_ = true;
}

// ---- request plumbing ----------------------------------------------------------------------

TMessageReader& TDataCursor::RemoteReply() noexcept {
    return GetSession().Reply();
}

void TDataCursor::CheckConnection() {
    GetSession().CheckConnection();
}

void TDataCursor::BeginRequest(uint16_t code) {
    TDataSession& session = GetSession();
    session.SetRequestCode(code);
    session.BeginRequest();
    session.AddRequestInteger<uint32_t>(remoteHandle_);
}

void TDataCursor::AddRequestItem(const void* data, size_t length) {
    GetSession().AddRequestItem(data, length);
}

void TDataCursor::AddPositionItems() {
    AddRequestItem(remoteKey_.data(), remoteKeyLength_);
    AddRequestInteger<uint8_t>(bof_ ? 1 : 0);
    AddRequestInteger<uint8_t>(eof_ ? 1 : 0);
}

void TDataCursor::FinishRequest() {
    GetSession().FinishRequest();
}

void TDataCursor::SendRequest() {
    TDataSession& session = GetSession();
    session.SendRequest();
    const uint16_t code = session.RequestCode();
    if (!LeavesPositionAlone(code)) lastRequestCode_ = session.RequestHeader().Code;
}

uint16_t TDataCursor::ReceiveReply() {
    // One callback after another until the answer itself comes.
    TDataSession& session = GetSession();
    TCursorCallbacks callbacks(*this);
    session.ReceiveAnswer(&callbacks);
    return session.ReplyCode();
}

void TDataCursor::SendAndReceive() {
    TDataSession& session = GetSession();
    TCursorCallbacks callbacks(*this);
    const uint16_t code = session.RequestCode();
    const TMessageHeader header = session.RequestHeader();
    session.SendAndReceive(&callbacks);
    if (!LeavesPositionAlone(code)) lastRequestCode_ = header.Code;
}

void TDataCursor::CheckReplyError() {
    GetSession().CheckReplyError();
}

size_t TDataCursor::ReadReplyItem(void* buffer, size_t capacity) {
    return RemoteReply().ReadItem(buffer, capacity);
}

void TDataCursor::ReadStateFrom(TMessageReader& reply) {
    // Read whole before anything changes: a short state leaves the cursor as it was.
    const int32_t position = reply.ReadInteger<int32_t>();
    const int32_t recordNumber = reply.ReadInteger<int32_t>();
    const int32_t recordCount = reply.ReadInteger<int32_t>();
    const int32_t physicalCount = reply.ReadInteger<int32_t>();
    const int32_t lastUniqueId = reply.ReadInteger<int32_t>();
    const double lastUpdate = reply.ReadInteger<double>();
    const int32_t liveCount = reply.ReadInteger<int32_t>();
    std::array<uint8_t, kRemoteKeyCapacity> key{};
    const size_t keyLength = reply.ReadItem(key.data(), key.size());
    const bool bof = reply.ReadBool();
    const bool eof = reply.ReadBool();
    if (physicalCount < 0 || liveCount < 0 || recordCount < 0) RaiseCursorError(OSTRIM_UNCOMPRESS);
    position_ = position;
    recordNumber_ = recordNumber;
    remoteRecordCount_ = recordCount;
    if (table_) table_->SetRemoteCounters(physicalCount, lastUniqueId, lastUpdate, liveCount);
    remoteKey_ = key;
    remoteKeyLength_ = keyLength;
    bof_ = bof;
    eof_ = eof;
    // What the twin reported is now this cursor's own view of the table.
    LoadTableCounters();
}

void TDataCursor::ReadRemoteState() {
    ReadStateFrom(RemoteReply());
}

void TDataCursor::ReadRemoteOpenParams() {
    TMessageReader& reply = RemoteReply();
    const uint32_t handle = reply.ReadInteger<uint32_t>();
    std::string name = reply.ReadText();
    const bool exclusive = reply.ReadBool();
    const bool inMemory = reply.ReadBool();
    const bool temporary = reply.ReadBool();
    const bool queryResult = reply.ReadBool();
    const bool sqlInternal = reply.ReadBool();
    CheckNotOpen();
    remoteHandle_ = handle;
    tableName_ = std::move(name);
    exclusive_ = exclusive;
    inMemory_ = inMemory;
    temporary_ = temporary;
    queryResult_ = queryResult;
    sqlInternal_ = sqlInternal;
    twinQueryResult_ = queryResult;
    twinSQLInternal_ = sqlInternal;
}

void TDataCursor::ReadRemoteFieldDefs() {
    TMessageReader& reply = RemoteReply();
    const uint16_t count = reply.ReadInteger<uint16_t>();
    if (size_t(count) * (kFieldDescriptorSize + 4) > reply.Remaining())
        RaiseCursorError(OSTRIM_UNCOMPRESS);
    const bool withExpressions = GetSession().ServerVersion() >= kServerVersion30800;
    std::vector<FieldDescriptor> definitions(count);
    std::vector<ExpressionTree> trees(count);
    std::vector<const TExpToken*> roots(count, nullptr);
    for (size_t i = 0; i < count; ++i) {
        reply.ReadFixedItem(definitions[i].Data(), kFieldDescriptorSize);
        if (!withExpressions || !definitions[i].Computed()) continue;
        const int32_t length = reply.ReadInteger<int32_t>();
        const std::span<const uint8_t> stream = reply.ReadItem();
        if (length < 0 || size_t(length) != stream.size()) RaiseCursorError(OSTRIM_UNCOMPRESS);
        if (ReadExpressionTree(stream, trees[i], OSTRIM_UNCOMPRESS) != stream.size())
            RaiseCursorError(OSTRIM_UNCOMPRESS);
        roots[i] = trees[i].Get();
    }
    SetFieldDefs(definitions, roots);
    // The installed definitions borrow the trees: they live as long as the structure.
    remoteTrees_ = std::move(trees);
}

// ---- the kept reply ----------------------------------------------------------------------------

void TDataCursor::KeepReply() {
    const std::span<const uint8_t> bytes = RemoteReply().Bytes();
    if (!keptReply_) keptReply_ = std::make_unique<TMessageReader>();
    // The bytes as unpacked: their header already holds the plain lengths.
    keptReply_->Load(std::vector<uint8_t>(bytes.begin(), bytes.end()), false,
                     GetSession().RemoteLimits());
}

size_t TDataCursor::ReadBufferedReplyItem(void* buffer, size_t capacity) {
    if (!keptReply_) RaiseCursorError(OSTRIM_UNCOMPRESS);
    return keptReply_->ReadItem(buffer, capacity);
}

void TDataCursor::SkipBufferedReplyItem() {
    if (!keptReply_) RaiseCursorError(OSTRIM_UNCOMPRESS);
    (void)keptReply_->ReadItem();
}

size_t TDataCursor::GetBufferedReplyRemaining() const noexcept {
    return keptReply_ ? keptReply_->Remaining() : 0;
}

void TDataCursor::ReadBufferedState() {
    if (!keptReply_) RaiseCursorError(OSTRIM_UNCOMPRESS);
    ReadStateFrom(*keptReply_);
}

bool TDataCursor::NeedsRecordRequest(uint16_t code) const noexcept {
    return GetBufferedReplyRemaining() == 0 || lastRequestCode_ != code;
}

// ---- indexes -----------------------------------------------------------------------------------

bool TDataCursor::HasKeyOperations() const noexcept {
    return !IsRemote() || (table_ && table_->HasRemoteIndexes());
}

void TDataCursor::CheckKeyOperations() const {
    if (HasKeyOperations()) return;
    RaiseEngineError(OSTRIM_REMOTEINVREQUEST,
                     {.RemoteName = GetSession().RemoteName(),
                      .DatabaseName = GetDirectoryText(),
                      .TableName = tableName_,
                      .Message = GetRequestCodeName(REQUEST_GETINDEXDESCRIPTORS)});
}

bool TDataCursor::RequestRemoteIndexes() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckConnection();
    BeginRequest(REQUEST_GETINDEXDESCRIPTORS);
    FinishRequest();
    SendAndReceive();
    TMessageReader& reply = RemoteReply();
    if (reply.Code() != 0) {
        // A server that does not know the request: the cursor goes on without keys.
        table_->ForgetRemoteIndexes();
        return false;
    }
    const uint8_t secondaryCount = reply.ReadInteger<uint8_t>();
    const bool internalPrimary = reply.ReadBool();
    std::vector<uint8_t> descriptors(size_t(kIndexSlotCount) * kIdxDescriptorSize);
    for (int slot = 0; slot < kIndexSlotCount; ++slot)
        reply.ReadFixedItem(descriptors.data() + size_t(slot) * kIdxDescriptorSize,
                            kIdxDescriptorSize);
    table_->SetRemoteIndexes(secondaryCount, internalPrimary, descriptors);
    return true;
}

void TDataCursor::SelectRemoteIndex(uint8_t indexNumber) {
    if (indexNumber != kNoIndex && indexNumber >= kIndexSlotCount)
        RaiseCursorError(OSTRIM_UNCOMPRESS);
    remoteIndexNumber_ = indexNumber;
    // Without the descriptors the cursor knows the twin's index only by its number.
    SetIndexNumberRaw(HasKeyOperations() ? indexNumber : kNoIndex);
}

// ---- lifecycle ---------------------------------------------------------------------------------

void TDataCursor::CreateRemote() {
    TDataSession& session = GetSession();
    session.CheckConnection();
    session.BeginRequest(REQUEST_CREATECURSOR);
    session.AddRequestInteger<uint32_t>(database_.RemoteHandle);
    session.FinishRequest();
    SendAndReceive();
    CheckReplyError();
    remoteHandle_ = RemoteReply().ReadInteger<uint32_t>();
}

bool TDataCursor::OpenReplyCarriesStructure(int64_t version) const noexcept {
    if (!table_) return false;
    // The client decides by the twin's flags, which the server decides by: flags set only
    // here would have it read a structure the server never sent.
    const bool queryResult = IsRemote() ? twinQueryResult_ : queryResult_;
    const bool sqlInternal = IsRemote() ? twinSQLInternal_ : sqlInternal_;
    if (version >= kServerVersion30600)
        return queryResult != sqlInternal || table_->GetSharedUseCount() == 1;
    if (version >= kServerVersion30500) return table_->GetOpenCount() == 1;
    return true;
}

void TDataCursor::OpenRemote(bool reuseRemoteReply) {
    if (!reuseRemoteReply) {
        CheckConnection();
        BeginRequest(REQUEST_OPENCURSOR);
        AddRequestItem(tableName_.data(), tableName_.size());
        AddRequestInteger<uint8_t>(exclusive_ ? 1 : 0);
        AddRequestInteger<uint8_t>(readOnly_ ? 1 : 0);
        AddRequestInteger<uint8_t>(inMemory_ ? 1 : 0);
        FinishRequest();
        SendAndReceive();
        CheckReplyError();
    }
    TMessageReader& reply = RemoteReply();
    const bool structure = OpenReplyCarriesStructure(GetSession().ServerVersion());
    if (structure) table_->ReadRemoteOpenReply(reply, GetSession().ServerVersion());
    filesReadOnly_ = table_->IsFilesReadOnly();
    readOnlyByTable_ = table_->IsReadOnly() || filesReadOnly_;
    ReadRemoteState();
    const uint8_t indexNumber = reply.ReadInteger<uint8_t>();

    locale_ = EngineLocale{table_->GetLocaleLanguage(), table_->GetLocaleSortId()};
    keyState_.SetTable(locale_, tableName_, GetDirectoryText());
    fieldCount_ = table_->GetFieldCount();
    recordSize_ = table_->GetRecordSize();
    BuildFieldDefs();
    bitmapNavigation_ = false;
    rangeActive_ = false;
    // The open reply is read whole. Opened from a reply that goes on (a statement's result,
    // whose field definitions follow), the rest of it is kept across the index request,
    // so the caller reads on where the open stopped.
    if (structure) {
        if (reuseRemoteReply) {
            const TMessageReader rest = reply;
            RequestRemoteIndexes();
            reply = rest;
        } else {
            RequestRemoteIndexes();
        }
    }
    SelectRemoteIndex(indexNumber);
    if (HasKeyOperations() && IsRecordOrder()) bitmapNavigation_ = true;
}

void TDataCursor::CloseRemote() noexcept {
    // The twin's close gives its lock back; the mark of it here goes with this close, or
    // the process's other cursors would find the record held for good.
    if (lockedRecord_ != 0) ForgetRemoteLock(lockedRecord_);
    if (twinQueryResult_) return;  // the server frees a query's result cursor itself
    try {
        CheckConnection();
        BeginRequest(REQUEST_CLOSECURSOR);
        FinishRequest();
        SendAndReceive();
        // A server that keeps the values is told they all go, as a close frees them.
        if (ServerKeepsBlobs()) {
            BeginRequest(REQUEST_FREEALLBLOBS);
            AddRequestInteger<uint8_t>(1);
            FinishRequest();
            SendAndReceive();
        }
    } catch (...) {
        // A lost connection must never keep a cursor from closing.
    }
}

void TDataCursor::FreeRemote() noexcept {
    if (twinQueryResult_ || remoteHandle_ == 0) return;
    try {
        CheckConnection();
        BeginRequest(REQUEST_FREECURSOR);
        FinishRequest();
        SendAndReceive();
    } catch (...) {
        // Freeing goes on whatever became of the server.
    }
    remoteHandle_ = 0;
}

std::unique_ptr<TDataCursor> TDataCursor::CloneRemote() {
    CheckConnection();
    auto clone = std::make_unique<TDataCursor>(database_, true);
    BeginRequest(REQUEST_CLONECURSOR);
    AddPositionItems();
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
    // From here the server holds a twin for the clone, which its destruction frees.
    clone->remoteHandle_ = RemoteReply().ReadInteger<uint32_t>();
    CopyOpenOptionsTo(*clone);
    clone->twinQueryResult_ = twinQueryResult_;
    clone->twinSQLInternal_ = twinSQLInternal_;
    clone->Open(true);
    CopyFieldDefsTo(*clone);
    // As a local clone: the same filters in the same order, active where they are.
    CopyFiltersTo(*clone);
    if (clone->GetFilterCount() > 0) {
        // Taking the filters again moved the clone's twin: back to where this cursor stands,
        // ends included, as a local clone stays.
        clone->BeginRequest(REQUEST_REFRESH);
        AddPositionItems();
        clone->FinishRequest();
        clone->SendAndReceive();
        clone->CheckReplyError();
        clone->ReadRemoteState();
    }
    return clone;
}

void TDataCursor::RefreshRemote() {
    CheckConnection();
    BeginRequest(REQUEST_REFRESH);
    AddPositionItems();
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
    ReadRemoteState();
}

void TDataCursor::SuppressAutoIncRemote(bool on) {
    CheckConnection();
    BeginRequest(REQUEST_SUPPRESSAUTOINC);
    AddRequestInteger<uint8_t>(on ? 1 : 0);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
}

// ---- the server's side
// ---------------------------------------------------------------------------

std::vector<uint8_t> TDataCursor::AddStateItems(TMessageWriter& reply) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    // Position and count as the client's dataset numbers them: within range and filters.
    reply.AddInteger<int32_t>(GetRecordNumber());
    reply.AddInteger<int32_t>(GetCurrentRecordNumber());
    reply.AddInteger<int32_t>(GetRecordCount());
    const int32_t live = table_->GetRecordCount();
    reply.AddInteger<int32_t>(table_->GetPhysicalRecordCount());
    reply.AddInteger<int32_t>(table_->GetLastUniqueId());
    // The clients' date-time form counts its days from another origin.
    reply.AddInteger<double>(table_->GetDataHeader().LastUpdated() + 693594.0);
    reply.AddInteger<int32_t>(live);
    uint8_t key[kRemoteKeyCapacity] = {};
    const uint16_t size = keyState_.GetKeySize();
    if (keyState_.IsRecordOrder()) {
        StoreLE<int32_t>(key, recordNumber_);
    } else {
        const std::span<const uint8_t> current = CurrentKey();
        if (!current.empty())
            std::memcpy(key, current.data(), std::min<size_t>(current.size(), size));
    }
    reply.AddItem(key, size);
    reply.AddBool(bof_);
    reply.AddBool(eof_);
    return {key, key + size};
}

void TDataCursor::PlaceAsClientSees(std::span<const uint8_t> key, bool bof, bool eof) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (bof && eof) {
        ClearPosition();
        return;
    }
    if (bof) {
        First();
        return;
    }
    if (eof) {
        Last();
        return;
    }
    // The key the client holds is the bookmark of its record; a shorter one is padded,
    // as the twin's own bookmark would be.
    std::array<uint8_t, kRemoteKeyCapacity> bookmark{};
    std::memcpy(bookmark.data(), key.data(), std::min(key.size(), bookmark.size()));
    // The client stands on a record: the twin goes there from no crack of its own.
    bof_ = eof_ = false;
    (void)GotoBookmark(bookmark.data(), true, false);
}

void TDataCursor::AddOpenStructureItems(TMessageWriter& reply) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    reply.AddBool(table_->IsReadOnly());
    reply.AddBool(table_->IsFilesReadOnly());
    const DataHeader header = table_->GetDataHeader();
    reply.AddItem(header.Data(), kDataHeaderSize);
    for (int position = 1; position <= table_->GetFieldCount(); ++position)
        reply.AddItem(table_->GetFieldDescriptor(position).Data(), kFieldDescriptorSize);
    reply.AddInteger<int32_t>(table_->GetIndexChangeCount());
    reply.AddInteger<int32_t>(table_->GetBlobChangeCount());
}

}  // namespace ostrim
