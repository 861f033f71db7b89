// The remote session's side of the protocol: connection, login, the send and receive
// routines with their one resend, error replies, the server's callbacks and the trace.
#include <string.h>

#include <algorithm>
#include <string>

#include "data_session.h"
#include "engine_error.h"
#include "engine_system.h"
#include "os_file_layer.h"

namespace ostrim {
namespace {

// Dividing by 1,000,000 turns nanoseconds into whole milliseconds, so 2,500,000 becomes 2. The
// result serves only as a difference between two calls, for the times in the trace lines.
int64_t NowMilliseconds() {
    return OSFileLayer().MonotonicClock() / 1'000'000;
}

// The bytes are overwritten before clear(), which would only set the length to 0 and leave the
// text in memory. explicit_bzero is used because a compiler may drop a plain memset whose result
// is not read again.
void Wipe(std::string& secret) noexcept {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// The type's answer items when the handler could not give its own: nothing filtered,
// nothing to go on with.
constexpr uint8_t kNeutralAnswer = 0;

}  // namespace

// ---- connection -----------------------------------------------------------------------------

void TDataSession::RaiseConnectionLost() {
    // Disconnecting comes first: SendAndReceive and Logout catch this error and call Reconnect,
    // which returns at once while connected_ is still set.
    Disconnect();
    RaiseEngineError(OSTRIM_REMOTECOMMLOST, {.RemoteName = RemoteName()});
}

// Opens the socket but sends nothing; Connect and Reconnect follow with their own first request. A
// failure here raises a different code from a lost connection, so SendAndReceive passes it on
// instead of trying again.
void TDataSession::OpenConnection(std::string_view tracePrefix) {
    const int64_t start = NowMilliseconds();
    if (!socket_.Open(remoteHost_, remoteAddress_, remoteService_, remotePort_)) {
        Disconnect();
        RaiseEngineError(OSTRIM_REMOTECONNECT, {.RemoteName = RemoteName()});
    }
    connected_ = true;
    if (remoteTrace_) {
        std::string line(tracePrefix);
        line += remoteService_.empty() ? "port " + std::to_string(remotePort_)
                                       : "service " + remoteService_;
        line += " at host " + RemoteName() + " completed in " +
                std::to_string(NowMilliseconds() - start) + " msecs";
        CallTraceHook(line);
    }
}

// The order of the items is part of the protocol. Only a reconnection names a session, as the
// second item, because a first connection has no number until the server's reply brings one.
void TDataSession::AddIdentityItems(bool reconnecting) {
    request_.AddInteger<int64_t>(kClientEngineVersion);
    if (reconnecting) request_.AddInteger<uint32_t>(sessionId_);
    request_.AddBool(lanTransport_);
    // At most 15 characters of the name are kept and the process number follows without a
    // separator: WORKSTATION-ACCOUNTING in process 812 is sent as WORKSTATION-ACC812.
    request_.AddItem(GetComputerNameText().substr(0, 15) + std::to_string(CurrentProcessId()));
    request_.AddInteger<uint32_t>(CurrentThreadId());
}

void TDataSession::Connect() {
    if (connected_) return;
    sessionId_ = 0;
    OpenConnection("Connection to ");
    // While this is set, FinishRequest and ReceiveReply both pass false for their transport flag,
    // even off the LAN. It has to be cleared on failure as well, or later messages would be built
    // and read as if they still belonged to the handshake.
    connecting_ = true;
    try {
        request_.Begin(REQUEST_CONNECTPARAMS);
        AddIdentityItems(false);
        FinishRequest();
        SendRequest();
        ReceiveReply();
    } catch (...) {
        connecting_ = false;
        throw;
    }
    connecting_ = false;
    if (reply_.Code() != 0) {
        const uint16_t code = reply_.Code();
        Disconnect();
        RaiseEngineError(code, {.RemoteName = RemoteName()});
    }
    try {
        sessionId_ = reply_.ReadInteger<uint32_t>();
        serverVersion_ =
            reply_.HasItem() ? reply_.ReadInteger<int64_t>() : kServerVersionUnannounced;
    } catch (...) {
        // Without this, a reply that cannot be read would leave connected_ set, and the next
        // Connect would return at once without a session number.
        Disconnect();
        throw;
    }
}

// Picks up the server session named by sessionId_ after a lost connection. The handshake is
// written into the same request_ buffer that holds the interrupted request, so that request is
// saved first and put back on success and on failure. reply_ is not put back: afterwards it holds
// the answer to the handshake.
void TDataSession::Reconnect() {
    if (connected_) return;
    OpenConnection("Re-connection to ");
    // The copy may hold a table password: its bytes are wiped when it goes.
    const TMessageWriter::TSaved interrupted = request_.Save();
    connecting_ = true;
    try {
        request_.Begin(REQUEST_RECONNECT);
        AddIdentityItems(true);
        FinishRequest();
        SendRequest();
        ReceiveReply();
    } catch (...) {
        connecting_ = false;
        request_.Restore(interrupted);
        throw;
    }
    connecting_ = false;
    // Restored before the reply's code is examined, so a refused reconnection also leaves the
    // caller's request in place.
    request_.Restore(interrupted);
    if (reply_.Code() != 0) {
        const uint16_t code = reply_.Code();
        Disconnect();
        RaiseEngineError(code, {.RemoteName = RemoteName()});
    }
}

// Only the connection goes. sessionId_ stays, since Reconnect must send it, and so does loggedIn_,
// since the server may still hold the session.
void TDataSession::Disconnect() noexcept {
    socket_.Close();
    connected_ = false;
}

void TDataSession::WipeRemotePassword() noexcept {
    Wipe(remotePassword_);
}

// The hook is asked when either half is missing, so a known user name without a password still
// prompts. A false result means that no login is wanted.
bool TDataSession::AskLogin() {
    if (!remoteUser_.empty() && !remotePassword_.empty()) return true;
    return CallLoginHook(remoteUser_, remotePassword_);
}

// Only a refused name or password is tried again, up to three times in all. Any other error code
// from the server ends the login at the first attempt.
void TDataSession::Login() {
    for (int attempt = 1;; ++attempt) {
        if (!AskLogin()) {
            Disconnect();
            throw EAbort();
        }
        request_.Begin(REQUEST_LOGIN);
        request_.AddItem(remoteUser_);
        request_.AddItem(remotePassword_);
        FinishRequest();
        try {
            // Sent directly rather than through SendAndReceive: the buffer is wiped right after
            // sending, so there would be nothing left to resend if the connection broke.
            SendRequest();
        } catch (...) {
            request_.Wipe();
            throw;
        }
        request_.Wipe();  // the password must not stay in the buffer
        ReceiveReply();
        const uint16_t code = reply_.Code();
        if (code == 0) {
            loggedIn_ = true;
            // RECONNECT carries no password: nothing needs it from here on.
            WipeRemotePassword();
            return;
        }
        if (code == OSTRIM_REMOTEINVLOGIN) {
            // With both halves cleared, AskLogin has to call the hook again; otherwise the same
            // refused pair would be sent once more. Attempts 1 and 2 continue, and the third
            // disconnects and raises.
            remoteUser_.clear();
            WipeRemotePassword();
            if (attempt < 3) continue;
            Disconnect();
            RaiseEngineError(code, {.RemoteName = RemoteName()});
        }
        const std::string tried = remoteUser_;
        WipeRemotePassword();
        Disconnect();
        RaiseEngineError(code, {.RemoteName = RemoteName(), .UserName = tried});
    }
}

// No reply is awaited. If the connection was lost, it is made again just to deliver the request,
// because the server would otherwise not hear that its session should end.
void TDataSession::Logout() {
    if (!connected_) return;
    request_.Begin(REQUEST_LOGOUT);
    FinishRequest();
    try {
        SendRequest();
    } catch (const EOSTRIMEngineError& e) {
        if (e.ErrorCode() != OSTRIM_REMOTECOMMLOST) throw;
        Reconnect();
        SendRequest();
    }
    loggedIn_ = false;
    WipeRemotePassword();
    Disconnect();
}

void TDataSession::SendSessionParams() {
    CheckConnection();
    request_.Begin(REQUEST_SESSIONPARAMS);
    request_.AddBool(forceBufferFlush_);
    request_.AddBool(strictChangeDetection_);
    request_.AddInteger<uint8_t>(lockRetryCount_);
    request_.AddInteger<uint16_t>(lockWaitTime_);
    // The item stands before the progress steps, so the message has six items for a server of at
    // least this version and five for an older one. Moving it would shift what the server reads
    // next.
    if (serverVersion_ >= kServerVersion30400) request_.AddInteger<uint8_t>(lockProtocol_);
    request_.AddInteger<uint16_t>(progressSteps_);
    FinishRequest();
    SendAndReceive();
    CheckReplyError();
}

// Adding, deleting and similar password requests share this path; only the request that deletes
// all of them carries no password item.
void TDataSession::SendPasswordRequest(uint16_t requestCode, std::string_view password) {
    CheckConnection();
    request_.Begin(requestCode);
    if (requestCode != REQUEST_DELALLPASSWORDS) request_.AddItem(password);
    FinishRequest();
    try {
        SendAndReceive();
    } catch (...) {
        request_.Wipe();
        throw;
    }
    // Wiped only once the reply is in, because SendAndReceive may need the bytes for its resend.
    // CheckReplyError reads reply_ alone, so it can follow.
    request_.Wipe();
    CheckReplyError();
}

// ---- sending and receiving -----------------------------------------------------------------

void TDataSession::FinishRequest() {
    // ReceiveReply passes the same condition when it loads a reply. The two must change together,
    // or requests and replies would follow different rules.
    request_.Finish(!lanTransport_ && !connecting_);
}

void TDataSession::SendRequest() {
    // A request sent from a report's hook would take the running request's next message
    // for its reply; the hook learns it may not send one instead.
    if (servingReport_)
        RaiseEngineError(OSTRIM_REMOTEINVREQUEST,
                         {.RemoteName = RemoteName(),
                          .Message = "no request while a report of the server is heard"});
    const int64_t start = NowMilliseconds();
    const std::span<const uint8_t> bytes = request_.Bytes();
    size_t sent = 0;
    // Send may take fewer bytes than offered, so the position moves by what it reports. With
    // chunks of 4096, a request of 10,000 bytes could go as 4096, 4096 and 1808.
    while (sent < bytes.size() && socket_.Connected()) {
        const size_t n =
            socket_.Send(bytes.data() + sent, std::min(kMessageChunkSize, bytes.size() - sent));
        if (n == 0) break;
        sent += n;
    }
    if (sent < bytes.size() || !connected_) RaiseConnectionLost();
    if (remoteTrace_) {
        CallTraceHook("Send request - Code: " + GetRequestCodeName(request_.Code()) +
                      " Size: " + std::to_string(request_.Header().TotalLength) +
                      " Total Time: " + std::to_string(NowMilliseconds() - start) + " msecs");
    }
}

void TDataSession::ReceiveReply() {
    if (!connected_) RaiseConnectionLost();
    // Each wait is repeated while the connection stands, so a timeout of 0 (or less) would
    // only spin: a second is the shortest wait.
    const int64_t waitMs =
        std::clamp<int64_t>(int64_t{remoteTimeout_} * 1000, 1000, int64_t{INT32_MAX});
    // The cast to int32_t loses nothing, as the wait was multiplied in 64 bits and then limited:
    // 30 seconds gives 30,000, 0 gives 1000, and 3,000,000 seconds stops at 2,147,483,647.
    const auto waitForData = [&] {
        // No overall limit while the connection stands: server operations can be long.
        while (!socket_.WaitForData(static_cast<int32_t>(waitMs))) {
            if (!socket_.Connected()) RaiseConnectionLost();
        }
    };
    const int64_t start = NowMilliseconds();
    // The length and every chunk are read until complete: a stream may hand them over in
    // any pieces.
    TWipedBytes message(kMessageHeaderSize);
    size_t have = 0;
    // The target is a total, not an amount to add: have carries over from the header to the body,
    // so the second call reads only the rest. Asking for no more than want - have keeps the start
    // of a following message out of this one.
    const auto readUpTo = [&](size_t want) {
        while (have < want) {
            waitForData();
            const size_t n =
                socket_.Receive(message.data() + have, std::min(kMessageChunkSize, want - have));
            if (n == 0) RaiseConnectionLost();
            have += n;
        }
    };
    readUpTo(kMessageHeaderSize);
    const TMessageHeader header = ReadMessageHeader(message.data());
    // A header out of step with its bytes, or larger than allowed, leaves the stream
    // unreadable from here on: the connection is dropped before anything is allocated.
    if (!MessageHeaderValid(header, remoteLimits_)) RaiseConnectionLost();
    // Growing the buffer keeps the header bytes at its front, and TotalLength counts them too.
    message.resize(header.TotalLength);
    readUpTo(header.TotalLength);
    if (!socket_.Connected()) RaiseConnectionLost();
    reply_.Load(std::move(message), !lanTransport_ && !connecting_, remoteLimits_);
    if (remoteTrace_) {
        CallTraceHook("Receive reply - Code: " + GetErrorCodeName(reply_.Code()) +
                      " Size: " + std::to_string(reply_.Header().TotalLength) +
                      " Total Time: " + std::to_string(NowMilliseconds() - start) + " msecs");
    }
}

// Sends the request in request_ and leaves the final reply in reply_, mending a lost connection
// once. A second loss happens outside the try block and goes to the caller.
void TDataSession::SendAndReceive(TRemoteCallbackHandler* callbacks) {
    bool sending = true;
    bool callbackServed = false;
    try {
        SendRequest();
        sending = false;
        ReceiveWithCallbacks(callbacks, callbackServed);
    } catch (const EOSTRIMEngineError& e) {
        if (e.ErrorCode() != OSTRIM_REMOTECOMMLOST) throw;
        const uint16_t code = request_.Code();
        // A request that was not sent completely may be repeated whatever its code. Once it is
        // out, the server may have acted on it, so its code must allow a repeat and no callback
        // may have come: answering one overwrites request_, and the original request is gone.
        const bool resend = sending || (!callbackServed && RequestMayBeResent(code));
        // The server session is kept either way; the reconnection's own failure passes on.
        Reconnect();
        // The connection stands again at this point, so the caller gets the error but its next
        // request can go out.
        if (!resend) RaiseEngineError(OSTRIM_REMOTECOMMLOST, {.RemoteName = RemoteName()});
        callbackServed = false;
        SendRequest();
        ReceiveWithCallbacks(callbacks, callbackServed);
    }
}

// callbackServed is a reference because its value must reach SendAndReceive even when ReceiveReply
// throws.
void TDataSession::ReceiveWithCallbacks(TRemoteCallbackHandler* callbacks, bool& callbackServed) {
    std::exception_ptr handlerError;
    for (;;) {
        ReceiveReply();
        if (reply_.Code() != OSTRIM_REMOTECALLBACK) break;
        callbackServed = true;
        ServeCallback(callbacks, handlerError);
    }
    // Raised only after the final reply has been read, so no message is left in the stream for the
    // next request. It comes before the caller's look at the reply code and so takes precedence
    // over a server error.
    if (handlerError) std::rethrow_exception(handlerError);
}

void TDataSession::ServeCallback(TRemoteCallbackHandler* callbacks,
                                 std::exception_ptr& handlerError) {
    // An empty handler stands in for a null pointer, so the cases below need no null checks.
    TRemoteCallbackHandler none;
    TRemoteCallbackHandler& handler = callbacks ? *callbacks : none;
    uint16_t type = UINT16_MAX;
    // The answer bytes, filled with the neutral answer until the handler gives its own.
    bool answers = false;
    uint8_t answer[2] = {kNeutralAnswer, kNeutralAnswer};
    size_t answerCount = 0;
    // The destructor clears the flag on every way out, including the early return for statement
    // callbacks.
    struct TReport {
        bool& serving;
        ~TReport() { serving = false; }
    } report{servingReport_};
    try {
        type = reply_.ReadInteger<uint16_t>();
        const bool statementType =
            type >= kCallbackStatementPassword && type <= kCallbackStatementStatus;
        // 11 to 14 belong to statements: the rest of the process skips them unread.
        if (statementType && !handler.ServesStatements()) return;
        // Only a question's hook may send requests: the server serves them while it waits.
        servingReport_ = type != kCallbackPassword && type != kCallbackFilter &&
                         type != kCallbackDataLost && type != kCallbackStatementPassword &&
                         type != kCallbackStatementProgress;
        switch (type) {
            case kCallbackPassword:
                // Set before the handler runs, so that an exception still leads to an answer. The
                // cases that set it must be the same five types excluded from servingReport_
                // above, or SendRequest would refuse to send the answer.
                answers = true;
                answerCount = 1;
                answer[0] = handler.PasswordsWanted();
                break;
            case kCallbackFilter: {
                answers = true;
                answerCount = 1;
                const size_t size = handler.CallbackFilterRecordSize();
                // With no record size the record is left unread and the neutral answer goes back.
                if (size == 0) break;
                std::vector<uint8_t> record(size);
                reply_.ReadFixedItem(record.data(), size);
                // The items are read before the handler is called: its hook may send requests of
                // its own, and their replies replace reply_.
                const int32_t recordNumber = reply_.ReadInteger<int32_t>();
                answer[0] = handler.FilterRecord(record, recordNumber);
                break;
            }
            case kCallbackSteppedProgress: {
                // Read in a statement of its own, because C++ does not fix the order in which
                // arguments are evaluated and the text comes before the number in the message.
                const std::string text = reply_.ReadText();
                handler.SteppedProgress(text, reply_.ReadInteger<uint16_t>());
                break;
            }
            case kCallbackLog:
                handler.Log(reply_.ReadText());
                break;
            case kCallbackProgress:
                handler.Progress(reply_.ReadInteger<uint16_t>());
                break;
            case kCallbackRestructureProgress:
                handler.RestructureProgress(reply_.ReadInteger<uint16_t>());
                break;
            case kCallbackDataLost: {
                answers = true;
                answerCount = 2;
                const uint8_t cause = reply_.ReadInteger<uint8_t>();
                const std::string text = reply_.ReadText();
                // Both flags start from the server's values and go back after the handler has seen
                // them: continue true and stop asking false are sent as the bytes 1 and 0.
                bool continueOn = reply_.ReadBool();
                bool stopAsking = reply_.ReadBool();
                handler.DataLost(cause, text, continueOn, stopAsking);
                answer[0] = continueOn ? 1 : 0;
                answer[1] = stopAsking ? 1 : 0;
                break;
            }
            case kCallbackUnused4:
            case kCallbackUnused5:
            case kCallbackUnused15:
            case kCallbackUnused16:
                handler.Unused(type, {}, reply_.ReadInteger<uint16_t>());
                break;
            case kCallbackUnusedTextStep: {
                const std::string text = reply_.ReadText();
                handler.Unused(type, text, reply_.ReadInteger<uint16_t>());
                break;
            }
            case kCallbackUnusedText:
                handler.Unused(type, reply_.ReadText(), 0);
                break;
            case kCallbackStatementPassword:
                answers = true;
                answerCount = 1;
                answer[0] = handler.StatementPassword();
                break;
            case kCallbackStatementProgress: {
                answers = true;
                answerCount = 1;
                const uint16_t percent = reply_.ReadInteger<uint16_t>();
                bool abort = reply_.ReadBool();
                handler.StatementProgress(percent, abort);
                answer[0] = abort ? 1 : 0;
                break;
            }
            case kCallbackStatementInfo:
                handler.StatementInfo(reply_);
                break;
            case kCallbackStatementStatus:
                handler.StatementStatus(reply_.ReadInteger<uint16_t>());
                break;
            default:
                // The rest belong to no one: skipped unread.
                break;
        }
    } catch (...) {
        // The server waits for its answer: give the neutral one, read on to the final
        // reply and raise this then, so the protocol stays in step.
        if (!handlerError) handlerError = std::current_exception();
        // Both bytes are reset, but answerCount keeps what the case set, so the server still gets
        // the number of bytes it expects for this type.
        answer[0] = answer[1] = kNeutralAnswer;
    }
    // Reports end here, and so does a message whose type could not be read, as no case was reached
    // to ask for an answer.
    if (!answers) return;
    request_.Begin(REQUEST_CALLBACKRESPONSE);
    for (size_t i = 0; i < answerCount; ++i) request_.AddInteger<uint8_t>(answer[i]);
    FinishRequest();
    SendRequest();
}

void TDataSession::CheckReplyError() {
    const uint16_t code = reply_.Code();
    if (code == 0) return;
    // A short error reply still raises the server's code; missing texts are empty.
    std::string texts[6];
    // Reading stops at the first text that is missing or unreadable: a reply with two texts fills
    // texts[0] and texts[1] and leaves the other four empty. A reading error is dropped so that it
    // does not hide the server's own code.
    for (auto& text : texts) {
        if (!reply_.HasItem()) break;
        try {
            text = reply_.ReadText();
        } catch (const EOSTRIMEngineError&) {
            break;
        }
    }
    RaiseEngineError(code, RemoteName(), texts[0], texts[1], texts[2], texts[3], texts[4],
                     texts[5]);
}

}  // namespace ostrim
