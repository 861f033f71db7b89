// Navigation against a reference model: the live records in key order (or record order)
// plus the cursor's place, driven by random steps on random tables while a second cursor,
// or another process, inserts and deletes records between the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "file_test_support.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::AddKeyedRecord;
using testkit::CursorTest;
using testkit::DeleteKeyedRecord;
using testkit::IndexOver;
using testkit::NotesRequest;
using testkit::TPeerProcess;

// Index 0 is the internal primary: record order.
constexpr uint8_t kByCount = 1;    // unique, on Count
constexpr uint8_t kByTitle = 2;    // not unique, on Title
constexpr uint8_t kTitleDesc = 3;  // not unique, descending, on Title and Count
// Subscripted by index number, so the order must match the constants above; the SetIndexName step
// of the test draws a number below 4 and looks its name up here.
const char* const kIndexNames[] = {"", "ByCount", "ByTitle", "TitleDesc"};

// A deleted row stays in the model with Live off. Reposition still needs its data to build the key
// of a record that has gone, and Insert takes the highest number ever used from the rows.
struct TRow {
    std::optional<std::string> Title;
    std::optional<int32_t> Count;
    std::vector<uint8_t> Data;  // as stored, unique id included
    bool Live = true;
};

using TKey = std::vector<uint8_t>;

// The reference: what the cursor should see, computed from the rows with the cursor's own
// key building and comparison (tested on their own), and the place the cursor should have.
class TModel {
  public:
    explicit TModel(TDataCursor& reader) : reader_(reader) {}

    // Keyed by record number. The map's ascending order is what makes visible_ sorted, and the
    // binary searches over visible_ depend on that.
    std::map<int32_t, TRow> Rows;
    uint8_t Index = 0;

    // ---- what the cursor sees
    bool RecordOrder() const { return Index == 0; }
    uint16_t KeySize() const { return reader_.KeyState().GetKeySize(); }
    // A length of 0 compares whole keys. Record order passes 4, because its key is the record
    // number in four bytes.
    int Compare(const TKey& a, const TKey& b, uint16_t length = 0) const {
        return reader_.KeyState().CompareKeys(a.data(), b.data(), length ? length : KeySize());
    }
    // The key is laid out by the index the reader has selected at this moment, so keys built
    // before and after an index change must not be mixed. The buffer has the maximum size whatever
    // the index.
    TKey KeyOf(const std::vector<uint8_t>& record) const {
        TKey key(kMaxKeySize, 0);
        reader_.KeyState().BuildKey(record.data(), key.data());
        return key;
    }
    struct TEntry {
        TKey Key;
        int32_t Record;
    };
    // Rebuilds both orders from the live rows and works out the range again, but leaves the place
    // alone. ord_ may name another entry afterwards, so callers must seek before they ask for the
    // current record.
    void Refresh() {
        keys_.clear();
        visible_.clear();
        for (const auto& [n, row] : Rows) {
            if (!row.Live) continue;
            visible_.push_back(n);
            if (!RecordOrder()) keys_.push_back({KeyOf(row.Data), n});
        }
        // std::sort leaves the order of equal keys open, so one place can stand for one record
        // only as long as rows with the same title still build different keys.
        std::sort(keys_.begin(), keys_.end(),
                  [&](const TEntry& a, const TEntry& b) { return Compare(a.Key, b.Key) < 0; });
        // lo_ and hi_ are inclusive positions in keys_. With no keys hi_ is -1, which makes Count
        // 0 without a special case.
        lo_ = 0;
        hi_ = int(keys_.size()) - 1;
        rangeFirst_ = keys_.empty() ? 0 : 1;
        if (!RecordOrder() && rangeActive_) {
            // Bounds the wrong way round hold nothing. Over keys 1 to 20, a range from 12 to 4
            // would otherwise give lo_ 11 and hi_ 3: still a count of 0, but rangeFirst_ would be
            // 12 instead of 0.
            if (!startOpen_ && !endOpen_ && Compare(start_, end_) > 0) {
                lo_ = 0;
                hi_ = -1;
                rangeFirst_ = 0;
                return;
            }
            // Both bounds are inclusive. Over keys 1 to 20, the range 5 to 9 gives lo_ 4 and hi_ 9
            // - 1 = 8, so Count is 5 and rangeFirst_ is 5.
            if (!startOpen_) lo_ = LowerBound(start_);
            if (!endOpen_) hi_ = UpperBound(end_) - 1;
            // The one-based place of the range's first key in the whole index, or 0 when the start
            // lies past the last key.
            rangeFirst_ = lo_ < int(keys_.size()) ? lo_ + 1 : 0;
        }
    }

    int32_t Count() const {
        if (RecordOrder()) return int32_t(visible_.size());
        return hi_ >= lo_ ? hi_ - lo_ + 1 : 0;
    }
    bool None() const { return bof_ && eof_; }
    // The place is counted within the range: with rangeFirst_ 5 and ord_ 5 the result is 5 + 1 - 5
    // + 1 = 2, the second key of the range. In record order it is the place among the visible
    // records.
    int32_t RecordNumber() const {
        if (None()) return 0;
        if (RecordOrder()) return Rank(rec_) + 1;
        return ord_ + 1 - rangeFirst_ + 1;
    }
    // Works on the lists of the last Refresh. After a change by others it therefore goes on naming
    // the old record until the resync, which is what the cursor is expected to do.
    int32_t CurrentRecord() const {
        if (None() || Count() == 0) return 0;
        return RecordOrder() ? rec_ : keys_[size_t(ord_)].Record;
    }
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    TKey CurrentKey() const {
        TKey key(kMaxKeySize, 0);
        if (RecordOrder())
            StoreLE<int32_t>(key.data(), None() ? 0 : rec_);
        else if (!None())
            key = keys_[size_t(ord_)].Key;
        return key;
    }

    // ---- changes by others: the place is taken back at the cursor's next read
    // Whether others changed the table since the cursor last took their changes in.
    bool Dirty() const { return dirty_; }
    // Must run before the change is taken in: the place is kept as a key and a record number,
    // since ord_ loses its meaning once the keys are rebuilt. Further changes before the next
    // resync keep the first saved place.
    void NoteChange() {
        if (dirty_) return;
        dirty_ = true;
        savedKey_ = CurrentKey();
        savedRec_ = None() ? 0 : rec_;
        savedBof_ = bof_;
        savedEof_ = eof_;
    }
    // Plays the part of the cursor's read bracket: the lists are rebuilt and the saved place is
    // found again among them. The test calls this before an operation that reads and leaves it out
    // before one that does not.
    void ResyncIfDirty() {
        if (!dirty_) return;
        dirty_ = false;
        Refresh();
        // Both flags set means there was no place at all, so the cursor goes before the first
        // record, as First does. If the table is still empty, SeekFirst clears the place and the
        // step leaves it cleared.
        if (savedBof_ && savedEof_) {
            SeekFirst();
            MoveBy(-1);
        } else if (RecordOrder()) {
            bof_ = savedBof_;
            eof_ = savedEof_;
            rec_ = savedRec_;
            Snap();
        } else {
            bof_ = savedBof_;
            eof_ = savedEof_;
            // Seeks the nearest key because the saved one may be deleted: with keys 9, 10 and 11
            // and a saved 10 that has gone, the place becomes 11. The last argument keeps a
            // before-first or after-last flag where it still holds.
            SeekKey(savedKey_, true, true);
        }
        Loaded();
    }

    // ---- the operations
    void First() {
        // SeekFirst stands on the first record with both flags off; the step back cannot move any
        // further and so just sets bof_. Last does the same at the other end.
        SeekFirst();
        MoveBy(-1);
        Loaded();
    }
    void Last() {
        SeekLast();
        MoveBy(1);
        Loaded();
    }
    void Step(int32_t n) {
        MoveBy(n);
        Loaded();
    }
    // A record read one way: from before the first record (after the last) onto it, else
    // one record on.
    void ReadStep(int32_t direction) {
        // A cursor without a place has both flags set, so it also comes through here and lands on
        // an end record if there is one by now.
        if (direction > 0 ? bof_ : eof_) {
            if (direction > 0)
                SeekFirst();
            else
                SeekLast();
        } else {
            MoveBy(direction);
        }
        Loaded();
    }
    // A number outside 1 to Count lands on an end record, whose own number differs, so the result
    // is false: 25 of 20 stands on 20. With nothing visible RecordNumber is 0, so asking for 0
    // counts as reached.
    bool SetRecordNumber(int32_t n) {
        GotoPosition(n);
        Loaded();
        return RecordNumber() == n;
    }
    // There are two kinds of find. One compares a prefix of the key and stands on the nearest
    // entry whatever nearest says; the other, for all fields of a unique index, wants the whole
    // key and obeys nearest.
    bool FindKey(const std::vector<uint8_t>& record, int fieldCount, bool nearest,
                 uint8_t partial) {
        if (RecordOrder()) return false;
        const TIndexKeyState& keys = reader_.KeyState();
        TKey key = KeyOf(record);
        const int fields = keys.GetFieldCount();
        bool result = false;
        // An index that is not unique takes the prefix way even for all its fields, because
        // several stored keys may share those fields and the first of them is wanted.
        if ((fieldCount > 0 && fieldCount < fields) || !keys.IsUnique() ||
            (fieldCount <= 0 && partial > 0)) {
            int n = fieldCount;
            if (n <= 0 && partial == 0) n = fields;
            // n is the number of whole fields compared, and partial adds the beginning of the
            // field after them. No fields with partial 2 gives n 0 and a length of 1 + 2; one
            // field with a partial on a one-field index has no field left, so the partial is
            // ignored.
            n = std::clamp(n, 0, fields);
            int length = PrefixLength(n);
            if (partial > 0 && n < fields)
                length += 1 + std::min<int>(partial, GetFieldKeySize(*keys.GetIndexFieldDef(n)));
            // The rest of the key is filled so that it sorts ahead of the stored keys with the
            // same prefix, and the seek stops at the first of them. A descending index needs the
            // high fill for that.
            Pad(key, length, !keys.IsDescending());
            SeekKey(key, true, false);
            result = Count() > 0 && !None() && Compare(CurrentKey(), key, uint16_t(length)) == 0;
        } else {
            result = SeekKey(key, nearest, false);
        }
        // A find past the last key stands on the last record, not after it. A cursor that was
        // after the last record when an exact find failed loses its flag here too.
        if (eof_) SeekLast();
        Loaded();
        return result;
    }
    void SetRange(const std::optional<std::vector<uint8_t>>& start, int startFields,
                  const std::optional<std::vector<uint8_t>>& end, int endFields) {
        // In record order the bounds are ignored, yet the lists are still rebuilt and the cursor
        // goes back to the record it last read.
        if (!RecordOrder()) {
            startOpen_ = !start;
            endOpen_ = !end;
            if (start) start_ = Bound(*start, startFields, true);
            if (end) end_ = Bound(*end, endFields, false);
            rangeActive_ = true;
        }
        Refresh();
        Reposition();
    }
    void ResetRange() {
        rangeActive_ = false;
        startOpen_ = endOpen_ = true;
        Refresh();
        Reposition();
    }
    // After the cursor took the index.
    void SelectIndex(uint8_t index) {
        Index = index;
        rangeActive_ = false;
        startOpen_ = endOpen_ = true;
        Refresh();
        // The record last read carries over from one index to the next, where a position in keys_
        // would not: Reposition builds that record's key under the new index and seeks it.
        Reposition();
    }
    // The seek takes the nearest entry, so the result comes from comparing where it landed with
    // the bookmark. A bookmark of record 5, now deleted, may stand on record 6 and gives false.
    bool GotoBookmark(const TKey& bookmark) {
        if (RecordOrder()) {
            rec_ = LoadLE<int32_t>(bookmark.data());
            Snap();
            if (!None()) bof_ = eof_ = false;
        } else {
            SeekKey(bookmark, true, false);
        }
        Loaded();
        return Compare(CurrentKey(), bookmark, RecordOrder() ? 4 : 0) == 0;
    }

  private:
    // The position of the first key not below the given one; UpperBound gives the first key above
    // it. In keys 3, 5, 9, the key 5 gives 1 and 2, while the key 6 gives 2 from both.
    int LowerBound(const TKey& key) const {
        int i = 0;
        while (i < int(keys_.size()) && Compare(keys_[size_t(i)].Key, key) < 0) ++i;
        return i;
    }
    int UpperBound(const TKey& key) const {
        int i = 0;
        while (i < int(keys_.size()) && Compare(keys_[size_t(i)].Key, key) <= 0) ++i;
        return i;
    }
    // Counts the visible records below the number, so it also gives a place for a record that is
    // no longer visible: that of the next one.
    int32_t Rank(int32_t record) const {
        return int32_t(std::lower_bound(visible_.begin(), visible_.end(), record) -
                       visible_.begin());
    }
    // A field takes up one byte more in the key than its key size, and FindKey adds the same extra
    // byte for a partly compared field.
    int PrefixLength(int fields) const {
        int length = 0;
        for (int i = 0; i < fields; ++i)
            length += GetFieldKeySize(*reader_.KeyState().GetIndexFieldDef(i)) + 1;
        return length;
    }
    void Pad(TKey& key, int length, bool low) const {
        if (low)
            reader_.KeyState().FillKeyTailLow(key.data(), length);
        else
            reader_.KeyState().FillKeyTailHigh(key.data(), length);
    }
    // A bound on some of the fields must take in all the keys that share them, so the rest is
    // filled low for a start and high for an end. A descending index swaps the two, hence the
    // inequality. A unique index bounded on all its fields uses the key as built.
    TKey Bound(const std::vector<uint8_t>& record, int fieldCount, bool low) const {
        const TIndexKeyState& keys = reader_.KeyState();
        TKey key = KeyOf(record);
        const int fields = keys.GetFieldCount();
        if ((fieldCount > 0 && fieldCount < fields) || !keys.IsUnique()) {
            const int n = fieldCount <= 0 ? fields : std::min(fieldCount, fields);
            Pad(key, PrefixLength(n), low != keys.IsDescending());
        }
        return key;
    }
    // Both flags set together are the mark of having no place, which None tests. One flag alone
    // means standing on an end record, before the first or after the last.
    void Clear() {
        bof_ = eof_ = true;
        ord_ = -1;
        rec_ = 0;
    }
    void Loaded() { loaded_ = CurrentRecord(); }
    // Moves to the record itself, else to the next visible one, else to the last: with 4 and 6
    // visible, 5 becomes 6 and 8 becomes 6. A single flag survives, but both flags together are
    // dropped since there is a place now.
    void Snap() {
        if (visible_.empty()) return Clear();
        auto it = std::lower_bound(visible_.begin(), visible_.end(), rec_);
        if (it == visible_.end()) --it;
        rec_ = *it;
        if (bof_ && eof_) bof_ = eof_ = false;
    }
    void SeekFirst() {
        if (Count() == 0) return Clear();
        bof_ = eof_ = false;
        if (RecordOrder())
            rec_ = visible_.front();
        else
            ord_ = lo_;
    }
    void SeekLast() {
        if (Count() == 0) return Clear();
        bof_ = eof_ = false;
        if (RecordOrder())
            rec_ = visible_.back();
        else
            ord_ = hi_;
    }
    // Counts from the record stood on even when a flag is set: after First a step of 1 reaches the
    // second record, where ReadStep would take the first.
    void MoveBy(int32_t n) {
        if (n == 0) return;
        if (RecordOrder()) {
            if (visible_.empty()) return Clear();
            // From the current record, which need not be visible any more.
            const int64_t here =
                n > 0 ? int64_t(std::upper_bound(visible_.begin(), visible_.end(), rec_) -
                                visible_.begin()) -
                            1
                      : int64_t(std::lower_bound(visible_.begin(), visible_.end(), rec_) -
                                visible_.begin());
            // A current record that is hidden costs no step of its own. With 2 and 4 visible and
            // the place at 3, going forward here is 0 and the target 1, record 4; going back here
            // is 1 and the target 0, record 2.
            const int64_t target = here + n;
            if (target >= int64_t(visible_.size())) {
                // A current record beyond the last visible one is not pulled back; its number
                // stays and the step just sets the flag. The branch below does the same before the
                // first.
                rec_ = visible_.back() > rec_ ? visible_.back() : rec_;
                eof_ = true;
                bof_ = false;
            } else if (target < 0) {
                rec_ = visible_.front() < rec_ ? visible_.front() : rec_;
                bof_ = true;
                eof_ = false;
            } else {
                rec_ = visible_[size_t(target)];
                bof_ = eof_ = false;
            }
            return;
        }
        if (None()) return;
        // Widened to 64 bits so that a large step cannot overflow. A target outside lo_ to hi_
        // stops at that end and sets its flag.
        const int64_t target = int64_t(ord_) + n;
        if (n > 0 && target > hi_) {
            ord_ = hi_;
            eof_ = true;
            bof_ = false;
        } else if (n < 0 && target < lo_) {
            ord_ = lo_;
            bof_ = true;
            eof_ = false;
        } else {
            ord_ = int(target);
            bof_ = eof_ = false;
        }
    }
    void GotoPosition(int32_t n) {
        if (RecordOrder()) {
            if (visible_.empty()) return Clear();
            if (n < 1) {
                SeekFirst();
                bof_ = true;
                return;
            }
            bof_ = eof_ = false;
            if (n > int32_t(visible_.size())) {
                rec_ = visible_.back();
                eof_ = true;
            } else {
                rec_ = visible_[size_t(n - 1)];
            }
            return;
        }
        if (Count() == 0) return Clear();
        if (n < 1) {
            SeekFirst();
            bof_ = true;
        } else if (n > Count()) {
            SeekLast();
            eof_ = true;
        } else {
            // Positions are counted from the start of the range: over keys 1 to 20 with the range
            // 10 to 15, lo_ is 9, so n = 2 gives position 10, the key 11.
            ord_ = lo_ + n - 1;
            bof_ = eof_ = false;
        }
    }
    // Returns whether the exact key was met. Without nearest, a missing key inside the range
    // leaves the place as it was, which is how a failed exact find keeps the cursor where it
    // stands.
    bool SeekKey(const TKey& key, bool nearest, bool keepCrack) {
        const bool wasBof = bof_, wasEof = eof_;
        bool found = false;
        // A key outside the range goes to the end of the range nearest to it and counts as not
        // found, even without nearest and even if the index holds it. In the range 5 to 9, seeking
        // 3 stands on 5.
        if (rangeActive_ && !startOpen_ && Compare(key, start_) < 0) {
            SeekFirst();
        } else if (rangeActive_ && !endOpen_ && Compare(key, end_) > 0) {
            SeekLast();
        } else if (keys_.empty()) {
            if (nearest) Clear();
        } else {
            const int at = LowerBound(key);
            if (at < int(keys_.size()) && Compare(keys_[size_t(at)].Key, key) == 0) {
                found = true;
                ord_ = at;
                bof_ = eof_ = false;
            } else if (nearest) {
                if (at <= hi_ && at >= lo_) {
                    ord_ = at;
                    bof_ = eof_ = false;
                } else if (hi_ >= lo_ && hi_ < at) {
                    // The key lies within the bounds but above the last key they hold. With 9
                    // missing from 1 to 20 and the range 5 to 9, seeking 9 gives position 8
                    // against hi_ 7, so the cursor stands on 8, at its end.
                    ord_ = hi_;
                    eof_ = true;
                    bof_ = false;
                } else {
                    Clear();
                }
            }
        }
        if (keepCrack) {
            // The flag is kept only if nothing has come to lie before the place. A cursor before
            // key 5 is sought to 5; if 3 was added since, the step back reaches 3 without setting
            // the flag, so the second step returns to 5 and the flag is gone. The other end works
            // alike.
            if (wasBof) {
                MoveBy(-1);
                if (!bof_) MoveBy(1);
            } else if (!None()) {
                bof_ = false;
            }
            if (wasEof) {
                MoveBy(1);
                if (!eof_) MoveBy(-1);
            } else if (!None()) {
                eof_ = false;
            }
        }
        return found;
    }
    // Goes back to the record last read, not to the present place, after the range or the index
    // changed. If that record lies outside the new range, SeekKey moves it to the nearer end.
    void Reposition() {
        if (None() || loaded_ == 0) {
            SeekFirst();
            MoveBy(-1);
        } else if (RecordOrder()) {
            rec_ = loaded_;
            Snap();
        } else {
            SeekKey(KeyOf(Rows.at(loaded_).Data), true, true);
        }
        Loaded();
    }

    // Borrowed for its key layout and comparison, so the cursor must outlive the model. Its own
    // place is not consulted here.
    TDataCursor& reader_;
    std::vector<TEntry> keys_;
    std::vector<int32_t> visible_;
    int lo_ = 0, hi_ = -1;
    int32_t rangeFirst_ = 0;
    bool rangeActive_ = false, startOpen_ = true, endOpen_ = true;
    TKey start_, end_;
    // The place is ord_, a position in keys_, in index order and rec_, a record number, in record
    // order; just one of them counts at a time.
    int ord_ = -1;
    int32_t rec_ = 0;
    bool bof_ = true, eof_ = true;
    // The record read by the last operation, 0 for none. It must be set at the end of each public
    // operation that moves the place, or Reposition would return to an older record.
    int32_t loaded_ = 0;
    bool dirty_ = false;
    TKey savedKey_;
    int32_t savedRec_ = 0;
    bool savedBof_ = true, savedEof_ = true;
};

// The seed fixes the whole run, since every random choice is taken straight from the generator; a
// failing case can be repeated as it was.
struct TModelCase {
    const char* Name;
    EngineLocale Locale;
    uint32_t Seed;
    bool PeerProcess;  // some of the changes come from another process
    // Long titles make long keys, a few to a page: the trees stand two and three levels
    // high, and steps cross pages.
    uint8_t TitleSize = 100;
    int Records = 120;
};

class NavigationModel : public CursorTest, public ::testing::WithParamInterface<TModelCase> {
  protected:
    TCreateTableRequest Request() const {
        TCreateTableRequest r = NotesRequest();
        r.Fields[0] = testkit::NumberedField(1, "Title", ftString, GetParam().TitleSize);
        r.Locale = GetParam().Locale;
        r.Indexes[kByCount] = IndexOver("ByCount", {2}, true);
        r.Indexes[kByTitle] = IndexOver("ByTitle", {1}, false);
        r.Indexes[kTitleDesc] = IndexOver("TitleDesc", {1, 2}, false);
        r.Indexes[kTitleDesc].Descending = true;
        r.SecondaryCount = 3;
        return r;
    }
    std::vector<uint8_t> Record(TDataCursor& c, const std::optional<std::string>& title,
                                std::optional<int32_t> count) {
        return testkit::NotesRecord(c, title, count);
    }
    // Reads the record back because the stored form holds the unique id, which the model's keys
    // must be built with. The bytes are copied before the release hands the record back to the
    // table.
    std::vector<uint8_t> Stored(int32_t n) {
        TDataTable& table = *writer->GetTable();
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        std::vector<uint8_t> data(r->GetData(), r->GetData() + r->GetRecordSize());
        table.ReleaseRecord(r);
        return data;
    }

    std::string RandomTitle() {
        // Stems that differ in case or in accented letters make the locale's rules decide the
        // order, not the bytes. One literal is split because the b after the escape is a
        // hexadecimal digit and would be read as part of it.
        static const char* const kStems[] = {"a",
                                             "ab",
                                             "abc",
                                             "B",
                                             "b",
                                             "\xe4",
                                             "\xc4"
                                             "b",
                                             "o",
                                             "\xf6z",
                                             "z",
                                             "zz",
                                             "Ma",
                                             "ma"};
        std::string t = kStems[rng() % std::size(kStems)];
        // At most three letters follow a stem, so equal titles and shared prefixes come up often,
        // which the indexes that are not unique need.
        for (int i = int(rng() % 4); i > 0; --i) t += char('a' + rng() % 6);
        return t;
    }
    std::optional<std::string> MaybeTitle() {
        if (rng() % 10 == 0) return std::nullopt;
        return RandomTitle();
    }
    // Counts are unique; one record may have none.
    std::optional<int32_t> NewCount() {
        // The index on Count is unique, so a second record without a count would clash with the
        // first.
        if (!nullCountTaken && rng() % 20 == 0) {
            nullCountTaken = true;
            return std::nullopt;
        }
        int32_t c;
        // Draws from -500 to 1499 until the number is not in use. The loop ends as long as the
        // live records use fewer than those 2000 values.
        do c = int32_t(rng() % 2000) - 500;
        while (!counts.insert(c).second);
        return c;
    }

    void Insert(TModel& model, bool byPeer) {
        const std::optional<std::string> title = MaybeTitle();
        const std::optional<int32_t> count = NewCount();
        model.NoteChange();
        int32_t n = 0;
        if (byPeer) {
            const std::vector<uint8_t> record = Record(*writer, title, count);
            const std::string path = folder.Path();
            TPeerProcess peer([&](const TPeerProcess::THold&) {
                TDataSession session{false};
                session.SetFileLockRetry({3, 3});
                TDataDirectory& db = session.OpenDataDirectory("Notes", path);
                TDataCursor cursor(db);
                cursor.SetTableName("Notes");
                cursor.Open();
                (void)AddKeyedRecord(cursor, record);
                cursor.Close();
            });
            ASSERT_TRUE(peer.Ready());
            ASSERT_TRUE(peer.Release());
            // The peer does not report the number it was given, so the next one after the highest
            // so far is assumed. That holds because deleted rows stay in Rows and their numbers
            // are counted.
            n = model.Rows.empty() ? 1 : model.Rows.rbegin()->first + 1;
            // The peer's record as the table now holds it, once the writer looked again.
            const TReadResult ignored = writer->GetTable()->BeginRead();
            (void)ignored;
            writer->GetTable()->EndRead();
        } else {
            n = AddKeyedRecord(*writer, Record(*writer, title, count));
        }
        model.Rows[n] = TRow{title, count, Stored(n), true};
    }
    void Delete(TModel& model, bool byPeer) {
        std::vector<int32_t> live;
        for (const auto& [n, row] : model.Rows)
            if (row.Live) live.push_back(n);
        if (live.empty()) return;
        const int32_t n = live[rng() % live.size()];
        model.NoteChange();
        if (byPeer) {
            const std::string path = folder.Path();
            TPeerProcess peer([&](const TPeerProcess::THold&) {
                TDataSession session{false};
                session.SetFileLockRetry({3, 3});
                TDataDirectory& db = session.OpenDataDirectory("Notes", path);
                TDataCursor cursor(db);
                cursor.SetTableName("Notes");
                cursor.Open();
                DeleteKeyedRecord(cursor, n);
                cursor.Close();
            });
            ASSERT_TRUE(peer.Ready());
            ASSERT_TRUE(peer.Release());
        } else {
            DeleteKeyedRecord(*writer, n);
        }
        TRow& row = model.Rows[n];
        row.Live = false;
        // The key has left the unique index, so its count, or the one place for a missing count,
        // may be used again.
        if (row.Count) counts.erase(*row.Count);
        if (!row.Count) nullCountTaken = false;
    }

    // Levels of the index's tree.
    int Depth(uint8_t slot) {
        const uint8_t keep = writer->GetIndexNumber();
        // Selects the slot on the writer without repositioning it, because the page fetches go
        // through the writer. The number it had is put back at the end.
        testkit::TCursorTestAccess::SetIndexNumberRaw(*writer, slot);
        TIndexFile& file = writer->GetTable()->GetIndexFile();
        int depth = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            depth = 0;
            bool whole = true;
            // Follows the first entry down to the leftmost leaf, counting pages. The limit of ten
            // ends the walk even if the pages never lead to a leaf.
            for (int32_t n = file.GetRootPageNumber(slot); n != 0 && depth < 10;) {
                TPage* page = nullptr;
                // A fetch that took in the cursor's own changes first starts over.
                if (!file.GetPage(*writer, n, page, false)) {
                    whole = false;
                    break;
                }
                ++depth;
                n = page->IsLeaf() ? 0 : page->GetEntryPointer(1);
                file.ReleasePage(page);
            }
            if (whole) break;
        }
        testkit::TCursorTestAccess::FinishTableRead(*writer);
        testkit::TCursorTestAccess::SetIndexNumberRaw(*writer, keep);
        return depth;
    }

    std::unique_ptr<TDataCursor> writer;
    std::mt19937 rng;
    std::set<int32_t> counts;
    bool nullCountTaken = false;
};

TEST_P(NavigationModel, RandomStepsFollowTheModel) {
    const TModelCase& param = GetParam();
    rng.seed(param.Seed);
    // Another process's change is seen at the next read only when every read looks.
    session.SetStrictChangeDetection(param.PeerProcess);
    CreateThroughCursor("Notes", Request());
    writer = OpenLocalCursor("Notes");
    auto reader = OpenCursor("Notes");
    TModel model(*reader);
    for (int i = 0; i < param.Records; ++i) Insert(model, false);
    for (int i = 0; i < 10; ++i) Delete(model, false);
    model.NoteChange();
    // Makes sure the tables really have the height their case is meant for; otherwise the steps
    // across pages would go untested without a sign.
    EXPECT_GE(Depth(kByTitle), param.TitleSize >= 250 ? 3 : param.TitleSize >= 100 ? 2 : 1);

    // Kept together with the index it was taken under, since its bytes mean nothing under another
    // one.
    std::optional<std::pair<uint8_t, TKey>> bookmark;
    std::ostringstream log;
    int peerChanges = 0;
    constexpr int kSteps = 400;
    for (int step = 0; step < kSteps; ++step) {
        // Others change the table now and then.
        const int change = int(rng() % 100);
        if (change < 12) {
            // Peer changes come in about two steps out of a hundred and stop at four, as each one
            // starts a process of its own.
            const bool byPeer = param.PeerProcess && change < 2 && peerChanges < 4;
            peerChanges += byPeer;
            if (rng() % 3 == 0)
                Delete(model, byPeer);
            else
                Insert(model, byPeer);
            log << (byPeer ? "peer change; " : "change; ");
        }
        const int what = int(rng() % 100);
        std::optional<bool> got, want;
        // An existing record's values, or new ones, to find and bound by.
        std::vector<int32_t> live;
        for (const auto& [n, row] : model.Rows)
            if (row.Live) live.push_back(n);
        // Two times in three the values of a live record, so that finds and bounds often hit;
        // otherwise new ones that may match nothing. The count is drawn directly and not through
        // NewCount, since the record is never stored and must not use a number up.
        const auto someRecord = [&]() -> std::vector<uint8_t> {
            if (!live.empty() && rng() % 3 != 0) return model.Rows[live[rng() % live.size()]].Data;
            return Record(*reader, MaybeTitle(), int32_t(rng() % 2000) - 500);
        };
        if (what < 10) {
            log << "First; ";
            model.ResyncIfDirty();
            reader->First();
            model.First();
        } else if (what < 18) {
            log << "Last; ";
            model.ResyncIfDirty();
            reader->Last();
            model.Last();
        } else if (what < 40) {
            static const int32_t kSteps[] = {1, 1, 1, -1, -1, 2, -3, 7, -9, 50, -50};
            const int32_t n = kSteps[rng() % std::size(kSteps)];
            log << "MoveBy(" << n << "); ";
            model.ResyncIfDirty();
            if (reader->IsRemote()) {
                // A remote cursor steps only by record reads: one a record.
                std::vector<uint8_t> buffer(reader->GetRecordSize());
                for (int32_t i = 0; i < std::abs(n); ++i) {
                    (void)(n > 0 ? reader->GetNextRecord(buffer) : reader->GetPriorRecord(buffer));
                    model.ReadStep(n > 0 ? 1 : -1);
                }
            } else {
                // As a record read does: the read bracket, the step, the record.
                (void)testkit::TCursorTestAccess::BeginCursorRead(*reader);
                testkit::TCursorTestAccess::MoveBy(*reader, n);
                testkit::TCursorTestAccess::LoadCurrentRecord(*reader, TReadDirection::Forward);
                testkit::TCursorTestAccess::FinishTableRead(*reader);
                model.Step(n);
            }
        } else if (what < 50) {
            // Runs from -3 to six past the number of rows, so that both ends are overshot now and
            // then.
            const int32_t n = int32_t(rng() % (model.Rows.size() + 10)) - 3;
            log << "SetRecordNumber(" << n << "); ";
            model.ResyncIfDirty();
            got = reader->SetRecordNumber(n);
            want = model.SetRecordNumber(n);
        } else if (what < 68) {
            const std::vector<uint8_t> record = someRecord();
            int fields = 0;
            uint8_t partial = 0;
            bool nearest = rng() % 2 == 0;
            switch (rng() % 4) {
                case 0:
                    break;  // all fields: exact on a unique index, a prefix on the others
                case 1:
                    partial = uint8_t(1 + rng() % 3);
                    break;
                case 2:
                    fields = 1;
                    break;
                default:
                    fields = 1;
                    partial = uint8_t(1 + rng() % 2);
                    break;
            }
            log << "FindKey(" << fields << "," << int(partial) << "," << nearest << "); ";
            // In record order a find gives up before it reads, so the changes of others stay
            // pending and the model must not take them in yet.
            if (!model.RecordOrder()) model.ResyncIfDirty();
            got = reader->FindKey(false, record.data(), fields, nearest, partial);
            want = model.FindKey(record, fields, nearest, partial);
        } else if (what < 78) {
            std::optional<std::vector<uint8_t>> start, end;
            if (rng() % 4 != 0) start = someRecord();
            if (rng() % 4 != 0) end = someRecord();
            const int startFields = int(rng() % 2), endFields = int(rng() % 2);
            log << "SetRange(" << bool(start) << "," << bool(end) << "); ";
            model.ResyncIfDirty();
            reader->SetRange(false, start ? start->data() : nullptr, startFields,
                             end ? end->data() : nullptr, endFields);
            model.SetRange(start, startFields, end, endFields);
        } else if (what < 83) {
            log << "ResetRange; ";
            model.ResyncIfDirty();
            reader->ResetRange();
            model.ResetRange();
        } else if (what < 90) {
            if (bookmark && bookmark->first == model.Index && rng() % 2 == 0) {
                log << "GotoBookmark; ";
                model.ResyncIfDirty();
                got = reader->GotoBookmark(bookmark->second.data(), false, false);
                want = model.GotoBookmark(bookmark->second);
            } else {
                TKey mark(kMaxKeySize, 0);
                reader->GetBookmark(mark);
                bookmark.emplace(model.Index, mark);
                log << "GetBookmark; ";
                // Taking a bookmark reads nothing, so there is no resync before it: the mark must
                // equal the key of the place from before any pending change.
                EXPECT_EQ(model.Compare(mark, model.CurrentKey(), model.RecordOrder() ? 4 : 0), 0);
            }
        } else {
            const uint8_t index = uint8_t(rng() % 4);
            // The current name in other letters selects nothing anew.
            std::string name = kIndexNames[index];
            if (rng() % 2) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            log << "SetIndexName(" << name << "); ";
            // Naming the current index again does no read, so pending changes stay pending. For
            // another index the old place is settled first, under the old key layout, and the
            // model follows after the reader has switched.
            if (index != model.Index) model.ResyncIfDirty();
            reader->SetIndexName(name);
            if (index != model.Index) model.SelectIndex(index);
        }
        SCOPED_TRACE(log.str());
        // Set only by the operations that return a result. The first mismatch ends the test, since
        // later steps would start from different places.
        if (want) {
            ASSERT_EQ(*got, *want) << "step " << step;
        }
        ASSERT_EQ(reader->GetIndexNumber(), model.Index) << "step " << step;
        ASSERT_EQ(reader->GetRecordCount(), model.Count()) << "step " << step;
        ASSERT_EQ(reader->IsBOF(), model.Bof()) << "step " << step;
        ASSERT_EQ(reader->IsEOF(), model.Eof()) << "step " << step;
        ASSERT_EQ(reader->GetCurrentRecordNumber(), model.CurrentRecord()) << "step " << step;
        ASSERT_EQ(reader->GetRecordNumber(), model.RecordNumber()) << "step " << step;
        if (model.CurrentRecord() != 0 && !reader->IsRemote()) {
            // A local cursor is checked even with changes pending and even if its record was
            // deleted: it still holds the bytes, and the model keeps the row.
            const std::span<const uint8_t> data = reader->GetCurrentRecordData();
            const std::vector<uint8_t>& stored = model.Rows[model.CurrentRecord()].Data;
            ASSERT_TRUE(std::equal(stored.begin(), stored.end(), data.begin())) << "step " << step;
        } else if (model.CurrentRecord() != 0 && !model.Dirty() && !model.Bof() && !model.Eof()) {
            // A remote cursor holds no record of its place: it reads the one it stands on,
            // which takes in no change when there is none to take.
            std::vector<uint8_t> data(reader->GetRecordSize());
            ASSERT_EQ(reader->GetCurrentRecord(data, false), 0) << "step " << step;
            const std::vector<uint8_t>& stored = model.Rows[model.CurrentRecord()].Data;
            ASSERT_TRUE(std::equal(stored.begin(), stored.end(), data.begin())) << "step " << step;
        }
    }
    // Guards against a seed that happens to bring no peer change, which would let the case pass
    // without testing any.
    if (param.PeerProcess) {
        EXPECT_GT(peerChanges, 0);
    }
}

// Cases that leave out the last two values use the defaults of 100 and 120. The names become part
// of the test names, so they must be plain letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Tables, NavigationModel,
    ::testing::Values(TModelCase{"Ansi", {}, 7, false},
                      TModelCase{"AnsiThreeLevels", {}, 1234, false, 250, 300},
                      TModelCase{"AnsiShortKeys", {}, 4242, false, 10, 120},
                      TModelCase{"German", {1031, 0}, 99, false},
                      TModelCase{"GermanThreeLevels", {1031, 0}, 31337, false, 250, 300},
                      TModelCase{"AnsiPeer", {}, 5, true}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ostrim
