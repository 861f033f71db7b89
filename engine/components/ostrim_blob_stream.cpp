/*
 * Moves bytes between a caller and one BLOB value held open in the dataset's cursor, addressed by
 * field number and the record buffer captured on attaching. The constructor opens the value, or
 * joins one the same edit already modified; the other methods then work at position_, which they
 * share. Engine calls here go through CodeOf, so a thrown engine failure and a returned code
 * follow one path. The destructor decides who owns the value next: one modified in an edit stays
 * open for the dataset to settle, any other is freed.
 */
#include "ostrim_blob_stream.h"

#include <span>

#include "db_messages.h"
#include "fields.h"
#include "ostrim_dataset.h"

namespace ostrim {

namespace {
// Runs in the constructor's initializer list, so a field of another kind of dataset raises before
// the stream exists and its destructor never runs.
TOSTRIMDataSet& CursorDataSetOf(TBlobField& field) {
    auto* ds = dynamic_cast<TOSTRIMDataSet*>(field.DataSet());
    if (!ds) DatabaseError(msg::FieldAccess, field.FieldName());
    return *ds;
}

// An engine failure inside a BLOB call becomes its code, as a returned one would be.
template <class Call>
uint16_t CodeOf(Call call) {
    try {
        return call();
    } catch (const EOSTRIMEngineError& e) {
        return e.ErrorCode();
    }
}
}  // namespace

TOSTRIMBlobStream::TOSTRIMBlobStream(TBlobField& field, TBlobStreamMode mode)
    : field_(field), dataSet_(CursorDataSetOf(field)), fieldNo_(field.Position()) {
    Attach(mode);
}

void TOSTRIMBlobStream::Attach(TBlobStreamMode mode) {
    bool retry = true;
    for (;;) {
        record_ = dataSet_.GetActiveRecordBuffer();
        if (!record_) return;
        const TDataSetState state = dataSet_.State();
        // A modified field already has its value open in the cursor for this edit, and opening it
        // again is skipped. Filter and old-value states look at another record buffer, so they
        // open their own value whatever the flag says.
        const bool reuse = state != dsFilter && state != dsOldValue && field_.Modified;
        if (!reuse) {
            const bool writing = mode != bmRead;
            if (writing) {
                if (field_.ReadOnly) DatabaseError(msg::FieldCannotModify, field_.DisplayName());
                if (state != dsEdit && state != dsInsert) DatabaseError(msg::TableNotEditing);
            }
            TDataCursor* cursor = dataSet_.Cursor();
            if (cursor) {
                const TBlobOpenMode open = writing ? TBlobOpenMode::Write : TBlobOpenMode::Read;
                int32_t size = 0;
                const uint16_t code = CodeOf([&] {
                    return cursor->OpenBlob(fieldNo_, dataSet_.RecordSpan(record_), open, false,
                                            false, size);
                });
                if (code == OSTRIM_KEYORRECDELETED && !writing && retry && state == dsBrowse) {
                    // Another user changed the record: read it again, once.
                    retry = false;
                    dataSet_.Refresh();
                    continue;
                }
                if (code != 0) cursor->CheckErrorWithField(code, field_.FieldName());
            }
        }
        opened_ = true;
        // position_ is still 0 here, so cutting at the position empties the value. Truncate also
        // sets modified_, so a bmWrite stream that writes nothing still counts as a change.
        if (mode == bmWrite) Truncate();
        return;
    }
}

TOSTRIMBlobStream::~TOSTRIMBlobStream() noexcept {
    if (!opened_) return;
    try {
        // Must come before the test below: the field's flag is what keeps an edited value open
        // instead of freeing it.
        if (modified_) field_.Modified = true;
        const TDataSetState state = dataSet_.State();
        TDataCursor* cursor = dataSet_.Cursor();
        if (cursor && (state == dsFilter || state == dsOldValue || !field_.Modified))
            (void)cursor->FreeBlob(fieldNo_, dataSet_.RecordSpan(record_), false);
        if (modified_) dataSet_.DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field_));
    } catch (...) {
        HandleApplicationException();
    }
}

int32_t TOSTRIMBlobStream::Read(void* buffer, int32_t count) {
    TDataCursor* cursor = dataSet_.Cursor();
    if (!opened_ || !cursor || count <= 0) return 0;
    int32_t got = 0;
    const uint16_t code = CodeOf([&] {
        return cursor->GetBlob(fieldNo_, dataSet_.RecordSpan(record_), position_,
                               std::span(static_cast<uint8_t*>(buffer), size_t(count)), count, got,
                               false);
    });
    // Reaching the end is a short read, not an error: if 2 of 5 requested bytes are left, got is 2
    // and the position advances by 2.
    if (code == 0 || code == OSTRIM_ENDOFBLOB) {
        // The sum is done unsigned because signed overflow would be undefined behaviour.
        position_ = int32_t(uint32_t(position_) + uint32_t(got));
        return got;
    }
    if (code == OSTRIM_INVALIDBLOBOFFSET) return got;
    cursor->CheckErrorWithField(code, field_.FieldName());
    return 0;
}

int32_t TOSTRIMBlobStream::Write(const void* buffer, int32_t count) {
    TDataCursor* cursor = dataSet_.Cursor();
    // Unlike in Read, a count of 0 goes on to the engine and, once accepted, marks the stream
    // modified.
    if (!opened_ || !cursor || count < 0) return 0;
    const uint16_t code = CodeOf([&] {
        return cursor->PutBlob(fieldNo_, dataSet_.RecordSpan(record_), position_,
                               std::span(static_cast<const uint8_t*>(buffer), size_t(count)), count,
                               false);
    });
    if (code != 0) cursor->CheckErrorWithField(code, field_.FieldName());
    position_ = int32_t(uint32_t(position_) + uint32_t(count));
    modified_ = true;
    return count;
}

int32_t TOSTRIMBlobStream::Seek(int32_t offset, TSeekOrigin origin) {
    // No bound is checked here: the engine refuses a position it cannot address.
    position_ = SeekPosition(position_, offset, origin, origin == soEnd ? GetBlobSize() : 0);
    return position_;
}

// Cuts at the current position, so the caller seeks to the wanted length first.
void TOSTRIMBlobStream::Truncate() {
    TDataCursor* cursor = dataSet_.Cursor();
    if (!opened_ || !cursor) return;
    const uint16_t code = CodeOf(
        [&] { return cursor->TruncateBlob(fieldNo_, dataSet_.RecordSpan(record_), position_); });
    if (code != 0) cursor->CheckErrorWithField(code, field_.FieldName());
    modified_ = true;
}

int32_t TOSTRIMBlobStream::GetBlobSize() {
    TDataCursor* cursor = dataSet_.Cursor();
    if (!opened_ || !cursor) return 0;
    int32_t size = 0;
    const uint16_t code =
        CodeOf([&] { return cursor->GetBlobSize(fieldNo_, dataSet_.RecordSpan(record_), size); });
    if (code != 0) cursor->CheckErrorWithField(code, field_.FieldName());
    return size;
}

}  // namespace ostrim
