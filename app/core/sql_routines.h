// The routines over the dataset layer the data modules and windows share: the two base
// SELECTs, the knowledge base's table files, running one SQL text, and the tests of a
// dataset's state, of a record changed since it was read and of a folder in use.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <array>

namespace ostrim {
class TDataSet;
class TOSTRIMDatabase;
class TOSTRIMTable;
}  // namespace ostrim

namespace noteweald {

// [0] the document list's base; [1] the batch documents' SELECT, lines separated by CR,
// whose joined names stand under the numeric columns' names.
extern const std::array<const char*, 2> BaseSQL;
// The 20 files a local knowledge-base folder holds.
extern const std::array<const char*, 20> TableFileNames;

// What RunSQL gave. A SELECT (by the statement's kind after it was prepared, not by its
// text) gives the first field of the first row: a value, or null for a null value and for
// no rows. Another statement gives "Ok". A failure was shown to the user once (error, OK).
struct TSqlResult {
    enum TStatus { srFailed, srNull, srValue, srDone };
    TStatus Status = srFailed;
    QString Text;
    bool Ok() const noexcept { return Status != srFailed; }
};
TSqlResult RunSQL(ostrim::TOSTRIMDatabase& database, const QString& sql);

// In edit or insert state.
bool IsEditing(const ostrim::TDataSet& dataSet);
// Whether the stored record differs from what the table holds for its current record,
// field by field (a null against a value differs). The table must be in browse state.
bool IsRecordChanged(ostrim::TOSTRIMTable& table);
// True, after the notice "Can't access database, database in use.", when one table of the
// folder cannot be opened exclusively.
bool IsDatabaseInUse(const QString& folder);

}  // namespace noteweald
