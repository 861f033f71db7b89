// A failed edit of a table with a memo in the full-text index and a binary BLOB: failed at
// each write and each sync of the call in turn, the edit raises and leaves everything as it
// was: records, index trees, "Sys Text" against the words of the live records, the BLOB
// chains with their bytes, the free blocks. The values the caller posted stay open, to be
// posted again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "engine_error.h"
#include "file_test_support.h"
#include "index_tree_testing.h"
#include "little_endian.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::CursorTest;
using testkit::IndexOver;
using testkit::KeyedSlots;
using testkit::NumberedField;
using testkit::TTreeChecker;

// The same numbers serve as field numbers in the table request and as one-based positions in
// cursor calls, and `GetFieldDefs()` is indexed with the number less one. Adding or reordering
// fields in `DocsRequest` must keep the two in step.
constexpr int kTitle = 1, kCount = 2, kBody = 3, kData = 4;

// Borrows the text without a terminator or a copy, so the string must outlive the call that takes
// the view.
std::span<const uint8_t> View(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A value that shows where each byte came from, so that a block out of its place shows.
std::string DataOf(char seed, size_t size) {
    std::string s(size, '\0');
    // The step of 7 alone repeats every 256 bytes, since 256 * 7 is a multiple of 256; the `i /
    // 494` term shifts the pattern by one every 494 bytes. With seed 'n' (110), byte 1 is 117 and
    // byte 494 is (110 + 3458 + 1) mod 256 = 241.
    for (size_t i = 0; i < size; ++i) s[i] = char(seed + i * 7 + i / 494);
    return s;
}

struct TDoc {
    std::string Title;
    int32_t Count = 0;
    std::string Body, Data;
    // Member by member, BLOB bytes included, so comparing two `TModel` maps compares whole tables.
    bool operator==(const TDoc&) const = default;
};

void PrintTo(const TDoc& d, std::ostream* os) {
    *os << d.Title << "/" << d.Count << "/body " << d.Body.size() << "/data " << d.Data.size();
}

// Live records by unique id.
using TModel = std::map<int32_t, TDoc>;

// "Docs": a unique Title, Count with an index that is not unique, the memo Body in the
// full-text index, and the binary Data.
TCreateTableRequest DocsRequest() {
    TCreateTableRequest r;
    r.Fields = {NumberedField(kTitle, "Title", ftString, 20),
                NumberedField(kCount, "Count", ftInteger),
                NumberedField(kBody, "Body", ftBlob, 0, fstMemo),
                NumberedField(kData, "Data", ftBlob, 0, fstBinary)};
    r.Indexes[0] = IndexOver("", {kTitle}, true);
    r.Indexes[1] = IndexOver("ByCount", {kCount});
    // Counts slot 1 alone; the unique index in slot 0 and the text index have slots of their own
    // outside this count.
    r.SecondaryCount = 1;
    r.Indexes[kTextIndexSlot] = IndexOver("", {kBody});
    return r;
}

// Words of plain letters, none of them a stop word.
std::set<std::string> WordsOf(const std::string& text) {
    // A set, because a word repeated in one body is expected to have a single key for that record.
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        // Upper case is the form in which the expected text keys are built in `Problem`.
        std::transform(w.begin(), w.end(), w.begin(), [](char c) { return char(std::toupper(c)); });
        words.insert(w);
    }
    return words;
}

// The free chain is compared in order, so an undo that gives back the right blocks in another
// order counts as a difference.
struct TBlobFileState {
    int32_t Blocks = 0;
    std::vector<int32_t> FreeChain;
    bool operator==(const TBlobFileState&) const = default;
};

class CursorEditUndo : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        session.SetForceBufferFlush(true);
        CreateThroughCursor("Docs", DocsRequest());
        cursor = OpenCursor("Docs");
        // Enough records for node pages in the indexes, values of one and of several
        // blocks, and deleted records whose chains lie on the free-block chain.
        for (int i = 0; i < 40; ++i) {
            // "common" and "word" are in all 40 bodies, "rare" in 14, and each item word in one or
            // two, as letters repeat from record 26 on. One word therefore has many keys that
            // differ only by record.
            const std::string body = "common word" + std::string(i % 3 == 0 ? " rare" : "") +
                                     " item" + std::string(1, char('a' + i % 26));
            // `i % 7` gives long runs of equal Count values for the index that is not unique. Data
            // is 3000 bytes for d0, d4, d8 and so on, else 100 + i: d13 has 113.
            Insert(TDoc{"d" + std::to_string(i), i % 7, body,
                        DataOf(char(i), i % 4 == 0 ? 3000 : size_t(100 + i))});
        }
        // Deletes d1, d10, d19, d28 and d37, of which d28 has a 3000-byte value. d11, d12, d13 and
        // d20 must stay, because the sweep edits them.
        for (int i = 1; i < 40; i += 9) Delete("d" + std::to_string(i));
    }
    void TearDown() override {
        // The cursor is released before the base fixture tears down what it was opened from.
        cursor.reset();
        CursorTest::TearDown();
    }

    std::vector<uint8_t> NewRecord() {
        std::vector<uint8_t> r(cursor->GetRecordSize(), 0);
        cursor->InitRecord(r);
        return r;
    }
    // Fills the plain fields only. The BLOB fields keep what they hold, be it an open handle or a
    // first-block number.
    void SetFields(std::vector<uint8_t>& r, const TDoc& d) {
        cursor->PutFieldValue(kTitle, r, false, false, View(d.Title));
        uint8_t v[4];
        StoreLE<int32_t>(v, d.Count);
        cursor->PutFieldValue(kCount, r, false, false, std::span<const uint8_t>(v));
    }
    // Opens the field for writing, as the dataset's BLOB stream does, and replaces its value.
    void WriteBlob(std::vector<uint8_t>& r, int field, const std::string& value) {
        int32_t size = 0;
        ASSERT_EQ(cursor->OpenBlob(field, r, TBlobOpenMode::Write, false, false, size), 0);
        // Without the truncation a shorter value would keep the tail of the old one, as when 40
        // bytes replace 3000.
        ASSERT_EQ(cursor->TruncateBlob(field, r, 0), 0);
        ASSERT_EQ(cursor->PutBlob(field, r, 0, View(value), int32_t(value.size())), 0);
    }
    void FreeBlobs(std::vector<uint8_t>& r) {
        for (int field : {kBody, kData}) {
            const size_t at = cursor->GetFieldDefs()[size_t(field - 1)].Offset();
            // The four bytes after the has-value byte are negative for an open handle and
            // otherwise a first-block number. Only an open value is freed, so a record with just
            // one of its BLOBs opened can be passed too.
            if (LoadLE<int32_t>(r.data() + at + 1) < 0) {
                ASSERT_EQ(cursor->FreeBlob(field, r), 0);
            }
        }
    }
    void Insert(const TDoc& d) {
        std::vector<uint8_t> r = NewRecord();
        SetFields(r, d);
        WriteBlob(r, kBody, d.Body);
        WriteBlob(r, kData, d.Data);
        cursor->AppendRecord(r, true);
        FreeBlobs(r);
    }
    void GoTo(const std::string& title) {
        // Selects the unique Title index, which has the empty name, and leaves the cursor on it.
        // The search key is a record buffer with only the Title filled in.
        cursor->SetIndexName("");
        std::vector<uint8_t> key = NewRecord();
        cursor->PutFieldValue(kTitle, key, false, false, View(title));
        ASSERT_TRUE(cursor->FindKey(false, key.data(), 1, false, 0));
    }
    std::vector<uint8_t> Current(bool lock = false) {
        std::vector<uint8_t> r(cursor->GetRecordSize(), 0);
        EXPECT_EQ(cursor->GetCurrentRecord(r), 0);
        if (lock) {
            // The second read takes the lock and refills the buffer, so the caller edits the bytes
            // as they are under the lock.
            EXPECT_EQ(cursor->GetCurrentRecord(r, true), 0);
        }
        return r;
    }
    void Delete(const std::string& title) {
        GoTo(title);
        std::vector<uint8_t> r = Current();
        cursor->DeleteRecord(r, true);
    }

    // Looked up at each call, because the sweep closes and reopens the cursor; a reference kept
    // across that would dangle.
    TDataTable& Table() { return *cursor->GetTable(); }
    // All records in physical order, deleted ones included, so entry i is record number i + 1. The
    // bytes are copied because each record is released straight away. A failed read ends the list
    // early, with the failure already reported.
    std::vector<std::vector<uint8_t>> StoredRecords() {
        std::vector<std::vector<uint8_t>> records;
        for (int32_t i = 1; i <= Table().GetPhysicalRecordCount(); ++i) {
            TRecord* r = nullptr;
            EXPECT_TRUE(Table().GetRecord(nullptr, i, false, TReadDirection::Forward, false, r));
            if (!r) return records;
            records.emplace_back(r->GetData(), r->GetData() + r->GetRecordSize());
            Table().ReleaseRecord(r);
        }
        return records;
    }
    // The record is taken by value: opening the BLOB puts a handle in the buffer, and the caller's
    // copy must keep its first-block number.
    std::string ReadBlob(std::vector<uint8_t> r, int field) {
        int32_t size = 0;
        EXPECT_EQ(cursor->OpenBlob(field, r, TBlobOpenMode::Read, false, false, size), 0);
        std::string value(size_t(size), '\0');
        int32_t got = 0;
        EXPECT_EQ(cursor->GetBlob(
                      field, r, 0,
                      std::span<uint8_t>(reinterpret_cast<uint8_t*>(value.data()), value.size()),
                      size, got),
                  0);
        EXPECT_EQ(cursor->FreeBlob(field, r), 0);
        return value;
    }
    TModel Live() {
        TModel live;
        for (const std::vector<uint8_t>& data : StoredRecords()) {
            // A nonzero first byte marks a deleted record.
            if (data[0] != 0) continue;
            TDoc d;
            // The field takes 21 bytes, 20 characters and a terminator; the zeroed buffer is
            // longer, so the text is terminated in any case.
            char title[24] = {};
            (void)cursor->GetFieldValue(kTitle, data,
                                        std::span<uint8_t>(reinterpret_cast<uint8_t*>(title), 21));
            d.Title = title;
            uint8_t v[4] = {};
            (void)cursor->GetFieldValue(kCount, data, std::span<uint8_t>(v));
            d.Count = LoadLE<int32_t>(v);
            d.Body = ReadBlob(data, kBody);
            d.Data = ReadBlob(data, kData);
            // The unique id is at offset 5 of the record header. An id held by two live records
            // fails here instead of one hiding the other in the map.
            EXPECT_TRUE(live.emplace(LoadLE<int32_t>(data.data() + 5), d).second);
        }
        return live;
    }

    // "" or the first thing wrong: every index holds exactly the keys of the records ("Sys
    // Text" the words of the live bodies), every BLOB chain verifies, and every block is in
    // exactly one live chain or on the free-block chain.
    std::string Problem() {
        const std::vector<std::vector<uint8_t>> records = StoredRecords();
        // The loop below switches the cursor from index to index. The number is put back after it,
        // which is why a problem is remembered there and not returned at once.
        const uint8_t keep = cursor->GetIndexNumber();
        std::string problem;
        std::vector<uint8_t> slots = KeyedSlots(*cursor);
        slots.push_back(kTextIndexSlot);
        for (uint8_t slot : slots) {
            // Must come before `KeyState()` is used: key size, key building and comparison all
            // follow the current index.
            testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, slot);
            std::vector<std::pair<std::string, int32_t>> model;
            const uint16_t size = cursor->KeyState().GetKeySize();
            std::array<uint8_t, kMaxKeySize> key{};
            for (size_t i = 0; i < records.size(); ++i) {
                const std::vector<uint8_t>& data = records[i];
                const int32_t n = int32_t(i + 1);
                const auto add = [&] {
                    model.emplace_back(std::string(reinterpret_cast<const char*>(key.data()), size),
                                       n);
                };
                // Tested before the deleted flag, since this index has a key for every stored
                // record, live or deleted; the other indexes hold live records only.
                if (slot == kDeletedIndexSlot) {
                    cursor->KeyState().BuildDeletedKey(data.data(), key.data());
                    add();
                } else if (data[0] != 0) {
                    continue;
                } else if (slot == kTextIndexSlot) {
                    // One key per distinct word: "common word rare itema" gives four. The key is
                    // built with the unique id, while the model pairs it with the physical record
                    // number, as for the other indexes.
                    for (const std::string& word : WordsOf(ReadBlob(data, kBody))) {
                        TIndexKeyState::BuildTextKey(cursor->GetLocale(), kBody, word,
                                                     LoadLE<int32_t>(data.data() + 5), key.data());
                        add();
                    }
                } else {
                    cursor->KeyState().BuildKey(data.data(), key.data());
                    add();
                }
            }
            // Sorted by the index's own comparison, as plain byte order need not be the order of
            // the tree.
            std::sort(model.begin(), model.end(), [&](const auto& a, const auto& b) {
                return cursor->KeyState().CompareKeys(
                           reinterpret_cast<const uint8_t*>(a.first.data()),
                           reinterpret_cast<const uint8_t*>(b.first.data()), size) < 0;
            });
            TTreeChecker checker(Table().GetIndexFile(), *cursor);
            if (const std::string p = checker.Check(model); !p.empty() && problem.empty())
                problem = "index " + std::to_string(slot) + ": " + p;
        }
        testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, keep);
        if (!problem.empty()) return problem;

        TBlobFile& blobs = Table().GetBlobFile();
        std::string log;
        const TVerifyLog into = [&](std::string_view t) { log.append(t).append("; "); };
        if (!blobs.VerifyFile(into, true)) return "BLOB file: " + log;
        // One counter per block. Blocks are numbered from 1, so entry 0 is unused.
        std::vector<int> owners(size_t(blobs.GetBlockCount()) + 1, 0);
        const auto walk = [&](int32_t first) -> std::string {
            for (int32_t b = first; b != 0;) {
                // The range check comes first because the number is about to index `owners`.
                if (b < 1 || b > blobs.GetBlockCount()) return "block " + std::to_string(b);
                // Also ends a chain that loops: in 5, 7, 5 the second visit to 5 finds its counter
                // at 1 and returns.
                if (owners[size_t(b)]++ != 0) return "block in two chains " + std::to_string(b);
                TBlock* block = nullptr;
                if (!blobs.GetBlock(nullptr, b, false, 1, block)) return "unreadable";
                // The next number is read before the release, after which the block may no longer
                // be touched.
                b = block->GetNextBlock();
                blobs.ReleaseBlock(block);
            }
            return "";
        };
        for (size_t i = 0; i < records.size(); ++i) {
            // A deleted record's blocks should be on the free chain; counting them here as well
            // would report them twice.
            if (records[i][0] != 0) continue;
            for (int field : {kBody, kData}) {
                const size_t at = cursor->GetFieldDefs()[size_t(field - 1)].Offset();
                int32_t first = LoadLE<int32_t>(records[i].data() + at + 1);
                const int32_t id = LoadLE<int32_t>(records[i].data() + at + 5);
                if (!blobs.VerifyBlobChain(nullptr, into, true, false, int32_t(i + 1), id, first))
                    return "chain of record " + std::to_string(i + 1) + ": " + log;
                if (std::string p = walk(first); !p.empty()) return p;
            }
        }
        // Walked with the same counters as the live chains, so a block both in use and free is
        // caught as being in two chains.
        if (std::string p = walk(blobs.GetFreeBlockHead()); !p.empty()) return p;
        // `walk` has already refused a second owner, so a count other than 1 here is 0: a block
        // that no chain reaches.
        for (size_t b = 1; b < owners.size(); ++b)
            if (owners[b] != 1) return "block leaked " + std::to_string(b);
        return "";
    }
    TBlobFileState BlobState() {
        TBlobFile& blobs = Table().GetBlobFile();
        TBlobFileState state{blobs.GetBlockCount(), {}};
        // The cap ends the walk if the free chain loops. An unreadable block ends it too, leaving
        // a shorter chain that will not compare equal to a full one.
        for (int32_t b = blobs.GetFreeBlockHead(); b != 0 && state.FreeChain.size() < 100000;) {
            state.FreeChain.push_back(b);
            TBlock* block = nullptr;
            if (!blobs.GetBlock(nullptr, b, false, 1, block)) break;
            b = block->GetNextBlock();
            blobs.ReleaseBlock(block);
        }
        return state;
    }

    std::unique_ptr<TDataCursor> cursor;
};

// ---- the sweep ---------------------------------------------------------------------------------

enum class TEdit { Insert, ModifyBody, GrowData, ShrinkData, Delete };

struct TUndoCase {
    TEdit Edit;
    TFileOperation Operation;
};

std::string NameOf(const TUndoCase& c) {
    // Indexed by the value of `TEdit`, so the order must match the enum. The result, such as
    // "GrowDataSync", becomes part of a test name and must stay letters and digits.
    static const char* const kNames[] = {"Insert", "ModifyBody", "GrowData", "ShrinkData",
                                         "Delete"};
    return std::string(kNames[int(c.Edit)]) +
           (c.Operation == TFileOperation::Write ? "Write" : "Sync");
}

void PrintTo(const TUndoCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class CursorEditUndoSweep : public CursorEditUndo, public ::testing::WithParamInterface<TUndoCase> {
  protected:
    // The edit's record buffer, its values open in it, as the caller holds it before the
    // post; the model after a post that succeeds.
    std::vector<uint8_t> Prepare(const TModel& before, TModel& after) {
        after = before;
        const auto idOf = [](const std::vector<uint8_t>& r) {
            return LoadLE<int32_t>(r.data() + 5);
        };
        switch (GetParam().Edit) {
            case TEdit::Insert: {
                std::vector<uint8_t> r = NewRecord();
                const TDoc d{"new", 99, "fresh words here rare", DataOf('n', 1500)};
                SetFields(r, d);
                WriteBlob(r, kBody, d.Body);
                WriteBlob(r, kData, d.Data);
                // The id the post is expected to give. As the post is repeated after a failed one,
                // this also requires that a failed insert does not use up an id.
                after[Table().GetLastUniqueId() + 1] = d;
                return r;
            }
            case TEdit::ModifyBody:
            case TEdit::GrowData:
            case TEdit::ShrinkData: {
                const TEdit edit = GetParam().Edit;
                // d12 holds 3000 bytes of data; d11 and d13 a block or less.
                GoTo(edit == TEdit::ShrinkData ? "d12" : edit == TEdit::GrowData ? "d13" : "d11");
                std::vector<uint8_t> r = Current(true);
                TDoc& d = after.at(idOf(r));
                // Every modify changes the Title as well, so the unique index has a key to replace
                // along with the BLOB work.
                d.Title = "changed";
                if (edit == TEdit::ModifyBody) {
                    // For d11, "common word iteml" becomes this text: two words lose their keys,
                    // three gain one and "common" stays. The undo has to restore both the removed
                    // and the added keys.
                    d.Body = "other words entirely common";
                    WriteBlob(r, kBody, d.Body);
                } else {
                    // Grows d13 from 113 to 2600 bytes, or cuts d12 from 3000 to 40. The Body is
                    // not opened and keeps its block number in the buffer.
                    d.Data = DataOf('g', edit == TEdit::GrowData ? 2600 : 40);
                    WriteBlob(r, kData, d.Data);
                }
                SetFields(r, d);
                return r;
            }
            case TEdit::Delete: {
                // d20 has 3000 bytes of data, so the delete has a long chain to free.
                GoTo("d20");
                std::vector<uint8_t> r = Current();
                after.erase(idOf(r));
                return r;
            }
        }
        return {};
    }
    // Leaves the BLOB values open in the buffer, so that the same buffer can be posted again after
    // a failure; the caller frees them.
    void Post(std::vector<uint8_t>& r) {
        switch (GetParam().Edit) {
            case TEdit::Insert:
                cursor->AppendRecord(r, true);
                break;
            case TEdit::Delete:
                cursor->DeleteRecord(r, true);
                break;
            default:
                cursor->ModifyRecord(r, true, true);
                break;
        }
    }
};

// Counts the writes or syncs of one successful post, then repeats the post from the same file
// bytes with call 1, 2 and so on failing. After each failure it checks the open table, posts
// again, and checks the files as the failure left them.
TEST_P(CursorEditUndoSweep, AFailureAtAnyCallLeavesTableIndexesAndBlobsAsTheyWere) {
    const TFileOperation operation = GetParam().Operation;
    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer scoped(faults);
    const std::vector<std::string> files = {FileOf("Docs", ".DAT"), FileOf("Docs", ".IDX"),
                                            FileOf("Docs", ".BLB")};
    const auto save = [&] {
        std::vector<std::string> bytes;
        for (const std::string& f : files) bytes.push_back(testkit::ReadWholeFile(f));
        return bytes;
    };
    // Relies on the file order used by `save`, and is called only while the cursor is closed, so
    // that no open table holds buffers of the replaced bytes.
    const auto put = [&](const std::vector<std::string>& bytes) {
        for (size_t i = 0; i < files.size(); ++i) testkit::WriteWholeFile(files[i], bytes[i]);
    };
    ASSERT_EQ(Problem(), "");
    const TModel before = Live();
    const TBlobFileState blocksBefore = BlobState();
    // Closed before the copy is taken, and so that the next open happens with the fault layer in
    // place.
    cursor.reset();
    const std::vector<std::string> original = save();

    // A first run that fails at a call far away succeeds: the calls it made are the points.
    cursor = OpenCursor("Docs");
    TModel after;
    {
        std::vector<uint8_t> r = Prepare(before, after);
        // Armed after `Prepare`, so that only calls made by the post itself are counted.
        faults.Arm(operation, 1 << 30, EIO);
        Post(r);
        const int calls = faults.Calls(operation);
        faults.Disarm(operation);
        ASSERT_GT(calls, 1);
        ASSERT_EQ(Live(), after);
        // The handles belong to this cursor, so they are freed before it is closed.
        FreeBlobs(r);
        cursor.reset();

        int failed = 0;
        for (int k = 1; k <= calls; ++k) {
            SCOPED_TRACE(k);
            // Each round starts from identical bytes, so call k falls at the same point of the
            // edit as in the counting run.
            put(original);
            cursor = OpenCursor("Docs");
            std::vector<uint8_t> record = Prepare(before, after);
            faults.Arm(operation, k, EIO);
            const auto e = CatchEngineError([&] { Post(record); });
            faults.Disarm(operation);
            // A failing call that does not make the post raise is passed over without checks;
            // `failed` makes sure that not every round ends this way.
            if (!e) {
                cursor.reset();
                continue;
            }
            ++failed;
            EXPECT_FALSE(Table().IsWriteLocked());
            ASSERT_EQ(Problem(), "");
            ASSERT_EQ(Live(), before);
            // `Problem` accepts any consistent layout; this asks for the same block count and the
            // same free chain as before the edit.
            EXPECT_EQ(BlobState(), blocksBefore);
            // Taken before the second post changes the files, for the check after reopening below.
            const std::vector<std::string> left = save();
            // The caller's values are still open and modified: the same post succeeds now,
            // but for a failed sync, which holds for the file until it is closed (the
            // pages it lost are never known written): that post fails and is undone again.
            if (operation == TFileOperation::Sync) {
                EXPECT_TRUE(CatchEngineError([&] { Post(record); }));
                ASSERT_EQ(Problem(), "");
                ASSERT_EQ(Live(), before);
            } else {
                Post(record);
                ASSERT_EQ(Problem(), "");
                ASSERT_EQ(Live(), after);
            }
            FreeBlobs(record);
            cursor.reset();
            // What the failed post left in the files, opened afresh.
            put(left);
            // The checks above ran on a table that was still open and could be answered from its
            // buffers. A fresh open shows whether the undo reached the files as well.
            cursor = OpenCursor("Docs");
            ASSERT_EQ(Problem(), "");
            ASSERT_EQ(Live(), before);
            EXPECT_EQ(BlobState(), blocksBefore);
            cursor.reset();
        }
        EXPECT_GT(failed, 0);
    }
    // Puts back the starting table and reopens it, so the fixture ends with the state that `SetUp`
    // made.
    put(original);
    cursor = OpenCursor("Docs");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CursorEditUndoSweep, ::testing::ValuesIn([] {
        // Five edits by two operations give ten cases, each with its own sweep.
        std::vector<TUndoCase> cases;
        for (TEdit edit :
             {TEdit::Insert, TEdit::ModifyBody, TEdit::GrowData, TEdit::ShrinkData, TEdit::Delete})
            for (TFileOperation op : {TFileOperation::Write, TFileOperation::Sync})
                cases.push_back({edit, op});
        return cases;
    }()),
    [](const ::testing::TestParamInfo<TUndoCase>& info) { return NameOf(info.param); });

}  // namespace
}  // namespace ostrim
