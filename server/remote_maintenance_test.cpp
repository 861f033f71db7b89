// Optimising, repairing and restructuring a table run three ways: on a local cursor, and on
// a remote cursor through a server on loopback over both transports. Every way is compared
// with a local run on a copy of the same table in another folder: the hooks hear the same
// reports and questions, the answers are the same and the tables come out the same.
//
// The server's file layer failing one write in the middle of an optimise, and of a commit:
// the client gets a coded error, the table opens and verifies clean, and the request ran
// once (the server's request log says so).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "data_session.h"
#include "file_test_support.h"
#include "little_endian.h"
#include "server_test_support.h"
#include "test_file_layers.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::CatchEngineError;
using ostrim::testkit::ErrorCodeOf;
using ostrim::testkit::IndexOver;
using ostrim::testkit::NotesRequest;

constexpr int kRecords = 20;
// Physical records deleted when the table is made.
const std::vector<int> kDeleted = {4, 11};
// Every fourth percent step: progress in steps of 25.
constexpr uint16_t kProgressSteps = 4;

// Notes with a memo Body and a plain index on Count.
TCreateTableRequest BodyNotes() {
    return ostrim::testkit::IndexedNotesRequest(false, false, true);
}

// The same definition as a restructuring asks for it.
TRestructureRequest SameAs(const TCreateTableRequest& created) {
    TRestructureRequest r;
    r.Locale = created.Locale;
    r.Fields = created.Fields;
    r.Indexes = created.Indexes;
    r.SecondaryCount = created.SecondaryCount;
    r.AllowNoPrimary = created.AllowNoPrimary;
    return r;
}

// Counts out of order, so that an index order is not the record order.
int32_t CountOf(int i) {
    return (i * 7) % kRecords;
}
std::string BodyOf(int i) {
    return i % 3 == 0 ? "body of " + std::to_string(i) + std::string(size_t(i) * 40, 'b')
                      : std::string();
}

// One record as a fresh reader sees it, fields by name.
struct TRow {
    int32_t RecordNumber = 0;
    std::string Title;
    std::optional<int32_t> Count;  // none: null, or no such field
    std::string Body;
    bool operator==(const TRow&) const = default;
};
void PrintTo(const TRow& row, std::ostream* os) {
    *os << "#" << row.RecordNumber << " " << row.Title << " "
        << (row.Count ? std::to_string(*row.Count) : "-") << " " << row.Body.size();
}

struct TQuestion {
    TDataLossCause Cause;
    std::string Context;
    bool operator==(const TQuestion&) const = default;
};
void PrintTo(const TQuestion& q, std::ostream* os) {
    *os << int(q.Cause) << ":" << q.Context;
}

// What the hooks of one run heard, and its answer.
struct THeard {
    std::vector<std::string> Lines;  // log lines, the date and time cut off
    std::vector<std::pair<std::string, int>> Steps;
    std::vector<int> Progress;
    std::vector<TQuestion> Asked;
    bool Ok = false;
    bool operator==(const THeard&) const = default;
};

void PrintTo(const THeard& heard, std::ostream* os) {
    *os << (heard.Ok ? "ok" : "not ok") << "; lines:";
    for (const std::string& line : heard.Lines) *os << " [" << line << "]";
    *os << "; steps:";
    for (const auto& [step, percent] : heard.Steps) *os << " " << step << " " << percent;
    *os << "; progress:";
    for (int percent : heard.Progress) *os << " " << percent;
    *os << "; asked:";
    for (const TQuestion& q : heard.Asked) *os << " " << int(q.Cause) << ":" << q.Context;
}

// A start or completion line ends with the date and time, which differ between runs.
std::string WithoutTime(std::string_view line) {
    for (const char* head : {" started at ", " completed at "}) {
        const size_t at = line.find(head);
        if (at != std::string_view::npos) return std::string(line.substr(0, at + strlen(head)));
    }
    return std::string(line);
}

// Answers each question with the next answer (the last one repeats): continue, and stop
// asking.
using TAnswers = std::vector<std::pair<bool, bool>>;

class RemoteMaintenance : public ThreeWayTest {
  protected:
    void SetUp() override {
        ThreeWayTest::SetUp();
        config_.LogRequests = true;
        Start();
        MakeNotes("notes");
        MakeNotes("archive");
        if (GetParam() == TWay::Local) {
            session_ = LocalSession(private_);
            db_ = &session_->OpenDataDirectory("Notes", config_.Databases[0].Folder);
            return;
        }
        session_ = ConnectRemote([](TDataSession& s) { s.SetProgressSteps(kProgressSteps); });
        // As the components do right after the login.
        session_->SendSessionParams();
        db_ = &session_->OpenDataDirectory("Notes", "");
    }
    void TearDown() override {
        if (Remote()) session_->Logout();
        session_.reset();
        ThreeWayTest::TearDown();
    }

    static std::unique_ptr<TDataSession> LocalSession(const ostrim::testkit::TTestFolder& dir) {
        auto s = std::make_unique<TDataSession>(false);
        s->SetPrivateDirectory(dir.Path());
        s->SetProgressSteps(kProgressSteps);
        return s;
    }
    std::string Folder(const std::string& sub) const { return folder_ / (sub + "/"); }

    // Runs the work on a local database over the folder, in a session of its own that is
    // gone afterwards (as another program on the files).
    void Beside(const std::string& sub, const std::function<void(TDataDirectory&)>& work) {
        ostrim::testkit::TTestFolder dir;
        auto s = LocalSession(dir);
        work(s->OpenDataDirectory("Beside", Folder(sub)));
    }
    static std::unique_ptr<TDataCursor> CursorOn(TDataDirectory& db, bool exclusive,
                                                 const std::string& name = "Notes") {
        auto c = std::make_unique<TDataCursor>(db);
        c->SetTableName(name);
        c->SetExclusive(exclusive);
        return c;
    }

    // kRecords notes, two of them deleted again.
    void MakeNotes(const std::string& sub, const std::string& name = "Notes") {
        Beside(sub, [&](TDataDirectory& db) {
            CreateTable(db, name, BodyNotes());
            auto c = CursorOn(db, true, name);
            c->Open();
            for (int i = 1; i <= kRecords; ++i) {
                Bytes r(c->GetRecordSize());
                c->InitRecord(r);
                const std::string title = "t" + std::to_string(i);
                c->PutFieldValue(kTitle, r, false, false, View(title));
                PutCount(*c, r, CountOf(i));
                const std::string body = BodyOf(i);
                if (!body.empty()) {
                    ASSERT_TRUE(PutBlobValue(*c, kBody, r, body));
                }
                c->AppendRecord(r, false);
                c->FreeRecordBlobs(r);
            }
            for (int n : kDeleted) {
                ASSERT_TRUE(c->SetRecordNumber(n));
                Bytes r(c->GetRecordSize());
                ASSERT_EQ(c->GetCurrentRecord(r), 0);
                c->DeleteRecord(r, false);
            }
        });
    }

    // The live records in record order, as a fresh reader of the folder sees them.
    std::vector<TRow> Rows(const std::string& sub, const std::string& name = "Notes") {
        std::vector<TRow> rows;
        Beside(sub, [&](TDataDirectory& db) {
            auto c = CursorOn(db, false, name);
            c->Open();
            const auto position = [&](const char* field) {
                const auto& defs = c->GetFieldDefs();
                for (size_t k = 0; k < defs.size(); ++k)
                    if (defs[k].Name() == field) return int(k + 1);
                return 0;
            };
            const int title = position("Title"), count = position("Count"), body = position("Body");
            Bytes r(c->GetRecordSize());
            c->First();
            while (c->GetNextRecord(r) == 0) {
                TRow row;
                row.RecordNumber = c->GetCurrentRecordNumber();
                char text[16] = {};
                (void)c->GetFieldValue(title, r,
                                       std::span<uint8_t>(reinterpret_cast<uint8_t*>(text), 11));
                row.Title = text;
                uint8_t v[4] = {};
                if (count && !c->GetFieldValue(count, r, std::span<uint8_t>(v, 4)))
                    row.Count = LoadLE<int32_t>(v);
                if (body && r[c->GetFieldDefs()[size_t(body - 1)].Offset()] != 0)
                    row.Body = BlobValue(*c, body, r);
                rows.push_back(row);
            }
        });
        return rows;
    }
    int32_t PhysicalCount(const std::string& sub) {
        int32_t count = -1;
        Beside(sub, [&](TDataDirectory& db) {
            auto c = CursorOn(db, false);
            c->Open();
            count = c->GetPhysicalRecordCount();
        });
        return count;
    }

    // The hooks of a maintenance cursor, recording into heard and answering by answers
    // (no data-lost hook without answers).
    static void Listen(TDataCursor& c, THeard& heard, const TAnswers* answers) {
        c.SetLogHook({nullptr, [&heard](void*, TDataCursor&, std::string_view text) {
                          heard.Lines.push_back(WithoutTime(text));
                      }});
        c.SetSteppedProgressHook(
            {nullptr, [&heard](void*, TDataCursor&, std::string_view step, uint16_t percent) {
                 heard.Steps.emplace_back(std::string(step), percent);
             }});
        const auto progress = [&heard](void*, TDataCursor&, uint16_t percent) {
            heard.Progress.push_back(percent);
        };
        c.SetProgressHook({nullptr, progress});
        c.SetRestructureProgressHook({nullptr, progress});
        if (!answers) return;
        c.SetDataLostHook(
            {nullptr, [&heard, answers](void*, TDataCursor&, TDataLossCause cause,
                                        std::string_view text, uint8_t& go, uint8_t& stop) {
                 heard.Asked.push_back({cause, std::string(text)});
                 const auto& a = (*answers)[std::min(heard.Asked.size(), answers->size()) - 1];
                 go = a.first;
                 stop = a.second;
             }});
    }

    // The work on the way under test and on the local copy in archive/: what the hooks
    // heard must be the same; the way's is returned.
    THeard BothWays(const std::function<void(TDataCursor&, THeard&)>& work,
                    const TAnswers* answers = nullptr) {
        THeard here, there;
        {
            auto c = CursorOn(*db_, true);
            Listen(*c, here, answers);
            work(*c, here);
        }
        Beside("archive", [&](TDataDirectory& db) {
            auto c = CursorOn(db, true);
            Listen(*c, there, answers);
            work(*c, there);
        });
        EXPECT_EQ(here, there);
        EXPECT_EQ(Rows("notes"), Rows("archive"));
        return here;
    }

    // A repair of the folder's table through a session beside that finds nothing.
    void ExpectVerifiesClean(const std::string& sub) {
        Beside(sub, [&](TDataDirectory& db) {
            THeard heard;
            auto c = CursorOn(db, true);
            Listen(*c, heard, nullptr);
            EXPECT_TRUE(c->VerifyOrRepairTable(false, true, true));
            EXPECT_EQ(heard.Lines,
                      (std::vector<std::string>{"Repair of table Notes started at ",
                                                "Repair of table Notes completed at "}));
        });
    }

    ostrim::testkit::TTestFolder private_;
    std::unique_ptr<TDataSession> session_;
    TDataDirectory* db_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Ways, RemoteMaintenance, EveryWay(), WayName);

TEST_P(RemoteMaintenance, OptimisingRewritesInIndexOrderWithProgress) {
    const std::vector<TRow> before = Rows("notes");
    ASSERT_EQ(before.size(), size_t(kRecords) - kDeleted.size());
    const THeard heard =
        BothWays([](TDataCursor& c, THeard&) { c.OptimizeTable("ByCount", false); });
    EXPECT_EQ(heard.Progress, (std::vector<int>{27, 55, 83, 100}));
    EXPECT_EQ(heard.Lines, std::vector<std::string>{});
    // No gaps, in the order of the index, every value as it was.
    const std::vector<TRow> after = Rows("notes");
    EXPECT_EQ(PhysicalCount("notes"), int32_t(after.size()));
    std::vector<TRow> expected = before;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const TRow& a, const TRow& b) { return *a.Count < *b.Count; });
    for (size_t i = 0; i < expected.size(); ++i) expected[i].RecordNumber = int32_t(i + 1);
    EXPECT_EQ(after, expected);
    for (const char* ext : {".DBK", ".IBK", ".BBK"})
        EXPECT_TRUE(std::filesystem::exists(Folder("notes") + "Notes" + ext)) << ext;
    ExpectVerifiesClean("notes");

    // Without a progress hook named, nothing is reported; with no-backup no backup stays.
    for (const char* ext : {".DBK", ".IBK", ".BBK"})
        std::filesystem::remove(Folder("notes") + "Notes" + ext);
    THeard quiet;
    auto c = CursorOn(*db_, true);
    Listen(*c, quiet, nullptr);
    c->OptimizeTable("", true, Remote() ? false : true);
    if (Remote()) {
        EXPECT_EQ(quiet.Progress, std::vector<int>{});
    } else {
        EXPECT_EQ(quiet.Progress, (std::vector<int>{27, 55, 83, 100}));
    }
    EXPECT_FALSE(std::filesystem::exists(Folder("notes") + "Notes.DBK"));
    EXPECT_EQ(Rows("notes").size(), expected.size());
}

TEST_P(RemoteMaintenance, OptimisingIsRefusedAsLocally) {
    EXPECT_EQ(ErrorCodeOf([&] { CursorOn(*db_, false)->OptimizeTable("", false); }),
              OSTRIM_NEEDEXCLACCESS);
    // A name of no index fails where it fails locally, before anything changed.
    uint16_t local = 0;
    Beside("archive", [&](TDataDirectory& db) {
        local = ErrorCodeOf([&] { CursorOn(db, true)->OptimizeTable("NoSuchIndex", false); });
    });
    EXPECT_NE(local, 0);
    EXPECT_EQ(ErrorCodeOf([&] { CursorOn(*db_, true)->OptimizeTable("NoSuchIndex", false); }),
              local);
    // An open cursor elsewhere holds the table: the exclusive open is refused.
    auto holder = CursorOn(*db_, false);
    holder->Open();
    EXPECT_NE(ErrorCodeOf([&] { CursorOn(*db_, true)->OptimizeTable("", false); }), 0);
    holder.reset();
    EXPECT_EQ(Rows("notes"), Rows("archive"));
}

TEST_P(RemoteMaintenance, RepairOfADamagedTableLogsAsLocallyAndLeavesItClean) {
    // In both copies: a key gone from ByCount, and the last id given below the ids in use.
    for (const char* sub : {"notes", "archive"}) {
        Beside(sub, [](TDataDirectory& db) {
            auto c = CursorOn(db, true);
            c->Open();
            TDataTable& table = *c->GetTable();
            TRecord* r = nullptr;
            ASSERT_TRUE(table.GetRecord(nullptr, 5, false, TReadDirection::Forward, false, r));
            Bytes data(r->GetData(), r->GetData() + r->GetRecordSize());
            table.ReleaseRecord(r);
            testkit::TCursorTestAccess::SetIndexNumberRaw(*c, 1);
            uint8_t key[kMaxKeySize] = {};
            c->KeyState().BuildKey(data.data(), key);
            testkit::TCursorTestAccess::RemoveKey(*c, key);
            table.SetLastUniqueId(3);
        });
    }
    const THeard heard = BothWays(
        [](TDataCursor& c, THeard& h) { h.Ok = c.VerifyOrRepairTable(false, true, true); });
    EXPECT_FALSE(heard.Ok);
    EXPECT_EQ(heard.Lines, (std::vector<std::string>{
                               "Repair of table Notes started at ",
                               "Indexes do not match record data and are invalid, starting to fix "
                               "indexes",
                               "Invalid indexes fixed",
                               "Invalid next available record ID (auto-increment), error fixed",
                               "Repair of table Notes completed at ",
                           }));
    ASSERT_FALSE(heard.Steps.empty());
    EXPECT_EQ(heard.Steps.front(), (std::pair<std::string, int>{"Repairing headers", 0}));
    EXPECT_EQ(heard.Steps.back(), (std::pair<std::string, int>{"Repairing indexes", 100}));
    ExpectVerifiesClean("notes");

    // A forced rebuild of the sound table says so only in its steps; without the hooks
    // named nothing comes back.
    const THeard forced =
        BothWays([](TDataCursor& c, THeard& h) { h.Ok = c.VerifyOrRepairTable(true, true, true); });
    EXPECT_TRUE(forced.Ok);
    EXPECT_EQ(forced.Lines.size(), 2u);
    EXPECT_EQ(std::count(forced.Steps.begin(), forced.Steps.end(),
                         std::pair<std::string, int>{"Rebuilding indexes", 100}),
              1);
    THeard quiet;
    auto c = CursorOn(*db_, true);
    Listen(*c, quiet, nullptr);
    EXPECT_TRUE(c->VerifyOrRepairTable(false, false, false));
    if (Remote()) {
        EXPECT_EQ(quiet.Lines, std::vector<std::string>{});
        EXPECT_EQ(quiet.Steps.size(), 0u);
    }
}

TEST_P(RemoteMaintenance, RestructuringAsksAboutLostDataAndHonoursEachAnswer) {
    constexpr std::pair<bool, bool> kGoOn{true, false}, kStop{false, false},
        kGoOnQuietly{true, true};
    const size_t live = size_t(kRecords) - kDeleted.size();
    const TQuestion countGone{dlFieldDeletion, "Count"};
    struct TCase {
        const char* Name;
        std::optional<TAnswers> Answers;  // none: no data-lost hook
        size_t Asked;
        bool Changed;
    };
    const TCase cases[] = {
        {"continue: asked for every record", TAnswers{kGoOn}, live, true},
        {"stop: asked once, nothing changes", TAnswers{kStop}, 1, false},
        {"stop asking: asked until told so", TAnswers{kGoOn, kGoOnQuietly}, 2, true},
        {"no hook: nobody is asked", std::nullopt, 0, true},
    };
    const std::vector<TRow> before = Rows("notes");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char* sub : {"notes", "archive"}) {
            Beside(sub, [](TDataDirectory& db) { CursorOn(db, true)->DeleteTable(); });
            MakeNotes(sub);
        }
        const THeard heard = BothWays(
            [](TDataCursor& cursor, THeard&) {
                TRestructureRequest r = SameAs(BodyNotes());
                r.Fields.erase(r.Fields.begin() + 1);  // Count goes
                r.Indexes[1] = TIndexDefinition{};
                r.SecondaryCount = 0;
                cursor.RestructureTable(r);
            },
            c.Answers ? &*c.Answers : nullptr);
        EXPECT_EQ(heard.Asked, std::vector<TQuestion>(c.Asked, countGone));
        std::vector<TRow> expected = before;
        if (c.Changed) {
            for (size_t i = 0; i < expected.size(); ++i) {
                expected[i].Count.reset();
                expected[i].RecordNumber = int32_t(i + 1);
            }
            EXPECT_EQ(heard.Progress.back(), 100);
        }
        EXPECT_EQ(Rows("notes"), expected);
        ExpectVerifiesClean("notes");
    }
}

TEST_P(RemoteMaintenance, ADataLostQuestionWaitsWhileTheClientReadsThroughTheSession) {
    MakeNotes("notes", "Other");
    auto reader = CursorOn(*db_, false, "Other");
    reader->Open();
    int read = 0;
    auto c = CursorOn(*db_, true);
    c->SetDataLostHook({nullptr, [&](void*, TDataCursor&, TDataLossCause, std::string_view,
                                     uint8_t& go, uint8_t& stop) {
                            // Another cursor of the same session reads meanwhile.
                            reader->First();
                            Bytes r(reader->GetRecordSize());
                            if (reader->GetNextRecord(r) == 0) ++read;
                            go = 1;
                            stop = 0;
                        }});
    TRestructureRequest r = SameAs(BodyNotes());
    r.Fields.erase(r.Fields.begin() + 1);
    r.Indexes[1] = TIndexDefinition{};
    r.SecondaryCount = 0;
    c->RestructureTable(r);
    EXPECT_EQ(read, int(kRecords - kDeleted.size()));
    EXPECT_EQ(Rows("notes").front().Count, std::nullopt);
}

TEST_P(RemoteMaintenance, AReportsHookSendsNoRequestAndTheSessionStaysInStep) {
    MakeNotes("notes", "Other");
    auto reader = CursorOn(*db_, false, "Other");
    reader->Open();
    std::vector<uint16_t> codes;
    auto c = CursorOn(*db_, true);
    c->SetProgressHook({nullptr, [&](void*, TDataCursor&, uint16_t) {
                            // The server does not read while it reports: remotely refused.
                            codes.push_back(ErrorCodeOf([&] { reader->First(); }));
                        }});
    c->OptimizeTable("ByCount", true);
    EXPECT_EQ(codes, std::vector<uint16_t>(4, Remote() ? OSTRIM_REMOTEINVREQUEST : 0));
    // The optimise went through, and the session reads on.
    EXPECT_EQ(PhysicalCount("notes"), int32_t(kRecords - kDeleted.size()));
    reader->First();
    Bytes r(reader->GetRecordSize());
    EXPECT_EQ(reader->GetNextRecord(r), 0);
}

// The server's file layer fails one write in the middle of an optimise. The table the
// client sees afterwards is the old one, whole, and the request was sent once.
TEST_P(RemoteMaintenance, AFailedWriteInTheMiddleOfAnOptimiseLeavesTheOldTable) {
    const std::vector<TRow> before = Rows("notes");
    int total = 0;
    {
        // A dry run on the copy counts the optimise's writes.
        TFaultFileLayer counter(OSFileLayer());
        TScopedOSFileLayer scoped(counter);
        Beside("archive",
               [](TDataDirectory& db) { CursorOn(db, true)->OptimizeTable("ByCount", true); });
        total = counter.Calls(TFileOperation::Write);
    }
    ASSERT_GT(total, 8);
    size_t sent = 0;
    for (const int failAt : {1, total / 4, total / 2, total - 1}) {
        SCOPED_TRACE(failAt);
        const uint16_t code = [&] {
            TFaultFileLayer faults(OSFileLayer());
            TScopedOSFileLayer scoped(faults);
            faults.Arm(TFileOperation::Write, failAt, EIO);
            return ErrorCodeOf([&] { CursorOn(*db_, true)->OptimizeTable("ByCount", true); });
        }();
        EXPECT_NE(code, 0);
        if (Remote()) {
            EXPECT_EQ(RequestsLogged("REQUEST_OPTIMIZETABLE"), ++sent);
        }
        EXPECT_EQ(Rows("notes"), before);
        ExpectVerifiesClean("notes");
    }
    // And the table optimises afterwards.
    CursorOn(*db_, true)->OptimizeTable("ByCount", true);
    EXPECT_EQ(Rows("notes"), Rows("archive"));
}

// The server's file layer fails the first write of a commit: coded error, the table opens
// and verifies clean with the records of before, and the commit was sent once.
TEST_P(RemoteMaintenance, AFailedWriteInACommitLeavesTheTableClean) {
    const std::vector<TRow> before = Rows("notes");
    db_->StartTransaction(false);
    {
        auto c = CursorOn(*db_, false);
        c->Open();
        Bytes r(c->GetRecordSize());
        c->InitRecord(r);
        c->PutFieldValue(kTitle, r, false, false, View(std::string("added")));
        c->AppendRecord(r, false);
    }
    const uint16_t code = [&] {
        TFaultFileLayer faults(OSFileLayer());
        TScopedOSFileLayer scoped(faults);
        faults.Arm(TFileOperation::Write, 1, EIO);
        return ErrorCodeOf([&] { db_->Commit(true, true, false); });
    }();
    EXPECT_EQ(code, OSTRIM_WRITEERR);
    if (Remote()) {
        EXPECT_EQ(RequestsLogged("REQUEST_COMMITTXN"), 1u);
    }
    EXPECT_EQ(Rows("notes"), before);
    ExpectVerifiesClean("notes");
    // The transaction is over on both sides: a new one rolls back and commits as any.
    const auto appendInTransaction = [&](const std::string& title) {
        db_->StartTransaction(false);
        auto c = CursorOn(*db_, false);
        c->Open();
        Bytes r(c->GetRecordSize());
        c->InitRecord(r);
        c->PutFieldValue(kTitle, r, false, false, View(title));
        c->AppendRecord(r, false);
    };
    appendInTransaction("rollback");
    db_->Rollback(false);
    EXPECT_EQ(Rows("notes"), before);
    appendInTransaction("added");
    db_->Commit(true, true, false);
    EXPECT_EQ(Rows("notes").size(), before.size() + 1);
}

// Requests no client of this engine sends: each is a coded refusal that changes nothing,
// and the connection goes on.
TEST_F(ServerTest, MalformedMaintenanceRequestsAreCodedRefusals) {
    Start();
    CreateTable(*TBesideSession(config_.Databases[0].Folder, "Direct").Db, "Notes", BodyNotes());
    auto client = LoggedIn();
    const uint32_t cursor = RawCursor(*client);
    ASSERT_NE(cursor, 0u);

    struct TSpoil {
        int FieldCount = -1;   // as sent; -1: the real one
        int Descriptors = -1;  // descriptors sent; -1: as many as fields
        size_t DescriptorSize = kFieldDescriptorSize;
        int SecondaryCount = 1;
        int32_t StopWordCount = -1;  // -1 keeps the table's
    };
    const auto restructure = [&](const TSpoil& spoil) {
        const TCreateTableRequest def = BodyNotes();
        auto& w = client->Begin(REQUEST_RESTRUCTURETABLE);
        w.AddInteger<uint32_t>(cursor);
        w.AddItem("Notes");
        w.AddBool(false);
        for (uint16_t v : {def.Locale.LanguageId, def.Locale.SortId, uint16_t(0), uint16_t(0)})
            w.AddInteger<uint16_t>(v);
        w.AddBool(false);
        w.AddItem("");
        w.AddItem("");
        w.AddInteger<uint16_t>(kDefaultBlobBlockSize);
        const int fields = spoil.FieldCount >= 0 ? spoil.FieldCount : int(def.Fields.size());
        w.AddInteger<uint16_t>(uint16_t(fields));
        const int sent = spoil.Descriptors >= 0 ? spoil.Descriptors : fields;
        for (int i = 0; i < sent; ++i) {
            Bytes descriptor(spoil.DescriptorSize, 0);
            std::memcpy(descriptor.data(), def.Fields[size_t(i) % def.Fields.size()].Data(),
                        std::min(spoil.DescriptorSize, kFieldDescriptorSize));
            w.AddItem(descriptor.data(), descriptor.size());
        }
        w.AddInteger<uint8_t>(uint8_t(spoil.SecondaryCount));
        uint8_t descriptor[kIdxDescriptorSize];
        for (int i = 0; i <= std::min(spoil.SecondaryCount, 1); ++i) {
            TIndexFile::EncodeIndexDescriptor(def.Indexes[size_t(i)], descriptor);
            w.AddItem(descriptor, sizeof descriptor);
        }
        TIndexFile::EncodeIndexDescriptor(def.Indexes[kTextIndexSlot], descriptor);
        w.AddItem(descriptor, sizeof descriptor);
        w.AddInteger<int32_t>(spoil.StopWordCount);
        w.AddItem("");
        w.AddItem("");
        w.AddBool(def.AllowNoPrimary);
        w.AddInteger<int32_t>(-1);
        w.AddBool(true);
        w.AddBool(false);
        w.AddBool(false);
        return client->Call();
    };
    const struct {
        const char* What;
        TSpoil Spoil;
        int Code;
    } cases[] = {
        {"the same definition", {}, 0},
        {"more fields than a table has", {.FieldCount = 2000, .Descriptors = 3}, OSTRIM_UNCOMPRESS},
        {"fewer descriptors than fields", {.FieldCount = 3, .Descriptors = 1}, OSTRIM_UNCOMPRESS},
        {"a short descriptor", {.DescriptorSize = 700}, OSTRIM_UNCOMPRESS},
        {"too many indexes", {.SecondaryCount = 40}, OSTRIM_INDEXLIMIT},
        {"more stop words than the request holds", {.StopWordCount = 1 << 30}, OSTRIM_UNCOMPRESS},
        {"a stop word count below -1", {.StopWordCount = -7}, OSTRIM_UNCOMPRESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(restructure(c.Spoil), c.Code);
    }

    // A verification that would repair, and an index name longer than any.
    auto& repair = client->Begin(REQUEST_REPAIRTABLE);
    repair.AddInteger<uint32_t>(cursor);
    repair.AddItem("Notes");
    for (int flag : {0, 1, 0, 0, 0, 0}) repair.AddBool(flag != 0);
    EXPECT_EQ(client->Call(), OSTRIM_REMOTEINVREQUEST);
    auto& optimise = client->Begin(REQUEST_OPTIMIZETABLE);
    optimise.AddInteger<uint32_t>(cursor);
    optimise.AddItem("Notes");
    optimise.AddBool(false);
    optimise.AddItem(std::string(300, 'x'));
    for (int flag : {1, 0}) optimise.AddBool(flag != 0);
    EXPECT_EQ(client->Call(), OSTRIM_UNCOMPRESS);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "notes/Notes.DBK"));

    // The connection and the twin go on: a repair of the sound table finds nothing.
    auto& sound = client->Begin(REQUEST_REPAIRTABLE);
    sound.AddInteger<uint32_t>(cursor);
    sound.AddItem("Notes");
    for (int flag : {0, 0, 0, 0, 0, 0}) sound.AddBool(flag != 0);
    ASSERT_EQ(client->Call(), 0);
    EXPECT_TRUE(client->Reply().ReadBool());
}

}  // namespace
}  // namespace noteweald::server::testing
