/*
 * Drives the named editors through a real table view with a one-row model: a value is put in a
 * cell, the column's item opens its editor, the test works the widgets, and the item writes the
 * result back to the model. Files the user would pick are queued in `ui.OpenAnswers` before the
 * step that asks, and notices are read from `ui.Messages` after it. Other tests cover what the
 * editors lean on: file dialog setups, style sheets, the application style and image lists. A
 * second fixture opens a knowledge base for the items that need users, rights or the main window.
 */
#include "edit_repository.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include "app_images.h"
#include "app_styles.h"
#include "app_test_support.h"
#include "dm_engine.h"
#include "dm_engine_fixture.h"
#include "shared_dialogs.h"
#include "widget_ui_port.h"

namespace noteweald {
namespace {

// One row of three cells is enough, since a test gives its item a column of its own. The harness
// base brings `ui` and `settings`.
class Repository : public ::testing::Test, public testing::TAppHarness {
  protected:
    Repository() : model(1, 3) {
        view.setModel(&model);
        view.resize(600, 200);
        for (int c = 0; c < 3; ++c) model.setData(model.index(0, c), QVariant(), Qt::EditRole);
    }
    // The editor the view opened for the cell of the item.
    QWidget* OpenEditor(const QString& item, int column, const QVariant& value) {
        // The delegate and the value must be in place before `edit`: the view asks the column's
        // delegate for the editor and fills it from the edit role. The search by name relies on
        // the editor widget carrying its item's name, so null means that no such editor was
        // opened.
        view.setItemDelegateForColumn(column, repository.Item(item));
        model.setData(model.index(0, column), value, Qt::EditRole);
        view.show();
        view.setCurrentIndex(model.index(0, column));
        view.edit(model.index(0, column));
        return view.findChild<QWidget*>(item);
    }
    // Calls the item directly instead of letting the view commit, so the editor stays open and a
    // test can change and commit it again. OpenEditor must have run for this column, because the
    // item's name is read from the column's delegate.
    void Commit(QWidget* editor, int column) {
        repository.Item(view.itemDelegateForColumn(column)->objectName())
            ->setModelData(editor, &model, model.index(0, column));
    }

    // Members are destroyed in reverse order: the view goes first, while the model and the items
    // it points to still exist.
    TEditRepository repository;
    QStandardItemModel model;
    QTableView view;
};

TEST_F(Repository, EveryItemByItsName) {
    const QStringList names = {
        "rAttachmentType",  "rAttachmentEmbeddedFile", "rAttachmentLink",   "rArticlePriority",
        "rBatchExportFrom", "rUserPermission",         "rUserStatus",       "rArticleUser",
        "rArticleDate",     "rArticleProduct",         "rAticleCategories", "rArticleApprove"};
    // The names below are distinct and each must be found, so an equal count also shows that no
    // unlisted item exists. An item added to the repository has to be added here too.
    EXPECT_EQ(repository.Names().size(), names.size());
    for (const QString& name : names) {
        ASSERT_NE(repository.Item(name), nullptr) << name.toStdString();
        EXPECT_EQ(repository.Item(name)->objectName(), name);
    }
    EXPECT_EQ(repository.Item("rNothing"), nullptr);
}

TEST_F(Repository, ThePriorityComboListsLowNormalHighAndStoresTheirNumbers) {
    QWidget* editor = OpenEditor("rArticlePriority", 1, 3);
    ASSERT_NE(editor, nullptr);
    auto* combo = qobject_cast<TRepositoryCombo*>(editor);
    ASSERT_NE(combo, nullptr);
    QStringList texts;
    QList<int> values;
    for (int i = 0; i < combo->count(); ++i) {
        texts << combo->itemText(i);
        values << combo->itemData(i).toInt();
    }
    EXPECT_EQ(texts, (QStringList{"Low", "Normal", "High"}));
    // Row and value differ: rows 0, 1 and 2 hold 2, 1 and 3. The stored 3 therefore opens on row
    // 2, "High", and choosing row 0 commits 2.
    EXPECT_EQ(values, (QList<int>{2, 1, 3}));
    EXPECT_EQ(combo->currentText(), "High");
    EXPECT_FALSE(combo->itemIcon(0).isNull());
    EXPECT_TRUE(combo->itemIcon(1).isNull());
    combo->setCurrentIndex(0);
    Commit(editor, 1);
    EXPECT_EQ(model.data(model.index(0, 1), Qt::EditRole).toInt(), 2);
    auto* priority = repository.ItemAs<TComboRepositoryItem>("rArticlePriority");
    EXPECT_EQ(priority->DisplayText(1), "Normal");
    EXPECT_EQ(priority->DisplayText(3), "High");
}

TEST_F(Repository, TheProductComboOffersATypedNameAndItsButtonIsButtonOne) {
    auto* product = repository.ItemAs<TComboRepositoryItem>("rArticleProduct");
    // Replaces the item's own source before the editor opens, as the list is read at that moment.
    // The handlers capture local vectors by reference, so they must not be called after this test.
    product->ItemSource = [] {
        return std::vector<TComboItem>{{4, "Gadget", {}}, {7, "Widget", {}}};
    };
    std::vector<QString> offered;
    std::vector<int> clicked;
    product->OnNewText = [&](const QString& t) { offered.push_back(t); };
    product->OnButton = [&](int i) { clicked.push_back(i); };
    QWidget* editor = OpenEditor("rArticleProduct", 2, 7);
    ASSERT_NE(editor, nullptr);
    // With an added button the editor is a container, so the combo is searched for inside it; the
    // priority editor was itself the combo.
    auto* combo = editor->findChild<TRepositoryCombo*>();
    ASSERT_NE(combo, nullptr);
    EXPECT_TRUE(combo->isEditable());
    EXPECT_EQ(combo->currentText(), "Widget");
    auto* button = editor->findChild<QToolButton*>("btnAdded");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->icon().isNull());
    button->click();
    EXPECT_EQ(clicked, std::vector<int>{1});
    // "Sprocket" matches no item, so the commit hands it to OnNewText and leaves 7 in the model.
    // "Gadget" is typed in the same way but matches an item's text, so its value 4 is stored.
    combo->setEditText("Sprocket");
    Commit(editor, 2);
    EXPECT_EQ(offered, std::vector<QString>{"Sprocket"});
    EXPECT_EQ(model.data(model.index(0, 2), Qt::EditRole).toInt(), 7);
    combo->setEditText("Gadget");
    Commit(editor, 2);
    EXPECT_EQ(model.data(model.index(0, 2), Qt::EditRole).toInt(), 4);
}

TEST_F(Repository, APickedCollectionStaysInTheDocumentSourceList) {
    QWidget* editor = OpenEditor("rBatchExportFrom", 0, "0");
    auto* combo = qobject_cast<TRepositoryCombo*>(editor);
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 5);
    EXPECT_EQ(combo->itemText(4), "From Collection");
    // The answer has to be queued before `activated` is emitted, because the handler asks for the
    // file during the signal. Setting the index from code does not emit `activated`, which Qt
    // keeps for a user's choice, hence the explicit emit.
    ui.OpenAnswers.push_back({"/tmp/reading.nwm"});
    combo->setCurrentIndex(4);
    Q_EMIT combo->activated(4);
    ASSERT_EQ(combo->count(), 6);
    EXPECT_EQ(combo->currentText(), "/tmp/reading.nwm");
    Commit(editor, 0);
    EXPECT_EQ(model.data(model.index(0, 0), Qt::EditRole).toString(), "6");
    // With the editor closed, the path can only come from the item itself. The picked row was
    // added to the item's own list, so a later cell holding "6" still shows the path.
    view.closePersistentEditor(model.index(0, 0));
    auto* source = repository.ItemAs<TComboRepositoryItem>("rBatchExportFrom");
    EXPECT_EQ(source->DisplayText("6"), "/tmp/reading.nwm");
    EXPECT_EQ(source->Items().size(), 6u);
}

TEST_F(Repository, AReadOnlyAuthorListRefusesToDropDownWithItsNotice) {
    auto* user = repository.ItemAs<TComboRepositoryItem>("rArticleUser");
    user->ReadOnly = true;
    QWidget* editor = OpenEditor("rArticleUser", 0, 1);
    ASSERT_NE(editor, nullptr);
    // ReadOnly does not stop this item from opening an editor. The refusal comes when the list is
    // about to drop down, so the popup is requested directly and must leave exactly one notice.
    qobject_cast<TRepositoryCombo*>(editor)->showPopup();
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text,
              "Only user with \"Admin\" permission can change \"Author\" field value.");
    EXPECT_EQ(ui.Messages[0].Type, mtInformation);
}

TEST_F(Repository, CheckGroupsKeepTheCheckedPositions) {
    // Positions count from 0 and the leading ";" is always written: only the second box checked
    // gives ";1", none checked gives ";" alone. Each case is run both ways, so the text and the
    // flags must convert back into each other.
    const struct {
        std::vector<bool> checked;
        const char* text;
    } cases[] = {{{true, true}, ";0,1"}, {{false, true}, ";1"}, {{false, false}, ";"}};
    for (const auto& c : cases) {
        EXPECT_EQ(TCheckGroupRepositoryItem::Encode(c.checked), c.text);
        EXPECT_EQ(TCheckGroupRepositoryItem::Decode(c.text, 2), c.checked);
    }
    // Entries that name no box are skipped and do not spoil the rest: with two boxes, 7 and -1 are
    // out of range and "x" is no number, so only the final 1 counts.
    EXPECT_EQ(TCheckGroupRepositoryItem::Decode(";7,x,-1,1", 2), (std::vector<bool>{false, true}));
    QWidget* editor = OpenEditor("rUserStatus", 0, ";1");
    ASSERT_NE(editor, nullptr);
    // The boxes are named "chk" plus their position, the same number the stored text uses.
    // Checking `chk0` beside the already checked `chk1` turns ";1" into ";0,1".
    auto* admin = editor->findChild<QCheckBox*>("chk0");
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->text(), "Admin");
    EXPECT_FALSE(admin->isChecked());
    EXPECT_TRUE(editor->findChild<QCheckBox*>("chk1")->isChecked());
    admin->setChecked(true);
    Commit(editor, 0);
    EXPECT_EQ(model.data(model.index(0, 0), Qt::EditRole).toString(), ";0,1");
}

TEST_F(Repository, TheDateEditorClearsAndRefusesWhenItsCheckSaysNo) {
    QWidget* editor = OpenEditor("rArticleDate", 0, QDateTime(QDate(2026, 3, 4), QTime(5, 6)));
    ASSERT_NE(editor, nullptr);
    for (const char* b : {"btnClear", "btnNow", "btnToday"}) {
        EXPECT_NE(editor->findChild<QToolButton*>(b), nullptr) << b;
    }
    // Clear empties the editor and the commit carries that to the model as a null value, so an
    // empty date is a value to store and not a cancelled edit.
    editor->findChild<QToolButton*>("btnClear")->click();
    Commit(editor, 0);
    EXPECT_TRUE(model.data(model.index(0, 0), Qt::EditRole).isNull());
    view.closePersistentEditor(model.index(0, 0));
    auto* date = repository.ItemAs<TDateRepositoryItem>("rArticleDate");
    date->OnInitPopup = [] { return false; };
    // Called without the view to see the return value itself: a refused check gives no editor at
    // all, unlike the author list, which opens and refuses only its popup.
    EXPECT_EQ(date->createEditor(&view, QStyleOptionViewItem(), model.index(0, 0)), nullptr);
}

TEST_F(Repository, TheSharedDialogsCarryTheirFiltersAndTitles) {
    struct TSeen {
        QString title;
        QStringList filters;
        QString suffix;
        bool save = false;
        bool confirm = false;
        bool many = false;
    };
    // The expected fields follow TSeen's order, and a row that leaves out `many` gets false. An
    // empty title or filter list means that it is not compared.
    const struct {
        const char* name;
        TSeen expected;
    } cases[] = {
        {"odDB", {"", {"Noteweald (*.nwq)", "Noteweald 2.0 version (*.dat)"}, "", false, false}},
        {"sdBackUp", {"Set backup file", {"Noteweald Backup (*.nwq_)"}, "nwq_", true, true}},
        {"odBackUp", {"Select backup file", {"Noteweald Backup (*.nwq_)"}, "nwq_", false, false}},
        {"odCollection", {"", {"Noteweald Collection (*.nwm)"}, "nwm", false, false}},
        {"sdCollection", {"", {"Noteweald Collection (*.nwm)"}, "nwm", true, false}},
        {"odSelectFiles", {"", {"All Files (*.*)"}, "", false, false, true}},
        {"odSelectWebPage", {"", {"HTML Files (*.htm *.html *.mht)"}, "", false, false}},
        {"sdExportWebPage",
         {"",
          {"WebPage, complete (*.htm *.html)", "Web Archyve, single file (*.mht)"},
          "htm",
          true,
          false}},
        {"sdSaveAttachment", {"", {}, "", true, true}},
    };
    EXPECT_EQ(SharedDialogSetups().size(), std::size(cases));
    TWidgetUiPort port(&settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSeen seen;
        bool found = false;
        // The Choose calls below block until their dialog closes, so the probe is queued first and
        // runs inside the dialog's event loop. It finds the visible dialog by name, copies its
        // settings and rejects it, which lets the call return. The captured locals are still
        // alive, as this frame is waiting.
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<QFileDialog*>(w);
                if (!d || d->objectName() != c.name || !d->isVisible()) continue;
                found = true;
                seen = {d->windowTitle(),
                        d->nameFilters(),
                        d->defaultSuffix(),
                        d->acceptMode() == QFileDialog::AcceptSave,
                        !d->testOption(QFileDialog::DontConfirmOverwrite),
                        d->fileMode() == QFileDialog::ExistingFiles};
                d->reject();
            }
        });
        TFileDialogSetup setup = SharedDialogSetup(c.name);
        if (c.expected.save) {
            // A rejected dialog reports "no choice" in two ways: an empty optional for saving, an
            // empty list for opening.
            EXPECT_EQ(port.ChooseSaveFile(setup), std::nullopt);
        } else {
            EXPECT_TRUE(port.ChooseOpenFiles(setup).isEmpty());
        }
        ASSERT_TRUE(found);
        // Without a title of its own a dialog has the platform's.
        if (!c.expected.title.isEmpty()) {
            EXPECT_EQ(seen.title, c.expected.title);
        }
        if (!c.expected.filters.isEmpty()) {
            EXPECT_EQ(seen.filters, c.expected.filters);
        }
        EXPECT_EQ(seen.suffix, c.expected.suffix);
        EXPECT_EQ(seen.save, c.expected.save);
        // Asking before overwriting matters only when saving, so the `confirm` column is not
        // compared for the open dialogs.
        if (seen.save) {
            EXPECT_EQ(seen.confirm, c.expected.confirm);
        }
        EXPECT_EQ(seen.many, c.expected.many);
    }
    EXPECT_TRUE(SharedDialogSetup("nothing").Name.isEmpty());
}

TEST_F(Repository, TheStyleSheetsGiveTheHeaderAndEveryOtherRowTheirColours) {
    EXPECT_TRUE(ApplyStyleSheet(view, "ssBrowserTable"));
    EXPECT_TRUE(view.alternatingRowColors());
    EXPECT_EQ(view.palette().color(QPalette::AlternateBase), QColor(234, 234, 234));
    const QPalette header = view.horizontalHeader()->palette();
    EXPECT_EQ(header.color(QPalette::Button), QColor(105, 105, 105));
    EXPECT_EQ(header.color(QPalette::ButtonText), QColor(Qt::white));
    EXPECT_EQ(view.horizontalHeader()->font().pixelSize(), 11);
    EXPECT_FALSE(ApplyStyleSheet(view, "ssNothing"));
    EXPECT_EQ(GridStyle("stlDBManager_NotFound").Text, QColor(Qt::red));
    EXPECT_EQ(GridStyle("stlByTwo").Background, QColor(234, 234, 234));
}

TEST_F(Repository, TheLookAndFeelIsTheStoredStyleUnlessTheNativeOneIsKept) {
    // The style belongs to the whole application, so it is remembered here and put back at the
    // end, or later tests would run under "windows".
    const QString before = QApplication::style()->name();
    settings.SetValue("2.2/dm/Kind", "Windows");
    settings.SetValue("2.2/dm/NativeStyle", true);
    RestoreLookAndFeel(settings);
    EXPECT_EQ(QApplication::style()->name(), before);
    settings.SetValue("2.2/dm/NativeStyle", false);
    RestoreLookAndFeel(settings);
    EXPECT_EQ(QApplication::style()->name(), "windows");
    // A name no style answers to leaves the running style in place. Storing afterwards writes the
    // running style's name, so "windows" replaces the unknown name in the settings.
    settings.SetValue("2.2/dm/Kind", "NoSuchStyle");
    RestoreLookAndFeel(settings);
    EXPECT_EQ(QApplication::style()->name(), "windows");
    StoreLookAndFeel(settings, false);
    EXPECT_EQ(settings.Text("2.2/dm/Kind"), "windows");
    QApplication::setStyle(before);
}

// The items that act on an open knowledge base and the main window.
class RepositoryOnAKnowledgeBase : public testing::DmEngineTest {
  protected:
    TEditRepository repository;
};

TEST_F(RepositoryOnAKnowledgeBase, TheAuthorsAreItsUsersAndTheDateNeedsTheRightToEdit) {
    MakeKnowledgeBase();
    testing::TEngineUnderTest kb(testing::FullRights(10072));
    kb.ConnectLocal(Folder());
    ASSERT_EQ(dmEngine, &kb.engine);
    // The repository was built before the base was opened, so the source has to look up the engine
    // when it is called, not when the item is made.
    const std::vector<TComboItem> authors =
        repository.ItemAs<TComboRepositoryItem>("rArticleUser")->ItemSource();
    ASSERT_EQ(authors.size(), 1u);
    EXPECT_EQ(authors[0].Value.toInt(), 10072);
    EXPECT_EQ(authors[0].Text, "Administrator");

    QTableView view;
    QStandardItemModel model(1, 1);
    view.setModel(&model);
    auto* date = repository.ItemAs<TDateRepositoryItem>("rArticleDate");
    QWidget* editor = date->createEditor(&view, QStyleOptionViewItem(), model.index(0, 0));
    EXPECT_NE(editor, nullptr);
    // The editor was made outside the view's own editing, so the test deletes it.
    delete editor;
    // The same user with only the right to edit documents taken away, so the null editor and the
    // message below come from that right.
    TCurrentUser reader = testing::FullRights(10072);
    reader.DocumentsEdit = false;
    kb.workspace.SetCurrentUser(reader);
    EXPECT_EQ(date->createEditor(&view, QStyleOptionViewItem(), model.index(0, 0)), nullptr);
    ASSERT_FALSE(ui.Messages.empty());
    EXPECT_EQ(ui.Messages.back().Text, "You don't have permission to use this option.");
}

TEST_F(RepositoryOnAKnowledgeBase, TheCategoriesButtonRunsTheMainWindowsCategoriesCommand) {
    QMainWindow main;
    main.setObjectName("frmMain");
    QAction* categories = main.menuBar()->addMenu("&Document")->addAction("Document Categories");
    categories->setObjectName("btnDocumentCategories");
    int runs = 0;
    QObject::connect(categories, &QAction::triggered, [&] { ++runs; });
    main.show();
    // The handler is handed neither the window nor the action, so the object names set above must
    // match those it looks for. The index passed is invalid, so the command must run without a
    // cell.
    repository.ItemAs<TButtonRepositoryItem>("rAticleCategories")->OnButtonClick({});
    EXPECT_EQ(runs, 1);
}

TEST(ImageLists, ThePicturesTheItemsUse) {
    EXPECT_FALSE(ListImage(TImageList::imgArticles, 0).isNull());
    EXPECT_FALSE(ListImage(TImageList::imgArticles, 1).isNull());
    EXPECT_TRUE(ListImage(TImageList::imgArticles, 2).isNull());
    // The menu list has gaps: these numbers have pictures, while 5, although lower, gives a null
    // icon.
    for (int i : {161, 162, 163, 164, 236, 238}) {
        EXPECT_FALSE(ListImage(TImageList::imgMenu, i).isNull()) << i;
    }
    EXPECT_TRUE(ListImage(TImageList::imgMenu, 5).isNull());
    for (int i = 0; i < ImageCount(TImageList::imgCategories); ++i) {
        EXPECT_FALSE(ListImage(TImageList::imgCategories, i).isNull()) << i;
    }
    EXPECT_EQ(ListImage(TImageList::ImgIcons32, 0).availableSizes().value(0), QSize(32, 32));
}

}  // namespace
}  // namespace noteweald
