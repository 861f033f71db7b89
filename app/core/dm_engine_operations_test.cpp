// The module's operations on a knowledge base: new documents, attachments, identifiers.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "dm_engine.h"
#include "dm_engine_fixture.h"
#include "engine_error.h"
#include "ostrim_database.h"
#include "sql_routines.h"

namespace noteweald {
namespace {

using testing::FullRights;
using testing::TEngineUnderTest;

// Joins a fresh knowledge base to one engine whose user, 10072, holds full rights. The base is
// made before the engine connects, because ConnectLocal opens the tables in that folder.
class DmEngineOperations : public testing::DmEngineTest {
  protected:
    void SetUp() override {
        MakeKnowledgeBase();
        t = std::make_unique<TEngineUnderTest>(FullRights(10072));
        t->ConnectLocal(Folder());
    }
    TdmEngine& E() { return t->engine; }
    // Counts through a separate SQL query on the same database, so the result does not depend on
    // where the engine's own datasets stand. The answer is text, hence comparisons with "1" and
    // not 1. The table name goes into the statement as it is, so pass a plain name.
    QString Count(const char* table) {
        return RunSQL(*E().DBMain, QString("select COUNT(*) from ") + table).Text;
    }
    std::unique_ptr<TEngineUnderTest> t;
};

TEST_F(DmEngineOperations, AddNewArticleFilesTheDocumentInTheCategoryWithItsTemplate) {
    // The zero byte inside the body is deliberate: code that treated the template as a C string
    // would keep 5 bytes, "NWDOC". The array has 23 bytes with its terminator, so sizeof minus 1
    // gives the 22 that belong to the body.
    static constexpr char kBody[] = "NWDOC\0\1\2 template body";
    const std::string templateBytes(kBody, sizeof kBody - 1);
    E().tCategory->Edit();
    // SetBytes is reached through the blob type, while FieldByName gives the general field. The
    // cast is unchecked, so Template has to stay a blob field.
    static_cast<ostrim::TBlobField&>(E().tCategory->FieldByName("Template"))
        .SetBytes(templateBytes.data(), templateBytes.size());
    E().tCategory->Post();
    // The document window hears the list's flags while the document is added.
    std::vector<std::pair<Workspace::TItem, bool>> heard;
    // Reads the flag inside the callback, so the list holds its value at the moment of each notice
    // and not its final one. Other workspace items are ignored.
    t->workspace.Observe([&heard](const Workspace& ws, Workspace::TItem item) {
        if (item == Workspace::wiSuppressDocumentLoad)
            heard.emplace_back(item, ws.SuppressDocumentLoad());
        if (item == Workspace::wiFocusEditorOnShow)
            heard.emplace_back(item, ws.FocusEditorOnShow());
    });
    ASSERT_TRUE(E().AddNewArticle(kNewDocumentTitle, "ref 7", "http://127.0.0.1/page"));
    // The order matters: loading is suppressed before the focus request and allowed again last. A
    // missing, repeated or swapped notice makes the lists differ.
    EXPECT_EQ(heard, (std::vector<std::pair<Workspace::TItem, bool>>{
                         {Workspace::wiSuppressDocumentLoad, true},
                         {Workspace::wiFocusEditorOnShow, true},
                         {Workspace::wiSuppressDocumentLoad, false}}));
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_EQ(Count("Article"), "1");
    ostrim::TOSTRIMQuery& q = *E().qArticle;
    // The new record is posted and the transaction closed by the time the call returns, with the
    // query still standing on the new document. The field checks below rely on that position.
    EXPECT_EQ(q.State(), ostrim::dsBrowse);
    EXPECT_FALSE(E().DBMain->InTransaction());
    const int32_t id = q.FieldByName("ArticleID").AsInteger();
    EXPECT_GE(id, 1000000);
    EXPECT_LE(id, 9999998);
    EXPECT_EQ(q.FieldByName("Title").AsString(), kNewDocumentTitle);
    EXPECT_EQ(q.FieldByName("Reference").AsString(), "ref 7");
    EXPECT_EQ(q.FieldByName("WebPage").AsString(), "http://127.0.0.1/page");
    EXPECT_EQ(q.FieldByName("UserID").AsInteger(), 10072);
    // The literal is three characters long, two backslashes and a 0: the path of category 0, the
    // one a new knowledge base starts with.
    EXPECT_EQ(q.FieldByName("CategoriesID").AsString(), "\\\\0");
    // Both sides are std::string, so lengths count and the bytes after the zero are compared too.
    EXPECT_EQ(q.FieldByName("ArticleText").AsString(), templateBytes);
    EXPECT_TRUE(q.FieldByName("Approve").AsBoolean());
    EXPECT_TRUE(t->workspace.FocusEditorOnShow());
    EXPECT_FALSE(t->workspace.SuppressDocumentLoad());
}

TEST_F(DmEngineOperations, AddNewArticleWithoutATemplateLeavesTheBodyEmpty) {
    ASSERT_TRUE(E().AddNewArticle("Plain", "", ""));
    // Empty arguments and a missing template end up as null fields, not as empty strings.
    EXPECT_TRUE(E().qArticle->FieldByName("ArticleText").IsNull());
    EXPECT_TRUE(E().qArticle->FieldByName("Reference").IsNull());
    EXPECT_TRUE(E().qArticle->FieldByName("WebPage").IsNull());
}

TEST_F(DmEngineOperations, AddNewArticleInACategoryAnotherUserChangedAddsNothing) {
    // The second engine posts its change after the first has loaded the category, so the first one
    // now holds an outdated copy of that row.
    TEngineUnderTest other(FullRights(20000));
    other.ConnectLocal(Folder());
    other.engine.tCategory->Edit();
    other.engine.tCategory->FieldByName("Name").SetAsString("Shelf");
    other.engine.tCategory->Post();
    EXPECT_FALSE(E().AddNewArticle(kNewDocumentTitle, "", ""));
    // Text and hint arrive as one message. The hint has to begin with a space, or the two
    // sentences would run together.
    EXPECT_EQ(Shown(), std::vector<QString>{QString(kCategoryChangedText) + kCategoryChangedHint});
    EXPECT_TRUE(QString(kCategoryChangedHint).startsWith(' '));
    EXPECT_EQ(Count("Article"), "0");
    // The refused call also rereads the category, which is why the other user's name shows here
    // and why the same call succeeds below.
    EXPECT_EQ(E().tCategory->FieldByName("Name").AsString(), "Shelf");
    EXPECT_FALSE(t->workspace.SuppressDocumentLoad());
    // The refreshed category takes the next document.
    ui.Messages.clear();
    EXPECT_TRUE(E().AddNewArticle(kNewDocumentTitle, "", ""));
    EXPECT_EQ(Count("Article"), "1");
}

TEST_F(DmEngineOperations, AFailureAtAnyStepOfAddNewArticleLeavesNoDocument) {
    // Each round breaks off one later stage: after the insert has begun, at the post, and at the
    // commit. The same engine serves all three rounds, so a transaction or insert left open by one
    // would upset the next.
    for (const char* step : {"insert", "post", "commit"}) {
        TdmEngine::FaultHook() = [step](const char* at) {
            if (std::string_view(at) == step) throw std::runtime_error(std::string("at ") + at);
        };
        EXPECT_THROW(E().AddNewArticle("Lost", "", ""), std::runtime_error) << step;
        // The hook belongs to the class and not to one engine, so it would go on throwing in later
        // adds, even in other tests, unless it is cleared here.
        TdmEngine::FaultHook() = nullptr;
        EXPECT_EQ(Count("Article"), "0") << step;
        EXPECT_FALSE(E().DBMain->InTransaction()) << step;
        EXPECT_EQ(E().qArticle->State(), ostrim::dsBrowse) << step;
        EXPECT_FALSE(t->workspace.SuppressDocumentLoad()) << step;
    }
    // A failure of the window's own step, inside the transaction, is undone the same way.
    struct TFailingWindow final : DocumentWindow {
        void AddToCategory(TdmEngine&, int) override { throw std::runtime_error("tree"); }
    } failing;
    E().SetDocumentWindow(&failing);
    EXPECT_THROW(E().AddNewArticle("Lost", "", ""), std::runtime_error);
    // The failing window is a local of this test while the engine lives on in the fixture, so the
    // usual window goes back before the local ends. The next add needs it as well.
    E().SetDocumentWindow(&t->window);
    EXPECT_EQ(Count("Article"), "0");
    EXPECT_FALSE(E().DBMain->InTransaction());
    ASSERT_TRUE(E().AddNewArticle("Kept", "", ""));
    EXPECT_EQ(Count("Article"), "1");
}

// Adds a posted document and a file on disk to the base fixture, as an attachment row refers to
// its document by ArticleID.
class DmEngineAttachments : public DmEngineOperations {
  protected:
    void SetUp() override {
        DmEngineOperations::SetUp();
        ASSERT_TRUE(E().AddNewArticle("Holder", "", ""));
        document = E().qArticle->FieldByName("ArticleID").AsInteger();
        // The name has a space and a four-letter extension, so the tests can see that the first is
        // kept and the second shortened.
        file = root.path() + "/files/holiday photo.jpeg";
        // The zero in the middle shows whether the whole file is stored: a copy that stopped there
        // would lose " and more". One is taken off sizeof for the terminator.
        static constexpr char kPicture[] = "\xff\xd8\xff picture bytes\0 and more";
        WriteFile(file, QByteArray(kPicture, sizeof kPicture - 1));
        // Empties the record so that Messages[0] in the tests is the first message of
        // AddAttachment itself.
        ui.Messages.clear();
    }
    ostrim::TOSTRIMQuery& A() { return *E().tAttachment; }
    int32_t document = 0;
    QString file;
};

TEST_F(DmEngineAttachments, EmbeddedHoldsTheFilesBytes) {
    // The answer is queued before the call, because the question is asked and answered inside
    // AddAttachment. Yes leads to an embedded copy, No to a link.
    ui.MessageAnswers.push_back({mrYes, false});
    E().AddAttachment(file);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text,
              "Do you want to add the attachment \"" + file +
                  "\" as embedded or linked to file?\rClick Yes for embedded, otherwise click No.");
    EXPECT_EQ(ui.Messages[0].Type, mtConfirmation);
    EXPECT_EQ(ui.Messages[0].Buttons, mbYesNo);
    EXPECT_EQ(Count("Attachment"), "1");
    EXPECT_EQ(A().State(), ostrim::dsBrowse);
    EXPECT_EQ(QByteArray::fromStdString(A().FieldByName("Binary").AsString()), ReadFile(file));
    EXPECT_EQ(A().FieldByName("AttachmentType").AsInteger(), 0);
    // An embedded attachment keeps just the file name in Link, since its bytes are in Binary; a
    // linked one keeps the full path there.
    EXPECT_EQ(A().FieldByName("Link").AsString(), "holiday photo.jpeg");
    EXPECT_EQ(A().FieldByName("Description").AsString(), "Attached file \"holiday photo.jpeg\"");
    EXPECT_EQ(A().FieldByName("ArticleID").AsInteger(), document);
    // The extension is stored without its dot and cut to three characters, so "jpeg" becomes
    // "jpe".
    EXPECT_EQ(A().FieldByName("Extension").AsString(), "jpe");
    EXPECT_EQ(t->status.Panel(4), "Attachments: 1");
    EXPECT_TRUE(t->status.AttachmentCommands);
    EXPECT_EQ(t->status.AttachmentsImage, 137);
}

TEST_F(DmEngineAttachments, LinkedKeepsTheFullPath) {
    ui.MessageAnswers.push_back({mrNo, false});
    E().AddAttachment(file);
    EXPECT_EQ(Count("Attachment"), "1");
    // With a link nothing is copied into the row: Binary stays null, the type is 1 instead of 0,
    // and the path is all that leads back to the file.
    EXPECT_TRUE(A().FieldByName("Binary").IsNull());
    EXPECT_EQ(A().FieldByName("AttachmentType").AsInteger(), 1);
    EXPECT_EQ(QString::fromStdString(A().FieldByName("Link").AsString()),
              QFileInfo(file).absoluteFilePath());
    EXPECT_EQ(A().FieldByName("Extension").AsString(), "jpe");
}

TEST_F(DmEngineAttachments, AFileThatCannotBeReadLeavesNoAttachment) {
    ui.MessageAnswers.push_back({mrYes, false});
    E().AddAttachment(root.path() + "/files/gone.pdf");
    // The question comes before the file is opened, so a missing file gives two messages: the
    // question, then the notice. No exception reaches the caller, and no insert is left pending.
    ASSERT_EQ(ui.Messages.size(), 2u);
    EXPECT_EQ(ui.Messages[1].Text,
              "Can't open file, possible reason that file is in use by another program.");
    EXPECT_EQ(ui.Messages[1].Type, mtInformation);
    EXPECT_EQ(Count("Attachment"), "0");
    EXPECT_EQ(A().State(), ostrim::dsBrowse);
}

TEST_F(DmEngineAttachments, WithoutTheRightNothingIsAsked) {
    TCurrentUser user = FullRights(10072);
    user.AttachmentsEdit = false;
    t->workspace.SetCurrentUser(user);
    // The right is checked before the question: no answer is queued, and the refusal is the one
    // message shown. The file exists, so the missing right alone explains the abort.
    EXPECT_THROW(E().AddAttachment(file), EAbort);
    EXPECT_EQ(Shown(), std::vector<QString>{kNoPermissionText});
    EXPECT_EQ(Count("Attachment"), "0");
}

// Identifiers: the harness's generator is seeded, so the values it draws are known.
class DmEngineIdentifiers : public DmEngineOperations {
  protected:
    // The first n values a generator seeded so draws for a small identifier.
    static std::vector<int> SmallDraws(int n) {
        // Must match the engine in both seed and bounds, as a different range would turn the same
        // generator state into other numbers. Change the range here together with the one for
        // small identifiers.
        Random probe(7);
        std::vector<int> values;
        for (int i = 0; i < n; ++i) values.push_back(probe.Between(10000, 32622));
        return values;
    }
    // Occupies one identifier by setting it explicitly. Tests reseed the generator after these
    // calls, so draws made during them cannot shift the sequence under test.
    void AddCategoryWithID(int id) {
        E().tCategory->Append();
        E().tCategory->FieldByName("CategoryID").SetAsInteger(id);
        E().tCategory->FieldByName("Name").SetAsString("Taken " + std::to_string(id));
        E().tCategory->Post();
    }
};

TEST_F(DmEngineIdentifiers, TheRangesAreThoseOfTheIdentifiers) {
    // Samples 200 draws of each kind; both bounds are inclusive. ASSERT stops at the first bad
    // value and prints it.
    for (int i = 0; i < 200; ++i) {
        const int a = E().RandomArticleID();
        const int s = E().RandomSmallID();
        ASSERT_TRUE(a >= 1000000 && a <= 9999998) << a;
        ASSERT_TRUE(s >= 10000 && s <= 32622) << s;
    }
}

TEST_F(DmEngineIdentifiers, ATakenIdentifierIsDrawnAgain) {
    const std::vector<int> draws = SmallDraws(3);
    AddCategoryWithID(draws[0]);
    AddCategoryWithID(draws[1]);
    // Replays the known sequence: the first two values are taken, so the post has to pass over
    // both and settle on draws[2].
    random = Random(7);
    t->workspace.SetFocusedCategory(0);
    E().tCategory->Append();
    E().tCategory->FieldByName("Name").SetAsString("Fresh");
    E().tCategory->Post();
    EXPECT_EQ(E().tCategory->FieldByName("CategoryID").AsInteger(), draws[2]);
    EXPECT_EQ(E().tCategory->FieldByName("Parent").AsInteger(), 0);
    // The category the base starts with, the two taken ones and "Fresh" make 4.
    EXPECT_EQ(Count("Category"), "4");
    // The next new record starts counting its clashes afresh.
    random = Random(7);
    // From the same seed the first three values are now all taken, so this record meets three
    // clashes of its own and still posts.
    E().tCategory->Append();
    E().tCategory->Post();
    EXPECT_EQ(Count("Category"), "5");
}

TEST_F(DmEngineIdentifiers, SixteenClashesRaise) {
    const std::vector<int> draws = SmallDraws(kIdentifierAttempts);
    // Takes as many values as the engine will try, so no attempt can find a free one and the key
    // violation reaches the caller.
    for (int id : draws) AddCategoryWithID(id);
    random = Random(7);
    E().tCategory->Append();
    try {
        E().tCategory->Post();
        FAIL() << "posted";
    } catch (const ostrim::EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), ostrim::OSTRIM_KEYVIOL);
    }
    // The failed post leaves the record in insert state, so the caller has to cancel it before the
    // dataset can be used for anything else.
    EXPECT_EQ(E().tCategory->State(), ostrim::dsInsert);
    E().tCategory->Cancel();
    EXPECT_EQ(Count("Category"), QString::number(1 + kIdentifierAttempts));
}

TEST_F(DmEngineIdentifiers, ANewDocumentWhoseIdentifierIsTakenGetsAnother) {
    Random probe(7);
    const int first = probe.Between(1000000, 9999998);
    // Document identifiers come from their own, larger range, so the probe uses those bounds. Its
    // first value is taken in advance; after reseeding, the engine draws it again, clashes and has
    // to draw once more.
    AddDocument(E(), first, "Taken", std::nullopt);
    random = Random(7);
    ASSERT_TRUE(E().AddNewArticle("Second", "", ""));
    EXPECT_EQ(Count("Article"), "2");
    EXPECT_NE(E().qArticle->FieldByName("ArticleID").AsInteger(), first);
    EXPECT_EQ(E().qArticle->FieldByName("Title").AsString(), "Second");
}

}  // namespace
}  // namespace noteweald
