// The dataset base: states, events, fields, and the ring of record buffers that data links
// look at. A descendant supplies the records (GetRecord and the Internal* steps); the base
// decides which buffers hold which rows, when events fire and what Bof and Eof say.
//
// The ring: BufferCount buffers hold consecutive rows, RecordCount of them filled,
// ActiveRecord the one the fields read; one more buffer takes the row being fetched before
// it is rotated in. CurrentRecord is the buffer the descendant's cursor stands on, -1 when
// that is unknown (then the next step that needs the cursor puts it back on a buffer's row
// by its bookmark first). BufferCount is the largest BufferCount of the data links, at
// least 1.
//
// Crack rules: an empty dataset has Bof and Eof both set; First sets Bof and Last sets Eof;
// a move that runs past the last (first) row sets Eof (Bof) and keeps that row current.
//
// Thread contract: main thread only; serialised by the session lock where a session is
// touched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "component.h"
#include "engine_error.h"
#include "field_defs.h"
#include "fields.h"
#include "stream.h"

namespace ostrim {

class TDataSource;
class TDataLink;

enum TDataSetState : uint8_t {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening,
};
enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
enum TDataEvent : uint8_t {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFocusControl,
};
enum TDataAction : uint8_t { daFail, daAbort, daRetry };
enum TResyncMode : uint8_t { rmExact = 1, rmCenter = 2 };

using TBookmark = std::vector<uint8_t>;

class TDataSet;

// The record-filter event. Assigning it tells its dataset before and after, so that an open
// dataset settles a pending edit first and takes its callback filter up or down at once.
class TFilterRecordHandler {
  public:
    using TEvent = std::function<void(TDataSet&, bool& accept)>;
    explicit TFilterRecordHandler(TDataSet& owner) noexcept : owner_(owner) {}
    TFilterRecordHandler(const TFilterRecordHandler&) = delete;
    TFilterRecordHandler& operator=(const TFilterRecordHandler& other) {
        return *this = other.event_;
    }
    TFilterRecordHandler& operator=(TEvent event);
    explicit operator bool() const noexcept { return static_cast<bool>(event_); }
    const TEvent& Event() const noexcept { return event_; }

  private:
    TDataSet& owner_;
    TEvent event_;
};

class TDataSet : public TComponent {
  public:
    using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
    using TDataSetErrorEvent = std::function<void(TDataSet&, const EDatabaseError&, TDataAction&)>;
    using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

    explicit TDataSet(TComponent* owner);
    ~TDataSet() override;

    // ---- opening and state ---------------------------------------------------------------
    bool Active() const noexcept { return state_ != dsInactive && state_ != dsOpening; }
    void SetActive(bool active);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    // A database closing takes its datasets with it through this.
    virtual void Disconnect() { Close(); }
    TDataSetState State() const noexcept { return state_; }
    void CheckActive() const;
    void CheckInactive() const;
    // Posts a modified edit, cancels an unmodified one.
    void CheckBrowseMode();
    bool Modified() const noexcept { return modified_; }
    void SetModified(bool on) noexcept { modified_ = on; }
    virtual bool CanModify() const { return false; }
    // The master's data source a detail follows; none for a dataset without a master.
    virtual TDataSource* GetDataSource() const { return nullptr; }

    // ---- fields ----------------------------------------------------------------------------
    TFieldDefs& FieldDefs() noexcept { return fieldDefs_; }
    const TFieldDefs& FieldDefs() const noexcept { return fieldDefs_; }
    TIndexDefs& IndexDefs() noexcept { return indexDefs_; }
    int FieldCount() const noexcept { return int(fields_.size()); }
    TField& Fields(int index) const { return *fields_.at(size_t(index)); }
    TField* FindField(std::string_view name) const noexcept;
    TField& FieldByName(std::string_view name) const;
    // The value of resultFields (several: an array in their order) in the record whose
    // keyFields equal values, without moving; Null when none. The base finds nothing.
    virtual TVariant Lookup(std::string_view keyFields, const std::vector<TVariant>& values,
                            std::string_view resultFields);
    // Persistent fields, declared by the program before opening, are bound by name;
    // default fields are made from FieldDefs when none are declared.
    bool DefaultFields() const noexcept { return defaultFields_; }
    // The field and the dataset's own value store: nullptr writes null.
    virtual bool GetFieldData(const TField& field, uint8_t* dest) const;
    // The state and field rules, validation and the change event; the store itself is
    // StoreFieldValue's (data fields) or the calculated part's.
    virtual void SetFieldData(TField& field, const uint8_t* src);
    // A BLOB field's whole value; the base has none to give.
    virtual std::string ReadBlobValue(const TField& field) const;
    // A stream over a BLOB field's value in the current record; the base has none.
    virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);

    // ---- navigation ----------------------------------------------------------------------
    void First();
    void Last();
    void Next();
    void Prior();
    int MoveBy(int distance);
    bool Bof() const noexcept { return bof_; }
    bool Eof() const noexcept { return eof_; }
    bool IsEmpty() const noexcept { return Active() && recordCount_ == 0; }
    virtual int RecordCount() { return -1; }
    virtual int RecNo() { return -1; }
    virtual void SetRecNo(int /*value*/) {}
    virtual bool IsSequenced() { return true; }
    void Refresh();
    void Resync(uint8_t mode);
    void DisableControls() noexcept { ++disableCount_; }
    void EnableControls();
    bool ControlsDisabled() const noexcept { return disableCount_ != 0; }

    // ---- bookmarks -----------------------------------------------------------------------
    TBookmark GetBookmark();
    void GotoBookmark(const TBookmark& bookmark);
    virtual bool BookmarkValid(const TBookmark& /*bookmark*/) { return false; }
    virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

    // ---- editing (the descendant's Internal* steps do the work) ------------------------------
    void Edit();
    void Insert();
    void Append();
    virtual void Post();
    virtual void Cancel();
    void Delete();

    // ---- block reads ---------------------------------------------------------------------
    int BlockReadSize() const noexcept { return blockReadSize_; }
    virtual void SetBlockReadSize(int value);

    // ---- the ring, for data links and descendants ------------------------------------------
    int BufferCount() const noexcept { return bufferCount_; }
    int BufferedRecordCount() const noexcept { return recordCount_; }
    int ActiveRecord() const noexcept { return activeRecord_; }
    uint8_t* ActiveBuffer() noexcept { return BufferAt(activeRecord_); }
    const uint8_t* ActiveBuffer() const noexcept {
        return const_cast<TDataSet*>(this)->Slot(activeRecord_).data();
    }
    // The buffer the current state works on; none when there is none.
    virtual uint8_t* GetActiveRecordBuffer();
    const uint8_t* GetActiveRecordBuffer() const {
        return const_cast<TDataSet*>(this)->GetActiveRecordBuffer();
    }

    // ---- events --------------------------------------------------------------------------
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert,
        BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete,
        AfterDelete, BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh, OnNewRecord,
        OnCalcFields;
    TDataSetErrorEvent OnEditError, OnDeleteError, OnPostError;
    TFilterRecordHandler OnFilterRecord{*this};
    bool AutoCalcFields = true;

  protected:
    friend class TFilterRecordHandler;
    // Around every assignment of OnFilterRecord.
    virtual void FilterRecordChanging() {}
    virtual void FilterRecordChanged() {}

    // ---- the descendant's steps ------------------------------------------------------------
    virtual void InternalOpen() = 0;
    virtual void InternalClose() = 0;
    virtual bool IsCursorOpen() const = 0;
    virtual void InternalInitFieldDefs() = 0;
    virtual void InternalFirst() = 0;
    virtual void InternalLast() = 0;
    virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) = 0;
    virtual void InternalSetToRecord(uint8_t* buffer) = 0;
    virtual void InternalGotoBookmark(const uint8_t* bookmark) = 0;
    virtual void InternalRefresh() {}
    virtual void InternalInitRecord(uint8_t* buffer);
    virtual void InitRecord(uint8_t* buffer);
    virtual void InternalEdit() {}
    virtual void InternalInsert() {}
    virtual void InternalPost();
    virtual void InternalCancel() {}
    virtual void InternalDelete();
    virtual void InternalHandleException() {}
    virtual void DoBeforeClose();
    // Sizes: the record part; the full buffer; the bookmark.
    virtual int GetRecordSize() const = 0;
    virtual size_t RecordBufferSize() const = 0;
    virtual int BookmarkSize() const = 0;
    virtual TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const = 0;
    virtual void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) = 0;
    virtual void GetBookmarkData(const uint8_t* buffer, uint8_t* bookmark) const = 0;
    virtual void SetBookmarkData(uint8_t* buffer, const uint8_t* bookmark) = 0;
    virtual void ClearCalcFields(uint8_t* buffer);
    // Writes a data field's value (nullptr: null) into a record buffer.
    virtual void StoreFieldValue(uint8_t* buffer, const TField& field, const uint8_t* src);
    void StoreCalcValue(uint8_t* buffer, const TField& field, const uint8_t* src);
    // In dsSetKey only the fields of the current index take values.
    virtual bool IsKeyField(const TField& /*field*/) const { return true; }
    // New records: the descendant prepares the buffer, then OnNewRecord runs.
    virtual void DoOnNewRecord();
    virtual void BlockReadNext() { MoveBy(1); }
    // Ring steps a descendant wraps (read-ahead while they fill the ring).
    virtual int GetNextRecords();
    virtual int GetPriorRecords();

    // The bookmark of the row that was active when the insert or append began; empty when
    // there was none.
    const TBookmark& InsertSource() const noexcept { return insertSource_; }
    void SetState(TDataSetState state);
    // A state for the length of one step (a filter's record, old values): no events.
    void SetTempState(TDataSetState state) noexcept { state_ = state; }
    void RestoreState(TDataSetState state) noexcept { state_ = state; }
    void DataEvent(TDataEvent event, intptr_t info = 0);
    // Calculated fields: their part of each buffer, after the record.
    int CalcFieldsSize() const noexcept { return calcFieldsSize_; }
    void GetCalcFields(uint8_t* buffer);
    // The lookup fields of the record GetCalcFields works on, before OnCalcFields.
    void CalculateLookupFields();
    uint8_t* CalcBuffer() noexcept { return calcBuffer_; }
    uint8_t* TempBuffer() noexcept { return tempBuffer_.data(); }
    uint8_t* BufferAt(int index) noexcept { return Slot(index).data(); }
    int CurrentRecord() const noexcept { return currentRecord_; }
    // The cursor stands elsewhere than the buffers say: put it back before using it.
    void CursorPosChanged() noexcept { currentRecord_ = -1; }
    void UpdateCursorPos();
    void SetCurrentRecord(int index);
    void ClearBuffers() noexcept;
    void SetBofEof(bool bof, bool eof) noexcept {
        bof_ = bof;
        eof_ = eof;
    }
    void CreateFields();
    void DestroyFields() noexcept;
    void BindFields(bool binding);
    void UpdateBufferCount();
    // Buffers of the new RecordBufferSize (after an index switch changed the bookmark
    // size); the ring is empty until the next Resync.
    void ReallocateBuffers();
    // Runs an edit step under its error event: daRetry runs it again, daAbort ends it
    // silently (EAbort), daFail lets the error pass on.
    void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& event);
    void DoAfterScroll();
    void DoBeforeScroll();
    // Every descendant's destructor calls this first: closing needs the descendant's steps.
    void CloseForDestruction() noexcept;
    bool IsCursorOpenedHere() const noexcept { return state_ != dsInactive; }

  private:
    friend class TField;
    friend class TOSTRIMBlobStream;
    friend class TDataSource;
    friend class TDataLink;

    bool GetNextRecord();
    void MoveToEnd(bool first);
    void BeginInsertAppend();
    void EndInsertAppend();
    bool GetPriorRecord();
    void ActivateBuffers() noexcept;
    void MoveBuffer(int from, int to);
    void SetBufferCount(int count);
    void AllocateBuffers(int count);
    void OpenCursorComplete();
    void AddField(TField* field);
    void RemoveField(TField* field) noexcept;
    void AddDataSource(TDataSource* source);
    void RemoveDataSource(TDataSource* source) noexcept;
    static void Fire(const TDataSetNotifyEvent& e, TDataSet& self) {
        if (e) e(self);
    }

    TDataSetState state_ = dsInactive;
    TFieldDefs fieldDefs_;
    TIndexDefs indexDefs_;
    std::vector<TField*> fields_;
    std::vector<std::unique_ptr<TField>> defaultFieldObjects_;
    bool defaultFields_ = false;
    std::vector<TDataSource*> dataSources_;
    // The record buffers as a ring: logical buffer i is buffers_[(ringStart_ + i) % size], so
    // scrolling the window by one row turns the ring instead of moving every buffer.
    std::vector<std::vector<uint8_t>> buffers_;
    size_t ringStart_ = 0;
    std::vector<uint8_t>& Slot(int index) noexcept {
        size_t k = ringStart_ + size_t(index);
        if (k >= buffers_.size()) k -= buffers_.size();
        return buffers_[k];
    }
    std::vector<uint8_t> tempBuffer_;
    uint8_t* calcBuffer_ = nullptr;
    int bufferCount_ = 0;
    int recordCount_ = 0;
    int activeRecord_ = 0;
    int currentRecord_ = -1;
    int calcFieldsSize_ = 0;
    // Set while this dataset's lookup fields are worked out: a lookup back into it (itself,
    // or datasets that look each other up) finds nothing instead of recursing.
    bool lookingUp_ = false;
    bool bof_ = true;
    bool eof_ = true;
    bool modified_ = false;
    int disableCount_ = 0;
    bool pendingChange_ = false;
    int blockReadSize_ = 0;
    TBookmark insertSource_;
};

}  // namespace ostrim
