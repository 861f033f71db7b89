/*
 * Runs a client's cursor requests on twins, engine cursors kept here under numeric handles. Serve
 * looks the request code up in a route table, finds and holds the twin, moves it to the client's
 * position where the route says so, and hands the remaining items to the routine of the route's
 * group, which fills the reply. Items are read in the order they travel, so the order of the reads
 * is part of the protocol. Where a reply carries the twin's state, AddState also remembers it, and
 * Position compares it with what the client sends next. The twin map, the stack of busy handles
 * and the current request's context are shared, because one request may be served inside another
 * that waits for a callback's answer.
 */
#include "server_cursors.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "data_directory.h"
#include "engine_error.h"
#include "engine_version.h"
#include "nw_assert.h"
#include "server_definition_items.h"
#include "server_session.h"
#include "text_index_params.h"

namespace noteweald::server {

using namespace ostrim;

namespace {

// The longest table or index name taken from a request, in bytes: ReadName lets 255 pass and
// raises at 256.
constexpr size_t kShortText = 255;
// A current key with its terminating byte at most.
constexpr size_t kKeyCapacity = kMaxKeySize + 1;
// What one batch of records may hold at most.
constexpr int64_t kMaxBatchBytes = 8 << 20;

// One error for items that do not fit their request. It leaves by exception, so the handler never
// goes on with a value of the wrong size.
[[noreturn]] void RaiseBadItems() {
    RaiseEngineError(OSTRIM_UNCOMPRESS);
}

// A table name as sent. One longer than a name can be is refused, not cut: cut, it could
// name another table.
std::string ReadName(TMessageReader& items) {
    const std::span<const uint8_t> bytes = items.ReadItem();
    if (bytes.size() > kShortText) RaiseEngineError(OSTRIM_OSEACCES);
    // The item is a span with no terminating byte of its own, so the string is built from pointer
    // and length.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

TServerCursors::~TServerCursors() {
    FreeAll();
}

// Scans a static table, so the returned pointer stays valid for the program's life; null means the
// twins do not serve the code. Serves and Serve both go by this table, so a new request needs a
// row here and a case in its group's routine. REQUEST_OPENBLOB is marked false although it can
// bring a position: Blobs calls Position itself, and only where the twin keeps the client's
// values.
const TServerCursors::TRoute* TServerCursors::RouteOf(uint16_t code) noexcept {
    // Each request the twins serve, the routine that serves it and whether the request
    // brings the twin to the client's position (its key, BOF and EOF come first).
    static constexpr TRoute kRoutes[] = {
        {REQUEST_CREATECURSOR, TGroup::Create, false},
        {REQUEST_OPENCURSOR, TGroup::Open, false},
        {REQUEST_CLOSECURSOR, TGroup::Close, false},
        {REQUEST_CLONECURSOR, TGroup::Clone, true},
        {REQUEST_FREECURSOR, TGroup::Free, false},
        {REQUEST_REFRESH, TGroup::Refresh, true},
        {REQUEST_SUPPRESSAUTOINC, TGroup::SuppressAutoInc, false},
        {REQUEST_GETINDEXDESCRIPTORS, TGroup::IndexDescriptors, false},
        {REQUEST_TEXTINDEXPARAMS, TGroup::TextIndexParams, false},
        {REQUEST_SETINDEXNAME, TGroup::Navigate, true},
        {REQUEST_SETTOBEGIN, TGroup::Navigate, false},
        {REQUEST_SETTOEND, TGroup::Navigate, false},
        {REQUEST_SETTORECNO, TGroup::Navigate, false},
        {REQUEST_SETTOBOOKMARK, TGroup::Navigate, false},
        {REQUEST_FIND, TGroup::Navigate, true},
        {REQUEST_SETRANGE, TGroup::Navigate, true},
        {REQUEST_RESETRANGE, TGroup::Navigate, true},
        {REQUEST_ADDSECONDARYINDEX, TGroup::Navigate, true},
        {REQUEST_DELETEINDEX, TGroup::Navigate, true},
        {REQUEST_SETTOCURSOR, TGroup::ReadRecords, true},
        {REQUEST_GETCURRECORD, TGroup::ReadRecords, true},
        {REQUEST_GETNEXTRECORD, TGroup::ReadRecords, true},
        {REQUEST_GETPRIORRECORD, TGroup::ReadRecords, true},
        {REQUEST_READRECORDBLOCK, TGroup::ReadRecords, true},
        {REQUEST_GETDATAHEADER, TGroup::Table, false},
        {REQUEST_DELETETABLE, TGroup::Table, false},
        {REQUEST_RENAMETABLE, TGroup::Table, false},
        {REQUEST_CREATETABLE, TGroup::CreateTable, false},
        {REQUEST_EMPTYTABLE, TGroup::Empty, false},
        {REQUEST_CLONECURRECORD, TGroup::Edit, true},
        {REQUEST_APPENDRECORD, TGroup::Edit, true},
        {REQUEST_MODIFYRECORD, TGroup::Edit, true},
        {REQUEST_DELETERECORD, TGroup::Edit, true},
        {REQUEST_CANCELRECORD, TGroup::Edit, false},
        {REQUEST_WRITEUNLOCKRECORD, TGroup::Edit, true},
        {REQUEST_LOCKRECORD, TGroup::Edit, true},
        {REQUEST_FLUSHBUFFERS, TGroup::Edit, false},
        {REQUEST_OPENBLOB, TGroup::Blobs, false},
        {REQUEST_FREEBLOB, TGroup::Blobs, false},
        {REQUEST_FREEALLBLOBS, TGroup::Blobs, false},
        {REQUEST_GETBLOB, TGroup::Blobs, false},
        {REQUEST_PUTBLOB, TGroup::Blobs, false},
        {REQUEST_TRUNCATEBLOB, TGroup::Blobs, false},
        {REQUEST_GETBLOBSIZE, TGroup::Blobs, false},
        {REQUEST_ADDEXPRFILTER, TGroup::Filters, false},
        {REQUEST_ADDCALLBACKFILTER, TGroup::Filters, false},
        {REQUEST_DROPFILTER, TGroup::Filters, true},
        {REQUEST_ACTIVATEFILTER, TGroup::Filters, true},
        {REQUEST_DEACTIVATEFILTER, TGroup::Filters, true},
        {REQUEST_OPTIMIZETABLE, TGroup::Maintain, false},
        {REQUEST_REPAIRTABLE, TGroup::Maintain, false},
        {REQUEST_RESTRUCTURETABLE, TGroup::Maintain, false},
    };
    for (const TRoute& route : kRoutes)
        if (route.Code == code) return &route;
    return nullptr;
}

bool TServerCursors::Serves(uint16_t code) noexcept {
    return RouteOf(code) != nullptr;
}

// Files the cursor under a new handle and returns that handle. A counter at 0 has run through its
// values; from then on each call raises, so no handle is given out twice.
uint32_t TServerCursors::Add(std::unique_ptr<TDataCursor> cursor) {
    // Counting up, never back: a handle the client still holds from a freed cursor
    // finds nothing rather than another cursor.
    if (nextHandle_ == 0) RaiseEngineError(OSTRIM_REMOTEINVREQUEST);
    const uint32_t handle = nextHandle_++;
    NW_ASSERT(!twins_.contains(handle));
    twins_[handle].Cursor = std::move(cursor);
    return handle;
}

// Puts a statement's result among the twins so that cursor requests reach it by handle. The
// Borrowed mark makes Serve refuse the groups that would open, close, free, create, empty,
// maintain or otherwise handle the table as a whole; moving, reading, editing and cloning work as
// on other twins.
uint32_t TServerCursors::AddQueryResult(TDataCursor& cursor) {
    const uint32_t handle = Add(std::unique_ptr<TDataCursor>(&cursor));
    twins_.at(handle).Borrowed = true;
    return handle;
}

// Writes what the client gets for a result that is already open: the handle, the name, the flags,
// the structure, the state and the index number. The last three come in the same order as in
// AddOpenReply. Raises if the handle names no twin.
void TServerCursors::AddQueryResultOpen(uint32_t handle, TMessageWriter& reply, int64_t version) {
    TTwin& twin = Find(handle);
    TDataCursor& cursor = *twin.Cursor;
    reply.AddInteger<uint32_t>(handle);
    reply.AddItem(ShortString(cursor.GetTableName()));
    reply.AddBool(cursor.IsExclusive());
    reply.AddBool(false);  // in-memory tables are not served
    reply.AddBool(false);  // temporary
    // A query result that is not SQL-internal: by the open reply's rule its open carries
    // the structure, whatever the client's own counts of the table are.
    reply.AddBool(true);
    reply.AddBool(false);
    // The version picks the form of the structure items: from kServerVersion30600 on the form for
    // results, below it the one a plain open uses.
    if (version >= kServerVersion30600) {
        TCursorServerSide::AddResultStructureItems(cursor, reply);
    } else {
        TCursorServerSide::AddOpenStructureItems(cursor, version, reply);
    }
    AddState(twin, reply);
    reply.AddInteger<uint8_t>(cursor.GetIndexNumber());
}

// Goes through AddState, so the position sent is also the one the client's next request is
// compared with.
void TServerCursors::AddQueryResultState(uint32_t handle, TMessageWriter& reply) {
    AddState(Find(handle), reply);
}

// A handle that names no twin is passed over without an error.
void TServerCursors::RemoveQueryResult(uint32_t handle) noexcept {
    twins_.erase(handle);
}

// Marks the result busy without the check that Hold makes. Each call needs its own
// ReleaseQueryResult, which takes away the last entry whatever its handle, so these holds must
// nest with those of Serve.
void TServerCursors::HoldQueryResult(uint32_t handle) {
    busy_.push_back(handle);
}

void TServerCursors::ReleaseQueryResult() noexcept {
    if (!busy_.empty()) busy_.pop_back();
}

TServerCursors::TTwin& TServerCursors::Find(uint32_t handle) {
    const auto it = twins_.find(handle);
    if (it == twins_.end())
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST, {.Message = "no cursor of that handle"});
    return it->second;
}

// Compares by address, so only twins on this very directory object go. erase returns the entry
// after the one removed, which is why the loop steps forward itself only where a twin stays.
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

// The twins stay in the map, so the client's handles remain good afterwards.
void TServerCursors::ReleaseEditLocks() noexcept {
    for (auto& [handle, twin] : twins_) TCursorServerSide::ReleaseEditLock(*twin.Cursor);
}

// The caller must keep the returned object until its work on the twin is done. Example: while a
// request on twin 5 waits for a callback's answer busy_ is {5}; a nested request on 5 raises, one
// on 7 makes it {5, 7} and leaves {5} when it ends.
TServerCursors::THold TServerCursors::Hold(uint32_t handle, const TTwin& twin) {
    // A cursor a request in progress works on is in the middle of an operation: while
    // that request waits for the client's answer to a callback, nothing else may move,
    // change, close or free it.
    if (std::find(busy_.begin(), busy_.end(), handle) != busy_.end())
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST,
                         {.TableName = twin.Cursor->GetTableName(),
                          .Message = "the cursor is in use by a request that waits for a "
                                     "callback's answer"});
    // Pushed only after the check, so a refused request leaves nothing behind to pop.
    busy_.push_back(handle);
    return THold(*this);
}

// Removes the last entry without looking at its handle: holds must end in the reverse order of
// their start, which scoped objects give.
TServerCursors::THold::~THold() {
    if (self_) self_->busy_.pop_back();
}

// Reads the key, BOF and EOF in either case, even if the twin then stays put, because the
// handler's own items follow them in the message.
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
    // Reached also when no state has been reported since the last Forget. Example: a batch read
    // ten records and the tenth's state is remembered; a client that has used only three sends the
    // third's key, which differs, and the twin is placed back there.
    TCursorServerSide::PlaceAsClientSees(*twin.Cursor, {key, length}, bof, eof);
}

// Adds the state items and keeps the same key, BOF and EOF for Position. In a batch each record's
// state replaces the one before, so the last one sent is what counts.
void TServerCursors::AddState(TTwin& twin, TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    twin.ReportedKey = TCursorServerSide::AddStateItems(cursor, reply);
    twin.ReportedBOF = cursor.IsBOF();
    twin.ReportedEOF = cursor.IsEOF();
    twin.Reported = true;
}

// Callers pass the cursor call itself as the result argument. It has run by the time this body
// starts, so the state added is the one after the call.
void TServerCursors::AddResult(TTwin& twin, TMessageWriter& reply, uint16_t result) {
    reply.AddInteger<uint16_t>(result);
    AddState(twin, reply);
}

// Drops the remembered position, so the next Position places the twin whatever the client sends,
// and the filter handles, so that FindFilter refuses the old ones.
void TServerCursors::Forget(TTwin& twin) {
    twin.Reported = false;
    twin.Filters.clear();
}

void TServerCursors::AimAt(TDataCursor& cursor, const std::string& name, bool inMemory,
                           const TCursorRequestContext& context, const std::string* newName) {
    // The checks raise on refusal and come before the first setter, so a refused name leaves the
    // twin aimed at its earlier table. A rename has its new name checked here too, before anything
    // is touched.
    context.CheckName(cursor.GetDatabase(), name);
    if (newName) context.CheckName(cursor.GetDatabase(), *newName);
    if (inMemory) context.RefuseInMemory(cursor.GetDatabase());
    cursor.SetTableName(name);
    cursor.SetInMemory(false);
    InstallHooks(cursor, context);
}

// A record size of 0 is taken as a cursor with no table open and raises. ReadRecords relies on
// this when it divides by the size.
size_t TServerCursors::OpenRecordSize(TDataCursor& cursor) {
    const size_t size = cursor.GetRecordSize();
    if (size == 0) RaiseEngineError(OSTRIM_FILENOACCESS, {.TableName = cursor.GetTableName()});
    return size;
}

// Never more than OpenRecordSize, so a buffer of that size always holds what is sent. Where the
// table stores 80 bytes and a result adds 20 of computed columns, the buffer is 100 and 80 travel.
size_t TServerCursors::StoredRecordSize(TDataCursor& cursor) {
    const size_t size = OpenRecordSize(cursor);
    // A statement's result may have computed columns after the table's record: the client
    // computes its own, and records travel as the table stores them.
    return std::min(size, TCursorServerSide::StoredRecordSize(cursor));
}

// Serve sets serving_ before it calls a handler, so there the version is the one in the request's
// context; kEngineVersion stands in only when no request is being served.
void TServerCursors::AddOpenReply(TTwin& twin, TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    // The client applies the same rule to its own counts, which mirror these: its cursors
    // and their twins correspond one to one.
    const int64_t version = serving_ ? serving_->ServerVersion : kEngineVersion;
    TCursorServerSide::AddOpenStructureItems(cursor, version, reply);
    AddState(twin, reply);
    reply.AddInteger<uint8_t>(cursor.GetIndexNumber());
}

void TServerCursors::InstallHooks(TDataCursor& cursor, const TCursorRequestContext& context) {
    // A table password the session does not hold is asked of the client, whose hook may
    // send it meanwhile.
    const auto ask = context.AskClient;
    // The hook holds its own copy of the function, not a reference to the context: it stays on the
    // cursor after the request that installed it has ended.
    cursor.SetPasswordHook(
        {nullptr, [ask](void*, TDataCursor&) -> uint8_t { return ask(kCallbackPassword); }});
}

// Takes one request from its code to its filled reply. The order matters: the handle is read
// first, the twin is held before anything moves it, and Position takes its items before the
// handler reads the rest. Failures leave as exceptions, and the hold and serving_ are undone by
// destructors on the way out.
void TServerCursors::Serve(uint16_t code, TMessageReader& items, TMessageWriter& reply,
                           const TCursorRequestContext& context) {
    const TRoute* route = RouteOf(code);
    if (!route) RaiseBadItems();
    // A create request names a database and no cursor, so it must branch off before a cursor
    // handle is read.
    if (route->Group == TGroup::Create) {
        CreateCursor(items, reply, context);
        return;
    }
    const uint32_t handle = items.ReadInteger<uint32_t>();
    TTwin& twin = Find(handle);
    TDataCursor& cursor = *twin.Cursor;
    const THold held = Hold(handle, twin);
    // A statement's result stays what its statement made of it.
    if (twin.Borrowed && (route->Group == TGroup::Open || route->Group == TGroup::Close ||
                          route->Group == TGroup::Free || route->Group == TGroup::Table ||
                          route->Group == TGroup::CreateTable || route->Group == TGroup::Empty ||
                          route->Group == TGroup::Maintain))
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST,
                         {.TableName = cursor.GetTableName(),
                          .Message = "a statement's result cannot be opened, closed or freed"});
    // A request nested in one that waits for a callback puts its own context here. TLeave puts the
    // outer one back on every way out, so the waiting handler goes on with the context it started
    // with.
    const TCursorRequestContext* outer = serving_;
    serving_ = &context;
    struct TLeave {
        TServerCursors& self;
        const TCursorRequestContext* outer;
        ~TLeave() { self.serving_ = outer; }
    } leave{*this, outer};
    // Placing the twin may run a callback filter, whose question goes out through serving_; that
    // is why serving_ is set first.
    if (route->Positions) Position(twin, items);
    switch (route->Group) {
        // Already served above; the case only completes the switch.
        case TGroup::Create:
            break;
        case TGroup::Open:
            OpenCursor(twin, items, reply, context);
            break;
        case TGroup::Close:
            Forget(twin);
            cursor.Close();
            break;
        case TGroup::Clone:
            CloneCursor(twin, reply, context);
            break;
        case TGroup::Free:
            // From here on twin and cursor refer to a destroyed entry. Nothing after the switch
            // uses them, and the hold only pops the handle from busy_.
            twins_.erase(handle);
            break;
        case TGroup::Refresh:
            cursor.Refresh();
            AddState(twin, reply);
            break;
        case TGroup::SuppressAutoInc:
            cursor.SetSuppressAutoInc(items.ReadBool());
            break;
        case TGroup::IndexDescriptors:
            IndexDescriptors(twin, reply);
            break;
        case TGroup::TextIndexParams: {
            cursor.LoadTextIndexParams();
            const TTextIndexParams& params = cursor.GetTextIndexParams();
            WriteTextIndexParamsItems(
                &params.StopWords, params.SpaceChars, params.IncludeChars,
                [&](const void* data, uint32_t length) { reply.AddItem(data, length); });
            break;
        }
        case TGroup::Navigate:
            Navigate(code, twin, items, reply);
            break;
        case TGroup::ReadRecords:
            ReadRecords(code, twin, items, reply);
            break;
        case TGroup::Table:
            TableRequest(code, twin, items, reply, context);
            break;
        case TGroup::CreateTable:
            CreateTable(twin, items, context);
            break;
        case TGroup::Empty:
            cursor.EmptyTable();
            AddState(twin, reply);
            break;
        case TGroup::Edit:
            Edit(code, twin, items, reply);
            break;
        case TGroup::Blobs:
            Blobs(code, twin, items, reply);
            break;
        case TGroup::Filters:
            Filters(code, twin, items, reply);
            break;
        case TGroup::Maintain:
            Maintain(code, twin, items, reply, context);
            break;
    }
}

// The reply is the request's own answer, if it has one, and then the state added after the switch.
// REQUEST_FIND returns early because its record comes after the state.
void TServerCursors::Navigate(uint16_t code, TTwin& twin, TMessageReader& items,
                              TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    const uint16_t keySize = cursor.KeyState().GetKeySize();
    // A key the client sends is exactly one key of the twin's index.
    const auto readKey = [&](std::array<uint8_t, kKeyCapacity>& key) {
        // The bytes past keySize stay zero, which leaves a terminating zero after the key;
        // kKeyCapacity has one byte more than the longest key for it.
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
        // The call's own result is set aside; the client learns from the state where the twin now
        // stands.
        case REQUEST_SETTORECNO:
            (void)cursor.SetRecordNumber(items.ReadInteger<int32_t>());
            break;
        case REQUEST_SETTOBOOKMARK: {
            std::array<uint8_t, kKeyCapacity> bookmark{};
            // The buffer's full size is the read limit, while the length must equal this cursor's
            // bookmark size exactly: a bookmark of another size is refused.
            if (items.ReadItem(bookmark.data(), bookmark.size()) != cursor.GetBookmarkSize())
                RaiseBadItems();
            const bool reposition = items.ReadBool();
            const bool skipRead = items.ReadBool();
            reply.AddBool(cursor.GotoBookmark(bookmark.data(), reposition, skipRead));
            break;
        }
        case REQUEST_FIND: {
            std::array<uint8_t, kKeyCapacity> key{};
            readKey(key);
            const int32_t fieldCount = items.ReadInteger<int32_t>();
            const bool nearest = items.ReadBool();
            const uint8_t partial = items.ReadInteger<uint8_t>();
            const bool wanted = items.ReadBool();
            // Left empty when the client wants no record. Otherwise it has the cursor's full size,
            // computed columns included, although only the stored part is sent.
            std::vector<uint8_t> record(wanted ? cursor.GetRecordSize() : 0);
            reply.AddBool(cursor.FindKey(true, key.data(), fieldCount, nearest, partial, record));
            AddState(twin, reply);
            // Sent whether or not the key was found, so the shape of the reply depends only on
            // what the client asked for.
            if (wanted) reply.AddItem(record.data(), StoredRecordSize(cursor));
            return;
        }
        case REQUEST_SETRANGE: {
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
            // An open bound needs both a count of 0 and the extreme key. With a key of 4 bytes, a
            // start of four zero bytes and count 0 becomes null; the same bytes with count 1
            // remain a real bound on the first field.
            cursor.SetRange(true, openStart ? nullptr : start.data(), startCount,
                            openEnd ? nullptr : end.data(), endCount);
            break;
        }
        case REQUEST_RESETRANGE:
            cursor.ResetRange();
            break;
        case REQUEST_SETINDEXNAME: {
            const std::string name = items.ReadText(kShortText);
            cursor.SetIndexName(name);
            // The index number goes ahead of the state here and in REQUEST_DELETEINDEX; in an open
            // reply it comes after.
            reply.AddInteger<uint8_t>(cursor.GetIndexNumber());
            break;
        }
        case REQUEST_ADDSECONDARYINDEX: {
            uint8_t descriptor[kIdxDescriptorSize];
            items.ReadFixedItem(descriptor, sizeof descriptor);
            const uint8_t flag = items.ReadInteger<uint8_t>();
            cursor.AddIndex(TIndexFile::DecodeIndexDescriptor(descriptor), flag);
            break;
        }
        case REQUEST_DELETEINDEX: {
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

// Two sizes are at work: the cursor fills bufferSize bytes per record, and the reply takes the
// first recordSize of them. Both raise if no table is open.
void TServerCursors::ReadRecords(uint16_t code, TTwin& twin, TMessageReader& items,
                                 TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    const size_t bufferSize = OpenRecordSize(cursor);
    const size_t recordSize = StoredRecordSize(cursor);
    std::vector<uint8_t> record(bufferSize);
    // What one reply may hold of the records a batch or a block asks for.
    const int64_t room = std::max<int64_t>(1, kMaxBatchBytes / int64_t(bufferSize));
    switch (code) {
        case REQUEST_GETCURRECORD: {
            // The record as the client saw it, or none: nothing else fits the buffer.
            const std::span<const uint8_t> seen = items.ReadItem();
            if (!seen.empty() && seen.size() != recordSize) RaiseBadItems();
            if (!seen.empty()) std::memcpy(record.data(), seen.data(), recordSize);
            const bool lock = items.ReadBool();
            AddResult(twin, reply, cursor.GetCurrentRecord(record, lock));
            reply.AddItem(record.data(), recordSize);
            return;
        }
        case REQUEST_GETNEXTRECORD:
        case REQUEST_GETPRIORRECORD: {
            // As many groups as asked for and one reply may hold; the first that is not a
            // record ends the batch.
            const int32_t asked = items.ReadInteger<int32_t>();
            // A count of 0 or less still reads one record, and a large one is cut to room. With
            // records of 1000 bytes room is 8388608 / 1000 = 8388; a record larger than the whole
            // limit still gets a room of 1.
            const int64_t groups = std::clamp<int64_t>(asked, 1, room);
            for (int64_t i = 0; i < groups; ++i) {
                const uint16_t result = code == REQUEST_GETNEXTRECORD
                                            ? cursor.GetNextRecord(record)
                                            : cursor.GetPriorRecord(record);
                // Each group has the same shape, result, state and record, even the one that ends
                // the batch; its record item is whatever the buffer then holds.
                AddResult(twin, reply, result);
                reply.AddItem(record.data(), recordSize);
                if (result != 0) break;
            }
            return;
        }
        case REQUEST_READRECORDBLOCK: {
            const int32_t asked = items.ReadInteger<int32_t>();
            // A count past what one reply may hold reads what it may; the count read says so.
            int32_t count = int32_t(std::clamp<int64_t>(asked, 0, room));
            // The cursor lays the records bufferSize apart and they are then packed in place,
            // lowest first, so that none is overwritten before it has moved. With sizes 100 and
            // 80, record 1 goes from byte 100 to 80 and record 2 from 200 to 160. Source and
            // target overlap, hence memmove.
            std::vector<uint8_t> records(size_t(count) * bufferSize);
            AddResult(twin, reply, cursor.ReadRecordBlock(count, records));
            // Each record as stored, without the room of computed columns.
            for (int32_t i = 1; i < count && recordSize < bufferSize; ++i)
                std::memmove(records.data() + size_t(i) * recordSize,
                             records.data() + size_t(i) * bufferSize, recordSize);
            reply.AddInteger<int32_t>(count);
            reply.AddItem(records.data(), size_t(count) * recordSize);
            return;
        }
        case REQUEST_SETTOCURSOR: {
            // This twin's own position has been read by Serve; what follows is the other twin's
            // handle and then its position.
            const uint32_t otherHandle = items.ReadInteger<uint32_t>();
            TTwin& other = Find(otherHandle);
            // The other cursor is read while this one moves, which may ask the client a
            // callback filter's question: it is held as long as this one is.
            std::optional<THold> otherHeld;
            // A request may name the same twin twice. A second hold would find the handle in busy_
            // and raise, so it is left out; where one is taken, it ends before Serve's, as the
            // stack needs.
            if (&other != &twin) otherHeld.emplace(Hold(otherHandle, other));
            Position(other, items);
            AddResult(twin, reply, cursor.SetToCursor(*other.Cursor));
            return;
        }
        default:
            RaiseBadItems();
    }
}

// The new cursor has no table name and no password hook yet: both come from AimAt, when a later
// request opens or creates a table through it.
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
    // The items are read to the end before the twin changes, so a request cut short leaves it as
    // it was.
    AimAt(cursor, name, inMemory, context);
    cursor.SetExclusive(exclusive);
    cursor.SetReadOnly(readOnly);
    // Done before Open, so that an open that fails leaves no position or filter handles from the
    // earlier table.
    Forget(twin);
    cursor.Open();
    AddOpenReply(twin, reply);
}

void TServerCursors::CloneCursor(TTwin& twin, TMessageWriter& reply,
                                 const TCursorRequestContext& context) {
    std::unique_ptr<TDataCursor> clone = twin.Cursor->Clone();
    // The client's clone adds its source's filters again through requests, which name them
    // by handles of their own: the copies the clone made here would be filters twice.
    clone->DropFilter(nullptr);
    InstallHooks(*clone, context);
    // The clone is a twin in its own right and Add does not mark it Borrowed, so the clone of a
    // statement's result can be closed and freed where the result itself cannot.
    const uint32_t handle = Add(std::move(clone));
    reply.AddInteger<uint32_t>(handle);
    AddOpenReply(twins_.at(handle), reply);
}

void TServerCursors::IndexDescriptors(TTwin& twin, TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    if (!cursor.GetTable())
        RaiseEngineError(OSTRIM_FILENOACCESS, {.TableName = cursor.GetTableName()});
    reply.AddInteger<uint8_t>(cursor.GetSecondaryIndexCount());
    reply.AddBool(cursor.GetIndexState());
    // One item goes out for each of the kIndexSlotCount slots, whatever count was sent above, so
    // the number of items does not depend on the table.
    for (int slot = 0; slot < kIndexSlotCount; ++slot) {
        const auto descriptor = cursor.GetIndexDef(static_cast<uint8_t>(slot));
        reply.AddItem(descriptor.data(), descriptor.size());
    }
}

// Only a rename carries a second name, and only the header request adds items to the reply.
// RouteOf sends three codes here and the last branch takes the rename without a test, so a further
// code routed to this group would end up there.
void TServerCursors::TableRequest(uint16_t code, TTwin& twin, TMessageReader& items,
                                  TMessageWriter& reply, const TCursorRequestContext& context) {
    TDataCursor& cursor = *twin.Cursor;
    const std::string name = ReadName(items);
    const bool inMemory = items.ReadBool();
    std::string newName;
    if (code == REQUEST_RENAMETABLE) newName = ReadName(items);
    AimAt(cursor, name, inMemory, context, code == REQUEST_RENAMETABLE ? &newName : nullptr);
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
    // Tied to the password before the definition items fill it, and in scope until the function is
    // left, also by an exception.
    TWipeSecret wipe{request.Password};
    TTextIndexParams params;
    ReadTableDefinitionItems(items, cursor.GetDatabase().Name, name, request, params);
    request.Overwrite = items.ReadBool();

    AimAt(cursor, name, inMemory, context);
    cursor.SetTemporary(temporary);
    // The client's cursor is exclusive (it checked); the twin creates as its client does.
    const bool wasExclusive = cursor.IsExclusive();
    cursor.SetExclusive(true);
    try {
        cursor.CreateTable(request);
    } catch (...) {
        cursor.SetExclusive(wasExclusive);
        throw;
    }
    // The twin outlives the request, so its exclusive flag is put back here and in the handler
    // above alike; a create that fails leaves it as it was.
    cursor.SetExclusive(wasExclusive);
}

}  // namespace noteweald::server
