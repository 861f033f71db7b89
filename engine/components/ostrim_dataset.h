// The dataset over an engine cursor: the base of the table and the query. A descendant
// supplies the cursor (CreateCursor); this class reads records into the ring, moves the
// cursor, keeps record numbers and bookmarks, and reads blocks of records.
//
// Record buffer: record (the cursor's record size) | calculated fields | record
// information (i32 record number, -1 for a new record; u8 bookmark flag) | bookmark (the
// cursor's key size).
//
// The cursor may stand elsewhere than the active row (after a failed move, a Locate, a
// bookmark check): every step that needs it first puts it back on the active row by that
// row's bookmark.
//
// Thread contract: main thread only, serialised by the session lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data_cursor.h"
#include "dataset.h"
#include "ostrim_blob_stream.h"

namespace ostrim {

// Filter options, as a bit set.
enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
// Locate options, as a bit set.
enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };

class TOSTRIMDataSet : public TDataSet {
  public:
    explicit TOSTRIMDataSet(TComponent* owner);
    ~TOSTRIMDataSet() override;

    TDataCursor* Cursor() const noexcept { return cursor_.get(); }
    bool AutoDisplayLabels() const noexcept { return autoDisplayLabels_; }
    void SetAutoDisplayLabels(bool on);
    bool CopyOnAppend = false;
    bool CanModify() const override { return canModify_; }

    int RecordCount() override;
    int RecNo() override;
    void SetRecNo(int value) override;
    bool IsSequenced() override;
    bool BookmarkValid(const TBookmark& bookmark) override;
    int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;
    void SetBlockReadSize(int value) override;
    // The active row's record read again from the cursor; false when there is none.
    bool GetCurrentRecord(uint8_t* buffer);
    bool GetFieldData(const TField& field, uint8_t* dest) const override;
    std::string ReadBlobValue(const TField& field) const override;
    uint8_t* GetActiveRecordBuffer() override;
    using TDataSet::GetActiveRecordBuffer;
    // Text is bytes of the table's code page: copied unchanged.
    static int Translate(const char* src, char* dest, bool toOem) noexcept;

    // ---- editing and BLOBs -----------------------------------------------------------------
    void SetSuppressAutoInc(bool on);
    // The whole value into buffer (grown when short); the result is the value's length.
    int GetBlobFieldData(const TField& field, std::vector<uint8_t>& buffer);
    std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;
    void CloseBlob(const TField& field);
    std::span<uint8_t> RecordSpan(uint8_t* buffer) const noexcept { return {buffer, recordSize_}; }

    // ---- filters ---------------------------------------------------------------------------
    // Changing any of these while open settles an edit and goes to the first record.
    const std::string& Filter() const noexcept { return filterText_; }
    void SetFilter(std::string_view text) { SetFilterData(text, filterOptions_); }
    uint8_t FilterOptions() const noexcept { return filterOptions_; }
    void SetFilterOptions(uint8_t options) { SetFilterData(filterText_, options); }
    bool Filtered() const noexcept { return filtered_; }
    void SetFiltered(bool on);
    // OnFilterRecord assigned while open settles an edit, takes the callback filter up or
    // down at once and, while Filtered, goes to the first record.
    void SetOnFilterRecord(TFilterRecordEvent handler) { OnFilterRecord = std::move(handler); }
    // Searches with the filters applied, whether or not Filtered is on.
    bool FindFirst() { return FindRecord(true, true); }
    bool FindNext() { return FindRecord(false, true); }
    bool FindPrior() { return FindRecord(false, false); }
    bool FindLast() { return FindRecord(true, false); }

    // ---- index information, keys and ranges --------------------------------------------------
    int IndexFieldCount() const noexcept { return indexFieldCount_; }
    bool KeyCaseInsensitive() const noexcept { return keyCaseInsensitive_; }
    // The i-th field of the current index.
    TField& IndexFields(int i) const;
    void SetIndexField(int i, const TVariant& value) { IndexFields(i).SetValue(value); }
    bool IsIndexField(const TField& field) const;
    // Whether the fields lead the current index, in order (string fields only under the
    // index's own case rule).
    bool MapsToIndex(const std::vector<TField*>& fields, bool caseInsensitive) const;
    // The key being edited (dsSetKey): how many leading index fields it gives, 0 for all.
    int KeyFieldCount() const;
    void SetKeyFieldCount(int count);
    void SetKey();
    void EditKey();
    bool GotoKey();
    void GotoNearest();
    bool FindKey(const std::vector<TVariant>& values);
    void FindNearest(const std::vector<TVariant>& values);
    // Ranges include both ends.
    void SetRangeStart();
    void SetRangeEnd();
    void EditRangeStart();
    void EditRangeEnd();
    void ApplyRange();
    void CancelRange();
    void SetRange(const std::vector<TVariant>& start, const std::vector<TVariant>& end);
    void Post() override;
    void Cancel() override;

    // ---- Locate and Lookup -------------------------------------------------------------------
    // Key fields ";"-separated, one value per field. Locate finds only records the
    // dataset's filters let through; Lookup does not move and gives Null when nothing
    // matches (several result fields: an array of their values in order).
    bool Locate(std::string_view keyFields, const std::vector<TVariant>& values, uint8_t options);
    TVariant Lookup(std::string_view keyFields, const std::vector<TVariant>& values,
                    std::string_view resultFields) override;

  protected:
    bool LocateRecord(std::string_view keyFields, const std::vector<TVariant>& values,
                      uint8_t options, bool syncCursor);
    // The comparison tree of a filter search; the caller owns it.
    TExpToken* BuildLocateFilter(const std::vector<TField*>& fields,
                                 const std::vector<TVariant>& values, uint8_t options);
    void SetLocateValue(TExpToken& comparison, TExpToken& constant, TField& field, bool partial,
                        const TVariant& value);
    std::vector<TField*> KeyFieldList(std::string_view keyFields) const;
    enum TKeyIndex : uint8_t {
        kiLookup,
        kiRangeStart,
        kiRangeEnd,
        kiCurRangeStart,
        kiCurRangeEnd,
        kiSave,
        kiCount
    };
    uint16_t GetIndexInfo();
    void SwitchToIndex(std::string_view indexName);
    // The master's values as both ends of the range (the table applies it).
    void SetLinkRanges(const std::vector<TField*>& masterFields);
    bool SetCursorRange();
    // A range is in force on the cursor.
    bool RangeApplied() const noexcept {
        return !keyBuffers_[kiCurRangeStart].empty() &&
               (KeyModified(kiCurRangeStart) || KeyModified(kiCurRangeEnd));
    }
    bool ResetCursorRange();
    void PostKeyBuffer(bool commit);
    bool IsKeyField(const TField& field) const override { return IsIndexField(field); }

    // ---- the seven of this class, in their order --------------------------------------------
    virtual std::unique_ptr<TDataCursor> CreateCursor() { return nullptr; }
    virtual void DestroyCursor();
    virtual void ReleaseLookupCursor() {}
    virtual TDataCursor* FindLookupCursor(std::string_view /*keyFields*/,
                                          bool /*caseInsensitive*/) {
        return nullptr;
    }
    virtual void CursorOpened() {}
    virtual void ApplyDisplayLabels();
    virtual void ApplyFieldOrigins();
    // Gives the cursor up without closing or freeing it: a query's result cursor belongs
    // to its statement.
    void ReleaseCursor() noexcept { (void)cursor_.release(); }

    void InternalOpen() override;
    void InternalClose() override;
    void FilterRecordChanging() override;
    void FilterRecordChanged() override;
    bool IsCursorOpen() const override { return cursor_ != nullptr; }
    void InternalInitFieldDefs() override;
    void InternalFirst() override;
    void InternalLast() override;
    void InternalRefresh() override;
    TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
    void InternalSetToRecord(uint8_t* buffer) override;
    void InternalGotoBookmark(const uint8_t* bookmark) override;
    void InternalInitRecord(uint8_t* buffer) override;
    void InitRecord(uint8_t* buffer) override;
    void DoBeforeClose() override;
    int GetRecordSize() const override { return recordSize_; }
    size_t RecordBufferSize() const override { return fullSize_; }
    int BookmarkSize() const override { return bookmarkSize_; }
    TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const override;
    void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override;
    void GetBookmarkData(const uint8_t* buffer, uint8_t* bookmark) const override;
    void SetBookmarkData(uint8_t* buffer, const uint8_t* bookmark) override;
    void BlockReadNext() override;
    void InternalEdit() override;
    void InternalPost() override;
    void InternalCancel() override;
    void InternalDelete() override;
    void InternalAddRecord(uint8_t* buffer);
    void DoOnNewRecord() override;
    void StoreFieldValue(uint8_t* buffer, const TField& field, const uint8_t* src) override;
    bool FindRecord(bool restart, bool forward);
    void ActivateFilters();
    void DeactivateFilters();
    int GetNextRecords() override;
    int GetPriorRecords() override;

  private:
    friend class TOSTRIMBlobStream;
    // Key buffer: u8 modified | 3 spare | i32 key field count | record.
    static constexpr size_t kKeyHeader = 8;
    uint8_t* KeyBuffer(TKeyIndex k) noexcept { return keyBuffers_[k].data(); }
    uint8_t* KeyRecord(TKeyIndex k) noexcept { return keyBuffers_[k].data() + kKeyHeader; }
    bool KeyModified(TKeyIndex k) const noexcept { return keyBuffers_[k][0] != 0; }
    int KeyCount(TKeyIndex k) const noexcept;
    void InitKeyBuffer(TKeyIndex k);
    void AllocateKeyBuffers();
    // Enters dsSetKey on a key buffer (cleared first when asked).
    void SetKeyBuffer(TKeyIndex k, bool clear);
    void SetKeyFields(TKeyIndex k, const std::vector<TVariant>& values);
    bool FindKeyStep(bool nearest);
    TFilter* CreateExprFilter(const std::string& text, uint8_t options);
    TFilter* CreateCallbackFilter();
    void ReplaceFilter(TFilter*& handle, TFilter* newFilter);
    void SetFilterData(std::string_view text, uint8_t options);
    // The engine's per-record call: OnFilterRecord on that record, in dsFilter.
    bool RecordFilter(const uint8_t* record) noexcept;
    void FreeEditBlobs(uint8_t* buffer);
    void ClearBlobModified() noexcept;

    template <class Fill>
    int WithReadAhead(Fill fill);
    void FreeBlock() noexcept;
    // Sizes and offsets of the record buffer from the cursor (its index's key size).
    void ComputeLayout();
    // Each field's column position among the cursor's definitions, hidden ones counted.
    void BindPositions();

    std::unique_ptr<TDataCursor> cursor_;
    bool canModify_ = false;
    bool autoDisplayLabels_ = false;
    uint16_t recordSize_ = 0;
    uint16_t bookmarkSize_ = 0;
    uint16_t infoOffset_ = 0;
    uint16_t bookmarkOffset_ = 0;
    uint16_t fullSize_ = 0;
    std::vector<int> defPositions_;
    // Per column position: the engine type of an integer column a field of another width
    // reads, 0 for the others.
    std::vector<uint8_t> widened_;
    uint8_t ColumnWidening(const TField& f) const noexcept {
        const size_t p = size_t(f.Position());
        return p < widened_.size() ? widened_[p] : 0;
    }
    std::vector<uint8_t> oldRecord_;
    std::array<std::vector<uint8_t>, kiCount> keyBuffers_;
    TKeyIndex keyIndex_ = kiLookup;
    std::array<uint16_t, 16> indexFieldNumbers_{};
    int indexFieldCount_ = 0;
    uint16_t keySize_ = 0;
    bool keyCaseInsensitive_ = false;
    std::string filterText_;
    uint8_t filterOptions_ = 0;
    bool filtered_ = false;
    TFilter* exprFilter_ = nullptr;
    TFilter* callbackFilter_ = nullptr;
    const uint8_t* filterRecord_ = nullptr;
    std::vector<uint8_t> block_;
    int blockCapacity_ = 0;
    int blockIndex_ = 0;
    int blockCount_ = 0;
};

}  // namespace ostrim
