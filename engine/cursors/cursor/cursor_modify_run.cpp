// Runs of modifies: the posts a walk in record order makes (an UPDATE's), with the table
// write lock, the index selections and the recount of the written records done once a run
// instead of once a post.
//
// The table write lock held across the run keeps every other writer out, this process's
// other cursors included, so a record the walk reads inside the run is still the stored one
// when its post comes: only the record the walk stood on when the run began, read before the
// lock, is compared again at its edit start. Each record's own lock is still taken at its
// edit start and given back after its post, so a record another cursor or process holds is
// refused as ever (10258).
//
// A post that leaves every key byte as it was (the table has no BLOB or text-indexed fields
// and SuppressAutoInc is off, so nothing but the record changes) writes its fields over the
// cached record. Inside a transaction that is the whole write: the files are written at the
// commit, and the rollback drops the caches; a run of visible records there (an UPDATE's)
// writes over the table's rows waiting for the commit instead, with no record object each.
// Outside one the post writes the files as ModifyRecord does, keeping the record's old bytes
// first, to put them back when that write fails. A post that changes a key goes through
// ModifyLocked, all or nothing as ever; within ModifyRunRecords, though, a post whose moved
// keys are all of non-unique indexes (which refuse no key) writes its record as the others
// do, and its key moves wait, to go with those of the posts around it in one sorted pass
// along each index (MoveRunKeys). Should that pass fail, it is taken back whole and the
// posts waiting go again one by one.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "little_endian.h"
#include "record_layout.h"

namespace ostrim {

bool TDataCursor::BeginModifyRun() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (modifyRun_.Open) return true;
    if (IsRemote() || !IsRecordOrder()) return false;
    CheckWritable();
    TModifyRun& run = modifyRun_;
    const bool held = tableWriteLocked_;
    LockTableForWrite();
    run.Open = true;
    run.TookTableLock = !held && tableWriteLocked_;
    run.CompareNext = true;
    run.Index = GetIndexNumber();
    run.Written.clear();
    run.KeySources.clear();
    run.UniqueSources.clear();
    run.MovedSlots.clear();
    run.Waiting.clear();
    run.InPlace = !suppressAutoInc_ && table_->GetBlobFieldCount() == 0 && !HasTextIndexFields() &&
                  recordSize_ >= table_->GetRecordSize();
    if (!run.InPlace) return true;
    try {
        std::vector<uint8_t> slots;
        KeyedIndexSlots(slots);
        for (uint8_t slot : slots) {
            SelectEditIndex(slot);
            keyState_.AppendKeySources(run.KeySources);
            if (keyState_.IsRecordOrder() || keyState_.IsUnique())
                keyState_.AppendKeySources(run.UniqueSources);
            else
                run.MovedSlots.push_back(slot);
        }
        SelectEditIndex(run.Index);
    } catch (...) {
        try {
            EndModifyRun();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    // A post keeps the stored record's header bytes (the unique id included): only the
    // field bytes can move a key.
    const auto header = [](const std::pair<uint16_t, uint16_t>& bytes) {
        return bytes.first < kRecordHeaderSize;
    };
    std::erase_if(run.KeySources, header);
    std::erase_if(run.UniqueSources, header);
    return true;
}

void TDataCursor::EndModifyRun() {
    TModifyRun& run = modifyRun_;
    if (!run.Open) return;
    run.Open = false;
    TAllSteps steps;
    steps.Run([&] {
        if (GetIndexNumber() != run.Index) SelectEditIndex(run.Index);
    });
    steps.Run([&] {
        RecountAfterWrites(run.Written);
    });
    run.Written.clear();
    if (run.TookTableLock) {
        run.TookTableLock = false;
        steps.Run([&] { UnlockTableForWrite(); });
    }
    steps.Finish();
}

void TDataCursor::LockRunRecord(int32_t n) {
    if (!TakesRecordLocks()) return;
    if (n <= 0) RaiseCursorError(OSTRIM_NOCURRREC);
    // Held by this or another cursor of the process: the file lock would not tell.
    if (table_->IsRecordEdited(n)) RaiseCursorError(OSTRIM_RECLOCKFAILED);
    const bool readHeld = table_->IsReadLocked();
    // No wait under the write lock finds the table changed: no other writer got in.
    const bool reloaded = table_->LockRecord(n) == TReadResult::Reloaded;
    table_->MarkRecordEdited(n);
    lockedRecord_ = n;
    if (!reloaded && readHeld) return;
    try {
        if (reloaded) CatchUpAfterWait(SavePlace(), true);
        if (!readHeld) table_->EndRead();
    } catch (...) {
        try {
            UnlockRecord(n);
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

void TDataCursor::ModifyInRun(std::span<uint8_t> record) {
    TModifyRun& run = modifyRun_;
    if (!run.Open) return ModifyRecord(record, true, false);
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckRecordBuffer(record.size());
    CheckWritable();
    CheckConstraints(record);
    if (!HasCurrentRecord() || bof_ || eof_) RaiseCursorError(OSTRIM_NOCURRREC);
    const int32_t n = GetCurrentRecordNumber();
    if (n <= 0) RaiseCursorError(OSTRIM_NOCURRREC);
    const bool optimistic = GetSession().LockProtocol() == lpOptimistic;
    int32_t lockToRelease = 0;
    bool written = false;
    TAllSteps steps;
    steps.Run([&] {
        if (optimistic && !exclusive_) {
            // The record was compared at its edit start under the run's lock, which no
            // other writer has had since.
            if (changedByOthers_) RaiseCursorError(OSTRIM_KEYORRECDELETED);
            LockRunRecord(n);
            lockToRelease = n;
        }
        if (!run.InPlace || !WriteRunRecordInPlace(record, n)) ModifyLocked(record, n);
        written = true;
    });
    if (written) {
        run.Written.push_back(n);
        // The lock the edit start took goes after the write, held or not.
        if (!optimistic) lockToRelease = lockedRecord_ != 0 ? lockedRecord_ : n;
    }
    steps.Run([&] {
        if (GetIndexNumber() != run.Index) SelectEditIndex(run.Index);
    });
    // A failed key change moved the leaves the cursor's place was found in.
    if (!written) steps.Run([&] { ResyncAndLoad(SavePlace()); });
    steps.Run([&] {
        if (lockToRelease != 0) UnlockRecord(lockToRelease);
    });
    steps.Finish();
}

bool TDataCursor::WriteRunRecordInPlace(std::span<uint8_t> record, int32_t n) {
    TRecord* stored = FetchStoredRecord(n);
    TRecordRelease release(*table_, stored);
    uint8_t* bytes = stored->GetData();
    // Deleted under the cursor (by a cursor that did not respect the edit): writing it would
    // bring a record back to life without its keys.
    if (bytes[0] != 0) RaiseCursorError(OSTRIM_KEYORRECDELETED);
    // Only a flush that writes the files can fail once the record is changed.
    const bool writes = !exclusive_ && !table_->InTransaction();
    TEditRoomHold hold(*this);
    std::vector<uint8_t>& old = hold.Room().Old;
    if (writes) old.assign(bytes, bytes + stored->GetRecordSize());
    if (!PutRunRecordFields(bytes, record)) return false;
    stored->SetModified(true);
    StandOnRecord(n, bytes);
    release.Now();
    if (!writes) {
        FlushBuffers(false, false, true, false, false);
        return true;
    }
    try {
        FlushBuffers(false, false, true, false, false);
    } catch (...) {
        try {
            TRecord* again = FetchStoredRecord(n);
            std::memcpy(again->GetData(), old.data(),
                        std::min<size_t>(old.size(), again->GetRecordSize()));
            again->SetModified(true);
            table_->ReleaseRecord(again);
        } catch (...) {
            // The restored state written below is as near as can be had.
        }
        WriteRestoredState();
        if (currentRecord_) {
            std::memcpy(currentRecord_->GetData(), old.data(),
                        std::min<size_t>(old.size(), currentRecord_->GetRecordSize()));
            currentRecord_->SetModified(false);
        }
        throw;
    }
    return true;
}

bool TDataCursor::PutRunRecordFields(uint8_t* stored, std::span<uint8_t> record) const {
    // A modify never changes the unique id.
    std::memcpy(record.data() + kUniqueIdAt, stored + kUniqueIdAt, sizeof(int32_t));
    for (const auto& [at, size] : modifyRun_.KeySources)
        if (!SameStoredBytes(stored + at, record.data() + at, size)) return false;
    std::memcpy(stored + kRecordHeaderSize, record.data() + kRecordHeaderSize,
                size_t(table_->GetRecordSize()) - kRecordHeaderSize);
    return true;
}

bool TDataCursor::ModifiesRunRecords() const noexcept {
    const TModifyRun& run = modifyRun_;
    return run.Open && run.InPlace && !IsRemote() && IsRecordOrder() && bitmapNavigation_ &&
           visibleBitmap_ && !hasComputed_ && currentRecord_ && !bof_ && !eof_ &&
           (exclusive_ || table_->IsTransactionLocked()) &&
           table_->GetRecordSize() == recordSize_ && currentRecord_->GetRecordSize() == recordSize_;
}

void TDataCursor::ModifyRunRecords(int32_t limit, std::span<uint8_t> record,
                                   const std::function<bool()>& stop,
                                   const std::function<void()>& put, bool sortKeyMoves,
                                   int32_t& posted) {
    posted = 0;
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckRecordBuffer(record.size());
    CheckWritable();
    if (!ModifiesRunRecords()) RaiseCursorError(OSTRIM_NOCURRREC);
    TModifyRun& run = modifyRun_;
    const int32_t physical = table_->GetPhysicalRecordCount();
    int32_t n = recordNumber_;
    if (n < 1 || n > physical || !IsVisibleRecord(n)) RaiseCursorError(OSTRIM_NOCURRREC);
    // Read under the run's lock, no record here is compared: no other writer has had the
    // table since.
    run.CompareNext = false;
    const bool locks = TakesRecordLocks();
    int32_t counter = position_;
    int32_t lastPosted = 0;
    int32_t lastCounter = counter;
    // The record whose lock this post holds, given back as its post's end gives it back:
    // under the transaction lock that is at the commit.
    int32_t held = 0;
    const auto giveBack = [&] {
        if (held != 0) table_->UnlockRecord(std::exchange(held, 0));
    };
    TRecord* stored = nullptr;
    const auto release = [&]() noexcept {
        if (stored) table_->ReleaseRecord(std::exchange(stored, nullptr));
    };
    // Where the cursor stands afterwards, as a step onto that record leaves it.
    const auto standOn = [&](int32_t at, int32_t atCounter, const uint8_t* data) {
        LoadLastOfRun(at, data);
        recordNumber_ = at;
        position_ = atCounter;
        bof_ = eof_ = false;
    };
    // The posts tell the table as each post's flush would.
    const auto flush = [&] {
        if (posted > 0) FlushBuffers(false, false, true, false, false);
    };
    const size_t storedSize = table_->GetRecordSize();
    TDataFile& file = table_->GetDataFile();
    // Under the transaction lock the record is changed among the rows waiting for the
    // commit, with no object of its own; otherwise over its cached object, held. Once a
    // post has moved a key through ModifyLocked the others go through the objects too:
    // each such post writes its record's object, which the next row would only take in
    // again.
    bool rows = true;
    const auto fetch = [&]() -> uint8_t* {
        if (rows)
            if (uint8_t* row = file.ChangeRowInPlace(n)) return row;
        if (!table_->GetRecord(nullptr, n, true, TReadDirection::Forward, false, stored) || !stored)
            table_->RaiseTableError(OSTRIM_FILECORRUPT);
        return stored->GetData();
    };
    // A post that moves only keys nothing refuses writes its record as one that keeps them
    // and waits, with every post after it, for those moves (MoveRunKeys), made before the
    // call ends, before a post that moves another key and before a failure passes.
    const bool sorting = sortKeyMoves && !run.MovedSlots.empty();
    run.Waiting.clear();
    // The posts counted never fail to be noted, waiting ones among them.
    const size_t most = size_t(std::max(0, std::min(limit, physical - n + 1)));
    run.Written.reserve(run.Written.size() + most);
    if (sorting) run.Waiting.reserve(most);
    // The last post before the first waiting one.
    int32_t beforeWaiting = 0;
    int32_t beforeWaitingCounter = counter;
    const auto keepsUniqueKeys = [&](const uint8_t* bytes) {
        for (const auto& [at, size] : run.UniqueSources)
            if (!SameStoredBytes(bytes + at, record.data() + at, size)) return false;
        return true;
    };
    bool movingKey = false;
    // The visible records after the one posted, listed a few dozen at a time in one pass over
    // the set rather than stepped onto one by one. Only the record posted changes, and the
    // set after it with none; a post through the indexes (ModifyLocked) drops the list all
    // the same, to be listed again from its record. A run whose values read tables steps
    // one by one instead, its set asked again after every post.
    constexpr int32_t kListStep = 64;
    std::array<int32_t, kListStep> upcoming;
    int32_t listed = 0;
    int32_t listAt = 0;
    // Should the moves fail, they are taken back whole with the waiting posts' records,
    // and the posts go again one by one as the run would have posted them, the first to
    // fail ending the run there.
    const auto settle = [&] {
        if (run.Waiting.empty()) return;
        bool moved = false;
        try {
            MoveRunKeys();
            moved = true;
        } catch (...) {
            // Posted again below, each with its own outcome.
        }
        if (moved) {
            run.Waiting.clear();
            if (GetIndexNumber() != run.Index) SelectEditIndex(run.Index);
            return;
        }
        rows = false;
        const std::vector<uint8_t> buffer(record.begin(), record.end());
        const size_t count = run.Waiting.size();
        for (size_t i = 0; i < count; ++i) {
            const TModifyRun::TWaitingPost post = run.Waiting[i];
            const uint8_t* after = run.After.data() + i * storedSize;
            try {
                if (post.MovesKeys) {
                    std::memcpy(record.data(), after, storedSize);
                    ModifyLocked(record, post.Record);
                } else {
                    stored = FetchStoredRecord(post.Record);
                    std::memcpy(stored->GetData(), after, storedSize);
                    stored->SetModified(true);
                    release();
                }
            } catch (...) {
                release();
                // Every post since the first waiting one waits: those from this one on
                // are not made.
                posted -= int32_t(count - i);
                run.Written.resize(run.Written.size() - (count - i));
                lastPosted = i > 0 ? run.Waiting[i - 1].Record : beforeWaiting;
                lastCounter = i > 0 ? run.Waiting[i - 1].Counter : beforeWaitingCounter;
                if (post.MovesKeys) {
                    movingKey = true;
                    n = post.Record;
                    counter = post.Counter;
                }
                run.Waiting.clear();
                std::memcpy(record.data(), buffer.data(), buffer.size());
                throw;
            }
        }
        run.Waiting.clear();
        std::memcpy(record.data(), buffer.data(), buffer.size());
        if (GetIndexNumber() != run.Index) SelectEditIndex(run.Index);
    };
    try {
        for (;;) {
            if (stop()) break;
            uint8_t* bytes = fetch();
            // Deleted under the cursor (by a cursor that did not respect the edit): writing
            // it would bring a record back to life without its keys.
            if (bytes[0] != 0) RaiseCursorError(OSTRIM_KEYORRECDELETED);
            if (locks) {
                // Held by this or another cursor of the process: the file lock would not tell.
                if (table_->IsRecordEdited(n)) RaiseCursorError(OSTRIM_RECLOCKFAILED);
                // No wait under the transaction lock finds the table changed: no other
                // writer got in.
                (void)table_->LockRecord(n);
                held = n;
            }
            std::memcpy(record.data(), bytes, storedSize);
            put();
            CheckConstraints(record);
            // A row is not held: the put reading the table (a subquery over it) puts the
            // rows into objects, so it is looked up again.
            if (!stored && !(bytes = file.WaitingRow(n))) bytes = fetch();
            // The stored bytes as they were, kept for a post that waits.
            const size_t at = run.Waiting.size() * storedSize;
            const auto keepBefore = [&] {
                run.Before.resize(at + storedSize);
                run.After.resize(at + storedSize);
                std::memcpy(run.Before.data() + at, bytes, storedSize);
            };
            bool waits = sorting && !run.Waiting.empty();
            if (waits) keepBefore();
            bool inPlace = PutRunRecordFields(bytes, record);
            bool movesKeys = false;
            if (!inPlace && sorting && keepsUniqueKeys(bytes)) {
                if (!waits) keepBefore();
                std::memcpy(bytes + kRecordHeaderSize, record.data() + kRecordHeaderSize,
                            storedSize - kRecordHeaderSize);
                inPlace = waits = movesKeys = true;
            }
            waits = waits && inPlace;
            if (waits) {
                std::memcpy(run.After.data() + at, bytes, storedSize);
                if (run.Waiting.empty()) {
                    beforeWaiting = lastPosted;
                    beforeWaitingCounter = lastCounter;
                }
                run.Waiting.push_back({n, counter, movesKeys});
            }
            if (inPlace && stored) stored->SetModified(true);
            release();
            if (!inPlace) {
                // Its row, unchanged, is left to the record's object, which the indexes'
                // post writes: the rows taken in so far stay as they are.
                if (!stored) (void)file.GiveBackChangeRow(n);
                rows = false;
                settle();
                // A post that moves a key goes through the indexes, as ModifyInRun posts it.
                movingKey = true;
                listed = listAt = 0;
                ModifyLocked(record, n);
                movingKey = false;
                if (GetIndexNumber() != run.Index) SelectEditIndex(run.Index);
            }
            giveBack();
            run.Written.push_back(n);
            lastPosted = n;
            lastCounter = counter;
            if (++posted >= limit) break;
            if (!sortKeyMoves) {
                int32_t next = n;
                if (!visibleBitmap_->SkipForward(next, 1, counter) || next > physical) break;
                n = next;
                continue;
            }
            if (listAt == listed) {
                listed = visibleBitmap_->ListSetAfter(n, upcoming);
                listAt = 0;
                if (listed == 0) break;
            }
            const int32_t next = upcoming[size_t(listAt++)];
            if (next > physical) break;
            ++counter;
            n = next;
        }
        settle();
    } catch (...) {
        release();
        // Each step runs whatever the others do; the post's own failure is the one to report.
        TAllSteps steps;
        steps.Run(settle);
        steps.Run([&] {
            if (GetIndexNumber() != run.Index) SelectEditIndex(run.Index);
        });
        steps.Run(giveBack);
        steps.Run(flush);
        steps.Run([&] {
            if (movingKey) {
                // A failed key change moved the leaves the cursor's place is found in: it
                // stands on the record that failed, found again.
                recordNumber_ = n;
                position_ = counter;
                ResyncAndLoad(SavePlace());
                return;
            }
            // The cursor stands on the last record posted, as the walk would have left it.
            if (lastPosted == 0) return;
            stored = FetchStoredRecord(lastPosted);
            standOn(lastPosted, lastCounter, stored->GetData());
        });
        release();
        throw;
    }
    flush();
    // The buffer holds the last post's record, which the stored one now is.
    if (lastPosted != 0) standOn(lastPosted, lastCounter, record.data());
}

}  // namespace ostrim
