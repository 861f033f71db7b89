// The dataset layer's misuse texts and the helper that raises them as EDatabaseError. The
// texts are the system's own: callers and tests compare them literally.
#pragma once

#include <string>
#include <string_view>

#include "engine_error.h"

namespace ostrim {

namespace msg {
// The session, database and transaction texts place a name without quotes, so
// DatabaseError(SessionNameInvalid, "a b") throws "Session name a b is not valid."
inline constexpr const char* SessionNameInvalid = "Session name %s is not valid.";
inline constexpr const char* SessionNameMissing = "Session name is missing.";
inline constexpr const char* SessionNameExists = "Session name %s already exists.";
inline constexpr const char* SessionActive = "Cannot perform this operation on an active session.";
inline constexpr const char* AutoSessionActive =
    "Cannot perform this operation on the active auto-session.";
inline constexpr const char* AutoSessionOnly =
    "The active auto-session can be the only active session.";
inline constexpr const char* AutoSessionExists = "This auto-session already exists.";
inline constexpr const char* DatabaseNameMissing = "Database name is missing.";
inline constexpr const char* DatabaseNameInvalid = "Database name %s is not valid.";
inline constexpr const char* DatabaseNameExists = "Database name %s already exists.";
inline constexpr const char* DatabaseOpen = "Cannot perform this operation on an open database.";
inline constexpr const char* DatabaseClosed = "Cannot perform this operation on a closed database.";
inline constexpr const char* TransactionActive = "Database %s already has an active transaction.";
inline constexpr const char* NoTransaction = "Database %s has no active transaction.";
inline constexpr const char* TableHandleFailed = "Error creating table handle.";
// ValidateFieldSize throws this one; the missing full stop belongs to the text, and the test
// compares it exactly.
inline constexpr const char* InvalidFieldSize = "Invalid field size";
// The dataset base's own texts.
inline constexpr const char* FieldNotFound = "Field '%s' not found";
// The texts of this group end without a full stop, unlike the session texts above. Code that
// compares them must match that.
inline constexpr const char* DataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* DataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* DataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* DataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* RecordNotFound = "Record not found";
inline constexpr const char* FieldRequired = "Field '%s' must have a value";
// The field name comes first, then the value: "Age" and "abc" give "Field 'Age' cannot hold the
// value 'abc'". Swapped arguments would still format, with a misleading result.
inline constexpr const char* FieldConversion = "Field '%s' cannot hold the value '%s'";
inline constexpr const char* FieldAccess = "Field '%s' cannot be read as that type";
inline constexpr const char* DuplicateFieldName = "Duplicate field name '%s'";
// The cursor dataset's editing texts.
inline constexpr const char* TableNotEditing = "Table is not in edit or insert mode.";
// Here the field name stands without quotes, while TypeMismatch and FieldNotForLocate below quote
// theirs; the difference is part of the compared text.
inline constexpr const char* FieldNotInIndex = "Field %s is not in the current index.";
inline constexpr const char* FieldCannotModify = "Field %s cannot be modified.";
inline constexpr const char* FieldIndexOutOfRange = "Field index out of range.";
inline constexpr const char* IndexFieldMissing = "Cannot access index field %s.";
inline constexpr const char* CircularDataLink = "Circular data links are not allowed.";
// The second mark has no quotes and ends the text, so the second argument supplies the whole
// phrase after the comma.
inline constexpr const char* TypeMismatch = "Type mismatch for field '%s', %s";
inline constexpr const char* FieldNotForLocate = "Field '%s' cannot be used in Locate";
inline constexpr const char* LookupInfoIncomplete =
    "Lookup information for field '%s' is incomplete";
inline constexpr const char* MissingTableName = "Missing table name.";
inline constexpr const char* IncompatibleTables = "Source and destination tables are incompatible.";
// One mark serves the whole list, so several names must arrive joined in one argument: "A;B" gives
// "No index for fields 'A;B'".
inline constexpr const char* NoIndexForFields = "No index for fields '%s'";
}  // namespace msg

// Each "%s" of the format, in order, takes the next argument (a missing one is empty).
std::string FormatMessage(std::string_view format, std::string_view a = {},
                          std::string_view b = {});
// The message is built into its own string before the throw, so the views need to live just for
// the call. Being [[noreturn]], a call can end a branch that would otherwise have to return a
// value. A text without marks needs no arguments.
[[noreturn]] void DatabaseError(std::string_view format, std::string_view a = {},
                                std::string_view b = {});

}  // namespace ostrim
