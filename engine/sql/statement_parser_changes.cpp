// The statement parser's INSERT, UPDATE and DELETE, their target columns and values, and
// the three transaction statements.
#include <limits>
#include <string>

#include "data_cursor.h"
#include "data_query.h"
#include "exp_token.h"
#include "expression_parser.h"
#include "field_types.h"
#include "path_utils.h"
#include "query_statement.h"
#include "statement_parser_support.h"

namespace ostrim {

using sqlparse::ContextScope;

namespace {

// Reads INSERT, UPDATE, DELETE and the transaction statements from the query's lexer and records
// them in the query's own members; no table data is touched here. Each statement method starts
// with its keyword as the current token, skips it and reads the clauses in one fixed order up to
// ExpectEndOfStatement, so a clause out of order is left over for that last check. Target columns
// go to UpdateFields and values to UpdateValues, and each entry keeps both its expression tree and
// its source text. The optional endings, such as NOAUTOINC or COMMIT, change nothing when their
// keyword is absent.
constexpr std::string_view kFirstSourceMismatch =
    "The first source table specified in FROM clause must match the table being updated in "
    "the UPDATE statement";

}  // namespace

// Without a column list, a single field named * stands for the whole table, so UpdateFields and
// UpdateValues need not be equally long: INSERT INTO t VALUES (1, 2) leaves one field and two
// values. VALUES takes one row; further rows can come only from the SELECT form.
void TDataQuery::ParseInsert() {
    TExpressionParser& p = Lexer();
    RequestLive = true;
    p.NextToken();  // INSERT
    ExpectKeyword("INTO", "INTO keyword expected");
    if (!p.IsNameToken()) FailInsteadFound("Table name expected after INTO clause");
    bool memory = false;
    const std::string reference =
        ReadTableReference("Table name expected after INTO keyword", memory);
    TSourceTable& target = AddSourceTable(reference, memory);
    // VALUES and SELECT count as name tokens too, so they are ruled out first; otherwise INSERT
    // INTO t SELECT would take SELECT as the correlation name of t.
    if (p.IsNameToken() && !p.IsKeyword("VALUES") && !p.IsKeyword("SELECT")) {
        target.SetCorrelationName(p.TokenText());
        p.NextToken();
    }
    auto allColumns = [this] {
        UpdateFields.push_back(std::make_unique<TUpdateField>(*this));
        UpdateFields.back()->ColumnName.assign(1, '*');
    };
    if (TakeToken('(')) {
        if (p.IsKeyword("SELECT")) {
            // "(SELECT": the parenthesis opens the rows, not a column list, and is not closed.
            allColumns();
        } else {
            do {
                UpdateFields.push_back(std::make_unique<TUpdateField>(*this));
                ParseTargetColumn(*UpdateFields.back(), false);
            } while (TakeToken(','));
            if (!TakeToken(')'))
                FailInsteadFound("Right parentheses expected after list of table columns");
        }
    } else {
        allColumns();
    }
    if (TakeKeyword("VALUES")) {
        if (!TakeToken('(')) FailInsteadFound("Left parentheses expected after VALUES keyword");
        do {
            UpdateValues.push_back(std::make_unique<TUpdateValue>(*this));
            ParseValue(*UpdateValues.back());
        } while (TakeToken(','));
        if (!TakeToken(')')) FailInsteadFound("Right parentheses expected after list of values");
    } else {
        if (!p.IsKeyword("SELECT")) FailInsteadFound("VALUES or SELECT  keyword expected");
        InsertFromSelect = true;
        // The statement receives ownership of the nested query. InsertSelectQuery merely points to
        // it and is valid only while the statement keeps it.
        TDataQuery& select = Statement->AddQuery(std::make_unique<TDataQuery>(*Statement));
        InsertSelectQuery = &select;
        select.RequestLive = true;
        select.Parse(true, false, nullptr);
    }
    ParseNoAutoInc();
    ParseCommitInterval();
    ExpectEndOfStatement();
}

// Fields and values are added in step: SET a = 1, b = 2 makes two of each, and a value belongs to
// the field at the same index. The target is the first source table added, and ParseUpdateFrom
// relies on finding it at the front of SourceTables.
void TDataQuery::ParseUpdate() {
    TExpressionParser& p = Lexer();
    RequestLive = true;
    p.NextToken();  // UPDATE
    int32_t open = 0;
    if (!p.IsNameToken()) FailInsteadFound("Table name expected");
    CountOpenParentheses(open);
    bool memory = false;
    const std::string reference = ReadTableReference("Table name expected", memory);
    TSourceTable& target = AddSourceTable(reference, memory);
    if (TakeKeyword("AS")) {
        target.SetCorrelationName(ReadName("Symbol or string expected after AS keyword"));
    } else if (p.IsNameToken() && !p.IsKeyword("SET")) {
        target.SetCorrelationName(p.TokenText());
        p.NextToken();
    }
    ExpectKeyword("SET", "SET keyword expected");
    do {
        UpdateFields.push_back(std::make_unique<TUpdateField>(*this));
        ParseTargetColumn(*UpdateFields.back(), true);
        if (!TakeToken('=')) FailInsteadFound("Assignment (=) operator expected after column name");
        UpdateValues.push_back(std::make_unique<TUpdateValue>(*this));
        ParseValue(*UpdateValues.back());
    } while (TakeToken(','));
    if (TakeKeyword("FROM")) ParseUpdateFrom(open);
    ParseWhere();
    ParseNoAutoInc();
    ParseCommitInterval();
    if (TakeKeyword("NOJOINOPTIMIZE")) NoJoinOptimize = true;
    ExpectEndOfStatement();
}

// The first table after FROM is the update target written again: it is checked against the target
// and adds no source. In UPDATE a SET x = 1 FROM a, b the name a maps to the existing target and b
// becomes a new source. The count of open parentheses carries on from ParseUpdate and must not be
// above zero at the end.
void TDataQuery::ParseUpdateFrom(int32_t& open) {
    TExpressionParser& p = Lexer();
    TSourceTable& target = *SourceTables.front();
    bool first = true;
    for (;;) {
        CountOpenParentheses(open);
        const bool memory = TakeKeyword("MEMORY");
        if (first && memory && !target.InMemory) Fail(kFirstSourceMismatch);
        if (!p.IsNameToken()) FailInsteadFound("Table name expected after FROM keyword");
        const std::string reference = ReadReferenceName("Table name expected after FROM keyword");
        TSourceTable* table = &target;
        if (first) {
            // The reference may be spelled differently from the target's, so its separators are
            // normalised and it is cut to a bare name before a comparison that ignores case.
            const std::string bare =
                ExtractBareFileName(NormalizePathSeparators(reference), ".DAT");
            if (!SameTextIgnoringCase(bare, target.TableName)) Fail(kFirstSourceMismatch);
        } else {
            table = &AddSourceTable(reference, memory);
        }
        std::string correlation;
        // The target's correlation name may be left out here, but if given it must match: UPDATE a
        // x SET ... FROM a y fails.
        if (ReadCorrelationName(sqlparse::kUpdateExcluded, correlation)) {
            if (!first)
                table->SetCorrelationName(correlation);
            else if (!SameTextIgnoringCase(correlation, target.CorrelationName))
                Fail(kFirstSourceMismatch);
        }
        CheckDuplicateCorrelation(*table);
        ParseJoins(open);
        first = false;
        if (!TakeToken(',')) break;
        // A comma between tables counts as a join too, even when no JOIN keyword was read.
        HasJoins = true;
    }
    if (open > 0) Fail("Mismatched join parentheses");
}

// Sources come through the general FROM list, with DELETE's own excluded names, instead of the
// single target that ParseUpdate reads.
void TDataQuery::ParseDelete() {
    RequestLive = true;
    Lexer().NextToken();  // DELETE
    ExpectKeyword("FROM", "FROM keyword expected");
    ParseFromList(sqlparse::kDeleteExcluded);
    ParseWhere();
    ParseCommitInterval();
    if (TakeKeyword("NOJOINOPTIMIZE")) NoJoinOptimize = true;
    ExpectEndOfStatement();
}

// UPDATE sets primaryOnly because a full expression could read a = 1 as one comparison and swallow
// the = that ParseUpdate expects next. An INSERT column is followed by a comma or a parenthesis,
// so a full expression ends there by itself.
void TDataQuery::ParseTargetColumn(TUpdateField& field, bool primaryOnly) {
    TExpressionParser& p = Lexer();
    ContextScope scope(p, "table column");
    p.MarkStart();
    if (AtClauseEnd()) Fail("Table column name is empty");
    field.Expression = primaryOnly ? p.ParsePrimary(0) : p.ParseExpression(0);
    if (!field.Expression) Fail("Table column name is empty");
    TExpToken& node = *field.Expression;
    // A column written in quotes (a name with a blank, say) names that column; its node
    // keeps the constant's type data. An empty quoted name stays a constant.
    if (node.Kind == enkConstant && node.QuoteChar != 0 && !node.IsParameter) {
        const std::string_view name = node.ValueString();
        if (!name.empty()) {
            // A name longer than kExpNameMax is cut without an error, while ColumnText still gets
            // the source as written.
            node.ColumnName.assign(name.substr(0, kExpNameMax));
            node.Kind = enkColumn;
        }
    }
    field.ColumnText = p.GetMarkedText();
    // The names are copied only after a quoted constant may have become a column, so that its name
    // reaches the field as well.
    field.TableName = node.TableName;
    field.ColumnName = node.ColumnName;
}

// The value is only parsed here, neither type-checked nor evaluated. MarkStart has to come before
// the parse, since GetMarkedText returns the text read since that mark.
void TDataQuery::ParseValue(TUpdateValue& value) {
    TExpressionParser& p = Lexer();
    ContextScope scope(p, "value expression");
    p.MarkStart();
    if (AtClauseEnd()) Fail("Value expression is empty");
    value.Expression = p.ParseExpression(epfParameters);
    if (!value.Expression) Fail("Value expression is empty");
    value.ValueText = p.GetMarkedText();
}

void TDataQuery::ParseNoAutoInc() {
    if (TakeKeyword("NOAUTOINC")) NoAutoInc = true;
}

// COMMIT INTERVAL 500 FLUSH sets both the interval and the flush flag, COMMIT FLUSH only the flag,
// and COMMIT alone fails. CommitIntervalGiven is what tells a written interval from an absent one.
void TDataQuery::ParseCommitInterval() {
    if (!TakeKeyword("COMMIT")) return;
    if (TakeKeyword("INTERVAL")) {
        CommitInterval = ReadInteger(0, std::numeric_limits<int32_t>::max(),
                                     "Integer value expected after INTERVAL keyword");
        CommitIntervalGiven = true;
        if (TakeKeyword("FLUSH")) CommitFlush = true;
    } else if (TakeKeyword("FLUSH")) {
        CommitFlush = true;
    } else {
        FailInsteadFound("INTERVAL and/or FLUSH keywords expected after COMMIT keyword");
    }
}

void TDataQuery::ParseStartTransaction() {
    Lexer().NextToken();  // TRANSACTION
    ExpectEndOfStatement();
}

// WORK is optional and leaves no trace in the query.
void TDataQuery::ParseRollback() {
    Lexer().NextToken();  // ROLLBACK
    TakeKeyword("WORK");
    ExpectEndOfStatement();
}

// The FLUSH of a COMMIT statement sets the same CommitFlush member as the COMMIT clause of INSERT,
// UPDATE and DELETE.
void TDataQuery::ParseCommit() {
    Lexer().NextToken();  // COMMIT
    TakeKeyword("WORK");
    if (TakeKeyword("FLUSH")) CommitFlush = true;
    ExpectEndOfStatement();
}

}  // namespace ostrim
