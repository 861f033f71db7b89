// The remote statement against a scripted server: the request and reply forms of prepare
// and execute for servers of 30300, 30600, 30900 and 31100, the server's callbacks, the
// transaction mirror, a lost answer and a hook that throws.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "engine_error.h"
#include "query_statement.h"
#include "remote_test_peer.h"

namespace ostrim {
namespace {

using namespace testkit;

// The scripted server hands out these four numbers. They all differ, so a client that sends, say,
// the database number where the statement handle belongs fails the next Expect.
constexpr uint32_t kSessionId = 41;
constexpr uint32_t kDatabase = 3;
constexpr uint32_t kStatement = 17;
constexpr uint32_t kResult = 23;
constexpr std::string_view kSelect = "SELECT * FROM Notes";

TBytes F64(double v) {
    return LittleEndian(v);
}

// Takes the first list by value, so a caller may pass its own list and assign the result back to
// it. Item order is wire order, so the second list's items always follow the first's.
std::vector<TBytes> Join(std::vector<TBytes> a, const std::vector<TBytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A leading code of 0 marks a final answer that succeeded; an empty item list just acknowledges
// the request.
TBytes Reply(const std::vector<TBytes>& items) {
    return Message(0, items);
}

// A callback takes the place of a reply and differs from it by its leading code. After one, the
// client has to go on reading until a message with code 0 ends the request.
TBytes Callback(const std::vector<TBytes>& items) {
    return Message(OSTRIM_REMOTECALLBACK, items);
}

class RemoteStatement : public CursorTest {
  protected:
    // Keeps the raw header and field descriptors of a real local table, so that ResultItems can
    // send a structure the client's cursor accepts. Field positions count from 1.
    void SetUp() override {
        CursorTest::SetUp();
        CreateLocally("Notes", NotesRequest());
        auto local = OpenLocalCursor("Notes");
        const DataHeader header = local->GetTable()->GetDataHeader();
        header_.assign(header.Data(), header.Data() + kDataHeaderSize);
        for (int p = 1; p <= local->GetFieldCount(); ++p) {
            const FieldDescriptor& f = local->GetTable()->GetFieldDescriptor(p);
            fields_.emplace_back(f.Data(), f.Data() + kFieldDescriptorSize);
        }
    }

    // Plays the server's side up to a usable statement. The first two requests are read without a
    // check; the answer to the first carries the version that decides every later form.
    // REQUEST_CREATESTMT is expected here too, so each client function has to construct exactly
    // one statement.
    static void Greet(TPeerLink& link, int64_t version) {
        link.Read();
        link.Write(Message(0, {U32(kSessionId), I64(version)}));
        link.Read();
        link.Write(Reply({}));
        link.Expect(Message(REQUEST_OPENDATADIR, {Text("Main")}));
        link.Write(Reply({U32(kDatabase)}));
        link.Expect(Message(REQUEST_CREATESTMT, {U32(kDatabase)}));
        link.Write(Reply({U32(kStatement)}));
    }
    // The request comes when the client's statement object is destroyed, which is why it ends the
    // scripts that keep their connection.
    static void ServeFree(TPeerLink& link) {
        link.Expect(Message(REQUEST_FREESTMT, {U32(kStatement)}));
        link.Write(Reply({}));
    }
    // The length of the text goes ahead of it as an item of its own, 19 for kSelect. The live flag
    // is part of the request, so RequestLive has to be set before Prepare.
    static TBytes PrepareRequest(std::string_view sql, bool live = true) {
        return Message(REQUEST_PREPARESTMT,
                       {U32(kStatement), U32(uint32_t(sql.size())), Text(sql), U8(live), I32(-1)});
    }
    // A statement of another kind than SELECT prepared.
    static void ServePrepare(TPeerLink& link, std::string_view sql, uint8_t kind) {
        // The live flag is false because the statements served here leave RequestLive alone. The
        // reply has the four-byte form used from 30600, and no result items follow it even at
        // 31100.
        link.Expect(PrepareRequest(sql, false));
        link.Write(Reply({U8(kind), U8(0), U8(0), U8(0)}));
    }
    // From 30900 the parameter count travels inside the execute request: 31100 gets handle, 0,
    // progress, while 30600 gets only handle and progress. The progress flag is 1 for statements
    // that have the hooks installed.
    static TBytes ExecuteRequest(int64_t version, bool progress = false) {
        std::vector<TBytes> items = {U32(kStatement)};
        if (version >= kServerVersion30900) items.push_back(U16(0));
        items.push_back(U8(progress));
        return Message(REQUEST_EXECUTESTMT, items);
    }
    // What a server sends for a live SELECT * result: the database's name from 30600, the
    // open parameters, the structure, the state, the index number and, before 30600, the
    // field definitions.
    std::vector<TBytes> ResultItems(int64_t version) const {
        // The items have no labels, so the client finds them by position: one item too many or too
        // few for a version shifts everything after it.
        std::vector<TBytes> items;
        if (version >= kServerVersion30600) items.push_back(Text("Notes"));
        items = Join(items, {U32(kResult), Text("Notes"), U8(0), U8(0), U8(0), U8(1), U8(0)});
        // This byte exists from 30800 on, so among the tested versions only 30900 and 31100 send
        // it.
        if (version >= kServerVersion30800) items.push_back(U8(0));
        items.push_back(U8(0));
        items.push_back(header_);
        items = Join(items, fields_);
        items = Join(items, {I32(0), I32(0)});
        items = Join(items, State());
        items.push_back(U8(kNoIndex));
        // Older servers repeat the field descriptors at the end, preceded by their count, here 2.
        // From 30600 the client has to derive the definitions from the structure alone.
        if (version < kServerVersion30600) {
            items.push_back(U16(uint16_t(fields_.size())));
            items = Join(items, fields_);
        }
        return items;
    }
    // The count fills three of the items; the default of 2 is what the test later reads from
    // GetRecordCount. From 30900 an execute answers with this state alone, since the structure
    // already came with the prepare.
    static std::vector<TBytes> State(int32_t count = 2) {
        return {I32(0),     I32(0),   I32(count), I32(count), I32(0), F64(693594.0 + 10),
                I32(count), TBytes{}, U8(1),      U8(0)};
    }
    // The index descriptors the adopted result asks for.
    static void ServeDescriptors(TPeerLink& link) {
        // The client asks for these right after the message that brought the result's structure.
        // The reply needs one descriptor for every index slot, even though they are all zero.
        link.Expect(Message(REQUEST_GETINDEXDESCRIPTORS, {U32(kResult)}));
        std::vector<TBytes> items = {U8(0), U8(0)};
        for (int i = 0; i < kIndexSlotCount; ++i) items.push_back(TBytes(kIdxDescriptorSize, 0));
        link.Write(Reply(items));
    }

    // Runs the client function against the script over a local connection. The first connection is
    // greeted before its script runs; each script in more serves a further connection and gets no
    // greeting, so it has to deal with the reconnect itself.
    void Against(int64_t version, const std::function<void(TPeerLink&)>& script,
                 const std::function<void(TDataDirectory&)>& client,
                 std::vector<TScriptedPeer::TScript> more = {}) {
        std::vector<TScriptedPeer::TScript> scripts = {[&](TPeerLink& link) {
            Greet(link, version);
            script(link);
        }};
        for (auto& s : more) scripts.push_back(std::move(s));
        TScriptedPeer peer(scripts);
        TDataSession s(false);
        s.SetRemoteAddress("127.0.0.1");
        s.SetRemotePort(peer.Port());
        s.SetRemote(true);
        s.SetRemoteUser("ann");
        s.SetRemotePassword("pw");
        // Connect, Login and OpenDataDirectory have to run in this order, because Greet answers
        // two messages before it expects REQUEST_OPENDATADIR.
        s.Connect();
        s.Login();
        client(s.OpenDataDirectory("Main", ""));
        // Read only after the client function has returned: its statement is destroyed by then, so
        // the free request has been sent.
        EXPECT_EQ(peer.Failures(), "");
    }

    TBytes header_;
    std::vector<TBytes> fields_;
};

class RemoteStatementVersions : public RemoteStatement,
                                public ::testing::WithParamInterface<int64_t> {};

// One script covers all versions, and the version moves the result's structure. From 30900 it
// arrives with the prepare and the execute brings only a fresh state; before that the prepare
// brings flags alone and the execute brings everything. The client's view must come out the same,
// apart from the names and SelectAll.
TEST_P(RemoteStatementVersions, ALiveSelectAllIsPreparedExecutedAndReadByTheVersionsForms) {
    const int64_t version = GetParam();
    Against(
        version,
        [&](TPeerLink& link) {
            link.Expect(PrepareRequest(kSelect));
            std::vector<TBytes> prepared = {U8(qkSelect), U8(1), U8(1)};
            // The fourth flag tells the client that the statement is a SELECT *. A 30300 server
            // doesn't send it, so SelectAll stays false there.
            if (version >= kServerVersion30600) prepared.push_back(U8(1));
            if (version >= kServerVersion30900) prepared = Join(prepared, ResultItems(version));
            link.Write(Reply(prepared));
            if (version >= kServerVersion30900) ServeDescriptors(link);
            // Below 30900 the parameters go first, alone, with a count of 0 too.
            if (version < kServerVersion30900) {
                link.Expect(Message(REQUEST_SETSTMTPARAMS, {U32(kStatement), U16(0)}));
                link.Write(Reply({}));
            }
            link.Expect(ExecuteRequest(version));
            std::vector<TBytes> executed = {F64(0.25), I32(2)};
            executed =
                Join(executed, version >= kServerVersion30900 ? State() : ResultItems(version));
            link.Write(Reply(executed));
            if (version < kServerVersion30900) ServeDescriptors(link);
            ServeFree(link);
        },
        [&](TDataDirectory& db) {
            TQueryStatement statement(&db);
            ASSERT_TRUE(statement.IsRemote());
            // The handle is checked before Prepare: the constructor alone has already created the
            // statement on the server.
            EXPECT_EQ(statement.RemoteHandle, kStatement);
            statement.RequestLive = true;
            statement.Prepare(kSelect);
            EXPECT_EQ(statement.Kind, qkSelect);
            EXPECT_TRUE(statement.LiveResult && statement.ResultOwnedBySource);
            EXPECT_EQ(statement.SelectAll, version >= kServerVersion30600);
            TDataCursor* result = statement.Execute();
            ASSERT_NE(result, nullptr);
            EXPECT_DOUBLE_EQ(statement.ExecutionTime, 0.25);
            EXPECT_EQ(statement.RowsAffected, 2);
            EXPECT_EQ(result->GetRecordCount(), 2);
            // A 30300 server sends no table name with the result, so the client falls back to a
            // fixed one.
            EXPECT_EQ(statement.RemoteResultName,
                      version >= kServerVersion30600 ? "Notes" : "Remote_Query");
            ASSERT_EQ(result->GetFieldDefs().size(), 2u);
            // A live SELECT * from 30600 is given no definitions: the client names the
            // table's own after the table.
            if (version >= kServerVersion30600) {
                EXPECT_EQ(result->GetFieldDefs()[1].OriginTable(), "Notes.Count");
                EXPECT_EQ(result->GetFieldDefs()[1].OriginField(), 2);
            }
        });
}

// 30300 takes the old branch everywhere, 30600 adds the name and the SELECT * flag, and 30900
// moves the structure and the parameter count. 31100 takes the same branches as 30900.
INSTANTIATE_TEST_SUITE_P(Servers, RemoteStatementVersions,
                         ::testing::Values(int64_t{30300}, int64_t{30600}, int64_t{30900},
                                           int64_t{31100}));

// The hooks the callback cases install: the password hook adds a password (sent to the
// server from inside the callback), the progress hook aborts at 50, the status hook notes.
struct THookLog {
    // HookedDelete sets this before the statement runs; the password hook gets only its owner
    // pointer and has no other way to the session.
    TDataSession* Session = nullptr;
    int Passwords = 0;
    std::vector<uint16_t> Percents;
    std::vector<uint16_t> Statuses;
    bool ThrowOnProgress = false;
};

// Each hook is an owner pointer with a function that captures nothing, so all state goes through
// the log. The log has to outlive the statement, which is why the tests declare it outside the
// client function.
void InstallHooks(TQueryStatement& s, THookLog& log) {
    s.PasswordHook = {&log, [](void* owner, TDataCursor*) -> uint8_t {
                          auto& l = *static_cast<THookLog*>(owner);
                          ++l.Passwords;
                          l.Session->AddPassword("plumbo");
                          return 1;
                      }};
    s.ProgressHook = {&log, [](void* owner, TQueryStatement&, uint16_t percent, bool& abort) {
                          auto& l = *static_cast<THookLog*>(owner);
                          // Throws before the percent is noted and before abort is set, so the
                          // client has no decision from the hook to send.
                          if (l.ThrowOnProgress) throw std::runtime_error("hook failed");
                          l.Percents.push_back(percent);
                          // With the scripted percents, 10 is answered with 0 and 50 with 1.
                          abort = percent >= 50;
                      }};
    s.StatusHook = {&log, [](void* owner, TQueryStatement&, uint16_t status) {
                        static_cast<THookLog*>(owner)->Statuses.push_back(status);
                    }};
}

// "DELETE FROM Notes" prepared by a statement with the hooks.
std::unique_ptr<TQueryStatement> HookedDelete(TDataDirectory& db, THookLog& log) {
    log.Session = &db.Session;
    auto statement = std::make_unique<TQueryStatement>(&db);
    InstallHooks(*statement, log);
    statement->Prepare("DELETE FROM Notes");
    return statement;
}

// One execute goes through a whole chain of callbacks before its reply. Password and progress
// callbacks wait for a REQUEST_CALLBACKRESPONSE, while info and status do not; an answer to one of
// those would turn up where the script expects the next execute.
TEST_F(RemoteStatement, EveryCallbackIsServedAndTheTransactionMirrored) {
    const int64_t version = 31100;
    THookLog log;
    Against(
        version,
        [&](TPeerLink& link) {
            ServePrepare(link, "DELETE FROM Notes", qkDelete);
            link.Expect(ExecuteRequest(version, true));
            link.Write(Callback({U16(kCallbackStatementPassword)}));
            // The hook's password goes to the server before the answer.
            link.Expect(Message(REQUEST_ADDPASSWORD, {Text("plumbo")}));
            link.Write(Reply({}));
            link.Expect(Message(REQUEST_CALLBACKRESPONSE, {U8(1)}));
            link.Write(Callback({U16(kCallbackStatementProgress), U16(10), U8(0)}));
            link.Expect(Message(REQUEST_CALLBACKRESPONSE, {U8(0)}));
            link.Write(Callback({U16(kCallbackStatementProgress), U16(50), U8(0)}));
            link.Expect(Message(REQUEST_CALLBACKRESPONSE, {U8(1)}));
            // A later statement of the script: START TRANSACTION; reports take no answer.
            link.Write(Callback(
                {U16(kCallbackStatementInfo), U8(qkStartTransaction), U8(0), U8(0), U8(0)}));
            link.Write(Callback({U16(kCallbackStatementStatus), U16(7)}));
            // A callback code that reaches none of the hooks. The client has to pass over it
            // without an answer and go on to the final reply.
            link.Write(Callback({U16(99)}));
            link.Write(Reply({F64(0.5), I32(4)}));
            // Again: now ROLLBACK comes last.
            link.Expect(ExecuteRequest(version, true));
            link.Write(
                Callback({U16(kCallbackStatementInfo), U8(qkRollback), U8(0), U8(0), U8(0)}));
            link.Write(Reply({F64(0), I32(0)}));
            ServeFree(link);
        },
        [&](TDataDirectory& db) {
            const auto hooked = HookedDelete(db, log);
            TQueryStatement& statement = *hooked;
            EXPECT_EQ(statement.Execute(), nullptr);
            EXPECT_EQ(log.Passwords, 1);
            EXPECT_EQ(log.Percents, (std::vector<uint16_t>{10, 50}));
            EXPECT_EQ(log.Statuses, (std::vector<uint16_t>{7}));
            // Prepared as a DELETE, the statement now carries the kind the info callback reported
            // last, and the transaction mirror follows that kind.
            EXPECT_EQ(statement.Kind, qkStartTransaction);
            EXPECT_EQ(statement.RowsAffected, 4);
            EXPECT_TRUE(db.InTransaction);
            statement.Execute();
            EXPECT_FALSE(db.InTransaction);
        });
}

TEST_F(RemoteStatement, TransactionStatementsAreMirroredWithoutARequest) {
    const int64_t version = 31100;
    const struct {
        const char* Sql;
        uint8_t Kind;
        bool InTransactionAfter;
    } steps[] = {{"START TRANSACTION", qkStartTransaction, true},
                 {"ROLLBACK", qkRollback, false},
                 {"START TRANSACTION", qkStartTransaction, true},
                 {"COMMIT", qkCommit, false}};
    Against(
        version,
        [&](TPeerLink& link) {
            // All steps reuse one statement handle, so there are four prepares but a single free
            // at the end. A separate transaction request from the client would break the next
            // Expect.
            for (const auto& step : steps) {
                ServePrepare(link, step.Sql, step.Kind);
                link.Expect(ExecuteRequest(version));
                link.Write(Reply({F64(0), I32(0)}));
            }
            ServeFree(link);
        },
        [&](TDataDirectory& db) {
            TQueryStatement statement(&db);
            for (const auto& step : steps) {
                statement.Prepare(step.Sql);
                statement.Execute();
                EXPECT_EQ(db.InTransaction, step.InTransactionAfter) << step.Sql;
            }
        });
}

// The prepare reports START TRANSACTION, then the info callback replaces the kind with DELETE. The
// client must mirror the first kind before it is overwritten, or InTransaction would stay false.
TEST_F(RemoteStatement, AScriptsFirstStatementIsMirroredWhenALaterOneIsReported) {
    const int64_t version = 31100;
    Against(
        version,
        [&](TPeerLink& link) {
            ServePrepare(link, "START TRANSACTION; DELETE FROM Notes", qkStartTransaction);
            link.Expect(ExecuteRequest(version));
            link.Write(Callback({U16(kCallbackStatementInfo), U8(qkDelete), U8(0), U8(0), U8(0)}));
            link.Write(Reply({F64(0), I32(2)}));
            ServeFree(link);
        },
        [&](TDataDirectory& db) {
            TQueryStatement statement(&db);
            statement.Prepare("START TRANSACTION; DELETE FROM Notes");
            statement.Execute();
            EXPECT_TRUE(db.InTransaction);
            EXPECT_EQ(statement.Kind, qkDelete);
        });
}

// The script ends after reading the execute, so the client loses the connection while it waits. It
// can't know whether the rows are gone, and running the statement twice could do harm, so it must
// raise the error instead of repeating the request.
TEST_F(RemoteStatement, AnAnswerLostAfterACompleteExecuteIsNotSentAgain) {
    const int64_t version = 31100;
    Against(
        version,
        [&](TPeerLink& link) {
            ServePrepare(link, "DELETE FROM Notes", qkDelete);
            link.Expect(ExecuteRequest(version));
            // The statement ran; its answer never comes.
        },
        [&](TDataDirectory& db) {
            TQueryStatement statement(&db);
            statement.Prepare("DELETE FROM Notes");
            try {
                statement.Execute();
                ADD_FAILURE() << "no error";
            } catch (const EOSTRIMEngineError& e) {
                EXPECT_EQ(e.ErrorCode(), OSTRIM_REMOTECOMMLOST);
            }
        },
        {[](TPeerLink& link) {
            // The session is kept, and nothing is sent again but the statement's free.
            const TBytes reconnect = link.Read();
            // Only the low byte of the request code, at offset 4 of the message, is compared; the
            // rest of the reconnect request is left unchecked.
            EXPECT_EQ(reconnect[4], REQUEST_RECONNECT & 0xff);
            link.Write(Reply({}));
            ServeFree(link);
        }});
}

// At 50 percent the hook would normally abort with 1, so the 0 expected here shows the neutral
// answer. The exception has to wait until the final reply is read; otherwise that reply would be
// taken for the answer to the free request.
TEST_F(RemoteStatement, AHookThatThrowsIsAnsweredNeutrallyAndRaisedAfterTheAnswer) {
    const int64_t version = 31100;
    THookLog log;
    log.ThrowOnProgress = true;
    Against(
        version,
        [&](TPeerLink& link) {
            ServePrepare(link, "DELETE FROM Notes", qkDelete);
            link.Expect(ExecuteRequest(version, true));
            link.Write(Callback({U16(kCallbackStatementProgress), U16(50), U8(0)}));
            link.Expect(Message(REQUEST_CALLBACKRESPONSE, {U8(0)}));
            link.Write(Reply({F64(0), I32(1)}));
            ServeFree(link);
        },
        [&](TDataDirectory& db) {
            const auto hooked = HookedDelete(db, log);
            TQueryStatement& statement = *hooked;
            EXPECT_THROW(statement.Execute(), std::runtime_error);
        });
}

TEST_F(RemoteStatement, ParametersTravelWithTheirDescriptorsAndNoClientAddress) {
    const int64_t version = 31100;
    // One integer and one BLOB: the BLOB's slot holds its length and the index of its
    // bytes, which go in an item of their own; zeros stand where a pointer would.
    TSqlParamBlock params;
    FieldDescriptor number;
    number.SetDataType(ftInteger);
    number.SetPhysicalSize(4);
    number.SetOffset(0);
    FieldDescriptor blob;
    blob.SetDataType(ftBlob);
    blob.SetSubType(fstMemo);
    // The integer's slot takes a leading byte and 4 bytes of value, so the BLOB's slot starts at
    // 5.
    blob.SetOffset(5);
    params.Descriptors = {number, blob};
    // The integer's slot is 1 followed by 7; the BLOB's is 1, length 3, then index 1. The index
    // counts from 1, so it means the first entry of Blobs.
    params.Values = {1, 7, 0, 0, 0, 1, 3, 0, 0, 0, 1, 0, 0, 0};
    params.Blobs = {{'a', 'b', 'c'}};
    Against(
        version,
        [&](TPeerLink& link) {
            ServePrepare(link, "DELETE FROM Notes WHERE Count = ? OR Title = ?", qkDelete);
            // All descriptors come first, then one item per slot, then the BLOB's bytes, and the
            // progress flag last. The BLOB's slot keeps its length of 3, but its index goes out as
            // zeros.
            link.Expect(Message(
                REQUEST_EXECUTESTMT,
                {U32(kStatement), U16(2),
                 TBytes(number.Data(), number.Data() + kFieldDescriptorSize),
                 TBytes(blob.Data(), blob.Data() + kFieldDescriptorSize), TBytes{1, 7, 0, 0, 0},
                 TBytes{1, 3, 0, 0, 0, 0, 0, 0, 0}, Text("abc"), U8(0)}));
            link.Write(Reply({F64(0), I32(1)}));
            ServeFree(link);
        },
        [&](TDataDirectory& db) {
            TQueryStatement statement(&db);
            statement.Prepare("DELETE FROM Notes WHERE Count = ? OR Title = ?");
            statement.Execute(2, &params);
            EXPECT_EQ(statement.RowsAffected, 1);
        });
}

}  // namespace
}  // namespace ostrim
