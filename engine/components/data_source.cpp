/*
 * Carries the events of one dataset to any number of links and to the program's handlers. A change
 * of dataset, of the enabled flag or of the dataset's state runs NotifyState() first and then
 * UpdateState() on the links; other events reach the links before the source's own handlers. Each
 * link caches whether it is active and editing, and keeps a window of bufferCount_ rows, starting
 * at firstRecord_, over the dataset's buffered records. Sources and links hold plain pointers to
 * each other, so each destructor must detach itself.
 */
#include "data_source.h"

#include <algorithm>

#include "db_messages.h"
#include "nw_assert.h"

namespace ostrim {

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

// SetDataSource(nullptr) takes the link off links_, which is what ends the loop. The links go
// first, so they turn inactive while the source is still whole.
TDataSource::~TDataSource() {
    while (!links_.empty()) links_.back()->SetDataSource(nullptr);
    SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
    if (dataSet == dataSet_) return;
    if (dataSet_) dataSet_->RemoveDataSource(this);
    dataSet_ = dataSet;
    if (dataSet_) dataSet_->AddDataSource(this);
    NotifyState();
    // Walks a copy, because a link's handler may add or remove links and so change links_ during
    // the loop.
    for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateState();
    // Last, when the links already belong to the new dataset.
    if (dataSet_) dataSet_->UpdateBufferCount();
}

// Called for a dataset that is going away, so it only drops the pointer and does not call back
// into RemoveDataSource().
void TDataSource::DataSetFreed() noexcept {
    dataSet_ = nullptr;
    try {
        NotifyState();
        for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateState();
    } catch (...) {
        // A handler's error has no caller to reach from a destructor.
        HandleApplicationException();
    }
}

void TDataSource::SetEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    NotifyState();
    for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateState();
}

void TDataSource::Edit() {
    if (AutoEdit && dataSet_ && dataSet_->State() == dsBrowse) dataSet_->Edit();
}

void TDataSource::NotifyState() {
    // A disabled source, or one without a dataset, counts as inactive whatever the dataset's real
    // state.
    const TDataSetState s = enabled_ && dataSet_ ? dataSet_->State() : dsInactive;
    if (s == state_) return;
    const bool editingChanged =
        (s == dsEdit || s == dsInsert) != (state_ == dsEdit || state_ == dsInsert);
    const TDataSetState prior = state_;
    // Stored before the handlers run, so a nested call for the same state returns at once. Going
    // from inactive to browse raises both events below; from browse to edit only the first.
    state_ = s;
    (void)editingChanged;
    if (OnStateChange) OnStateChange(*this);
    // A dataset that opens (or a source that comes to one) shows data the controls have not
    // seen yet.
    if (prior == dsInactive && OnDataChange) OnDataChange(*this, nullptr);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
    // Handled before the inactive test, since this event is what brings a source out of
    // dsInactive.
    if (event == deUpdateState) {
        NotifyState();
        for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateState();
        return;
    }
    if (state_ == dsInactive) return;
    for (TDataLink* link : std::vector<TDataLink*>(links_)) link->DataEvent(event, info);
    switch (event) {
        case deFieldChange:
        case deRecordChange:
        case deDataSetChange:
        case deDataSetScroll:
        case deLayoutChange:
            if (OnDataChange)
                OnDataChange(*this,
                             event == deFieldChange ? reinterpret_cast<TField*>(info) : nullptr);
            break;
        case deUpdateRecord:
            if (OnUpdateData) OnUpdateData(*this);
            break;
        default:
            break;
    }
}

void TDataSource::AddLink(TDataLink* link) {
    links_.push_back(link);
    // A new link may show more rows than the dataset buffers now.
    if (dataSet_) dataSet_->UpdateBufferCount();
}

void TDataSource::RemoveLink(TDataLink* link) noexcept {
    std::erase(links_, link);
}

// ---- links -----------------------------------------------------------------------------------

TDataLink::~TDataLink() {
    // Leaves the source directly and not through SetDataSource(nullptr), whose UpdateState() would
    // call ActiveChanged() and EditingChanged() on a link half destroyed.
    if (source_) {
        source_->RemoveLink(this);
        source_ = nullptr;
    }
}

void TDataLink::SetDataSource(TDataSource* source) {
    if (source == source_) return;
    if (source_) source_->RemoveLink(this);
    source_ = source;
    if (source_) source_->AddLink(this);
    UpdateState();
}

void TDataLink::SetBufferCount(int count) {
    if (count < 1) count = 1;
    if (count == bufferCount_) return;
    bufferCount_ = count;
    if (TDataSet* ds = DataSet()) {
        // The dataset resizes first, because UpdateRange() reads its buffer count.
        ds->UpdateBufferCount();
        UpdateRange();
    }
}

int TDataLink::ActiveRecord() const noexcept {
    const TDataSet* ds = DataSet();
    // Counts from the top of the link's window: with firstRecord_ 3 and the dataset on buffer row
    // 5, the answer is 2.
    return active_ && ds ? ds->ActiveRecord() - firstRecord_ : 0;
}

void TDataLink::SetActiveRecord(int index) {
    TDataSet* ds = DataSet();
    NW_ASSERT(active_ && ds && index >= 0 && index < RecordCount());
    // Moves the dataset's active row within its buffer without raising an event. The test is
    // repeated so that a bad index changes nothing where the assertion does not stop the program.
    if (active_ && ds && index >= 0 && index < RecordCount())
        ds->activeRecord_ = firstRecord_ + index;
}

int TDataLink::RecordCount() const noexcept {
    const TDataSet* ds = DataSet();
    if (!active_ || !ds) return 0;
    // The window may reach past the filled rows: with 10 buffered, firstRecord_ 8 and room for 5,
    // only 2 count.
    return std::clamp(ds->BufferedRecordCount() - firstRecord_, 0, bufferCount_);
}

bool TDataLink::Edit() {
    if (!ReadOnly && source_) source_->Edit();
    // Reports the state the dataset reached, as cached by UpdateState(), so a request that was
    // ignored returns false.
    return editing_;
}

void TDataLink::UpdateRange() noexcept {
    const TDataSet* ds = DataSet();
    if (!ds) return;
    const int active = ds->ActiveRecord();
    const int low = std::max(0, active - bufferCount_ + 1);
    const int high = std::clamp(ds->BufferCount() - bufferCount_, 0, active);
    // Moves the window as little as possible to hold the active row. With active row 7, a window
    // of 5 and a buffer of 10, low is 3 and high is 5, so a start of 0 becomes 3 and one of 6
    // becomes 5. The max() keeps the bounds in order, as std::clamp requires.
    firstRecord_ = std::clamp(firstRecord_, low, std::max(low, high));
}

void TDataLink::UpdateState() {
    const TDataSet* ds = DataSet();
    const bool active = source_ && source_->Enabled() && ds && ds->Active();
    if (active != active_) {
        active_ = active;
        firstRecord_ = 0;
        // The window is set before ActiveChanged(), so its handler already sees the right rows.
        if (active_) UpdateRange();
        ActiveChanged();
    }
    // Worked out after active_, so a link that goes inactive during an edit hears ActiveChanged()
    // and then EditingChanged().
    const bool editing = active_ && (ds->State() == dsEdit || ds->State() == dsInsert);
    if (editing != editing_) {
        editing_ = editing;
        EditingChanged();
    }
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
    if (!active_) return;
    switch (event) {
        case deFieldChange:
        case deRecordChange:
            RecordChanged(reinterpret_cast<TField*>(info));
            break;
        case deDataSetChange:
        case deLayoutChange:
            UpdateRange();
            if (event == deDataSetChange)
                DataSetChanged();
            else
                LayoutChanged();
            break;
        case deDataSetScroll: {
            // Follow the rows the window showed, then keep the active row inside it.
            const int followed = firstRecord_ + int(info);
            firstRecord_ = followed;
            UpdateRange();
            // Passes on only the movement the window could not absorb. With a window of 5 starting
            // at 3, a buffer of 10, active row 5 and info -1, the start becomes 2 and the distance
            // is 0. With a buffer of 5 and a start of 0 it stays 0 and the distance is -1.
            DataSetScrolled(followed - firstRecord_);
            break;
        }
        case deUpdateRecord:
            UpdateData();
            break;
        case deCheckBrowseMode:
            CheckBrowseMode();
            break;
        case deFocusControl:
            FocusControl(reinterpret_cast<TField*>(info));
            break;
        default:
            break;
    }
}

// Climbs from the proposed source to its dataset, then to that dataset's own source, and raises an
// error on meeting detail. It expects the existing chain to be free of loops, since it stops only
// at a missing dataset or source.
void CheckNoCircularLink(const TDataSet* detail, TDataSource* source) {
    for (TDataSource* s = source; s;) {
        TDataSet* ds = s->DataSet();
        if (ds == detail) DatabaseError(msg::CircularDataLink);
        s = ds ? ds->GetDataSource() : nullptr;
    }
}

}  // namespace ostrim
