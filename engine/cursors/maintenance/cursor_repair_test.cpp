// Verifying and repairing a table: a table of damaged tables made here, each giving its log
// lines in order and a table that verifies clean afterwards; the sound table, the forced
// rebuild, progress, the backup copy that keeps what the repair deletes, and repairs cut
// short at each of their writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blob_file.h"
#include "crash_points.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_header_check.h"
#include "data_session.h"
#include "engine_error.h"
#include "file_test_support.h"
#include "index_file.h"
#include "index_tree_check.h"
#include "index_tree_testing.h"
#include "little_endian.h"
#include "test_file_layers.h"
#include "text_index_params.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::CursorTest;
using testkit::IndexOver;
using testkit::KeyedSlots;
using testkit::NumberedField;
using testkit::TTreeChecker;

using Bytes = std::vector<uint8_t>;

// Field numbers count from 1, in the order NotesRequest lists the fields; they also index the
// fixture's offsets array.
constexpr int kTitle = 1, kCount = 2, kBody = 3;
// Appended in order, note i becomes record i + 1: damage made to record 7 hits note 6. The
// progress tests work out their percentages from 24.
constexpr int kRecords = 24;
// Record numbers (i + 1) of the notes deleted when the table is made.
const std::set<int32_t> kDeletedAtStart = {8, 9};

// The span points into the string's own bytes, so the string has to outlive the call it is passed
// to; callers keep titles and bodies in named variables for that.
std::span<const uint8_t> View(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What a test expects of one live note. The defaulted equality lets whole TNotes maps be compared
// with EXPECT_EQ, so a missing note, an extra one or a changed body shows in one check.
struct TNote {
    int32_t Count = 0;
    std::string Body;
    bool operator==(const TNote&) const = default;
};
// GoogleTest finds this by argument lookup when a comparison of notes fails; the body's length
// stands in for up to 1500 bytes of text.
void PrintTo(const TNote& note, std::ostream* os) {
    *os << note.Count << "/" << note.Body.size() << " bytes";
}
// Live notes by title.
using TNotes = std::map<std::string, TNote>;

// Adding 100 keeps the number at three digits up to i = 899, so titles sort in the order of their
// numbers, from note100 to note123 for the usual 24 records and up to note499 for 400.
std::string Title(int i) {
    return "note" + std::to_string(100 + i);
}

// Every third note has a body; note 3's takes four blocks.
std::string BodyOf(int i) {
    // Record numbers 1, 4, 7, 10 and so on have a body, note 0 included. Notes 7 and 8, deleted at
    // the start, have none, so no BLOB chain is involved in those deletions.
    if (i % 3 != 0) return {};
    std::string body;
    // A full block holds 494 bytes, as the broken block case below relies on: three give 1482, and
    // the last 18 of the 1500 need a fourth. A body of 40 bytes fits in one block.
    const size_t length = i == 3 ? 1500 : 40;
    // The words carry the note's number and their own position, as in "w3x0 w3x1 ", so one note's
    // text cannot pass for another's and a body cut short is seen as different.
    for (int w = 0; body.size() < length; ++w)
        body += "w" + std::to_string(i) + "x" + std::to_string(w) + " ";
    // The cut may fall inside the last word. That does no harm, since the text is the same at each
    // call and the tests compare against this function's result.
    return body.substr(0, length);
}

// "Notes": the primary index on Title, a plain one on Count, the full-text index over
// Title and the memo Body.
TCreateTableRequest NotesRequest() {
    TCreateTableRequest r;
    r.Fields = {NumberedField(kTitle, "Title", ftString, 20),
                NumberedField(kCount, "Count", ftInteger),
                NumberedField(kBody, "Body", ftBlob, 0, fstMemo)};
    // The duplicate cases rest on this index: a second record with the same Title finds its key
    // taken during a rebuild and is deleted.
    r.Indexes[0] = IndexOver("", {kTitle}, true);
    // Count is i % 5, so many notes share a value. Its slot number, 1, is the one the cases pass
    // to RemoveKeyOf and SetRootPage.
    r.Indexes[1] = IndexOver("ByCount", {kCount});
    r.SecondaryCount = 1;
    r.Indexes[kTextIndexSlot] = IndexOver("", {kTitle, kBody});
    return r;
}

// What one repair gave back: its result, the log lines in the order they came, and the progress
// reports as pairs of step name and percent.
struct TRepairRun {
    bool Ok = false;
    std::vector<std::string> Lines;
    std::vector<std::pair<std::string, int>> Steps;
};

// The cases fill, damage and check their tables through the local session; the cursor that
// repairs is the one under test (through a server when the program runs one).
class RepairTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        MakeNotes("Notes");
    }

    // Creates and fills a table, deletes two records, and leaves in the fixture what the tests
    // need: the live notes, the record size and the field offsets. A second call adds to the same
    // notes map; a larger table repeats the first 24 entries with equal values, so the map then
    // describes the larger one.
    void MakeNotes(const std::string& name, int records = kRecords) {
        CreateThroughCursor(name, NotesRequest());
        auto cursor = OpenLocalCursor(name, true);
        for (int i = 0; i < records; ++i) {
            Bytes r(cursor->GetRecordSize(), 0);
            cursor->InitRecord(r);
            const std::string title = Title(i);
            cursor->PutFieldValue(kTitle, r, false, false, View(title));
            uint8_t count[4];
            StoreLE<int32_t>(count, i % 5);
            cursor->PutFieldValue(kCount, r, false, false, std::span<const uint8_t>(count));
            const std::string body = BodyOf(i);
            // A note without a body never opens the BLOB, so its field keeps what InitRecord left
            // there and reads back as an empty string.
            if (!body.empty()) {
                int32_t size = 0;
                ASSERT_EQ(cursor->OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
                ASSERT_EQ(cursor->PutBlob(kBody, r, 0, View(body), int32_t(body.size())), 0);
            }
            cursor->AppendRecord(r, false);
            cursor->FreeRecordBlobs(r);
            // The expected notes leave out the records about to be deleted; i + 1 turns the note's
            // index into its record number.
            if (!kDeletedAtStart.count(i + 1)) notes[title] = {i % 5, body};
        }
        // The deletions wait until the appends are done, so that a record freed early cannot upset
        // the rule that note i is record i + 1. Each note is looked up by its title, the first
        // field of the primary index, then read and deleted.
        for (int32_t n : kDeletedAtStart) {
            const std::string title = Title(n - 1);
            Bytes key(cursor->GetRecordSize(), 0);
            cursor->PutFieldValue(kTitle, key, false, false, View(title));
            ASSERT_TRUE(cursor->FindKey(false, key.data(), 1, false, 0));
            Bytes r(cursor->GetRecordSize(), 0);
            ASSERT_EQ(cursor->GetCurrentRecord(r), 0);
            cursor->DeleteRecord(r, false);
        }
        // This cursor is exclusive and has to be gone before the table can be opened exclusively
        // again just below.
        cursor.reset();
        // The layout the damage is made by.
        auto reader = OpenLocalCursor(name, true);
        recordSize = reader->GetRecordSize();
        // The field definitions count from 0 and the field numbers from 1, hence the p - 1.
        for (int p = 1; p <= 3; ++p) offsets[p] = reader->GetFieldDefs()[size_t(p - 1)].Offset();
    }

    // Runs one repair and collects what it reports. The cursor is handed over unopened, because
    // VerifyOrRepairTable refuses an open one and opens and closes the table itself; other cursors
    // on the table must be closed first. The hooks write into the local run, which outlives the
    // cursor.
    TRepairRun Repair(bool force = false, const std::string& name = "Notes") {
        TRepairRun run;
        auto cursor = NewCursor(name, true);
        cursor->SetLogHook(
            {nullptr, [&](void*, TDataCursor&, std::string_view t) { run.Lines.emplace_back(t); }});
        cursor->SetSteppedProgressHook(
            {nullptr, [&](void*, TDataCursor&, std::string_view step, uint16_t percent) {
                 run.Steps.emplace_back(std::string(step), percent);
             }});
        // The two flags say that both hooks are set. A local repair ignores them, but a server
        // needs them to know which hooks to call back.
        run.Ok = cursor->VerifyOrRepairTable(force, true, true);
        return run;
    }

    // The lines between the start and the completion line, which must be there.
    static std::vector<std::string> Findings(const TRepairRun& run,
                                             const std::string& name = "Notes") {
        EXPECT_GE(run.Lines.size(), 2u);
        // With one line the range below would end before it starts, so a run this short is
        // returned as it is, after the failed expectation has reported it.
        if (run.Lines.size() < 2) return run.Lines;
        // Then a date and time text, whatever its form.
        const auto stamped = [](const std::string& line, const std::string& head) {
            // More than four characters must follow the head, which proves that some date and time
            // text is there without tying the test to the machine's locale.
            return line.size() > head.size() + 4 && line.compare(0, head.size(), head) == 0;
        };
        EXPECT_TRUE(stamped(run.Lines.front(), "Repair of table " + name + " started at "))
            << run.Lines.front();
        EXPECT_TRUE(stamped(run.Lines.back(), "Repair of table " + name + " completed at "))
            << run.Lines.back();
        // A repair that found nothing logs exactly the two outer lines, which makes this range
        // empty.
        return {run.Lines.begin() + 1, run.Lines.end() - 1};
    }

    std::string File(const char* ext, const std::string& name = "Notes") const {
        return FileOf(name, ext);
    }
    // Overwrites bytes of a table file behind the engine's back, so no cursor should have the
    // table open. The bound keeps the file's length unchanged; cases that want a longer file write
    // it themselves.
    void Patch(const std::string& path, int64_t offset, const Bytes& bytes) {
        std::string content = testkit::ReadWholeFile(path);
        ASSERT_LE(offset + int64_t(bytes.size()), int64_t(content.size()));
        std::memcpy(content.data() + offset, bytes.data(), bytes.size());
        testkit::WriteWholeFile(path, content);
    }
    // The bytes of a number as the files store them, lowest first: 100 becomes 100, 0, 0, 0.
    static Bytes Int32(int32_t v) {
        Bytes b(4);
        StoreLE<int32_t>(b.data(), v);
        return b;
    }
    // Record numbers count from 1: record 1 starts at 127 + 2304 = 2431, and the next ones follow
    // at steps of recordSize. This holds for the tables MakeNotes creates.
    int64_t RecordAt(int32_t n) const { return 127 + 768 * 3 + int64_t(n - 1) * recordSize; }
    int32_t Load32(const std::string& path, int64_t offset) {
        const std::string content = testkit::ReadWholeFile(path);
        return LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(content.data()) + offset);
    }
    // A BLOB field starts with a byte telling whether it has a value; the number of the chain's
    // first block follows at + 1 and the BLOB's id at + 5.
    int32_t FirstBlockOf(int32_t n) {
        return Load32(File(".DAT"), RecordAt(n) + offsets[kBody] + 1);
    }
    // Blocks are numbered from 1 as well, so block 1 lies directly after the file's header. Zero
    // means no block and must not be passed here.
    static int64_t BlockAt(int32_t block) {
        return kBlobHeaderSize + int64_t(block - 1) * kDefaultBlobBlockSize;
    }
    // Runs the change on an exclusive cursor of the table, whose close writes it.
    void WithTable(const std::function<void(TDataCursor&)>& change) {
        WithTableNamed("Notes", change);
    }
    // An ASSERT that fails inside the change returns from that lambda alone; the cursor still
    // closes here and the test goes on.
    void WithTableNamed(const std::string& name, const std::function<void(TDataCursor&)>& change) {
        auto cursor = OpenLocalCursor(name, true);
        change(*cursor);
    }
    // Takes one key out of an index (of the record's keys in that slot).
    void RemoveKeyOf(uint8_t slot, int32_t n) {
        WithTable([&](TDataCursor& cursor) { testkit::RemoveRecordKey(cursor, slot, n); });
    }

    // The record comes by value, so whatever opening the BLOB does to the buffer stays out of the
    // caller's copy, from which ExpectClean builds index keys afterwards.
    std::string ReadBody(TDataCursor& cursor, Bytes record) {
        int32_t size = 0;
        EXPECT_EQ(cursor.OpenBlob(kBody, record, TBlobOpenMode::Read, false, true, size), 0);
        std::string body(size_t(size), '\0');
        int32_t read = 0;
        // A null or empty body has nothing to fetch, and the empty string is already the right
        // answer.
        if (size > 0) {
            EXPECT_EQ(cursor.GetBlob(
                          kBody, record, 0,
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()),
                          size, read),
                      0);
        }
        EXPECT_EQ(cursor.FreeBlob(kBody, record), 0);
        return body;
    }

    // The notes of the table, after checking that it verifies clean: its headers find
    // nothing, every index holds exactly the keys of its records ("Sys Deleted" those of
    // all), the free-record chain links exactly the deleted records, the live count is
    // theirs, every BLOB chain is sound, every live record's words are in the full-text
    // index, unique ids are distinct and not above the last one given; and a second repair
    // finds nothing.
    TNotes ExpectClean(const std::string& name = "Notes") {
        TNotes result;
        {
            // The block ends before the second repair below: this exclusive cursor has to close
            // first, or that repair could not open the table.
            auto cursor = OpenLocalCursor(name, true);
            TDataTable& table = *cursor->GetTable();
            std::vector<std::string> findings;
            const auto log = [&](std::string_view t) { findings.emplace_back(t); };
            // The last argument asks for a check without repair, here and in the two calls after
            // it, so a fault is reported and not mended on the way.
            EXPECT_TRUE(VerifyHeader(table.GetDataFile(), log, true));
            EXPECT_TRUE(table.GetIndexFile().VerifyHeader(
                [&](const std::string& t) { findings.push_back(t); }, true));
            EXPECT_TRUE(table.GetBlobFile().VerifyFile(log, true));
            EXPECT_EQ(findings, std::vector<std::string>{});

            std::vector<Bytes> records;
            std::set<int32_t> deleted, ids;
            int32_t maxId = 0;
            for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
                TRecord* r = nullptr;
                EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
                // The bytes are copied while the record is held, since its data belongs to the
                // table's cache. The copies of deleted records are kept too: the \"Sys Deleted\"
                // keys and the free chain need them.
                records.emplace_back(r->GetData(), r->GetData() + r->GetRecordSize());
                table.ReleaseRecord(r);
                Bytes& data = records.back();
                // Byte 0 of a record is its deleted flag, bytes 1 to 4 hold the link to the next
                // free record, and bytes 5 to 8 the unique id.
                if (data[0] != 0) {
                    deleted.insert(n);
                    continue;
                }
                const int32_t id = LoadLE<int32_t>(data.data() + 5);
                EXPECT_NE(id, 0) << n;
                EXPECT_TRUE(ids.insert(id).second) << "unique id " << id << " twice";
                maxId = std::max(maxId, id);
                int32_t first = LoadLE<int32_t>(data.data() + offsets[kBody] + 1);
                // With false the chain is only checked. The first block is passed by reference, so
                // it goes in as a local copy.
                EXPECT_TRUE(cursor->VerifyBlobChain(
                    false, first, n, LoadLE<int32_t>(data.data() + offsets[kBody] + 5)))
                    << n;
                EXPECT_TRUE(cursor->VerifyRecordWords(data)) << n;
                // The buffer is larger than the 21 bytes offered to the field and starts zeroed,
                // so the title is sure to end in a zero when it becomes the map's key.
                char title[32] = {};
                (void)cursor->GetFieldValue(
                    kTitle, data, std::span<uint8_t>(reinterpret_cast<uint8_t*>(title), 21));
                uint8_t count[4] = {};
                (void)cursor->GetFieldValue(kCount, data, std::span<uint8_t>(count));
                result[title] = {LoadLE<int32_t>(count), ReadBody(*cursor, data)};
            }
            EXPECT_GE(table.GetLastUniqueId(), maxId);
            EXPECT_EQ(table.GetRecordCount(), int32_t(ids.size()));
            // For each keyed index the expected keys are built afresh from the record copies and
            // compared with the tree, so a key too many is caught as well as one missing.
            for (uint8_t slot : KeyedSlots(*cursor)) {
                testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, slot);
                std::multimap<std::string, int32_t> model;
                uint8_t key[kMaxKeySize] = {};
                for (size_t i = 0; i < records.size(); ++i) {
                    // \"Sys Deleted\" holds a key for deleted and live records alike; the other
                    // indexes hold live ones only, so a deleted record is skipped there.
                    if (slot == kDeletedIndexSlot)
                        cursor->KeyState().BuildDeletedKey(records[i].data(), key);
                    else if (records[i][0] == 0)
                        cursor->KeyState().BuildKey(records[i].data(), key);
                    else
                        continue;
                    // The key buffer is as long as the longest key and is reused, so only the
                    // current index's key size is taken from it; bytes past that may be left from
                    // another record.
                    model.emplace(std::string(reinterpret_cast<const char*>(key),
                                              cursor->KeyState().GetKeySize()),
                                  int32_t(i + 1));
                }
                TTreeChecker checker(table.GetIndexFile(), *cursor);
                EXPECT_EQ(checker.Check(model), "") << "index " << int(slot);
            }
            testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kTextIndexSlot);
            // Which words belong to the index was checked record by record above; here the tree's
            // own counts are checked.
            EXPECT_EQ(TTreeChecker(table.GetIndexFile(), *cursor).CheckCounts(), "");
            std::set<int32_t> chain;
            for (int32_t n = table.GetDataHeader().FreeRecordHead(); n != 0;) {
                // A link outside the table or back to a record already visited ends the walk with
                // a failure, so a chain that loops cannot hang the test.
                if (n < 1 || n > int32_t(records.size()) || !chain.insert(n).second) {
                    ADD_FAILURE() << "free chain broken at " << n;
                    break;
                }
                n = LoadLE<int32_t>(records[size_t(n - 1)].data() + 1);
            }
            // Equality covers both faults: a live record linked into the chain, and a deleted
            // record the chain has lost.
            EXPECT_EQ(chain, deleted);
        }
        // This run also replaces the backup files, so a test that wants the first repair's copies
        // must take them before calling ExpectClean.
        const TRepairRun again = Repair(false, name);
        EXPECT_TRUE(again.Ok);
        EXPECT_EQ(Findings(again, name), std::vector<std::string>{});
        return result;
    }

    TNotes notes;
    uint16_t recordSize = 0;
    // Indexed by field number, 1 to 3; entry 0 stays zero.
    size_t offsets[4] = {};
};

// ---- a sound table ------------------------------------------------------------------------

TEST_F(RepairTest, ASoundTableLogsOnlyStartAndCompletion) {
    // Four steps make each one 25 percent. With 24 records that is reached after 6, 12, 18 and 24
    // of them.
    session.SetProgressSteps(4);
    const TRepairRun run = Repair();
    EXPECT_TRUE(run.Ok);
    EXPECT_EQ(Findings(run), std::vector<std::string>{});
    // No index step appears because nothing had to be rebuilt. The record step shows 100 once: the
    // last record already reported it, and the progress object does not repeat it at the end.
    const std::vector<std::pair<std::string, int>> steps = {
        {"Repairing headers", 0},
        {"Repairing headers", 100},
        {"Repairing record and BLOB data", 25},
        {"Repairing record and BLOB data", 50},
        {"Repairing record and BLOB data", 75},
        {"Repairing record and BLOB data", 100}};
    EXPECT_EQ(run.Steps, steps);
    EXPECT_EQ(ExpectClean(), notes);
}

TEST_F(RepairTest, AForcedRebuildOfASoundTableRebuildsWithoutTheFixLines) {
    session.SetProgressSteps(10);
    // The run is still Ok: the indexes were valid before the forced rebuild, and the two fix lines
    // are logged only when the rebuild was not asked for.
    const TRepairRun run = Repair(true);
    EXPECT_TRUE(run.Ok);
    EXPECT_EQ(Findings(run), std::vector<std::string>{});
    // Whole percents over the records, each at least one step above the last reported.
    std::vector<std::pair<std::string, int>> rebuild;
    for (const auto& step : run.Steps)
        if (step.first == "Rebuilding indexes") rebuild.push_back(step);
    // Ten steps give a threshold of 10 points above the last report. Record 2 of 24 is 8 percent
    // and record 3 is 12, the first report; the next needs 22, so record 5 with 20 is passed over
    // and record 6 reports 25.
    const std::vector<std::pair<std::string, int>> expected = {
        {"Rebuilding indexes", 12}, {"Rebuilding indexes", 25}, {"Rebuilding indexes", 37},
        {"Rebuilding indexes", 50}, {"Rebuilding indexes", 62}, {"Rebuilding indexes", 75},
        {"Rebuilding indexes", 87}, {"Rebuilding indexes", 100}};
    EXPECT_EQ(rebuild, expected);
    EXPECT_EQ(ExpectClean(), notes);
}

TEST_F(RepairTest, ATableWithoutBlobFieldsHasNoBlobBackup) {
    CreateThroughCursor("Plain", testkit::NotesRequest());
    // A leftover BLOB backup shows that the repair removes it, not merely that it writes none:
    // beside the new copies it would look like part of the same backup.
    testkit::WriteWholeFile(File(".BBK", "Plain"), "stale");
    EXPECT_TRUE(Repair(false, "Plain").Ok);
    EXPECT_TRUE(EngineFileExists(File(".DBK", "Plain"), false));
    EXPECT_TRUE(EngineFileExists(File(".IBK", "Plain"), false));
    EXPECT_FALSE(EngineFileExists(File(".BBK", "Plain"), false));
}

TEST_F(RepairTest, PreconditionsAndTheBackupOfASoundTable) {
    auto shared = NewCursor("Notes");
    EXPECT_EQ(testkit::ErrorCodeOf([&] { shared->VerifyOrRepairTable(false, false, false); }),
              OSTRIM_NEEDEXCLACCESS);
    // A second open of the table stands in the way of the exclusive cursor. The test asks only
    // that the call fails, not for a certain code.
    auto open = OpenCursor("Notes");
    auto exclusive = NewCursor("Notes", true);
    EXPECT_NE(testkit::ErrorCodeOf([&] { exclusive->VerifyOrRepairTable(false, false, false); }),
              0);
    // This cursor is neither closed nor exclusive; the check for a closed cursor runs first, so
    // that error is the one reported.
    EXPECT_EQ(testkit::ErrorCodeOf([&] { open->VerifyOrRepairTable(false, false, false); }),
              OSTRIM_TABLEOPEN);
    open.reset();
    // Read before the repair, because the backup is copied before anything changes and must match
    // the file byte for byte.
    const std::string dat = testkit::ReadWholeFile(File(".DAT"));
    EXPECT_TRUE(Repair().Ok);
    EXPECT_EQ(testkit::ReadWholeFile(File(".DBK")), dat);
    EXPECT_TRUE(EngineFileExists(File(".IBK"), false));
    EXPECT_TRUE(EngineFileExists(File(".BBK"), false));
}

// A free-record pointer outside the file: an open refuses the table when it reads the data
// header, and the files stay as they were; a repair takes it (the damaged tables below).
TEST_F(RepairTest, AFreePointerOutsideTheFileIsRefusedByAnOpenWithoutChange) {
    {
        auto cursor = OpenLocalCursor("Notes", true);
        cursor->GetTable()->GetDataFile().SetFreeRecordHead(5000);
    }
    // Taken once the damaging cursor has closed and written its header, so any later difference
    // would come from the refused opens.
    const std::string dat = testkit::ReadWholeFile(File(".DAT"));
    const std::string idx = testkit::ReadWholeFile(File(".IDX"));
    EXPECT_EQ(testkit::ErrorCodeOf([&] { OpenCursor("Notes"); }), OSTRIM_HEADERCORRUPT);
    EXPECT_EQ(testkit::ErrorCodeOf([&] { OpenCursor("Notes", true); }), OSTRIM_HEADERCORRUPT);
    EXPECT_EQ(testkit::ReadWholeFile(File(".DAT")), dat);
    EXPECT_EQ(testkit::ReadWholeFile(File(".IDX")), idx);
}

// ---- damaged tables -------------------------------------------------------------------------

struct TDamage {
    // One damaged table: Make spoils it, Lines are the findings expected in that exact order, and
    // Expect turns the original notes into those that should remain. Name becomes part of the
    // test's name and so has to be letters and digits.
    const char* Name;
    // RepairDamage is declared further down, so the function takes the base class and casts down.
    // The cast is valid because the parameterized test below is itself a RepairDamage.
    std::function<void(RepairTest&)> Make;
    std::vector<std::string> Lines;
    // How the notes change.
    std::function<void(TNotes&)> Expect;
};

// The damage functions are lambdas outside the fixture, so the protected helpers they use are made
// public here.
class RepairDamage : public RepairTest, public ::testing::WithParamInterface<TDamage> {
  public:
    using RepairTest::BlockAt;
    using RepairTest::FirstBlockOf;
    using RepairTest::Int32;
    using RepairTest::Patch;
    using RepairTest::RecordAt;
    using RepairTest::RemoveKeyOf;
    using RepairTest::WithTable;
    std::string DataFile() const { return File(".DAT"); }
    std::string IndexFile() const { return File(".IDX"); }
    std::string BlobFile() const { return File(".BLB"); }
    size_t OffsetOf(int field) const { return offsets[field]; }
};

// Both strings must stay above kDamages, which copies them while it is being set up: objects of
// one source file are initialized in the order they are written.
const std::string kRebuildStart =
    "Indexes do not match record data and are invalid, starting to fix indexes";
const std::string kRebuildEnd = "Invalid indexes fixed";

void NoChange(TNotes&) {}

// Record numbers in patches and log lines are one above the note's number: damage to record 5
// concerns note 4. Cases without the two rebuild lines also check that the indexes were left
// alone.
const TDamage kDamages[] = {
    {"DataHeaderRecordsNotAligned",
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         std::string content = testkit::ReadWholeFile(d.DataFile());
         // Three bytes at the end are too few for a record. Only the data header is at fault, so
         // the indexes stay valid and no rebuild follows.
         testkit::WriteWholeFile(d.DataFile(), content + "xyz");
     },
     {"Physical records not aligned on even record size boundaries, error fixed"},
     NoChange},
    {"IndexHeaderRootPointer",
     [](RepairTest& t) {
         static_cast<RepairDamage&>(t).WithTable(
             [](TDataCursor& c) { c.GetTable()->SetRootPage(1, 99999); });
     },
     {"Invalid root page pointer for index ByCount, error fixed", kRebuildStart, kRebuildEnd},
     NoChange},
    {"BlobHeaderBlocksNotAligned",
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         testkit::WriteWholeFile(d.BlobFile(), testkit::ReadWholeFile(d.BlobFile()) + "0123456789");
     },
     {"BLOB blocks not aligned on even block size boundaries, error fixed"},
     NoChange},
    {"UniqueIdZero",
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         // The id is reported once although it is also wrong for the indexes: the ByCount key
         // includes it and is missed first, so the \"Sys Deleted\" check, which would log the same
         // line again, is not reached.
         d.Patch(d.DataFile(), d.RecordAt(5) + 5, d.Int32(0));
     },
     {"Logical record ID for physical record # 5 is invalid, error fixed", kRebuildStart,
      kRebuildEnd},
     NoChange},
    {"UniqueIdZeroWhileTheCounterIsBehind",
     // The new id must not be one a record further on still has.
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         d.Patch(d.DataFile(), d.RecordAt(5) + 5, d.Int32(0));
         // With the counter at 5 the next id from it would be 6, possibly one that record 6 still
         // has. The repair sees the counter behind the largest id and takes that plus one, say 25
         // after 24, then raises the counter at the end.
         d.WithTable([](TDataCursor& c) { c.GetTable()->SetLastUniqueId(5); });
     },
     {"Logical record ID for physical record # 5 is invalid, error fixed", kRebuildStart,
      kRebuildEnd, "Invalid next available record ID (auto-increment), error fixed"},
     NoChange},
    {"TwoLiveRecordsWithOneUniqueId",
     // Found only by the rebuild, the indexes being out of step before record 6.
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         // The missing key makes the indexes invalid at record 2, so the record pass no longer
         // compares record 6 with them. The rebuild then finds that record's \"Sys Deleted\" key
         // taken by record 3, which puts the id line between start and end.
         d.RemoveKeyOf(1, 2);
         d.Patch(d.DataFile(), d.RecordAt(6) + 5, d.Int32(3));
     },
     {kRebuildStart, "Logical record ID for physical record # 6 is invalid, error fixed",
      kRebuildEnd},
     NoChange},
    {"DeletedRecordStillKeyed",
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         // Only the deleted flag is set, so the keys of record 2 are still in the indexes, where a
         // deleted record must have none. Note 1 has no body, hence no BLOB line.
         d.Patch(d.DataFile(), d.RecordAt(2), {1});
     },
     {kRebuildStart, kRebuildEnd},
     [](TNotes& n) { n.erase(Title(1)); }},
    {"DeletedRecordWithABlob",
     [](RepairTest& t) {
         // Note 6 has a body: deleted behind the table's back, its chain is let go.
         auto& d = static_cast<RepairDamage&>(t);
         d.Patch(d.DataFile(), d.RecordAt(7), {1});
     },
     {"Invalid BLOB offset into BLOB file for physical record # 7, error fixed", kRebuildStart,
      kRebuildEnd},
     [](TNotes& n) { n.erase(Title(6)); }},
    {"FreePointerOutsideTheFile",
     [](RepairTest& t) {
         static_cast<RepairDamage&>(t).WithTable(
             [](TDataCursor& c) { c.GetTable()->GetDataFile().SetFreeRecordHead(5000); });
     },
     {"Invalid next free record pointer, error fixed"},
     NoChange},
    {"FreeChainThroughALiveRecord",
     // Inside the record count, so no header finding: the chain is made again silently.
     [](RepairTest& t) {
         static_cast<RepairDamage&>(t).WithTable(
             [](TDataCursor& c) { c.GetTable()->GetDataFile().SetFreeRecordHead(3); });
     },
     {},
     NoChange},
    {"BlobFirstBlockOutsideTheFile",
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         // The block number is past the end of the BLOB file, so the field is set to null without
         // following a chain. The note itself stays, with an empty body.
         d.Patch(d.DataFile(), d.RecordAt(7) + int64_t(d.OffsetOf(kBody)) + 1, d.Int32(77777));
     },
     // The memo's words are in the full-text index: they go with it.
     {"Invalid BLOB offset into BLOB file for physical record # 7, error fixed", kRebuildStart,
      kRebuildEnd},
     [](TNotes& n) { n[Title(6)].Body.clear(); }},
    {"BlobFirstBlockOfAnotherValue",
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         // The block exists but begins the body of note 9. Record 7 loses its body, while note 9
         // must keep its own, which the unchanged expectation for it checks.
         d.Patch(d.DataFile(), d.RecordAt(7) + int64_t(d.OffsetOf(kBody)) + 1,
                 d.Int32(d.FirstBlockOf(10)));
     },
     {"Invalid BLOB offset in BLOB file for physical record # 7, error fixed", kRebuildStart,
      kRebuildEnd},
     [](TNotes& n) { n[Title(6)].Body.clear(); }},
    {"BlobChainBlockSizeBroken",
     [](RepairTest& t) {
         // Note 3's second block says it holds 100 bytes where 494 are due.
         auto& d = static_cast<RepairDamage&>(t);
         const std::string blb = d.BlobFile();
         const int32_t first = d.FirstBlockOf(4);
         const std::string content = testkit::ReadWholeFile(blb);
         // The block's link to the next block sits at + 4 and its count of bytes, two bytes long,
         // at + 8. Note 3 is used because its body takes more than one block.
         const int32_t second = LoadLE<int32_t>(reinterpret_cast<const uint8_t*>(content.data()) +
                                                d.BlockAt(first) + 4);
         d.Patch(blb, d.BlockAt(second) + 8, {100, 0});
     },
     {"Invalid block size in BLOB file for physical record # 4, error fixed",
      "BLOB size mismatch in BLOB file for physical record # 4, error fixed", kRebuildStart,
      kRebuildEnd},
     [](TNotes& n) {
         std::string& body = n[Title(3)].Body;
         // The first block gives 494 bytes and the broken one 100, so 594 are left; the chain ends
         // there and the rest is lost.
         body = body.substr(0, 594);
     }},
    {"IndexPageZeroed",
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         int32_t root = 0;
         // The root's number is read through a cursor that closes before the file is patched, so
         // that its close cannot write the page back over the damage.
         d.WithTable([&](TDataCursor& c) {
             const auto desc = c.GetIndexDef(0);
             root = LoadLE<int32_t>(desc.data() + kDescRootPage);
         });
         // Page 0 would be the start of the file, so a root of zero must stop the case before the
         // patch.
         ASSERT_GT(root, 0);
         d.Patch(d.IndexFile(), int64_t(root) * kIndexPageSize, Bytes(kIndexPageSize, 0));
     },
     {kRebuildStart, kRebuildEnd},
     NoChange},
    {"MissingKey",
     [](RepairTest& t) { static_cast<RepairDamage&>(t).RemoveKeyOf(1, 12); },
     {kRebuildStart, kRebuildEnd},
     NoChange},
    {"SysDeletedOutOfStep",
     [](RepairTest& t) { static_cast<RepairDamage&>(t).RemoveKeyOf(kDeletedIndexSlot, 12); },
     {"Logical record ID for physical record # 12 is invalid, error fixed", kRebuildStart,
      kRebuildEnd},
     NoChange},
    {"SysTextMissingWords",
     [](RepairTest& t) {
         static_cast<RepairDamage&>(t).WithTable([](TDataCursor& c) {
             TDataTable& table = *c.GetTable();
             TRecord* r = nullptr;
             ASSERT_TRUE(table.GetRecord(nullptr, 13, false, TReadDirection::Forward, false, r));
             // The words are removed by the record's unique id, not its number. Its keys in the
             // other indexes stay, so the word check alone can find this damage.
             const int32_t id = r->GetUniqueId();
             table.ReleaseRecord(r);
             testkit::TCursorTestAccess::SetIndexNumberRaw(c, kTextIndexSlot);
             c.RemoveFieldWords(kTitle, Title(12), id);
         });
     },
     {kRebuildStart, kRebuildEnd},
     NoChange},
    {"TextIndexParametersCorrupt",
     [](RepairTest& t) {
         auto& d = static_cast<RepairDamage&>(t);
         int32_t page = 0;
         d.WithTable([&](TDataCursor& c) {
             page = LoadLE<int32_t>(c.GetIndexDef(kTextIndexSlot).data() + kDescDataRoot);
         });
         ASSERT_GT(page, 0);
         // The items of the page, the stop-word count first: all bits set.
         Bytes junk(kTextIndexPageDataSize, 0xFF);
         // The items fill the end of the page, so the patch starts at the page size less the
         // items' size and leaves the page's head intact. Unreadable parameters are replaced by
         // the defaults and the indexes are built again.
         d.Patch(d.IndexFile(),
                 int64_t(page) * kIndexPageSize + int64_t(kIndexPageSize - kTextIndexPageDataSize),
                 junk);
     },
     {"Invalid or corrupt text indexing parameters in index, error fixed", kRebuildStart,
      kRebuildEnd},
     NoChange},
    {"DuplicateInAUniqueIndex",
     [](RepairTest& t) {
         // Note 15 takes note 12's title behind the index's back.
         auto& d = static_cast<RepairDamage&>(t);
         const std::string title = Title(12);
         Bytes field(21, 0);
         field[0] = 1;
         // A string field is a byte telling that it has a value, then 20 characters padded with
         // zeros, 21 bytes in all.
         std::memcpy(field.data() + 1, title.data(), title.size());
         // The rebuild goes through the records in order: record 13 takes the key first, and
         // record 16 is the one deleted.
         d.Patch(d.DataFile(), d.RecordAt(16) + int64_t(d.OffsetOf(kTitle)), field);
     },
     {kRebuildStart,
      "Error rebuilding index keys for physical record # 16, error fixed but physical record "
      "deleted",
      kRebuildEnd},
     [](TNotes& n) { n.erase(Title(15)); }},
    {"LastAutoIncBelowTheLargestId",
     [](RepairTest& t) {
         // The counter is behind but ids and keys are sound, so the repair raises it to the
         // largest id without a rebuild.
         static_cast<RepairDamage&>(t).WithTable(
             [](TDataCursor& c) { c.GetTable()->SetLastUniqueId(3); });
     },
     {"Invalid next available record ID (auto-increment), error fixed"},
     NoChange},
};

TEST_P(RepairDamage, LogsItsFindingsInOrderAndLeavesTheTableClean) {
    const TDamage& damage = GetParam();
    damage.Make(*this);
    const TRepairRun run = Repair();
    EXPECT_EQ(Findings(run), damage.Lines);
    // Ok is false whenever something was reported. The free chain case expects no lines and so
    // expects true.
    EXPECT_EQ(run.Ok, damage.Lines.empty());
    TNotes expected = notes;
    damage.Expect(expected);
    EXPECT_EQ(ExpectClean(), expected);
}

INSTANTIATE_TEST_SUITE_P(Tables, RepairDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<TDamage>& info) {
                             return std::string(info.param.Name);
                         });

TEST_F(RepairTest, TheRecordDeletedForADuplicateKeyIsInTheBackup) {
    const std::string title = Title(12);
    Bytes field(21, 0);
    field[0] = 1;
    std::memcpy(field.data() + 1, title.data(), title.size());
    // Note 18 (record 19) has a body: the repair frees its chain in the table.
    Patch(File(".DAT"), RecordAt(19) + int64_t(offsets[kTitle]), field);
    // Record 19 goes because record 13, with the same title, comes first in the rebuild.
    const TRepairRun run = Repair();
    EXPECT_FALSE(run.Ok);
    // The backup opened as a table of its own (before the next repair replaces it).
    for (const auto& [from, to] : {std::pair{".DBK", ".DAT"}, {".IBK", ".IDX"}, {".BBK", ".BLB"}})
        testkit::WriteWholeFile(File(to, "Saved"), testkit::ReadWholeFile(File(from)));
    TNotes repaired = ExpectClean();
    EXPECT_EQ(repaired.count(Title(18)), 0u);

    auto saved = OpenLocalCursor("Saved", true);
    TDataTable& table = *saved->GetTable();
    TRecord* r = nullptr;
    ASSERT_TRUE(table.GetRecord(nullptr, 19, false, TReadDirection::Forward, false, r));
    Bytes data(r->GetData(), r->GetData() + r->GetRecordSize());
    table.ReleaseRecord(r);
    // In the copy the record is still live, with the doubled title and its whole body, since it
    // was taken after the damage and before the repair deleted anything.
    EXPECT_EQ(data[0], 0);
    char stored[32] = {};
    (void)saved->GetFieldValue(kTitle, data,
                               std::span<uint8_t>(reinterpret_cast<uint8_t*>(stored), 21));
    EXPECT_EQ(std::string(stored), title);
    EXPECT_EQ(ReadBody(*saved, data), BodyOf(18));
}

// A node entry out of step with its child while every key is still found, as a crash
// between two page writes can leave it: the plain repair sees the tree's shape and rebuilds.
TEST_F(RepairTest, ANodeEntryOutOfStepWithItsChildIsRebuilt) {
    // 400 records are meant to give the primary index more than one page; the ASSERTs below stop
    // the case if the root is still a leaf.
    MakeNotes("Many", 400);
    WithTableNamed("Many", [](TDataCursor& cursor) {
        TIndexFile& file = cursor.GetTable()->GetIndexFile();
        testkit::TCursorTestAccess::SetIndexNumberRaw(cursor, 0);
        TPage* root = nullptr;
        bool reloaded = false;
        ASSERT_TRUE(file.GetRootPage(cursor, root, reloaded));
        TPageHold rootHold(file, root);
        ASSERT_FALSE(root->IsLeaf());
        ASSERT_GE(root->KeyCount(), 2);
        TPage* first = nullptr;
        ASSERT_TRUE(file.GetPage(cursor, root->GetEntryPointer(1), first, false));
        TPageHold firstHold(file, first);
        ASSERT_TRUE(first->IsLeaf());
        // Just above the first child's last key: below every key of the second child, so
        // each look-up still goes where its key is.
        const uint16_t size = root->KeySize();
        std::vector<uint8_t> key(first->GetEntry(first->KeyCount()),
                                 first->GetEntry(first->KeyCount()) + size);
        // The key's padding of zeros is skipped and the first byte of it set to 1, which gives a
        // key just after the last one. The ASSERT makes sure that there is such a byte to change.
        size_t end = size;
        while (end > 0 && key[end - 1] == 0) --end;
        ASSERT_LT(end, size);
        key[end] = 1;
        // Entries count from 1, so this is the key that leads to the second child. Without the
        // modified mark on the page the change might not reach the file.
        root->SetEntryKey(2, key.data());
        root->SetModified(true);
    });
    {
        auto cursor = OpenLocalCursor("Many", true);
        TDataTable& table = *cursor->GetTable();
        testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, 0);
        for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
            TRecord* r = nullptr;
            ASSERT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
            Bytes data(r->GetData(), r->GetData() + r->GetRecordSize());
            table.ReleaseRecord(r);
            if (data[0] != 0) continue;
            uint8_t key[kMaxKeySize] = {};
            cursor->KeyState().BuildKey(data.data(), key);
            // This shows that the damage is the kind meant: look-ups alone would call the index
            // sound, and the tree check that follows is what tells it apart.
            EXPECT_TRUE(testkit::TCursorTestAccess::KeyExistsForRecord(*cursor, key, n)) << n;
        }
        EXPECT_NE(TIndexTreeCheck(table.GetIndexFile(), *cursor).Check().find("child's first key"),
                  std::string::npos);
    }
    const TRepairRun run = Repair(false, "Many");
    // The run is not Ok although no record was at fault: an unsound tree makes the indexes
    // invalid, and that is reflected in the result.
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(Findings(run, "Many"), (std::vector<std::string>{kRebuildStart, kRebuildEnd}));
    EXPECT_EQ(ExpectClean("Many"), notes);
}

// ---- a repair cut short ----------------------------------------------------------------------

// The repair of a table with a missing key (a whole index rebuild) cut short at each of
// its calls that change files, with what it wrote kept or only what it synced: the table
// opens, and is either the old one (its files as they were, so the same findings and
// notes) or the repaired one (clean, every note there).
TEST_F(RepairTest, ARepairCutShortAtAnyCallLeavesTheOldTableOrTheRepairedOne) {
    session.SetForceBufferFlush(true);
    RemoveKeyOf(1, 12);
    const char* const exts[] = {".DAT", ".IDX", ".BLB"};
    std::map<std::string, std::string> damaged;
    // The files with the missing key serve twice: they tell the old table from the repaired one
    // after a crash, and they are put back before another crash point.
    for (const char* ext : exts) damaged[ext] = testkit::ReadWholeFile(File(ext));
    int cut = 0, old = 0, repaired = 0;
    const int points = testkit::ForEachCrashPoint(
        [&](testkit::TDyingFileLayer&) {
            auto cursor = NewCursor("Notes", true);
            // A crash point shows itself as an engine error thrown out of the repair; the count
            // proves later that some runs really were cut short.
            if (CatchEngineError([&] { (void)cursor->VerifyOrRepairTable(false, false, false); }))
                ++cut;
        },
        [&](testkit::TCrashKind kind, int k) {
            SCOPED_TRACE(std::string(testkit::CrashKindName(kind)) + " after call " +
                         std::to_string(k));
            // The open comes before the files are compared, since it is what brings the old table
            // back when the swap's marker is still there.
            ASSERT_EQ(testkit::ErrorCodeOf([&] { OpenCursor("Notes"); }), 0);
            bool same = true;
            for (const char* ext : exts)
                same = same && testkit::ReadWholeFile(File(ext)) == damaged[ext];
            // All three files must be as they were to count as the old table. If any one differs,
            // the table is taken as repaired and ExpectClean has to prove it, so a mixture of old
            // and new fails.
            if (same) {
                ++old;
                const TRepairRun run = Repair();
                EXPECT_EQ(Findings(run), (std::vector<std::string>{kRebuildStart, kRebuildEnd}));
            } else {
                ++repaired;
            }
            EXPECT_EQ(ExpectClean(), notes);
        },
        {.Counted = testkit::TCrashCalls::Changes, .Reset = [&] {
             // The backups and the marker go as well as the table files; a marker left from one
             // point would affect the next one's open.
             for (const char* ext : {".DBK", ".IBK", ".BBK", ".SWP"})
                 std::filesystem::remove(File(ext));
             for (const char* ext : exts) testkit::WriteWholeFile(File(ext), damaged[ext]);
         }});
    EXPECT_GT(points, 3);
    EXPECT_GT(cut, 0);
    // Both outcomes must occur at least once; otherwise the crash points would have missed one
    // side of the moment when the repair becomes final.
    EXPECT_GT(old, 0);
    EXPECT_GT(repaired, 0);
}

}  // namespace
}  // namespace ostrim
