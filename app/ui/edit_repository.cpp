/*
 * Supplies item delegates that paint and edit cells, and a repository that builds and names them.
 * The view asks a delegate for an editor, has it filled by setEditorData and gets the result back
 * through setModelData, which calls OnChange after writing. Items with PostAtOnce emit commitData
 * on a user's change, so the write happens while the editor is still open. The repository's
 * constructor ties the items to the data modules through handlers, which look up dm and dmEngine
 * when they run.
 */
#include "edit_repository.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStyle>
#include <QToolButton>

#include "app_dm.h"
#include "app_errors.h"
#include "app_images.h"
#include "app_routines.h"
#include "dm_engine.h"
#include "ostrim_table.h"
#include "permissions.h"
#include "table_text.h"
#include "widget_routines.h"

namespace noteweald {
namespace {

// An editor is either the combo itself or a wrapper widget holding the combo and a button, so both
// shapes are tried.
TRepositoryCombo* ComboOf(QWidget* editor) {
    if (auto* combo = qobject_cast<TRepositoryCombo*>(editor)) return combo;
    return editor ? editor->findChild<TRepositoryCombo*>() : nullptr;
}

QVariant EditValue(const QModelIndex& index) {
    return index.data(Qt::EditRole);
}

// Values compare as text, so the integer 2 from a list matches a stored "2". A null matches
// nothing, not even another null.
bool SameValue(const QVariant& a, const QVariant& b) {
    return !a.isNull() && !b.isNull() && a.toString() == b.toString();
}

}  // namespace

void TRepositoryCombo::showPopup() {
    // A false answer keeps the list closed and leaves the current choice as it was.
    if (BeforePopup && !BeforePopup()) return;
    QComboBox::showPopup();
}

TRepositoryItem::TRepositoryItem(const QString& name, QObject* parent)
    : QStyledItemDelegate(parent) {
    setObjectName(name);
}

void TRepositoryItem::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                           const QModelIndex&) const {
    // The editor covers the whole cell. The base class would fit it to the text area, beside an
    // icon or check mark.
    editor->setGeometry(option.rect);
}

void TRepositoryItem::Changed(QWidget* editor) {
    // The view answers this signal by calling setModelData for the editor, without closing it.
    Q_EMIT commitData(editor);
}

// ---- image and lookup combos ---------------------------------------------------------------

TComboRepositoryItem::TComboRepositoryItem(const QString& name, std::vector<TComboItem> items,
                                           QObject* parent)
    : TRepositoryItem(name, parent), items_(std::move(items)) {}

const std::vector<TComboItem>& TComboRepositoryItem::Items() const {
    if (!ItemSource) return items_;
    // With an ItemSource the list is fetched anew on each call and kept in current_, which
    // painting reads. The returned reference shows the new content after the next call.
    current_ = ItemSource();
    return current_;
}

// This reads the cached list and does not refresh it. A value missing from a fixed list is shown
// raw, so a 7 in a list of 1 to 3 appears as "7", whereas one missing from a sourced list shows as
// blank.
QString TComboRepositoryItem::DisplayText(const QVariant& value) const {
    for (const TComboItem& item : ItemSource ? current_ : items_) {
        if (SameValue(item.Value, value)) return item.Text;
    }
    return ItemSource || value.isNull() ? QString() : value.toString();
}

void TComboRepositoryItem::initStyleOption(QStyleOptionViewItem* option,
                                           const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    const QVariant value = EditValue(index);
    // Painting fetches the list only while the cache is empty, since asking the source for each
    // cell could mean walking a table every time. Otherwise the cache is renewed when an editor is
    // created.
    if (ItemSource && current_.empty()) Items();
    option->text = DisplayText(value);
    for (const TComboItem& item : ItemSource ? current_ : items_) {
        if (!SameValue(item.Value, value) || item.Icon.isNull()) continue;
        option->icon = item.Icon;
        option->features |= QStyleOptionViewItem::HasDecoration;
    }
}

QWidget* TComboRepositoryItem::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                            const QModelIndex&) const {
    // Qt declares createEditor const, but the handlers connected below must emit a signal of this
    // object, which needs a non-const pointer.
    auto* self = const_cast<TComboRepositoryItem*>(this);
    QWidget* editor = nullptr;
    TRepositoryCombo* combo = nullptr;
    // Only an item with a button picture needs the wrapper. Without one, the combo itself is the
    // editor.
    if (!ButtonPicture.isNull()) {
        editor = new QWidget(parent);
        auto* row = new QHBoxLayout(editor);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        combo = new TRepositoryCombo(editor);
        auto* button = new QToolButton(editor);
        button->setObjectName("btnAdded");
        button->setIcon(ButtonPicture);
        row->addWidget(combo, 1);
        row->addWidget(button);
        // The button is as wide as it is high.
        button->setFixedWidth(combo->sizeHint().height());
        QObject::connect(button, &QToolButton::clicked, editor, [self] {
            if (self->OnButton) self->OnButton(1);
        });
    } else {
        editor = combo = new TRepositoryCombo(parent);
    }
    editor->setObjectName(objectName());
    // The outer widget carries the item's name, so an inner combo gets a name of its own. For
    // rArticleProduct that is "rArticleProductCombo".
    if (combo != editor) combo->setObjectName(objectName() + "Combo");
    combo->setEditable(Editable);
    combo->BeforePopup = OnInitPopup;
    for (const TComboItem& item : Items()) combo->addItem(item.Icon, item.Text, item.Value);
    // The activated signal comes from the user's choice and not from setCurrentIndex, so filling
    // the editor does not post anything. OnActivated runs before the commit because it may change
    // the list or the selection that is about to be written.
    QObject::connect(combo, &QComboBox::activated, editor, [self, combo, editor] {
        if (self->OnActivated) self->OnActivated(*combo);
        if (self->PostAtOnce) self->Changed(editor);
    });
    return editor;
}

void TComboRepositoryItem::setEditorData(QWidget* editor, const QModelIndex& index) const {
    TRepositoryCombo* combo = ComboOf(editor);
    if (!combo) return;
    const QVariant value = EditValue(index);
    // With no match the index stays -1 and the combo shows no selection. Should several entries
    // carry the same value, the last one wins.
    int found = -1;
    for (int i = 0; i < combo->count(); ++i) {
        if (SameValue(combo->itemData(i), value)) found = i;
    }
    combo->setCurrentIndex(found);
}

void TComboRepositoryItem::setModelData(QWidget* editor, QAbstractItemModel* model,
                                        const QModelIndex& index) const {
    TRepositoryCombo* combo = ComboOf(editor);
    // The editor of a read-only item can still be opened, so the write is refused here.
    if (!combo || ReadOnly) return;
    if (Editable) {
        const QString typed = combo->currentText();
        // The whole text must match, including case: typing "low" does not find "Low".
        const int found = combo->findText(typed, Qt::MatchFixedString | Qt::MatchCaseSensitive);
        if (found < 0) {
            // A new text is offered to the list and dropped here: the user then picks it.
            if (!typed.isEmpty() && OnNewText) OnNewText(typed);
            return;
        }
        // Typing alone does not move the selection, so the matched row is selected before its
        // value is read below.
        combo->setCurrentIndex(found);
    }
    if (combo->currentIndex() < 0) return;
    const QVariant value = combo->currentData();
    // Choosing the value already stored writes nothing and does not call OnChange.
    if (SameValue(value, EditValue(index))) return;
    model->setData(index, value, Qt::EditRole);
    if (OnChange) OnChange(index);
}

// ---- check groups ----------------------------------------------------------------------------

TCheckGroupRepositoryItem::TCheckGroupRepositoryItem(const QString& name, QStringList captions,
                                                     int columns, QObject* parent)
    : TRepositoryItem(name, parent), captions_(std::move(captions)), columns_(columns) {}

// The stored form is a semicolon followed by the indexes of the ticked boxes. Two ticked boxes
// give ";0,1", only the second gives ";1", and none gives ";".
QString TCheckGroupRepositoryItem::Encode(const std::vector<bool>& checked) {
    QStringList on;
    for (size_t i = 0; i < checked.size(); ++i) {
        if (checked[i]) on << QString::number(i);
    }
    return ";" + on.join(',');
}

std::vector<bool> TCheckGroupRepositoryItem::Decode(const QString& value, int count) {
    std::vector<bool> checked(size_t(count), false);
    const qsizetype start = value.indexOf(';');
    // Text before the first semicolon is ignored, and a value without a semicolon means that no
    // box is ticked.
    if (start < 0) return checked;
    for (const QString& part : value.mid(start + 1).split(',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = part.trimmed().toInt(&ok);
        // Parts that are not numbers or lie outside the group are skipped. With a count of 2,
        // ";1,5" ticks only the second box.
        if (ok && n >= 0 && n < count) checked[size_t(n)] = true;
    }
    return checked;
}

void TCheckGroupRepositoryItem::initStyleOption(QStyleOptionViewItem* option,
                                                const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    const std::vector<bool> checked = Decode(EditValue(index).toString(), int(captions_.size()));
    QStringList on;
    for (int i = 0; i < captions_.size(); ++i) {
        if (checked[size_t(i)]) on << captions_[i];
    }
    option->text = on.join(", ");
}

QWidget* TCheckGroupRepositoryItem::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                                 const QModelIndex&) const {
    if (ReadOnly) return nullptr;
    auto* self = const_cast<TCheckGroupRepositoryItem*>(this);
    auto* editor = new QWidget(parent);
    editor->setObjectName(objectName());
    editor->setAutoFillBackground(true);
    auto* grid = new QGridLayout(editor);
    grid->setContentsMargins(2, 0, 2, 0);
    for (int i = 0; i < captions_.size(); ++i) {
        auto* box = new QCheckBox(captions_[i], editor);
        box->setObjectName(QStringLiteral("chk%1").arg(i));
        // Boxes fill the grid row by row, so with two columns box 0 lands at row 0, column 0 and
        // box 1 at row 0, column 1. The column count must not be zero, as it is a divisor.
        grid->addWidget(box, i / columns_, i % columns_);
        QObject::connect(box, &QCheckBox::toggled, editor, [self, editor] {
            if (self->PostAtOnce) self->Changed(editor);
        });
    }
    return editor;
}

void TCheckGroupRepositoryItem::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const std::vector<bool> checked = Decode(EditValue(index).toString(), int(captions_.size()));
    for (int i = 0; i < captions_.size(); ++i) {
        if (auto* box = editor->findChild<QCheckBox*>(QStringLiteral("chk%1").arg(i))) {
            // Without the blocker, setChecked would fire toggled. A PostAtOnce item would then
            // commit while some boxes still held their old state.
            const QSignalBlocker quiet(box);
            box->setChecked(checked[size_t(i)]);
        }
    }
}

void TCheckGroupRepositoryItem::setModelData(QWidget* editor, QAbstractItemModel* model,
                                             const QModelIndex& index) const {
    std::vector<bool> checked(size_t(captions_.size()), false);
    for (int i = 0; i < captions_.size(); ++i) {
        auto* box = editor->findChild<QCheckBox*>(QStringLiteral("chk%1").arg(i));
        // A box that cannot be found counts as unticked.
        checked[size_t(i)] = box && box->isChecked();
    }
    const QString value = Encode(checked);
    // The comparison is by text, so an empty cell with no box ticked is still written, as ";".
    if (value == EditValue(index).toString()) return;
    model->setData(index, value, Qt::EditRole);
    if (OnChange) OnChange(index);
}

// ---- dates -----------------------------------------------------------------------------------

void TDateRepositoryItem::initStyleOption(QStyleOptionViewItem* option,
                                          const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    const QDateTime value = EditValue(index).toDateTime();
    option->text = value.isValid() ? QLocale().toString(value, QLocale::ShortFormat) : QString();
}

QWidget* TDateRepositoryItem::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                           const QModelIndex&) const {
    // Returning null means that the view opens no editor. A false answer from OnInitPopup
    // therefore refuses all editing here, while in a combo it only keeps the list closed.
    if (ReadOnly || (OnInitPopup && !OnInitPopup())) return nullptr;
    auto* editor = new QWidget(parent);
    editor->setObjectName(objectName());
    editor->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(editor);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* edit = new QDateTimeEdit(editor);
    edit->setObjectName("edtDate");
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QLocale().dateTimeFormat(QLocale::ShortFormat));
    row->addWidget(edit, 1);
    const struct {
        const char* name;
        const char* caption;
    } buttons[] = {{"btnClear", "Clear"}, {"btnNow", "Now"}, {"btnToday", "Today"}};
    for (const auto& b : buttons) {
        auto* button = new QToolButton(editor);
        button->setObjectName(b.name);
        button->setText(b.caption);
        row->addWidget(button);
        const QString which = b.name;
        QObject::connect(button, &QToolButton::clicked, editor, [edit, editor, which] {
            // A date edit always holds some date, so emptiness is kept in this property. Clear
            // leaves the displayed date alone and only sets the mark. Now and Today remove it here
            // because dateTimeChanged does not fire when the new value equals the one shown.
            editor->setProperty("cleared", which == "btnClear");
            if (which == "btnNow") edit->setDateTime(QDateTime::currentDateTime());
            // Qt turns an invalid time next to a valid date into midnight, so this gives the start
            // of today.
            if (which == "btnToday") edit->setDateTime(QDateTime(QDate::currentDate(), QTime()));
        });
    }
    // Changing the date after pressing Clear makes it count as a value again.
    QObject::connect(edit, &QDateTimeEdit::dateTimeChanged, editor,
                     [editor] { editor->setProperty("cleared", false); });
    return editor;
}

void TDateRepositoryItem::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* edit = editor->findChild<QDateTimeEdit*>("edtDate");
    const QDateTime value = EditValue(index).toDateTime();
    // An empty cell offers the current time as a starting point.
    edit->setDateTime(value.isValid() ? value : QDateTime::currentDateTime());
    // This must follow setDateTime, whose change signal resets the mark. In this order an empty
    // cell whose editor is left untouched is written back as null and not as the current time.
    editor->setProperty("cleared", !value.isValid());
}

void TDateRepositoryItem::setModelData(QWidget* editor, QAbstractItemModel* model,
                                       const QModelIndex& index) const {
    auto* edit = editor->findChild<QDateTimeEdit*>("edtDate");
    // A cleared editor writes a null value, whatever date is still on display.
    const QVariant value = editor->property("cleared").toBool() ? QVariant() : edit->dateTime();
    model->setData(index, value, Qt::EditRole);
    if (OnChange) OnChange(index);
}

// ---- memo, button editor, check box, BLOB -----------------------------------------------------

QWidget* TMemoRepositoryItem::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                           const QModelIndex&) const {
    if (ReadOnly) return nullptr;
    auto* editor = new QPlainTextEdit(parent);
    editor->setObjectName(objectName());
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    return editor;
}

void TMemoRepositoryItem::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // The cast is unchecked and relies on createEditor having made a QPlainTextEdit.
    static_cast<QPlainTextEdit*>(editor)->setPlainText(EditValue(index).toString());
}

void TMemoRepositoryItem::setModelData(QWidget* editor, QAbstractItemModel* model,
                                       const QModelIndex& index) const {
    model->setData(index, static_cast<QPlainTextEdit*>(editor)->toPlainText(), Qt::EditRole);
    if (OnChange) OnChange(index);
}

QWidget* TButtonRepositoryItem::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                             const QModelIndex& index) const {
    if (ReadOnly) return nullptr;
    auto* editor =
        qobject_cast<QLineEdit*>(QStyledItemDelegate::createEditor(parent, option, index));
    if (!editor) editor = new QLineEdit(parent);
    editor->setObjectName(objectName());
    auto* self = const_cast<TButtonRepositoryItem*>(this);
    QAction* ellipsis = AddEditButtonGlyph(
        *editor, QApplication::style()->standardIcon(QStyle::SP_FileDialogContentsView),
        [self, index] {
            if (self->OnButtonClick) self->OnButtonClick(index);
        });
    ellipsis->setObjectName("ellipsis");
    return editor;
}

void TCheckRepositoryItem::initStyleOption(QStyleOptionViewItem* option,
                                           const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    option->features |= QStyleOptionViewItem::HasCheckIndicator;
    option->checkState = EditValue(index).toBool() ? Qt::Checked : Qt::Unchecked;
    // The base class may have put the value's text here, which would be drawn beside the check
    // mark.
    option->text.clear();
}

QWidget* TCheckRepositoryItem::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                            const QModelIndex&) const {
    if (ReadOnly) return nullptr;
    auto* self = const_cast<TCheckRepositoryItem*>(this);
    auto* editor = new QCheckBox(parent);
    editor->setObjectName(objectName());
    editor->setAutoFillBackground(true);
    QObject::connect(editor, &QCheckBox::toggled, editor, [self, editor] {
        if (self->PostAtOnce) self->Changed(editor);
    });
    return editor;
}

void TCheckRepositoryItem::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* box = static_cast<QCheckBox*>(editor);
    // Loading the value must not look like a click, or a PostAtOnce item would commit merely by
    // being opened.
    const QSignalBlocker quiet(box);
    box->setChecked(EditValue(index).toBool());
}

void TCheckRepositoryItem::setModelData(QWidget* editor, QAbstractItemModel* model,
                                        const QModelIndex& index) const {
    const bool on = static_cast<QCheckBox*>(editor)->isChecked();
    // Null and false are kept apart: a null cell with the box unticked is written as false, while
    // a stored false is left alone.
    if (!EditValue(index).isNull() && EditValue(index).toBool() == on) return;
    model->setData(index, on, Qt::EditRole);
    if (OnChange) OnChange(index);
}

TBlobRepositoryItem::TBlobRepositoryItem(const QString& name, QObject* parent)
    : TRepositoryItem(name, parent) {
    ReadOnly = true;
}

void TBlobRepositoryItem::initStyleOption(QStyleOptionViewItem* option,
                                          const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // The cell tells only whether there is content and does not show the bytes themselves.
    option->text = EditValue(index).isNull() ? QString() : QStringLiteral("(BLOB)");
}

// ---- the repository --------------------------------------------------------------------------

template <class T, class... A>
T* TEditRepository::Add(const QString& name, A&&... args) {
    // The name goes first and the repository last, as parent, so an item type added this way needs
    // a constructor in that order. Qt's parent ownership deletes the items with the repository,
    // and items_ only refers to them.
    auto* item = new T(name, std::forward<A>(args)..., this);
    items_[name] = item;
    return item;
}

namespace {

// A lookup list: every record of the open table, its key field's value with the text of
// its name field.
std::vector<TComboItem> TableItems(ostrim::TOSTRIMTable* table, const char* key, const char* name) {
    std::vector<TComboItem> items;
    // A missing or closed table gives an empty list, so a combo can be opened before the table is.
    if (!table || !table->Active()) return items;
    // The walk moves the table's own current record and ends past the last one. Callers cannot
    // count on the position they had before.
    for (table->First(); !table->Eof(); table->Next()) {
        const ostrim::TField& text = table->FieldByName(name);
        items.push_back({table->FieldByName(key).AsInteger(),
                         text.IsNull() ? QString() : FromTableText(text.AsString()),
                         {}});
    }
    return items;
}

}  // namespace

TEditRepository::TEditRepository(QObject* parent) : QObject(parent) {
    setObjectName("ControlsRepository");
    auto* type = Add<TComboRepositoryItem>(
        "rAttachmentType", std::vector<TComboItem>{{0, "Embedded", {}}, {1, "Link to file", {}}});
    // The data module is checked when the handler runs, so the repository can be built before the
    // module exists.
    type->OnChange = [](const QModelIndex&) {
        if (dm) dm->rAttachmentTypePropertiesChange();
    };
    Add<TBlobRepositoryItem>("rAttachmentEmbeddedFile");
    Add<TMemoRepositoryItem>("rAttachmentLink");
    // The stored values are the priority table's numbers; the list runs low to high.
    auto* priority = Add<TComboRepositoryItem>(
        "rArticlePriority",
        std::vector<TComboItem>{{2, "Low", ListImage(TImageList::imgArticles, 0)},
                                {1, "Normal", {}},
                                {3, "High", ListImage(TImageList::imgArticles, 1)}});
    // The choice is written as soon as it is made, without waiting for the editor to close.
    priority->PostAtOnce = true;
    auto* source = Add<TComboRepositoryItem>(
        "rBatchExportFrom",
        std::vector<TComboItem>{
            {"0", "All Documents", ListImage(TImageList::imgMenu, 161)},
            {"1", "Documents in Current Category", ListImage(TImageList::imgMenu, 163)},
            {"2", "In Current and Sub Categories", ListImage(TImageList::imgMenu, 162)},
            {"3", "Current Document", ListImage(TImageList::imgMenu, 164)},
            {"4", "From Collection", {}}});
    source->OnActivated = [source](TRepositoryCombo& combo) {
        // Rows from this number on were added by the pick. With the five fixed entries alone, a
        // first collection arrives at row 5, and if nothing is added the loop below does not run.
        const int before = combo.count();
        PickCollectionSource(combo);
        // A picked collection stays in the list for every later editor.
        for (int i = before; i < combo.count(); ++i) {
            const QString value = combo.itemData(i).toString();
            // The value is stored back as a string, the same type as the fixed entries "0" to "4".
            combo.setItemData(i, value);
            source->FixedItems().push_back({value, combo.itemText(i), {}});
        }
    };
    Add<TCheckGroupRepositoryItem>("rUserPermission", QStringList{"Edit", "Delete"}, 2);
    Add<TCheckGroupRepositoryItem>("rUserStatus", QStringList{"Admin", "Auto Login"}, 2)
        ->PostAtOnce = true;
    auto* user = Add<TComboRepositoryItem>("rArticleUser", std::vector<TComboItem>{});
    // The knowledge base's users by their names, keyed by UserID.
    user->ItemSource = [] {
        return TableItems(dmEngine ? dmEngine->tUser : nullptr, "UserID", "Name");
    };
    user->OnInitPopup = [user] {
        // A read-only author combo still opens as an editor, but its list stays closed and the
        // user is told why. The write itself is refused in setModelData.
        if (!user->ReadOnly) return true;
        ShowInfo("Only user with \"Admin\" permission can change \"Author\" field value.");
        return false;
    };
    // Changing a document's date is editing the document.
    Add<TDateRepositoryItem>("rArticleDate")->OnInitPopup = [] {
        // Without an engine there is no current user to ask, and the editor is allowed.
        if (!dmEngine || dmEngine->GetWorkspace().CurrentUser().DocumentsEdit) return true;
        // An EAbort must not escape through Qt's event handling, which called for the editor. The
        // false returned below already refuses the edit, so the exception ends here.
        try {
            DenyPermission();
        } catch (const EAbort&) {
        }
        return false;
    };
    auto* product = Add<TComboRepositoryItem>("rArticleProduct", std::vector<TComboItem>{});
    // Typed text is allowed here. If it matches no product, setModelData passes it to OnNewText
    // and leaves the record unchanged.
    product->Editable = true;
    product->ItemSource = [] {
        return TableItems(dm ? dm->KnowledgeBase.Product : nullptr, "ProductID", "Product");
    };
    product->OnNewText = [](const QString& typed) {
        if (dm) dm->rArticleProductPropertiesNewLookupDisplayText(typed);
    };
    // Setting a picture is what makes createEditor add the button. Its click arrives in OnButton
    // with the index 1.
    product->ButtonPicture = ListImage(TImageList::imgMenu, 238);
    product->OnButton = [](int buttonIndex) {
        if (dm) dm->ProductButtonClick(buttonIndex);
    };
    // The main window's "Document Categories" command, found by its name.
    Add<TButtonRepositoryItem>("rAticleCategories")->OnButtonClick = [](const QModelIndex&) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            // The search ends at the first window with this name, even if it lacks the command.
            // With no such window the click does nothing.
            if (top->objectName() != "frmMain") continue;
            if (auto* command = top->findChild<QAction*>("btnDocumentCategories"))
                command->trigger();
            return;
        }
    };
    Add<TCheckRepositoryItem>("rArticleApprove")->PostAtOnce = true;
}

TRepositoryItem* TEditRepository::Item(const QString& name) const {
    const auto it = items_.find(name);
    // An unknown name gives null, which callers have to check for.
    return it == items_.end() ? nullptr : it->second;
}

QStringList TEditRepository::Names() const {
    QStringList names;
    for (const auto& [name, item] : items_) names << name;
    return names;
}

}  // namespace noteweald
