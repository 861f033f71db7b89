// The knowledge base's conversion scripts, run as the program runs them (one script per
// stage through one statement) over tables of the older layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "field_types.h"
#include "index_file.h"
#include "index_page.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using RowList = std::vector<std::string>;

const char* const kFullConversion[] = {
    R"sql(ALTER TABLE "Category" ADD "TEMP" INTEGER;)sql",
    R"sql(UPDATE "Category" SET Category.TEMP=Category.CategoryID;)sql",
    R"sql(UPDATE "Category" SET Category.CategoryID=SubArticle.SubArticleID FROM Category LEFT JOIN SubArticle ON Category.CategoryID=SubArticle.CategoryID WHERE Category.CategoryID>32760 AND SubArticle.SubArticleID<>null;)sql",
    R"sql(UPDATE "SubArticle" SET SubArticle.CategoryID=Category.CategoryID FROM SubArticle LEFT JOIN Category ON SubArticle.CategoryID=Category.TEMP WHERE Category.TEMP>32760;)sql",
    R"sql(DROP INDEX IF EXISTS User.SincID;)sql",
    R"sql(DROP INDEX IF EXISTS User.AuthorID;)sql",
    R"sql(DROP INDEX IF EXISTS User.PrimaryKey;)sql",
    R"sql(ALTER TABLE "User" DROP "Company", DROP "Occupation", DROP "Address", DROP "City", DROP "State", DROP "Zip", DROP "Country", DROP "Email", DROP "Web", DROP "SystemDate", DROP "AuthorID", ADD "Username" CHARACTER(20), ADD "Status" CHARACTER(10), ADD  "Categories" CHARACTER(10), ADD  "Articles" CHARACTER(10), ADD  "Attachments" CHARACTER(10), ADD  "Output" CHARACTER(10), ADD  "Additional" CHARACTER(10), REDEFINE "SincID" "UserID" SMALLINT, REDEFINE "Comment" "Comments" CHARACTER(250), REDEFINE "Name" CHARACTER(100), REDEFINE  "Password" CHARACTER(20), REDEFINE PRIMARY KEY ("UserID") COMPRESS DUPBYTE;)sql",
    R"sql(ALTER TABLE "Bookmark" ADD "GroupName" CHARACTER(50);)sql",
    R"sql(UPDATE Bookmark SET GroupName="Main";)sql",
    R"sql(DROP INDEX IF EXISTS Category.ID;)sql",
    R"sql(DROP INDEX IF EXISTS Category.PrimaryKey;)sql",
    R"sql(ALTER TABLE "Category" REDEFINE "CategoryID" SMALLINT NOT NULL, REDEFINE "Parent" SMALLINT, ADD "Template" BLOB, DROP "Password", DROP "TEMP";)sql",
    R"sql(ALTER TABLE "Info" DROP "Password";)sql",
    R"sql(DROP INDEX IF EXISTS Article.ArticlesID;)sql",
    R"sql(DROP INDEX IF EXISTS Article.PrimaryKey;)sql",
    R"sql(DROP INDEX IF EXISTS Article.ID;)sql",
    R"sql(ALTER TABLE "Article" ADD "CategoriesID" CHARACTER(250), ADD "UID" CHARACTER(50), ADD "PriorityID" SMALLINT DEFAULT 0, ADD "UserID" SMALLINT, ADD "Approve" BOOLEAN DEFAULT "false";)sql",
    R"sql(UPDATE "Article" SET Article.UserID=User.UserID FROM Article LEFT JOIN User ON Article.Author=User.Name || ' ' || User.Surname;)sql",
    R"sql(ALTER TABLE "Article" DROP "Your", DROP "Author", DROP "Password", REDEFINE "CommentFormated" "ArticleText", REDEFINE "NotesFormated" "NotesText", REDEFINE "Keywords" "ArticlePlainText", REDEFINE "UserKeywords" "Keywords", REDEFINE "InsertDate" TIMESTAMP DEFAULT CURRENT_TIMESTAMP;)sql",
    R"sql(UPDATE Article SET Article.Product = Product.ProductID FROM Article LEFT JOIN Product ON Article.Product=Product.Product;)sql",
    R"sql(ALTER TABLE "Article" REDEFINE "Product" "ProductID" SMALLINT, REDEFINE PRIMARY KEY ("ArticleID") COMPRESS DUPBYTE, TEXT INDEX ("Title","CategoriesID","ArticlePlainText","Keywords") STOP WORDS "A AN AND BE FOR HOW IN IS IT OF ON OR THAT THE THIS TO WAS WHAT WHEN WHICH WHY WILL" SPACE CHARS #1+#2+#3+#4+#5+#6+#7+#8+#9+#10+#11+#12+#13 +#14+#15+#16+#17+#18+#19+#20+#21+#22+#23 +#24+#25+#26+#27+#28+#29+#30+#31+#32+"*+"+ ",-./:;<=>`" INCLUDE CHARS "ABCDEFGHIJKLMNOPQRSTUVWXYZ"+"abcdefghijklmnopqrstuvwxyz"+"0123456789"+"_@$"+"&";)sql",
    R"sql(CREATE INDEX "ProductID" ON "Article" ("ProductID");)sql",
    R"sql(CREATE INDEX "UserID" ON "Article" ("UserID");)sql",
    R"sql(CREATE INDEX "PriorityID" ON "Article" ("PriorityID");)sql",
    R"sql(DROP INDEX IF EXISTS Attachment.ArticleID;)sql",
    R"sql(CREATE INDEX "ArticleID" ON "Attachment" ("ArticleID") COMPRESS DUPBYTE;)sql",
    R"sql(ALTER TABLE "Attachment" ADD "Extension" CHARACTER(3);)sql",
    R"sql(UPDATE User SET Username = name;)sql",
    R"sql(UPDATE User SET Name = name || ' ' || surname;)sql",
    R"sql(ALTER TABLE "User"  DROP "Surname";)sql",
    R"sql(INSERT INTO "User" (Name, Comments, Password, UserID, Username, Status, Categories, Articles, Attachments, Output, Additional) VALUES ("Administrator", "This is default account for new db, password is "+#34+"Vasp"+#34, "Vasp" , 100, "Admin" ,          ";0,1" ,          ";0,1" ,          ";0,1" ,          ";0,1" ,          ";0,1" ,          ";0"          ) ;)sql",
    R"sql(UPDATE "User" SET Status=";0", Categories= ";0,1", Articles= ";0,1", Attachments= ";0,1", Output= ";0,1", Additional= ";0" where Username<>"Admin";)sql",
    R"sql(CREATE TABLE IF NOT EXISTS "priority" ( "PriorityID" AUTOINC NOT NULL, "Priority" CHARACTER(50), PRIMARY KEY ("PriorityID") COMPRESS NONE DESCRIPTION "Priority Table" LANGUAGE "ANSI Standard" SORT "Default Order" USER MAJOR VERSION 2 USER MINOR VERSION 1 );)sql",
    R"sql(DROP INDEX IF EXISTS Product.ProdyctID;)sql",
    R"sql(DROP INDEX IF EXISTS Product.PrimaryKey;)sql",
    R"sql(ALTER TABLE "Product" REDEFINE PRIMARY KEY ("ProductID") COMPRESS NONE;)sql",
    R"sql(INSERT INTO "priority" VALUES (1 , "Normal") NOAUTOINC;)sql",
    R"sql(INSERT INTO "priority" VALUES (2 , "Low") NOAUTOINC;)sql",
    R"sql(INSERT INTO "priority" VALUES (3 ,  "High") NOAUTOINC;)sql",
    R"sql(ALTER TABLE "Bookmark" DESCRIPTION "Bookmark Table";)sql",
    R"sql(ALTER TABLE "Bookmark" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Bookmark" USER MINOR VERSION 1;)sql",
    R"sql(ALTER TABLE "User" DESCRIPTION "User Table";)sql",
    R"sql(ALTER TABLE "User" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "User" USER MINOR VERSION 1;)sql",
    R"sql(ALTER TABLE "Category" DESCRIPTION "Category Table";)sql",
    R"sql(ALTER TABLE "Category" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Category" USER MINOR VERSION 1;)sql",
    R"sql(ALTER TABLE "Info" DESCRIPTION "Info Table";)sql",
    R"sql(ALTER TABLE "Info" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Info" USER MINOR VERSION 1;)sql",
    R"sql(ALTER TABLE "Article" DESCRIPTION "Article Table";)sql",
    R"sql(ALTER TABLE "Article" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Article" USER MINOR VERSION 1;)sql",
    R"sql(ALTER TABLE "Attachment" DESCRIPTION "Attachment Table";)sql",
    R"sql(ALTER TABLE "Attachment" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Attachment" USER MINOR VERSION 1;)sql",
    R"sql(ALTER TABLE "User" ENCRYPTED WITH "plumbo";)sql",
    R"sql(ALTER TABLE "Bookmark" ENCRYPTED WITH "plumbo";)sql",
    R"sql(ALTER TABLE "Attachment" ENCRYPTED WITH "plumbo";)sql",
    R"sql(ALTER TABLE "Category" ENCRYPTED WITH "plumbo";)sql",
    R"sql(ALTER TABLE "Product" ENCRYPTED WITH "plumbo";)sql",
    R"sql(ALTER TABLE "Info" ENCRYPTED WITH "plumbo";)sql",
    R"sql(ALTER TABLE "Article" ENCRYPTED WITH "plumbo";)sql",
    R"sql(ALTER TABLE "priority" ENCRYPTED WITH "plumbo";)sql",
};
// Expects the tables as the full script leaves them, already encrypted. It writes "Priority" where
// the full script created "priority", so the table has to be found whatever the case of its name.
const char* const kConversionTo22[] = {
    R"sql(ALTER TABLE "Attachment" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Attachment" USER MINOR VERSION 2;)sql",
    R"sql(ALTER TABLE "User" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "User" USER MINOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Article" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Article" USER MINOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Bookmark" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Bookmark" USER MINOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Category" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Category" USER MINOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Info" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Info" USER MINOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Priority" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Priority" USER MINOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Product" USER MAJOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Product" USER MINOR VERSION 2;)sql",
    R"sql(ALTER TABLE "Article" ADD   "WebPage" MEMO;)sql",
};

// Tables as an older version of the program made them.
const char* const kOldLayout[] = {
    "CREATE TABLE Category (CategoryID INTEGER, Parent INTEGER, Name CHAR(50), "
    "Password CHAR(20), PRIMARY KEY (CategoryID))",
    "CREATE INDEX ID ON Category (CategoryID)",
    "CREATE TABLE SubArticle (SubArticleID INTEGER, ArticleID INTEGER, CategoryID INTEGER)",
    "CREATE TABLE User (SincID INTEGER, Name CHAR(30), Surname CHAR(30), Company CHAR(30), "
    "Occupation CHAR(30), Address CHAR(30), City CHAR(30), State CHAR(30), Zip CHAR(10), "
    "Country CHAR(30), Email CHAR(50), Web CHAR(50), SystemDate DATE, AuthorID INTEGER, "
    "Comment CHAR(100), Password CHAR(10), PRIMARY KEY (SincID))",
    "CREATE INDEX SincID ON User (SincID)",
    "CREATE INDEX AuthorID ON User (AuthorID)",
    "CREATE TABLE Bookmark (BookmarkID INTEGER, ArticleID INTEGER)",
    "CREATE TABLE Info (Version CHAR(10), Password CHAR(10))",
    "CREATE TABLE Article (ArticleID INTEGER, Title CHAR(100), Your CHAR(10), Author CHAR(61), "
    "Password CHAR(10), CommentFormated BLOB, NotesFormated BLOB, Keywords MEMO, "
    "UserKeywords CHAR(100), InsertDate DATE, Product CHAR(50), PRIMARY KEY (ArticleID))",
    "CREATE INDEX ArticlesID ON Article (ArticleID)",
    "CREATE INDEX ID ON Article (ArticleID)",
    "CREATE TABLE Attachment (AttachmentID INTEGER, ArticleID INTEGER, Name CHAR(50), "
    "Data BLOB, PRIMARY KEY (AttachmentID))",
    "CREATE INDEX ArticleID ON Attachment (ArticleID)",
    "CREATE TABLE Product (ProductID INTEGER, Product CHAR(50))",
    "CREATE INDEX ProdyctID ON Product (ProductID)",
    "INSERT INTO Category VALUES (1, 0, 'Top', NULL)",
    "INSERT INTO Category VALUES (32770, 1, 'Deep', 'x')",
    "INSERT INTO SubArticle VALUES (12, 1, 32770)",
    "INSERT INTO User VALUES (3, 'Ann', 'Lee', 'Co', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, 30, 'writes', 'pw')",
    "INSERT INTO Bookmark VALUES (1, 1)",
    "INSERT INTO Info VALUES ('2.0', 'pw')",
    "INSERT INTO Article VALUES (1, 'First', NULL, 'Ann Lee', NULL, NULL, NULL, 'plain words', "
    "'key', NULL, 'Prod')",
    "INSERT INTO Article VALUES (2, 'Second', NULL, 'Someone', NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL)",
    "INSERT INTO Attachment VALUES (1, 1, 'a.txt', NULL)",
    "INSERT INTO Product VALUES (4, 'Prod')",
};

// Joins the statements into one text, a line break after each. Nothing is added to separate them,
// so each entry must end in its own semicolon, as those of both conversion scripts do and those of
// kOldLayout do not.
std::string Script(const char* const* statements, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text.append(statements[i]).append("\n");
    return text;
}

// Gives each test its own unconverted tables. The helpers take what they report from the table
// itself, not from the SQL that made it, so they show what the conversion really stored.
class ConversionTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        // The array's order matters: a table comes before its indexes and rows. The trace adds the
        // statement's text to a failure reported while it runs.
        for (const char* sql : kOldLayout) {
            SCOPED_TRACE(sql);
            sqltest::RunSql(db, sql);
        }
    }
    // The script run statement by statement, for a failure that names its statement.
    void RunEach(const char* const* statements, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const auto e = testkit::CatchEngineError([&] { sqltest::RunSql(db, statements[i]); });
            // Stops at the first failing statement, since later ones build on its effect. The
            // ASSERT leaves only this method, so the calling test still goes on to its own checks.
            // Statements are counted from 1 in the message.
            ASSERT_FALSE(e) << "statement " << i + 1 << ": " << e->what();
        }
    }
    std::vector<std::string> Names(const std::string& table) {
        auto c = OpenLocalCursor(table);
        std::vector<std::string> out;
        // Field positions start at 1, so the names come back in column order and a comparison also
        // checks where an added column was placed.
        for (int p = 1; p <= c->GetFieldCount(); ++p)
            out.emplace_back(c->GetFieldDefByNumber(p).Name());
        return out;
    }
    // Decodes the stored descriptor of one index. Slot 0 is the primary index, slots from 1 up are
    // the secondary ones, and the text index has its own slot, kTextIndexSlot.
    TIndexDefinition Index(TDataCursor& c, uint8_t slot) {
        return TIndexFile::DecodeIndexDescriptor(c.GetIndexDef(slot).data());
    }
    // An index stores field numbers, which are not assumed to equal column positions, so each
    // number is looked up among the table's fields. A number that matches no field adds nothing,
    // and the shorter list then fails the comparison.
    std::vector<std::string> IndexColumns(TDataCursor& c, uint8_t slot) {
        const TIndexDefinition index = Index(c, slot);
        std::vector<std::string> out;
        // The outer loop follows the index, so the names come in key order and not in table order.
        for (int i = 0; i < index.FieldCount; ++i)
            for (int p = 1; p <= c.GetFieldCount(); ++p)
                if (c.GetFieldDefByNumber(p).FieldNumber() == index.FieldNumbers[size_t(i)])
                    out.emplace_back(c.GetFieldDefByNumber(p).Name());
        return out;
    }
    std::vector<std::string> SecondaryNames(TDataCursor& c) {
        std::vector<std::string> out;
        // Starts at 1 to leave out the primary index in slot 0. The text index is not expected in
        // this list either.
        for (unsigned n = 1; n <= c.GetSecondaryIndexCount(); ++n)
            out.push_back(Index(c, uint8_t(n)).Name);
        return out;
    }
};

TEST_F(ConversionTest, BothScriptsBringTheOldTablesToTheCurrentLayout) {
    RunEach(kFullConversion, std::size(kFullConversion));
    // The first script gets by without the password because it encrypts each table in its closing
    // statements and does not touch that table again. The second script alters the encrypted
    // tables, so the password must be known from here on.
    AddPassword("plumbo");
    RunEach(kConversionTo22, std::size(kConversionTo22));

    using Names_ = std::vector<std::string>;
    // Password is dropped, and so is TEMP, which existed only during the script to hold the old
    // category numbers.
    EXPECT_EQ(Names("Category"), (Names_{"CategoryID", "Parent", "Name", "Template"}));
    // CategoryID shrinks to SMALLINT, whose largest value is 32767, so category 32770 must be
    // renumbered first. It takes the number of the SubArticle row that refers to it, 12, while
    // category 1 is below the WHERE limit and stays.
    EXPECT_EQ(sqltest::Rows(*OpenLocalCursor("Category")), (RowList{"1|0|Top|-", "12|1|Deep|-"}));
    // The reference follows its category: 32770 is matched against TEMP, which still holds the old
    // number, and is replaced by the new CategoryID, 12. Without the copy in TEMP, the first
    // update would have broken the link.
    EXPECT_EQ(sqltest::Rows(*OpenLocalCursor("SubArticle")), (RowList{"12|1|12"}));
    EXPECT_EQ(Names("User"), (Names_{"UserID", "Name", "Comments", "Password", "Username",
                                     "Status", "Categories", "Articles", "Attachments", "Output",
                                     "Additional"}));
    {
        auto user = OpenLocalCursor("User");
        // The old key column SincID was renamed to UserID, and the primary key was defined again
        // over the new name with DUPBYTE compression.
        EXPECT_EQ(IndexColumns(*user, 0), (Names_{"UserID"}));
        EXPECT_EQ(Index(*user, 0).Compression, icDupByte);
        // The old SincID and AuthorID indexes were dropped, and the script creates no new ones on
        // User.
        EXPECT_TRUE(SecondaryNames(*user).empty());
        const RowList rows = sqltest::Rows(*user);
        ASSERT_EQ(rows.size(), 2u);
        // Username takes the old Name, "Ann", before Name is joined with Surname into "Ann Lee";
        // the other order would put the full name in both. The last six values come from the
        // UPDATE that skips the Admin row.
        EXPECT_EQ(rows[0], "3|Ann Lee|writes|pw|Ann|;0|;0,1|;0,1|;0,1|;0,1|;0");
        // The 18 characters are "100|" (4), "Administrator" (13) and the closing bar (1), so only
        // the number and name of the inserted account are compared.
        EXPECT_EQ(rows[1].substr(0, 18), "100|Administrator|");
    }
    // GroupName is added and then filled from "Main" in double quotes, which has to be read here
    // as a string and not as a column name.
    EXPECT_EQ(sqltest::Rows(*OpenLocalCursor("Bookmark")), (RowList{"1|1|Main"}));
    EXPECT_EQ(Names("Info"), (Names_{"Version"}));
    // Renamed columns keep their places and added ones follow. Keywords becomes ArticlePlainText
    // before UserKeywords takes over the name Keywords, so the two do not collide. WebPage, from
    // the second script, is last.
    EXPECT_EQ(Names("Article"),
              (Names_{"ArticleID", "Title", "ArticleText", "NotesText", "ArticlePlainText",
                      "Keywords", "InsertDate", "ProductID", "CategoriesID", "UID", "PriorityID",
                      "UserID", "Approve", "WebPage"}));
    {
        auto article = OpenLocalCursor("Article");
        EXPECT_EQ(IndexColumns(*article, 0), (Names_{"ArticleID"}));
        // The old ArticlesID and ID indexes are gone, and the new ones are listed in the order of
        // their CREATE INDEX statements.
        EXPECT_EQ(SecondaryNames(*article), (Names_{"ProductID", "UserID", "PriorityID"}));
        EXPECT_EQ(IndexColumns(*article, kTextIndexSlot),
                  (Names_{"Title", "CategoriesID", "ArticlePlainText", "Keywords"}));
        // The text index settings are loaded into the cursor first, so that the checks below read
        // what the table stores.
        article->LoadTextIndexParams();
        const TTextIndexParams& params = article->GetTextIndexParams();
        // The STOP WORDS list runs from A to WILL and holds 22 different words.
        EXPECT_EQ(params.StopWords.Count(), 22);
        // The space comes from #32 and the backtick from the end of the last literal in the SPACE
        // CHARS expression, so the two checks cover both character codes and quoted text. The
        // underscore below comes from the fourth literal of INCLUDE CHARS.
        EXPECT_TRUE(params.SpaceChars.Contains(' '));
        EXPECT_TRUE(params.SpaceChars.Contains('`'));
        EXPECT_TRUE(params.IncludeChars.Contains('_'));
        EXPECT_EQ(article->GetUserMajorVersion(), 2);
        // The first script set minor version 1 and the second raised it to 2. The description was
        // set only by the first, so it must survive the later ALTER statements, including the one
        // that adds WebPage.
        EXPECT_EQ(article->GetUserMinorVersion(), 2);
        EXPECT_EQ(article->GetDescription(), "Article Table");
        // The author found by name, the product by its name; a default for the new fields.
        const RowList rows = sqltest::Rows(*article);
        ASSERT_EQ(rows.size(), 2u);
        // The text starts at ProductID: 4 for 'Prod', null CategoriesID and UID, the default
        // PriorityID 0, UserID 3, Approve false and a null WebPage. User 3 matches because 'Ann'
        // and 'Lee' joined by a space equal the Author, which works only while Surname still
        // exists.
        EXPECT_NE(rows[0].find("|4|-|-|0|3|F|-"), std::string::npos) << rows[0];
        // 'Someone' matches no user and the product was null, so the LEFT JOINs leave UserID and
        // ProductID null, while the defaults for PriorityID and Approve are still filled in.
        EXPECT_NE(rows[1].find("|-|-|-|0|-|F|-"), std::string::npos) << rows[1];
    }
    {
        auto attachment = OpenLocalCursor("Attachment");
        // The index has the same name as before, but it was dropped and created again; the DUPBYTE
        // compression in slot 1 shows that this is the new one.
        EXPECT_EQ(SecondaryNames(*attachment), (Names_{"ArticleID"}));
        EXPECT_EQ(Index(*attachment, 1).Compression, icDupByte);
        EXPECT_EQ(Names("Attachment").back(), "Extension");
    }
    // The old Product table had no primary key at all, so here the REDEFINE gives it its first
    // one.
    EXPECT_EQ(IndexColumns(*OpenLocalCursor("Product"), 0), (Names_{"ProductID"}));
    // NOAUTOINC lets the inserts supply their own values for the auto-increment column, so the
    // numbers 1 to 3 are the ones written in the script.
    EXPECT_EQ(sqltest::Rows(*OpenLocalCursor("priority")),
              (RowList{"1|Normal", "2|Low", "3|High"}));
    // Every table is encrypted now, and opens only with the password.
    RemoveAllPasswords();
    // These are the eight tables the script encrypts. SubArticle is not among them because no
    // statement sets a password on it. With the passwords removed, each open must fail with the
    // rights error and not with some other one.
    for (const char* table :
         {"User", "Bookmark", "Attachment", "Category", "Product", "Info", "Article", "priority"})
        EXPECT_EQ(testkit::ErrorCodeOf([&] { OpenLocalCursor(table); }), OSTRIM_NOTSUFFTABLERIGHTS)
            << table;
}

// Runs the same statements as one text through a single TQueryStatement, where the other test runs
// them one at a time.
TEST_F(ConversionTest, TheFullScriptRunsAsOneScript) {
    TQueryStatement s(db);
    // The second statement already uses TEMP, which exists only once the first has run. The script
    // can therefore succeed only if each statement meets the tables as the earlier ones left them.
    s.Prepare(Script(kFullConversion, std::size(kFullConversion)));
    s.Execute();
    // The script's last statement encrypts priority, so the password is needed before the table
    // can be opened.
    AddPassword("plumbo");
    // The three rows show that the run got past the table changes as far as the inserts into
    // priority, and not just through the first statement.
    EXPECT_EQ(sqltest::Rows(*OpenLocalCursor("priority")).size(), 3u);
}

}  // namespace
}  // namespace ostrim
