// The remote cursor's table maintenance: optimising, verifying and repairing, and
// restructuring run on the server, on the cursor's twin, which opens the table itself and
// closes it again. This cursor stays closed throughout. The full-text rules those keep are
// read here too: an open cursor asks for them once.
//
// While one of these requests runs, the server reports progress, log lines and the
// questions of lost data as callbacks; they reach this cursor's hooks (remote_cursor.cpp)
// and the answers go back before the server goes on. The server calls back only the hooks
// a request says are assigned.
//
// None of the three is sent twice: after a lost reply the work may have been done, so the
// caller learns of the lost connection instead (remote_client.cpp).

#include <string>

#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "remote_protocol.h"
#include "text_index_params.h"

namespace ostrim {

void TDataCursor::OptimizeTableRemote(std::string_view indexName, bool noBackup,
                                      bool progressAssigned) {
    CheckConnection();
    BeginRequest(REQUEST_OPTIMIZETABLE);
    AddRequestItem(tableName_.data(), tableName_.size());
    AddRequestInteger<uint8_t>(inMemory_ ? 1 : 0);
    AddRequestItem(indexName.data(), indexName.size());
    AddRequestInteger<uint8_t>(noBackup ? 1 : 0);
    AddRequestInteger<uint8_t>(progressAssigned ? 1 : 0);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
}

bool TDataCursor::VerifyOrRepairTableRemote(bool forceIndexRebuild, bool steppedAssigned,
                                            bool logAssigned) {
    CheckConnection();
    BeginRequest(REQUEST_REPAIRTABLE);
    AddRequestItem(tableName_.data(), tableName_.size());
    AddRequestInteger<uint8_t>(inMemory_ ? 1 : 0);
    // Verify-only, and a flag no repair sets: this program only repairs.
    AddRequestInteger<uint8_t>(0);
    AddRequestInteger<uint8_t>(0);
    AddRequestInteger<uint8_t>(steppedAssigned ? 1 : 0);
    AddRequestInteger<uint8_t>(logAssigned ? 1 : 0);
    // Older servers rebuild only what they find wrong.
    if (GetSession().ServerVersion() >= kServerVersion30800)
        AddRequestInteger<uint8_t>(forceIndexRebuild ? 1 : 0);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
    return RemoteReply().ReadInteger<uint8_t>() != 0;
}

void TDataCursor::LoadTextIndexParamsRemote() {
    // A server older than the request sends no rules: no stop words, no extra characters,
    // so no text yields words.
    TTextIndexParams params(locale_);
    params.StopWords.Clear();
    if (GetSession().ServerVersion() >= kServerVersion30400) {
        CheckConnection();
        BeginRequest(REQUEST_TEXTINDEXPARAMS);
        FinishRequest();
        SendAndReceive();
        CheckReplyError();
        TMessageReader& reply = RemoteReply();
        ReadTextIndexParamsItems(
            [&reply]() -> std::string_view {
                const std::span<const uint8_t> item = reply.ReadItem();
                return {reinterpret_cast<const char*>(item.data()), item.size()};
            },
            params);
    }
    params.Loaded = true;
    params.Changed = false;
    textParams_ = std::move(params);
}

void TDataCursor::RestructureTableRemote(const TRestructureRequest& request) {
    CheckConnection();
    BeginRequest(REQUEST_RESTRUCTURETABLE);
    AddRequestItem(tableName_.data(), tableName_.size());
    AddRequestInteger<uint8_t>(inMemory_ ? 1 : 0);
    AddDefinitionItems(request);
    AddRequestInteger<int32_t>(request.LastAutoIncValue);
    AddRequestInteger<uint8_t>(request.NoBackup ? 1 : 0);
    AddRequestInteger<uint8_t>(restructureHook_ ? 1 : 0);
    AddRequestInteger<uint8_t>(dataLostHook_ ? 1 : 0);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
}

}  // namespace ostrim
