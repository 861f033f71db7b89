// Statements the parser tests and the parser's fuzz target share: one short bad statement
// for every syntax error text with the text it must give, and the SQL the program itself
// runs (conversion scripts, document list, search, batch export, deletion).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrim::sqlcases {

// Supplies SQL text as plain data and runs none of it, so the two sets share no state and can be
// read in any order. The error table pairs each bad statement with its message through views that
// own nothing, which is sound because they point at string literals that live as long as the
// program. The good statements are built anew on every call, since many are spliced from table
// names, raw bytes or a common SELECT, and the caller owns the vector it gets. Both definitions
// are inline, so several test programs' source files can include them without clashing.
struct ErrorCase {
    // The statement as typed, which may stop halfway or be empty. One case is the empty text, so a
    // loop over the table must not take an empty Sql for its end. Where the text runs out before
    // the expected word, the message ends with found ''.
    std::string_view Sql;
    // The full message, with its own spacing and spelling: "VALUES or SELECT  keyword" has two
    // spaces, and one text says TEXTINDEX as a single word. The offending token appears as typed,
    // usually without its quotes: STOP 'x' is reported as 'x', but AUTOINC 'x' as ''x'', with the
    // constant's own quotes kept. Tidying a message here changes what is expected of the parser.
    std::string_view Message;
};

// The reported token is where parsing stops, not always the first odd word. In "SELECT a FROM t
// extra tokens" the word extra is taken as the correlation name of t, so the message names tokens;
// in "SELECT a t" the t names the column, and FROM is missed at the end of the text. Correlation
// names clash whatever their case, as t and T do. TOP 99999999999 is too big for 32 bits and gets
// the same message as TOP x. Long messages are adjacent literals, so the space at a split must
// stay inside one half. The array size follows from the rows.
inline constexpr ErrorCase kErrorCases[] = {
    // ---- dispatcher and SELECT ----
    {"SELECT a FROM t extra tokens", "End of SELECT statement expected, instead found 'tokens'"},
    {"(INSERT INTO t VALUES (1))", "SELECT keyword expected, instead found 'INSERT'"},
    {"SELECT a FROM t UNION DELETE FROM u", "SELECT keyword expected, instead found 'DELETE'"},
    {"CREATE VIEW v",
     "TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword expected, "
     "instead found 'VIEW'"},
    {"ALTER INDEX i", "TABLE keyword expected, instead found 'INDEX'"},
    {"DROP VIEW v", "TABLE or INDEX keyword expected, instead found 'VIEW'"},
    {"START WORK", "TRANSACTION keyword expected, instead found 'WORK'"},
    {"EXPLAIN SELECT a FROM t",
     "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found "
     "'EXPLAIN'"},
    {"",
     "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead "
     "found ''"},
    {"SELECT a AS 1 FROM t", "Symbol or string expected after AS keyword, instead found '1'"},
    {"SELECT a b.+ FROM t",
     "Symbol or string expected after table correlation name, instead found '+'"},
    {"SELECT a FROM t WHERE a IN (SELECT b INTO x FROM u)",
     "The INTO clause can only be used with the master query"},
    {"SELECT a INTO 1 FROM t", "Result table name expected in INTO clause, instead found '1'"},
    {"SELECT a INTO db\\1 FROM t", "Result table name expected in INTO clause, instead found '1'"},
    {"SELECT a t", "FROM keyword expected, instead found ''"},
    {"SELECT a FROM 1", "Table name expected after FROM keyword, instead found '1'"},
    {"SELECT a FROM t, u T", "Duplicate table correlation name 'T' found in source tables"},
    {"SELECT a FROM t JOIN t ON a = b",
     "Duplicate table correlation name 't' found in source tables"},
    {"SELECT a FROM t WHERE", "WHERE clause is empty"},
    {"SELECT a FROM t WHERE ;", "WHERE clause is empty"},
    {"SELECT a FROM t GROUP a", "BY keyword expected after GROUP keyword, instead found 'a'"},
    {"SELECT a FROM t GROUP BY (a)",
     "Column name or column number expected in GROUP BY clause, instead found '('"},
    {"SELECT a FROM t GROUP BY a HAVING", "HAVING clause is empty"},
    {"SELECT a FROM t ORDER a", "BY keyword expected after ORDER keyword, instead found 'a'"},
    {"SELECT a FROM t ORDER BY +a",
     "Column name or column number expected in ORDER BY clause, instead found '+'"},
    {"SELECT a FROM t ORDER BY 0",
     "Column name or column number expected in ORDER BY clause, instead found '0'"},
    {"SELECT a FROM t TOP x", "Integer value expected after TOP keyword, instead found 'x'"},
    {"SELECT a FROM t TOP 99999999999",
     "Integer value expected after TOP keyword, instead found '99999999999'"},
    // The options after the clauses go in one order only.
    {"SELECT a FROM t NOJOINOPTIMIZE TOP 5",
     "End of SELECT statement expected, instead found "
     "'TOP'"},
    {"SELECT a FROM t ENCRYPTED WITH 'x' LANGUAGE 'ANSI Standard'",
     "End of SELECT statement expected, instead found 'LANGUAGE'"},
    {"SELECT a FROM t WITH NOLOCK",
     "LOCKS keyword expected after WITH keyword, instead found "
     "'NOLOCK'"},
    {"SELECT a FROM t LANGUAGE 'Klingon'",
     "Invalid language constant 'Klingon' specified after LANGUAGE keyword"},
    {"SELECT a FROM t LANGUAGE 'ANSI Standard' SORT 'German Phone Book Order'",
     "Invalid sort constant 'German Phone Book Order' specified after SORT keyword"},
    {"SELECT a FROM t ENCRYPTED secret",
     "WITH keyword expected after ENCRYPTED keyword, instead found 'secret'"},
    {"ALTER TABLE t ENCRYPTED WITH 'secret",
     "Missing closing quote after the password of the ENCRYPTED WITH clause"},
    {"(SELECT a FROM t", "Right parentheses expected after SELECT statement, instead found ''"},
    {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
     "You cannot use an ORDER BY clause within a UNIONed query"},
    {"SELECT , a FROM t", "Source column expression is empty"},
    {"SELECT SUM(COUNT(a)) FROM t", "Aggregate functions cannot be nested"},
    {"SELECT SUM(a) + 1 FROM t", "Aggregate functions cannot be used within expressions"},
    {"SELECT UPPER(MAX(a)) FROM t", "Aggregate functions cannot be used within expressions"},
    {"SELECT a FROM t INNER u ON a = b",
     "JOIN keyword expected after INNER keyword, instead found 'u'"},
    {"SELECT a FROM t LEFT OUTER u",
     "JOIN keyword expected after LEFT or OUTER keyword, "
     "instead found 'u'"},
    {"SELECT a FROM t RIGHT u",
     "JOIN keyword expected after RIGHT or OUTER keyword, instead "
     "found 'u'"},
    {"SELECT a FROM t JOIN 1", "Table name expected after JOIN keyword, instead found '1'"},
    {"SELECT a FROM t JOIN u x y", "ON keyword expected in JOIN clause, instead found 'y'"},
    {"SELECT a FROM t JOIN u ON", "JOIN clause is empty"},
    {"SELECT * FROM t FULL JOIN u ON t.a = u.a",
     "Full outer joins are currently not supported in SQL SELECT statements"},
    {"SELECT * FROM t x FULL OUTER JOIN u ON x.a = u.a",
     "Full outer joins are currently not supported in SQL SELECT statements"},
    {"SELECT a FROM t JOIN u ON t.a = u.a FULL JOIN v ON u.b = v.b",
     "Full outer joins are currently not supported in SQL SELECT statements"},
    {"SELECT a FROM (t JOIN u ON t.a = u.a WHERE a = 1", "Mismatched join parentheses"},
    {"SELECT a FROM (t WHERE a = 1", "Mismatched join parentheses"},
    // the expression layer's messages with the clause's context
    {"SELECT /* never closed", "Missing ending comment slash and asterisk in SQL statement"},
    {"SELECT a FROM t WHERE a = 1 /* open",
     "Missing ending comment slash and asterisk in "
     "WHERE clause"},
    {"SELECT a IN (SELECT b FROM u) FROM t",
     "Sub-select queries are not allowed in source column expression"},
    {"SELECT a FROM t GROUP BY a HAVING a > ?", "Parameters are not allowed in HAVING clause"},
    {"SELECT ? FROM t", "Parameters are not allowed in source column expression"},
    {"SELECT a FROM t JOIN u ON a IN (SELECT b FROM v)",
     "Sub-select queries are not allowed in JOIN clause"},
    // ---- INSERT, UPDATE, DELETE and transactions ----
    {"INSERT t VALUES (1)", "INTO keyword expected, instead found 't'"},
    {"INSERT INTO (a) VALUES (1)", "Table name expected after INTO clause, instead found '('"},
    {"INSERT INTO MEMORY 1 VALUES (1)",
     "Table name expected after INTO keyword, instead found '1'"},
    {"INSERT INTO db\\1 VALUES (1)", "Table name expected after INTO keyword, instead found '1'"},
    {"INSERT INTO t (a, b VALUES (1, 2)",
     "Right parentheses expected after list of table columns, instead found 'VALUES'"},
    {"INSERT INTO t VALUES 1",
     "Left parentheses expected after VALUES keyword, instead found "
     "'1'"},
    {"INSERT INTO t VALUES (1, 2",
     "Right parentheses expected after list of values, instead "
     "found ''"},
    {"INSERT INTO t x DEFAULT VALUES",
     "VALUES or SELECT  keyword expected, instead found "
     "'DEFAULT'"},
    {"INSERT INTO t (, a) VALUES (1)", "Table column name is empty"},
    {"INSERT INTO t VALUES (1, )", "Value expression is empty"},
    {"INSERT INTO t VALUES (a LIKE 'x')",
     "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in value "
     "expression"},
    {"INSERT INTO t (a) SELECT a FROM u COMMIT",
     "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found ''"},
    {"UPDATE 1 SET a = 1", "Table name expected, instead found '1'"},
    {"UPDATE t AS 1 SET a = 1", "Symbol or string expected after AS keyword, instead found '1'"},
    {"UPDATE t x y a = 1", "SET keyword expected, instead found 'y'"},
    {"UPDATE t SET a 1",
     "Assignment (=) operator expected after column name, instead found "
     "'1'"},
    {"UPDATE t SET a = 1 FROM 1", "Table name expected after FROM keyword, instead found '1'"},
    {"UPDATE t SET a = 1 FROM u",
     "The first source table specified in FROM clause must match the table being updated in "
     "the UPDATE statement"},
    {"UPDATE t x SET a = 1 FROM t y",
     "The first source table specified in FROM clause must match the table being updated in "
     "the UPDATE statement"},
    {"UPDATE t SET a = 1 FROM MEMORY t",
     "The first source table specified in FROM clause must match the table being updated in "
     "the UPDATE statement"},
    {"UPDATE t SET a = 1 WHERE b IN (SELECT c FROM u) x",
     "End of UPDATE statement expected, instead found 'x'"},
    {"DELETE t", "FROM keyword expected, instead found 't'"},
    {"DELETE FROM t COMMIT INTERVAL x",
     "Integer value expected after INTERVAL keyword, instead found 'x'"},
    {"DELETE FROM t COMMIT NOW",
     "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found 'NOW'"},
    {"DELETE FROM t WHERE a = 1 NOJOINOPTIMIZE COMMIT FLUSH",
     "End of DELETE statement expected, instead found 'COMMIT'"},
    {"START TRANSACTION NOW", "End of START TRANSACTION statement expected, instead found 'NOW'"},
    {"ROLLBACK WORK WORK", "End of ROLLBACK statement expected, instead found 'WORK'"},
    {"COMMIT WORK FLUSH NOW", "End of COMMIT statement expected, instead found 'NOW'"},
    // ---- data definition ----
    {"CREATE TABLE IF EXISTS t (a INTEGER)",
     "NOT keyword expected after IF keyword, instead found 'EXISTS'"},
    {"CREATE TABLE IF NOT t (a INTEGER)",
     "EXISTS keyword expected after NOT keyword, instead found 't'"},
    {"CREATE TABLE (a INTEGER)",
     "Table name expected after CREATE TABLE keywords, instead found '('"},
    {"CREATE TABLE t a INTEGER",
     "Left parentheses expected before list of table columns, instead found 'a'"},
    {"CREATE TABLE t (a INTEGER NOT EMPTY)",
     "NULL keyword expected after NOT keyword, instead found 'EMPTY'"},
    {"CREATE TABLE t (a CHAR(5) CHARCASE TITLE)",
     "UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found 'TITLE'"},
    {"CREATE TABLE t (a INTEGER, UNIQUE KEY (a))",
     "PRIMARY keyword expected, instead found "
     "'KEY'"},
    {"CREATE TABLE t (a INTEGER, PRIMARY (a))",
     "KEY keyword expected after PRIMARY keyword, instead found '('"},
    {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a), TEXT INDEX (a))",
     "Right parentheses expected after CREATE TABLE statement, instead found ','"},
    {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) DESCRIPTION 'x' TEXT INDEX (a))",
     "Right parentheses expected after CREATE TABLE statement, instead found 'TEXT'"},
    {"CREATE TABLE t (a INTEGER DEFAULT -1)",
     "Default expression expected after DEFAULT keyword, instead found '-'"},
    {"CREATE TABLE t (a INTEGER MIN x)",
     "Minimum expression expected after MIN or MINIMUM keyword, instead found 'x'"},
    {"CREATE TABLE t (a INTEGER MAXIMUM NULL)",
     "Maximum expression expected after MAX or MAXIMUM keyword, instead found 'NULL'"},
    {"CREATE TABLE t (, a INTEGER)", "Table column name is empty"},
    {"CREATE TABLE t (a)", "SQL data type keyword expected, instead found ')' in table column"},
    {"CREATE TABLE t (a CHAR(0))",
     "Length argument must be an integer greater than 0 and less than or equal to 250 in table "
     "column"},
    {"CREATE TABLE t ((a + b) INTEGER)",
     "Column name expected in table column, instead found '(a + b)'"},
    {"CREATE TABLE t (a INTEGER, PRIMARY KEY a)",
     "Left parentheses expected, instead found "
     "'a'"},
    {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a b))",
     "Right parentheses expected, instead found 'b'"},
    {"CREATE INDEX ix ON t ()", "Index column name is empty"},
    {"CREATE TABLE t (a INTEGER, PRIMARY KEY (t.a))",
     "Invalid use of table correlation name 't' specified in indexed columns"},
    {"CREATE INDEX ix ON t (x.a)",
     "Invalid use of table correlation name 'x' specified in indexed columns"},
    {"CREATE INDEX ix ON t (a) COMPRESS ALL",
     "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found "
     "'ALL'"},
    {"CREATE TABLE t (a INTEGER TEXT (a))",
     "INDEX keyword expected after TEXT keyword, instead found '('"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX a)",
     "Left parentheses expected after TEXTINDEX keyword, instead found 'a'"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a b))",
     "Right parentheses expected after TEXT INDEX clause, instead found 'b'"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP 'x')",
     "WORDS keyword expected after STOP keyword, instead found 'x'"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP WORDS)", "Stop words are empty"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP WORDS a)",
     "String constant expected in stop words"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP WORDS 1 + 2)",
     "String constant expected in stop words"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a) SPACE ' ')",
     "CHARS keyword expected after SPACE keyword, instead found ' '"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a) SPACE CHARS)", "Character set is empty"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a) INCLUDE 'x')",
     "CHARS keyword expected after INCLUDE keyword, instead found 'x'"},
    {"CREATE TABLE t (a INTEGER TEXT INDEX (a) INCLUDE CHARS ,)", "Character set is empty"},
    {"CREATE TABLE t (a INTEGER BLOB SIZE 1024)",
     "BLOCK keyword expected after BLOB keyword, instead found 'SIZE'"},
    {"CREATE TABLE t (a INTEGER BLOB BLOCK 1024)",
     "SIZE keyword expected after BLOCK keyword, instead found '1024'"},
    {"CREATE TABLE t (a INTEGER BLOB BLOCK SIZE big)",
     "Integer value expected after SIZE keyword, instead found 'big'"},
    {"CREATE TABLE t (a INTEGER USER MAJOR 2)",
     "VERSION keyword expected after MAJOR keyword, instead found '2'"},
    {"CREATE TABLE t (a INTEGER USER MAJOR VERSION two)",
     "Integer value expected after VERSION keyword, instead found 'two'"},
    {"CREATE TABLE t (a INTEGER USER NAME x)",
     "MAJOR or MINOR keyword expected after USER keyword, instead found 'NAME'"},
    {"CREATE TABLE t (a INTEGER USER MINOR 2)",
     "VERSION keyword expected after MINOR keyword, instead found '2'"},
    {"CREATE TABLE t (a INTEGER LAST VALUE 5)",
     "AUTOINC keyword expected after LAST keyword, instead found 'VALUE'"},
    {"CREATE TABLE t (a INTEGER LAST AUTOINC)", "Next auto-increment number is empty"},
    {"CREATE TABLE t (a INTEGER LAST AUTOINC 'x')",
     "Integer constant expected after AUTOINC keyword, instead found ''x''"},
    {"CREATE TABLE t (a INTEGER LAST AUTOINC -2.5)",
     "Integer constant expected after AUTOINC keyword, instead found '-2.5'"},
    {"CREATE UNIQUE ix ON t (a)", "INDEX keyword expected, instead found 'ix'"},
    {"CREATE INDEX 1 ON t (a)", "Index name expected after INDEX keyword, instead found '1'"},
    {"CREATE INDEX ix t (a)", "ON keyword expected after index name, instead found 't'"},
    {"CREATE INDEX ix ON (a)", "Table name expected after ON keyword, instead found '('"},
    {"CREATE INDEX IF EXISTS ix ON t (a)",
     "NOT keyword expected after IF keyword, instead found 'EXISTS'"},
    {"ALTER TABLE 1 ADD a INTEGER",
     "Table name expected after ALTER TABLE keywords, instead found '1'"},
    {"ALTER TABLE t ADD a INTEGER AT first",
     "Integer value expected after AT keyword, instead found 'first'"},
    {"ALTER TABLE t ADD a", "SQL data type keyword expected, instead found '' in table column"},
    {"ALTER TABLE t DROP PRIMARY INDEX",
     "KEY keyword expected after PRIMARY keyword, instead found 'INDEX'"},
    {"ALTER TABLE t DROP CONSTRAINT pk KEY", "PRIMARY keyword expected, instead found 'KEY'"},
    {"ALTER TABLE t ADD a INTEGER, TEXT INDEX (a), DESCRIPTION 'x'",
     "End of ALTER TABLE statement expected, instead found ','"},
    {"DROP TABLE IF t", "EXISTS keyword expected after IF keyword, instead found 't'"},
    {"DROP TABLE 1", "Table name expected after DROP TABLE keywords, instead found '1'"},
    {"DROP INDEX 1", "Table name expected after DROP INDEX keywords, instead found '1'"},
    {"DROP INDEX MEMORY 1", "Table name expected after DROP INDEX keywords, instead found '1'"},
    {"DROP INDEX db\\1", "Table name expected after DROP INDEX keywords, instead found '1'"},
    {"DROP INDEX t.PRIMARY IF EXISTS", "End of DROP INDEX statement expected, instead found 'IF'"},
};

// SQL the program runs. The conversion scripts run statement by statement, each parsed
// on its own here.
inline std::vector<std::string> ProgramStatements() {
    // The word-character text of the knowledge-base tables: digits, letters, the
    // underscore and the upper half of the code page, as five pieces.
    std::string upper;
    // The counter is an int because a signed char would hold 0x80 as -128 and never pass 0xFE, so
    // the loop would not end. It adds 127 single bytes, 0x80 to 0xFE, and leaves out 0xFF. They
    // are raw code page bytes, not UTF-8, and none equals a quote character, so none can close the
    // quoted piece they are put into.
    for (int c = 0x80; c <= 0xFE; ++c) upper.push_back(static_cast<char>(c));
    // The escaped quotes and plus signs belong to the SQL text: the parser gets five quoted
    // strings joined by +, not one string. The pieces hold 10, 26, 1, 26 and 127 characters, so
    // with ten quotes and four plus signs the whole is 204 bytes. The compiler joins the
    // neighbouring literals first, and only then is the std::string added.
    const std::string includeChars =
        "\"0123456789\"+\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"+\"_\"+"
        "\"abcdefghijklmnopqrstuvwxyz\"+\"" +
        upper + "\"";
    // Forty statements in script order. The order has meaning in a real run: TEMP keeps the old
    // CategoryID before the third statement overwrites it, the fourth finds rows through TEMP, and
    // a later one drops the column. Likewise Username takes the old name before Name is joined
    // with the surname and Surname is dropped. Commas need care when editing: without one, two
    // neighbouring literals merge silently into a single string, the count falls to 39 and the
    // statement numbers given below no longer fit.
    std::vector<std::string> s = {
        "ALTER TABLE \"Category\" ADD \"TEMP\" INTEGER;",
        "UPDATE \"Category\" SET Category.TEMP=Category.CategoryID;",
        "UPDATE \"Category\" SET Category.CategoryID=SubArticle.SubArticleID FROM Category LEFT "
        "JOIN SubArticle ON Category.CategoryID=SubArticle.CategoryID WHERE "
        "Category.CategoryID>32760 AND SubArticle.SubArticleID<>null;",
        "UPDATE \"SubArticle\" SET SubArticle.CategoryID=Category.CategoryID FROM SubArticle "
        "LEFT JOIN Category ON SubArticle.CategoryID=Category.TEMP WHERE Category.TEMP>32760;",
        "DROP INDEX IF EXISTS User.SincID;",
        "DROP INDEX IF EXISTS User.AuthorID;",
        "DROP INDEX IF EXISTS User.PrimaryKey;",
        "ALTER TABLE \"User\" DROP \"Company\", DROP \"Occupation\", DROP \"Address\", DROP "
        "\"City\", DROP \"State\", DROP \"Zip\", DROP \"Country\", DROP \"Email\", DROP \"Web\", "
        "DROP \"SystemDate\", DROP \"AuthorID\", ADD \"Username\" CHARACTER(20), ADD \"Status\" "
        "CHARACTER(10), ADD  \"Categories\" CHARACTER(10), ADD  \"Articles\" CHARACTER(10), ADD  "
        "\"Attachments\" CHARACTER(10), ADD  \"Output\" CHARACTER(10), ADD  \"Additional\" "
        "CHARACTER(10), REDEFINE \"SincID\" \"UserID\" SMALLINT, REDEFINE \"Comment\" "
        "\"Comments\" CHARACTER(250), REDEFINE \"Name\" CHARACTER(100), REDEFINE  \"Password\" "
        "CHARACTER(20), REDEFINE PRIMARY KEY (\"UserID\") COMPRESS DUPBYTE;",
        "ALTER TABLE \"Bookmark\" ADD \"GroupName\" CHARACTER(50);",
        "UPDATE Bookmark SET GroupName=\"Main\";",
        "DROP INDEX IF EXISTS Category.ID;",
        "DROP INDEX IF EXISTS Category.PrimaryKey;",
        "ALTER TABLE \"Category\" REDEFINE \"CategoryID\" SMALLINT NOT NULL, REDEFINE \"Parent\" "
        "SMALLINT, ADD \"Template\" BLOB, DROP \"Password\", DROP \"TEMP\";",
        "ALTER TABLE \"Info\" DROP \"Password\";",
        "DROP INDEX IF EXISTS Article.ArticlesID;",
        "DROP INDEX IF EXISTS Article.PrimaryKey;",
        "DROP INDEX IF EXISTS Article.ID;",
        "ALTER TABLE \"Article\" ADD \"CategoriesID\" CHARACTER(250), ADD \"UID\" CHARACTER(50), "
        "ADD \"PriorityID\" SMALLINT DEFAULT 0, ADD \"UserID\" SMALLINT, ADD \"Approve\" BOOLEAN "
        "DEFAULT \"false\";",
        "UPDATE \"Article\" SET Article.UserID=User.UserID FROM Article LEFT JOIN User ON "
        "Article.Author=User.Name || ' ' || User.Surname;",
        "ALTER TABLE \"Article\" DROP \"Your\", DROP \"Author\", DROP \"Password\", REDEFINE "
        "\"CommentFormated\" \"ArticleText\", REDEFINE \"NotesFormated\" \"NotesText\", REDEFINE "
        "\"Keywords\" \"ArticlePlainText\", REDEFINE \"UserKeywords\" \"Keywords\", REDEFINE "
        "\"InsertDate\" TIMESTAMP DEFAULT CURRENT_TIMESTAMP;",
        "UPDATE Article SET Article.Product = Product.ProductID FROM Article LEFT JOIN Product ON "
        "Article.Product=Product.Product;",
        "ALTER TABLE \"Article\" REDEFINE \"Product\" \"ProductID\" SMALLINT, REDEFINE PRIMARY KEY "
        "(\"ArticleID\") COMPRESS DUPBYTE, TEXT INDEX "
        "(\"Title\",\"CategoriesID\",\"ArticlePlainText\",\"Keywords\") STOP WORDS \"A AN AND BE "
        "FOR HOW IN IS IT OF ON OR THAT THE THIS TO WAS WHAT WHEN WHICH WHY WILL\" SPACE CHARS "
        "#1+#2+#3+#4+#5+#6+#7+#8+#9+#10+#11+#12+#13 +#14+#15+#16+#17+#18+#19+#20+#21+#22+#23 "
        "+#24+#25+#26+#27+#28+#29+#30+#31+#32+\"*+\"+ \",-./:;<=>\\`\" INCLUDE CHARS " +
            includeChars + ";",
        "CREATE INDEX \"ProductID\" ON \"Article\" (\"ProductID\");",
        "CREATE INDEX \"UserID\" ON \"Article\" (\"UserID\");",
        "CREATE INDEX \"PriorityID\" ON \"Article\" (\"PriorityID\");",
        "DROP INDEX IF EXISTS Attachment.ArticleID;",
        "CREATE INDEX \"ArticleID\" ON \"Attachment\" (\"ArticleID\") COMPRESS DUPBYTE;",
        "ALTER TABLE \"Attachment\" ADD \"Extension\" CHARACTER(3);",
        "UPDATE User SET Username = name;",
        "UPDATE User SET Name = name || ' ' || surname;",
        "ALTER TABLE \"User\"  DROP \"Surname\";",
        "INSERT INTO \"User\" (Name, Comments, Password, UserID, Username, Status, Categories, "
        "Articles, Attachments, Output, Additional) VALUES (\"Administrator\", \"This is default "
        "account for new db, password is \"+#34+\"Vasp\"+#34, \"Vasp\" , 100, \"Admin\" ,    "
        "      \";0,1\" ,          \";0,1\" ,          \";0,1\" ,          \";0,1\" ,          "
        "\";0,1\" ,          \";0\"          ) ;",
        "UPDATE \"User\" SET Status=\";0\", Categories= \";0,1\", Articles= \";0,1\", "
        "Attachments= \";0,1\", Output= \";0,1\", Additional= \";0\" where Username<>\"Admin\";",
        "CREATE TABLE IF NOT EXISTS \"priority\" ( \"PriorityID\" AUTOINC NOT NULL, \"Priority\" "
        "CHARACTER(50), PRIMARY KEY (\"PriorityID\") COMPRESS NONE DESCRIPTION \"Priority "
        "Table\" LANGUAGE \"ANSI Standard\" SORT \"Default Order\" USER MAJOR VERSION 2 USER "
        "MINOR VERSION 1 );",
        "DROP INDEX IF EXISTS Product.ProdyctID;",
        "DROP INDEX IF EXISTS Product.PrimaryKey;",
        "ALTER TABLE \"Product\" REDEFINE PRIMARY KEY (\"ProductID\") COMPRESS NONE;",
        "INSERT INTO \"priority\" VALUES (1 , \"Normal\") NOAUTOINC;",
        "INSERT INTO \"priority\" VALUES (2 , \"Low\") NOAUTOINC;",
        "INSERT INTO \"priority\" VALUES (3 ,  \"High\") NOAUTOINC;",
    };
    // 41 to 58: descriptions and versions of six tables; 59 to 66: their encryption.
    for (const char* table : {"Bookmark", "User", "Category", "Info", "Article", "Attachment"}) {
        // The common start of the three statements for a table, for example ALTER TABLE "User"
        // followed by a space. That space keeps the next keyword apart from the name. The first
        // literal is wrapped in std::string because two plain character pointers cannot be added.
        const std::string t = std::string("ALTER TABLE \"") + table + "\" ";
        // The table name is used twice, once as the quoted name and once inside the description:
        // ALTER TABLE "Bookmark" DESCRIPTION "Bookmark Table"; is the first one built and so
        // statement 41.
        s.push_back(t + "DESCRIPTION \"" + table + " Table\";");
        // Major and minor version are two statements here, while the CREATE TABLE for priority
        // above gives both in one, one after the other without a comma. The parser thus meets the
        // clause both alone and in a row of options.
        s.push_back(t + "USER MAJOR VERSION 2;");
        // The third string of each round. Six tables with three strings each make 18, so the round
        // for Attachment ends at statement 58. Adding a table or a string here moves the numbers
        // of all that follow.
        s.push_back(t + "USER MINOR VERSION 1;");
    }
    // Eight tables this time: Product and priority join the six of the loop above, in another
    // order. One string each takes the list from 59 to 66. The password is a quoted string, and
    // its closing quote has to come before the semicolon; the error table holds the case where
    // that quote is missing.
    for (const char* table :
         {"User", "Bookmark", "Attachment", "Category", "Product", "Info", "Article", "priority"})
        s.push_back(std::string("ALTER TABLE \"") + table + "\" ENCRYPTED WITH \"plumbo\";");
    // The 2.2 script.
    for (const char* table :
         {"Attachment", "User", "Article", "Bookmark", "Category", "Info", "Priority", "Product"}) {
        // The same prefix as in the first loop, built again because that one went out of scope
        // with its loop. Priority has a capital here and a small letter in the statements above,
        // so the list carries both spellings of the name.
        const std::string t = std::string("ALTER TABLE \"") + table + "\" ";
        // The major version stays 2 for the tables that were given one above. For Product it is
        // the first version set in this list, as neither the first loop nor its own ALTER TABLE
        // gives it one.
        s.push_back(t + "USER MAJOR VERSION 2;");
        // Only the minor number moves, so Article goes from 2.1 to 2.2. With two strings for each
        // of eight tables, this loop fills statements 67 to 82, Attachment taking 67 and 68 and
        // Product 81 and 82.
        s.push_back(t + "USER MINOR VERSION 2;");
    }
    // Stands outside the loop because only Article gets the new column. The three spaces after ADD
    // are part of the case: a run of blanks has to count as one separator. This is statement 83.
    s.push_back("ALTER TABLE \"Article\" ADD   \"WebPage\" MEMO;");
    // The sub-article query of the conversion, its three lines.
    s.push_back(
        "Select ArticleID,CategoryID from SubArticle \rINNER JOIN Category ON  "
        "SubArticle.CategoryID=Category.CategoryID\rINNER JOIN Article ON  "
        "SubArticle.ArticleID=Article.ArticleID;");
    // Document list, attachments, counts, groups.
    s.push_back("SELECT * FROM Article");
    // IN here is part of the TEXTSEARCH call, between the searched text and the column, and opens
    // no value list or sub-select. Double quotes stand around the searched value, though in the
    // scripts above they mostly stand around table and column names, so the parser has to take
    // them in both places. The three calls joined by or select articles found under at least one
    // of the categories.
    s.push_back(
        "SELECT * FROM Article Where TEXTSEARCH(\"12\" IN CategoriesID) or "
        "TEXTSEARCH(\"13\" IN CategoriesID) or TEXTSEARCH(\"14\" IN CategoriesID)");
    // Keywords and table name are in small letters, while the scripts write Attachment and the
    // statement before has SELECT and Where. Matching keywords by exact case would make this
    // statement fail.
    s.push_back("select * from attachment where ArticleID=5");
    // The one statement in the list with a parameter. A question mark is accepted in a WHERE
    // clause, whereas the error table shows it refused in a source column and in HAVING.
    s.push_back("Delete from Article where ArticleID=?");
    // An aggregate that makes up the whole source column is valid. The error table holds the forms
    // that are not: one nested in another, as in SUM(COUNT(a)), or used within an expression, as
    // in SUM(a) + 1.
    s.push_back("select Count(ID) from attachment where ArticleID=5");
    // Here the equals sign has spaces around it, while the two statements before have none; both
    // spellings must split into the same tokens.
    s.push_back("Select CategoriesID from article where ArticleID = 5");
    // Grouping with no aggregate in the column list gives each group name once, as DISTINCT would.
    // The keywords change from capital to small letters within the one statement.
    s.push_back("Select GroupName from Bookmark group by GroupName");
    // Search.
    s.push_back(
        "SELECT DISTINCT ArticleID, Title FROM Article WHERE \r(TEXTSEARCH('note*' IN "
        "ArticlePlainText) or TEXTSEARCH('note*' IN Title)) and (TEXTSEARCH(\"12\" IN "
        "CategoriesID))");
    // Batch export, and a collection file: the batch SELECT with a bookmark group's WHERE.
    const std::string batch =
        "SELECT\rArticle.ArticleID,\rArticle.CategoriesID,\rArticle.UID,\rArticle.Title,\r"
        "Article.Reference,\rProduct.Product as \"ProductID\",\rArticle.InsertDate,\r"
        "Article.EditDate,\rArticle.Keywords,\rArticle.ArticleText,\rArticle.NotesText,\r"
        "Priority.Priority as \"PriorityID\",\rUser.Name as \"UserID\"\rFROM Article\r"
        "LEFT JOIN User ON Article.UserID=User.UserID\rLEFT JOIN Product on "
        "Article.ProductID=Product.ProductID\rLEFT JOIN Priority on "
        "Article.PriorityID=Priority.PriorityID";
    // The bare SELECT first; push_back copies it, so batch is still whole for the three variants
    // below. It ends in PriorityID with no space or semicolon, hence each suffix must begin with a
    // blank or a carriage return: without one, PriorityID and Where would fuse into a single name.
    // Its lines are parted by \r alone, with no line feed, which the parser has to treat as white
    // space. The LEFT JOINs keep articles that have no matching user, product or priority.
    s.push_back(batch);
    // The suffix follows the condition of the last join directly, so Where is also what ends that
    // ON clause. The searched column is written without its table name, although the SELECT names
    // four tables.
    s.push_back(batch + " Where TEXTSEARCH(\"12\" IN CategoriesID)");
    // The plain comparison variant, for one article. ArticleID stands without its table here,
    // while the column list of the same statement writes Article.ArticleID, so both forms of a
    // column name occur together.
    s.push_back(batch + " Where ArticleID = 17");
    // This suffix starts with a carriage return instead of a space. A sub-select is accepted in
    // WHERE, though the error table has it refused in a JOIN condition and in a source column.
    // Inside the quoted group name each doubled quote stands for one, so the four inner quotes
    // give two and the string does not end until the last.
    s.push_back(batch +
                "\rWHERE ArticleID IN (SELECT ArticleID FROM Bookmark WHERE GroupName = "
                "'O''Brien''s')");
    // Deleting a category, in one transaction.
    s.push_back(
        "Delete from Attachment where ArticleID in (select ArticleID from Article Where "
        "TEXTSEARCH(\"12\" IN CategoriesID))");
    // Comes after the attachments on purpose: their DELETE finds its rows through a sub-select on
    // Article. With the articles gone first, that sub-select would return nothing and the
    // attachments would stay behind.
    s.push_back("Delete from Article Where TEXTSEARCH(\"12\" IN CategoriesID)");
    // The category is compared as the number 12 here, since CategoryID is a SMALLINT, while the
    // two deletions before it search for the text "12" in CategoriesID, a character column.
    s.push_back("Delete from Category Where CategoryID=12");
    // The boolean is the bare word false, where the Approve column above has its default written
    // as "false" in quotes. The <> operator has no spaces around it, and the UPDATE has no FROM
    // clause.
    s.push_back("UPDATE DBManagerCS SET StartUp = false where ID<>3");
    // One hundred strings in the order they were added. The first 84 end with a semicolon and the
    // last 16 do not, so the list covers both endings.
    return s;
}

}  // namespace ostrim::sqlcases
