// Editing records through the cursor: defaults and constraints, insert, modify, cancel and
// delete against a model with every index, "Sys Deleted", the free-record chain and the
// counters checked after each step, failures at every write and sync, crashes at every
// write, and two cursors and two processes editing the same records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bcd.h"
#include "crash_points.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_header_check.h"
#include "data_session.h"
#include "date_utils.h"
#include "engine_error.h"
#include "expression_parser.h"
#include "file_test_support.h"
#include "index_tree_testing.h"
#include "little_endian.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::KeyedSlots;
using testkit::NumberedField;
using testkit::TPeerProcess;
using testkit::TTreeChecker;

// The span points into the caller's characters and copies nothing, so the text must outlive the
// call that uses it. No terminating zero is counted: "zed" gives three bytes.
std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct TNote {
    std::string Title;
    int32_t Count = 0;
    bool operator==(const TNote&) const = default;
};

void PrintTo(const TNote& note, std::ostream* os) {
    *os << note.Title << "=" << note.Count;
}

// Live records by unique id.
using TModel = std::map<int32_t, TNote>;

// InitRecord comes before the two puts, since it fills the whole record with defaults and would
// wipe values already stored. The count goes in as four little-endian bytes. The result serves
// both as a record to append and, in GoTo, as the source of a search key.
std::vector<uint8_t> NoteRecord(TDataCursor& cursor, const std::string& title, int32_t count) {
    std::vector<uint8_t> r(cursor.GetRecordSize(), 0);
    cursor.InitRecord(r);
    cursor.PutFieldValue(1, r, false, false, Bytes(title));
    uint8_t value[4];
    StoreLE<int32_t>(value, count);
    cursor.PutFieldValue(2, r, false, false, std::span<const uint8_t>(value));
    return r;
}

// Title gets 11 of the 16 zeroed bytes, the ten characters and one more. The other five are never
// handed out, so the text ends even if the field fills its whole span. The null flags are dropped:
// callers compare plain values, and the buffers start at zero for that reason.
TNote NoteOf(TDataCursor& cursor, std::span<const uint8_t> record) {
    char title[16] = {};
    (void)cursor.GetFieldValue(1, record,
                               std::span<uint8_t>(reinterpret_cast<uint8_t*>(title), 11));
    uint8_t value[4] = {};
    (void)cursor.GetFieldValue(2, record, std::span<uint8_t>(value));
    return {title, LoadLE<int32_t>(value)};
}

// The record header as the tests read it: byte 0 is the deleted flag, bytes 1 to 4 the link to the
// next free record, bytes 5 to 8 this id, little-endian. The tests that supply an id of their own
// write to the same offset.
int32_t UniqueIdOf(std::span<const uint8_t> record) {
    return LoadLE<int32_t>(record.data() + 5);
}

// What the table holds, read from its records, and "" or the first thing wrong with it:
// every index holds exactly the keys of the live records ("Sys Deleted" those of all
// records), the free-record chain links exactly the deleted records, the live count is
// theirs, and the data header verifies.
struct TTableState {
    TModel Live;
    // These are physical record numbers, counted from 1, not unique ids as in Live. The
    // free-record chain uses the same numbers, so the two sets can be compared directly.
    std::set<int32_t> Deleted;
    std::string Problem;
};

// Works in two passes: it first copies every physical record, then derives from those copies what
// each index, the chain and the live count should be and compares. Nothing is looked up through an
// index, so a broken index cannot hide a record from the check. An unreadable record ends it
// early, as the later comparisons need the full set.
TTableState StateOf(TDataCursor& cursor) {
    TTableState state;
    TDataTable& table = *cursor.GetTable();
    // Only the first problem is kept. Later ones are often consequences of it, and the crash tests
    // list this text for each crash point.
    const auto fail = [&](const std::string& what) {
        if (state.Problem.empty()) state.Problem = what;
    };
    std::vector<std::vector<uint8_t>> records;
    for (int32_t i = 1; i <= table.GetPhysicalRecordCount(); ++i) {
        TRecord* r = nullptr;
        if (!table.GetRecord(nullptr, i, false, TReadDirection::Forward, false, r) || !r) {
            fail("record " + std::to_string(i) + " unreadable");
            return state;
        }
        // The bytes are copied before the record is released, as the buffer belongs to the table.
        // Records go in by ascending number, so records[i] is physical record i + 1; the index and
        // chain checks below rely on that offset.
        records.emplace_back(r->GetData(), r->GetData() + r->GetRecordSize());
        table.ReleaseRecord(r);
        const std::vector<uint8_t>& data = records.back();
        if (data[0] != 0) {
            state.Deleted.insert(i);
        } else {
            // Emplace refuses an id that is already there, which is how two live records sharing
            // one unique id show up. A plain assignment would overwrite the first and lose the
            // evidence.
            if (!state.Live.emplace(UniqueIdOf(data), NoteOf(cursor, data)).second)
                fail("two live records with one unique id");
        }
    }
    // KeyState and the tree checker work on whichever index the cursor has selected, so the loop
    // switches the slot under it. The number is kept here and put back after the loop, so that the
    // caller's cursor is still on its own index.
    const uint8_t keep = cursor.GetIndexNumber();
    for (uint8_t slot : KeyedSlots(cursor)) {
        testkit::TCursorTestAccess::SetIndexNumberRaw(cursor, slot);
        // A multimap, because "ByCount" is not unique: two records with Count 3 must both be
        // expected in the tree, each with its own record number.
        std::multimap<std::string, int32_t> model;
        std::array<uint8_t, kMaxKeySize> key{};
        for (size_t i = 0; i < records.size(); ++i) {
            if (slot == kDeletedIndexSlot)
                cursor.KeyState().BuildDeletedKey(records[i].data(), key.data());
            else if (records[i][0] == 0)
                cursor.KeyState().BuildKey(records[i].data(), key.data());
            else
                continue;
            model.emplace(std::string(reinterpret_cast<const char*>(key.data()),
                                      cursor.KeyState().GetKeySize()),
                          int32_t(i + 1));
        }
        TTreeChecker checker(table.GetIndexFile(), cursor);
        const std::string problem = checker.Check(model);
        if (!problem.empty()) fail("index " + std::to_string(slot) + ": " + problem);
    }
    testkit::TCursorTestAccess::SetIndexNumberRaw(cursor, keep);
    std::set<int32_t> chain;
    // The range is tested before the insert and before records is indexed, so a wild link cannot
    // read outside the vector. A number met twice also stops the walk, which would otherwise go
    // round for ever: links 5, 2, 0 give {2, 5}, while 5, 2, 5 break at the second 5.
    for (int32_t n = table.GetDataHeader().FreeRecordHead(); n != 0;) {
        if (n < 1 || n > int32_t(records.size()) || !chain.insert(n).second) {
            fail("free-record chain broken at " + std::to_string(n));
            break;
        }
        n = LoadLE<int32_t>(records[size_t(n - 1)].data() + 1);
    }
    // A table with the internal primary index never reuses a record: its chain is not kept.
    if (state.Problem.empty() && !table.HasInternalPrimary() && chain != state.Deleted)
        fail("free-record chain is not the deleted records");
    if (table.GetRecordCount() != int32_t(state.Live.size())) fail("live record count");
    std::string log;
    if (!VerifyHeader(
            table.GetDataFile(), [&](std::string_view t) { log.append(t); }, true))
        fail("data header: " + log);
    return state;
}

// The notes table: "Title" string(10), its primary index, and "Count" integer with an
// index that is not unique.
TCreateTableRequest EditRequest() {
    // SecondaryCount leaves out the primary index in slot 0, so it is 1 for the two indexes here.
    // Tests that need a variation take this request and change it before creating their table.
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "Title", ftString, 10), NumberedField(2, "Count", ftInteger)};
    r.Indexes[0] = IndexOver("", {1}, true);
    r.Indexes[1] = IndexOver("ByCount", {2});
    r.SecondaryCount = 1;
    return r;
}

class CursorEditing : public CursorTest {
  protected:
    // The table is built from the virtual NotesRequest, so a derived fixture changes the layout by
    // overriding that alone. The base set-up runs first, because creating and opening a table need
    // what it prepares.
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Notes", NotesRequest());
        cursor = OpenCursor("Notes");
    }
    virtual TCreateTableRequest NotesRequest() const { return EditRequest(); }
    // The cursors are closed by hand before the base fixture is torn down. Left to the destruction
    // of the members, they would still be open while CursorTest::TearDown runs.
    void TearDown() override {
        other.reset();
        cursor.reset();
        CursorTest::TearDown();
    }
    // Inserts through the cursor and into the model.
    int32_t Insert(const std::string& title, int32_t count, TDataCursor* through = nullptr) {
        TDataCursor& c = through ? *through : *cursor;
        std::vector<uint8_t> r = NoteRecord(c, title, count);
        // If this throws, the function ends before the model is touched, so the model holds just
        // the records whose append returned. The batched fault runs count on this: a failure at
        // the tenth insert leaves nine new notes in the model.
        c.AppendRecord(r, true);
        // The append reply carries the cursor's state, not the stored record: the new unique
        // id is read back from the record the cursor now stands on.
        if (c.IsRemote()) {
            EXPECT_EQ(c.GetCurrentRecord(r), 0);
        }
        model[UniqueIdOf(r)] = {title, count};
        return c.GetCurrentRecordNumber();
    }
    // Onto the record with that title.
    void GoTo(TDataCursor& c, const std::string& title) {
        // Leaves the cursor on the primary index, so a test that wants another order must select
        // it again afterwards. The search uses one key field, the title, which is why the count of
        // 0 in the key record does not matter. A failed assertion here ends only this helper, not
        // the calling test.
        c.SetIndexName("");
        std::vector<uint8_t> key = NoteRecord(c, title, 0);
        ASSERT_TRUE(c.FindKey(false, key.data(), 1, false, 0));
    }
    // The current record; with lock, then the edit start over what was read.
    std::vector<uint8_t> Current(TDataCursor& c, bool lock = false) {
        // The record is read without a lock first, so the locking call gets a buffer that already
        // holds what was read. The edit start needs that earlier reading to work from. A failed
        // read is reported, but the buffer is returned all the same.
        std::vector<uint8_t> r(c.GetRecordSize(), 0);
        EXPECT_EQ(c.GetCurrentRecord(r), 0);
        if (lock) {
            EXPECT_EQ(c.GetCurrentRecord(r, true), 0);
        }
        return r;
    }
    // The fatal assertions return only from this method. Callers that go on to more steps wrap the
    // call in ASSERT_NO_FATAL_FAILURE, so that a loop stops at the first step that went wrong
    // instead of reporting every later one.
    void ExpectMatchesModel() {
        // Through a server the files are read beside it, by a cursor of the local session.
        const std::unique_ptr<TDataCursor> local =
            Remote() ? OpenLocalCursor(cursor->GetTableName()) : nullptr;
        const TTableState state = StateOf(local ? *local : *cursor);
        ASSERT_EQ(state.Problem, "");
        ASSERT_EQ(state.Live, model);
    }

    // The tests edit through cursor; other stays null until a test needs a second cursor on the
    // same table.
    std::unique_ptr<TDataCursor> cursor, other;
    TModel model;
    // The model once the fixture's records are in.
    TModel base;
};

// ---- defaults and constraints --------------------------------------------------------------

TEST_F(CursorEditing, DefaultsAreStoredByTypeAndTheClockWordsInAnyCase) {
    TCreateTableRequest r;
    const auto with = [](FieldDescriptor f, std::string_view text) {
        f.SetDefaultValue(text);
        return f;
    };
    r.Fields = {
        with(NumberedField(1, "S", ftString, 10), "hello"),
        with(NumberedField(2, "I", ftInteger), "-42"),
        with(NumberedField(3, "W", ftSmallInt), "7"),
        with(NumberedField(4, "L", ftLargeInt), "5000000000"),
        with(NumberedField(5, "B", ftBoolean), "True"),
        with(NumberedField(6, "D", ftDate), "current_date"),
        with(NumberedField(7, "T", ftTime), "Current_Time"),
        with(NumberedField(8, "TS", ftTimeStamp), "CURRENT_TIMESTAMP"),
        with(NumberedField(9, "TD", ftTimeStamp), "current_date"),
        with(NumberedField(10, "F", ftFloat), "2.5"),
        NumberedField(11, "None", ftInteger),
    };
    r.AllowNoPrimary = true;
    CreateThroughCursor("Defaults", r);
    auto c = OpenCursor("Defaults");
    // Filled with 0xEE rather than zero, so that a byte InitRecord fails to set shows up in the
    // checks below instead of passing as a zero.
    std::vector<uint8_t> record(c->GetRecordSize(), 0xEE);
    // The clock is read on both sides of InitRecord. The stored default can be no earlier than the
    // first reading and no later than the second, so the checks need no tolerance.
    const ExpClockReading before = ReadLocalClock();
    c->InitRecord(record);
    const ExpClockReading after = ReadLocalClock();
    uint8_t v[16] = {};
    // Returns true when the field is not null, the reverse of what GetFieldValue reports, and
    // leaves the value in v. The buffer is cleared each time so that bytes of a longer earlier
    // field cannot leak into the next comparison.
    const auto value = [&](int p) {
        std::memset(v, 0, sizeof v);
        return !c->GetFieldValue(p, record,
                                 std::span<uint8_t>(v, c->GetFieldDef(p).PhysicalSize()));
    };
    ASSERT_TRUE(value(1));
    EXPECT_STREQ(reinterpret_cast<const char*>(v), "hello");
    ASSERT_TRUE(value(2));
    EXPECT_EQ(LoadLE<int32_t>(v), -42);
    ASSERT_TRUE(value(3));
    EXPECT_EQ(LoadLE<int16_t>(v), 7);
    ASSERT_TRUE(value(4));
    EXPECT_EQ(LoadLE<int64_t>(v), 5000000000LL);
    ASSERT_TRUE(value(5));
    EXPECT_EQ(LoadLE<uint16_t>(v), 1);
    ASSERT_TRUE(value(6));
    EXPECT_GE(LoadLE<int32_t>(v), before.Day);
    EXPECT_LE(LoadLE<int32_t>(v), after.Day);
    ASSERT_TRUE(value(7));
    // A time of day starts again at midnight. With readings of 86399990 ms and then 5 ms on the
    // next day, no value could lie between them, so the comparison is made only when both fall on
    // one day. The full timestamp below keeps rising over midnight and needs no such condition.
    if (before.Day == after.Day) {
        EXPECT_GE(LoadLE<int32_t>(v), before.Milliseconds);
        EXPECT_LE(LoadLE<int32_t>(v), after.Milliseconds);
    }
    ASSERT_TRUE(value(8));
    EXPECT_GE(LoadLE<double>(v), TimeStampToMSecs({before.Milliseconds, before.Day}));
    EXPECT_LE(LoadLE<double>(v), TimeStampToMSecs({after.Milliseconds, after.Day}));
    ASSERT_TRUE(value(9));
    // The date word in a timestamp field gives midnight of that day. As a count of milliseconds it
    // is a whole number of days, so the remainder is zero.
    EXPECT_EQ(std::fmod(LoadLE<double>(v), double(kMSecsPerDay)), 0.0);
    ASSERT_TRUE(value(10));
    EXPECT_EQ(LoadLE<double>(v), 2.5);
    // No default: zero-filled and null.
    EXPECT_FALSE(value(11));
}

struct TConstraintCase {
    const char* What;
    uint8_t Type;
    const char* Min;
    const char* Max;
    bool Required;
    // Null when the field stays null.
    std::optional<int64_t> Value;
    // The error expected from the check, or 0 when the value is accepted.
    uint16_t Code;
};

void PrintTo(const TConstraintCase& c, std::ostream* os) {
    *os << c.What;
}

class CursorConstraints : public CursorTest,
                          public ::testing::WithParamInterface<TConstraintCase> {};

// Checks the order of the steps in an append. The constraints are first checked alone, then the
// same record is appended while another process holds the write lock: a bad record must fail with
// its own error, and a good one must get as far as the lock and time out there. Once the lock is
// free, the append is tried again for its real outcome.
TEST_P(CursorConstraints, AreCheckedBeforeAnyLockIsTaken) {
    const TConstraintCase& c = GetParam();
    TCreateTableRequest r;
    FieldDescriptor f = NumberedField(2, "Value", c.Type);
    f.SetMinValue(c.Min);
    f.SetMaxValue(c.Max);
    f.SetRequired(c.Required);
    r.Fields = {NumberedField(1, "Other", ftInteger), f};
    r.AllowNoPrimary = true;
    CreateThroughCursor("Checked", r);
    auto cursor = OpenCursor("Checked");
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->InitRecord(record);
    if (c.Value) {
        uint8_t v[8] = {};
        // The value is written at the width of its field's type. As a small integer, -6 becomes
        // the bytes FA FF and the other six stay zero; storing it as 64 bits would also give the
        // right low bytes, but not show a mix-up of types.
        if (c.Type == ftLargeInt)
            StoreLE<int64_t>(v, *c.Value);
        else if (c.Type == ftSmallInt)
            StoreLE<int16_t>(v, int16_t(*c.Value));
        else
            StoreLE<int32_t>(v, int32_t(*c.Value));
        cursor->PutFieldValue(2, record, false, false, std::span<const uint8_t>(v));
    }
    EXPECT_EQ(ErrorCodeOf([&] { cursor->CheckConstraints(record); }), c.Code);
    // Another process holds the table's write lock: a failing check never waits for it.
    const std::string path = folder.Path();
    // The body runs in the other process, with a session of its own. The lock is taken before
    // hold() is called, because the test goes on as soon as the peer is ready and expects the lock
    // to be in place.
    TPeerProcess peer([&](const TPeerProcess::THold& hold) {
        TDataSession s{false};
        TDataCursor holder(s.OpenDataDirectory("Notes", path));
        holder.SetTableName("Checked");
        holder.Open();
        holder.LockTableForWrite();
        hold();
    });
    ASSERT_TRUE(peer.Ready());
    const uint16_t code = ErrorCodeOf([&] { cursor->AppendRecord(record, false); });
    // Both outcomes are told apart by the code alone. The value 9 against a minimum of 10 gives
    // the minimum error although the lock is held; the value 10 passes the check and ends in the
    // lock timeout.
    EXPECT_EQ(code, c.Code != 0 ? c.Code : OSTRIM_LOCKTIMEOUT);
    ASSERT_TRUE(peer.Release());
    if (c.Code != 0) {
        const auto e = CatchEngineError([&] { cursor->AppendRecord(record, false); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->FieldName(), "Value");
        EXPECT_EQ(cursor->GetPhysicalRecordCount(), 0);
    } else {
        cursor->AppendRecord(record, false);
        // One record, not two: this also shows that the append that timed out above stored
        // nothing.
        EXPECT_EQ(cursor->GetLiveRecordCount(), 1);
    }
}

// A null integer is compared as 0. With a minimum of 10 it is refused, as 0 is below 10; with
// bounds of 0 and 5 it passes. A required field refuses null but takes a stored 0. The What texts
// become test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CursorConstraints,
    ::testing::Values(
        TConstraintCase{"RequiredNull", ftInteger, "", "", true, std::nullopt, OSTRIM_REQDERR},
        TConstraintCase{"RequiredSet", ftInteger, "", "", true, 0, 0},
        TConstraintCase{"NullBelowMinimumOfTen", ftInteger, "10", "", false, std::nullopt,
                        OSTRIM_MINVALERR},
        TConstraintCase{"NullWithinZeroMinimum", ftInteger, "0", "5", false, std::nullopt, 0},
        TConstraintCase{"BelowMinimum", ftInteger, "10", "20", false, 9, OSTRIM_MINVALERR},
        TConstraintCase{"AtMinimum", ftInteger, "10", "20", false, 10, 0},
        TConstraintCase{"AtMaximum", ftInteger, "10", "20", false, 20, 0},
        TConstraintCase{"AboveMaximum", ftInteger, "10", "20", false, 21, OSTRIM_MAXVALERR},
        TConstraintCase{"SmallIntNegative", ftSmallInt, "-5", "", false, -6, OSTRIM_MINVALERR},
        TConstraintCase{"LargeIntBeyond32Bits", ftLargeInt, "", "5000000000", false, 5000000000LL,
                        0},
        TConstraintCase{"LargeIntAboveItsMaximum", ftLargeInt, "", "5000000000", false,
                        5000000001LL, OSTRIM_MAXVALERR}),
    [](const ::testing::TestParamInfo<TConstraintCase>& info) { return info.param.What; });

TEST_F(CursorEditing, StringDateAndBcdBoundsCompareByTheirType) {
    TCreateTableRequest r;
    FieldDescriptor s = NumberedField(1, "Name", ftString, 10);
    s.SetMinValue("b");
    s.SetMaxValue("m");
    FieldDescriptor d = NumberedField(2, "Day", ftDate);
    d.SetMinValue("2020-01-01");
    FieldDescriptor m = NumberedField(3, "Price", ftBCD);
    m.SetDecimals(2);
    m.SetMaxValue("10.5");
    r.Fields = {s, d, m};
    r.AllowNoPrimary = true;
    CreateThroughCursor("Bounds", r);
    auto c = OpenCursor("Bounds");
    std::vector<uint8_t> rec(c->GetRecordSize(), 0);
    const auto put = [&](int p, std::span<const uint8_t> v) {
        c->PutFieldValue(p, rec, false, false, v);
    };
    c->InitRecord(rec);
    // A null string compares as empty, below "b".
    EXPECT_EQ(ErrorCodeOf([&] { c->CheckConstraints(rec); }), OSTRIM_MINVALERR);
    // The date is still null and below its own minimum at this point, yet the expected error is
    // the maximum one. The fields are therefore checked in order and the first violation is
    // reported. Only when "cat" puts the name between "b" and "m" does the date's error come
    // through.
    put(1, Bytes("zed"));
    EXPECT_EQ(ErrorCodeOf([&] { c->CheckConstraints(rec); }), OSTRIM_MAXVALERR);
    put(1, Bytes("cat"));
    // The null date is day zero, before 2020.
    EXPECT_EQ(ErrorCodeOf([&] { c->CheckConstraints(rec); }), OSTRIM_MINVALERR);
    uint8_t day[4];
    int32_t n = 0;
    ASSERT_TRUE(TryEncodeDate(2021, 6, 1, n));
    StoreLE<int32_t>(day, n);
    put(2, day);
    EXPECT_EQ(ErrorCodeOf([&] { c->CheckConstraints(rec); }), 0);
    TBcd price{};
    // The amount is an integer with four implied decimals, so 105100 is 10.51 and lies above the
    // bound of 10.5. The 105000 used next is 10.50, equal to the bound, and is accepted.
    CurrencyToBcd(2, price, 105100);  // 10.51
    put(3, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&price), sizeof price));
    EXPECT_EQ(ErrorCodeOf([&] { c->CheckConstraints(rec); }), OSTRIM_MAXVALERR);
    CurrencyToBcd(2, price, 105000);
    put(3, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&price), sizeof price));
    EXPECT_EQ(ErrorCodeOf([&] { c->CheckConstraints(rec); }), 0);
}

// ---- insert, modify, cancel and delete against the model -------------------------------------

TEST_F(CursorEditing, RandomEditsKeepIndexesChainAndCountsInStep) {
    // The seed is fixed, so each run makes the same edits and a failing step number can be
    // reproduced.
    std::mt19937 random(20);
    std::vector<std::string> titles;
    // Counts up only, also when a title is deleted or replaced. No title is ever used twice, so
    // the unique primary index has no reason to refuse any of these edits.
    int next = 0;
    for (int step = 0; step < 160; ++step) {
        SCOPED_TRACE(step);
        // Of the ten values, 0 to 3 insert, 4 to 6 modify, 7 cancels and 8 and 9 delete. With no
        // titles left, the step is an insert whatever was drawn, which also keeps the modulo by
        // titles.size() below from dividing by zero.
        const int what = int(random() % 10);
        if (titles.empty() || what < 4) {
            const std::string title = "t" + std::to_string(next++);
            // Asked before the insert, as the insert itself takes that number and moves the table
            // on to the next one.
            const int32_t freeBefore = cursor->GetTable()->GetFreeRecordNumber();
            const int32_t n = Insert(title, int32_t(random() % 7));
            // A deleted record's number is used again first.
            EXPECT_EQ(n, freeBefore);
            titles.push_back(title);
        } else {
            const size_t i = random() % titles.size();
            GoTo(*cursor, titles[i]);
            std::vector<uint8_t> r = Current(*cursor, true);
            const int32_t id = UniqueIdOf(r);
            if (what < 7) {
                const int32_t count = int32_t(random() % 7);
                uint8_t v[4];
                StoreLE<int32_t>(v, count);
                cursor->PutFieldValue(2, r, false, false, std::span<const uint8_t>(v));
                std::string title = titles[i];
                // One modify in three also gets a new title, so that some edits move a key in the
                // primary index while the others leave it alone and touch "ByCount" at most.
                if (what == 6) {
                    title = "t" + std::to_string(next++);
                    cursor->PutFieldValue(1, r, false, false, Bytes(title));
                    titles[i] = title;
                }
                cursor->ModifyRecord(r, true, true);
                model[id] = {title, count};
                EXPECT_EQ(NoteOf(*cursor, Current(*cursor)), model[id]);
            } else if (what == 7) {
                cursor->CancelRecord();
                EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
            } else {
                cursor->DeleteRecord(r, true);
                model.erase(id);
                titles.erase(titles.begin() + std::ptrdiff_t(i));
            }
        }
        // Holds after every branch: a post, a cancel and a delete must each give up the lock that
        // Current took.
        EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
        ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
        ASSERT_EQ(cursor->GetRecordCount(), int32_t(model.size()));
    }
    // The files say the same to a cursor that reads them afresh.
    cursor.reset();
    cursor = OpenCursor("Notes");
    ExpectMatchesModel();
}

TEST_F(CursorEditing, InsertGivesTheNextUniqueIdAndStandsOnTheNewRecord) {
    Insert("b", 2);
    cursor->SetIndexName("ByCount");
    // "a" is stored after "b" but has the lower count, so in "ByCount" it comes first. Position 1
    // and "b" as the next record show that the cursor stands by the selected index and not by the
    // order of storing. The id is 2, as "b" took 1.
    std::vector<uint8_t> r = NoteRecord(*cursor, "a", 1);
    cursor->AppendRecord(r, true);
    EXPECT_EQ(UniqueIdOf(r), 2);
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 2);
    EXPECT_EQ(NoteOf(*cursor, Current(*cursor)).Title, "a");
    EXPECT_EQ(cursor->GetRecordNumber(), 1);
    EXPECT_EQ(cursor->GetIndexNumber(), 1);
    std::vector<uint8_t> next(cursor->GetRecordSize());
    EXPECT_EQ(cursor->GetNextRecord(next), 0);
    EXPECT_EQ(NoteOf(*cursor, next).Title, "b");
}

TEST_F(CursorEditing, ADuplicateKeyChangesNothing) {
    Insert("a", 1);
    Insert("b", 2);
    std::vector<uint8_t> dup = NoteRecord(*cursor, "a", 9);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->AppendRecord(dup, true); }), OSTRIM_KEYVIOL);
    GoTo(*cursor, "b");
    std::vector<uint8_t> r = Current(*cursor, true);
    cursor->PutFieldValue(1, r, false, false, Bytes("a"));
    const auto e = CatchEngineError([&] { cursor->ModifyRecord(r, true, true); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
    cursor->CancelRecord();
    EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
    // The refused append must not use up an id. The two inserts took 1 and 2, so the last value is
    // still 2.
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 2);
    ExpectMatchesModel();
}

// Two unique indexes: the primary one on Title and "ByCount". Whichever key (or both) is
// taken, the edit is refused naming the first index in slot order that holds it, and no
// index, record or counter changes.
TEST_F(CursorEditing, EitherOfTwoUniqueKeysTakenChangesNothing) {
    TCreateTableRequest req = EditRequest();
    req.Indexes[1].Unique = true;
    CreateThroughCursor("Uniques", req);
    cursor = OpenCursor("Uniques");
    Insert("a", 1);
    Insert("b", 2);
    // "b" locked for editing, given the title and count.
    const auto modifyB = [&](const char* title, int32_t count) {
        // Every call finds and locks "b" afresh, since each refused modify is followed by a
        // cancel. An empty result means that the modify went through.
        GoTo(*cursor, "b");
        std::vector<uint8_t> r = Current(*cursor, true);
        const std::vector<uint8_t> note = NoteRecord(*cursor, title, count);
        // Only the bytes after the record header are replaced. The header must stay as it was read
        // under the lock: with the one from the fresh record, "b" would lose its unique id.
        std::copy(note.begin() + kRecordHeaderSize, note.end(), r.begin() + kRecordHeaderSize);
        return CatchEngineError([&] { cursor->ModifyRecord(r, true, true); });
    };
    struct TCase {
        const char* Title;
        int32_t Count;
        const char* Index;  // the index the refusal names
    };
    // The first case takes only the title, the second only the count and the third both. In the
    // third the primary index is named, because its slot comes before that of "ByCount".
    const TCase cases[] = {{"a", 7, ""}, {"z", 1, "ByCount"}, {"a", 1, ""}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Title) + "=" + std::to_string(c.Count));
        std::vector<uint8_t> fresh = NoteRecord(*cursor, c.Title, c.Count);
        auto e = CatchEngineError([&] { cursor->AppendRecord(fresh, true); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
        EXPECT_EQ(e->IndexName(), c.Index);
        ExpectMatchesModel();

        e = modifyB(c.Title, c.Count);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
        EXPECT_EQ(e->IndexName(), c.Index);
        cursor->CancelRecord();
        EXPECT_EQ(cursor->GetLastAutoIncValue(), 2);
        ExpectMatchesModel();
    }
    // Both keys changed and free: both indexes follow.
    EXPECT_FALSE(modifyB("c", 3));
    // "b" was the second insert into this new table, so its id is 2, and the modify keeps it.
    model[2] = {"c", 3};
    ExpectMatchesModel();
}

TEST_F(CursorEditing, EditsAfterAnIndexIsRedefinedKeyByTheNewDefinition) {
    // The shared cursor has to be closed before the exclusive one is opened. The assignment alone
    // would open the new cursor first and close the old one after it.
    cursor.reset();
    cursor = OpenCursor("Notes", true);
    Insert("a", 1);
    Insert("b", 2);
    cursor->DeleteIndex("ByCount", true);
    // Another key in the same slot under the same name: Title and Count.
    cursor->AddIndex(IndexOver("ByCount", {1, 2}));
    // An insert, a modify and a delete each follow the redefinition, so each kind of edit has to
    // use the new key. A cursor that still built keys of Count alone would leave entries that
    // StateOf, which builds them from the current definition, does not expect.
    Insert("c", 3);
    GoTo(*cursor, "a");
    std::vector<uint8_t> r = Current(*cursor, true);
    cursor->PutFieldValue(1, r, false, false, Bytes("d"));
    cursor->ModifyRecord(r, true, true);
    model[1] = {"d", 1};
    GoTo(*cursor, "b");
    cursor->DeleteRecord(Current(*cursor), true);
    model.erase(2);
    // Closed, the exclusive cursor writes what it cached and lets others in.
    cursor.reset();
    cursor = OpenCursor("Notes");
    ExpectMatchesModel();
}

TEST_F(CursorEditing, SuppressedAutoIncKeepsSuppliedIdsAndRefusesTakenOnes) {
    TCreateTableRequest req = EditRequest();
    req.Fields.push_back(NumberedField(3, "Id", ftInteger, 0, fstAutoInc));
    CreateThroughCursor("Ids", req);
    cursor = OpenCursor("Ids");
    Insert("a", 1);
    Insert("b", 2);
    cursor->SetSuppressAutoInc(true);
    ASSERT_TRUE(cursor->IsSuppressAutoInc());
    std::vector<uint8_t> r = NoteRecord(*cursor, "c", 3);
    // The id is written straight into the record header. The title "c" is free, so the violation
    // that follows can come only from id 2, which "b" already has.
    StoreLE<int32_t>(r.data() + 5, 2);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->AppendRecord(r, false); }), OSTRIM_KEYVIOL);
    StoreLE<int32_t>(r.data() + 5, 50);
    cursor->AppendRecord(r, false);
    model[50] = {"c", 3};
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 50);
    // A modify keeps the id it is given, and the last value follows it up.
    GoTo(*cursor, "a");
    std::vector<uint8_t> a = Current(*cursor, true);
    StoreLE<int32_t>(a.data() + 5, 60);
    cursor->ModifyRecord(a, true, true);
    // The modify gave the record another id, so its note moves from key 1 to key 60 in the model;
    // it is still one record.
    model[60] = model[1];
    model.erase(1);
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 60);
    ExpectMatchesModel();
}

TEST_F(CursorEditing, ModifyWithUnlockButNoLockWritesThenRaises10242) {
    Insert("a", 1);
    GoTo(*cursor, "a");
    std::vector<uint8_t> r = Current(*cursor);  // no edit lock
    uint8_t v[4];
    StoreLE<int32_t>(v, 5);
    cursor->PutFieldValue(2, r, false, false, std::span<const uint8_t>(v));
    EXPECT_EQ(ErrorCodeOf([&] { cursor->ModifyRecord(r, true, true); }), OSTRIM_UNLOCKFAILED);
    // The unlock error is raised after the record has been written, so the model takes the new
    // count although the call threw.
    model[UniqueIdOf(r)].Count = 5;
    ExpectMatchesModel();
    // Nothing stays locked: the table write lock went too.
    EXPECT_FALSE(cursor->GetTable()->IsWriteLocked());
}

TEST_F(CursorEditing, DeletingTheRecordThisCursorHoldsLockedReusesTheLock) {
    Insert("a", 1);
    Insert("b", 2);
    GoTo(*cursor, "a");
    // The record is locked by this very cursor. The delete has to recognise its own lock: taking a
    // second one, or treating it as somebody else's, would refuse the edit.
    std::vector<uint8_t> r = Current(*cursor, true);
    ASSERT_NE(cursor->GetLockedRecordNumber(), 0);
    cursor->DeleteRecord(r, true);
    model.erase(UniqueIdOf(r));
    EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
    EXPECT_FALSE(cursor->GetTable()->IsRecordEdited(1));
    // After the delete the cursor stands on the record that followed the deleted one in the
    // primary index.
    EXPECT_EQ(NoteOf(*cursor, Current(*cursor)).Title, "b");
    ExpectMatchesModel();
}

TEST_F(CursorEditing, EditsOnAReadOnlyCursorAreRefused) {
    Insert("a", 1);
    auto ro = NewCursor("Notes");
    ro->SetReadOnly(true);
    ro->Open();
    std::vector<uint8_t> r = NoteRecord(*ro, "z", 1);
    EXPECT_EQ(ErrorCodeOf([&] { ro->AppendRecord(r, false); }), OSTRIM_OSEACCES);
    std::vector<uint8_t> a(ro->GetRecordSize());
    // Reading still works on this cursor, and it supplies a real stored record, so the two
    // refusals below are due to the cursor being read-only and not to a bad buffer.
    ASSERT_EQ(ro->GetNextRecord(a), 0);
    EXPECT_EQ(ErrorCodeOf([&] { ro->ModifyRecord(a, false, false); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { ro->DeleteRecord(a, false); }), OSTRIM_OSEACCES);
}

TEST_F(CursorEditing, BlobValuesAreSavedAtPostAndFreedByDelete) {
    TCreateTableRequest req = testkit::NotesRequest(true);
    CreateThroughCursor("Memos", req);
    auto c = OpenCursor("Memos");
    // The blocks the BLOB file holds; through a server, as the files hold them beside it.
    const auto blocksNow = [&] {
        if (!Remote()) return c->GetBlobFileValue();
        const auto local = OpenLocalCursor("Memos");
        const TReadResult ignored = local->GetTable()->BeginRead();
        (void)ignored;
        local->GetTable()->EndRead();
        return local->GetBlobFileValue();
    };
    std::vector<uint8_t> r(c->GetRecordSize(), 0);
    c->InitRecord(r);
    int32_t size = 0;
    // The order matters: the value is opened for writing, filled, and still open when the record
    // is appended, because the post is what saves it. Freeing it before the append would leave
    // nothing to save.
    ASSERT_EQ(c->OpenBlob(3, r, TBlobOpenMode::Write, false, false, size), 0);
    const std::string text(3000, 'x');
    ASSERT_EQ(c->PutBlob(3, r, 0, Bytes(text), int32_t(text.size())), 0);
    c->AppendRecord(r, true);
    EXPECT_EQ(c->GetOpenBlobCount(), 1u);  // the caller's value stays open
    ASSERT_EQ(c->FreeBlob(3, r), 0);
    // Taken once the first value is stored, as the mark for the end of the test. If the delete
    // lost the blocks of the chain, storing the second value would make the file grow beyond this
    // count.
    const int32_t blocks = blocksNow();
    EXPECT_GT(blocks, 1);
    std::vector<uint8_t> stored = Current(*c);
    ASSERT_EQ(c->OpenBlob(3, stored, TBlobOpenMode::Read, false, false, size), 0);
    EXPECT_EQ(size, 3000);
    ASSERT_EQ(c->FreeBlob(3, stored), 0);
    c->DeleteRecord(stored, true);
    EXPECT_EQ(c->GetOpenBlobCount(), 0u);
    // The chain's blocks went to the free list: a new value of the same length takes them.
    std::vector<uint8_t> again(c->GetRecordSize(), 0);
    c->InitRecord(again);
    ASSERT_EQ(c->OpenBlob(3, again, TBlobOpenMode::Write, false, false, size), 0);
    ASSERT_EQ(c->PutBlob(3, again, 0, Bytes(text), int32_t(text.size())), 0);
    c->AppendRecord(again, true);
    ASSERT_EQ(c->FreeBlob(3, again), 0);
    EXPECT_EQ(blocksNow(), blocks);
}

// ---- failures at every write and sync --------------------------------------------------------

// Insert takes a deleted record's place; Append finds none free and grows the data file.
// BatchAppend appends many records through an exclusive cursor, whose words go into "Sys
// Text" (over the titles) gathered, several batches of them, and then writes. RunAppend
// appends a run of records as one edit, its keys sorted into the indexes.
enum class TEdit { Insert, Append, Modify, Delete, BatchAppend, RunAppend };

// One edit and the kind of file call that is made to fail during it. The crash tests use the same
// type, but their run reads only Edit.
struct TFaultCase {
    TEdit Edit;
    TFileOperation Operation;
};

void PrintTo(const TFaultCase& c, std::ostream* os) {
    *os << int(c.Edit) << "/" << int(c.Operation);
}

class CursorEditFaults : public CursorEditing, public ::testing::WithParamInterface<TFaultCase> {
  protected:
    void SetUp() override {
        // A cache of a few pages: the batch's own inserts read and write pages, and fail
        // or crash there too.
        if (Batched()) session.SetPageCacheBytes(6 * 4096);
        CursorEditing::SetUp();
        // Edits have to reach the files and be synced as they are made. Kept in buffers, they
        // would leave few write or sync calls to fail at.
        session.SetForceBufferFlush(true);
        // Enough records for the indexes to have node pages, so that an edit changes
        // several pages of several files.
        for (int i = 0; i < 300; ++i) Insert("n" + std::to_string(i), i % 13);
        // Kept before any record is deleted. Run starts each batch of appends from it, and for
        // those no deletes follow.
        base = model;
        if (GetParam().Edit == TEdit::Append || GetParam().Edit == TEdit::RunAppend ||
            Batched())
            return;
        // Deletes n0, n7 and so on to n294, 43 records, which leaves free places for the insert
        // case. The records that Modify and Delete use stay: 100 and 101 leave remainders of 2 and
        // 3 when divided by 7.
        for (int i = 0; i < 300; i += 7) {
            GoTo(*cursor, "n" + std::to_string(i));
            std::vector<uint8_t> r = Current(*cursor);
            cursor->DeleteRecord(r, false);
            model.erase(UniqueIdOf(r));
        }
    }
    // The cursor a run edits through: exclusive for the batched appends.
    bool Batched() const { return GetParam().Edit == TEdit::BatchAppend; }
    TCreateTableRequest NotesRequest() const override {
        TCreateTableRequest r = EditRequest();
        // The text index has a slot of its own and is not counted in SecondaryCount, which stays
        // at 1.
        if (Batched()) r.Indexes[kTextIndexSlot] = IndexOver("", {1});
        return r;
    }
    // Makes the one edit under test and lets its error through to the caller. Apart from the
    // batched appends, it never changes the model: the tests compare the table with the model only
    // after a failed run, when the table must be as it was before. The files must be put back
    // before it is called again, as its titles are unique keys.
    void Run() {
        switch (GetParam().Edit) {
            case TEdit::BatchAppend: {
                // The files are put back to the state of the fixture before each run, so the model
                // has to go back too. Insert then adds each record whose append returned, and the
                // failed run is compared with exactly those.
                model = base;
                // A batch every few records: some go in at an append, the rest at the flush.
                cursor->SetWordBatchBytes(10 * (kTextKeySize + 4));
                for (int i = 0; i < 24; ++i)
                    Insert("b" + std::to_string(i) + " w" + std::to_string(i % 3), i);
                cursor->FlushBuffers(true, false, true, true, true);
                break;
            }
            case TEdit::RunAppend: {
                constexpr int32_t kRun = 20;
                std::vector<uint8_t> records;
                // The 20 records are laid end to end in one buffer, as AppendRecordRun takes them.
                // Their counts of 90 to 93 lie above the fixture's 0 to 12. The model is left
                // alone, because a failure anywhere must undo the whole run and not just the
                // record it hit.
                for (int32_t i = 0; i < kRun; ++i) {
                    const std::vector<uint8_t> r =
                        NoteRecord(*cursor, "r" + std::to_string(i), 90 + i % 4);
                    records.insert(records.end(), r.begin(), r.end());
                }
                int32_t appended = 0;
                cursor->AppendRecordRun(records, kRun, appended);
                break;
            }
            case TEdit::Insert:
            case TEdit::Append: {
                std::vector<uint8_t> r = NoteRecord(*cursor, "new", 99);
                cursor->AppendRecord(r, true);
                break;
            }
            case TEdit::Modify: {
                // Changes both the title and the count, so that the data record and a key in each
                // index have to be written, and a failure can fall between any of them.
                GoTo(*cursor, "n100");
                std::vector<uint8_t> r = Current(*cursor, true);
                cursor->PutFieldValue(1, r, false, false, Bytes("changed"));
                uint8_t v[4];
                StoreLE<int32_t>(v, 77);
                cursor->PutFieldValue(2, r, false, false, std::span<const uint8_t>(v));
                try {
                    cursor->ModifyRecord(r, true, true);
                } catch (...) {
                    // A failed post is cancelled before the error goes on, since the caller
                    // expects no locked record after a failed run. Without this the edit would
                    // still be open when the table is compared.
                    cursor->CancelRecord();
                    throw;
                }
                break;
            }
            case TEdit::Delete: {
                // Read without a lock, unlike in Modify, so the delete has to take the record lock
                // itself and give it up again when it fails.
                GoTo(*cursor, "n101");
                std::vector<uint8_t> r = Current(*cursor);
                cursor->DeleteRecord(r, true);
                break;
            }
        }
    }
};

TEST_P(CursorEditFaults, AFailureAtAnyCallLeavesTheTableAsItWas) {
    const TFileOperation operation = GetParam().Operation;
    // Declared before the scoped object that installs it, so it is destroyed after the layer has
    // been taken out again.
    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer scoped(faults);
    // Counted on a copy of the edit that is then taken back by hand is not possible; count
    // on a first run that fails at a call far away instead: it succeeds, and the calls
    // it made are the points to fail at. The state is put back by reopening on saved files.
    const std::string dat = FileOf("Notes", ".DAT"), idx = FileOf("Notes", ".IDX");
    // The cursor is closed before the files are read, so that the saved bytes are complete. It is
    // then opened again with the fault layer in place.
    cursor.reset();
    const std::string datBytes = testkit::ReadWholeFile(dat),
                      idxBytes = testkit::ReadWholeFile(idx);
    cursor = OpenCursor("Notes", Batched());
    faults.Arm(operation, 1 << 30, EIO);
    Run();
    const int calls = faults.Calls(operation);
    faults.Disarm(operation);
    ASSERT_GT(calls, 1);
    const TModel before = model;
    int failed = 0;
    // Each round fails call number k of the same edit on the same starting files. The cursor is
    // closed before the files are overwritten, and the fault is armed only after it is open again.
    // Calls made while opening are then not counted, and k means the same call as in the counting
    // run.
    for (int k = 1; k <= calls; ++k) {
        SCOPED_TRACE(k);
        cursor.reset();
        testkit::WriteWholeFile(dat, datBytes);
        testkit::WriteWholeFile(idx, idxBytes);
        cursor = OpenCursor("Notes", Batched());
        faults.Arm(operation, k, EIO);
        const auto e = CatchEngineError([&] { Run(); });
        faults.Disarm(operation);
        // A run may still succeed with a call armed, and then the table holds the finished edit
        // and there is nothing to compare. The count of failed runs makes sure that the loop did
        // not skip every round this way.
        if (!e) continue;
        ++failed;
        EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
        EXPECT_FALSE(cursor->GetTable()->IsWriteLocked());
        // An exclusive cursor's files are behind its buffers until it writes them (its
        // close, with the words still gathered): only then do they agree with the headers.
        if (!Batched()) {
            ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
        }
        // And on disk, where the files agree with their headers.
        cursor.reset();
        cursor = OpenCursor("Notes");
        ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
        // The verification below opens the table exclusively, so this shared cursor has to be gone
        // first.
        cursor.reset();
        EXPECT_TRUE(NewCursor("Notes", true)->VerifyOrRepairTable(false, false, false));
    }
    EXPECT_GT(failed, 0);
    // The batched runs rewrote the model on the way, so it is put back here.
    model = before;
}

INSTANTIATE_TEST_SUITE_P(Calls, CursorEditFaults,
                         ::testing::Values(TFaultCase{TEdit::Insert, TFileOperation::Write},
                                           TFaultCase{TEdit::Insert, TFileOperation::Sync},
                                           TFaultCase{TEdit::Append, TFileOperation::Write},
                                           TFaultCase{TEdit::Append, TFileOperation::Sync},
                                           TFaultCase{TEdit::Modify, TFileOperation::Write},
                                           TFaultCase{TEdit::Modify, TFileOperation::Sync},
                                           TFaultCase{TEdit::Delete, TFileOperation::Write},
                                           TFaultCase{TEdit::Delete, TFileOperation::Sync},
                                           TFaultCase{TEdit::BatchAppend, TFileOperation::Write},
                                           TFaultCase{TEdit::BatchAppend, TFileOperation::Sync},
                                           TFaultCase{TEdit::BatchAppend, TFileOperation::Read},
                                           TFaultCase{TEdit::RunAppend, TFileOperation::Write},
                                           TFaultCase{TEdit::RunAppend, TFileOperation::Sync}),
                         [](const ::testing::TestParamInfo<TFaultCase>& info) {
                             // The test name joins edit and operation, as in "BatchAppendRead".
                             // Names must differ within the suite, so a new edit needs its own
                             // branch here; the last one takes whatever is left.
                             const char* edit = info.param.Edit == TEdit::Insert   ? "Insert"
                                                : info.param.Edit == TEdit::Append ? "Append"
                                                : info.param.Edit == TEdit::Modify ? "Modify"
                                                : info.param.Edit == TEdit::Delete ? "Delete"
                                                : info.param.Edit == TEdit::RunAppend
                                                    ? "RunAppend"
                                                    : "BatchAppend";
                             const TFileOperation op = info.param.Operation;
                             return std::string(edit) + (op == TFileOperation::Write  ? "Write"
                                                         : op == TFileOperation::Sync ? "Sync"
                                                                                      : "Read");
                         });

// ---- crashes at every write --------------------------------------------------------------------

class CursorEditCrashes : public CursorEditFaults {};

// Unlike a failed call, a crash gives the edit no chance to undo itself, so the test asks for
// less: the record being edited may be in its old or new state or gone, and an index may need
// repair, but all other earlier records must be there unchanged.
TEST_P(CursorEditCrashes, TheTableOpensWithEveryFlushedRecordIntact) {
    const std::string dat = FileOf("Notes", ".DAT"), idx = FileOf("Notes", ".IDX");
    cursor.reset();
    const std::string datBytes = testkit::ReadWholeFile(dat),
                      idxBytes = testkit::ReadWholeFile(idx);
    const TModel before = model;
    std::vector<std::string> needRepair;
    // The first function makes the edit and the second looks at what the crash left. The first
    // puts the files back itself, as it runs again for each crash point. Errors from the edit and
    // from the close are swallowed there, because calls may fail once the crash point is reached.
    const int points = testkit::ForEachCrashPoint(
        [&](testkit::TDyingFileLayer&) {
            testkit::WriteWholeFile(dat, datBytes);
            testkit::WriteWholeFile(idx, idxBytes);
            cursor = OpenCursor("Notes", Batched());
            (void)CatchEngineError([&] { Run(); });
            (void)CatchEngineError([&] { cursor.reset(); });
            cursor.reset();
        },
        [&](testkit::TCrashKind kind, int k) {
            SCOPED_TRACE(std::string(testkit::CrashKindName(kind)) + " after write " +
                         std::to_string(k));
            // An exclusive cursor writes its buffers in no order its headers follow: its
            // table may need the repair to open at all.
            if (!Batched()) {
                // For the single edits this open must work without a repair, whatever the crash
                // point. Only the problems that StateOf finds afterwards are collected instead of
                // failing the test.
                cursor = OpenCursor("Notes");
                const TTableState state = StateOf(*cursor);
                // Every record that was there before the edit is there, but the one it
                // changed.
                for (const auto& [id, note] : before) {
                    const auto it = state.Live.find(id);
                    // These are the two records that Modify and Delete work on. They are left out
                    // for the other edits as well, which costs little and keeps the check the same
                    // for all cases.
                    const bool touched = note.Title == "n100" || note.Title == "n101";
                    if (!touched) {
                        ASSERT_NE(it, state.Live.end()) << id;
                        EXPECT_EQ(it->second, note);
                    }
                }
                if (!state.Problem.empty())
                    needRepair.push_back(std::string(testkit::CrashKindName(kind)) + " @" +
                                         std::to_string(k) + ": " + state.Problem);
                cursor.reset();
            }
            // Whatever the crash left, a plain repair makes the table whole with those
            // records: also a node entry that no longer starts its child while every key is
            // still found, which its check of each tree's shape sees.
            (void)NewCursor("Notes", true)->VerifyOrRepairTable(false, false, false);
            cursor = OpenCursor("Notes");
            // After the repair no problem is tolerated: the indexes, chain, live count and header
            // must all agree again.
            const TTableState repaired = StateOf(*cursor);
            EXPECT_EQ(repaired.Problem, "");
            for (const auto& [id, note] : before) {
                if (note.Title == "n100" || note.Title == "n101") continue;
                const auto it = repaired.Live.find(id);
                ASSERT_NE(it, repaired.Live.end()) << id;
                EXPECT_EQ(it->second, note);
            }
            cursor.reset();
            // The records the crash left have every word: the repaired table verifies.
            if (Batched()) {
                EXPECT_TRUE(NewCursor("Notes", true)->VerifyOrRepairTable(false, false, false));
            }
        });
    EXPECT_GT(points, 2);
    // A crash between the data file's write and the index file's leaves the index to be
    // repaired: listed, not failed.
    for (const std::string& point : needRepair) RecordProperty("NeedsRepair", point);
    model = before;
    cursor = OpenCursor("Notes");
}

INSTANTIATE_TEST_SUITE_P(Edits, CursorEditCrashes,
                         ::testing::Values(TFaultCase{TEdit::Insert, TFileOperation::Write},
                                           TFaultCase{TEdit::Modify, TFileOperation::Write},
                                           TFaultCase{TEdit::Delete, TFileOperation::Write},
                                           TFaultCase{TEdit::BatchAppend, TFileOperation::Write}),
                         [](const ::testing::TestParamInfo<TFaultCase>& info) {
                             return info.param.Edit == TEdit::Insert   ? "Insert"
                                    : info.param.Edit == TEdit::Modify ? "Modify"
                                    : info.param.Edit == TEdit::Delete ? "Delete"
                                                                       : "BatchAppend";
                         });

// ---- two cursors, two processes ----------------------------------------------------------------

TEST_F(CursorEditing, TwoCursorsPessimisticSecondEditStartIsInUse) {
    Insert("a", 1);
    other = OpenCursor("Notes");
    GoTo(*cursor, "a");
    GoTo(*other, "a");
    // Under this protocol the lock is taken when the edit starts. The second cursor is therefore
    // refused at its own edit start, before it has changed anything, and its delete is refused as
    // well because that needs the same record lock. A plain read still works.
    std::vector<uint8_t> mine = Current(*cursor, true);
    std::vector<uint8_t> theirs(other->GetRecordSize());
    EXPECT_EQ(ErrorCodeOf([&] { other->GetCurrentRecord(theirs, true); }), OSTRIM_RECLOCKFAILED);
    theirs = Current(*other);
    EXPECT_EQ(ErrorCodeOf([&] { other->DeleteRecord(theirs, true); }), OSTRIM_RECLOCKFAILED);
    cursor->CancelRecord();
    // The buffer read before the cancel is used again. The record has not changed since, so the
    // delete accepts it.
    other->DeleteRecord(theirs, true);
    model.clear();
    ExpectMatchesModel();
}

TEST_F(CursorEditing, OptimisticChangedByOthersIsStickyUntilCancel) {
    // With this protocol both cursors can start editing the same record, and a conflict shows only
    // at the post. The first post wins. The second is refused because the stored record is no
    // longer the one it had read.
    session.SetLockProtocol(lpOptimistic);
    Insert("a", 1);
    other = OpenCursor("Notes");
    GoTo(*cursor, "a");
    GoTo(*other, "a");
    std::vector<uint8_t> mine = Current(*cursor, true);
    std::vector<uint8_t> theirs = Current(*other, true);
    uint8_t v[4];
    StoreLE<int32_t>(v, 2);
    other->PutFieldValue(2, theirs, false, false, std::span<const uint8_t>(v));
    other->ModifyRecord(theirs, true, true);
    StoreLE<int32_t>(v, 3);
    cursor->PutFieldValue(2, mine, false, false, std::span<const uint8_t>(v));
    EXPECT_EQ(ErrorCodeOf([&] { cursor->ModifyRecord(mine, true, true); }), OSTRIM_KEYORRECDELETED);
    EXPECT_TRUE(cursor->IsChangedByOthers());
    // Read afresh, but not cancelled: still refused.
    mine = Current(*cursor, true);
    cursor->PutFieldValue(2, mine, false, false, std::span<const uint8_t>(v));
    EXPECT_EQ(ErrorCodeOf([&] { cursor->ModifyRecord(mine, true, true); }), OSTRIM_KEYORRECDELETED);
    cursor->CancelRecord();
    EXPECT_FALSE(cursor->IsChangedByOthers());
    mine = Current(*cursor, true);
    cursor->PutFieldValue(2, mine, false, false, std::span<const uint8_t>(v));
    cursor->ModifyRecord(mine, true, true);
    // The other cursor's count of 2 was stored first and is then replaced, so 3 is the value
    // expected at the end.
    model[UniqueIdOf(mine)].Count = 3;
    ExpectMatchesModel();
    EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
    EXPECT_FALSE(cursor->GetTable()->IsRecordEdited(1));
}

TEST_F(CursorEditing, AnotherProcessHoldingTheRecordLockKeepsEditsOut) {
    Insert("a", 1);
    Insert("b", 2);
    const std::string path = folder.Path();
    TPeerProcess peer([&](const TPeerProcess::THold& hold) {
        TDataSession s{false};
        s.SetFileLockRetry({3, 3});
        TDataCursor c(s.OpenDataDirectory("Notes", path));
        c.SetTableName("Notes");
        c.Open();
        c.SetIndexName("");
        std::vector<uint8_t> key = NoteRecord(c, "a", 0);
        // The peer leaves with _exit, which skips destructors and exit handlers, so that the child
        // does not run clean-up belonging to the test process. The different codes tell a title
        // that was not found from a record that could not be read or locked.
        if (!c.FindKey(false, key.data(), 1, false, 0)) _exit(3);
        std::vector<uint8_t> r(c.GetRecordSize());
        if (c.GetCurrentRecord(r) != 0 || c.GetCurrentRecord(r, true) != 0) _exit(4);
        hold();
    });
    ASSERT_TRUE(peer.Ready());
    GoTo(*cursor, "a");
    std::vector<uint8_t> r(cursor->GetRecordSize());
    EXPECT_EQ(ErrorCodeOf([&] { cursor->GetCurrentRecord(r, true); }), OSTRIM_RECLOCKFAILED);
    r = Current(*cursor);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->DeleteRecord(r, true); }), OSTRIM_RECLOCKFAILED);
    // The other record is free to edit.
    GoTo(*cursor, "b");
    // The lock covers a single record, so "b" can be edited and deleted while the peer still holds
    // "a".
    r = Current(*cursor, true);
    cursor->DeleteRecord(r, true);
    model.erase(UniqueIdOf(r));
    // The peer gives up its lock before the whole table is read and compared.
    ASSERT_TRUE(peer.Release());
    ExpectMatchesModel();
}

TEST_F(CursorEditing, OptimisticPostAfterAnotherProcessChangedTheRecordIs8708) {
    session.SetLockProtocol(lpOptimistic);
    Insert("a", 1);
    GoTo(*cursor, "a");
    // The edit starts before the peer runs, so this reading is out of date by the time of the
    // post.
    std::vector<uint8_t> mine = Current(*cursor, true);
    const std::string path = folder.Path();
    // The hold argument is not used: this peer has nothing to keep locked and runs straight to its
    // end.
    TPeerProcess peer([&](const TPeerProcess::THold&) {
        TDataSession s{false};
        s.SetFileLockRetry({3, 3});
        TDataCursor c(s.OpenDataDirectory("Notes", path));
        c.SetTableName("Notes");
        c.Open();
        c.First();
        std::vector<uint8_t> r(c.GetRecordSize());
        if (c.GetNextRecord(r) != 0 || c.GetCurrentRecord(r, true) != 0) _exit(4);
        uint8_t v[4];
        StoreLE<int32_t>(v, 40);
        c.PutFieldValue(2, r, false, false, std::span<const uint8_t>(v));
        c.ModifyRecord(r, true, false);
        // Closed here, so that the change is in the files before the peer ends.
        c.Close();
    });
    ASSERT_TRUE(peer.Ready());
    // Waiting for the peer to finish fixes the order: its change is stored before the post below
    // is tried.
    ASSERT_TRUE(peer.Release());
    uint8_t v[4];
    StoreLE<int32_t>(v, 41);
    cursor->PutFieldValue(2, mine, false, false, std::span<const uint8_t>(v));
    EXPECT_EQ(ErrorCodeOf([&] { cursor->ModifyRecord(mine, true, true); }), OSTRIM_KEYORRECDELETED);
    // The refused post stores nothing, so the record keeps the peer's 40 and not the 41 from this
    // cursor.
    model[UniqueIdOf(mine)].Count = 40;
    ExpectMatchesModel();
}

}  // namespace
}  // namespace ostrim
