// Data sources and data links: how controls (and the program's item models) hear of a
// dataset's changes and see its rows. A link shows BufferCount consecutive rows of the
// dataset's ring; the dataset's ring is as large as its largest link.
//
// Scroll distances follow the ring: a link hears DataSetScrolled(d) where -d rows moved
// forward past its window (negative while the dataset moves towards its end), 0 when its
// window still shows the rows it showed.
//
// Thread contract: main thread only, with their dataset.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "component.h"
#include "dataset.h"

namespace ostrim {

class TDataLink;

class TDataSource : public TComponent {
  public:
    explicit TDataSource(TComponent* owner);
    ~TDataSource() override;

    TDataSet* DataSet() const noexcept { return dataSet_; }
    void SetDataSet(TDataSet* dataSet);
    bool Enabled() const noexcept { return enabled_; }
    void SetEnabled(bool enabled);
    bool AutoEdit = true;
    TDataSetState State() const noexcept { return state_; }
    // The auto-edit of a control the user types into.
    void Edit();

    std::function<void(TDataSource&, TField*)> OnDataChange;
    std::function<void(TDataSource&)> OnStateChange;
    std::function<void(TDataSource&)> OnUpdateData;

  private:
    friend class TDataSet;
    friend class TDataLink;
    void DataEvent(TDataEvent event, intptr_t info);
    // The dataset is being destroyed: it names no dataset any more.
    void DataSetFreed() noexcept;
    void NotifyState();
    void AddLink(TDataLink* link);
    void RemoveLink(TDataLink* link) noexcept;

    TDataSet* dataSet_ = nullptr;
    bool enabled_ = true;
    TDataSetState state_ = dsInactive;
    std::vector<TDataLink*> links_;
};

class TDataLink {
  public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const noexcept { return source_; }
    void SetDataSource(TDataSource* source);
    TDataSet* DataSet() const noexcept { return source_ ? source_->DataSet() : nullptr; }
    bool Active() const noexcept { return active_; }
    bool Editing() const noexcept { return editing_; }
    int BufferCount() const noexcept { return bufferCount_; }
    void SetBufferCount(int count);
    // The row of the window the fields read; setting it points the dataset's fields there.
    int ActiveRecord() const noexcept;
    void SetActiveRecord(int index);
    int RecordCount() const noexcept;
    // Puts the dataset into edit mode through the source's auto-edit; whether it is editing.
    bool Edit();
    bool ReadOnly = false;

  protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField* /*field*/) {}
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField* /*field*/) {}
    virtual void UpdateData() {}
    virtual void DataEvent(TDataEvent event, intptr_t info);

  private:
    friend class TDataSource;
    void UpdateState();
    void UpdateRange() noexcept;

    TDataSource* source_ = nullptr;
    int bufferCount_ = 1;
    int firstRecord_ = 0;
    bool active_ = false;
    bool editing_ = false;
};

// "Circular data links are not allowed." when source's dataset, or a master it follows
// through its own masters, is detail.
void CheckNoCircularLink(const TDataSet* detail, TDataSource* source);

}  // namespace ostrim
