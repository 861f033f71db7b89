// Optimising, repairing and restructuring a table for a client (and the full-text rules
// they keep, which a client's cursor reads once): the twin runs the
// operation itself (it opens and closes the table), and its hooks send the client's hooks
// their reports as callbacks. Reports need no answer; a question of lost data waits for the
// client's, while the client's other requests are served.
//
// Only the hooks a request says the client has are called back: a report nobody reads is
// not sent. Every length, count and descriptor of a request is checked before it is used.

#include <string>

#include "data_directory.h"
#include "engine_error.h"
#include "server_cursors.h"
#include "server_definition_items.h"
#include "text_index_params.h"

namespace noteweald::server {

using namespace ostrim;

namespace {

using TCall = std::function<std::vector<uint8_t>(
    uint16_t, const std::function<void(TMessageWriter&)>&, size_t)>;

void SendPercent(const TCall& call, uint16_t type, uint16_t percent) {
    call(
        type, [percent](TMessageWriter& w) { w.AddInteger<uint16_t>(percent); }, 0);
}

// The hooks go with the operation: they call through the connection that serves it, and a
// later request may come through another one (after a reconnection).
struct TClearHooks {
    TDataCursor& cursor;
    ~TClearHooks() {
        cursor.SetProgressHook({});
        cursor.SetSteppedProgressHook({});
        cursor.SetLogHook({});
        cursor.SetRestructureProgressHook({});
        cursor.SetDataLostHook({});
    }
};

}  // namespace

void TServerCursors::PrepareMaintenance(TTwin& twin, const std::string& name, bool inMemory,
                                        const TCursorRequestContext& context) {
    TDataCursor& cursor = *twin.Cursor;
    // 10031 for a twin that is open: its client's cursor is closed, or it asked nothing.
    AimAt(cursor, name, inMemory, context);
    cursor.SetExclusive(true);
    cursor.SetReadOnly(false);
    // The twin opens and closes the table itself: whatever it reported before is gone.
    Forget(twin);
}

void TServerCursors::Maintain(uint16_t code, TTwin& twin, TMessageReader& items,
                              TMessageWriter& reply, const TCursorRequestContext& context) {
    TDataCursor& cursor = *twin.Cursor;
    const TCall call = context.CallClient;
    const std::string name = ReadDefinitionText(items);
    const bool inMemory = items.ReadBool();

    if (code == REQUEST_OPTIMIZETABLE) {
        const std::string indexName = ReadDefinitionText(items);
        const bool noBackup = items.ReadBool();
        const bool progressAssigned = items.ReadBool();
        PrepareMaintenance(twin, name, inMemory, context);
        TClearHooks clear{cursor};
        if (progressAssigned)
            cursor.SetProgressHook({nullptr, [call](void*, TDataCursor&, uint16_t percent) {
                                        SendPercent(call, kCallbackProgress, percent);
                                    }});
        cursor.OptimizeTable(indexName, noBackup, progressAssigned);
        return;
    }

    if (code == REQUEST_REPAIRTABLE) {
        const bool verifyOnly = items.ReadBool();
        (void)items.ReadBool();  // set by no client of this engine
        const bool steppedAssigned = items.ReadBool();
        const bool logAssigned = items.ReadBool();
        const bool force = items.ReadBool();
        // A verification that repaired would change what its caller only meant to look at.
        if (verifyOnly)
            RaiseEngineError(OSTRIM_REMOTEINVREQUEST,
                             {.TableName = name, .Message = "verifying without repair"});
        PrepareMaintenance(twin, name, inMemory, context);
        TClearHooks clear{cursor};
        if (steppedAssigned)
            cursor.SetSteppedProgressHook(
                {nullptr, [call](void*, TDataCursor&, std::string_view step, uint16_t percent) {
                     call(
                         kCallbackSteppedProgress,
                         [&](TMessageWriter& w) {
                             w.AddItem(ShortString(step));
                             w.AddInteger<uint16_t>(percent);
                         },
                         0);
                 }});
        if (logAssigned)
            cursor.SetLogHook({nullptr, [call](void*, TDataCursor&, std::string_view text) {
                                   call(
                                       kCallbackLog,
                                       [&](TMessageWriter& w) { w.AddItem(ShortString(text)); }, 0);
                               }});
        const bool ok = cursor.VerifyOrRepairTable(force, steppedAssigned, logAssigned);
        reply.AddBool(ok);
        return;
    }

    // Restructuring: the new definition in the items of a creation.
    TRestructureRequest request;
    TWipeSecret wipe{request.Password};
    TTextIndexParams params;
    ReadTableDefinitionItems(items, cursor.GetDatabase().Name, name, request, params);
    request.LastAutoIncValue = items.ReadInteger<int32_t>();
    request.NoBackup = items.ReadBool();
    const bool progressAssigned = items.ReadBool();
    const bool dataLostAssigned = items.ReadBool();

    PrepareMaintenance(twin, name, inMemory, context);
    TClearHooks clear{cursor};
    if (progressAssigned)
        cursor.SetRestructureProgressHook({nullptr, [call](void*, TDataCursor&, uint16_t percent) {
                                               SendPercent(call, kCallbackRestructureProgress,
                                                           percent);
                                           }});
    if (dataLostAssigned)
        cursor.SetDataLostHook(
            {nullptr, [call](void*, TDataCursor&, TDataLossCause cause, std::string_view text,
                             uint8_t& goOn, uint8_t& stopAsking) {
                 const std::vector<uint8_t> answer = call(
                     kCallbackDataLost,
                     [&](TMessageWriter& w) {
                         w.AddInteger<uint8_t>(cause);
                         w.AddItem(ShortString(text));
                         w.AddBool(goOn != 0);
                         w.AddBool(stopAsking != 0);
                     },
                     2);
                 goOn = answer.at(0) != 0 ? 1 : 0;
                 stopAsking = answer.at(1) != 0 ? 1 : 0;
             }});
    cursor.RestructureTable(request);
}

}  // namespace noteweald::server
