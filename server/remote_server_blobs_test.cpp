// BLOB values through a server that announces a version before 31100: such a server keeps
// every value itself, so the client's cursor holds none, its record buffers carry the
// server's handles and every read, write, truncation and size is a request of its own.
// Each case runs over both transports.
#include <algorithm>
#include <optional>
#include <string>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "engine_error.h"
#include "little_endian.h"
#include "server_test_support.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::IndexOver;
using ostrim::testkit::NotesRequest;

constexpr int64_t kOldVersion = 31000;

class ServerKeptBlobs : public ServerTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        config_.ServerVersion = kOldVersion;
        config_.LogRequests = true;
        Start();
        TCreateTableRequest request = NotesRequest(true);
        request.Indexes[1] = IndexOver("ByCount", {2}, true);
        request.SecondaryCount = 1;
        TBesideSession creator(config_.Databases[0].Folder);
        CreateTable(*creator.Db, "Notes", request);
        session_ = LoopbackSession(Port(), kUser, kPassword, GetParam());
        db_ = &session_->OpenDataDirectory("Notes", "");
    }
    void TearDown() override {
        cursors_.clear();
        if (session_) session_->Logout();
        session_.reset();
        ServerTest::TearDown();
    }

    TDataCursor& Cursor() {
        auto c = std::make_unique<TDataCursor>(*db_);
        c->SetTableName("Notes");
        c->Open();
        c->SetIndexName("ByCount");
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }
    size_t BodyAt(TDataCursor& c) const { return c.GetFieldDefs()[kBody - 1].Offset(); }
    int32_t ValueOf(TDataCursor& c, const Bytes& r) const {
        return LoadLE<int32_t>(r.data() + BodyAt(c) + 1);
    }
    Bytes NewRecord(TDataCursor& c, int32_t count) {
        Bytes r(c.GetRecordSize());
        c.InitRecord(r);
        PutCount(c, r, count);
        return r;
    }
    // A new record of that count whose Body is written in pieces of pieceSize.
    void Append(TDataCursor& c, int32_t count, const std::optional<std::string>& body,
                size_t pieceSize = 65536) {
        Bytes r = NewRecord(c, count);
        if (body) {
            int32_t size = -1;
            ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
            for (size_t at = 0; at < body->size(); at += pieceSize) {
                const size_t n = std::min(pieceSize, body->size() - at);
                ASSERT_EQ(c.PutBlob(kBody, r, int32_t(at), View(*body).subspan(at, n), int32_t(n)),
                          0);
            }
            ASSERT_EQ(c.GetBlobSize(kBody, r, size), 0);
            EXPECT_EQ(size, int32_t(body->size()));
        }
        c.AppendRecord(r, true);
        if (body) {
            EXPECT_EQ(c.FreeBlob(kBody, r), 0);
        }
    }
    Bytes Goto(TDataCursor& c, int32_t count, bool lock = false) {
        return StandOnRecord(c, NewRecord(c, count), lock);
    }
    // The Body of the record read in pieces of pieceSize, or "<null>".
    static std::string ReadBody(TDataCursor& c, Bytes& r, size_t pieceSize) {
        if (r[c.GetFieldDefs()[kBody - 1].Offset()] == 0) return "<null>";
        int32_t size = -1;
        EXPECT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Read, false, false, size), 0);
        std::string value(size_t(std::max(size, 0)), '\0');
        auto into = std::span(reinterpret_cast<uint8_t*>(value.data()), value.size());
        for (size_t at = 0; at < value.size(); at += pieceSize) {
            const size_t n = std::min(pieceSize, value.size() - at);
            int32_t got = -1;
            EXPECT_EQ(c.GetBlob(kBody, r, int32_t(at), into.subspan(at), int32_t(n), got), 0);
            EXPECT_EQ(got, int32_t(n));
        }
        EXPECT_EQ(c.FreeBlob(kBody, r), 0);
        return value;
    }
    std::string BodyOf(TDataCursor& c, int32_t count, size_t pieceSize = 1 << 20) {
        Bytes r = Goto(c, count);
        return ReadBody(c, r, pieceSize);
    }
    // The Body as a process beside the server reads it from the files.
    std::string FreshBodyOf(int32_t count) {
        TBesideSession fresh(config_.Databases[0].Folder);
        TDataCursor c(*fresh.Db);
        c.SetTableName("Notes");
        c.Open();
        c.SetIndexName("ByCount");
        Bytes key = NewRecord(c, count);
        if (!c.FindKey(false, key.data(), 0, false, 0)) return "<no record>";
        Bytes r(c.GetRecordSize());
        EXPECT_EQ(c.GetCurrentRecord(r), 0);
        return ReadBody(c, r, 1 << 20);
    }
    // Replaces the Body of the record of that count by what edit makes of it, and posts.
    template <typename F>
    void Rewrite(TDataCursor& c, int32_t count, F&& edit) {
        Bytes r = Goto(c, count, true);
        int32_t size = -1;
        ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
        edit(r);
        c.ModifyRecord(r, true, true);
        EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    }

    std::unique_ptr<TDataSession> session_;
    TDataDirectory* db_ = nullptr;
    std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + i / 251) & 0xFF);
    return s;
}

TEST_P(ServerKeptBlobs, ValuesGoAndComeBackInPiecesThroughTheServersRequests) {
    EXPECT_EQ(session_->ServerVersion(), kOldVersion);
    TDataCursor& c = Cursor();
    const std::vector<size_t> lengths = {0, 11, 70000, 300000};
    for (size_t i = 0; i < lengths.size(); ++i)
        Append(c, int32_t(i + 1), Pattern(lengths[i]), 40000);
    Append(c, 9, std::nullopt);

    // The value opened is the server's: the record names it by a handle of the server's
    // and the cursor keeps nothing of it.
    Bytes r = Goto(c, 3);
    int32_t size = -1;
    ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Read, false, false, size), 0);
    EXPECT_EQ(size, 70000);
    EXPECT_LT(ValueOf(c, r), 0);
    EXPECT_EQ(c.GetOpenBlobCount(), 0u);
    EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    EXPECT_GT(ValueOf(c, r), 0);

    TDataCursor& other = Cursor();
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(lengths[i]);
        const std::string expected = lengths[i] == 0 ? "<null>" : Pattern(lengths[i]);
        EXPECT_EQ(BodyOf(other, int32_t(i + 1), 65536), expected);
        EXPECT_EQ(FreshBodyOf(int32_t(i + 1)), expected);
    }
    EXPECT_EQ(BodyOf(other, 9), "<null>");
    for (const char* name :
         {"REQUEST_OPENBLOB", "REQUEST_PUTBLOB", "REQUEST_GETBLOB", "REQUEST_GETBLOBSIZE"})
        EXPECT_GT(RequestsLogged(name), 0u) << name;
}

TEST_P(ServerKeptBlobs, RewritesTruncationsCopiesAndDeletesReachTheFiles) {
    TDataCursor& c = Cursor();
    Append(c, 1, std::string("hello world"));
    Rewrite(c, 1, [&](Bytes& r) { EXPECT_EQ(c.TruncateBlob(kBody, r, 5), 0); });
    EXPECT_EQ(FreshBodyOf(1), "hello");
    Rewrite(c, 1, [&](Bytes& r) { EXPECT_EQ(c.TruncateBlob(kBody, r, 8), 0); });
    EXPECT_EQ(FreshBodyOf(1), std::string("hello\0\0\0", 8));

    // A copy of the record owns a value of its own, posted as a new record's.
    Goto(c, 1);
    Bytes copy(c.GetRecordSize());
    ASSERT_EQ(c.CloneCurrentRecord(copy), 0);
    PutCount(c, copy, 2);
    c.AppendRecord(copy, true);
    Rewrite(c, 1, [&](Bytes& r) {
        EXPECT_EQ(c.TruncateBlob(kBody, r, 0), 0);
        EXPECT_EQ(c.PutBlob(kBody, r, 3, View("new"), 3), 0);
    });
    EXPECT_EQ(FreshBodyOf(1), std::string("\0\0\0new", 6));
    EXPECT_EQ(FreshBodyOf(2), std::string("hello\0\0\0", 8));

    // Emptied, the field reads as null; a deleted record takes its value with it.
    Rewrite(c, 2, [&](Bytes& r) { EXPECT_EQ(c.TruncateBlob(kBody, r, 0), 0); });
    EXPECT_EQ(FreshBodyOf(2), "<null>");
    Bytes r = Goto(c, 1);
    c.DeleteRecord(r, true);
    EXPECT_EQ(FreshBodyOf(1), "<no record>");
    EXPECT_GT(RequestsLogged("REQUEST_TRUNCATEBLOB"), 0u);
}

TEST_P(ServerKeptBlobs, RefusalsComeBackWithTheirCodesAndChangeNothing) {
    TDataCursor& c = Cursor();
    Append(c, 1, std::string("hello world"));
    Bytes never = Goto(c, 1);
    Bytes r = never;
    int32_t size = -1, got = -1;
    uint8_t out[1] = {};

    // Fields without an open value, or not BLOB fields at all.
    EXPECT_EQ(c.OpenBlob(kCount, r, TBlobOpenMode::Read, false, false, size), OSTRIM_NOTABLOB);
    EXPECT_EQ(c.GetBlob(kBody, r, 0, out, 1, got), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(c.GetBlobSize(kBody, r, size), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(c.FreeBlob(kBody, r), OSTRIM_INVALIDBLOBHANDLE);
    // A handle the server never gave: refused by the server, the record as it was.
    Bytes made = never;
    StoreLE<int32_t>(made.data() + BodyAt(c) + 1, INT32_MIN + 7);
    const Bytes madeBefore = made;
    EXPECT_EQ(c.OpenBlob(kBody, made, TBlobOpenMode::Read, false, false, size),
              OSTRIM_INVALIDBLOBOFFSET);
    EXPECT_EQ(made, madeBefore);
    EXPECT_EQ(c.GetBlobSize(kBody, made, size), OSTRIM_INVALIDBLOBHANDLE);

    ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
    EXPECT_EQ(size, 11);
    struct {
        const char* what;
        int32_t offset, count;
        uint16_t result;
        std::string bytes;
    } const reads[] = {
        {"the end reached", 8, 5, OSTRIM_ENDOFBLOB, "rld"},
        {"at the end", 11, 1, OSTRIM_ENDOFBLOB, ""},
        {"a negative offset", -1, 2, OSTRIM_INVALIDBLOBHANDLE, ""},
        {"a negative count", 0, -1, OSTRIM_INVALIDBLOBHANDLE, ""},
        {"past 32 bits", 4, INT32_MAX, OSTRIM_INVALIDBLOBHANDLE, ""},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.what);
        std::vector<uint8_t> into(8);
        got = -1;
        EXPECT_EQ(c.GetBlob(kBody, r, read.offset, into, read.count, got), read.result);
        EXPECT_EQ(std::string(into.begin(), into.begin() + std::max(got, 0)), read.bytes);
    }
    // Writes that would grow the value past its limit, and bad lengths.
    EXPECT_EQ(c.PutBlob(kBody, r, TDataCursor::kMaxBlobSize, View("x"), 1), OSTRIM_INVALIDBLOBLEN);
    EXPECT_EQ(c.PutBlob(kBody, r, -1, View("x"), 1), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(c.TruncateBlob(kBody, r, -1), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(c.TruncateBlob(kBody, r, TDataCursor::kMaxBlobSize + 1), OSTRIM_INVALIDBLOBLEN);
    ASSERT_EQ(c.GetBlobSize(kBody, r, size), 0);
    EXPECT_EQ(size, 11);

    // Another cursor's twin knows none of this cursor's values.
    TDataCursor& other = Cursor();
    EXPECT_EQ(other.GetBlobSize(kBody, r, size), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(other.OpenBlob(kBody, r, TBlobOpenMode::Read, false, false, size),
              OSTRIM_INVALIDBLOBOFFSET);

    // A second open counts up on the server: the first free keeps the value open.
    ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Read, false, false, size), 0);
    EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    EXPECT_EQ(c.GetBlobSize(kBody, r, size), 0);
    EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    EXPECT_EQ(r, never);
    EXPECT_EQ(c.GetBlobSize(kBody, r, size), OSTRIM_INVALIDBLOBHANDLE);
}

TEST_P(ServerKeptBlobs, TheServersCursorHoldsAtMostItsLimitOfValues) {
    TDataCursor& c = Cursor();
    std::vector<Bytes> records(TDataCursor::kMaxOpenBlobs + 1, NewRecord(c, 1));
    int32_t size = -1;
    for (size_t i = 0; i < TDataCursor::kMaxOpenBlobs; ++i)
        ASSERT_EQ(c.OpenBlob(kBody, records[i], TBlobOpenMode::Write, false, false, size), 0);
    const Bytes before = records.back();
    EXPECT_EQ(c.OpenBlob(kBody, records.back(), TBlobOpenMode::Write, false, false, size),
              OSTRIM_OPENBLOBLIMIT);
    EXPECT_EQ(records.back(), before);
    // Freeing all of them on the server makes room again.
    c.FreeAllBlobs(true);
    EXPECT_EQ(c.GetBlobSize(kBody, records[0], size), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(c.OpenBlob(kBody, records.back(), TBlobOpenMode::Write, false, false, size), 0);
}

// A record buffer's BLOB field holds what the client puts there: a posted record never
// takes a chain it names by block number, only a value the server holds open for it.
TEST_P(ServerKeptBlobs, APostedRecordTakesNoChainTheClientNamesByNumber) {
    TDataCursor& c = Cursor();
    Append(c, 1, std::string("secret"));
    Bytes stolen = Goto(c, 1);
    ASSERT_GT(ValueOf(c, stolen), 0);
    PutCount(c, stolen, 2);
    c.AppendRecord(stolen, true);
    EXPECT_EQ(FreshBodyOf(2), "<null>");

    Bytes r = Goto(c, 2, true);
    std::memcpy(r.data() + BodyAt(c), stolen.data() + BodyAt(c), 9);
    c.ModifyRecord(r, true, true);
    EXPECT_EQ(FreshBodyOf(2), "<null>");
    Rewrite(c, 2, [&](Bytes& w) { EXPECT_EQ(c.PutBlob(kBody, w, 0, View("own"), 3), 0); });
    EXPECT_EQ(FreshBodyOf(2), "own");
    EXPECT_EQ(FreshBodyOf(1), "secret");
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerKeptBlobs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "LAN" : "Internet";
                         });

}  // namespace
}  // namespace noteweald::server::testing
