// Adding and deleting indexes, and the live record count of the index header.
#include <unordered_set>

#include "all_steps.h"
#include "data_cursor.h"
#include "data_table.h"
#include "engine_error.h"
#include "index_key_compression.h"
#include "string_utils.h"

namespace ostrim {
namespace {

// Depth first, children in entry order, each page after its subtree. A damaged tree may
// loop back on itself or run deeper than any real one: both end the walk with 8965 instead
// of freeing a page twice or recursing without end.
void FreeSubtree(TIndexFile& file, TIndexPathCursor& cursor, int32_t pageNumber, int depth,
                 std::unordered_set<int32_t>& seen) {
    if (depth > kMaxPathLevels || !seen.insert(pageNumber).second) RaiseIndexCorrupt(file);
    TPage* raw = nullptr;
    // The caller holds the table (exclusive or write-locked): no reload can be reported.
    if (!file.GetPage(cursor, pageNumber, raw, false) || !raw) RaiseIndexCorrupt(file);
    TPageHold page(file, raw);
    if (page->IsFree()) RaiseIndexCorrupt(file);
    if (page->PageType() == kPageRootNode || page->PageType() == kPageNode)
        for (int k = 1; k <= page->KeyCount(); ++k)
            FreeSubtree(file, cursor, page->GetEntryPointer(k), depth + 1, seen);
    file.FreePage(cursor, *page);
}

}  // namespace

uint8_t TDataCursor::GetSecondaryIndexCount() const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return table_->GetIndexCount();
}

void TDataCursor::SetLiveRecordCount(int32_t n) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    table_->SetRecordCount(n);
}

void TDataCursor::IncLiveRecordCount() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    table_->IncRecordCount();
}

void TDataCursor::DecLiveRecordCount() {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    table_->DecRecordCount();
}

void TDataCursor::FreeIndexPages(int32_t pageNumber) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    std::unordered_set<int32_t> seen;
    FreeSubtree(table_->GetIndexFile(), *this, pageNumber, 1, seen);
}

void TDataCursor::FreeIndexOf(uint8_t n) {
    if (table_->GetIndexFile().GetRootPageNumber(n) <= 0) return;
    const uint8_t remembered = GetIndexNumber();
    TAllSteps steps;
    steps.Run([&] {
        SetIndexNumberRaw(n);
        FreeIndexPages(table_->GetIndexFile().GetRootPageNumber(n));
        // The pages are on the free chain now: the slot must not point into it.
        table_->SetRootPage(n, 0);
    });
    steps.Run([&] { SetIndexNumberRaw(remembered); });
    steps.Finish();
}

TIndexDefinition TDataCursor::CompleteIndexDefinition(const TIndexDefinition& requested) const {
    TIndexDefinition definition = requested;
    uint32_t keySize = 0;
    uint8_t count = 0;
    for (; count < kMaxIndexFields && definition.FieldNumbers[count] != 0; ++count) {
        FieldDescriptor field;
        if (!table_->FindFieldDescriptor(definition.FieldNumbers[count], field))
            RaiseEngineError(OSTRIM_INVALIDIDXDESC,
                             {.DatabaseName = GetDirectoryText(),
                              .TableName = tableName_,
                              .FieldName = std::to_string(definition.FieldNumbers[count]),
                              .IndexName = definition.Name});
        keySize += uint32_t(GetFieldKeySize(field)) + 1;
    }
    // Numbers after the first 0 are no part of the index; the key layout must not see them.
    for (int i = count; i < kMaxIndexFields; ++i) definition.FieldNumbers[size_t(i)] = 0;
    if (keySize != 0 && !definition.Unique) keySize += kKeySuffixSize;
    if (keySize == 0 || keySize > kMaxKeySize)
        RaiseEngineError(OSTRIM_INVALIDKEY, {.DatabaseName = GetDirectoryText(),
                                             .TableName = tableName_,
                                             .IndexName = definition.Name});
    definition.KeySize = static_cast<uint16_t>(keySize);
    definition.FieldCount = count;
    return definition;
}

void TDataCursor::BuildIndexKeys(uint8_t n) {
    TDataTable& table = *table_;
    SetIndexNumberRaw(n);
    const bool unique = keyState_.IsUnique();
    std::array<uint8_t, kMaxKeySize> key{};
    const int32_t count = table.GetPhysicalRecordCount();
    for (int32_t i = 1; i <= count; ++i) {
        TRecord* record = nullptr;
        // Exclusive or under the write lock: nobody changes the table meanwhile.
        if (!table.GetRecord(nullptr, i, true, TReadDirection::Forward, false, record))
            table.RaiseTableError(OSTRIM_LOCKTIMEOUT);
        const bool deleted = record->IsDeleted();
        if (!deleted) keyState_.BuildKey(record->GetData(), key.data());
        table.ReleaseRecord(record);
        if (deleted) continue;
        if (unique && IsKeyTaken(key.data())) RaiseKeyViolation();
        InsertKey(key.data(), i);
    }
}

void TDataCursor::AddIndex(const TIndexDefinition& requested, uint8_t flag) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (!requested.Temporary) {
        CheckExclusive();
        CheckWritable();
    }
    if (IsRemote()) return AddIndexRemote(requested, flag);
    const TIndexDefinition definition = CompleteIndexDefinition(requested);
    const uint8_t remembered = GetIndexNumber();
    // A temporary index may be built through a shared cursor: others must not change the
    // records while their keys are taken.
    LockTableForWrite();
    TAllSteps steps;
    steps.Run([&] {
        table_->AddSecondaryIndex(definition);
        const uint8_t n = table_->GetIndexCount();
        const bool wasMaintaining = maintaining_;
        maintaining_ = true;
        try {
            BuildIndexKeys(n);
            maintaining_ = wasMaintaining;
            // Positioned on the new index's table before it counts as added: a read that
            // fails here takes the index away again like any failure of the build.
            SetIndexNumberRaw(remembered);
            First();
        } catch (...) {
            maintaining_ = wasMaintaining;
            // Half an index would answer look-ups wrongly for ever after: its pages go back
            // to the free chain and its descriptor leaves the header before the error
            // passes on. Pages that cannot be freed (the disk failing still) stay unused.
            TAllSteps undo;
            undo.Run([&] { FreeIndexOf(n); });
            undo.Run([&] {
                table_->SetRootPage(n, 0);
                table_->DeleteIndex(n, true);
            });
            try {
                undo.Finish();
            } catch (...) {
                // The build's failure is the one to report.
            }
            throw;
        }
    });
    steps.Run([&] { SetIndexNumberRaw(remembered); });
    steps.Run([&] { UnlockTableForWrite(); });
    steps.Finish();
}

uint8_t TDataCursor::FindIndexByTrimmedName(std::string_view name) const {
    const TIndexFile& file = table_->GetIndexFile();
    const int count = table_->GetIndexCount();
    for (int n = 0; n <= count; ++n)
        if (SameTextIgnoringAsciiCase(TrimBlanks(file.GetIndexName(static_cast<uint8_t>(n))),
                                      TrimBlanks(name)))
            return static_cast<uint8_t>(n);
    RaiseEngineError(
        OSTRIM_INVALIDINDEXNAME,
        {.DatabaseName = GetDirectoryText(), .TableName = tableName_, .IndexName = name});
}

void TDataCursor::DeleteIndex(std::string_view name, bool remove) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckExclusive();
    CheckWritable();
    if (IsRemote()) return DeleteIndexRemote(name, remove);
    DeleteIndexByNumber(FindIndexByTrimmedName(name), remove);
    // The slots may have moved under the current index: its state is loaded afresh, the
    // range goes, and the cursor stands before the first record of the primary index.
    SetIndexNumberRaw(0);
    ClearRange();
    RecountRange();
    First();
}

void TDataCursor::DeleteIndexByNumber(uint8_t n, bool remove) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckExclusive();
    CheckWritable();
    // No request deletes an index by its slot; a remote cursor's table holds no pages.
    if (IsRemote()) RaiseRemoteUnavailable();
    if (n > table_->GetIndexCount())
        RaiseEngineError(OSTRIM_INVALIDINDEXNAME, {.DatabaseName = GetDirectoryText(),
                                                   .TableName = tableName_,
                                                   .IndexName = std::to_string(n)});
    FreeIndexOf(n);
    table_->DeleteIndex(n, remove);
}

void TDataCursor::RebuildDeletedIndex() {
    TDataTable& table = *table_;
    // Half an index would pass for a whole one at the next open, which finds the file and
    // builds nothing: when the build fails, the file goes, and that open makes and builds
    // it again. So a failure flushes nothing.
    const auto dropIndexFile = [&] { table.DropRecreatedIndexFile(); };
    try {
        const TReadResult ignored = table.BeginWrite();
        (void)ignored;  // the cursor has cached nothing a reload could make stale
    } catch (...) {
        try {
            dropIndexFile();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    const uint8_t remembered = GetIndexNumber();
    TAllSteps steps;
    bool built = false;
    maintaining_ = true;
    steps.Run([&] {
        table.SetInternalPrimary(true);
        SetIndexNumberRaw(kDeletedIndexSlot);
        std::array<uint8_t, kMaxKeySize> key{};
        int32_t live = 0;
        const int32_t count = table.GetPhysicalRecordCount();
        for (int32_t n = 1; n <= count; ++n) {
            TRecord* record = nullptr;
            // Under the write lock nobody else changes the table: no reload can happen.
            if (!table.GetRecord(nullptr, n, true, TReadDirection::Forward, false, record))
                table.RaiseTableError(OSTRIM_LOCKTIMEOUT);
            if (!record->IsDeleted()) ++live;
            // Deleted records are keyed too (deleted flag 1): inserting reuses them.
            keyState_.BuildDeletedKey(record->GetData(), key.data());
            table.ReleaseRecord(record);
            InsertKey(key.data(), n);
        }
        // The header was made new with the file: its count starts from nothing.
        table.SetRecordCount(live);
        // Even on an exclusive table: the index header changed.
        table.WriteBuffers(false, false, true, false, false);
        built = true;
    });
    maintaining_ = false;
    steps.Run([&] { table.EndWrite(); });
    if (built) {
        steps.Run([&] { SetIndexNumberRaw(remembered); });
    } else {
        steps.Run(dropIndexFile);
    }
    path_.Reset();
    steps.Finish();
}

}  // namespace ostrim
