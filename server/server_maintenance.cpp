// Optimising, repairing and restructuring a table for a client: the twin runs the
// operation itself (it opens and closes the table), and its hooks send the client's hooks
// their reports as callbacks. Reports need no answer; a question of lost data waits for the
// client's, while the client's other requests are served.
//
// Only the hooks a request says the client has are called back: a report nobody reads is
// not sent. Every length, count and descriptor of a request is checked before it is used.
#include <sodium.h>

#include <string>

#include "data_directory.h"
#include "engine_error.h"
#include "little_endian.h"
#include "server_cursors.h"
#include "text_index_params.h"

namespace noteweald::server {

using namespace ostrim;

namespace {

constexpr size_t kShortText = 255;
constexpr size_t kMaxFields = 1024;

[[noreturn]] void RaiseBadItems() {
    RaiseEngineError(OSTRIM_UNCOMPRESS);
}

// A name or text the client keeps as a short string. A longer one is refused, not cut:
// cut, it could name another table or index.
std::string ReadShortText(TMessageReader& items) {
    const std::span<const uint8_t> bytes = items.ReadItem();
    if (bytes.size() > kShortText) RaiseBadItems();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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

struct TWipe {
    std::string& secret;
    ~TWipe() {
        if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    }
};

}  // namespace

void TServerCursors::PrepareMaintenance(TTwin& twin, const std::string& name, bool inMemory,
                                        const TCursorRequestContext& context) {
    TDataCursor& cursor = *twin.Cursor;
    context.CheckName(cursor.GetDatabase(), name);
    if (inMemory) context.RefuseInMemory(cursor.GetDatabase());
    // 10031 for a twin that is open: its client's cursor is closed, or it asked nothing.
    cursor.SetTableName(name);
    cursor.SetInMemory(false);
    cursor.SetExclusive(true);
    cursor.SetReadOnly(false);
    InstallHooks(cursor, context);
    // The twin opens and closes the table itself: whatever it reported before is gone.
    twin.Reported = false;
    twin.Filters.clear();
}

void TServerCursors::Maintain(uint16_t code, TTwin& twin, TMessageReader& items,
                              TMessageWriter& reply, const TCursorRequestContext& context) {
    TDataCursor& cursor = *twin.Cursor;
    const TCall call = context.CallClient;
    const std::string name = ReadShortText(items);
    const bool inMemory = items.ReadBool();

    if (code == REQUEST_OPTIMIZETABLE) {
        const std::string indexName = ReadShortText(items);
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
    request.Locale.LanguageId = items.ReadInteger<uint16_t>();
    request.Locale.SortId = items.ReadInteger<uint16_t>();
    request.UserMajorVersion = items.ReadInteger<uint16_t>();
    request.UserMinorVersion = items.ReadInteger<uint16_t>();
    request.Encrypted = items.ReadBool();
    TWipe wipe{request.Password};
    request.Password = ReadShortText(items);
    request.Description = ReadShortText(items);
    request.BlobBlockSize = items.ReadInteger<uint16_t>();
    const uint16_t fieldCount = items.ReadInteger<uint16_t>();
    // Checked before anything is allocated for them: each descriptor is an item.
    if (fieldCount > kMaxFields ||
        size_t(fieldCount) * (kFieldDescriptorSize + 4) > items.Remaining())
        RaiseBadItems();
    request.Fields.resize(fieldCount);
    for (FieldDescriptor& field : request.Fields)
        items.ReadFixedItem(field.Data(), kFieldDescriptorSize);
    const uint8_t secondaryCount = items.ReadInteger<uint8_t>();
    // Slot 32 is the full-text index's: no more than 31 descriptors precede it.
    if (secondaryCount >= kTextIndexSlot)
        RaiseEngineError(OSTRIM_INDEXLIMIT,
                         {.DatabaseName = cursor.GetDatabase().Name, .TableName = name});
    request.SecondaryCount = secondaryCount;
    uint8_t descriptor[kIdxDescriptorSize];
    for (int i = 0; i <= secondaryCount; ++i) {
        items.ReadFixedItem(descriptor, sizeof descriptor);
        request.Indexes[size_t(i)] = TIndexFile::DecodeIndexDescriptor(descriptor);
    }
    items.ReadFixedItem(descriptor, sizeof descriptor);
    request.Indexes[kTextIndexSlot] = TIndexFile::DecodeIndexDescriptor(descriptor);
    TTextIndexParams params(request.Locale);
    bool wordsGiven = true;
    bool first = true;
    ReadTextIndexParamsItems(
        [&]() -> std::string_view {
            const std::span<const uint8_t> item = items.ReadItem();
            if (first) {
                // The word count: -1 keeps the table's words; a count the request cannot
                // hold is refused before any word is read.
                if (item.size() != 4) RaiseBadItems();
                const int32_t count = LoadLE<int32_t>(item.data());
                if (count < -1 || (count > 0 && size_t(count) > items.Remaining() / 4))
                    RaiseBadItems();
                wordsGiven = count >= 0;
            } else if (item.size() > kShortText) {
                RaiseBadItems();
            }
            first = false;
            return {reinterpret_cast<const char*>(item.data()), item.size()};
        },
        params);
    request.StopWords = wordsGiven ? &params.StopWords : nullptr;
    request.SpaceChars = params.SpaceChars;
    request.IncludeChars = params.IncludeChars;
    request.AllowNoPrimary = items.ReadBool();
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
