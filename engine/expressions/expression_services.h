// What type checking and evaluation need from the layers above: the cursor behind a bound
// column (full-text matching, the last auto-increment value), the binding of columns and
// sub-selects, and the reading of column values. Filters implement them over their cursor,
// the SQL engine over its source tables; the expression layer includes nothing of either.
#pragma once

#include <cstdint>
#include <string_view>

#include "exp_token.h"
#include "expression_tree.h"
#include "statement_services.h"

namespace ostrim {

struct TOperandValue;

// Where a column's value stands in every record of a reader whose records share one layout:
// the byte that is zero when the value is NULL, and the value's Size bytes.
struct TColumnPlace {
    uint32_t Flag = 0;
    uint32_t Value = 0;
    uint32_t Size = 0;
};

// The cursor (or the SQL engine's source table) that supplies a bound column, or the table
// named by LASTAUTOINC and IDENT_CURRENT.
class ExpressionCursor {
  public:
    virtual ~ExpressionCursor() = default;
    // TEXTSEARCH: every word of searchText occurs in text, by the table's full-text rules.
    virtual bool TextContainsAll(uint16_t fieldNumber, std::string_view searchText,
                                 std::string_view text) = 0;
    // TEXTOCCURS: how often the words of searchText occur in text.
    virtual int32_t CountTextOccurrences(uint16_t fieldNumber, std::string_view searchText,
                                         std::string_view text) = 0;
    // The table's last assigned auto-increment value.
    virtual int32_t GetLastAutoIncValue() = 0;
};

// Type checking's view of the expression's owner.
//
// The sub-select methods are for owners that may meet what they answer: an owner that
// does not override one raises OSTRIM_SQLPARSE (an internal error) when it is asked, since
// any answer made up here (one column, no match) would pass for a real one.
class ColumnBinder {
  public:
    virtual ~ColumnBinder() = default;
    // Binds column.ColumnName (and TableName) to a field: sets FieldNumber, DataType,
    // SubType, DataSize and Scale (and Cursor where there is one); false, changing nothing,
    // when there is no such column.
    virtual bool BindColumn(TExpToken& column) = 0;
    // The source table named by the argument of LASTAUTOINC or IDENT_CURRENT; owned by the
    // binder. Only a compiled query binds one (and raises itself when it cannot); every
    // other owner leaves the argument unbound, as this default does, and the functions then
    // give 0.
    virtual ExpressionCursor* BindTableArgument(std::string_view tableName);
    // The number of result columns of a sub-select, and the binding of a sub-select node
    // to its single result column (false when a live result's column is not found).
    virtual int32_t SubSelectColumnCount(SubSelectQuery& query);
    virtual bool BindSubSelectColumn(SubSelectQuery& query, TExpToken& node);
};

// Evaluation's view of the owner. Called once per column node and record, so no
// implementation should allocate.
class ColumnValueReader {
  public:
    virtual ~ColumnValueReader() = default;
    // Fills result (which already carries column's binding, type and size) with the
    // column's value in the record: Value, DataSize and IsNull (a NULL value zeroed), and
    // Cursor when it is empty.
    virtual void ReadColumn(const TExpToken& column, const uint8_t* record, TExpToken& result) = 0;
    // The column's value where it stands in the record, for a reader that can point at it:
    // true with value.Bytes covering the value (at least the width of column's type) when it
    // is not NULL. value arrives with column's type, subtype, size and scale. False, the
    // default, has the value read through ReadColumn. Operators read their column operands
    // this way, without a copy per record.
    virtual bool ReadColumnInPlace(const TExpToken& column, const uint8_t* record,
                                   TOperandValue& value);
    // The column's fixed place in the reader's records, for a compiled filter that reads
    // values there itself: a NULL value reads as Size zeros, any other as the bytes in place,
    // exactly what ReadColumn and ReadColumnInPlace give (Size is the column's DataSize).
    // False, the default, when the records have no fixed layout.
    virtual bool ColumnPlace(const TExpToken& column, TColumnPlace& place);
    // IN (SELECT ...): filters the sub-select's result by equalNode, an "=" node whose Left
    // is the tested value and whose Right the sub-select's column, and returns the number
    // of records that pass. The node is the reader's from then on (it may keep it as the
    // filter until the next call). A reader that does not override it raises OSTRIM_SQLPARSE
    // (an internal error) when asked: only the SQL engine's trees hold sub-selects.
    virtual int32_t FilterSubSelect(SubSelectQuery& query, ExpressionTree equalNode);
};

}  // namespace ostrim
