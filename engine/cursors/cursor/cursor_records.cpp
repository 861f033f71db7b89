// Reading records into the caller's buffers: the current, next and prior record, blocks of
// records, a copy that owns its BLOB values, and going to another cursor's record.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "all_steps.h"
#include "cursor_navigation_internal.h"
#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "field_types.h"

namespace ostrim {

void TDataCursor::CheckRecordBuffers(std::span<const uint8_t> buffer, int32_t count) const {
    if (!buffer.empty() && buffer.size() / recordSize_ < size_t(count)) RaiseFieldError({});
}

void TDataCursor::CopyCurrentRecord(std::span<uint8_t> buffer) {
    if (buffer.empty()) return;
    const std::span<const uint8_t> data = GetCurrentRecordData();
    // An installed result structure has room for computed columns after the stored ones.
    const size_t n = std::min<size_t>(data.size(), recordSize_);
    std::memcpy(buffer.data(), data.data(), n);
    std::memset(buffer.data() + n, 0, recordSize_ - n);
    if (hasComputed_) RecomputeFields(buffer.first(recordSize_));
}

void TDataCursor::ZeroRecord(std::span<uint8_t> buffer) const noexcept {
    if (!buffer.empty()) std::memset(buffer.data(), 0, recordSize_);
}

bool TDataCursor::SameAsStored(std::span<const uint8_t> buffer) {
    TRecord* record = nullptr;
    if (!table_->GetRecord(nullptr, GetCurrentRecordNumber(), false, TReadDirection::Forward, false,
                           record))
        RaiseCursorError(OSTRIM_KEYORRECDELETED);
    const bool same = record->SameData(buffer.data());
    table_->ReleaseRecord(record);
    return same;
}

void TDataCursor::LockForEdit(std::span<const uint8_t> buffer) {
    const bool compare = !buffer.empty();
    if (GetSession().LockProtocol() == lpOptimistic) {
        if (compare && !SameAsStored(buffer)) RaiseCursorError(OSTRIM_KEYORRECDELETED);
        return;
    }
    if (modifyRun_.Open)
        LockRunRecord(GetCurrentRecordNumber());
    else
        LockCurrentRecord(0);
    if (!compare || exclusive_) return;
    bool same = false;
    try {
        same = SameAsStored(buffer);
    } catch (...) {
        try {
            UnlockRecord(0);
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    if (same) return;
    UnlockRecord(0);
    RaiseCursorError(OSTRIM_KEYORRECDELETED);
}

uint16_t TDataCursor::GetCurrentRecord(std::span<uint8_t> buffer, bool lockForEdit) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return GetCurrentRecordRemote(buffer, lockForEdit);
    CheckRecordBuffers(buffer, 1);
    // The record this read locked: a read started over keeps it while it stays on it (taking
    // it again would find it edited), and a read that fails gives it back.
    int32_t tookLock = 0;
    const auto giveBack = [&] {
        if (tookLock == 0 || lockedRecord_ != tookLock) return;
        const int32_t n = tookLock;
        tookLock = 0;
        UnlockRecord(n);
    };
    try {
        return InReadBracket([&]() -> uint16_t {
            uint16_t result = 0;
            if (bof_ && eof_)
                result = OSTRIM_NOCURRREC;
            else if (bof_)
                result = OSTRIM_BOF;
            else if (eof_)
                result = OSTRIM_EOF;
            if (result != 0) {
                giveBack();
                ZeroRecord(buffer);
                return result;
            }
            // On a crack there is no record to lock: the code says so instead.
            if (lockForEdit && (tookLock == 0 || tookLock != GetCurrentRecordNumber())) {
                giveBack();
                const int32_t before = lockedRecord_;
                LockForEdit(buffer);
                if (lockedRecord_ != before) tookLock = lockedRecord_;
            }
            LoadCurrentRecord(TReadDirection::Forward);
            CopyCurrentRecord(buffer);
            return 0;
        });
    } catch (...) {
        try {
            giveBack();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

uint16_t TDataCursor::LockReadRecord(std::span<uint8_t> buffer) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    // Only the comparison after the lock makes the buffer the record's for certain: an
    // exclusive table, which is not compared, is read again.
    if (IsRemote() || exclusive_ || bof_ || eof_ || !HasCurrentRecord())
        return GetCurrentRecord(buffer, true);
    CheckRecordBuffers(buffer, 1);
    // Read inside a modify run's table lock, the record is the stored one: only the one read
    // before the lock is compared.
    const bool compare = !modifyRun_.Open || std::exchange(modifyRun_.CompareNext, false);
    LockForEdit(compare ? std::span<const uint8_t>(buffer) : std::span<const uint8_t>());
    return 0;
}

inline bool TDataCursor::AloneOnOwnTable() const noexcept {
    return exclusive_ && !exclusiveClone_ && !maintaining_ && table_ && currentRecord_ &&
           forcedRecordReloads_ <= 0 && currentRecord_->GetRecordSize() == table_->GetRecordSize();
}

const uint8_t* TDataCursor::PackedRowOfOwnTable(int32_t n) {
    return AloneOnOwnTable() ? table_->GetDataFile().PackedRecordData(n) : nullptr;
}

[[gnu::always_inline]] inline bool TDataCursor::StepOntoPackedRow(std::span<uint8_t> buffer) {
    // The read bracket's table checks find nothing for such a cursor, and its restart
    // comes only from a fetch, which a copy of a held row is not.
    if (navDepth_ > 0 || resyncPending_ || hasComputed_ || buffer.empty() || !IsRecordOrder() ||
        !visibleBitmap_ || filteredCount_ <= 0 || eof_ || !AloneOnOwnTable() ||
        currentRecord_->GetRecordSize() != recordSize_)
        return false;
    // From before the first record onto it, else one record on, as the step goes.
    int32_t record = bof_ ? 0 : recordNumber_;
    int32_t counter = bof_ ? 0 : position_;
    // The next record is the visible one as a rule: the bitmap's scan only past a gap.
    if (visibleBitmap_->IsSet(record + 1)) {
        ++record;
        ++counter;
    } else if (!visibleBitmap_->SkipForward(record, 1, counter)) {
        return false;
    }
    const uint8_t* data = table_->GetDataFile().PackedRecordData(record);
    if (!data) return false;
    std::memcpy(buffer.data(), data, recordSize_);
    recordNumber_ = record;
    position_ = counter;
    bof_ = eof_ = false;
    LoadLastOfRun(record, buffer.data());
    return true;
}

uint16_t TDataCursor::GetNextRecord(std::span<uint8_t> buffer) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return ReadNextOrPriorRemote(REQUEST_GETNEXTRECORD, buffer);
    CheckRecordBuffers(buffer, 1);
    if (StepOntoPackedRow(buffer)) return 0;
    return StepAndRead(1, buffer);
}

uint16_t TDataCursor::GetPriorRecord(std::span<uint8_t> buffer) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return ReadNextOrPriorRemote(REQUEST_GETPRIORRECORD, buffer);
    return StepAndRead(-1, buffer);
}

uint16_t TDataCursor::StepAndRead(int direction, std::span<uint8_t> buffer) {
    CheckRecordBuffers(buffer, 1);
    const bool forward = direction > 0;
    return InReadBracket([&]() -> uint16_t {
        const int32_t before = loadedRecord_;
        // From before the first record (after the last) onto it, else one record on.
        if (forward ? bof_ : eof_)
            SeekEnd(direction);
        else
            MoveBy(direction);
        if (forward ? eof_ : bof_) {
            ZeroRecord(buffer);
            return forward ? OSTRIM_EOF : OSTRIM_BOF;
        }
        LoadSteppedRecord(forward ? TReadDirection::Forward : TReadDirection::Backward, before);
        CopyCurrentRecord(buffer);
        return 0;
    });
}

uint16_t TDataCursor::ReadRecordBlock(int32_t& count, std::span<uint8_t> buffers,
                                      int32_t* landed) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return ReadRecordBlockRemote(count, buffers);
    if (count <= 0) {
        count = 0;
        return 0;
    }
    // The whole block is checked before the first record lands in it.
    if (buffers.size() / recordSize_ < size_t(count)) RaiseFieldError({});
    int32_t unused = 0;
    int32_t& done = landed ? *landed : unused;
    return InReadBracket([&]() -> uint16_t {
        // A restart goes back to where the block began and fills it again.
        done = 0;
        for (int32_t i = 0; i < count; ++i) {
            const std::span<uint8_t> buffer = buffers.subspan(size_t(i) * recordSize_, recordSize_);
            bool atEnd = false;
            const int32_t before = loadedRecord_;
            if (bof_)
                SeekFirst();
            else if (eof_)
                atEnd = true;
            else
                MoveBy(1);
            if (atEnd || eof_) {
                ZeroRecord(buffer);
                count = i;
                return OSTRIM_EOF;
            }
            if (const int32_t run =
                    CopyVisibleRun(count - i, buffers.subspan(size_t(i) * recordSize_));
                run > 0) {
                i += run - 1;
                done = i + 1;
                continue;
            }
            LoadSteppedRecord(TReadDirection::Forward, before);
            CopyCurrentRecord(buffer);
            done = i + 1;
            // The keys after it on its index page whose records the cache holds, in one go.
            if (!IsRecordOrder() && i + 1 < count)
                i += CopyKeyRun(nullptr, count - i - 1,
                                buffers.subspan(size_t(i + 1) * recordSize_));
            done = i + 1;
        }
        return 0;
    });
}

int32_t TDataCursor::CopyVisibleRun(int32_t limit, std::span<uint8_t> buffers) {
    // Record order over stored fields alone: the visible records from the current one on
    // come straight from the file, the bytes from the first to the last in one read, as
    // long as the span stays small enough to stay in the processor's caches while it is
    // picked from and no gap in it holds more bytes than a read of their own costs (a
    // sparse filter reads its records one by one then, not the file in between).
    if (!IsRecordOrder() || !visibleBitmap_ || hasComputed_ || !currentRecord_ || !table_ ||
        recordNumber_ < 1 || recordNumber_ > table_->GetPhysicalRecordCount() ||
        table_->GetRecordSize() != recordSize_ || currentRecord_->GetRecordSize() != recordSize_)
        return 0;
    constexpr int32_t kMostPicks = 4096;
    constexpr uint32_t kSpanBytes = 256 * 1024;
    const int32_t spanMost = std::max<int32_t>(1, int32_t(kSpanBytes / recordSize_));
    constexpr uint32_t kGapBytes = 2048;
    const int32_t gapMost = std::max<int32_t>(1, int32_t(kGapBytes / recordSize_));
    const int32_t physical = table_->GetPhysicalRecordCount();
    limit = std::min(limit, kMostPicks);
    std::array<int32_t, kMostPicks> picks;
    const int32_t first = recordNumber_;
    int32_t last = first, counter = position_, taken = 0;
    for (;;) {
        // The rest of a run of visible records at once, then a step over the gap after it.
        const int32_t room =
            std::min({limit - taken, first + spanMost - last, physical - last + 1});
        const int32_t run = 1 + CountVisibleRun(last, room - 1);
        for (int32_t k = 0; k < run; ++k) picks[size_t(taken + k)] = last + k - first;
        taken += run;
        last += run - 1;
        counter += run - 1;
        if (taken >= limit) break;
        int32_t next = last, nextCounter = counter;
        const bool more = visibleBitmap_->SkipForward(next, 1, nextCounter) && next <= physical;
        if (more && taken == 1 && next - last > gapMost)
            return CopySparseRun(limit, next, nextCounter, gapMost, buffers);
        if (!more || next - first >= spanMost || next - last > gapMost) break;
        last = next;
        counter = nextCounter;
    }
    TakeForcedReload(forcedRecordReloads_);
    if (!table_->CopyRecordRun(this, first, last - first + 1,
                               std::span<const int32_t>(picks.data(), size_t(taken)),
                               buffers.data(), recordSize_))
        throw TReadRestart{};
    return StandOnLastOfRun(last, counter, taken, buffers);
}

int32_t TDataCursor::StandOnLastOfRun(int32_t last, int32_t counter, int32_t taken,
                                      std::span<const uint8_t> buffers) {
    // The cursor stands on the last record taken, loaded, as a step onto it leaves it.
    recordNumber_ = last;
    position_ = counter;
    LoadLastOfRun(last, buffers.data() + size_t(taken - 1) * recordSize_);
    return taken;
}

int32_t TDataCursor::CopySparseRun(int32_t limit, int32_t next, int32_t nextCounter,
                                   int32_t gapMost, std::span<uint8_t> buffers) {
    // Visible records each far from the last (a sparse filter's): each read on its own,
    // all of them in one step, up to the next one close to its predecessor, where a run
    // of the file serves better.
    // The visible records after the second are listed a few at a time in one pass over the
    // set, not stepped onto one by one; a short list wastes little where the run ends early.
    constexpr int32_t kMostPicks = 1024;
    constexpr int32_t kListStep = 32;
    limit = std::min(limit, kMostPicks);
    const int32_t physical = table_->GetPhysicalRecordCount();
    std::array<int32_t, kMostPicks> numbers;
    numbers[0] = recordNumber_;
    numbers[1] = next;
    int32_t taken = 2, counter = nextCounter;
    for (bool far = true; far && taken < limit;) {
        const int32_t asked = std::min(kListStep, limit - taken);
        const int32_t listed = visibleBitmap_->ListSetAfter(
            numbers[size_t(taken - 1)],
            std::span<int32_t>(numbers.data() + taken, size_t(asked)));
        for (int32_t k = 0; far && k < listed; ++k) {
            const int32_t n = numbers[size_t(taken)];
            far = n <= physical && n - numbers[size_t(taken - 1)] > gapMost;
            if (far) {
                ++taken;
                ++counter;
            }
        }
        if (listed < asked) break;
    }
    const int32_t last = numbers[size_t(taken - 1)];
    TakeForcedReload(forcedRecordReloads_);
    if (!table_->CopyRecordList(this, std::span<const int32_t>(numbers.data(), size_t(taken)),
                                buffers.data(), recordSize_))
        throw TReadRestart{};
    return StandOnLastOfRun(last, counter, taken, buffers);
}

void TDataCursor::LoadLastOfRun(int32_t record, const uint8_t* data) {
    std::memcpy(currentRecord_->GetData(), data, recordSize_);
    currentRecord_->SetRecordNumber(record);
    currentRecord_->SetModified(false);
    loadedRecord_ = record;
    stepRecord_ = record;
    stepDirection_ = 1;
}

int32_t TDataCursor::ReadKeyRun(const uint8_t* bound, int32_t limit, std::span<uint8_t> buffers,
                                std::span<uint8_t> keys, const uint8_t* low) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return 0;
    limit = KeyRunRoom(limit, buffers, keys);
    if (limit <= 0) return 0;
    return InReadBracket([&] {
        uint8_t* const keysOut = keys.empty() ? nullptr : keys.data();
        // On the last key of its page: the run starts on the next page's first key, the
        // step onto it taken without a read of its own (and of the records after it).
        if (!KeyRunAllowed() || entry_ != StoodKeyCount())
            return ContinueKeyRun(CopyKeyRun(bound, limit, buffers, true, keysOut, false, low),
                                  bound, limit, buffers, keysOut);
        return ContinueKeyRun(CopyNextPageRun(bound, limit, buffers, keysOut, low), bound, limit,
                              buffers, keysOut);
    });
}

int32_t TDataCursor::CopyNextPageRun(const uint8_t* bound, int32_t limit,
                                     std::span<uint8_t> buffers, uint8_t* keys,
                                     const uint8_t* low) {
    if (keys) {
        const std::span<const uint8_t> before = CurrentKey();
        if (before.size() < keyState_.GetKeySize()) return 0;
        std::memcpy(keys, before.data(), keyState_.GetKeySize());
    }
    MoveBy(1);
    if (eof_) {
        // It stood on the last key: back onto it, where a step finds the end.
        SeekLast();
        return 0;
    }
    if (bound && CompareKeys(CurrentKey().data(), bound, keyState_.GetKeySize()) > 0) {
        MoveBy(-1);
        return -1;
    }
    const int32_t taken = CopyKeyRun(bound, limit, buffers, true, keys, true, low);
    // Back where it stood, its record still the one loaded: the steps go one by one
    // from there.
    if (taken <= 0) MoveBy(-1);
    return taken;
}

int32_t TDataCursor::ContinueKeyRun(int32_t taken, const uint8_t* bound, int32_t limit,
                                    std::span<uint8_t> buffers, uint8_t* keys) {
    // A run that ends at its page's end goes on from the next page's first key under the
    // same read, up to one page run's worth of keys in all: the bracket's lock and header
    // checks serve both pages.
    const int32_t most = std::min(limit, kKeyRunPicks);
    const uint16_t keySize = keyState_.GetKeySize();
    while (taken > 0 && taken < most && KeyRunAllowed() && entry_ == StoodKeyCount()) {
        const int32_t more = CopyNextPageRun(bound, most - taken,
                                             buffers.subspan(size_t(taken) * recordSize_),
                                             keys ? keys + size_t(taken) * keySize : nullptr,
                                             nullptr);
        if (more <= 0) break;
        taken += more;
    }
    return taken;
}

int32_t TDataCursor::ReadKeyRunFrom(const uint8_t* low, const uint8_t* bound, int32_t limit,
                                    std::span<uint8_t> buffers, std::span<uint8_t> keys) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote() || !low || IsRecordOrder()) return 0;
    limit = KeyRunRoom(limit, buffers, keys);
    if (limit <= 0) return 0;
    return InReadBracket([&]() -> int32_t {
        SeekKey(low, true, false);
        if (!KeyRunAllowed() || !HasCurrentRecord()) return 0;
        const uint16_t keySize = keyState_.GetKeySize();
        const std::span<const uint8_t> first = CurrentKey();
        if (first.size() < keySize) return 0;
        if (bound && CompareKeys(first.data(), bound, keySize) > 0) {
            LoadCurrentRecord(TReadDirection::Forward);
            return -1;
        }
        // The key before the first is not at hand: the first stands for it, below every
        // range after this one that the run holds.
        uint8_t* const keysOut = keys.empty() ? nullptr : keys.data();
        if (keysOut) std::memcpy(keysOut, first.data(), keySize);
        return ContinueKeyRun(CopyKeyRun(bound, limit, buffers, true, keysOut, true), bound,
                              limit, buffers, keysOut);
    });
}

int32_t TDataCursor::KeyRunRoom(int32_t limit, std::span<uint8_t> buffers,
                                std::span<uint8_t> keys) const noexcept {
    if (limit <= 0 || recordSize_ == 0) return 0;
    limit = std::min<int32_t>(limit, int32_t(buffers.size() / recordSize_));
    if (!keys.empty())
        limit = std::min<int32_t>(limit, int32_t(keys.size() / keyState_.GetKeySize()) - 1);
    return limit;
}

bool TDataCursor::KeyRunAllowed() const noexcept {
    // Stored fields of visible keys alone: anything else needs the step's own checks.
    return !IsRecordOrder() && !bitmapNavigation_ && !hasComputed_ && currentRecord_ && table_ &&
           !bof_ && !eof_ && !keyState_.IsDescending() &&
           table_->GetRecordSize() == recordSize_ &&
           currentRecord_->GetRecordSize() == recordSize_;
}

int32_t TDataCursor::CopyKeyRun(const uint8_t* bound, int32_t limit, std::span<uint8_t> buffers,
                                bool fromFile, uint8_t* keys, bool fromCurrent,
                                const uint8_t* passBelow) {
    if (!KeyRunAllowed()) return 0;
    constexpr int32_t kMostPicks = kKeyRunPicks;
    limit = std::min({limit, kMostPicks, int32_t(buffers.size() / recordSize_)});
    if (limit <= 0) return 0;
    TWalk walk;
    if (!CurrentWalk(walk)) return 0;
    const TPage& page = *walk.Page;
    const uint16_t keySize = keyState_.GetKeySize();
    const int32_t physical = table_->GetPhysicalRecordCount();
    // A walk takes only records the cache holds: the steps' loads keep what they read (and
    // read ahead) for the keys to come, where a run would read the file every time. A short
    // range read once takes the others from the file too, as long as the bytes from the
    // lowest record to the highest stay within one read-ahead's worth, rather than a step
    // reading ahead records it never comes back to into the cache.
    const TRecordCache& cache = table_->GetDataFile().GetRecordCache();
    const int64_t spanMost =
        fromFile ? std::max<int64_t>(1, int64_t(kReadAheadBytes) / recordSize_) : 0;
    bool missing = false;
    std::array<int32_t, kMostPicks> records;
    int32_t low = 0, high = 0, taken = 0;
    int entry = walk.Entry;
    if (fromCurrent) {
        --entry;
        --walk.Position;
    }
    bool passed = false;
    if (passBelow) {
        // The page's first key not below passBelow, by halves; the keys before it stay unread.
        int first = entry + 1, end = page.KeyCount() + 1;
        while (first < end) {
            const int middle = first + (end - first) / 2;
            if (CompareKeys(page.GetEntry(middle), passBelow, keySize) < 0)
                first = middle + 1;
            else
                end = middle;
        }
        if (first > page.KeyCount()) return kKeyRunBelow;
        passed = first - 1 > entry;
        walk.Position += first - 1 - entry;
        entry = first - 1;
    }
    if (keys && (passed || !fromCurrent)) std::memcpy(keys, page.GetEntry(entry), keySize);
    if (keys) keys += keySize;
    while (taken < limit && entry < page.KeyCount()) {
        const uint8_t* key = page.GetEntry(entry + 1);
        if ((bound && CompareKeys(key, bound, keySize) > 0) || AboveRangeEnd(key)) break;
        const int32_t record = page.GetEntryPointer(entry + 1);
        // An index entry naming a record the data file does not hold is damage.
        if (record < 1 || record > physical) RaiseIndexCorrupt(table_->GetIndexFile());
        const int32_t newLow = taken == 0 ? record : std::min(low, record);
        const int32_t newHigh = taken == 0 ? record : std::max(high, record);
        const bool fromCache = cache.FindCached(record) != nullptr;
        if (!fromCache || missing) {
            if (int64_t(newHigh) - newLow >= spanMost) break;
            missing = true;
        }
        low = newLow;
        high = newHigh;
        if (keys) std::memcpy(keys + size_t(taken) * keySize, key, keySize);
        records[size_t(taken++)] = record;
        ++entry;
    }
    if (taken == 0) return 0;
    if (walk.Position > kMaxIndexKeys - taken) RaiseIndexCorrupt(table_->GetIndexFile());
    std::array<int32_t, kMostPicks> picks;
    for (int32_t i = 0; i < taken; ++i) picks[size_t(i)] = records[size_t(i)] - low;
    TakeForcedReload(forcedRecordReloads_);
    if (!table_->CopyRecordRun(this, low, high - low + 1,
                               std::span<const int32_t>(picks.data(), size_t(taken)),
                               buffers.data(), recordSize_))
        throw TReadRestart{};
    // The cursor stands on the last key taken, its record loaded, as steps onto it leave it.
    walk.Entry = entry;
    walk.Position += taken;
    Commit(walk);
    bof_ = eof_ = false;
    LoadLastOfRun(records[size_t(taken - 1)], buffers.data() + size_t(taken - 1) * recordSize_);
    return taken;
}

uint16_t TDataCursor::CloneCurrentRecord(std::span<uint8_t> buffer) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return CloneCurrentRecordRemote(buffer);
    if (buffer.empty()) RaiseFieldError({});
    CheckRecordBuffers(buffer, 1);
    return InReadBracket([&]() -> uint16_t {
        // Without a record the caller's buffer stays as it was: it may hold BLOB handles
        // of its own that a zero fill would lose.
        if (bof_ && eof_) return OSTRIM_NOCURRREC;
        if (bof_) return OSTRIM_BOF;
        if (eof_) return OSTRIM_EOF;
        LoadCurrentRecord(TReadDirection::Forward);
        // A copy of the record, as long as the cursor's buffers: a later read of this
        // cursor must not change the source, and its BLOB fields take handles.
        std::vector<uint8_t> source(recordSize_);
        CopyCurrentRecord(source);
        ClearRecordBuffer(buffer);
        try {
            for (int position = 1; position <= fieldCount_; ++position) {
                const FieldDescriptor& field = CursorFieldAt(position);
                if (GetFieldValue(position, source)) continue;  // null: stays zero
                if (field.DataType() == ftBlob) {
                    CloneBlobField(position, source, buffer);
                    continue;
                }
                std::vector<uint8_t> value(field.PhysicalSize());
                (void)GetFieldValue(position, source, std::span<uint8_t>(value));
                PutFieldValue(position, buffer, false, true, std::span<const uint8_t>(value));
            }
        } catch (...) {
            // The values the copy already owns go with it: nothing would free them later.
            try {
                FreeRecordBlobs(buffer);
            } catch (...) {
                // The first failure is the one to report.
            }
            throw;
        }
        const std::span<const uint8_t> record(source);
        if (suppressAutoInc_) std::memcpy(buffer.data() + 5, record.data() + 5, 4);
        return 0;
    });
}

void TDataCursor::CloneBlobField(int position, std::span<uint8_t> source,
                                 std::span<uint8_t> buffer) {
    // Both opens are the engine's own: the copy's value stays open in the copy, behind its
    // handle, until it is posted or freed.
    int32_t size = 0;
    if (const uint16_t r = OpenBlob(position, source, TBlobOpenMode::Read, false, true, size);
        r != 0)
        RaiseCursorError(r);
    TAllSteps steps;
    steps.Run([&] {
        int32_t empty = 0;
        if (const uint16_t r = OpenBlob(position, buffer, TBlobOpenMode::Write, false, true, empty);
            r != 0)
            RaiseCursorError(r);
        std::vector<uint8_t> value(size_t(std::max(size, 0)));
        int32_t read = 0;
        if (const uint16_t r = GetBlob(position, source, 0, value, size, read); r != 0)
            RaiseCursorError(r);
        if (const uint16_t r = PutBlob(position, buffer, 0, value, read); r != 0)
            RaiseCursorError(r);
    });
    steps.Run([&] {
        if (const uint16_t r = FreeBlob(position, source, false, true); r != 0) RaiseCursorError(r);
    });
    steps.Finish();
}

uint16_t TDataCursor::SetToCursor(TDataCursor& other) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (IsRemote()) return SetToCursorRemote(other);
    return InReadBracket([&]() -> uint16_t {
        // Only a record of this very table can be gone to.
        if (other.table_ != table_ || !other.open_ || other.bof_ || other.eof_)
            return OSTRIM_RECNOTFOUND;
        if (IsRecordOrder()) {
            const int32_t n = other.GetCurrentRecordNumber();
            GotoRecordInOrder(n);
            if (bof_ || eof_ || GetCurrentRecordNumber() != n) return OSTRIM_RECNOTFOUND;
        } else {
            // The other cursor's copy of its record: gone from the table when another
            // cursor deleted it, so its key is not found.
            std::array<uint8_t, kMaxKeySize> key{};
            // A place the other cursor reached without reading its record: its record
            // object still holds an earlier one.
            if (other.loadedRecord_ != other.GetCurrentRecordNumber())
                other.LoadCurrentRecord(TReadDirection::Forward);
            const std::span<const uint8_t> data = other.GetCurrentRecordData();
            if (data.size() < table_->GetRecordSize()) return OSTRIM_RECNOTFOUND;
            keyState_.BuildKey(data.data(), key.data());
            if (!SeekKey(key.data(), false, false)) return OSTRIM_RECNOTFOUND;
        }
        LoadCurrentRecord(TReadDirection::Forward);
        return 0;
    });
}

}  // namespace ostrim
