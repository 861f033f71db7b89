#include "server_cursors.h"

#include <algorithm>
#include <cstring>

#include "data_directory.h"
#include "engine_error.h"
#include "engine_version.h"
#include "server_definition_items.h"
#include "server_session.h"
#include "text_index_params.h"

namespace noteweald::server {

using namespace ostrim;

namespace {

constexpr size_t kShortText = 255;
// A current key with its terminating byte at most.
constexpr size_t kKeyCapacity = kMaxKeySize + 1;
// What one batch of records may hold at most.
constexpr int64_t kMaxBatchBytes = 8 << 20;

[[noreturn]] void RaiseBadItems() {
    RaiseEngineError(OSTRIM_UNCOMPRESS);
}

// A table name as sent. One longer than a name can be is refused, not cut: cut, it could
// name another table.
std::string ReadName(TMessageReader& items) {
    const std::span<const uint8_t> bytes = items.ReadItem();
    if (bytes.size() > kShortText) RaiseEngineError(OSTRIM_OSEACCES);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

TServerCursors::~TServerCursors() {
    FreeAll();
}

bool TServerCursors::Serves(uint16_t code) noexcept {
    switch (code) {
        case REQUEST_CREATECURSOR:
        case REQUEST_OPENCURSOR:
        case REQUEST_CLOSECURSOR:
        case REQUEST_CLONECURSOR:
        case REQUEST_FREECURSOR:
        case REQUEST_REFRESH:
        case REQUEST_SUPPRESSAUTOINC:
        case REQUEST_GETINDEXDESCRIPTORS:
        case REQUEST_SETINDEXNAME:
        case REQUEST_SETTOBEGIN:
        case REQUEST_SETTOEND:
        case REQUEST_SETTORECNO:
        case REQUEST_SETTOCURSOR:
        case REQUEST_GETCURRECORD:
        case REQUEST_GETNEXTRECORD:
        case REQUEST_GETPRIORRECORD:
        case REQUEST_SETTOBOOKMARK:
        case REQUEST_FIND:
        case REQUEST_SETRANGE:
        case REQUEST_RESETRANGE:
        case REQUEST_READRECORDBLOCK:
        case REQUEST_ADDSECONDARYINDEX:
        case REQUEST_DELETEINDEX:
        case REQUEST_GETDATAHEADER:
        case REQUEST_CREATETABLE:
        case REQUEST_EMPTYTABLE:
        case REQUEST_DELETETABLE:
        case REQUEST_RENAMETABLE:
        case REQUEST_CLONECURRECORD:
        case REQUEST_APPENDRECORD:
        case REQUEST_MODIFYRECORD:
        case REQUEST_DELETERECORD:
        case REQUEST_CANCELRECORD:
        case REQUEST_WRITEUNLOCKRECORD:
        case REQUEST_FLUSHBUFFERS:
        case REQUEST_OPENBLOB:
        case REQUEST_FREEBLOB:
        case REQUEST_FREEALLBLOBS:
        case REQUEST_ADDEXPRFILTER:
        case REQUEST_ADDCALLBACKFILTER:
        case REQUEST_DROPFILTER:
        case REQUEST_ACTIVATEFILTER:
        case REQUEST_DEACTIVATEFILTER:
        case REQUEST_OPTIMIZETABLE:
        case REQUEST_REPAIRTABLE:
        case REQUEST_RESTRUCTURETABLE:
        case REQUEST_TEXTINDEXPARAMS:
            return true;
        default:
            return false;
    }
}

uint32_t TServerCursors::Add(std::unique_ptr<TDataCursor> cursor) {
    // Counting up, never back: a handle the client still holds from a freed cursor
    // finds nothing rather than another cursor.
    if (nextHandle_ == 0) RaiseEngineError(OSTRIM_REMOTEINVREQUEST);
    const uint32_t handle = nextHandle_++;
    twins_[handle].Cursor = std::move(cursor);
    return handle;
}

TServerCursors::TTwin& TServerCursors::Find(uint32_t handle) {
    const auto it = twins_.find(handle);
    if (it == twins_.end())
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST, {.Message = "no cursor of that handle"});
    return it->second;
}

void TServerCursors::FreeCursorsOf(const TDataDirectory& database) noexcept {
    for (auto it = twins_.begin(); it != twins_.end();) {
        if (&it->second.Cursor->GetDatabase() == &database)
            it = twins_.erase(it);
        else
            ++it;
    }
}

void TServerCursors::FreeAll() noexcept {
    twins_.clear();
}

void TServerCursors::ReleaseEditLocks() noexcept {
    for (auto& [handle, twin] : twins_) twin.Cursor->ReleaseEditLock();
}

void TServerCursors::Position(TTwin& twin, TMessageReader& items) {
    uint8_t key[kKeyCapacity];
    const size_t length = items.ReadItem(key, sizeof key);
    const bool bof = items.ReadBool();
    const bool eof = items.ReadBool();
    // The twin is where the client last heard it was: batched reads leave it ahead of a
    // client that has not read them all, and only then does it move.
    if (twin.Reported && bof == twin.ReportedBOF && eof == twin.ReportedEOF &&
        std::equal(key, key + length, twin.ReportedKey.begin(), twin.ReportedKey.end()))
        return;
    twin.Cursor->PlaceAsClientSees({key, length}, bof, eof);
}

void TServerCursors::AddState(TTwin& twin, TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    twin.ReportedKey = cursor.AddStateItems(reply);
    twin.ReportedBOF = cursor.IsBOF();
    twin.ReportedEOF = cursor.IsEOF();
    twin.Reported = true;
}

void TServerCursors::AddOpenReply(TTwin& twin, TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    // The client applies the same rule to its own counts, which mirror these: its cursors
    // and their twins correspond one to one.
    if (cursor.OpenReplyCarriesStructure(kEngineVersion)) cursor.AddOpenStructureItems(reply);
    AddState(twin, reply);
    reply.AddInteger<uint8_t>(cursor.GetIndexNumber());
}

void TServerCursors::InstallHooks(TDataCursor& cursor, const TCursorRequestContext& context) {
    // A table password the session does not hold is asked of the client, whose hook may
    // send it meanwhile.
    const auto ask = context.AskClient;
    cursor.SetPasswordHook(
        {nullptr, [ask](void*, TDataCursor&) -> uint8_t { return ask(kCallbackPassword); }});
}

void TServerCursors::Serve(uint16_t code, TMessageReader& items, TMessageWriter& reply,
                           const TCursorRequestContext& context) {
    if (code == REQUEST_CREATECURSOR) {
        CreateCursor(items, reply, context);
        return;
    }
    const uint32_t handle = items.ReadInteger<uint32_t>();
    TTwin& twin = Find(handle);
    TDataCursor& cursor = *twin.Cursor;
    // A cursor whose own request waits for the client's answer is in the middle of an
    // operation: nothing else may move, change or free it until that answer came.
    if (std::find(busy_.begin(), busy_.end(), handle) != busy_.end())
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST,
                         {.TableName = cursor.GetTableName(),
                          .Message = "the cursor waits for a callback's answer"});
    busy_.push_back(handle);
    const TCursorRequestContext* outer = serving_;
    serving_ = &context;
    struct TLeave {
        TServerCursors& self;
        const TCursorRequestContext* outer;
        ~TLeave() {
            self.busy_.pop_back();
            self.serving_ = outer;
        }
    } leave{*this, outer};
    switch (code) {
        case REQUEST_OPENCURSOR:
            OpenCursor(twin, items, reply, context);
            break;
        case REQUEST_CLOSECURSOR:
            twin.Reported = false;
            twin.Filters.clear();
            cursor.Close();
            break;
        case REQUEST_CLONECURSOR:
            CloneCursor(twin, items, reply, context);
            break;
        case REQUEST_FREECURSOR:
            twins_.erase(handle);
            break;
        case REQUEST_CLONECURRECORD:
        case REQUEST_APPENDRECORD:
        case REQUEST_MODIFYRECORD:
        case REQUEST_DELETERECORD:
        case REQUEST_CANCELRECORD:
        case REQUEST_WRITEUNLOCKRECORD:
        case REQUEST_FLUSHBUFFERS:
            Edit(code, twin, items, reply);
            break;
        case REQUEST_OPENBLOB:
        case REQUEST_FREEBLOB:
        case REQUEST_FREEALLBLOBS:
            Blobs(code, twin, items, reply);
            break;
        case REQUEST_ADDEXPRFILTER:
        case REQUEST_ADDCALLBACKFILTER:
        case REQUEST_DROPFILTER:
        case REQUEST_ACTIVATEFILTER:
        case REQUEST_DEACTIVATEFILTER:
            Filters(code, twin, items, reply);
            break;
        case REQUEST_REFRESH:
            Position(twin, items);
            cursor.Refresh();
            AddState(twin, reply);
            break;
        case REQUEST_SUPPRESSAUTOINC:
            cursor.SetSuppressAutoInc(items.ReadBool());
            break;
        case REQUEST_GETINDEXDESCRIPTORS:
            IndexDescriptors(twin, reply);
            break;
        case REQUEST_SETINDEXNAME:
        case REQUEST_SETTOBEGIN:
        case REQUEST_SETTOEND:
        case REQUEST_SETTORECNO:
        case REQUEST_SETTOBOOKMARK:
        case REQUEST_FIND:
        case REQUEST_SETRANGE:
        case REQUEST_RESETRANGE:
        case REQUEST_ADDSECONDARYINDEX:
        case REQUEST_DELETEINDEX:
            Navigate(code, twin, items, reply);
            break;
        case REQUEST_SETTOCURSOR:
        case REQUEST_GETCURRECORD:
        case REQUEST_GETNEXTRECORD:
        case REQUEST_GETPRIORRECORD:
        case REQUEST_READRECORDBLOCK:
            ReadRecords(code, twin, items, reply);
            break;
        case REQUEST_EMPTYTABLE:
            cursor.EmptyTable();
            AddState(twin, reply);
            break;
        case REQUEST_CREATETABLE:
            CreateTable(twin, items, context);
            break;
        case REQUEST_OPTIMIZETABLE:
        case REQUEST_REPAIRTABLE:
        case REQUEST_RESTRUCTURETABLE:
        case REQUEST_TEXTINDEXPARAMS:
            Maintain(code, twin, items, reply, context);
            break;
        default:
            TableRequest(code, twin, items, reply, context);
            break;
    }
}

void TServerCursors::Navigate(uint16_t code, TTwin& twin, TMessageReader& items,
                              TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    const uint16_t keySize = cursor.KeyState().GetKeySize();
    // A key the client sends is exactly one key of the twin's index.
    const auto readKey = [&](std::array<uint8_t, kKeyCapacity>& key) {
        key.fill(0);
        if (items.ReadItem(key.data(), keySize) != keySize) RaiseBadItems();
    };
    switch (code) {
        case REQUEST_SETTOBEGIN:
            cursor.First();
            break;
        case REQUEST_SETTOEND:
            cursor.Last();
            break;
        case REQUEST_SETTORECNO:
            (void)cursor.SetRecordNumber(items.ReadInteger<int32_t>());
            break;
        case REQUEST_SETTOBOOKMARK: {
            std::array<uint8_t, kKeyCapacity> bookmark{};
            if (items.ReadItem(bookmark.data(), bookmark.size()) != cursor.GetBookmarkSize())
                RaiseBadItems();
            const bool reposition = items.ReadBool();
            const bool skipRead = items.ReadBool();
            reply.AddBool(cursor.GotoBookmark(bookmark.data(), reposition, skipRead));
            break;
        }
        case REQUEST_FIND: {
            Position(twin, items);
            std::array<uint8_t, kKeyCapacity> key{};
            readKey(key);
            const int32_t fieldCount = items.ReadInteger<int32_t>();
            const bool nearest = items.ReadBool();
            const uint8_t partial = items.ReadInteger<uint8_t>();
            const bool wanted = items.ReadBool();
            std::vector<uint8_t> record(wanted ? cursor.GetRecordSize() : 0);
            reply.AddBool(cursor.FindKey(true, key.data(), fieldCount, nearest, partial, record));
            AddState(twin, reply);
            if (wanted) reply.AddItem(record.data(), record.size());
            return;
        }
        case REQUEST_SETRANGE: {
            Position(twin, items);
            std::array<uint8_t, kKeyCapacity> start{}, end{};
            readKey(start);
            const int32_t startCount = items.ReadInteger<int32_t>();
            readKey(end);
            const int32_t endCount = items.ReadInteger<int32_t>();
            // The lowest and the highest key stand for an open bound.
            const bool openStart =
                startCount == 0 && std::all_of(start.begin(), start.begin() + keySize,
                                               [](uint8_t b) { return b == 0; });
            const bool openEnd = endCount == 0 && std::all_of(end.begin(), end.begin() + keySize,
                                                              [](uint8_t b) { return b == 255; });
            cursor.SetRange(true, openStart ? nullptr : start.data(), startCount,
                            openEnd ? nullptr : end.data(), endCount);
            break;
        }
        case REQUEST_RESETRANGE:
            Position(twin, items);
            cursor.ResetRange();
            break;
        case REQUEST_SETINDEXNAME: {
            Position(twin, items);
            const std::string name = items.ReadText(kShortText);
            cursor.SetIndexName(name);
            reply.AddInteger<uint8_t>(cursor.GetIndexNumber());
            break;
        }
        case REQUEST_ADDSECONDARYINDEX: {
            Position(twin, items);
            uint8_t descriptor[kIdxDescriptorSize];
            items.ReadFixedItem(descriptor, sizeof descriptor);
            const uint8_t flag = items.ReadInteger<uint8_t>();
            cursor.AddIndex(TIndexFile::DecodeIndexDescriptor(descriptor), flag);
            break;
        }
        case REQUEST_DELETEINDEX: {
            Position(twin, items);
            const std::string name = items.ReadText(kShortText);
            const bool remove = items.ReadBool();
            cursor.DeleteIndex(name, remove);
            reply.AddInteger<uint8_t>(cursor.GetIndexNumber());
            break;
        }
        default:
            RaiseBadItems();
    }
    AddState(twin, reply);
}

void TServerCursors::ReadRecords(uint16_t code, TTwin& twin, TMessageReader& items,
                                 TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    Position(twin, items);
    const size_t recordSize = cursor.GetRecordSize();
    if (recordSize == 0)
        RaiseEngineError(OSTRIM_FILENOACCESS, {.TableName = cursor.GetTableName()});
    std::vector<uint8_t> record(recordSize);
    switch (code) {
        case REQUEST_GETCURRECORD: {
            // The record as the client saw it, or none: nothing else fits the buffer.
            const std::span<const uint8_t> seen = items.ReadItem();
            if (!seen.empty() && seen.size() != recordSize) RaiseBadItems();
            if (!seen.empty()) std::memcpy(record.data(), seen.data(), recordSize);
            const bool lock = items.ReadBool();
            const uint16_t result = cursor.GetCurrentRecord(record, lock);
            reply.AddInteger<uint16_t>(result);
            AddState(twin, reply);
            reply.AddItem(record.data(), recordSize);
            return;
        }
        case REQUEST_GETNEXTRECORD:
        case REQUEST_GETPRIORRECORD: {
            // As many groups as asked for and one reply may hold; the first that is not a
            // record ends the batch.
            const int32_t asked = items.ReadInteger<int32_t>();
            const int64_t room = std::max<int64_t>(1, kMaxBatchBytes / int64_t(recordSize));
            const int64_t groups = std::clamp<int64_t>(asked, 1, room);
            for (int64_t i = 0; i < groups; ++i) {
                const uint16_t result = code == REQUEST_GETNEXTRECORD
                                            ? cursor.GetNextRecord(record)
                                            : cursor.GetPriorRecord(record);
                reply.AddInteger<uint16_t>(result);
                AddState(twin, reply);
                reply.AddItem(record.data(), recordSize);
                if (result != 0) break;
            }
            return;
        }
        case REQUEST_READRECORDBLOCK: {
            const int32_t asked = items.ReadInteger<int32_t>();
            // A count past what one reply may hold reads what it may; the count read says so.
            const int64_t room = std::max<int64_t>(1, kMaxBatchBytes / int64_t(recordSize));
            int32_t count = int32_t(std::clamp<int64_t>(asked, 0, room));
            std::vector<uint8_t> records(size_t(count) * recordSize);
            const uint16_t result = cursor.ReadRecordBlock(count, records);
            reply.AddInteger<uint16_t>(result);
            AddState(twin, reply);
            reply.AddInteger<int32_t>(count);
            reply.AddItem(records.data(), size_t(count) * recordSize);
            return;
        }
        case REQUEST_SETTOCURSOR: {
            TTwin& other = Find(items.ReadInteger<uint32_t>());
            Position(other, items);
            reply.AddInteger<uint16_t>(cursor.SetToCursor(*other.Cursor));
            AddState(twin, reply);
            return;
        }
        default:
            RaiseBadItems();
    }
}

void TServerCursors::CreateCursor(TMessageReader& items, TMessageWriter& reply,
                                  const TCursorRequestContext& context) {
    TDataDirectory* database = context.Session.FindDatabase(items.ReadInteger<uint32_t>());
    if (!database) RaiseEngineError(OSTRIM_REMOTEINVDB);
    reply.AddInteger<uint32_t>(Add(std::make_unique<TDataCursor>(*database)));
}

void TServerCursors::OpenCursor(TTwin& twin, TMessageReader& items, TMessageWriter& reply,
                                const TCursorRequestContext& context) {
    TDataCursor& cursor = *twin.Cursor;
    const std::string name = ReadName(items);
    const bool exclusive = items.ReadBool();
    const bool readOnly = items.ReadBool();
    const bool inMemory = items.ReadBool();
    context.CheckName(cursor.GetDatabase(), name);
    if (inMemory) context.RefuseInMemory(cursor.GetDatabase());
    cursor.SetTableName(name);
    cursor.SetExclusive(exclusive);
    cursor.SetReadOnly(readOnly);
    cursor.SetInMemory(false);
    InstallHooks(cursor, context);
    twin.Reported = false;
    twin.Filters.clear();
    cursor.Open();
    AddOpenReply(twin, reply);
}

void TServerCursors::CloneCursor(TTwin& twin, TMessageReader& items, TMessageWriter& reply,
                                 const TCursorRequestContext& context) {
    Position(twin, items);
    std::unique_ptr<TDataCursor> clone = twin.Cursor->Clone();
    // The client's clone adds its source's filters again through requests, which name them
    // by handles of their own: the copies the clone made here would be filters twice.
    clone->DropFilter(nullptr);
    InstallHooks(*clone, context);
    const uint32_t handle = Add(std::move(clone));
    reply.AddInteger<uint32_t>(handle);
    AddOpenReply(twins_.at(handle), reply);
}

void TServerCursors::IndexDescriptors(TTwin& twin, TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    TDataTable* table = cursor.GetTable();
    if (!table) RaiseEngineError(OSTRIM_FILENOACCESS, {.TableName = cursor.GetTableName()});
    reply.AddInteger<uint8_t>(table->GetIndexCount());
    reply.AddBool(table->HasInternalPrimary());
    uint8_t descriptor[kIdxDescriptorSize];
    for (int slot = 0; slot < kIndexSlotCount; ++slot) {
        table->GetIndexDescriptor(static_cast<uint8_t>(slot), descriptor);
        reply.AddItem(descriptor, sizeof descriptor);
    }
}

void TServerCursors::TableRequest(uint16_t code, TTwin& twin, TMessageReader& items,
                                  TMessageWriter& reply, const TCursorRequestContext& context) {
    TDataCursor& cursor = *twin.Cursor;
    const std::string name = ReadName(items);
    const bool inMemory = items.ReadBool();
    std::string newName;
    if (code == REQUEST_RENAMETABLE) newName = ReadName(items);
    context.CheckName(cursor.GetDatabase(), name);
    if (code == REQUEST_RENAMETABLE) context.CheckName(cursor.GetDatabase(), newName);
    if (inMemory) context.RefuseInMemory(cursor.GetDatabase());
    cursor.SetTableName(name);
    cursor.SetInMemory(false);
    InstallHooks(cursor, context);
    if (code == REQUEST_GETDATAHEADER) {
        const DataHeader header = cursor.GetDataHeader();
        reply.AddItem(header.Data(), kDataHeaderSize);
    } else if (code == REQUEST_DELETETABLE) {
        cursor.DeleteTable();
    } else {
        cursor.RenameTable(newName);
    }
}

void TServerCursors::CreateTable(TTwin& twin, TMessageReader& items,
                                 const TCursorRequestContext& context) {
    TDataCursor& cursor = *twin.Cursor;
    const std::string name = ReadName(items);
    const bool inMemory = items.ReadBool();
    const bool temporary = items.ReadBool();
    TCreateTableRequest request;
    TWipeSecret wipe{request.Password};
    TTextIndexParams params;
    ReadTableDefinitionItems(items, cursor, name, request, params);
    request.Overwrite = items.ReadBool();

    context.CheckName(cursor.GetDatabase(), name);
    if (inMemory) context.RefuseInMemory(cursor.GetDatabase());
    cursor.SetTableName(name);
    cursor.SetInMemory(false);
    cursor.SetTemporary(temporary);
    // The client's cursor is exclusive (it checked); the twin creates as its client does.
    const bool wasExclusive = cursor.IsExclusive();
    cursor.SetExclusive(true);
    InstallHooks(cursor, context);
    try {
        cursor.CreateTable(request);
    } catch (...) {
        cursor.SetExclusive(wasExclusive);
        throw;
    }
    cursor.SetExclusive(wasExclusive);
}

}  // namespace noteweald::server
