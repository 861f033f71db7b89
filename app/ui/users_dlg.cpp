/*
 * A modal dialog that edits the user table directly: a list of records on the left, a property
 * grid for the current one on the right. Typing or ticking in the grid puts the table into edit
 * state and writes the field at once; the record is saved only by a later post. Changes in the
 * table come back through a data link that reloads the grid. The shared flag loading_ breaks that
 * circle: while it is set, the link and the list's selection handler do nothing. Selecting another
 * row or closing during an edit asks whether to save.
 */
#include "users_dlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>

#include "app_errors.h"
#include "app_routines.h"
#include "app_services.h"
#include "command_guard.h"
#include "current_user.h"
#include "data_source.h"
#include "ostrim_table.h"
#include "permissions.h"
#include "sql_routines.h"
#include "table_text.h"
#include "ui_port.h"

namespace noteweald {

namespace {

// No value comes back when the table is closed, when it has no records or when the field is null;
// the first two are tested before the field is touched.
std::optional<QString> FieldText(const ostrim::TDataSet& table, const char* name) {
    if (!table.Active() || table.IsEmpty()) return std::nullopt;
    const ostrim::TField& field = table.FieldByName(name);
    if (field.IsNull()) return std::nullopt;
    return FromTableText(field.AsString());
}

QString StatusCaption(const std::optional<QString>& status) {
    QStringList names;
    if (HasPermission(status, kStatusAdmin)) names << "Admin";
    if (HasPermission(status, kStatusAutoLogin)) names << "Auto Login";
    return names.join(", ");
}

}  // namespace

// ---- the check group --------------------------------------------------------------------------

TCheckGroupEditor::TCheckGroupEditor(const QString& item0, const QString& item1, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    const QString captions[2] = {item0, item1};
    for (int i = 0; i < 2; ++i) {
        items_[size_t(i)] = new QCheckBox(captions[i], this);
        items_[size_t(i)]->setObjectName(QString("item%1").arg(i));
        layout->addWidget(items_[size_t(i)]);
        // Uses clicked, not toggled: it fires for the user's clicks but not for setChecked, so
        // SetValue can load a record without raising Changed and writing the value back.
        connect(items_[size_t(i)], &QCheckBox::clicked, this, &TCheckGroupEditor::Changed);
    }
    layout->addStretch();
}

std::optional<QString> TCheckGroupEditor::Value() const {
    return CheckGroupText(items_[0]->isChecked(), items_[1]->isChecked());
}

void TCheckGroupEditor::SetValue(const std::optional<QString>& value) {
    for (int i = 0; i < 2; ++i) items_[size_t(i)]->setChecked(HasPermission(value, i));
}

// ---- the record link ----------------------------------------------------------------------------

class TfrmUsers::TRecordLink final : public ostrim::TDataLink {
  public:
    explicit TRecordLink(TfrmUsers& form) : form_(form) {}

  protected:
    void ActiveChanged() override { Changed(); }
    void DataSetChanged() override { Changed(); }
    void DataSetScrolled(int) override { Changed(); }
    void RecordChanged(ostrim::TField*) override { Changed(); }

  private:
    void Changed() {
        // Notifications set off by the form's own writes are dropped here; otherwise the field
        // writes in UpdatePermissionRows would come back through RecordChanged and start it again.
        if (form_.loading_) return;
        form_.LoadRecord();
        form_.UpdatePermissionRows();
    }
    TfrmUsers& form_;
};

// ---- the dialog
// -----------------------------------------------------------------------------------

TfrmUsers::TfrmUsers(ostrim::TOSTRIMTable& users, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      users_(users),
      source_(std::make_unique<ostrim::TDataSource>(nullptr)),
      link_(std::make_unique<TRecordLink>(*this)) {
    setObjectName("frmUsers");
    setWindowTitle("User Manager");

    gUsers_ = new QTableWidget(0, 2, this);
    gUsers_->setObjectName("gUsers");
    gUsers_->setHorizontalHeaderLabels({"Username", "Status"});
    gUsers_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    gUsers_->setSelectionBehavior(QAbstractItemView::SelectRows);
    gUsers_->setSelectionMode(QAbstractItemView::SingleSelection);
    gUsers_->verticalHeader()->hide();
    gUsers_->horizontalHeader()->setStretchLastSection(true);
    // Moving between the two cells of one row is not a change of record, hence the comparison with
    // previous.
    connect(gUsers_, &QTableWidget::currentCellChanged, this,
            [this](int row, int, int previous, int) {
                if (!loading_ && row != previous) FocusRow(row);
            });

    auto* navigator = new QHBoxLayout;
    const std::pair<const char*, void (TfrmUsers::*)()> buttons[] = {
        {"Insert", &TfrmUsers::Insert},
        {"Delete", &TfrmUsers::Delete},
        {"Post", &TfrmUsers::Post},
        {"Cancel", &TfrmUsers::Cancel},
    };
    for (const auto& [caption, action] : buttons) {
        auto* b = new QPushButton(caption, this);
        b->setObjectName(QString("btn") + caption);
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, action);
        navigator->addWidget(b);
    }
    navigator->addStretch();

    vgUsers_ = new QTreeWidget(this);
    vgUsers_->setObjectName("vgUsers");
    vgUsers_->setColumnCount(2);
    vgUsers_->setHeaderHidden(true);
    vgUsers_->setRootIsDecorated(false);
    vgUsers_->setColumnWidth(0, 117);
    BuildGrid();

    auto* close = new QPushButton("&Close", this);
    close->setObjectName("btnClose");
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto* left = new QVBoxLayout;
    left->addWidget(gUsers_);
    left->addLayout(navigator);
    auto* right = new QVBoxLayout;
    right->addWidget(vgUsers_);
    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch();
    closeRow->addWidget(close);
    right->addLayout(closeRow);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addLayout(right, 1);
    resize(720, 420);
    setFixedSize(size());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }

    // Attached only now: from here on the table's events reach LoadRecord and
    // UpdatePermissionRows, which need the rows made by BuildGrid. LoadRecord runs before
    // UpdatePermissionRows because the latter reads the Admin box, not the table.
    source_->SetDataSet(&users_);
    link_->SetDataSource(source_.get());
    RefreshUsers();
    LoadRecord();
    UpdatePermissionRows();
}

TfrmUsers::~TfrmUsers() {
    // The table is borrowed and lives on after the dialog, so the link is detached before the
    // child widgets that its callbacks use are gone.
    link_->SetDataSource(nullptr);
    source_->SetDataSet(nullptr);
}

QTreeWidgetItem* TfrmUsers::AddCategory(const QString& caption) {
    auto* item = new QTreeWidgetItem(vgUsers_, {caption});
    item->setFirstColumnSpanned(true);
    item->setFlags(Qt::ItemIsEnabled);
    QFont bold = item->font(0);
    bold.setBold(true);
    item->setFont(0, bold);
    item->setExpanded(true);
    return item;
}

void TfrmUsers::AddRow(QTreeWidgetItem* category, const char* field, const QString& caption,
                       QWidget* editor, bool permission) {
    auto* item = new QTreeWidgetItem(category, {caption});
    editor->setObjectName(QString("row") + field);
    vgUsers_->setItemWidget(item, 1, editor);
    rows_.push_back({field, item, editor, permission});
}

void TfrmUsers::BuildGrid() {
    // The handler keeps field as a bare pointer, so pass a string literal. textEdited fires for
    // typing but not for setText or clear, so loading a record stores nothing.
    const auto lineEdit = [this](const char* field, bool masked) {
        auto* edit = new QLineEdit(vgUsers_);
        if (masked) edit->setEchoMode(QLineEdit::Password);
        connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) {
            if (!StartEdit()) return;
            // An emptied box is stored as null, not as an empty string.
            StoreField(field, text.isEmpty() ? std::nullopt : std::optional<QString>(text));
        });
        return edit;
    };
    const auto checkGroup = [this](const char* field, const char* item0, const char* item1) {
        auto* group = new TCheckGroupEditor(item0, item1, vgUsers_);
        connect(group, &TCheckGroupEditor::Changed, this, [this, field, group] {
            // The click has already flipped the box by now; if the table cannot be edited,
            // reloading puts the stored state back.
            if (!StartEdit()) {
                LoadRecord();
                return;
            }
            StoreField(field, group->Value());
            if (std::string_view(field) == "Status") UpdatePermissionRows();
        });
        return group;
    };
    QTreeWidgetItem* login = AddCategory("Login Data");
    AddRow(login, "Username", "Username", lineEdit("Username", false), false);
    AddRow(login, "Password", "Password", lineEdit("Password", true), false);
    AddRow(login, "Status", "Status", checkGroup("Status", "Admin", "Auto Login"), false);
    QTreeWidgetItem* permissions = AddCategory("Permissions");
    AddRow(permissions, "Categories", "Categories", checkGroup("Categories", "Edit", "Delete"),
           true);
    AddRow(permissions, "Articles", "Documents", checkGroup("Articles", "Edit", "Delete"), true);
    AddRow(permissions, "Attachments", "Attachments", checkGroup("Attachments", "Edit", "Delete"),
           true);
    AddRow(permissions, "Output", "Output", checkGroup("Output", "Print", "Export"), true);
    AddRow(permissions, "Additional", "Additional",
           checkGroup("Additional", "Edit others", "Restricted document view"), true);
    QTreeWidgetItem* data = AddCategory("User Data");
    AddRow(data, "Name", "Name", lineEdit("Name", false), false);
    AddRow(data, "Comments", "Comments", lineEdit("Comments", false), false);
}

TfrmUsers::TRow* TfrmUsers::Row(const char* field) {
    for (TRow& row : rows_) {
        if (std::string_view(row.Field) == field) return &row;
    }
    return nullptr;
}

// Fills the editors from the current record. The flag is a plain bool, cleared at the end, so a
// caller that has set loading_ must clear it before calling this, as UpdatePermissionRows does, or
// its own section loses the protection early.
void TfrmUsers::LoadRecord() {
    loading_ = true;
    for (TRow& row : rows_) {
        const std::optional<QString> value = FieldText(users_, row.Field);
        if (auto* group = qobject_cast<TCheckGroupEditor*>(row.Editor)) {
            group->SetValue(value);
        } else if (auto* edit = qobject_cast<QLineEdit*>(row.Editor)) {
            // The stored password is never shown; what is typed replaces it.
            const bool password = std::string_view(row.Field) == "Password";
            // Outside edit state the password box is emptied, and in edit state with a null field
            // too. In edit state with a value it is left alone, so a reload caused by another
            // field does not wipe what was just typed.
            if (password && IsEditing(users_) && users_.FieldByName("Password").IsNull())
                edit->clear();
            else if (!password || !IsEditing(users_))
                edit->setText(password ? QString() : value.value_or(QString()));
        }
    }
    loading_ = false;
}

// Tells whether the caller may store a value, entering edit state if needed. An empty table has no
// record to edit, so a new one is begun instead. A raised error leaves started false.
bool TfrmUsers::StartEdit() {
    if (loading_ || !users_.Active()) return false;
    if (IsEditing(users_)) return true;
    bool started = false;
    // The editor being typed into keeps what it shows: entering edit state reloads nothing.
    loading_ = true;
    RunGuarded([&] {
        if (users_.IsEmpty()) {
            users_.Insert();
        } else {
            users_.Edit();
        }
        started = true;
    });
    loading_ = false;
    return started;
}

// Expects edit state, which the editors' handlers reach through StartEdit. No value sets the field
// to null, and text that ToTableTextOrReport turns down leaves the field as it was.
void TfrmUsers::StoreField(const char* field, const std::optional<QString>& value) {
    loading_ = true;
    RunGuarded([&] {
        ostrim::TField& f = users_.FieldByName(field);
        if (!value) {
            f.Clear();
            return;
        }
        std::string bytes;
        if (ToTableTextOrReport(*value, f.DisplayLabel().c_str(), bytes)) f.SetAsString(bytes);
    });
    loading_ = false;
}

// Admin brings the other rights with it, so their rows are filled in and locked. Ticking Admin
// during an edit sets Categories to ";0,1", which ticks both Edit and Delete, and Additional to
// ";0", which ticks Edit others and leaves Restricted document view off. Outside edit state only
// the locking happens. Clearing Admin unlocks the rows but keeps the values filled in.
void TfrmUsers::UpdatePermissionRows() {
    TRow* status = Row("Status");
    const bool admin =
        static_cast<TCheckGroupEditor*>(status->Editor)->Item(kStatusAdmin)->isChecked();
    if (admin && IsEditing(users_)) {
        loading_ = true;
        RunGuarded([&] {
            for (const char* f : {"Categories", "Articles", "Attachments", "Output"})
                users_.FieldByName(f).SetAsString(";0,1");
            users_.FieldByName("Additional").SetAsString(";0");
        });
        loading_ = false;
        LoadRecord();
    }
    for (TRow& row : rows_) {
        if (!row.Permission) continue;
        // Disabling the tree item greys the caption; the editor is a widget of its own and has to
        // be switched separately.
        row.Item->setDisabled(admin);
        row.Editor->setEnabled(!admin);
        row.Editor->setFocusPolicy(admin ? Qt::NoFocus : Qt::StrongFocus);
    }
}

// Ends a pending edit before the focus leaves the record. Without a user interface port the answer
// counts as No and the changes are dropped.
void TfrmUsers::AskSaveUser() {
    if (!IsEditing(users_)) return;
    UiPort* ui = Services().Ui;
    const int answer =
        ui ? ui->Message("Do you want to save data?", mtConfirmation, mbYesNo, 0) : mrNo;
    if (answer == mrYes) {
        const bool posted = RunGuarded([&] { users_.Post(); });
        // A refused post leaves nothing half-saved behind the focus change.
        if (!posted && IsEditing(users_)) users_.Cancel();
    } else {
        users_.Cancel();
    }
    RefreshUsers();
}

void TfrmUsers::RefreshUsers() {
    loading_ = true;
    gUsers_->setRowCount(0);
    if (users_.Active()) {
        const int32_t current =
            users_.IsEmpty() || IsEditing(users_) ? -1 : users_.FieldByName("UserID").AsInteger();
        if (!IsEditing(users_)) {
            // The list is read by moving the table's own cursor from first to last, so the
            // position is saved and restored, with the controls disabled during the walk.
            const ostrim::TBookmark mark = users_.GetBookmark();
            users_.DisableControls();
            int focused = -1;
            for (users_.First(); !users_.Eof(); users_.Next()) {
                const int row = gUsers_->rowCount();
                gUsers_->insertRow(row);
                auto* name = new QTableWidgetItem(FieldText(users_, "Username").value_or(""));
                name->setData(Qt::UserRole, users_.FieldByName("UserID").AsInteger());
                gUsers_->setItem(row, 0, name);
                gUsers_->setItem(row, 1,
                                 new QTableWidgetItem(StatusCaption(FieldText(users_, "Status"))));
                // Rows may have shifted since the last fill, so the current record is found again
                // by UserID: met as the third row, it makes focused 2.
                if (users_.FieldByName("UserID").AsInteger() == current) focused = row;
            }
            if (!mark.empty()) users_.GotoBookmark(mark);
            users_.EnableControls();
            if (focused >= 0) gUsers_->setCurrentCell(focused, 0);
        }
    }
    loading_ = false;
}

void TfrmUsers::FocusRow(int row) {
    // Comes first because it may rebuild the list; the row is then checked against the new count
    // and its UserID read from the new cells.
    AskSaveUser();
    if (row < 0 || row >= gUsers_->rowCount()) return;
    const int id = gUsers_->item(row, 0)->data(Qt::UserRole).toInt();
    RunGuarded([&] { users_.Locate("UserID", {ostrim::TVariant::Integer(id)}, 0); });
    // A rebuild selects the record that was current before, so the requested row is selected
    // again, under the flag to keep currentCellChanged from calling this method anew.
    loading_ = true;
    gUsers_->setCurrentCell(row, 0);
    loading_ = false;
}

void TfrmUsers::Insert() {
    RunGuarded([&] { users_.Insert(); });
}

void TfrmUsers::Delete() {
    if (!users_.Active() || users_.IsEmpty()) return;
    UiPort* ui = Services().Ui;
    // Without a user interface port nobody can confirm, so nothing is deleted.
    if (!ui || ui->Message("Delete record?", mtConfirmation,
                           TMsgDlgButtons(Button(mbOK) | Button(mbCancel)), 0) != mrOk)
        return;
    RunGuarded([&] { users_.Delete(); });
    RefreshUsers();
}

void TfrmUsers::Post() {
    RunGuarded([&] { users_.Post(); });
    RefreshUsers();
}

void TfrmUsers::Cancel() {
    RunGuarded([&] { users_.Cancel(); });
    RefreshUsers();
}

void TfrmUsers::closeEvent(QCloseEvent* event) {
    // Asked before the dialog goes, so that the caller's table is not left in edit state.
    AskSaveUser();
    QDialog::closeEvent(event);
}

void ShowUserManager(const TCurrentUser& user, ostrim::TOSTRIMTable& users, QWidget* parent) {
    if (!user.IsAdmin) DenyPermission();
    TfrmUsers form(users, parent);
    form.exec();
}

}  // namespace noteweald
