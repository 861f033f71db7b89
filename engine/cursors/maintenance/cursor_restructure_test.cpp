// Restructuring a table: the way each kind of change takes (in place, indexes rebuilt,
// records copied), the mapping of fields by number, every cause of lost data answered
// with continue, stop and stop-asking, the index-file backup, the last auto-increment
// value, progress, and crashes at every step of a rebuild and a copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crash_points.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "file_list.h"
#include "file_test_support.h"
#include "little_endian.h"
#include "path_utils.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::CrashKindName;
using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NumberedField;
using testkit::PathExists;
using testkit::TCrashKind;

// The span points into the caller's characters and copies nothing, so the string must outlive the
// call it is passed to. Here it goes straight into PutFieldValue or PutBlob.
std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A record as the test sees it, whatever the table's layout: fields by name.
struct TCard {
    // Count is optional so that a null field differs from one holding 0. Body makes no such
    // difference: a null BLOB and an empty one both read as an empty string.
    int32_t Id = 0;
    std::string Title;
    std::optional<int32_t> Count;
    std::string Body;
    bool operator==(const TCard&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and prints cards through it when a
// comparison fails.
void PrintTo(const TCard& c, std::ostream* os) {
    *os << "{" << c.Id << " '" << c.Title << "' "
        << (c.Count ? std::to_string(*c.Count) : std::string("null")) << " '" << c.Body << "'}";
}

// "Cards": Id auto-increment (the primary index), Title string(20) (a secondary index),
// Count integer, Body memo; the full-text index over Title and Body.
TCreateTableRequest CardsRequest() {
    TCreateTableRequest r;
    // The first argument is the field number. The index definitions below and the restructuring's
    // field mapping refer to fields by that number, not by name.
    r.Fields = {NumberedField(1, "Id", ftInteger, 0, fstAutoInc),
                NumberedField(2, "Title", ftString, 20), NumberedField(3, "Count", ftInteger),
                NumberedField(4, "Body", ftBlob, 0, fstMemo)};
    r.Indexes[0] = IndexOver("", {1});
    r.Indexes[1] = IndexOver("ByTitle", {2});
    r.SecondaryCount = 1;
    // The full-text index has a slot of its own and is not counted in SecondaryCount, which stays
    // 1.
    r.Indexes[kTextIndexSlot] = IndexOver("", {2, 4});
    r.Description = "Cards";
    return r;
}

// The definition the table has now, as a restructuring starts from it.
TRestructureRequest SameAs(const TCreateTableRequest& c) {
    // What is not copied here, such as StopWords, NoBackup and LastAutoIncValue, keeps the
    // request's own default. A case that changes one member therefore asks for that one change
    // alone.
    TRestructureRequest r;
    r.Locale = c.Locale;
    r.Encrypted = c.Encrypted;
    r.Password = c.Password;
    r.Description = c.Description;
    r.BlobBlockSize = c.BlobBlockSize;
    r.Fields = c.Fields;
    r.SecondaryCount = c.SecondaryCount;
    r.Indexes = c.Indexes;
    r.AllowNoPrimary = c.AllowNoPrimary;
    return r;
}

// The cases fill and check their tables through the local session; the cursor that
// restructures is the one under test (through a server when the program runs one).
class RestructureTest : public CursorTest {
  protected:
    // Each test starts from an empty Cards table whose definition is held in created. Tests that
    // loop over cases clear the folder and repeat these two steps themselves.
    void SetUp() override {
        CursorTest::SetUp();
        created = CardsRequest();
        CreateThroughCursor("Cards", created);
    }

    // The id is not a parameter, because the auto-increment field supplies it on append. Cards
    // added to a fresh table get 1, 2, 3 in order, so expected lists must be numbered that way.
    void AddCard(TDataCursor& c, const std::string& title, std::optional<int32_t> count,
                 const std::string& body = {}) {
        std::vector<uint8_t> r(c.GetRecordSize(), 0);
        c.InitRecord(r);
        c.PutFieldValue(c.GetTableFieldPosition("Title"), r, false, false, Bytes(title));
        // Without a count the field is left as InitRecord made it, and ReadCards then reports it
        // as null.
        if (count) {
            uint8_t v[4];
            StoreLE<int32_t>(v, *count);
            c.PutFieldValue(c.GetTableFieldPosition("Count"), r, false, false,
                            std::span<const uint8_t>(v));
        }
        const int bodyAt = c.GetTableFieldPosition("Body");
        // An empty body opens no BLOB at all, so the field stays null and no BLOB block is used
        // for it.
        if (!body.empty()) {
            int32_t size = 0;
            // A failed ASSERT returns from this helper only. The record is then not appended, and
            // the caller goes on and fails later on its own comparison.
            ASSERT_EQ(c.OpenBlob(bodyAt, r, TBlobOpenMode::Write, false, false, size), 0);
            ASSERT_EQ(c.PutBlob(bodyAt, r, 0, Bytes(body), int32_t(body.size())), 0);
        }
        c.AppendRecord(r, false);
        // The BLOB opened for this buffer is let go only after the append, which has to find the
        // body still attached to the record.
        c.FreeRecordBlobs(r);
    }
    void AddCards(const std::vector<TCard>& cards) {
        // The cursor is opened exclusively and closes when this function returns. It must be gone
        // before a restructuring, which needs the table to itself.
        auto c = OpenLocalCursor("Cards", true);
        for (const TCard& card : cards) AddCard(*c, card.Title, card.Count, card.Body);
    }

    // Live records in physical order.
    static std::vector<TCard> ReadCards(TDataCursor& c) {
        // This reads the table's records directly by physical number instead of walking an index,
        // so the result does not depend on the indexes that a restructuring has just rebuilt.
        std::vector<TCard> cards;
        TDataTable& table = *c.GetTable();
        // A field renamed is still the same field.
        const int title =
            std::max(c.GetTableFieldPosition("Title"), c.GetTableFieldPosition("Heading"));
        // Position 0 means that the table has no such field. The tests below then skip it and the
        // card keeps its default, which is how a removed Count comes back as null.
        const int count = c.GetTableFieldPosition("Count");
        const int body = c.GetTableFieldPosition("Body");
        // Physical record numbers start at 1 and include deleted records, so the loop runs to the
        // physical count and skips the deleted ones itself.
        for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
            TRecord* rec = nullptr;
            EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, rec));
            // The bytes are copied before ReleaseRecord, since the record's buffer must not be
            // used after it has been released.
            std::vector<uint8_t> r(rec->GetData(), rec->GetData() + table.GetRecordSize());
            const bool deleted = rec->IsDeleted();
            table.ReleaseRecord(rec);
            if (deleted) continue;
            TCard card;
            // The id comes from a fixed offset in the record and not from the Id field. It
            // therefore reads the same after the field mapping test has moved Id to the last
            // place.
            card.Id = LoadLE<int32_t>(r.data() + 5);
            if (title) {
                // The buffer is one byte longer than the field and filled with zeros, so the text
                // is terminated even when the value takes up the whole field.
                const FieldDescriptor f = c.GetCursorFieldDef(title);
                std::vector<uint8_t> v(f.PhysicalSize() + 1, 0);
                (void)c.GetFieldValue(title, r, std::span<uint8_t>(v.data(), f.PhysicalSize()));
                card.Title = reinterpret_cast<const char*>(v.data());
            }
            if (count) {
                // Eight bytes leave room for a Count that has been changed to ftLargeInt. The
                // value is little-endian, so its first four bytes give the right number as long as
                // it fits in 32 bits.
                uint8_t v[8] = {};
                const FieldDescriptor f = c.GetCursorFieldDef(count);
                // GetFieldValue returns true for a null field, so the card's Count is set only
                // when there is a value.
                if (!c.GetFieldValue(count, r, std::span<uint8_t>(v, f.PhysicalSize())))
                    card.Count = LoadLE<int32_t>(v);
            }
            // Called without a buffer, GetFieldValue serves purely as a null test. A null body is
            // not opened and leaves the card's text empty.
            if (body && !c.GetFieldValue(body, r)) {
                int32_t size = 0;
                // OpenBlob reports the length of the body, and the text is sized from it before
                // GetBlob fills it.
                EXPECT_EQ(c.OpenBlob(body, r, TBlobOpenMode::Read, false, true, size), 0);
                std::string text(size_t(size), '\0');
                int32_t got = 0;
                EXPECT_EQ(c.GetBlob(body, r, 0,
                                    std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()),
                                                       text.size()),
                                    size, got),
                          0);
                c.FreeAllBlobs(false);
                card.Body = text;
            }
            cards.push_back(card);
        }
        return cards;
    }
    std::vector<TCard> Cards() {
        auto c = OpenLocalCursor("Cards");
        return ReadCards(*c);
    }
    // Every live record's words are in the full-text index and its keys in every index.
    void ExpectIndexesSound() {
        // For each physical record the keys are built afresh from its stored bytes and looked up
        // together with the record number. A key that points to another record with the same value
        // does not satisfy the check.
        auto c = OpenLocalCursor("Cards");
        TDataTable& table = *c->GetTable();
        int32_t live = 0;
        for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
            TRecord* rec = nullptr;
            ASSERT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, rec));
            std::vector<uint8_t> r(rec->GetData(), rec->GetData() + table.GetRecordSize());
            const bool deleted = rec->IsDeleted();
            table.ReleaseRecord(rec);
            uint8_t key[kMaxKeySize] = {};
            // KeyState works on the index selected last, so the slot has to be set before the key
            // is built. This check stands ahead of the deleted test because the Sys Deleted index
            // must hold deleted records as well as live ones.
            testkit::TCursorTestAccess::SetIndexNumberRaw(*c, kDeletedIndexSlot);
            c->KeyState().BuildDeletedKey(r.data(), key);
            EXPECT_TRUE(testkit::TCursorTestAccess::KeyExistsForRecord(*c, key, n))
                << "Sys Deleted, record " << n;
            if (deleted) continue;
            ++live;
            for (uint8_t slot : testkit::KeyedSlots(*c)) {
                // The Sys Deleted key was already looked up above with its own way of building a
                // key, so the general BuildKey path leaves that slot out.
                if (slot == kDeletedIndexSlot) continue;
                testkit::TCursorTestAccess::SetIndexNumberRaw(*c, slot);
                c->KeyState().BuildKey(r.data(), key);
                EXPECT_TRUE(testkit::TCursorTestAccess::KeyExistsForRecord(*c, key, n))
                    << "slot " << int(slot) << ", " << n;
            }
            EXPECT_TRUE(c->VerifyRecordWords(r)) << "words of record " << n;
        }
        // The table's own count of live records must agree with the count found by scanning. A
        // record dropped without adjusting that count shows up here.
        EXPECT_EQ(c->GetLiveRecordCount(), live);
    }

    void Restructure(TRestructureRequest& r,
                     const std::function<void(TDataCursor&)>& prepare = {}) {
        // The cursor is created exclusive but left closed, because RestructureTable refuses one
        // that is open. The prepare function runs in between, which is the moment to install
        // hooks.
        auto c = NewCursor("Cards", true);
        if (prepare) prepare(*c);
        c->RestructureTable(r);
        // The cursor must come back closed, as it was handed in. The checks that follow open
        // cursors of their own.
        EXPECT_FALSE(c->IsOpen());
    }
    // The index file without the bookkeeping every writing close changes.
    std::string IndexContent() const {
        // The change count and the modified byte are set to zero in the copy read from disk, not
        // in the file. Two contents taken at different times then compare equal unless something
        // else in the index file differs.
        std::string bytes = testkit::ReadWholeFile(FileOf("Cards", ".IDX"));
        if (bytes.size() > kIdxHeaderModified) {
            std::fill_n(bytes.begin() + kIdxChangeCount, 4, '\0');
            bytes[kIdxHeaderModified] = 0;
        }
        return bytes;
    }
    // Backups left by one case would answer Has() in the next, so the folder is emptied between
    // cases. The table goes as well and must be created again by the caller.
    void ClearFolder() {
        for (const auto& e : std::filesystem::directory_iterator(folder.Path()))
            std::filesystem::remove_all(e.path());
    }
    bool Has(const char* ext) const { return PathExists(FileOf("Cards", ext)); }
    // Lists what is left in the private folder. The tests expect nothing there once a
    // restructuring has ended, whether it finished or was stopped by an answer.
    std::vector<std::string> PrivateFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(privateFolder.Path()))
            names.push_back(e.path().filename().string());
        return names;
    }

    // Must describe the table as it is now, because SameAs builds the next request from it. A test
    // that restructures the same table repeatedly has to update it after each change.
    TCreateTableRequest created;
    // The ids are those the auto-increment hands out on a fresh table. Among the three there is a
    // null Count and an empty Body, so both must survive each way of changing the table.
    const std::vector<TCard> sample = {{1, "Alpha", 10, "the red fox"},
                                       {2, "Beta", 20, ""},
                                       {3, "Gamma", std::nullopt, "a quiet owl"}};
};

// ---- which way a change takes --------------------------------------------------------

enum class TWay { InPlace, Rebuild, Copy };

// The way taken is not asked from the cursor but read off the backup files it leaves behind. Each
// case makes a single change to the current definition, on a table created anew, so the backups
// can be put down to that change.
TEST_F(RestructureTest, EachKindOfChangeTakesTheCheapestWayAndKeepsTheRecords) {
    struct TCase {
        const char* Name;
        std::function<void(TRestructureRequest&)> Change;
        TWay Way;
    };
    const TCase cases[] = {
        {"field renamed", [](TRestructureRequest& r) { r.Fields[1].SetName("Heading"); },
         TWay::InPlace},
        {"field described", [](TRestructureRequest& r) { r.Fields[2].SetDescription("how many"); },
         TWay::InPlace},
        {"table described", [](TRestructureRequest& r) { r.Description = "Index cards"; },
         TWay::InPlace},
        {"secondary index renamed", [](TRestructureRequest& r) { r.Indexes[1].Name = "Titles"; },
         TWay::InPlace},
        {"secondary index added",
         [](TRestructureRequest& r) {
             r.Indexes[2] = IndexOver("ByCount", {3});
             r.SecondaryCount = 2;
         },
         TWay::Rebuild},
        {"secondary index removed", [](TRestructureRequest& r) { r.SecondaryCount = 0; },
         TWay::Rebuild},
        {"index made descending", [](TRestructureRequest& r) { r.Indexes[1].Descending = true; },
         TWay::Rebuild},
        {"stop words changed",
         [](TRestructureRequest& r) {
             // The request holds only the address of the list, so the list is static and still
             // exists when Restructure reads it after this lambda has returned.
             static TLanguageStringList words = MakeStopWordList(kAnsiStandard);
             words.Add("FOX");
             r.StopWords = &words;
         },
         TWay::Rebuild},
        {"full-text fields changed",
         [](TRestructureRequest& r) { r.Indexes[kTextIndexSlot] = IndexOver("", {2}); },
         TWay::Rebuild},
        {"field size changed", [](TRestructureRequest& r) { r.Fields[1].SetSize(30); }, TWay::Copy},
        {"field type changed", [](TRestructureRequest& r) { r.Fields[2].SetDataType(ftLargeInt); },
         TWay::Copy},
        {"field made required", [](TRestructureRequest& r) { r.Fields[1].SetRequired(true); },
         TWay::Copy},
        {"field added",
         [](TRestructureRequest& r) { r.Fields.push_back(NumberedField(5, "Extra", ftSmallInt)); },
         TWay::Copy},
        {"field removed", [](TRestructureRequest& r) { r.Fields.erase(r.Fields.begin() + 2); },
         TWay::Copy},
        {"BLOB block size changed", [](TRestructureRequest& r) { r.BlobBlockSize = 1024; },
         TWay::Copy},
        {"language changed",
         [](TRestructureRequest& r) {
             r.Locale = {0x0409, 0};
         },
         TWay::Copy},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearFolder();
        created = CardsRequest();
        CreateThroughCursor("Cards", created);
        AddCards(sample);
        int32_t rootOfTitles = 0;
        {
            auto cursor = OpenLocalCursor("Cards");
            // The root page of the Title index is noted before the change. If it is the same
            // afterwards, the index was left where it was and not built again.
            rootOfTitles = cursor->GetTable()->GetIndexFile().GetRootPageNumber(1);
        }
        TRestructureRequest r = SameAs(created);
        c.Change(r);
        Restructure(r);

        // A rebuild replaces the index file and leaves one backup. A copy also replaces the data
        // and BLOB files and leaves three, while a change in place leaves none.
        EXPECT_EQ(Has(".IBK"), c.Way != TWay::InPlace);
        EXPECT_EQ(Has(".DBK"), c.Way == TWay::Copy);
        EXPECT_EQ(Has(".BBK"), c.Way == TWay::Copy);
        EXPECT_TRUE(PrivateFiles().empty());
        std::vector<TCard> expected = sample;
        // With the Count field gone, ReadCards finds no position for it and reports null, so the
        // expected cards lose their counts too.
        if (std::string(c.Name) == "field removed")
            for (TCard& card : expected) card.Count.reset();
        EXPECT_EQ(Cards(), expected);
        ExpectIndexesSound();

        auto cursor = OpenLocalCursor("Cards");
        EXPECT_EQ(cursor->GetFieldCount(), r.Fields.size());
        for (size_t p = 0; p < r.Fields.size(); ++p) {
            EXPECT_EQ(cursor->GetFieldDefs()[p].Name(), r.Fields[p].Name());
            // Fields are numbered by place again after the change. With Count removed, Body goes
            // from number 4 to 3.
            EXPECT_EQ(cursor->GetFieldDefs()[p].FieldNumber(), p + 1);
        }
        EXPECT_EQ(cursor->GetDescription(), r.Description);
        EXPECT_EQ(cursor->GetSecondaryIndexCount(), r.SecondaryCount);
        for (int j = 1; j <= r.SecondaryCount; ++j) {
            testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, uint8_t(j));
            EXPECT_EQ(cursor->KeyState().GetIndexName(), r.Indexes[size_t(j)].Name);
        }
        // The full-text slot keeps its name whatever name the request's definition has.
        EXPECT_EQ(cursor->GetTable()->GetIndexFile().GetIndexName(kTextIndexSlot), "Sys Text");
        // An index the change did not touch keeps its pages.
        if (c.Way == TWay::InPlace || std::string(c.Name) == "secondary index added") {
            EXPECT_EQ(cursor->GetTable()->GetIndexFile().GetRootPageNumber(1), rootOfTitles);
        }
    }
}

TEST_F(RestructureTest, ChangedStopWordsRebuildTheFullTextIndexUnderTheNewRules) {
    AddCards(sample);
    // The list starts out empty, since the check at the end finds RED alone. Handing it over
    // therefore replaces the table's stop words and does not add to them.
    TLanguageStringList words = MakeStopWordList(kAnsiStandard);
    words.Add("RED");
    TRestructureRequest r = SameAs(created);
    r.StopWords = &words;
    Restructure(r);
    ExpectIndexesSound();  // "the" and "a" are words now, "red" is not
    auto c = OpenLocalCursor("Cards");
    c->LoadTextIndexParams();
    ASSERT_EQ(c->GetTextIndexParams().StopWords.Count(), 1);
    EXPECT_EQ(c->GetTextIndexParams().StopWords.Strings(0), "RED");
}

// The cases share one table without creating it again, which works only because a refused request
// leaves it untouched.
TEST_F(RestructureTest, TheDefinitionIsCheckedBeforeAnythingChanges) {
    AddCards(sample);
    struct TCase {
        const char* Name;
        std::function<void(TRestructureRequest&)> Change;
        uint16_t Code;
    };
    const TCase cases[] = {
        {"last auto-increment below -1", [](TRestructureRequest& r) { r.LastAutoIncValue = -2; },
         OSTRIM_FLDLIMIT},
        {"string of size 0", [](TRestructureRequest& r) { r.Fields[1].SetSize(0); },
         OSTRIM_INVALIDFLDTYPE},
        {"index over a field of none",
         [](TRestructureRequest& r) { r.Indexes[1] = IndexOver("ByNothing", {9}); },
         OSTRIM_INVALIDIDXDESC},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRestructureRequest r = SameAs(created);
        c.Change(r);
        EXPECT_EQ(ErrorCodeOf([&] { Restructure(r); }), c.Code);
        // A missing index backup shows that the refusal came before the restructuring reached the
        // files.
        EXPECT_FALSE(Has(".IBK"));
        EXPECT_EQ(Cards(), sample);
    }
    TRestructureRequest r = SameAs(created);
    auto open = OpenCursor("Cards", true);
    EXPECT_EQ(ErrorCodeOf([&] { open->RestructureTable(r); }), OSTRIM_TABLEOPEN);
    // Closing this cursor first makes sure that the next refusal comes from the shared cursor's
    // own mode and not from a table held open here.
    open->Close();
    auto shared = NewCursor("Cards", false);
    EXPECT_EQ(ErrorCodeOf([&] { shared->RestructureTable(r); }), OSTRIM_NEEDEXCLACCESS);
}

TEST_F(RestructureTest, AnIndexOverAFieldNoNewDefinitionCarriesIsRefused) {
    auto c = OpenLocalCursor("Cards", true);
    const TIndexDefinition byTitle =
        TIndexFile::DecodeIndexDescriptor(c->GetTable()->GetIndexFile().Descriptor(1));
    std::vector<FieldDescriptor> fields = created.Fields;
    EXPECT_FALSE(c->IndexDefChanged(byTitle, created.Indexes[1], fields));
    // The index definition itself stays the same while its field shrinks from 20 characters to 5.
    // The keys built from that field change with it, so this must count as a changed index.
    fields[1].SetSize(5);
    fields[1].SetPhysicalSize(6);
    EXPECT_TRUE(c->IndexDefChanged(byTitle, created.Indexes[1], fields));
    // Now no field numbered 2 is left for the index to refer to. The call has to raise an error,
    // as neither true nor false would fit.
    fields.erase(fields.begin() + 1);
    const auto e =
        CatchEngineError([&] { (void)c->IndexDefChanged(byTitle, created.Indexes[1], fields); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_OUTOFRANGE);
    // With the field gone there is no name to report, so the error carries the field number as
    // text.
    EXPECT_EQ(e->FieldName(), "2");
}

// ---- the copy's field mapping ------------------------------------------------------------

TEST_F(RestructureTest, FieldsAreMappedByNumberWhateverTheirNewPlaceAndName) {
    AddCards(sample);
    TRestructureRequest r = SameAs(created);
    // Count first and renamed, then Title, a new field, the body and the id last.
    FieldDescriptor count = created.Fields[2];
    count.SetName("Number");
    // The default goes into a record whose old value was null. Gamma had no Count and must come
    // out as 42, while Alpha and Beta keep 10 and 20.
    count.SetDefaultValue("42");  // the record whose Count was null gets it
    // The old table has no field numbered 9, so this one is taken as new and filled from its
    // default of 7 in each record.
    FieldDescriptor extra = NumberedField(9, "Extra", ftSmallInt);
    extra.SetDefaultValue("7");
    // The numbers now stand in the order 3, 2, 9, 4, 1. They say where each value comes from, and
    // the place in the list says where it goes.
    r.Fields = {count, created.Fields[1], extra, created.Fields[3], created.Fields[0]};
    Restructure(r);

    auto c = OpenLocalCursor("Cards");
    ASSERT_EQ(c->GetFieldCount(), 5);
    for (int p = 1; p <= 5; ++p) EXPECT_EQ(c->GetCursorFieldDef(p).FieldNumber(), p);
    // ReadCards looks for a field called Count and finds none after the renaming. The counts are
    // therefore left out of the comparison of cards and read by position further down.
    const std::vector<TCard> cards = ReadCards(*c);
    ASSERT_EQ(cards.size(), 3u);
    TDataTable& table = *c->GetTable();
    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cards[i].Id, sample[i].Id);
        EXPECT_EQ(cards[i].Title, sample[i].Title);
        EXPECT_EQ(cards[i].Body, sample[i].Body);
        TRecord* rec = nullptr;
        ASSERT_TRUE(
            table.GetRecord(nullptr, int32_t(i + 1), false, TReadDirection::Forward, false, rec));
        std::vector<uint8_t> data(rec->GetData(), rec->GetData() + table.GetRecordSize());
        table.ReleaseRecord(rec);
        uint8_t v[4] = {};
        ASSERT_FALSE(c->GetFieldValue(1, data, std::span<uint8_t>(v)));
        EXPECT_EQ(LoadLE<int32_t>(v), sample[i].Count.value_or(42));
        uint8_t s[2] = {};
        ASSERT_FALSE(c->GetFieldValue(3, data, std::span<uint8_t>(s)));
        EXPECT_EQ(LoadLE<int16_t>(s), 7);
    }
    // The indexes name the fields by their new places: the primary the id in place 5.
    EXPECT_EQ(c->GetIndexFieldNumbers(0)[0], 5);
    // The request named these fields by their old numbers. Title and Body happen to land in places
    // 2 and 4 again, so only the primary index shows a different number.
    EXPECT_EQ(c->GetIndexFieldNumbers(1)[0], 2);
    EXPECT_EQ(c->GetIndexFieldNumbers(kTextIndexSlot)[0], 2);
    EXPECT_EQ(c->GetIndexFieldNumbers(kTextIndexSlot)[1], 4);
    c->Close();
    ExpectIndexesSound();
}

// ---- lost data -----------------------------------------------------------------------------

struct TQuestion {
    TDataLossCause Cause;
    // The text handed to the hook: the name of the index for a key violation, and the name of the
    // field for the other causes asked about here.
    std::string Context;
    bool operator==(const TQuestion&) const = default;
};

void PrintTo(const TQuestion& q, std::ostream* os) {
    *os << int(q.Cause) << ":" << q.Context;
}

// Answers each question with the next answer (the last one repeats): continue, and
// whether to stop asking.
struct TAnswers {
    std::vector<std::pair<bool, bool>> Answers;
    std::vector<TQuestion> Asked;

    // The hook keeps a pointer to this object, so the TAnswers must stay alive and in place until
    // the restructuring is over.
    TDataLostHook Hook() {
        return {nullptr, [this](void*, TDataCursor&, TDataLossCause cause, std::string_view text,
                                uint8_t& go, uint8_t& stop) {
                    Asked.push_back({cause, std::string(text)});
                    // The question is recorded first, so the count of questions already includes
                    // the current one. With two answers, the third question gives min(3, 2) - 1 =
                    // 1, the last answer again. Answers must hold at least one entry, or the index
                    // would wrap around.
                    const auto& a = Answers[std::min(Asked.size(), Answers.size()) - 1];
                    go = a.first;
                    stop = a.second;
                }};
    }
};

TEST_F(RestructureTest, EveryCauseOfLostDataIsAskedAndTheAnswerKeepsOrStopsTheChange) {
    constexpr std::pair<bool, bool> kGoOn{true, false}, kStop{false, false},
        kGoOnQuietly{true, true};
    // Each card serves a cause. Cards 1 and 3 share Count 10 and collide in a unique index, and -5
    // on card 2 breaks a minimum of 0. The title of card 2 fills the 20 characters exactly and is
    // cut to "A tit" at size 5, while Alpha and Gamma fit in five.
    const std::vector<TCard> cards = {
        {1, "Alpha", 10, "one"}, {2, "A title far too long", -5, "two"}, {3, "Gamma", 10, "three"}};
    struct TCase {
        const char* Name;
        std::function<void(TRestructureRequest&)> Change;
        std::vector<std::pair<bool, bool>> Answers;
        std::vector<TQuestion> Asked;
        // The records after a change that went on; a stop keeps the old ones.
        std::vector<TCard> After;
    };
    const auto uniqueCount = [](TRestructureRequest& r) {
        r.Indexes[2] = IndexOver("ByCount", {3}, true);
        r.SecondaryCount = 2;
    };
    const auto countAtLeastZero = [](TRestructureRequest& r) { r.Fields[2].SetMinValue("0"); };
    const auto noCount = [](TRestructureRequest& r) { r.Fields.erase(r.Fields.begin() + 2); };
    const auto shortTitle = [](TRestructureRequest& r) { r.Fields[1].SetSize(5); };
    const std::vector<TCard> withoutCount = {{1, "Alpha", std::nullopt, "one"},
                                             {2, "A title far too long", std::nullopt, "two"},
                                             {3, "Gamma", std::nullopt, "three"}};
    const TCase cases[] = {
        {"duplicate in a new unique index, rebuilt: the record is dropped",
         uniqueCount,
         {kGoOn},
         {{dlKeyViolation, "ByCount"}},
         {cards[0], cards[1]}},
        {"duplicate in a new unique index, rebuilt: stop",
         uniqueCount,
         {kStop},
         {{dlKeyViolation, "ByCount"}},
         cards},
        {"duplicate in a new unique index, copied: the record is left out",
         [&](TRestructureRequest& r) {
             uniqueCount(r);
             r.Fields[3].SetDescription("x");
             // The new block size is what forces a copy. With the unique index and the description
             // alone, the same loss would be met by a rebuild, as in the two cases above.
             r.BlobBlockSize = 256;
         },
         {kGoOn},
         {{dlKeyViolation, "ByCount"}},
         {cards[0], cards[1]}},
        {"validity check",
         countAtLeastZero,
         {kGoOn},
         {{dlValidityCheckFail, "Count"}},
         {cards[0], cards[2]}},
        {"validity check: stop",
         countAtLeastZero,
         {kStop},
         {{dlValidityCheckFail, "Count"}},
         cards},
        {"field removed: asked once per record",
         noCount,
         {kGoOn},
         {{dlFieldDeletion, "Count"}, {dlFieldDeletion, "Count"}, {dlFieldDeletion, "Count"}},
         withoutCount},
        {"field removed: asked until stop-asking",
         noCount,
         {kGoOn, kGoOnQuietly},
         {{dlFieldDeletion, "Count"}, {dlFieldDeletion, "Count"}},
         withoutCount},
        {"field removed: stop", noCount, {kStop}, {{dlFieldDeletion, "Count"}}, cards},
        {"conversion: the value is written as converted",
         shortTitle,
         {kGoOn},
         {{dlFieldConversion, "Title"}},
         {cards[0], {2, "A tit", -5, "two"}, cards[2]}},
        {"conversion: stop", shortTitle, {kStop}, {{dlFieldConversion, "Title"}}, cards},
        {"conversion that fails: zero written",
         [](TRestructureRequest& r) {
             r.Fields[1].SetDataType(ftInteger);
             r.Fields[1].SetSize(0);
             r.Indexes[1] = IndexOver("ByTitle", {2});
             // Title becomes a number and can no longer supply words, so the full-text index is
             // left with Body alone.
             r.Indexes[kTextIndexSlot] = IndexOver("", {4});
         },
         {kGoOn},
         {{dlFieldConversion, "Title"}, {dlFieldConversion, "Title"}, {dlFieldConversion, "Title"}},
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearFolder();
        created = CardsRequest();
        CreateThroughCursor("Cards", created);
        AddCards(cards);
        // Taken after the cards are added, so that a stopped change can be held against the index
        // file exactly as it stood before.
        const std::string indexBefore = IndexContent();
        TRestructureRequest r = SameAs(created);
        c.Change(r);
        TAnswers answers{c.Answers, {}};
        Restructure(r, [&](TDataCursor& cursor) { cursor.SetDataLostHook(answers.Hook()); });
        // Compares the causes, their order and their number. With Count removed and the answers
        // kGoOn and kGoOnQuietly, the second answer ends the asking, so three records bring two
        // questions.
        EXPECT_EQ(answers.Asked, c.Asked);
        EXPECT_TRUE(PrivateFiles().empty());
        // The first answer decides, because in these cases a stop is given at the first question
        // or not at all.
        const bool stopped = !c.Answers.front().first;
        if (stopped) {
            EXPECT_EQ(Cards(), cards);
            // The index backup must be gone as well after a stop: the old index file is back in
            // its place, and a leftover backup would suggest a finished change.
            EXPECT_FALSE(Has(".IBK"));
            EXPECT_FALSE(Has(".DBK"));
            // Wrapped in EXPECT_TRUE, a difference prints this short message instead of the bytes
            // of two whole files.
            EXPECT_TRUE(IndexContent() == indexBefore) << "the index file changed";
            continue;
        }
        // An empty After marks the conversion that fails. Title is an integer there, which
        // ReadCards would take for text, so the field is read directly.
        if (!c.After.empty()) {
            EXPECT_EQ(Cards(), c.After);
        } else {
            // Titles that are no numbers became 0.
            auto cursor = OpenLocalCursor("Cards");
            TDataTable& table = *cursor->GetTable();
            for (int32_t n = 1; n <= 3; ++n) {
                TRecord* rec = nullptr;
                ASSERT_TRUE(
                    table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, rec));
                std::vector<uint8_t> data(rec->GetData(), rec->GetData() + table.GetRecordSize());
                table.ReleaseRecord(rec);
                // The buffer starts with non-zero bytes, so a 0 can only come from the stored
                // value and not from a buffer left unfilled. The field must also not be null.
                uint8_t v[4] = {1, 1, 1, 1};
                EXPECT_FALSE(cursor->GetFieldValue(2, data, std::span<uint8_t>(v)));
                EXPECT_EQ(LoadLE<int32_t>(v), 0);
            }
        }
        ExpectIndexesSound();
    }
}

TEST_F(RestructureTest, ARecordDroppedForADuplicateKeepsNoKeysWordsOrBlobBlocks) {
    AddCards({{1, "Beta", 10, "kiwi"}, {2, "Alpha", 10, std::string(3000, 'x') + " zebra"}});
    {
        auto c = OpenLocalCursor("Cards");
        // A head of 0 means that the BLOB file has no free blocks yet. The non-zero head found
        // after the change then comes from the body of the dropped record.
        ASSERT_EQ(c->GetTable()->GetBlobFile().GetFreeBlockHead(), 0);
    }
    TRestructureRequest r = SameAs(created);
    // Both cards have Count 10, so the new unique index can hold one of them. Adding an index is
    // done by a rebuild, which keeps the data file and must clear the dropped record out of it.
    r.Indexes[2] = IndexOver("ByCount", {3}, true);
    r.SecondaryCount = 2;
    TAnswers answers{{{true, false}}, {}};
    Restructure(r, [&](TDataCursor& c) { c.SetDataLostHook(answers.Hook()); });
    ASSERT_EQ(Cards().size(), 1u);
    ExpectIndexesSound();
    auto c = OpenLocalCursor("Cards");
    EXPECT_NE(c->GetTable()->GetBlobFile().GetFreeBlockHead(), 0);
    // The record joined the free-record chain: the next one added takes its place.
    AddCard(*c, "Delta", 30);
    // The count is two and not three: one record survived, and Delta took over the place of the
    // dropped one. Its Count of 30 does not collide with the 10 in the unique index.
    EXPECT_EQ(c->GetPhysicalRecordCount(), 2);
}

// ---- the last auto-increment value -----------------------------------------------------

TEST_F(RestructureTest, TheLastAutoIncrementValueIsKeptOrSetButNeverBelowTheIdsInUse) {
    AddCards(sample);
    enum TWay { InPlace, Rebuild, Copy };
    struct TCase {
        const char* Name;
        TWay Way;
        int32_t Given;
        int32_t After;
    };
    // One after the other on the same table, whose largest id is 3.
    const TCase cases[] = {{"kept in place", InPlace, -1, 3},
                           {"set in place", InPlace, 100, 100},
                           {"kept by a copy", Copy, -1, 100},
                           {"set by a copy", Copy, 50, 50},
                           {"raised to the ids a copy carries", Copy, 1, 3},
                           {"set in place again", InPlace, 40, 40},
                           {"lowered in place, not below the ids", InPlace, 2, 3},
                           {"lowered in place above the ids", InPlace, 10, 10},
                           {"lowered by a rebuild, not below the ids", Rebuild, 0, 3}};
    // Each row starts from the value the row before it left. A given -1 keeps that value, so the
    // copy after the 100 still has 100. A given 1 or 0 is raised to 3, the largest id in the
    // table.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRestructureRequest r = SameAs(created);
        r.LastAutoIncValue = c.Given;
        // The way is chosen by a small harmless change beside the value. Each copy makes Title one
        // character longer, so three copies take it from 20 to 23, and a rebuild flips the order
        // of the Title index. The in-place rows change nothing but the value.
        if (c.Way == Copy) r.Fields[1].SetSize(uint8_t(r.Fields[1].Size() + 1));
        if (c.Way == Rebuild) r.Indexes[1].Descending = !r.Indexes[1].Descending;
        // The next row must start from the table as it is now. From the old definition, an
        // in-place row would ask for the former Title size again and turn into a copy.
        created.Fields = r.Fields;
        created.Indexes = r.Indexes;
        Restructure(r);
        EXPECT_EQ(OpenLocalCursor("Cards")->GetLastAutoIncValue(), c.After);
    }
    EXPECT_EQ(Cards(), sample);
}

// ---- progress ------------------------------------------------------------------------------

TEST_F(RestructureTest, ProgressComesInPercentStepsOverThePhysicalRecordsAndEndsWithOneHundred) {
    {
        auto c = OpenLocalCursor("Cards", true);
        // With forty records and four steps, each report stands for ten records.
        for (int i = 0; i < 40; ++i) AddCard(*c, "Card " + std::to_string(i), i);
    }
    session.SetProgressSteps(4);  // every 25 percent
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy" : "rebuild");
        TRestructureRequest r = SameAs(created);
        if (copy)
            r.Fields[1].SetSize(30);
        else
            r.Indexes[1].Descending = !created.Indexes[1].Descending;
        // The rebuild comes first and leaves the index descending. Carrying that over means the
        // copy pass asks for a new Title size and no other change.
        created = TCreateTableRequest{};
        created.Fields = r.Fields;
        created.Indexes = r.Indexes;
        created.SecondaryCount = r.SecondaryCount;
        created.Description = r.Description;
        std::vector<uint16_t> reported;
        Restructure(r, [&](TDataCursor& c) {
            c.SetRestructureProgressHook(
                {nullptr, [&](void*, TDataCursor&, uint16_t p) { reported.push_back(p); }});
        });
        // Both ways must give the same list, with each value once and in rising order. A copy also
        // has indexes to fill, yet it reports one run and not two.
        EXPECT_EQ(reported, (std::vector<uint16_t>{25, 50, 75, 100}));
    }
}

// ---- the index-file backup --------------------------------------------------------------

TEST_F(RestructureTest, TheIndexFileBackupIsKeptUnlessNoBackupAndRestoredThroughTheCursor) {
    AddCards(sample);
    TRestructureRequest r = SameAs(created);
    r.Indexes[1].Descending = true;
    // A descending index is a rebuild, which otherwise leaves an .IBK file, so its absence below
    // is due to this flag.
    r.NoBackup = true;
    Restructure(r);
    EXPECT_FALSE(Has(".IBK"));
    ExpectIndexesSound();

    const auto before = testkit::ReadWholeFile(FileOf("Cards", ".IDX"));
    auto c = OpenLocalCursor("Cards", true);
    c->BackupIndexFile();
    EXPECT_EQ(testkit::ReadWholeFile(FileOf("Cards", ".IBK")), before);
    // Removing the index gives the restore something to undo: the count of secondary indexes must
    // be back at 1 afterwards.
    c->DeleteIndexByNumber(1, true);
    c->RestoreIndexFile(false, true);
    EXPECT_EQ(c->GetSecondaryIndexCount(), 1);
    // Restoring uses up the backup, so no .IBK file may remain.
    EXPECT_FALSE(Has(".IBK"));
    c->Close();
    ExpectIndexesSound();
    auto shared = OpenLocalCursor("Cards");
    EXPECT_EQ(ErrorCodeOf([&] { shared->BackupIndexFile(); }), OSTRIM_NEEDEXCLACCESS);
}

// ---- in memory -------------------------------------------------------------------------------

TEST_F(RestructureTest, AnInMemoryTableIsRebuiltAndCopiedInMemory) {
    TDataDirectory& memory = session.OpenDataDirectory("Memory", "");
    // Each step takes a new exclusive cursor on the same directory. The temporary ones are gone at
    // the end of their statement, while the table itself stays in memory for the next step.
    const auto cursorOn = [&] {
        auto c = std::make_unique<TDataCursor>(memory);
        c->SetTableName("Cards");
        c->SetInMemory(true);
        c->SetExclusive(true);
        return c;
    };
    // Builds the name of a companion file from that of the data file and looks for it among the
    // in-memory files.
    const auto inMemory = [&](const char* ext) {
        return EngineFileExists(ChangeOrAddFileExt(memory.DataFileName("Cards"), ".DAT", ext),
                                true);
    };
    TCreateTableRequest create = CardsRequest();
    cursorOn()->CreateTable(create);
    {
        auto c = cursorOn();
        c->Open();
        for (const TCard& card : sample) AddCard(*c, card.Title, card.Count, card.Body);
    }
    TRestructureRequest rebuild = SameAs(create);
    rebuild.Indexes[1].Descending = true;
    cursorOn()->RestructureTable(rebuild);
    EXPECT_TRUE(inMemory(".IBK"));
    EXPECT_FALSE(inMemory(".SWP"));

    // This starts from the first definition, in which the Title index ascends. The copy therefore
    // turns the index back as well as widening Title.
    TRestructureRequest copy = SameAs(create);
    copy.Fields[1].SetSize(30);
    cursorOn()->RestructureTable(copy);
    // Unlike a copy on disk, one in memory keeps no backups. The .IBK that the rebuild above left
    // behind must be gone too.
    for (const char* ext : {".DBK", ".IBK", ".BBK"}) EXPECT_FALSE(inMemory(ext)) << ext;
    auto c = cursorOn();
    c->Open();
    EXPECT_EQ(ReadCards(*c), sample);
    EXPECT_EQ(c->GetCursorFieldDef(2).Size(), 30);
    c->Close();
    c->DeleteTable();
    c.reset();  // before its database goes
    session.CloseDataDirectory(&memory);
}

// ---- crashes ---------------------------------------------------------------------------------

// The definition as the table's files give it: field names and sizes, the count of
// secondary indexes, the description and the last unique id.
std::string ShapeOf(TDataCursor& c) {
    TDataTable& table = *c.GetTable();
    std::string shape;
    for (int p = 1; p <= table.GetFieldCount(); ++p) {
        const FieldDescriptor f = table.GetFieldDescriptor(p);
        shape += std::string(f.Name()) + ":" + std::to_string(f.PhysicalSize()) + " ";
    }
    // The change in place leaves the cards as they were, so the names, the description and the
    // last id are what tell its new table from the old one.
    return shape + "indexes " + std::to_string(table.GetIndexCount()) + " '" +
           table.GetDescription() + "' last id " + std::to_string(table.GetLastUniqueId());
}

TEST_F(RestructureTest, ACrashAtAnyStepOfEachWayLeavesTheOldOrTheNewTable) {
    // Cards 1 and 2 share Count 10, so the rebuild with a unique index drops card 2 and keeps 1
    // and 3. The titles have at most five characters, so the copy to size 5 cuts none of them.
    const std::vector<TCard> cards = {{1, "Alpha", 10, "one fox"},
                                      {2, "Beta", 10, std::string(1500, 'b')},
                                      {3, "Gamma", 30, "three owls"}};
    struct TCase {
        const char* Name;
        std::function<void(TRestructureRequest&)> Change;
        std::vector<TCard> After;
    };
    const TCase cases[] = {
        {"in place",
         [](TRestructureRequest& r) {
             r.Fields[1].SetName("Heading");
             r.Description = "Renamed cards";
             r.LastAutoIncValue = 50;
         },
         cards},
        {"rebuild with a dropped record",
         [](TRestructureRequest& r) {
             r.Indexes[2] = IndexOver("ByCount", {3}, true);
             r.SecondaryCount = 2;
         },
         {cards[0], cards[2]}},
        {"copy",
         [](TRestructureRequest& r) { r.Fields[1].SetSize(5); },
         {{1, "Alpha", 10, "one fox"},
          {2, "Beta", 10, std::string(1500, 'b')},
          {3, "Gamma", 30, "three owls"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto shape = [&] {
            auto cursor = OpenLocalCursor("Cards");
            return ShapeOf(*cursor);
        };
        std::string before, after;
        int resets = 0;
        // Prepares the table for a run. The first call finds resets at 0 and only notes the old
        // shape. The second finds the finished result of the full run still in the folder and
        // takes the new shape from it before clearing. Later calls only build the table again.
        const auto fresh = [&] {
            if (resets++ == 1) {
                // The run no crash cut short.
                EXPECT_EQ(Cards(), c.After);
                after = shape();
            }
            ClearFolder();
            // The request of each run is made from created, so it must describe the table just
            // built, as it does in SetUp.
            created = CardsRequest();
            CreateThroughCursor("Cards", created);
            AddCards(cards);
            if (before.empty()) before = shape();
        };
        const auto run = [&](testkit::TDyingFileLayer&) {
            TRestructureRequest r = SameAs(created);
            c.Change(r);
            // The single answer repeats and lets the change go on, so the rebuild is free to drop
            // its duplicate.
            TAnswers answers{{{true, false}}, {}};
            // A crash can surface here as an engine error. It is swallowed because the test is
            // about the files left behind, which are checked afterwards.
            try {
                Restructure(r,
                            [&](TDataCursor& cursor) { cursor.SetDataLostHook(answers.Hook()); });
            } catch (const EOSTRIMEngineError&) {
            }
        };
        const int total = testkit::ForEachCrashPoint(
            run,
            [&](TCrashKind kind, int k) {
                SCOPED_TRACE(std::string(CrashKindName(kind)) + " after call " + std::to_string(k));
                std::vector<TCard> now;
                std::string nowShape;
                // Nothing repairs the table between the crash and this opening. Opening it must be
                // enough to arrive at a usable table, without an error.
                ASSERT_NO_THROW(now = Cards());
                ASSERT_NO_THROW(nowShape = shape());
                // Cards and shape must belong to the same side. The old records under the new
                // definition, or the reverse, match neither pair and fail.
                EXPECT_TRUE((now == cards && nowShape == before) ||
                            (now == c.After && nowShape == after))
                    << ::testing::PrintToString(now) << " " << nowShape;
                ExpectIndexesSound();
            },
            {.Counted = testkit::TCrashCalls::Changes, .MostPoints = 60, .Reset = fresh});
        // Guards against a loop that met no crash point and so checked nothing.
        EXPECT_GT(total, 0);
        // If both shapes were equal, the check above could not tell an old definition from a new
        // one.
        EXPECT_NE(before, after);
    }
}

}  // namespace
}  // namespace ostrim
