// The twin cursors' edits, BLOB values and filters, served for their clients.
//
// Every item is read against what it fills: a record is exactly one record of the twin's
// table, a field is one of its fields, a BLOB or filter handle one the twin gave out. A
// block number in a client's record is never taken (see TDataCursor::AdoptClientBlobs).
#include <algorithm>
#include <cstring>

#include "data_directory.h"
#include "engine_error.h"
#include "expression_stream.h"
#include "field_types.h"
#include "little_endian.h"
#include "server_cursors.h"

namespace noteweald::server {

using namespace ostrim;

namespace {

[[noreturn]] void RaiseBadItems() {
    RaiseEngineError(OSTRIM_UNCOMPRESS);
}

// Column nodes name fields by number: each must be one of the table's, or the evaluator
// would read a field the record does not have. Each is pointed at the twin: the client's
// binding named its own cursor, which the text-search functions over a column ask for the
// table's rules (none travels in the stream).
void CheckColumns(TDataCursor& cursor, TExpToken* node, int depth = 0) {
    if (!node) return;
    if (depth > 4096) RaiseEngineError(OSTRIM_INVALIDFILTER, {.TableName = cursor.GetTableName()});
    // A sub-select names a statement of the client's, which the twin has not.
    if (node->Kind == enkSubSelect ||
        (node->Kind == enkColumn &&
         (node->FieldNumber < 1 || node->FieldNumber > cursor.GetFieldCount())))
        RaiseEngineError(OSTRIM_INVALIDFILTER, {.TableName = cursor.GetTableName(),
                                                .Message = "filter expression is invalid"});
    if (node->Kind == enkColumn) node->Cursor = &cursor;
    CheckColumns(cursor, node->Left, depth + 1);
    CheckColumns(cursor, node->Right, depth + 1);
    CheckColumns(cursor, node->Third, depth + 1);
    for (TExpToken* argument : node->Arguments) CheckColumns(cursor, argument, depth + 1);
}

}  // namespace

std::vector<uint8_t> TServerCursors::ReadRecord(TDataCursor& cursor, TMessageReader& items) {
    const std::span<const uint8_t> bytes = items.ReadItem();
    if (bytes.size() != StoredRecordSize(cursor)) RaiseBadItems();
    // The room of a result's computed columns, which the twin fills itself.
    std::vector<uint8_t> record(OpenRecordSize(cursor), 0);
    std::copy(bytes.begin(), bytes.end(), record.begin());
    return record;
}

void TServerCursors::AdoptBlobs(TDataCursor& cursor, TMessageReader& items,
                                std::span<uint8_t> record, bool append) const {
    if (KeepsClientBlobs())
        TCursorServerSide::AdoptRecordBlobs(cursor, record, append);
    else
        TCursorServerSide::AdoptClientBlobs(cursor, items, record, append);
}

void TServerCursors::Edit(uint16_t code, TTwin& twin, TMessageReader& items,
                          TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    switch (code) {
        case REQUEST_CLONECURRECORD: {
            std::vector<uint8_t> record(cursor.GetRecordSize());
            if (record.empty()) RaiseBadItems();
            const uint16_t result = cursor.CloneCurrentRecord(record);
            AddResult(twin, reply, result);
            reply.AddItem(record.data(), StoredRecordSize(cursor));
            // Where the twin keeps the values, the copy names its values by their handles.
            if (result == 0 && !KeepsClientBlobs())
                TCursorServerSide::AddRecordBlobItems(cursor, reply, record);
            return;
        }
        case REQUEST_APPENDRECORD: {
            std::vector<uint8_t> record = ReadRecord(cursor, items);
            const bool reposition = items.ReadBool();
            AdoptBlobs(cursor, items, record, true);
            cursor.AppendRecord(record, reposition);
            break;
        }
        case REQUEST_MODIFYRECORD: {
            std::vector<uint8_t> record = ReadRecord(cursor, items);
            const bool unlock = items.ReadBool();
            const bool reposition = items.ReadBool();
            AdoptBlobs(cursor, items, record, false);
            cursor.ModifyRecord(record, unlock, reposition);
            break;
        }
        case REQUEST_DELETERECORD: {
            const std::vector<uint8_t> record = ReadRecord(cursor, items);
            const bool reposition = items.ReadBool();
            cursor.DeleteRecord(record, reposition);
            break;
        }
        case REQUEST_CANCELRECORD:
            cursor.CancelRecord();
            return;
        case REQUEST_WRITEUNLOCKRECORD: {
            const int32_t n = items.ReadInteger<int32_t>();
            // Only a lock this twin holds is the client's to give back: another cursor's
            // would let it edit past that cursor's lock.
            if (n < 0) RaiseBadItems();
            const int32_t held = cursor.GetLockedRecordNumber();
            if (held != 0 && (n == 0 || n == held)) cursor.UnlockRecord(held);
            return;
        }
        case REQUEST_LOCKRECORD: {
            // The record the client names, locked by the twin as a local cursor locks it:
            // against this server's other twins and every other process alike.
            const int32_t n = items.ReadInteger<int32_t>();
            if (n < 0) RaiseBadItems();
            cursor.LockCurrentRecord(n);
            break;
        }
        case REQUEST_FLUSHBUFFERS: {
            bool flags[5];
            for (bool& flag : flags) flag = items.ReadBool();
            cursor.FlushBuffers(flags[0], flags[1], flags[2], flags[3], flags[4]);
            return;
        }
        default:
            RaiseBadItems();
    }
    // The post or the delete left the twin where the client's cursor now stands.
    AddState(twin, reply);
}

bool TServerCursors::KeepsClientBlobs() const noexcept {
    return serving_ && serving_->ServerVersion < kServerVersion31100;
}

void TServerCursors::Blobs(uint16_t code, TTwin& twin, TMessageReader& items,
                           TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    if (code == REQUEST_FREEALLBLOBS) {
        cursor.FreeAllBlobs(items.ReadBool());
        return;
    }
    const bool kept = KeepsClientBlobs();
    // Where the twin keeps the values, an open comes from where the client stands.
    if (kept && code == REQUEST_OPENBLOB) Position(twin, items);
    const uint16_t field = items.ReadInteger<uint16_t>();
    std::vector<uint8_t> record = ReadRecord(cursor, items);
    // The forms of the values the twin keeps name them by its own handles in the record,
    // which only its own list resolves: a handle or offset of anything else is refused.
    switch (code) {
        case REQUEST_GETBLOB: {
            const int32_t offset = items.ReadInteger<int32_t>();
            const int32_t count = items.ReadInteger<int32_t>();
            const bool byNumber = items.ReadBool();
            // No more room than the value has past the offset, whatever the count says.
            int32_t size = 0, read = 0;
            uint16_t result = cursor.GetBlobSize(field, record, size, byNumber);
            std::vector<uint8_t> bytes;
            if (result == 0 && (offset < 0 || count < 0 || int64_t(offset) + count > INT32_MAX)) {
                // Bounds the cursor refuses, as it judges them.
                result = cursor.GetBlob(field, record, offset, {}, count, read, byNumber);
            } else if (result == 0) {
                const int32_t room = offset < size ? size - offset : 0;
                bytes.resize(size_t(std::min(count, room)));
                result = cursor.GetBlob(field, record, offset, bytes, int32_t(bytes.size()), read,
                                        byNumber);
                if (result == 0 && bytes.size() < size_t(count)) result = OSTRIM_ENDOFBLOB;
            }
            reply.AddInteger<uint16_t>(result);
            reply.AddInteger<int32_t>(read);
            reply.AddItem(bytes.data(), size_t(read));
            return;
        }
        case REQUEST_PUTBLOB: {
            const int32_t offset = items.ReadInteger<int32_t>();
            const int32_t count = items.ReadInteger<int32_t>();
            const std::span<const uint8_t> bytes = items.ReadItem();
            const bool byNumber = items.ReadBool();
            if (count >= 0 && bytes.size() != size_t(count)) RaiseBadItems();
            reply.AddInteger<uint16_t>(
                cursor.PutBlob(field, record, offset, bytes, count, byNumber));
            reply.AddItem(record.data(), record.size());
            return;
        }
        case REQUEST_TRUNCATEBLOB: {
            const int32_t length = items.ReadInteger<int32_t>();
            const bool byNumber = items.ReadBool();
            reply.AddInteger<uint16_t>(cursor.TruncateBlob(field, record, length, byNumber));
            reply.AddItem(record.data(), record.size());
            return;
        }
        case REQUEST_GETBLOBSIZE: {
            const bool byNumber = items.ReadBool();
            int32_t size = 0;
            reply.AddInteger<uint16_t>(cursor.GetBlobSize(field, record, size, byNumber));
            reply.AddInteger<int32_t>(size);
            return;
        }
        case REQUEST_FREEBLOB: {
            const bool byNumber = items.ReadBool();
            const bool flag = items.ReadBool();
            reply.AddInteger<uint16_t>(cursor.FreeBlob(field, record, byNumber, flag));
            if (kept) reply.AddItem(record.data(), record.size());
            return;
        }
        default:
            break;
    }
    const uint8_t mode = items.ReadInteger<uint8_t>();
    const bool byNumber = items.ReadBool();
    const bool engineInternal = items.ReadBool();
    if (mode != uint8_t(TBlobOpenMode::Read) && mode != uint8_t(TBlobOpenMode::Write))
        RaiseBadItems();
    if (kept) {
        // The client holds the twin's handle of a value already open, which opens again.
        int32_t size = 0;
        reply.AddInteger<uint16_t>(cursor.OpenBlob(field, record, static_cast<TBlobOpenMode>(mode),
                                                   byNumber, engineInternal, size));
        reply.AddItem(record.data(), record.size());
        AddState(twin, reply);
        return;
    }
    // The value as the client's record names it: a handle of the client's own means
    // nothing here. The field is one of the table's, or the lookup raises.
    const FieldDescriptor def =
        byNumber ? cursor.GetFieldDefByNumber(field) : cursor.GetFieldDef(field);
    uint16_t result = 0;
    int32_t size = 0;
    int32_t clientValue = 0;
    if (def.DataType() == ftBlob && size_t(def.Offset()) + 9 <= record.size())
        clientValue = LoadLE<int32_t>(record.data() + def.Offset() + 1);
    if (clientValue < 0)
        result = OSTRIM_INVALIDBLOBOFFSET;
    else
        result = cursor.OpenBlob(field, record, static_cast<TBlobOpenMode>(mode), byNumber,
                                 engineInternal, size);
    reply.AddInteger<uint16_t>(result);
    reply.AddItem(record.data(), record.size());
    if (result != 0 || clientValue == 0) return;
    const TBlobBuffer* buffer = cursor.FindOpenBlob(field, record, byNumber);
    if (!buffer) RaiseEngineError(OSTRIM_INVALIDBLOBHANDLE);
    reply.AddInteger<int32_t>(buffer->GetSize());
    reply.AddItem(buffer->GetData(), size_t(buffer->GetSize()));
}

TFilter* TServerCursors::FindFilter(TTwin& twin, uint32_t handle) const {
    if (handle == 0) return nullptr;
    const auto it = twin.Filters.find(handle);
    if (it == twin.Filters.end())
        RaiseEngineError(OSTRIM_NOSUCHFILTER, {.TableName = twin.Cursor->GetTableName()});
    return it->second;
}

uint8_t TServerCursors::AskFilter(std::span<const uint8_t> record, int32_t recordNumber) const {
    if (!serving_ || !serving_->AskFilter) return 0;
    return serving_->AskFilter(record, recordNumber);
}

void TServerCursors::Filters(uint16_t code, TTwin& twin, TMessageReader& items,
                             TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    if (code == REQUEST_ADDEXPRFILTER || code == REQUEST_ADDCALLBACKFILTER) {
        ExpressionTree tree;
        if (code == REQUEST_ADDEXPRFILTER) {
            const int32_t length = items.ReadInteger<int32_t>();
            const std::span<const uint8_t> stream = items.ReadItem();
            if (length < 0 || size_t(length) != stream.size()) RaiseBadItems();
            if (ReadExpressionTree(stream, tree, OSTRIM_INVALIDFILTER) != stream.size() || !tree)
                RaiseEngineError(OSTRIM_INVALIDFILTER, {.TableName = cursor.GetTableName(),
                                                        .Message = "filter expression is invalid"});
            (void)items.ReadBool();  // the twin always owns the tree it read
            CheckColumns(cursor, tree.Get());
        }
        TFilterOptions options;
        options.RestrictToEarlier = items.ReadBool();
        options.CostBased = items.ReadBool();
        if (items.HasItem()) options.EstimateCounts = items.ReadBool();
        if (nextFilterHandle_ == 0) RaiseEngineError(OSTRIM_REMOTEINVREQUEST);
        TFilter* filter = nullptr;
        if (code == REQUEST_ADDEXPRFILTER) {
            filter =
                cursor.AddFilter(nullptr, std::nullopt, tree.Release(), true, nullptr, options);
        } else {
            // The client's first callback filter answers for every callback filter of the
            // twin: one question carries no filter handle.
            filter = cursor.AddFilter(
                this,
                [](void* owner, TDataCursor& asking, const uint8_t* record, int32_t n) -> uint8_t {
                    const auto* self = static_cast<const TServerCursors*>(owner);
                    return self->AskFilter({record, asking.GetRecordSize()}, n);
                },
                options);
        }
        const uint32_t handle = nextFilterHandle_++;
        twin.Filters[handle] = filter;
        reply.AddInteger<uint32_t>(handle);
        if (code == REQUEST_ADDEXPRFILTER) reply.AddInteger<uint8_t>(filter->OptimizeLevel());
        return;
    }
    const uint32_t handle = items.ReadInteger<uint32_t>();
    TFilter* filter = FindFilter(twin, handle);
    switch (code) {
        case REQUEST_DROPFILTER:
            cursor.DropFilter(filter);
            if (filter)
                twin.Filters.erase(handle);
            else
                twin.Filters.clear();
            break;
        case REQUEST_ACTIVATEFILTER:
            cursor.ActivateFilter(filter);
            break;
        case REQUEST_DEACTIVATEFILTER:
            cursor.DeactivateFilter(filter);
            break;
        default:
            RaiseBadItems();
    }
    AddState(twin, reply);
}

}  // namespace noteweald::server
