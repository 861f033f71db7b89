// Optimising a table: its records rewritten in the order of an index into new files, which
// take the old files' place.
//
// The new table keeps what the records are: each record's unique id (also in a table
// without an auto-increment field, whose appends would otherwise number the records
// afresh), each value, a null one included (a default would change the record), and the
// last auto-increment value. What changes is where things are: record numbers from 1
// without gaps, BLOB values in new consecutive chains, every index and the full-text index
// built anew.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "engine_error.h"
#include "little_endian.h"
#include "record_layout.h"
#include "table_swap.h"

namespace ostrim {

void TDataCursor::OptimizeTable(std::string_view indexName, bool noBackup, bool progressAssigned) {
    CheckClosed();
    CheckExclusive();
    CheckWritable();
    if (IsRemote()) return OptimizeTableRemote(indexName, noBackup, progressAssigned);
    (void)progressAssigned;  // locally the hook is called whenever it is set

    // Closing clears the hooks, and the last report comes after both tables are closed.
    const TProgressHook progress = progressHook_;
    uint16_t lastPercent = 0;
    const auto report = [&](uint16_t percent) {
        lastPercent = percent;
        if (progress) progress.Handler(progress.Owner, *this, percent);
    };

    Open();
    try {
        SetIndexName(indexName);
        TTableRebuildTarget target(*this);
        TDataCursor& copy = target.Cursor();
        TCreateTableRequest request = OptimizeTableRequest();
        copy.CreateTable(request);
        copy.Open();
        // Records keep their ids whatever fields the table has.
        copy.suppressAutoInc_ = true;
        copy.SetIndexNumberRaw(kNoIndex);

        std::vector<uint8_t> source(recordSize_), record(copy.GetRecordSize());
        const int32_t total = GetRecordCount();
        const uint16_t step = GetProgressPercentStep();
        int32_t done = 0;
        SeekFirst();
        while (HasCurrentRecord() && !eof_) {
            CopyRecordInto(copy, source, record);
            ++done;
            if (total > 0) {
                const auto percent =
                    static_cast<uint16_t>(std::min<int64_t>(100, int64_t(done) * 100 / total));
                if (percent >= lastPercent + step) report(percent);
            }
            MoveBy(1);
        }

        // The header as the old one had it: the password's verifier byte for byte, and the
        // last auto-increment value even past the highest id left.
        const DataHeader old = table_->GetDataHeader();
        copy.table_->GetDataFile().SetHeaderInfo(old.PasswordSlot(), old.Description(),
                                                 old.LastUniqueId(), old.UserMajorVersion(),
                                                 old.UserMinorVersion());
        copy.suppressAutoInc_ = false;
        copy.Close();
        Close();
        target.SwapInto(*this, noBackup);
    } catch (...) {
        try {
            if (open_) Close();
        } catch (...) {
        }
        throw;
    }
    if (lastPercent != 100) report(100);
}

TCreateTableRequest TDataCursor::OptimizeTableRequest() {
    TCreateTableRequest request;
    request.Locale = locale_;
    request.Overwrite = true;
    request.AllowNoPrimary = true;
    LoadTextIndexParams();
    request.StopWords = &textParams_.StopWords;
    request.SpaceChars = textParams_.SpaceChars;
    request.IncludeChars = textParams_.IncludeChars;

    for (int i = 1; i <= table_->GetFieldCount(); ++i)
        request.Fields.push_back(table_->GetFieldDescriptor(i));
    request.Indexes[0] = TIndexFile::DecodeIndexDescriptor(GetIndexDef(0).data());
    if (table_->HasInternalPrimary()) request.Indexes[0] = TIndexDefinition{};
    int secondary = 0;
    for (uint8_t n = 1; n <= table_->GetIndexCount(); ++n) {
        TIndexDefinition index = TIndexFile::DecodeIndexDescriptor(GetIndexDef(n).data());
        // A cursor's temporary index is no part of the table.
        if (index.Temporary) continue;
        request.Indexes[size_t(++secondary)] = index;
    }
    request.SecondaryCount = secondary;
    request.Indexes[kTextIndexSlot] =
        TIndexFile::DecodeIndexDescriptor(GetIndexDef(kTextIndexSlot).data());

    request.BlobBlockSize = static_cast<uint16_t>(table_->GetBlobBlockSize());
    request.Description = table_->GetDescription();
    request.Encrypted = table_->IsEncrypted();
    if (request.Encrypted) {
        // The open found one of the session's passwords to be the table's; the new table
        // is made with it (and then takes the old verifier over).
        const TDataFile& file = table_->GetDataFile();
        const auto& passwords = GetSession().Passwords();
        const auto known =
            std::find_if(passwords.begin(), passwords.end(),
                         [&](const std::string& p) { return file.PasswordMatches(p); });
        if (known == passwords.end()) RaiseCursorError(OSTRIM_NOTSUFFTABLERIGHTS);
        request.Password = *known;
    }
    request.UserMajorVersion = table_->GetUserMajorVersion();
    request.UserMinorVersion = table_->GetUserMinorVersion();
    return request;
}

void TDataCursor::CopyRecordInto(TDataCursor& target, std::span<uint8_t> source,
                                 std::span<uint8_t> record) {
    const uint16_t result = GetCurrentRecord(source);
    if (result != 0) CheckError(result, {});
    target.ClearRecordBuffer(record);
    std::vector<uint8_t> value;
    try {
        for (int k = 1; k <= fieldCount_; ++k) {
            const FieldDescriptor& field = fieldDefs_[size_t(k - 1)];
            if (!field.TakesRecordSpace()) continue;  // the unique id is copied below
            if (GetFieldValue(k, source)) continue;   // null stays null
            if (field.DataType() == ftBlob) {
                int32_t size = 0;
                uint16_t r = OpenBlob(k, source, TBlobOpenMode::Read, false, true, size);
                if (r != 0) CheckErrorWithField(r, field.Name());
                value.assign(size_t(size), 0);
                int32_t read = 0;
                r = GetBlob(k, source, 0, value, size, read);
                if (r != 0) CheckErrorWithField(r, field.Name());
                int32_t targetSize = 0;
                r = target.OpenBlob(field.FieldNumber(), record, TBlobOpenMode::Write, true, true,
                                    targetSize);
                if (r == 0 && size > 0)
                    r = target.PutBlob(field.FieldNumber(), record, 0, value, size, true);
                if (r != 0) target.CheckErrorWithField(r, field.Name());
                continue;
            }
            value.assign(field.PhysicalSize(), 0);
            (void)GetFieldValue(k, source, std::span<uint8_t>(value));
            target.PutFieldValueByNumber(field.FieldNumber(), record, false,
                                         std::span<const uint8_t>(value));
        }
        std::memcpy(record.data() + kUniqueIdAt, source.data() + kUniqueIdAt, 4);
        target.AppendRecord(record, false);
    } catch (...) {
        FreeAllBlobs(true);
        target.FreeAllBlobs(true);
        throw;
    }
    FreeAllBlobs(true);
    target.FreeAllBlobs(true);
}

}  // namespace ostrim
