// The application data module's handlers that work on an open knowledge base: products
// and the attachment-type switch.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app_dm.h"
#include "app_test_support.h"
#include "kb_create.h"
#include "table_passwords.h"

namespace noteweald {
namespace {

// Sets up a real knowledge base on disk in its own session "KB", next to the catalog that Tdm
// makes, and hands its datasets to the module as the running program would. Tests then drive the
// handlers directly and check both the recorded questions and the tables.
class CatalogOnAKnowledgeBase : public testing::TAppTest {
  protected:
    CatalogOnAKnowledgeBase() {
        QDir().mkpath(Folder());
        // The files have to exist before the tables below can be opened, and the session needs the
        // password before the first Open.
        CreateKnowledgeBaseTables(Folder(), clock.Now());
        session.SetSessionName("KB");
        session.AddPassword(FirstTablePassword());
        db = &ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
        db->SetDatabaseName("KB");
        db->SetDirectory(Folder().toStdString());
        db->Open();
        for (auto [table, name] :
             {std::pair{&article, "article"}, {&product, "product"}, {&attachment, "attachment"}}) {
            table->SetSessionName("KB");
            table->SetDatabaseName("KB");
            table->SetTableName(name);
            table->Open();
        }
        catalog = std::make_unique<Tdm>();
        // The module gets plain pointers to this fixture's members and does not own them.
        catalog->KnowledgeBase = {&article, &product, &attachment, db};
    }
    QString Folder() const { return root.path() + "/kb"; }
    // ProductID is left unset so that the engine numbers the record.
    void AddProduct(const char* name) {
        product.Append();
        product.FieldByName("Product").SetAsString(name);
        product.Post();
    }
    // Walks the table to its end, so a test that reads a record afterwards has to call First
    // again.
    std::vector<std::string> Products() {
        std::vector<std::string> names;
        for (product.First(); !product.Eof(); product.Next()) {
            names.push_back(product.FieldByName("Product").AsString());
        }
        return names;
    }
    // Reads a null field as an empty string; tests that care about null check IsNull themselves.
    std::string Text(ostrim::TOSTRIMTable& t, const char* field) {
        return t.FieldByName(field).IsNull() ? std::string() : t.FieldByName(field).AsString();
    }

    // Members are destroyed in reverse order: the catalog goes first, then the tables it points
    // at, and the session last.
    ostrim::TOSTRIMSession session{nullptr};
    ostrim::TOSTRIMDatabase* db = nullptr;
    ostrim::TOSTRIMTable article{nullptr}, product{nullptr}, attachment{nullptr};
    std::unique_ptr<Tdm> catalog;
};

// The same text is offered twice, so the only difference between the refused and the added product
// is the answer.
TEST_F(CatalogOnAKnowledgeBase, ATypedProductIsAddedOnlyOnYes) {
    ui.MessageAnswers.push_back({mrNo, false});
    EXPECT_FALSE(catalog->rArticleProductPropertiesNewLookupDisplayText("Widget"));
    EXPECT_TRUE(Products().empty());
    ui.MessageAnswers.push_back({mrYes, false});
    EXPECT_TRUE(catalog->rArticleProductPropertiesNewLookupDisplayText("Widget"));
    EXPECT_EQ(Products(), std::vector<std::string>{"Widget"});
    product.First();
    EXPECT_FALSE(product.FieldByName("ProductID").IsNull());
    // One question per call: index 0 was answered No, index 1 Yes.
    ASSERT_EQ(ui.Messages.size(), 2u);
    EXPECT_EQ(ui.Messages[1], (testing::TRecordedMessage{"Do you want to add new value \"Widget\"?",
                                                         mtConfirmation, mbYesNo, 0}));
}

TEST_F(CatalogOnAKnowledgeBase, TheProductButtonDeletesTheNameAndDocumentsKeepTheirProductID) {
    // The quotes, the comment mark and the semicolon would change the statement if the name were
    // pasted into the SQL text. As a parameter it has to match literally.
    const char* tricky = "O'Neil \"x\" -- ; DELETE FROM product";
    AddProduct(tricky);
    AddProduct("Gadget");
    // Added a second time under another ProductID to show that the delete goes by name: three
    // records become one.
    AddProduct(tricky);
    product.First();
    const int id = product.FieldByName("ProductID").AsInteger();
    article.Append();
    article.FieldByName("ArticleID").SetAsInteger(1001);
    article.FieldByName("ProductID").SetAsInteger(id);
    article.Post();
    // Only the added button, only after Yes.
    catalog->ProductButtonClick(0);
    EXPECT_TRUE(ui.Messages.empty());
    ui.MessageAnswers.push_back({mrNo, false});
    catalog->ProductButtonClick(1);
    // After No all three records are still there, the duplicate included.
    EXPECT_EQ(Products().size(), 3u);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, QString("Do you want to delete the product name \"%1\" from "
                                           "the product list?")
                                       .arg(tricky));
    EXPECT_EQ(ui.Messages[0].Type, mtConfirmation);
    ui.MessageAnswers.push_back({mrYes, false});
    catalog->ProductButtonClick(1);
    EXPECT_EQ(Products(), std::vector<std::string>{"Gadget"});
    article.Refresh();
    article.First();
    // The document still carries the number although no product has it any more.
    EXPECT_EQ(article.FieldByName("ProductID").AsInteger(), id);
    // A document whose product is gone or unset asks nothing.
    ui.Messages.clear();
    // The ProductID is set but its lookup finds no name, so the handler returns before asking. The
    // second call below stops earlier, at the null ProductID.
    catalog->ProductButtonClick(1);
    article.Edit();
    article.FieldByName("ProductID").Clear();
    article.Post();
    catalog->ProductButtonClick(1);
    EXPECT_TRUE(ui.Messages.empty());
}

// Takes one attachment through the whole cycle: refused, cancelled, saved out, read back in, and
// finally a link whose file does not exist. Each stage starts from the record the previous one
// left.
TEST_F(CatalogOnAKnowledgeBase, TheAttachmentTypeSwitchBothWaysAndACancelledSaveKeepsItEmbedded) {
    attachment.Append();
    attachment.FieldByName("ArticleID").SetAsInteger(1001);
    attachment.FieldByName("AttachmentType").SetAsInteger(0);
    attachment.FieldByName("Link").SetAsString("notes.txt");
    dynamic_cast<ostrim::TBlobField&>(attachment.FieldByName("Binary")).SetBytes("hello", 5);
    attachment.Post();
    const QString saved = root.path() + "/out/notes.txt";
    QDir().mkpath(root.path() + "/out");
    // The grid's pending change, then the handler.
    const auto change = [&](int type) {
        attachment.Edit();
        attachment.FieldByName("AttachmentType").SetAsInteger(type);
        catalog->rAttachmentTypePropertiesChange();
    };
    ui.MessageAnswers.push_back({mrNo, false});
    // On No the handler's guard cancels the edit, which brings back both the browse state and the
    // stored type 0.
    change(1);
    EXPECT_EQ(attachment.State(), ostrim::dsBrowse);
    EXPECT_EQ(attachment.FieldByName("AttachmentType").AsInteger(), 0);
    // An empty answer stands for a cancelled save dialog. No reply to the question is queued from
    // here on; the expectations rely on the test UI then answering Yes.
    ui.SaveAnswers.push_back(std::nullopt);
    change(1);
    EXPECT_EQ(attachment.State(), ostrim::dsBrowse);
    attachment.Refresh();
    EXPECT_EQ(attachment.FieldByName("AttachmentType").AsInteger(), 0);
    EXPECT_EQ(Text(attachment, "Binary"), "hello");
    EXPECT_EQ(Text(attachment, "Link"), "notes.txt");
    // Just one dialog for two attempts: the first ended at the question, before any dialog was
    // shown.
    ASSERT_EQ(ui.FileDialogs.size(), 1u);
    EXPECT_EQ(ui.FileDialogs[0].Name, "sdSaveAttachment");
    EXPECT_EQ(ui.FileDialogs[0].FileName, "notes.txt");
    EXPECT_TRUE(ui.FileDialogs[0].OverwritePrompt);
    // Saved out: a link to the file, nothing embedded.
    ui.SaveAnswers.push_back(saved);
    change(1);
    attachment.Refresh();
    EXPECT_EQ(attachment.FieldByName("AttachmentType").AsInteger(), 1);
    // The link now holds the full path, where it held only "notes.txt" while the file was
    // embedded.
    EXPECT_EQ(Text(attachment, "Link"), saved.toStdString());
    EXPECT_TRUE(attachment.FieldByName("Binary").IsNull());
    EXPECT_EQ(ReadFile(saved), "hello");
    // Read back in: embedded again under the file's name.
    change(0);
    attachment.Refresh();
    EXPECT_EQ(attachment.FieldByName("AttachmentType").AsInteger(), 0);
    EXPECT_EQ(Text(attachment, "Link"), "notes.txt");
    EXPECT_EQ(Text(attachment, "Binary"), "hello");
    // A link whose file is gone: told, and the attachment stays a link.
    attachment.Edit();
    attachment.FieldByName("AttachmentType").SetAsInteger(1);
    // Written straight to the table to get a link with a missing target, which the handler itself
    // would not produce.
    attachment.FieldByName("Link").SetAsString((root.path() + "/gone.txt").toStdString());
    attachment.Post();
    ui.Messages.clear();
    change(0);
    attachment.Refresh();
    EXPECT_EQ(attachment.FieldByName("AttachmentType").AsInteger(), 1);
    // The question comes first, then the error from reading the file. The load fails before the
    // handler sets any field, and the guard drops the type the grid had put in.
    ASSERT_EQ(ui.Messages.size(), 2u);
    EXPECT_EQ(ui.Messages[1].Type, mtError);
    // Outside an edit nothing is asked.
    ui.Messages.clear();
    // The record is in browse state, so the handler leaves before its question.
    catalog->rAttachmentTypePropertiesChange();
    EXPECT_TRUE(ui.Messages.empty());
}

}  // namespace
}  // namespace noteweald
