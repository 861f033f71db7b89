// The statement parser's data definition: CREATE TABLE, ALTER TABLE, DROP TABLE, CREATE
// INDEX and DROP INDEX, with the column and index attributes and the table options.
#include <cstring>
#include <limits>
#include <string>

#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "evaluator.h"
#include "exp_token.h"
#include "expression_parser.h"
#include "field_types.h"
#include "path_utils.h"
#include "query_statement.h"
#include "statement_parser_support.h"
#include "text_index_words.h"
#include "type_checker.h"

namespace ostrim {

using sqlparse::ContextScope;

namespace {

// Turns the data definition statements into entries and flags on the query, without creating or
// changing any table. Columns are collected in CreateFields, keys and indexes in CreateIndexes, a
// text index in TextIndex, and table options in plain members, many with a Given flag that tells a
// written value from an absent one. CREATE TABLE and ALTER TABLE share the methods for columns,
// keys and options; a bool argument switches the parts that differ. Optional clauses are tested
// one after another, so they are accepted only in that order. Constant strings for the text index
// are the one thing evaluated during parsing.
constexpr int32_t kMaxInt16 = std::numeric_limits<int16_t>::max();

// Where the column list of CREATE TABLE ends and the key or the options begin.
constexpr std::string_view kColumnListEnd[] = {
    "CONSTRAINT", "PRIMARY", "UNIQUE",      "ASC",  "ASCENDING", "DESC",      "DESCENDING",
    "NOCASE",     "TEXT",    "DESCRIPTION", "BLOB", "LANGUAGE",  "ENCRYPTED", "USER"};
// Each of these words is also in kColumnListEnd, and has to be: a word listed only here would be
// read as a column name by the loop in ParseCreateTable and never reach the key.
constexpr std::string_view kPrimaryKeyStart[] = {"CONSTRAINT", "PRIMARY", "UNIQUE",     "ASC",
                                                 "ASCENDING",  "DESC",    "DESCENDING", "NOCASE"};
// After a REDEFINE's first definition: these go on with its attributes, not a new name.
constexpr std::string_view kRedefineAttributes[] = {
    "AT", "DESCRIPTION", "NOT", "DEFAULT", "MIN", "MINIMUM", "MAX", "MAXIMUM", "CHARCASE"};
// What may follow ", " in ALTER TABLE instead of a further action.
constexpr std::string_view kTableOptions[] = {"TEXT",      "DESCRIPTION", "BLOB", "LANGUAGE",
                                              "ENCRYPTED", "USER",        "LAST", "NOBACKUP"};

// The bytes are copied as they are, so both types must have the same size and layout; the
// assertion guards the size only.
void CopyCharSet(const TCharSet& from, TSqlCharSet& to) noexcept {
    static_assert(sizeof(TCharSet) == sizeof(TSqlCharSet));
    std::memcpy(to.data(), &from, sizeof(to));
}

}  // namespace

// Without IF nothing is consumed and both flags stay as they were. The CREATE statements pass true
// for IF NOT EXISTS, the DROP statements false for IF EXISTS.
void TDataQuery::ParseIfExists(bool notExists) {
    if (!TakeKeyword("IF")) return;
    if (notExists) {
        ExpectKeyword("NOT", "NOT keyword expected after IF keyword");
        ExpectKeyword("EXISTS", "EXISTS keyword expected after NOT keyword");
        IfNotExists = true;
    } else {
        ExpectKeyword("EXISTS", "EXISTS keyword expected after IF keyword");
        IfExists = true;
    }
}

// Reads the columns first, then at most one primary key, then the table options, all inside one
// pair of parentheses.
void TDataQuery::ParseCreateTable() {
    TExpressionParser& p = Lexer();
    p.NextToken();  // TABLE
    ParseIfExists(true);
    TableName = ReadTableReference("Table name expected after CREATE TABLE keywords", InMemory);
    if (!TakeToken('(')) FailInsteadFound("Left parentheses expected before list of table columns");
    // Tested again after each comma, which is how the list ends at a key: in (id INTEGER, PRIMARY
    // KEY (id)) the comma is taken, PRIMARY stops the loop, and the key is read below.
    while (!p.IsToken(')') && !IsExcludedName(kColumnListEnd)) {
        CreateFields.push_back(std::make_unique<TCreateField>(*this));
        TCreateField& field = *CreateFields.back();
        ParseColumnDefinition(field, true);
        if (!p.IsToken(',')) ParseColumnAttributes(field, false);
        if (!TakeToken(',')) break;
    }
    if (IsExcludedName(kPrimaryKeyStart)) {
        CreateIndexes.push_back(std::make_unique<TCreateIndex>(*this));
        ParsePrimaryKey(*CreateIndexes.back());
    }
    // The options stand before the closing parenthesis, so that one is expected only after them.
    // Passing false leaves NOBACKUP unread.
    ParseCreateTableOptions(false);
    if (!TakeToken(')'))
        FailInsteadFound("Right parentheses expected after CREATE TABLE statement");
    ExpectEndOfStatement();
}

// Each attribute is tried once, in this order: NOT NULL DEFAULT 0 is read whole, but after DEFAULT
// 0 a NOT is left for the caller, which does not expect it. Attributes that are not written leave
// both the value and its Given flag untouched.
void TDataQuery::ParseColumnAttributes(TCreateField& field, bool alter) {
    TExpressionParser& p = Lexer();
    // AT is taken only in ALTER TABLE. The limit passed to ReadInteger keeps the position within
    // int16_t, so the cast loses nothing.
    if (alter && TakeKeyword("AT"))
        field.Position = static_cast<int16_t>(
            ReadInteger(0, kMaxInt16, "Integer value expected after AT keyword"));
    if (TakeKeyword("DESCRIPTION")) {
        field.Description.assign(p.TokenText());
        field.DescriptionGiven = true;
        p.NextToken();
    }
    if (TakeKeyword("NOT")) {
        ExpectKeyword("NULL", "NULL keyword expected after NOT keyword");
        field.Required = true;
        field.RequiredGiven = true;
    }
    if (TakeKeyword("DEFAULT")) {
        // The default, like the minimum and maximum below, is kept as text and not checked here
        // against the type of the column.
        field.DefaultText = ReadDefaultValue("Default expression expected after DEFAULT keyword");
        field.DefaultGiven = true;
    }
    if (TakeKeyword("MIN") || TakeKeyword("MINIMUM")) {
        field.MinimumText =
            ReadDefaultValue("Minimum expression expected after MIN or MINIMUM keyword");
        field.MinimumGiven = true;
    }
    if (TakeKeyword("MAX") || TakeKeyword("MAXIMUM")) {
        field.MaximumText =
            ReadDefaultValue("Maximum expression expected after MAX or MAXIMUM keyword");
        field.MaximumGiven = true;
    }
    if (TakeKeyword("CHARCASE")) {
        if (TakeKeyword("UPPER"))
            field.CharCase = 2;
        else if (TakeKeyword("LOWER"))
            field.CharCase = 1;
        else if (TakeKeyword("NOCHANGE"))
            field.CharCase = 0;
        else
            FailInsteadFound("UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword");
        // NOCHANGE stores 0, so this flag is needed to tell a written NOCHANGE from a missing
        // clause.
        field.CharCaseGiven = true;
    }
}

// Accepts exactly one token: a quoted string, an unsigned number or one of the three CURRENT_
// keywords. Anything else fails with the caller's message, including a sign, a parenthesis or
// NULL.
std::string TDataQuery::ReadDefaultValue(std::string_view lead) {
    TExpressionParser& p = Lexer();
    const bool clock = p.IsKeyword("CURRENT_DATE") || p.IsKeyword("CURRENT_TIME") ||
                       p.IsKeyword("CURRENT_TIMESTAMP");
    if (!clock && !p.IsToken(tkSingleQuoted) && !p.IsToken(tkDoubleQuoted) &&
        !p.IsToken(tkInteger) && !p.IsToken(tkFloat))
        FailInsteadFound(lead);
    // Copied before NextToken, which replaces the current token.
    std::string text(p.TokenText());
    p.NextToken();
    return text;
}

// Adds one definition in front of the chain held by field.Definition. ALTER TABLE calls it twice
// for a rename: after REDEFINE a b the head is b and its Left is a. DefinitionText is replaced on
// each call and so ends up with the text of the last definition.
void TDataQuery::ParseColumnDefinition(TCreateField& field, bool typeRequired) {
    TExpressionParser& p = Lexer();
    ContextScope scope(p, "table column");
    p.MarkStart();
    if (AtClauseEnd()) Fail("Table column name is empty");
    ExpressionTree node = p.ParsePrimary(0);
    if (!node) Fail("Table column name is empty");
    // As in ParseTargetColumn, a name in quotes arrives as a constant and is turned into a column
    // before the check below would refuse it.
    if (node->Kind == enkConstant && node->QuoteChar != 0 && !node->IsParameter) {
        node->ColumnName.assign(node->ValueString().substr(0, kExpNameMax));
        node->Kind = enkColumn;
    }
    // Only a column names a column; anything else would also tangle its own operand links
    // with the chain of definitions.
    if (node->Kind != enkColumn || node->Left || node->Right) {
        std::string m("Column name expected in table column, instead found '");
        Fail(m.append(p.GetMarkedText()).append("'"));
    }
    // The earlier definition must be released into Left before the slot is overwritten, or the
    // assignment below would destroy it.
    node->Left = field.Definition.Release();
    // A quoted name still carries the type of its string constant. Cleared here, DataType stays
    // ftNone unless ParseDataType finds a type, and the check after it depends on that.
    node->DataType = ftNone;
    node->SubType = 0;
    node->SetDataSize(0);
    field.Definition = std::move(node);
    TExpToken& definition = *field.Definition;
    p.ParseDataType(definition, 0, !typeRequired);
    if (definition.DataType != ftNone)
        CheckCastArguments({.ErrorCode = OSTRIM_SQLPARSE,
                            .DatabaseName = {},
                            .TableName = TableName,
                            .ContextText = "table column"},
                           definition);
    field.DefinitionText = p.GetMarkedText();
}

// Reads the key in the form CONSTRAINT pk UNIQUE NOCASE PRIMARY KEY (id) COMPRESS FULL, where the
// constraint, the attributes and the compression may each be missing.
void TDataQuery::ParsePrimaryKey(TCreateIndex& index) {
    if (TakeKeyword("CONSTRAINT")) Lexer().NextToken();  // its name is not kept
    ParseIndexAttributes(index);
    ExpectKeyword("PRIMARY", "PRIMARY keyword expected");
    ExpectKeyword("KEY", "KEY keyword expected after PRIMARY keyword");
    ParseIndexColumns(index, true);
    ParseCompression(index);
}

// The order is UNIQUE, then direction, then NOCASE. Words that are absent leave the index with the
// values it was created with.
void TDataQuery::ParseIndexAttributes(TCreateIndex& index) {
    if (TakeKeyword("UNIQUE")) index.Unique = true;
    if (TakeKeyword("ASC") || TakeKeyword("ASCENDING"))
        index.Descending = false;
    else if (TakeKeyword("DESC") || TakeKeyword("DESCENDING"))
        index.Descending = true;
    if (TakeKeyword("NOCASE")) index.NoCase = true;
}

// At least one column is needed: with () the first ParseIndexColumn call has no name to read.
void TDataQuery::ParseIndexColumns(TCreateIndex& index, bool checkQualifier) {
    if (!TakeToken('(')) FailInsteadFound("Left parentheses expected");
    do {
        ParseIndexColumn(index, checkQualifier);
    } while (TakeToken(','));
    if (!TakeToken(')')) FailInsteadFound("Right parentheses expected");
}

// Appends one column to the index's chain, which takes ownership of the node. Text index columns
// pass false for checkQualifier, so a table name in front of the column is refused only for keys
// and ordinary indexes.
void TDataQuery::ParseIndexColumn(TCreateIndex& index, bool checkQualifier) {
    TExpressionParser& p = Lexer();
    ContextScope scope(p, "index column");
    p.MarkStart();
    if (AtClauseEnd()) Fail("Index column name is empty");
    ExpressionTree node = p.ParsePrimary(0);
    if (!node) Fail("Index column name is empty");
    // The chain runs through Left: a node with operands of its own cannot join it.
    if (node->Left || node->Right) {
        std::string m("Column name expected in index column, instead found '");
        Fail(m.append(p.GetMarkedText()).append("'"));
    }
    if (checkQualifier && !node->TableName.empty()) {
        std::string m("Invalid use of table correlation name '");
        Fail(m.append(node->TableName).append("' specified in indexed columns"));
    }
    index.AppendColumn(std::move(node));
    index.ColumnText = p.GetMarkedText();
}

// Without COMPRESS the index keeps the compression it already has; COMPRESS NONE sets icNone
// explicitly, and COMPRESS with no known word after it fails.
void TDataQuery::ParseCompression(TCreateIndex& index) {
    if (!TakeKeyword("COMPRESS")) return;
    if (TakeKeyword("FULL"))
        index.Compression = icFull;
    else if (TakeKeyword("DUPBYTE"))
        index.Compression = icDupByte;
    else if (TakeKeyword("TRAILBYTE"))
        index.Compression = icTrailByte;
    else if (TakeKeyword("NONE"))
        index.Compression = icNone;
    else
        FailInsteadFound(
            "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword");
}

// Looks at the current token without consuming it, so ParseCreateTableOptions can still read the
// same keyword.
bool TDataQuery::AtTableOption() const {
    return IsExcludedName(kTableOptions);
}

// Reads the options in one fixed order, with no commas between them. Both CREATE TABLE and ALTER
// TABLE end with this step, and each option may be absent.
void TDataQuery::ParseCreateTableOptions(bool alter) {
    TExpressionParser& p = Lexer();
    if (p.IsKeyword("TEXT")) ParseTextIndex();
    if (TakeKeyword("DESCRIPTION")) {
        Description.assign(p.TokenText());
        DescriptionGiven = true;
        p.NextToken();
    }
    if (TakeKeyword("BLOB")) {
        ExpectKeyword("BLOCK", "BLOCK keyword expected after BLOB keyword");
        ExpectKeyword("SIZE", "SIZE keyword expected after BLOCK keyword");
        BlobBlockSize = static_cast<int16_t>(
            ReadInteger(0, kMaxInt16, "Integer value expected after SIZE keyword"));
        BlobBlockSizeGiven = true;
    }
    ParseLanguage();
    ParseEncrypted();
    // Called twice because each call reads one USER clause: the major and minor versions can then
    // come in either order, or one alone. If the same one is written twice, the second value
    // replaces the first.
    ParseUserVersion();
    ParseUserVersion();
    if (TakeKeyword("LAST")) {
        ExpectKeyword("AUTOINC", "AUTOINC keyword expected after LAST keyword");
        ParseAutoIncValue();
    }
    // In CREATE TABLE the word stays unread and then fails the check for the closing parenthesis.
    if (alter && TakeKeyword("NOBACKUP")) NoBackup = true;
}

// The text index has its own object in TextIndex and is not added to CreateIndexes. Stop words,
// space characters and include characters are each optional but must follow the column list in
// that order.
void TDataQuery::ParseTextIndex() {
    Lexer().NextToken();  // TEXT
    TextIndex = std::make_unique<TCreateIndex>(*this);
    ExpectKeyword("INDEX", "INDEX keyword expected after TEXT keyword");
    if (!TakeToken('(')) FailInsteadFound("Left parentheses expected after TEXTINDEX keyword");
    do {
        ParseIndexColumn(*TextIndex, false);
    } while (TakeToken(','));
    if (!TakeToken(')')) FailInsteadFound("Right parentheses expected after TEXT INDEX clause");
    if (TakeKeyword("STOP")) {
        ExpectKeyword("WORDS", "WORDS keyword expected after STOP keyword");
        // The string is one list parted at spaces: 'and or the' gives three words. The flag is set
        // even when the string evaluates to nothing.
        SplitAtSpaces(ParseConstantString("stop words", "Stop words are empty"), StopWords);
        StopWordsGiven = true;
    }
    if (TakeKeyword("SPACE")) {
        ExpectKeyword("CHARS", "CHARS keyword expected after SPACE keyword");
        CopyCharSet(StringToCharSet(ParseConstantString("character set", "Character set is empty")),
                    SpaceChars);
    }
    if (TakeKeyword("INCLUDE")) {
        ExpectKeyword("CHARS", "CHARS keyword expected after INCLUDE keyword");
        CopyCharSet(StringToCharSet(ParseConstantString("character set", "Character set is empty")),
                    IncludeChars);
    }
}

// Reads a constant expression and returns its value. The steps build on each other: column
// references are refused first, then CheckExpression runs, then the resulting type must be
// ftString, and only then is the tree evaluated. A NULL result comes back as an empty string, not
// as an error.
std::string TDataQuery::ParseConstantString(std::string_view context, std::string_view emptyText) {
    TExpressionParser& p = Lexer();
    ContextScope scope(p, context);
    if (AtClauseEnd()) Fail(emptyText);
    ExpressionTree tree = p.ParseAdditive(0);
    if (!tree) Fail(emptyText);
    // Evaluated here, once: only constants can stand in it.
    if (ContainsColumnReference(tree.Get())) {
        std::string m("String constant expected in ");
        Fail(m.append(context));
    }
    CheckExpression({.ErrorCode = OSTRIM_SQLPARSE,
                     .DatabaseName = {},
                     .TableName = TableName,
                     .ContextText = context},
                    tree.Get(), nullptr, nullptr, false, StringColumnBinding::Never);
    if (tree->DataType != ftString) {
        std::string m("String constant expected in ");
        Fail(m.append(context));
    }
    const ExpressionTree value = EvaluateExpression(*tree, nullptr, nullptr, kAnsiStandard);
    // Returned as a string of its own, because the evaluated tree is destroyed when the method
    // returns.
    return value->IsNull ? std::string() : std::string(value->ValueString());
}

// Handles at most one clause and returns quietly when USER is not the current token. USER without
// MAJOR or MINOR after it is an error.
void TDataQuery::ParseUserVersion() {
    if (!TakeKeyword("USER")) return;
    if (TakeKeyword("MAJOR")) {
        ExpectKeyword("VERSION", "VERSION keyword expected after MAJOR keyword");
        UserMajorVersion = static_cast<int16_t>(
            ReadInteger(0, kMaxInt16, "Integer value expected after VERSION keyword"));
        UserMajorVersionGiven = true;
    } else if (TakeKeyword("MINOR")) {
        ExpectKeyword("VERSION", "VERSION keyword expected after MINOR keyword");
        UserMinorVersion = static_cast<int16_t>(
            ReadInteger(0, kMaxInt16, "Integer value expected after VERSION keyword"));
        UserMinorVersionGiven = true;
    } else {
        FailInsteadFound("MAJOR or MINOR keyword expected after USER keyword");
    }
}

// ParseUnary lets one sign stand before the number. For LAST AUTOINC -5 the tree is a negation
// whose Left is the constant 5, so negate is set, number moves down to the 5, and LastAutoInc
// becomes -5; with +5 it becomes 5.
void TDataQuery::ParseAutoIncValue() {
    TExpressionParser& p = Lexer();
    ContextScope scope(p, "next auto-increment number");
    p.MarkStart();
    if (AtClauseEnd()) Fail("Next auto-increment number is empty");
    const ExpressionTree tree = p.ParseUnary(0);
    if (!tree) Fail("Next auto-increment number is empty");
    const TExpToken* number = tree.Get();
    bool negate = false;
    if (number->Kind == enkUnary && (number->Code == eocNegate || number->Code == eocUnaryPlus)) {
        negate = number->Code == eocNegate;
        number = number->Left;
    }
    // Tested after the sign is stripped, so an operand that is itself signed, a parameter, a float
    // or a missing operand fails here.
    if (!number || number->Kind != enkConstant || number->IsParameter ||
        number->DataType != ftInteger || number->IsNull) {
        std::string m("Integer constant expected after AUTOINC keyword, instead found '");
        Fail(m.append(p.GetMarkedText()).append("'"));
    }
    const int32_t value = number->ValueInt32();  // an integer token has no sign: >= 0
    // Negation cannot overflow because value is not negative: the lowest result is -2147483647.
    LastAutoInc = negate ? -value : value;
}

// There is no NextToken at the start, unlike in the other statements: the attributes stand before
// the INDEX keyword, as in CREATE UNIQUE DESC INDEX i ON t (a), so the current token may already
// be one of them.
void TDataQuery::ParseCreateIndex() {
    CreateIndexes.push_back(std::make_unique<TCreateIndex>(*this));
    TCreateIndex& index = *CreateIndexes.back();
    ParseIndexAttributes(index);
    ExpectKeyword("INDEX", "INDEX keyword expected");
    ParseIfExists(true);
    index.Name = ReadName("Index name expected after INDEX keyword");
    ExpectKeyword("ON", "ON keyword expected after index name");
    TableName = ReadTableReference("Table name expected after ON keyword", InMemory);
    ParseIndexColumns(index, true);
    ParseCompression(index);
    ExpectEndOfStatement();
}

// Each action becomes one entry marked IsAdd, IsRedefine or IsDrop. Columns and keys go to
// separate lists, so the written order is kept within each list but not between the two.
void TDataQuery::ParseAlterTable() {
    TExpressionParser& p = Lexer();
    p.NextToken();  // TABLE
    TableName = ReadTableReference("Table name expected after ALTER TABLE keywords", InMemory);
    // The loop may run zero times, so ALTER TABLE t LAST AUTOINC 10 changes options alone.
    while (p.IsKeyword("ADD") || p.IsKeyword("REDEFINE") || p.IsKeyword("DROP")) {
        const bool add = p.IsKeyword("ADD");
        const bool redefine = p.IsKeyword("REDEFINE");
        p.NextToken();
        if (!add && !redefine) {
            if (p.IsKeyword("CONSTRAINT") || p.IsKeyword("PRIMARY")) {
                // The constraint's name is skipped here too; the entry for a dropped key carries
                // no name and no columns.
                if (TakeKeyword("CONSTRAINT")) p.NextToken();
                CreateIndexes.push_back(std::make_unique<TCreateIndex>(*this));
                CreateIndexes.back()->IsDrop = true;
                ExpectKeyword("PRIMARY", "PRIMARY keyword expected");
                ExpectKeyword("KEY", "KEY keyword expected after PRIMARY keyword");
            } else {
                TakeKeyword("COLUMN");
                CreateFields.push_back(std::make_unique<TCreateField>(*this));
                CreateFields.back()->IsDrop = true;
                // A type is optional when dropping, and no attributes are read after the column.
                ParseColumnDefinition(*CreateFields.back(), false);
            }
        } else if (IsExcludedName(kPrimaryKeyStart)) {
            CreateIndexes.push_back(std::make_unique<TCreateIndex>(*this));
            TCreateIndex& index = *CreateIndexes.back();
            index.IsAdd = add;
            index.IsRedefine = redefine;
            ParsePrimaryKey(index);
        } else {
            TakeKeyword("COLUMN");
            CreateFields.push_back(std::make_unique<TCreateField>(*this));
            TCreateField& field = *CreateFields.back();
            field.IsAdd = add;
            field.IsRedefine = redefine;
            // Only ADD must give a type. In REDEFINE a INTEGER this one call reads it all, while
            // in REDEFINE a b INTEGER it stops after a, and the second call reads b INTEGER.
            ParseColumnDefinition(field, add);
            // REDEFINE old new [type]: a second definition renames.
            if (redefine && !p.TokenText().empty() && !p.IsToken(';') && !p.IsToken(',') &&
                !p.IsToken(tkEnd) && !IsExcludedName(kRedefineAttributes))
                ParseColumnDefinition(field, false);
            // The comma decides who owns a DESCRIPTION: directly after ADD b INTEGER it describes
            // the column, after a comma it is a table option.
            if (!p.IsToken(',')) ParseColumnAttributes(field, true);
        }
        if (!p.IsToken(',')) break;
        p.NextToken();
        if (AtTableOption()) break;  // ", TEXT INDEX ..." goes on with the options
    }
    ParseCreateTableOptions(true);
    ExpectEndOfStatement();
}

// IF EXISTS is only recorded in IfExists; whether the table is there is not looked up.
void TDataQuery::ParseDropTable() {
    Lexer().NextToken();  // TABLE
    ParseIfExists(false);
    TableName = ReadTableReference("Table name expected after DROP TABLE keywords", InMemory);
    ExpectEndOfStatement();
}

// Ends with the table in TableName and the index in IndexName. For db\orders.byname the first read
// sees db, the backslash turns that into the prefix db\, the second read yields orders and byname,
// and TableName becomes db\orders.
void TDataQuery::ParseDropIndex() {
    TExpressionParser& p = Lexer();
    constexpr std::string_view lead = "Table name expected after DROP INDEX keywords";
    p.NextToken();  // INDEX
    ParseIfExists(false);
    if (!p.IsNameToken()) FailInsteadFound(lead);
    if (TakeKeyword("MEMORY")) {
        InMemory = true;
        if (!p.IsNameToken()) FailInsteadFound(lead);
    }
    // Set here because ParseIndexReference does not mark a start itself, and the prefix is later
    // taken from the marked text.
    p.MarkStart();
    ParseIndexReference();
    std::string prefix;
    if (p.IsToken('\\')) {
        // What was read is the database, not the table: read the reference again.
        prefix = p.GetMarkedText();
        prefix.append(1, '\\');
        p.NextToken();
        if (!p.IsNameToken()) FailInsteadFound(lead);
        // Overwrites both names from the first read, which had taken the database for an index
        // reference.
        ParseIndexReference();
    }
    // The joined length is checked before the insert, so a prefix and a table name that each fit
    // can still fail together.
    if (prefix.size() + TableName.size() > kShortStringMax) Fail(sqlparse::kNameTooLong);
    TableName.insert(0, prefix);
    ExpectEndOfStatement();
}

// Reads table.index with the same rule as a qualified column, so the qualifier becomes TableName
// and the last part IndexName.
void TDataQuery::ParseIndexReference() {
    TExpressionParser& p = Lexer();
    ContextScope scope(p, "index name expression");
    if (AtClauseEnd()) Fail("Index name expression is empty");
    const ExpressionTree node = p.ParsePrimary(0);
    if (!node) Fail("Index name expression is empty");
    TableName = node->TableName;
    IndexName = node->ColumnName;
}

}  // namespace ostrim
