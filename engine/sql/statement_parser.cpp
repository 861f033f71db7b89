// The statement parser's dispatcher, its shared readers and error forms, and SELECT with
// every clause. The other statements are in statement_parser_changes.cpp and
// statement_parser_definitions.cpp.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "exp_token.h"
#include "expression_parser.h"
#include "language_list.h"
#include "numeric_utils.h"
#include "query_statement.h"
#include "statement_parser_support.h"

namespace ostrim {

using sqlparse::ContextScope;

namespace {

constexpr std::string_view kFullJoins =
    "Full outer joins are currently not supported in SQL SELECT statements";
constexpr std::string_view kMismatchedParentheses = "Mismatched join parentheses";

}  // namespace

// ---- errors and small readers ----

void TDataQuery::Fail(std::string_view text) const {
    RaiseEngineError(OSTRIM_SQLPARSE, {.Message = ShortString(text)});
}

// Quotes the token the lexer stands on, so it has to be called before the offending token is
// taken. With the lead "FROM keyword expected" and the token WHERE, the text is "FROM keyword
// expected, instead found 'WHERE'".
void TDataQuery::FailInsteadFound(std::string_view lead) const {
    const std::string_view token = Lexer().TokenText();
    std::string m;
    // The 18 is the fixed text: 17 characters of ", instead found '" and the closing quote.
    m.reserve(lead.size() + token.size() + 18);
    m.append(lead).append(", instead found '").append(token).append("'");
    Fail(m);
}

void TDataQuery::ExpectKeyword(std::string_view keyword, std::string_view lead) {
    if (!TakeKeyword(keyword)) FailInsteadFound(lead);
}

// Moves on only when the keyword matches. A failed attempt leaves the token in place, so callers
// can try one keyword after another.
bool TDataQuery::TakeKeyword(std::string_view keyword) {
    if (!Lexer().IsKeyword(keyword)) return false;
    Lexer().NextToken();
    return true;
}

bool TDataQuery::TakeToken(uint8_t kind) {
    if (!Lexer().IsToken(kind)) return false;
    Lexer().NextToken();
    return true;
}

// These tokens cannot begin an expression. Testing for them first lets a caller report an empty
// clause in its own words.
bool TDataQuery::AtClauseEnd() const noexcept {
    const TExpressionParser& p = Lexer();
    return p.IsToken(tkEnd) || p.IsToken(';') || p.IsToken(',') || p.IsToken(')');
}

int32_t TDataQuery::ReadInteger(int32_t low, int32_t high, std::string_view lead) {
    int32_t value = 0;
    // The order of the tests matters: value holds the number only once TryParseInteger32 has
    // succeeded. Both bounds are inclusive.
    if (!Lexer().IsToken(tkInteger) || !TryParseInteger32(Lexer().TokenText(), value) ||
        value < low || value > high)
        FailInsteadFound(lead);
    Lexer().NextToken();
    return value;
}

std::string TDataQuery::ReadName(std::string_view lead) {
    if (!Lexer().IsNameToken()) FailInsteadFound(lead);
    std::string name(Lexer().TokenText());
    Lexer().NextToken();
    return name;
}

// Reads a name, or two names joined by one backslash. The length is tested on the joined text, so
// two parts that would each fit alone can still be refused together.
std::string TDataQuery::ReadReferenceName(std::string_view lead) {
    std::string reference = ReadName(lead);
    if (TakeToken('\\')) reference.append(1, '\\').append(ReadName(lead));
    // A name cut to fit would name another table or folder.
    if (reference.size() > kShortStringMax) Fail(sqlparse::kNameTooLong);
    return reference;
}

// A leading MEMORY is taken as the keyword and reported through memory, which is set either way,
// so the caller's earlier value does not matter.
std::string TDataQuery::ReadTableReference(std::string_view lead, bool& memory) {
    memory = TakeKeyword("MEMORY");
    return ReadReferenceName(lead);
}

void TDataQuery::CountOpenParentheses(int32_t& open) {
    while (TakeToken('(')) ++open;
}

// The table is already in SourceTables when this runs, so it is told from the others by its
// address. Case is ignored: "T" and "t" clash.
void TDataQuery::CheckDuplicateCorrelation(const TSourceTable& table) const {
    for (const auto& other : SourceTables) {
        if (other.get() == &table) continue;
        if (SameTextIgnoringCase(other->CorrelationName, table.CorrelationName)) {
            std::string m("Duplicate table correlation name '");
            m.append(table.CorrelationName).append("' found in source tables");
            Fail(m);
        }
    }
}

bool TDataQuery::IsExcludedName(NameList excluded) const {
    for (std::string_view word : excluded)
        if (Lexer().IsKeyword(word)) return true;
    return false;
}

// After AS any name token will do, even an excluded word. Without AS an excluded word is left
// unread and the result is false, so that the clause it opens can still find it.
bool TDataQuery::ReadCorrelationName(NameList excluded, std::string& name) {
    if (TakeKeyword("AS")) {
        name = ReadName("Symbol or string expected after AS keyword");
        return true;
    }
    if (!Lexer().IsNameToken() || IsExcludedName(excluded)) return false;
    name.assign(Lexer().TokenText());
    Lexer().NextToken();
    return true;
}

void TDataQuery::ParseCorrelationName(TSourceTable& table, NameList excluded) {
    std::string name;
    if (ReadCorrelationName(excluded, name)) table.SetCorrelationName(name);
}

// SourceTables holds pointers, so the returned reference stays valid while the list grows;
// ParseJoins hands its address to the join. Source numbers follow the order in which the tables
// appear.
TSourceTable& TDataQuery::AddSourceTable(std::string_view reference, bool memory) {
    SourceTables.push_back(std::make_unique<TSourceTable>(*this));
    TSourceTable& table = *SourceTables.back();
    table.InMemory = memory;
    table.SourceNumber = nextSourceNumber_++;
    table.SetTableName(reference);
    return table;
}

ExpressionTree TDataQuery::ParseClauseExpression(ExpParseFlags flags, std::string_view context,
                                                 std::string_view emptyText) {
    // The context lasts until this function returns, so it covers the expression and both
    // failures.
    ContextScope scope(Lexer(), context);
    if (AtClauseEnd()) Fail(emptyText);
    ExpressionTree tree = Lexer().ParseExpression(flags);
    if (!tree) Fail(emptyText);
    return tree;
}

// ---- the dispatcher ----

void TDataQuery::Parse(bool isSubSelect, bool isUnionPart, TDataQuery* previous) {
    // Returning ahead of Reset keeps an executed query's fields as they are and takes no token
    // from the lexer.
    if (Executed) return;
    Reset();
    IsSubSelect = isSubSelect;
    IsUnionPart = isUnionPart;
    PreviousQuery = previous;
    TExpressionParser& p = Lexer();
    // The matching right parenthesis is taken by ParseSelect, which looks at Parenthesized once
    // the options have been read.
    if (TakeToken('(')) {
        Parenthesized = true;
        if (!p.IsKeyword("SELECT")) FailInsteadFound("SELECT keyword expected");
        Kind = qkSelect;
    } else if (p.IsKeyword("SELECT")) {
        Kind = qkSelect;
    } else if (isSubSelect || isUnionPart) {
        // Only a SELECT yields rows to a UNION or a condition.
        FailInsteadFound("SELECT keyword expected");
    } else if (p.IsKeyword("INSERT")) {
        Kind = qkInsert;
    } else if (p.IsKeyword("UPDATE")) {
        Kind = qkUpdate;
    } else if (p.IsKeyword("DELETE")) {
        Kind = qkDelete;
    } else if (TakeKeyword("CREATE")) {
        // CREATE, ALTER, DROP and START are consumed because the word after them settles the kind.
        // The other verbs stay the current token, so each clause reader begins on the keyword that
        // chose it: ParseSelect on SELECT, ParseCreateTable on TABLE.
        if (p.IsKeyword("TABLE")) {
            Kind = qkCreateTable;
        } else if (p.IsKeyword("INDEX") || p.IsKeyword("UNIQUE") || p.IsKeyword("ASC") ||
                   p.IsKeyword("ASCENDING") || p.IsKeyword("DESC") || p.IsKeyword("DESCENDING") ||
                   p.IsKeyword("NOCASE")) {
            // The word that was recognized is not consumed, so ParseCreateIndex can still see
            // whether it was UNIQUE, a direction or NOCASE.
            Kind = qkCreateIndex;
        } else {
            FailInsteadFound(
                "TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword "
                "expected");
        }
    } else if (TakeKeyword("ALTER")) {
        if (!p.IsKeyword("TABLE")) FailInsteadFound("TABLE keyword expected");
        Kind = qkAlterTable;
    } else if (TakeKeyword("DROP")) {
        if (p.IsKeyword("TABLE"))
            Kind = qkDropTable;
        else if (p.IsKeyword("INDEX"))
            Kind = qkDropIndex;
        else
            FailInsteadFound("TABLE or INDEX keyword expected");
    } else if (TakeKeyword("START")) {
        if (!p.IsKeyword("TRANSACTION")) FailInsteadFound("TRANSACTION keyword expected");
        Kind = qkStartTransaction;
    } else if (p.IsKeyword("ROLLBACK")) {
        Kind = qkRollback;
    } else if (p.IsKeyword("COMMIT")) {
        Kind = qkCommit;
    } else {
        FailInsteadFound("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected");
    }
    // Kind is set before any clause is read, because later steps depend on it:
    // ExpectEndOfStatement names it in its error, and a sub-select looks at the main query's Kind.
    switch (Kind) {
        case qkSelect:
            ParseSelect();
            break;
        case qkInsert:
            ParseInsert();
            break;
        case qkUpdate:
            ParseUpdate();
            break;
        case qkDelete:
            ParseDelete();
            break;
        case qkCreateTable:
            ParseCreateTable();
            break;
        case qkAlterTable:
            ParseAlterTable();
            break;
        case qkDropTable:
            ParseDropTable();
            break;
        case qkCreateIndex:
            ParseCreateIndex();
            break;
        case qkDropIndex:
            ParseDropIndex();
            break;
        case qkStartTransaction:
            ParseStartTransaction();
            break;
        case qkRollback:
            ParseRollback();
            break;
        case qkCommit:
            ParseCommit();
            break;
        default:
            break;
    }
}

// A semicolon is consumed, which leaves the lexer at whatever follows it; the end token is left in
// place.
void TDataQuery::ExpectEndOfStatement() {
    if (TakeToken(';') || Lexer().IsToken(tkEnd)) return;
    std::string lead("End of ");
    lead.append(GetKindName(Kind)).append(" statement expected");
    FailInsteadFound(lead);
}

// ---- SELECT ----

void TDataQuery::ParseSelect() {
    TExpressionParser& p = Lexer();
    p.NextToken();  // SELECT
    // ALL is taken without leaving a mark, since it asks for what a SELECT does without DISTINCT.
    TakeKeyword("ALL");
    if (TakeKeyword("DISTINCT")) Distinct = true;
    do {
        ResultFields.push_back(std::make_unique<TResultField>(*this));
        TResultField& field = *ResultFields.back();
        ParseSelectColumn(field);
        std::string alias;
        bool named = false;
        if (TakeKeyword("AS")) {
            alias = ReadName("Symbol or string expected after AS keyword");
            // A name directly after the column is its alias. INTO and FROM are kept out, or
            // "SELECT a FROM t" would call the column FROM.
            named = true;
        } else if (p.IsNameToken() && !p.IsKeyword("INTO") && !p.IsKeyword("FROM")) {
            alias.assign(p.TokenText());
            p.NextToken();
            named = true;
        }
        if (named) {
            field.Alias = std::move(alias);
            field.DefaultAlias = false;
            // A dot shows that the name just read was a table correlation name, so the alias is
            // the name behind it: "AS t.x" gives x.
            if (TakeToken('.'))
                field.Alias = ReadName("Symbol or string expected after table correlation name");
        }
    } while (TakeToken(','));
    // COUNT(*) names "*" as its column too, but it is one computed value, not every column.
    SelectAll = ResultFields.size() == 1 && ResultFields[0]->ColumnName == "*" &&
                ResultFields[0]->AggregateKind == akNone;
    if (p.IsKeyword("INTO")) ParseInto();
    ExpectKeyword("FROM", "FROM keyword expected");
    // NOAUTOINC and COMMIT belong to an INSERT that takes its rows from this SELECT.
    const TDataQuery* master = Statement->MainQuery();
    if (IsSubSelect && master && master->Kind == qkInsert && master->InsertFromSelect)
        ParseFromList(sqlparse::kSelectInInsertExcluded);
    else
        ParseFromList(sqlparse::kSelectExcluded);
    ParseWhere();
    ParseGroupBy();
    ParseHaving();
    // A UNION part leaves ORDER BY unread; the first query takes it after the chain, for the whole
    // result.
    if (!IsUnionPart) ParseOrderBy();
    ParseSelectOptions();
    if (Parenthesized && !TakeToken(')'))
        FailInsteadFound("Right parentheses expected after SELECT statement");
    if (IsUnionPart) return;  // the first query of the chain reads what follows
    ParseUnion();
    if (HasUnion) {
        // A TOP after the last part is read with that part's options, yet belongs to the
        // whole UNION, as an ORDER BY there does.
        TDataQuery* last = NextUnionPart;
        while (last->NextUnionPart) last = last->NextUnionPart;
        // A TopCount of -1 means that no TOP was given. In "SELECT a FROM t UNION SELECT a FROM u
        // TOP 5" the 5 moves from the second query to the first, and the second goes back to -1. A
        // TOP on the first query itself is not replaced.
        if (TopCount < 0 && last->TopCount >= 0) TopCount = std::exchange(last->TopCount, -1);
        ParseOrderBy();
        // A TOP written behind the final ORDER BY was out of the last part's reach, as that part
        // stopped at ORDER, so it is read here.
        ParseTop();
        // A sub-select does not look for the end of the statement, because the expression around
        // it goes on after its last token.
        if (!IsSubSelect) ExpectEndOfStatement();
    } else if (!IsSubSelect) {
        ExpectEndOfStatement();
    }
}

void TDataQuery::ParseSelectColumn(TResultField& field) {
    TExpressionParser& p = Lexer();
    ContextScope scope(p, "source column expression");
    // Has to come before the expression is parsed: GetMarkedText below returns the source text
    // that begins here.
    p.MarkStart();
    if (AtClauseEnd()) Fail("Source column expression is empty");
    field.Expression = p.ParseExpression(epfAggregates | epfStarColumn | epfExtendedPredicates);
    if (!field.Expression) Fail("Source column expression is empty");
    const TExpToken& node = *field.Expression;
    field.ExpressionText = p.GetMarkedText();
    // A bare column keeps its table and column names and counts as no computed column.
    if (node.Kind == enkColumn) {
        field.IsExpression = false;
        field.TableName = node.TableName;
        field.SetColumnName(node.ColumnName);
        return;
    }
    const uint8_t aggregate =
        node.Kind == enkFunction ? AggregateKindOf(node.Code) : uint8_t{akNone};
    // Only an aggregate at the top of the tree gets a kind. SUM(a) passes on to the code below,
    // while SUM(a) + 1 has the addition on top, comes in here and is refused for the SUM inside
    // it.
    if (aggregate == akNone) {
        if (ContainsAggregate(&node)) Fail("Aggregate functions cannot be used within expressions");
        field.IsExpression = true;
        HasComputedColumns = true;
        return;
    }
    field.AggregateKind = aggregate;
    if (aggregate == akAvg) HasAvg = true;
    const TExpToken* argument = node.GetArgument(0);
    if (!argument) return;
    if (ContainsAggregate(argument)) Fail("Aggregate functions cannot be nested");
    if (argument->Kind == enkColumn) {
        field.IsExpression = false;
        field.TableName = argument->TableName;
        field.SetColumnName(argument->ColumnName);
        // Named later after the aggregate ("Sum Of x"), not after the column.
        field.Alias.clear();
    } else {
        // For SUM(a * b) the argument itself has to be computed, so the field is marked as an
        // expression while AggregateKind still says what is done with it.
        field.IsExpression = true;
        HasComputedColumns = true;
    }
}

void TDataQuery::ParseInto() {
    TExpressionParser& p = Lexer();
    // Sub-selects and UNION parts come through ParseSelect as well, so INTO has to be refused for
    // them here.
    if (!IsMasterQuery()) Fail("The INTO clause can only be used with the master query");
    p.NextToken();  // INTO
    if (TakeKeyword("MEMORY")) {
        InMemory = true;
        // The table name is optional here: FROM ends the clause.
        if (p.IsNameToken() && !p.IsKeyword("FROM"))
            TableName = ReadReferenceName("Result table name expected in INTO clause");
        return;
    }
    TableName = ReadReferenceName("Result table name expected in INTO clause");
}

void TDataQuery::ParseFromList(NameList excluded) {
    // Left parentheses are counted, not nested. In "FROM ((a JOIN b ON a.x = b.x) JOIN c ON b.y =
    // c.y)" open starts at 2, and ParseJoins brings it to 1 after the first condition and to 0
    // after the second.
    int32_t open = 0;
    do {
        CountOpenParentheses(open);
        bool memory = false;
        const std::string reference =
            ReadTableReference("Table name expected after FROM keyword", memory);
        TSourceTable& table = AddSourceTable(reference, memory);
        ParseCorrelationName(table, excluded);
        CheckDuplicateCorrelation(table);
        ParseJoins(open);
        if (!Lexer().IsToken(',')) break;
        Lexer().NextToken();
        // A comma combines tables just as a JOIN does, so it sets the same flag, though it adds no
        // JoinClauses entry.
        HasJoins = true;
    } while (true);
    // A parenthesis left open without any JOIN in it is as wrong as one inside a JOIN.
    if (open > 0) Fail(kMismatchedParentheses);
}

void TDataQuery::ParseJoins(int32_t& open) {
    TExpressionParser& p = Lexer();
    // FULL is never a correlation name, so it is met here before any JOIN clause.
    if (p.IsKeyword("FULL")) Fail(kFullJoins);
    auto atJoin = [&p] {
        return p.IsKeyword("JOIN") || p.IsKeyword("INNER") || p.IsKeyword("LEFT") ||
               p.IsKeyword("RIGHT");
    };
    // Without a JOIN after this table, open is left as it is. That lets "(a, b JOIN c ON b.x =
    // c.x)" pass: the parenthesis opened before a is closed after the JOIN that follows the comma.
    if (!atJoin()) return;
    while (atJoin()) {
        HasJoins = true;
        // A JOIN without a word in front is an inner one.
        uint8_t kind = jkInner;
        if (TakeKeyword("INNER")) {
            if (!p.IsKeyword("JOIN")) FailInsteadFound("JOIN keyword expected after INNER keyword");
        } else if (TakeKeyword("LEFT")) {
            TakeKeyword("OUTER");
            if (!p.IsKeyword("JOIN"))
                FailInsteadFound("JOIN keyword expected after LEFT or OUTER keyword");
            kind = jkLeft;
        } else if (TakeKeyword("RIGHT")) {
            TakeKeyword("OUTER");
            if (!p.IsKeyword("JOIN"))
                FailInsteadFound("JOIN keyword expected after RIGHT or OUTER keyword");
            kind = jkRight;
        }
        // The branches above only test for JOIN, so this one step consumes it for all forms.
        p.NextToken();  // JOIN
        bool memory = false;
        const std::string reference =
            ReadTableReference("Table name expected after JOIN keyword", memory);
        TSourceTable& table = AddSourceTable(reference, memory);
        ParseCorrelationName(table, sqlparse::kJoinExcluded);
        CheckDuplicateCorrelation(table);
        ExpectKeyword("ON", "ON keyword expected in JOIN clause");
        // JoinConditions keeps the tree and the TJoinExpression is given only a pointer into it,
        // so the condition must be stored first. The two lists grow in step. Unlike WHERE, no
        // epfSubSelects is passed here.
        JoinConditions.push_back(ParseClauseExpression(epfExtendedPredicates | epfParameters,
                                                       "JOIN clause", "JOIN clause is empty"));
        JoinClauses.push_back(
            std::make_unique<TJoinExpression>(*this, &table, JoinConditions.back().Get(), kind));
        while (open > 0 && TakeToken(')')) --open;
    }
    // FULL does not count as the start of a JOIN in atJoin, so after an earlier JOIN the loop
    // stops on it and it needs this second test.
    if (p.IsKeyword("FULL")) Fail(kFullJoins);
    // Once a JOIN has been read, its parentheses must be closed before a comma or the next clause.
    if (open > 0) Fail(kMismatchedParentheses);
}

void TDataQuery::ParseWhere() {
    if (!TakeKeyword("WHERE")) return;
    HasWhere = true;
    // WHERE is the one clause here that passes epfSubSelects, next to parameters and the extended
    // predicates.
    WhereExpression = ParseClauseExpression(epfExtendedPredicates | epfParameters | epfSubSelects,
                                            "WHERE clause", "WHERE clause is empty");
}

void TDataQuery::ParseGroupBy() {
    if (!TakeKeyword("GROUP")) return;
    ExpectKeyword("BY", "BY keyword expected after GROUP keyword");
    HasGroupBy = true;
    do {
        GroupByFields.push_back(std::make_unique<TGroupByField>(*this));
        TGroupByField& item = *GroupByFields.back();
        ReadColumnItem(item.TableName, item.ColumnName, item.ColumnNumber,
                       "Column name or column number expected in GROUP BY clause");
    } while (TakeToken(','));
}

// Sets only what was written: "t.x" fills tableName and columnName, "x" only columnName, and "2"
// only columnNumber. The other arguments keep the values the caller passed in.
void TDataQuery::ReadColumnItem(std::string& tableName, std::string& columnName,
                                int16_t& columnNumber, std::string_view lead) {
    TExpressionParser& p = Lexer();
    if (p.IsNameToken()) {
        std::string name(p.TokenText());
        p.NextToken();
        // Only the dot tells whether the name just read was the table's or the column's, so it is
        // held back until then.
        if (TakeToken('.')) {
            tableName = std::move(name);
            columnName = ReadName(lead);
        } else {
            columnName = std::move(name);
        }
    } else if (p.IsToken(tkInteger)) {
        // The range 1 to 32767 is checked by ReadInteger, so the cast to 16 bits loses nothing.
        columnNumber =
            static_cast<int16_t>(ReadInteger(1, std::numeric_limits<int16_t>::max(), lead));
    } else {
        FailInsteadFound(lead);
    }
}

void TDataQuery::ParseHaving() {
    if (!TakeKeyword("HAVING")) return;
    HavingGiven = true;
    HasHaving = true;
    // Only aggregates are allowed for here: the flags that WHERE passes for parameters and
    // sub-selects are left out.
    HavingExpression =
        ParseClauseExpression(epfAggregates, "HAVING clause", "HAVING clause is empty");
}

void TDataQuery::ParseOrderBy() {
    if (!TakeKeyword("ORDER")) return;
    ExpectKeyword("BY", "BY keyword expected after ORDER keyword");
    HasOrderBy = true;
    do {
        OrderByFields.push_back(std::make_unique<TOrderByField>(*this));
        TOrderByField& item = *OrderByFields.back();
        ReadColumnItem(item.TableName, item.ColumnName, item.ColumnNumber,
                       "Column name or column number expected in ORDER BY clause");
        if (TakeKeyword("ASC") || TakeKeyword("ASCENDING"))
            item.Descending = false;
        else if (TakeKeyword("DESC") || TakeKeyword("DESCENDING"))
            item.Descending = true;
    } while (TakeToken(','));
    // NOCASE stands once behind the whole list. In "ORDER BY a NOCASE, b" the list ends at NOCASE
    // and the comma is left unread.
    if (TakeKeyword("NOCASE")) OrderByNoCase = true;
}

void TDataQuery::ParseSelectOptions() {
    // The options are read in one fixed order and each may be missing. One written out of turn,
    // such as a TOP after LANGUAGE, is left unread here.
    ParseTop();
    if (TakeKeyword("WITH")) {
        ExpectKeyword("LOCKS", "LOCKS keyword expected after WITH keyword");
        WithLocks = true;
    }
    ParseLanguage();
    ParseEncrypted();
    if (TakeKeyword("NOJOINOPTIMIZE")) NoJoinOptimize = true;
}

void TDataQuery::ParseTop() {
    if (!TakeKeyword("TOP")) return;
    // TOP 0 is accepted and differs from no TOP at all, which ParseSelect recognizes by a negative
    // TopCount.
    TopCount = ReadInteger(0, std::numeric_limits<int32_t>::max(),
                           "Integer value expected after TOP keyword");
}

void TDataQuery::ParseLanguage() {
    TExpressionParser& p = Lexer();
    if (!TakeKeyword("LANGUAGE")) return;
    std::string text(p.TokenText());
    if (!IsLanguageName(text)) {
        std::string m("Invalid language constant '");
        Fail(m.append(text).append("' specified after LANGUAGE keyword"));
    }
    LanguageId = LanguageIdByName(text);
    LanguageGiven = true;
    p.NextToken();
    if (!TakeKeyword("SORT")) return;
    text.assign(p.TokenText());
    // Sort names are looked up within a language, so LanguageId has to be set before this test.
    if (!IsSortOrderName(LanguageId, text)) {
        std::string m("Invalid sort constant '");
        Fail(m.append(text).append("' specified after SORT keyword"));
    }
    SortId = static_cast<int16_t>(SortIdByName(LanguageId, text));
    SortGiven = true;
    p.NextToken();
}

void TDataQuery::ParseEncrypted() {
    TExpressionParser& p = Lexer();
    if (!TakeKeyword("ENCRYPTED")) return;
    // WITH is tested but not taken, because stepping past it makes the lexer read the password,
    // and that step has to happen inside the try.
    if (!p.IsKeyword("WITH")) FailInsteadFound("WITH keyword expected after ENCRYPTED keyword");
    try {
        p.NextToken();
    } catch (const EOSTRIMEngineError&) {
        // The lexer's message would quote the unclosed password.
        Fail(sqlparse::kPasswordNotClosed);
    }
    const std::string_view password = p.TokenText();
    // Fail is used and not FailInsteadFound, which would put the password into the message.
    if (password.size() > kShortStringMax) Fail(sqlparse::kPasswordTooLong);
    // The password is a view of the lexer's token, so it is copied before NextToken moves on.
    sqlparse::AssignWiping(Password, password);
    // An empty password leaves Encrypted false, while EncryptedGiven still records that the clause
    // was written.
    Encrypted = !Password.empty();
    EncryptedGiven = true;
    p.NextToken();
}

void TDataQuery::ParseUnion() {
    // The parts of a chain are read one after another here, not by recursion: a chain of
    // any length costs no stack.
    TDataQuery* current = this;
    while (Lexer().IsKeyword("UNION")) {
        // Only the first query can fail here, as the later parts never read an ORDER BY of their
        // own.
        if (current->HasOrderBy) Fail("You cannot use an ORDER BY clause within a UNIONed query");
        current->HasUnion = true;
        current->RequestLive = true;
        // The statement keeps the new query among its Queries; NextUnionPart is only a link to it.
        // The last part's link stays unset, which is where ParseSelect's walk along the chain
        // ends.
        TDataQuery& next = Statement->AddQuery(std::make_unique<TDataQuery>(*Statement));
        current->NextUnionPart = &next;
        next.RequestLive = true;
        Lexer().NextToken();  // UNION
        // ALL is recorded on the query to the left of the UNION: in "A UNION ALL B UNION C" it is
        // true for A and false for B.
        current->UnionAll = TakeKeyword("ALL");
        next.Parse(false, true, current);
        current = &next;
    }
}

}  // namespace ostrim
