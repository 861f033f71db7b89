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
    const size_t size = OpenRecordSize(cursor);
    const std::span<const uint8_t> bytes = items.ReadItem();
    if (bytes.size() != size) RaiseBadItems();
    return {bytes.begin(), bytes.end()};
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
            reply.AddItem(record.data(), record.size());
            if (result == 0) TCursorServerSide::AddRecordBlobItems(cursor, reply, record);
            return;
        }
        case REQUEST_APPENDRECORD: {
            std::vector<uint8_t> record = ReadRecord(cursor, items);
            const bool reposition = items.ReadBool();
            TCursorServerSide::AdoptClientBlobs(cursor, items, record, true);
            cursor.AppendRecord(record, reposition);
            break;
        }
        case REQUEST_MODIFYRECORD: {
            std::vector<uint8_t> record = ReadRecord(cursor, items);
            const bool unlock = items.ReadBool();
            const bool reposition = items.ReadBool();
            TCursorServerSide::AdoptClientBlobs(cursor, items, record, false);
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

void TServerCursors::Blobs(uint16_t code, TTwin& twin, TMessageReader& items,
                           TMessageWriter& reply) {
    TDataCursor& cursor = *twin.Cursor;
    if (code == REQUEST_FREEALLBLOBS) {
        cursor.FreeAllBlobs(items.ReadBool());
        return;
    }
    const uint16_t field = items.ReadInteger<uint16_t>();
    std::vector<uint8_t> record = ReadRecord(cursor, items);
    if (code == REQUEST_FREEBLOB) {
        const bool byNumber = items.ReadBool();
        const bool flag = items.ReadBool();
        reply.AddInteger<uint16_t>(cursor.FreeBlob(field, record, byNumber, flag));
        return;
    }
    const uint8_t mode = items.ReadInteger<uint8_t>();
    const bool byNumber = items.ReadBool();
    const bool engineInternal = items.ReadBool();
    if (mode != uint8_t(TBlobOpenMode::Read) && mode != uint8_t(TBlobOpenMode::Write))
        RaiseBadItems();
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
