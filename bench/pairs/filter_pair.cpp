/*
 * Counts the rows that pass a filter, over identical rows in an engine data file and in a SQLite
 * table. On the engine's side the constructor writes the file, Prepare turns the text into a tree
 * whose columns carry the field numbers and types set by the binder, and CountHits evaluates that
 * tree on each record, with the reader locating values by field number. A tree should therefore be
 * run on the table that prepared it. SQLite is given the same text through CountSql.
 */
#include "filter_pair.h"

#include <cstring>

#include "bench_support.h"
#include "engine_error.h"
#include "evaluator.h"
#include "expression_folding.h"
#include "expression_parser.h"
#include "field_descriptor.h"
#include "field_types.h"
#include "filter_plan.h"
#include "filter_text.h"
#include "little_endian.h"
#include "operator_eval.h"
#include "type_checker.h"

namespace nwbench {

using namespace ostrim;

namespace {

// The constructor of TEngineFilterTable fills these by position: 0 is the name, 1 to 3 the
// integers, 4 the price. A change of order must be made there too.
std::vector<FieldDescriptor> FilterFields() {
    return MakeFields({{"Name", ftString, 24},
                       {"A", ftInteger, 0},
                       {"B", ftInteger, 0},
                       {"C", ftInteger, 0},
                       {"Price", ftFloat, 0}});
}

}  // namespace

// Each value follows from i alone. Row 4 is "smith4" with A 4, B 28, C 52 and Price 2.0. Prices
// are multiples of 0.5 from 0 to 99.5, all exact in binary.
std::vector<TFilterRow> MakeFilterRows(int count) {
    static const char* const kSpellings[] = {"jones", "smith", "Smith"};
    std::vector<TFilterRow> rows(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TFilterRow& r = rows[size_t(i)];
        r.Name = kSpellings[i % 3] + std::to_string(i);
        r.A = i % 1000;
        r.B = (i * 7) % 500;
        r.C = (i * 13) % 1500;
        r.Price = (i % 200) * 0.5;
    }
    return rows;
}

// Columns by name, as a filter's cursor binds them, case-insensitively.
class TEngineFilterTable::TBinder : public ColumnBinder {
  public:
    explicit TBinder(const TDataFile& file) : file_(file) {}
    bool BindColumn(TExpToken& column) override {
        FieldDescriptor d;
        // An unknown name leaves the token untouched and reports failure to the caller.
        if (!file_.FindFieldDescriptorByName(column.ColumnName, d)) return false;
        column.FieldNumber = d.FieldNumber();
        column.DataType = d.DataType();
        column.SubType = d.SubType();
        column.SetDataSize(d.PhysicalSize());
        column.Scale = d.PhysicalDecimals();
        // There is only one table, so the field number is enough to identify the column from here
        // on.
        column.TableName.clear();
        return true;
    }

  private:
    const TDataFile& file_;
};

// Reads a column's value straight from the record bytes: the has-value byte at the field's
// offset, the value after it; operators take it where it stands.
class TEngineFilterTable::TReader : public ColumnValueReader {
  public:
    explicit TReader(const TDataFile& file) {
        for (int p = 1; p <= file.GetFieldCount(); ++p) {
            const FieldDescriptor& d = file.GetFieldDescriptor(p);
            // Slots are indexed by field number, not position, so the vector grows to the highest
            // number seen: field number 5 needs six slots. Numbers that no field uses keep a size
            // of zero.
            if (d.FieldNumber() >= slots_.size()) slots_.resize(d.FieldNumber() + 1u);
            slots_[d.FieldNumber()] = {d.Offset(), d.PhysicalSize()};
        }
    }
    // Does no range check, so the column must have been bound to this file. A null clears the
    // value bytes, so nothing from an earlier record remains in the result.
    void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) override {
        const TSlot& s = slots_[column.FieldNumber];
        const uint8_t* at = record + s.Offset;
        result.IsNull = at[0] == 0;
        if (result.IsNull)
            std::memset(result.Value(), 0, s.Size);
        else
            std::memcpy(result.Value(), at + 1, s.Size);
    }

    // Bytes points into the record and is usable only while the record is held. It is set for
    // nulls too, so IsNull has to be looked at first.
    bool ReadColumnInPlace(const TExpToken& column, const uint8_t* record,
                           TOperandValue& value) override {
        const TSlot& s = slots_[column.FieldNumber];
        const uint8_t* at = record + s.Offset;
        value.IsNull = at[0] == 0;
        value.Bytes = {at + 1, s.Size};
        return true;
    }

    // Gives the place once for all records: a field at offset 25 has its has-value byte at 25 and
    // its value from 26. An unknown field number is refused here.
    bool ColumnPlace(const TExpToken& column, TColumnPlace& place) override {
        if (column.FieldNumber >= slots_.size()) return false;
        const TSlot& s = slots_[column.FieldNumber];
        place = {s.Offset, uint32_t(s.Offset + 1u), s.Size};
        return true;
    }

  private:
    struct TSlot {
        uint16_t Offset = 0;
        uint8_t Size = 0;
    };
    std::vector<TSlot> slots_;
};

TEngineFilterTable::TEngineFilterTable(const std::filesystem::path& folder,
                                       const std::vector<TFilterRow>& rows, uint32_t cacheBytes)
    : file_(owner_) {
    // file_ was constructed on owner_, which is declared before it and so also outlives it.
    owner_.Settings.RecordCacheBytes = cacheBytes;
    // Leaves room above the row count: 1000 rows give a limit of 2016.
    owner_.Settings.RecordCacheLimit = uint32_t(2 * rows.size() + 16);
    file_.SetFileName((folder / "ROWS.DAT").string());
    const std::vector<FieldDescriptor> fields = FilterFields();
    file_.InitHeader(kAnsiStandard, 1, 0, false, "", "", 0, fields);
    std::vector<uint8_t> buffer(file_.GetRecordSize());
    for (const TFilterRow& row : rows) {
        // The buffer is reused, so without clearing it a short name would keep the tail of a
        // longer one before it.
        std::memset(buffer.data(), 0, buffer.size());
        uint8_t* name = buffer.data() + fields[0].Offset();
        name[0] = 1;
        // Cut to the 24 bytes of the field. Names from MakeFilterRows are five letters and at most
        // ten digits, so they fit whole and both sides hold the same text.
        std::memcpy(name + 1, row.Name.data(), std::min<size_t>(row.Name.size(), 24));
        const int32_t ints[] = {row.A, row.B, row.C};
        for (int k = 0; k < 3; ++k) {
            uint8_t* at = buffer.data() + fields[size_t(k) + 1].Offset();
            at[0] = 1;
            StoreLE(at + 1, ints[k]);
        }
        uint8_t* price = buffer.data() + fields[4].Offset();
        price[0] = 1;
        StoreLE(price + 1, row.Price);
        TRecord* r = nullptr;
        file_.AllocateRecord(nullptr, r);
        r->SetFieldData(buffer.data());
        r->SetDeleted(false);
        r->SetUniqueId(file_.NextUniqueId());
        file_.ReleaseRecord(r);
    }
    file_.FlushRecords();
    file_.WriteHeader(false);
    file_.WriteFieldDescriptors();
    binder_ = std::make_unique<TBinder>(file_);
    // The reader copies offsets and sizes as it is built, so this must come after InitHeader has
    // defined the fields.
    reader_ = std::make_unique<TReader>(file_);
}

// Defined here because the header only declares TBinder and TReader, and unique_ptr needs the
// complete types to delete them.
TEngineFilterTable::~TEngineFilterTable() = default;

ExpressionTree TEngineFilterTable::Prepare(std::string_view text) {
    ExpressionTree tree = ParseAndCheckFilter(text, binder_.get(), {OSTRIM_INVALIDFILTER, {}, "t"});
    return PrepareExpression(*tree, reader_.get(), {}, file_.GetLocale());
}

int64_t TEngineFilterTable::CountHits(const TExpToken& filter) {
    // Built once per call, ahead of the loop, so its setup is not repeated for each record.
    FilterEvaluator evaluator(filter, reader_.get(), file_.GetLocale());
    int64_t hits = 0;
    const int32_t count = file_.GetRecordCount();
    for (int32_t n = 1; n <= count; ++n) {
        TRecord* r = nullptr;
        file_.GetRecord(nullptr, n, true, TReadDirection::Forward, false, r);
        // Adds 1 for a record that passes. The record is released only afterwards, since the
        // evaluator may read its bytes in place.
        hits += evaluator.Holds(r->GetData());
        file_.ReleaseRecord(r);
    }
    return hits;
}

TSqliteFilterTable::TSqliteFilterTable(const std::filesystem::path& folder,
                                       const std::vector<TFilterRow>& rows, uint32_t cacheBytes)
    : db_((folder / "rows.db").string()) {
    db_.Exec("PRAGMA synchronous=OFF");
    // A negative cache_size is in KiB, so 2048000 bytes become -2000.
    db_.Exec("PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024));
    // By default SQLite's LIKE ignores ASCII case, and 'sm%' would also match the "Smith" rows.
    db_.Exec("PRAGMA case_sensitive_like=ON");
    db_.Exec("CREATE TABLE t(Name TEXT, A INTEGER, B INTEGER, C INTEGER, Price REAL)");
    db_.Exec("BEGIN");
    {
        TSqliteStatement insert(db_, "INSERT INTO t VALUES(?, ?, ?, ?, ?)");
        for (const TFilterRow& row : rows) {
            sqlite3_bind_text(insert.Get(), 1, row.Name.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(insert.Get(), 2, row.A);
            sqlite3_bind_int(insert.Get(), 3, row.B);
            sqlite3_bind_int(insert.Get(), 4, row.C);
            sqlite3_bind_double(insert.Get(), 5, row.Price);
            insert.Step();
            insert.Reset();
        }
    }
    db_.Exec("COMMIT");
}

}  // namespace nwbench
