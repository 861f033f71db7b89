#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "expression_parser.h"
#include "filter_plan.h"
#include "index_tree_check.h"
#include "index_tree_testing.h"
#include "little_endian.h"
#include "string_utils.h"
#include "type_checker.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NumberedField;
using testkit::TTreeChecker;

using Bytes = std::vector<uint8_t>;

constexpr int kTitle = 1, kCount = 2, kBody = 3, kTags = 4, kSerial = 5;
constexpr uint8_t kSecondary = 1;  // "ByCount"
constexpr EngineLocale kGerman{1031, 0};

std::span<const uint8_t> View(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "Docs": Title and Tags strings and the memo Body in the full-text index, Count with an
// index of its own so that there is another index to come back to, and Serial, whose
// auto-increment a post with a new unique id suppresses.
TCreateTableRequest DocsRequest(EngineLocale locale = kAnsiStandard) {
    TCreateTableRequest r;
    r.Locale = locale;
    r.Fields = {NumberedField(kTitle, "Title", ftString, 60),
                NumberedField(kCount, "Count", ftInteger),
                NumberedField(kBody, "Body", ftBlob, 0, fstMemo),
                NumberedField(kTags, "Tags", ftString, 60),
                NumberedField(kSerial, "Serial", ftInteger, 0, fstAutoInc)};
    r.AllowNoPrimary = true;
    r.Indexes[1] = IndexOver("ByCount", {kCount});
    r.SecondaryCount = 1;
    r.Indexes[kTextIndexSlot] = IndexOver("", {kTitle, kBody, kTags});
    return r;
}

struct TDoc {
    std::string Title, Body, Tags;
};

class FullTextTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Docs", DocsRequest(Locale()));
        UseTable("Docs");
    }
    virtual EngineLocale Locale() const { return kAnsiStandard; }

    // The cursor under test on the table. Locally it is exclusive, so that the tree
    // checker's page reads take no read step; through a server the posts go through the
    // cursor's own edits and the index is looked at beside it, as another process would.
    void UseTable(const std::string& name) {
        beside.reset();
        cursor = OpenCursor(name, !Remote());
        cursor->SelectIndexNumber(kSecondary);
        if (!Remote()) return;
        beside = OpenLocalCursor(name);
        beside->SelectIndexNumber(kSecondary);
    }
    // The cursor the fixture reads and damages "Sys Text" and the records through.
    TDataCursor& Local() { return beside ? *beside : *cursor; }
    TDataTable& Table() { return *Local().GetTable(); }
    Bytes NewRecord() const { return Bytes(cursor->GetRecordSize(), 0); }
    static int32_t UniqueIdOf(const Bytes& r) { return LoadLE<int32_t>(r.data() + 5); }
    static int32_t NumberOf(const Bytes& r) { return LoadLE<int32_t>(r.data() + 1); }

    // The work inside a read step of the local table, its cursor having taken in what the
    // server wrote.
    template <typename F>
    auto Reading(F&& work) {
        if (!beside) return work();
        const uint8_t keep = beside->GetIndexNumber();
        testkit::TCursorTestAccess::SetIndexNumberRaw(*beside, kNoIndex);
        beside->Refresh();
        testkit::TCursorTestAccess::SetIndexNumberRaw(*beside, keep);
        TDataTable& table = Table();
        const TReadResult ignored = table.BeginRead();
        (void)ignored;
        struct TEnd {
            TDataTable& Table;
            ~TEnd() { Table.EndRead(); }
        } end{table};
        return work();
    }

    // The work with "Sys Text" current on the local cursor, in a read step.
    template <typename F>
    auto WithLocalTextIndex(F&& work) {
        const uint8_t keep = Local().GetIndexNumber();
        testkit::TCursorTestAccess::SetIndexNumberRaw(Local(), kTextIndexSlot);
        struct TBack {
            TDataCursor& Cursor;
            uint8_t Keep;
            ~TBack() { testkit::TCursorTestAccess::SetIndexNumberRaw(Cursor, Keep); }
        } back{Local(), keep};
        return Reading(work);
    }

    void SetString(Bytes& r, int field, const std::string& text) {
        cursor->PutFieldValue(
            field, r, text.empty(), false,
            text.empty() ? std::nullopt : std::optional<std::span<const uint8_t>>(View(text)));
    }
    // Opens the record's Body for writing (the component's way) and replaces its value.
    void WriteBody(Bytes& r, const std::string& text) {
        int32_t size = 0;
        ASSERT_EQ(cursor->OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
        ASSERT_EQ(cursor->TruncateBlob(kBody, r, 0), 0);
        if (!text.empty()) {
            ASSERT_EQ(cursor->PutBlob(kBody, r, 0, View(text), int32_t(text.size())), 0);
        }
    }
    void FreeBody(Bytes& r) {
        if (LoadLE<int32_t>(r.data() + BodyAt() + 1) < 0) {
            ASSERT_EQ(cursor->FreeBlob(kBody, r), 0);
        }
    }
    size_t BodyAt() const { return cursor->GetFieldDefs()[kBody - 1].Offset(); }

    Bytes Stored(int32_t n) {
        return Reading([&] {
            TRecord* r = nullptr;
            EXPECT_TRUE(Table().GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
            Bytes data(r->GetData(), r->GetData() + Table().GetRecordSize());
            Table().ReleaseRecord(r);
            return data;
        });
    }

    // The record writes of editing around the full-text calls, under the write lock: a new
    // record from the caller's buffer, whose open Body the words come from.
    int32_t Insert(const Bytes& caller) {
        if (Remote()) {
            // Onto the new record, whose number the cursor's state then carries.
            Bytes r = caller;
            cursor->AppendRecord(r, true);
            return cursor->GetCurrentRecordNumber();
        }
        TDataTable& table = Table();
        const TReadResult ignored = table.BeginWrite();
        (void)ignored;
        TRecord* r = nullptr;
        EXPECT_TRUE(table.AllocateRecord(cursor.get(), r));
        r->SetFieldData(caller.data());
        r->SetDeleted(false);
        r->SetUniqueId(table.NextUniqueId());
        table.IncRecordCount();
        std::span<uint8_t> data(r->GetData(), table.GetRecordSize());
        const int32_t n = r->GetRecordNumber();
        try {
            cursor->AddRecordWords(data);
            Save(data);
        } catch (...) {
            table.ReleaseRecord(r);
            table.EndWrite();
            throw;
        }
        r->SetModified();
        table.ReleaseRecord(r);
        table.WriteBuffers(false, false, false, false, false);
        table.EndWrite();
        return n;
    }
    int32_t Insert(const TDoc& doc) {
        Bytes r = NewRecord();
        SetString(r, kTitle, doc.Title);
        SetString(r, kTags, doc.Tags);
        if (!doc.Body.empty()) WriteBody(r, doc.Body);
        const int32_t n = Insert(r);
        FreeBody(r);
        return n;
    }
    // Over record n; newId, when given, is the caller's unique id (a suppressed
    // auto-increment lets it change). Whether any word key changed.
    bool Modify(int32_t n, Bytes& caller, std::optional<int32_t> newId = std::nullopt) {
        const Bytes old = Stored(n);
        std::memcpy(caller.data() + 1, old.data() + 1, 4);
        StoreLE<int32_t>(caller.data() + 5, newId.value_or(UniqueIdOf(old)));
        if (Remote()) return ModifyThroughCursor(n, caller, newId.has_value());
        TDataTable& table = Table();
        const TReadResult ignored = table.BeginWrite();
        (void)ignored;
        bool changed = false;
        try {
            changed = cursor->UpdateRecordWords(caller, old);
        } catch (...) {
            table.EndWrite();
            throw;
        }
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(cursor.get(), n, false, TReadDirection::Forward, false, r));
        r->SetFieldData(caller.data());
        r->SetUniqueId(UniqueIdOf(caller));
        Save(std::span<uint8_t>(r->GetData(), table.GetRecordSize()));
        r->SetModified();
        table.ReleaseRecord(r);
        table.WriteBuffers(false, false, false, false, false);
        table.EndWrite();
        return changed;
    }
    bool Modify(int32_t n, const TDoc& doc, bool bodyToo = true) {
        Bytes r = Stored(n);
        SetString(r, kTitle, doc.Title);
        SetString(r, kTags, doc.Tags);
        if (bodyToo) WriteBody(r, doc.Body);
        const bool changed = Modify(n, r);
        FreeBody(r);
        return changed;
    }
    // Empties the BLOBs, takes the words out and marks the record deleted.
    void Delete(int32_t n) {
        Bytes old = Stored(n);
        if (Remote()) {
            GoTo(n);
            cursor->DeleteRecord(old, false);
            return;
        }
        TDataTable& table = Table();
        const TReadResult ignored = table.BeginWrite();
        (void)ignored;
        try {
            cursor->TruncateRecordBlobs(old);
            cursor->RemoveRecordWords(old);
            Save(old);
        } catch (...) {
            cursor->FreeAllBlobs(false);
            table.EndWrite();
            throw;
        }
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(cursor.get(), n, false, TReadDirection::Forward, false, r));
        r->SetDeleted(true);
        table.ReleaseRecord(r);
        table.DecRecordCount();
        table.WriteBuffers(false, false, false, false, false);
        table.EndWrite();
    }
    void Save(std::span<uint8_t> data) { testkit::SaveRecordValues(*cursor, data); }

    // ---- the same through a remote cursor's own edits ----
    // The cursor stands on record n, found in record order; its index is current again.
    void GoTo(int32_t n) {
        const uint8_t keep = cursor->GetIndexNumber();
        testkit::SelectRecordOrder(*cursor);
        Bytes mark(kMaxKeySize + 1, 0);
        StoreLE<int32_t>(mark.data(), n);
        EXPECT_TRUE(cursor->GotoBookmark(mark.data(), false, false));
        cursor->SelectIndexNumber(keep);
    }
    // What the post changed is read from the index itself: whether its keys differ after.
    bool ModifyThroughCursor(int32_t n, Bytes& caller, bool newId) {
        const TIndexKeys before = TextKeys();
        GoTo(n);
        Bytes locked = Stored(n);
        EXPECT_EQ(cursor->GetCurrentRecord(locked, true), 0);
        if (newId) cursor->SetSuppressAutoInc(true);
        try {
            cursor->ModifyRecord(caller, true, false);
        } catch (...) {
            cursor->SetSuppressAutoInc(false);
            throw;
        }
        cursor->SetSuppressAutoInc(false);
        return TextKeys() != before;
    }
    // The keys and records "Sys Text" holds, in the index's order.
    using TIndexKeys = std::pair<std::vector<std::string>, std::vector<int32_t>>;
    TIndexKeys TextKeys() {
        return WithLocalTextIndex([&] {
            TIndexTreeCheck walk(Table().GetIndexFile(), Local());
            EXPECT_EQ(walk.Check(false), "");
            return TIndexKeys{walk.Keys(), walk.Records()};
        });
    }

    std::vector<uint8_t> Key(uint16_t field, std::string_view word, int32_t uniqueId) const {
        std::vector<uint8_t> key(kTextKeySize);
        TIndexKeyState::BuildTextKey(Locale(), field, word, uniqueId, key.data());
        return key;
    }
    bool HasKey(int32_t n, uint16_t field, std::string_view word) {
        return HasKeyWithId(n, field, word, UniqueIdOf(Stored(n)));
    }
    bool HasKeyWithId(int32_t n, uint16_t field, std::string_view word, int32_t uniqueId) {
        const uint8_t keep = Local().GetIndexNumber();
        testkit::TCursorTestAccess::SetIndexNumberRaw(Local(), kTextIndexSlot);
        const bool found = testkit::TCursorTestAccess::KeyExistsForRecord(
            Local(), Key(field, word, uniqueId).data(), n);
        testkit::TCursorTestAccess::SetIndexNumberRaw(Local(), keep);
        return found;
    }
    void RemoveKeyOf(int32_t n, uint16_t field, std::string_view word) {
        const auto key = Key(field, word, UniqueIdOf(Stored(n)));
        const uint8_t keep = Local().GetIndexNumber();
        testkit::TCursorTestAccess::SetIndexNumberRaw(Local(), kTextIndexSlot);
        testkit::TCursorTestAccess::RemoveKey(Local(), key.data());
        testkit::TCursorTestAccess::SetIndexNumberRaw(Local(), keep);
    }

    // The keys "Sys Text" holds: exactly `expected` (field, upper-cased word, record).
    using TExpected = std::set<std::tuple<uint16_t, std::string, int32_t>>;
    std::string CheckKeys(const TExpected& expected) {
        std::vector<std::pair<std::string, int32_t>> model;
        for (const auto& [field, word, n] : expected) {
            const auto key = Key(field, word, UniqueIdOf(Stored(n)));
            model.emplace_back(std::string(key.begin(), key.end()), n);
        }
        return WithLocalTextIndex([&] {
            std::sort(model.begin(), model.end(), [&](const auto& a, const auto& b) {
                return Local().KeyState().CompareKeys(
                           reinterpret_cast<const uint8_t*>(a.first.data()),
                           reinterpret_cast<const uint8_t*>(b.first.data()), kTextKeySize) < 0;
            });
            TTreeChecker checker(Table().GetIndexFile(), Local());
            return checker.Check(model);
        });
    }

    std::unique_ptr<TDataCursor> cursor;
    std::unique_ptr<TDataCursor> beside;
};

// ---- keys of new records -------------------------------------------------------------------

TEST_F(FullTextTest, NewRecordKeysEachDistinctWordOfEachFieldOnceWithoutStopWords) {
    const int32_t a = Insert(TDoc{"The red fox", "fox and hound FOX fox", "red"});
    const int32_t b = Insert(TDoc{"Hound", "", ""});
    EXPECT_EQ(CheckKeys({{kTitle, "RED", a},
                         {kTitle, "FOX", a},
                         {kBody, "FOX", a},
                         {kBody, "HOUND", a},
                         {kTags, "RED", a},
                         {kTitle, "HOUND", b}}),
              "");
    // The word's slot holds its upper-cased letters and zeros; the unique id ends the key.
    const auto key = Key(kBody, "hound", UniqueIdOf(Stored(a)));
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(key[1], 0);
    EXPECT_EQ(key[2], kBody);
    EXPECT_EQ(std::string(key.begin() + 3, key.begin() + 8), std::string("HOUND"));
    EXPECT_TRUE(std::all_of(key.begin() + 8, key.begin() + 64, [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(key[64], 0x80);
    EXPECT_EQ(cursor->GetIndexNumber(), kSecondary);
}

// In byte order a word is one key whatever the case of its letters, accented ones too, and
// a stop word is one in any case; a modify that only changes case changes no key.
TEST_F(FullTextTest, AWordInAnyCaseIsOneKeyAndAStopWordInAnyCaseNone) {
    const int32_t n = Insert(TDoc{"Caf\xE9 CAF\xC9 caf\xE9s THE The don't", "", ""});
    EXPECT_EQ(CheckKeys({{kTitle, "CAF\xC9", n}, {kTitle, "CAF\xC9S", n}, {kTitle, "DONT", n}}),
              "");
    EXPECT_FALSE(Modify(n, TDoc{"caf\xE9S DONT caf\xE9 tHe", "", ""}, false));
}

TEST_F(FullTextTest, ALongWordIsKeyedByItsFirst61Characters) {
    const std::string word(70, 'q');
    const int32_t n = Insert(TDoc{"", word, ""});
    EXPECT_EQ(CheckKeys({{kBody, std::string(61, 'Q'), n}}), "");
}

TEST_F(FullTextTest, TheFieldsOfTheListAreTextIndexedAndAPlainTableHasNone) {
    TCreateTableRequest r = DocsRequest();
    r.Indexes[kTextIndexSlot] = {};
    CreateThroughCursor("Plain", r);
    auto plain = OpenCursor("Plain");
    EXPECT_FALSE(plain->IsTextIndexedField(kTitle));
    EXPECT_TRUE(cursor->IsTextIndexedField(kBody));
    EXPECT_TRUE(cursor->IsTextIndexedField(kTags));
    EXPECT_FALSE(cursor->IsTextIndexedField(kCount));
    EXPECT_FALSE(cursor->IsTextIndexedField(0));
}

TEST_F(FullTextTest, TheWordStepsOfATableWithoutTextFieldsChangeNoIndex) {
    TCreateTableRequest r = DocsRequest();
    r.Indexes[kTextIndexSlot] = {};
    CreateThroughCursor("Plain", r);
    auto plain = OpenCursor("Plain");
    Bytes record(plain->GetRecordSize(), 0);
    plain->AddRecordWords(record);
    EXPECT_FALSE(plain->UpdateRecordWords(record, record));
    plain->RemoveRecordWords(record);
    EXPECT_TRUE(plain->VerifyRecordWords(record));
    // A buffer shorter than the table's records is refused before any field is read.
    const Bytes shortRecord(cursor->GetRecordSize() - 1, 0);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->AddRecordWords(shortRecord); }), OSTRIM_OUTOFRANGE);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->VerifyRecordWords(shortRecord); }), OSTRIM_OUTOFRANGE);
}

TEST_F(FullTextTest, AFormattedMemoInTheListGivesNoWords) {
    // No creation takes a formatted memo into the list: the table's definition is changed
    // under the cursor.
    FieldDescriptor body = cursor->GetFieldDefByNumber(kBody);
    body.SetSubType(fstFormattedMemo);
    cursor->UpdateTableFieldDef(kBody, body);
    const int32_t n = Insert(TDoc{"title", "styled words", ""});
    EXPECT_EQ(CheckKeys({{kTitle, "TITLE", n}}), "");
}

// ---- modify -------------------------------------------------------------------------------------

TEST_F(FullTextTest, AModifyTouchesOnlyTheWordsThatChanged) {
    const int32_t n = Insert(TDoc{"red green", "", ""});
    // Were green's key removed and added again, its absence would fail the removal.
    RemoveKeyOf(n, kTitle, "green");
    EXPECT_TRUE(Modify(n, TDoc{"Green blue", "", ""}, false));
    EXPECT_FALSE(HasKey(n, kTitle, "red"));
    EXPECT_FALSE(HasKey(n, kTitle, "green"));
    EXPECT_TRUE(HasKey(n, kTitle, "blue"));
    // The same words in another order and case change nothing.
    EXPECT_FALSE(Modify(n, TDoc{"BLUE GREEN green", "", ""}, false));
    EXPECT_EQ(cursor->GetIndexNumber(), kSecondary);
}

TEST_F(FullTextTest, AModifyToNullAndBackRemovesAndAddsAllWords) {
    const int32_t n = Insert(TDoc{"alpha beta", "", "gamma"});
    EXPECT_TRUE(Modify(n, TDoc{"", "", "gamma"}, false));
    EXPECT_EQ(CheckKeys({{kTags, "GAMMA", n}}), "");
    EXPECT_TRUE(Modify(n, TDoc{"beta", "", "gamma"}, false));
    EXPECT_EQ(CheckKeys({{kTitle, "BETA", n}, {kTags, "GAMMA", n}}), "");
}

TEST_F(FullTextTest, AMemoCountsOnlyWhenItsOpenValueWasModified) {
    const int32_t n = Insert(TDoc{"t", "one two", ""});
    // Not opened: its words stand.
    EXPECT_FALSE(Modify(n, TDoc{"t", "", ""}, false));
    EXPECT_EQ(CheckKeys({{kTitle, "T", n}, {kBody, "ONE", n}, {kBody, "TWO", n}}), "");
    // Opened but left as it was: nothing either.
    Bytes r = Stored(n);
    int32_t size = 0;
    ASSERT_EQ(cursor->OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
    EXPECT_FALSE(Modify(n, r));
    FreeBody(r);
    // Written: the value as loaded goes, the new one comes.
    EXPECT_TRUE(Modify(n, TDoc{"t", "two three", ""}));
    EXPECT_EQ(CheckKeys({{kTitle, "T", n}, {kBody, "TWO", n}, {kBody, "THREE", n}}), "");
}

TEST_F(FullTextTest, AMemoKeptOpenOverTwoPostsLosesTheWordsOfTheFirst) {
    const int32_t n = Insert(TDoc{"", "first", ""});
    Bytes r = Stored(n);
    WriteBody(r, "second");
    EXPECT_TRUE(Modify(n, r));
    // Still open: written again and posted again.
    ASSERT_EQ(cursor->TruncateBlob(kBody, r, 0), 0);
    ASSERT_EQ(cursor->PutBlob(kBody, r, 0, View("third"), 5), 0);
    EXPECT_TRUE(Modify(n, r));
    FreeBody(r);
    EXPECT_EQ(CheckKeys({{kBody, "THIRD", n}}), "");
    Delete(n);
    EXPECT_EQ(CheckKeys({}), "");
}

TEST_F(FullTextTest, ANewUniqueIdMovesEveryWordOfEveryField) {
    const int32_t n = Insert(TDoc{"red green", "memo words", "tag"});
    const int32_t oldId = UniqueIdOf(Stored(n));
    Bytes r = Stored(n);
    SetString(r, kTitle, "green blue");
    // The Body stays unopened: its keys must move to the new id too.
    EXPECT_TRUE(Modify(n, r, oldId + 100));
    ASSERT_EQ(UniqueIdOf(Stored(n)), oldId + 100);
    EXPECT_EQ(CheckKeys({{kTitle, "GREEN", n},
                         {kTitle, "BLUE", n},
                         {kBody, "MEMO", n},
                         {kBody, "WORDS", n},
                         {kTags, "TAG", n}}),
              "");
    EXPECT_FALSE(HasKeyWithId(n, kTitle, "green", oldId));
    Delete(n);
    EXPECT_EQ(CheckKeys({}), "");
}

// ---- delete -----------------------------------------------------------------------------------

TEST_F(FullTextTest, ADeleteTakesEveryWordOutAndAMissingOneIs8965) {
    const int32_t a = Insert(TDoc{"keep", "", ""});
    const int32_t b = Insert(TDoc{"gone away", "body text", "tag"});
    Delete(b);
    EXPECT_EQ(CheckKeys({{kTitle, "KEEP", a}}), "");

    RemoveKeyOf(a, kTitle, "keep");
    EXPECT_EQ(ErrorCodeOf([&] { Delete(a); }), OSTRIM_INDEXCORRUPT);
    // The record stays, and the caller's index is current again after the failure.
    const Bytes record = Stored(a);
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(cursor->GetIndexNumber(), kSecondary);
    EXPECT_EQ(ErrorCodeOf([&] { Local().RemoveFieldWords(kTitle, "keep", UniqueIdOf(record)); }),
              OSTRIM_INDEXCORRUPT);
}

TEST_F(FullTextTest, AMemoNotEmptiedBeforeTheDeleteStillLosesItsWords) {
    const int32_t n = Insert(TDoc{"", "stored words", ""});
    cursor->RemoveRecordWords(Stored(n));
    EXPECT_EQ(CheckKeys({}), "");
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
}

// Through a server the words are the twin's, kept at each post: a remote cursor's table has
// no index pages for the upkeep steps to work on, and they say so rather than touch it.
TEST_F(FullTextTest, ARemoteCursorLeavesTheWordUpkeepToTheServer) {
    if (!Remote()) GTEST_SKIP() << "a local cursor keeps the words itself";
    const int32_t n = Insert(TDoc{"kept", "", ""});
    const Bytes record = Stored(n);
    const int32_t id = UniqueIdOf(record);
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"add", [&] { cursor->AddRecordWords(record); }},
        {"update", [&] { cursor->UpdateRecordWords(record, record); }},
        {"remove", [&] { cursor->RemoveRecordWords(record); }},
        {"add stored", [&] { cursor->AddStoredRecordWords(record); }},
        {"verify", [&] { cursor->VerifyRecordWords(record); }},
        {"add field", [&] { cursor->AddFieldWords(kTitle, "other", n, id); }},
        {"remove field", [&] { cursor->RemoveFieldWords(kTitle, "kept", id); }},
        {"check field", [&] { cursor->CheckFieldWords(kTitle, "kept", n, id); }},
        {"update field", [&] { cursor->UpdateFieldWords(kTitle, "new", "kept", id, id, n); }},
    };
    for (const auto& [what, step] : steps)
        EXPECT_EQ(ErrorCodeOf(step), OSTRIM_REMOTECONNECT) << what;
    EXPECT_EQ(CheckKeys({{kTitle, "KEPT", n}}), "");
    EXPECT_EQ(cursor->GetIndexNumber(), kSecondary);
    // The matching of the search functions is the cursor's own, by the server's rules.
    EXPECT_TRUE(cursor->TextContainsAll(kTitle, "kept", "it is kept"));
}

// ---- stored values: repair and restructuring ---------------------------------------------------

TEST_F(FullTextTest, StoredRecordWordsAreAddedAndVerifiedFromTheBlobFile) {
    const int32_t n = Insert(TDoc{"title words", "body words here", "tag"});
    const Bytes record = Stored(n);
    EXPECT_TRUE(Local().VerifyRecordWords(record));
    Local().RemoveRecordWords(record);
    EXPECT_FALSE(Local().VerifyRecordWords(record));
    Local().AddStoredRecordWords(record);
    EXPECT_TRUE(Local().VerifyRecordWords(record));
    EXPECT_EQ(CheckKeys({{kTitle, "TITLE", n},
                         {kTitle, "WORDS", n},
                         {kBody, "BODY", n},
                         {kBody, "WORDS", n},
                         {kBody, "HERE", n},
                         {kTags, "TAG", n}}),
              "");
    // A memo word's key gone: found out.
    RemoveKeyOf(n, kBody, "here");
    EXPECT_FALSE(Local().VerifyRecordWords(record));
    EXPECT_TRUE(Local().CheckFieldWords(kBody, "body words", n, UniqueIdOf(record)));
    EXPECT_FALSE(Local().CheckFieldWords(kBody, "body words", n + 1, UniqueIdOf(record)));
    // Nothing left open, the caller's record as it was and its index current.
    EXPECT_EQ(Local().GetOpenBlobCount(), 0u);
    EXPECT_EQ(Stored(n), record);
    EXPECT_EQ(Local().GetIndexNumber(), kSecondary);
}

TEST_F(FullTextTest, AStoredMemoThatCannotBeReadIsRaisedWithTheTable) {
    const int32_t n = Insert(TDoc{"", "body", ""});
    Bytes record = Stored(n);
    // A BLOB id no block of the chain carries.
    StoreLE<int32_t>(record.data() + BodyAt() + 5, 987654);
    const auto e = testkit::CatchEngineError([&] { Local().AddStoredRecordWords(record); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYORRECDELETED);
    EXPECT_NE(e->TableName().find("Docs"), std::string::npos) << e->TableName();
    EXPECT_EQ(Local().GetOpenBlobCount(), 0u);
    EXPECT_EQ(Local().GetIndexNumber(), kSecondary);
}

// ---- the search functions ---------------------------------------------------------------------

TEST_F(FullTextTest, TextContainsAllAndCountTextOccurrences) {
    const std::string tenTimes = "word word Word WORD word word word word word word tail";
    struct {
        std::string_view Search, Text;
        bool Contains;
        int32_t Occurs;
    } const cases[] = {
        {"word", tenTimes, true, 10},
        {"word tail", tenTimes, true, 11},
        {"word missing", tenTimes, false, 10},
        {"the of and", "nothing here", true, 0},  // stop words only
        {"", "nothing here", true, 0},
        {"the fox", "a fox", true, 1},  // the stop word is not searched for
        {"FOX*", "the foxes ran", true, 1},
        {"fo*", "Fox FOXES fob", true, 3},
        {"fox*", "fo", false, 0},
        {"*", "any words", true, 2},
        {"*", "", false, 0},
        {"th*", "the thing", true, 2},  // a prefix matches stop words too
        {"don't", "dont", true, 1},
        {"stop-believing", "stop believing", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Search) + " IN " + std::string(c.Text));
        EXPECT_EQ(cursor->TextContainsAll(kBody, c.Search, c.Text), c.Contains);
        EXPECT_EQ(cursor->CountTextOccurrences(kTitle, c.Search, c.Text), c.Occurs);
    }
}

TEST_F(FullTextTest, AWordTenTimesIsOneKey) {
    const int32_t n =
        Insert(TDoc{"", "again again AGAIN again again again again again again again", ""});
    EXPECT_EQ(CheckKeys({{kBody, "AGAIN", n}}), "");
}

TEST_F(FullTextTest, OccurrenceCountsStopAt65535PerWord) {
    std::string text;
    for (int i = 0; i < 70000; ++i) text += "w ";
    text += "x";
    EXPECT_EQ(cursor->CountTextOccurrences(kBody, "w x", text), 65536);
    EXPECT_EQ(cursor->CountTextOccurrences(kBody, "*", text), 65536);
}

// Binds the table's fields by name to the cursor and reads them from its record buffers.
class TCursorColumns final : public ColumnBinder, public ColumnValueReader {
  public:
    explicit TCursorColumns(TDataCursor& cursor) : cursor_(cursor) {}
    bool BindColumn(TExpToken& column) override {
        FieldDescriptor def;
        for (int p = 1; p <= cursor_.GetFieldCount(); ++p) {
            def = cursor_.GetFieldDef(p);
            if (!SameTextIgnoringAsciiCase(def.Name(), column.ColumnName)) continue;
            column.FieldNumber = def.FieldNumber();
            column.DataType = def.DataType();
            column.SubType = def.SubType();
            column.SetDataSize(int32_t(def.PhysicalSize()));
            column.Scale = 0;
            column.TableName.clear();
            column.Cursor = &cursor_;
            return true;
        }
        return false;
    }
    void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) override {
        const FieldDescriptor def = cursor_.GetFieldDefByNumber(column.FieldNumber);
        std::span<const uint8_t> r(record, cursor_.GetRecordSize());
        std::string text;
        bool isNull = r[def.Offset()] == 0;
        if (def.DataType() == ftBlob) {
            Bytes copy(r.begin(), r.end());
            int32_t size = 0, got = 0;
            EXPECT_EQ(
                cursor_.OpenBlob(column.FieldNumber, copy, TBlobOpenMode::Read, true, true, size),
                0);
            text.resize(size_t(size));
            EXPECT_EQ(
                cursor_.GetBlob(column.FieldNumber, copy, 0,
                                std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()),
                                size, got, true),
                0);
            EXPECT_EQ(cursor_.FreeBlob(column.FieldNumber, copy, true, true), 0);
        } else {
            const char* at = reinterpret_cast<const char*>(r.data() + def.Offset() + 1);
            text.assign(at, strnlen(at, def.PhysicalSize()));
        }
        result.SetDataSize(int32_t(text.size() + 1));
        std::memcpy(result.Value(), text.c_str(), text.size() + 1);
        result.IsNull = isNull ? 1 : 0;
    }

  private:
    TDataCursor& cursor_;
};

TEST_F(FullTextTest, TheEvaluatorAsksTheColumnsCursor) {
    const int32_t a = Insert(TDoc{"Red fox", "the quick brown fox jumps", ""});
    const int32_t b = Insert(TDoc{"Hound", "the the the", ""});
    TCursorColumns columns(*cursor);
    struct {
        std::string_view Filter;
        bool OnA, OnB;
    } const cases[] = {
        {"TEXTSEARCH('fox' IN Title)", true, false},
        {"TEXTSEARCH('QUICK jump*' IN Body)", true, false},
        {"TEXTSEARCH('the' IN Body)", true, true},
        {"TEXTOCCURS('the' IN Body) = 0", true, true},
        {"TEXTOCCURS('fox' IN Body) = 1", true, false},
        {"TEXTSEARCH('hound' IN Title) OR TEXTOCCURS('b*' IN Body) > 0", true, true},
        {"NOT TEXTSEARCH('red' IN Title)", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Filter));
        TExpressionParser parser;
        parser.ErrorCode = OSTRIM_INVALIDFILTER;
        parser.TableName = "Docs";
        parser.ContextText = "filter expression";
        parser.SetText(c.Filter);
        parser.NextToken();
        ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates);
        ASSERT_TRUE(parser.IsToken(tkEnd));
        CheckExpression({OSTRIM_INVALIDFILTER, "", "Docs", "filter expression"}, tree.Get(),
                        nullptr, &columns, true, StringColumnBinding::AnyQuote);
        ExpressionTree prepared = PrepareExpression(*tree, &columns, {}, Locale());
        FilterEvaluator filter(*prepared, &columns, Locale());
        ExpressionEvaluator general(&columns, Locale());
        for (const auto& [n, expected] : {std::pair{a, c.OnA}, std::pair{b, c.OnB}}) {
            const Bytes record = Stored(n);
            EXPECT_EQ(general.Holds(*prepared, record.data()), expected) << n;
            EXPECT_EQ(filter.Holds(record.data()), expected) << n;
        }
    }
}

TEST_F(FullTextTest, TheCursorsOwnFiltersSearchTheText) {
    Insert(TDoc{"Red fox", "the quick brown fox jumps", ""});
    const int32_t b = Insert(TDoc{"Hound", "the the the", ""});
    // The fixture keys its records in the full-text index only: the filter goes by record.
    testkit::SelectRecordOrder(*cursor);
    TFilter* filter =
        cursor->AddFilter("TEXTSEARCH('hound' IN Title) OR TEXTOCCURS('t*' IN Body) > 2");
    cursor->ActivateFilter(filter);
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    cursor->First();
    std::vector<uint8_t> record(cursor->GetRecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record), 0);
    EXPECT_EQ(LoadLE<int32_t>(record.data() + 1), b);
    EXPECT_EQ(cursor->GetNextRecord(record), OSTRIM_EOF);
    cursor->DropFilter(nullptr);
}

// ---- a German table --------------------------------------------------------------------------

class GermanFullTextTest : public FullTextTest {
  protected:
    EngineLocale Locale() const override { return kGerman; }
};

TEST_F(GermanFullTextTest, WordsAreUpperCasedByTheTablesLocale) {
    const int32_t n = Insert(TDoc{"\xe4pfel und \xf6l", "", ""});  // äpfel und öl
    EXPECT_EQ(CheckKeys({{kTitle, "\xc4PFEL", n}, {kTitle, "UND", n}, {kTitle, "\xd6L", n}}), "");
    EXPECT_TRUE(cursor->TextContainsAll(kTitle, "\xc4pfel*", "\xe4PFELBAUM"));
    EXPECT_EQ(cursor->CountTextOccurrences(kTitle, "\xd6L", "\xf6l \xd6l"), 2);
}

TEST_F(GermanFullTextTest, WordsOneInTheListButTwoInTheIndexStayInStep) {
    // Without regard to case the two spellings are one word; upper-cased, the index keeps
    // them apart (the sharp s has no capital of its own).
    const std::string sharp = "stra\337e", sharpKey = "STRA\337E";  // \xdf would take the e in
    ASSERT_TRUE(cursor->TextContainsAll(kTitle, "strasse", sharp));
    const int32_t n = Insert(TDoc{sharp, "", ""});
    EXPECT_EQ(CheckKeys({{kTitle, sharpKey, n}}), "");
    EXPECT_TRUE(Modify(n, TDoc{"strasse", "", ""}, false));
    EXPECT_EQ(CheckKeys({{kTitle, "STRASSE", n}}), "");
    Delete(n);
    EXPECT_EQ(CheckKeys({}), "");
}

// ---- against a model ----------------------------------------------------------------------

TEST_F(FullTextTest, RandomEditsKeepTheIndexEqualToTheWordsOfTheLiveRecords) {
    const std::vector<std::string> vocabulary = {"alpha", "Beta", "GAMMA",   "delta", "the",
                                                 "and",   "of",   "epsilon", "zeta",  "Eta",
                                                 "theta", "iota", "kappa",   "a",     "lambda"};
    std::mt19937 random(2131);
    const auto text = [&](int most) {
        std::string t;
        const int words = int(random() % unsigned(most + 1));
        for (int i = 0; i < words; ++i) {
            if (i) t += random() % 3 ? " " : ", ";
            t += vocabulary[random() % vocabulary.size()];
        }
        return t;
    };
    const std::set<std::string> stop = {"THE", "AND", "OF", "A"};
    const auto upperWords = [&](const std::string& t) {
        std::set<std::string> words;
        std::string w;
        for (char c : t + " ") {
            if (std::isalpha(static_cast<unsigned char>(c))) {
                w += char(std::toupper(static_cast<unsigned char>(c)));
            } else if (!w.empty()) {
                if (!stop.count(w)) words.insert(w);
                w.clear();
            }
        }
        return words;
    };
    std::map<int32_t, TDoc> live;
    for (int step = 0; step < 300; ++step) {
        const unsigned op = random() % 10;
        if (live.empty() || op < 4) {
            const TDoc doc{text(4), text(8), text(3)};
            live[Insert(doc)] = doc;
        } else if (op < 8) {
            auto it = std::next(live.begin(), long(random() % live.size()));
            TDoc doc = it->second;
            doc.Title = random() % 2 ? text(4) : doc.Title;
            const bool body = random() % 2;
            if (body) doc.Body = text(8);
            if (random() % 4 == 0) {
                Bytes r = Stored(it->first);
                SetString(r, kTitle, doc.Title);
                SetString(r, kTags, doc.Tags);
                if (body) WriteBody(r, doc.Body);
                // Below the first id a post with a new id leaves the table to give next,
                // above every one it gave before.
                Modify(it->first, r, 2000000000 - step);
                FreeBody(r);
            } else {
                Modify(it->first, doc, body);
            }
            it->second = doc;
        } else {
            auto it = std::next(live.begin(), long(random() % live.size()));
            Delete(it->first);
            live.erase(it);
        }
        if (step % 25 != 24) continue;
        TExpected expected;
        for (const auto& [n, doc] : live) {
            const std::vector<std::pair<int, std::string>> fields = {
                {kTitle, doc.Title}, {kBody, doc.Body}, {kTags, doc.Tags}};
            for (const auto& [field, t] : fields)
                for (const std::string& w : upperWords(t)) expected.insert({uint16_t(field), w, n});
        }
        ASSERT_EQ(CheckKeys(expected), "") << "after step " << step;
    }
    EXPECT_EQ(cursor->GetIndexNumber(), kSecondary);
}

}  // namespace
}  // namespace ostrim
