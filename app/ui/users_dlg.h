// The user manager: the users in a read-only grid (gUsers) with a navigator bar, and the
// focused user's record in our property grid (vgUsers) with the categories "Login Data",
// "Permissions" and "User Data". The permission rows are greyed and take no focus while
// the user is an administrator, who holds every right. The password row sets a new
// password (masked) and never shows the stored value. The dialog edits the user table of
// the knowledge base, whose own rules decide each post and delete.
//
// Thread contract: main thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <memory>
#include <optional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace ostrim {
class TOSTRIMTable;
class TDataSource;
}  // namespace ostrim

namespace noteweald {

struct TCurrentUser;

// The two-item check group of a permission field.
class TCheckGroupEditor : public QWidget {
    Q_OBJECT

  public:
    TCheckGroupEditor(const QString& item0, const QString& item1, QWidget* parent);
    std::optional<QString> Value() const;
    void SetValue(const std::optional<QString>& value);
    QCheckBox* Item(int i) const { return items_[size_t(i)]; }

  Q_SIGNALS:
    void Changed();

  private:
    std::array<QCheckBox*, 2> items_{};
};

class TfrmUsers : public QDialog {
    Q_OBJECT

  public:
    explicit TfrmUsers(ostrim::TOSTRIMTable& users, QWidget* parent = nullptr);
    ~TfrmUsers() override;

    // The permission rows follow the status row's value (before it is posted too).
    void UpdatePermissionRows();
    // With the user table in edit or insert: "Do you want to save data?"; Yes posts (the
    // table's rules apply), anything else cancels.
    void AskSaveUser();
    // The grid's rows again from the table, the focused user kept.
    void RefreshUsers();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    class TRecordLink;
    struct TRow {
        const char* Field;
        QTreeWidgetItem* Item = nullptr;
        QWidget* Editor = nullptr;
        bool Permission = false;
    };
    void BuildGrid();
    QTreeWidgetItem* AddCategory(const QString& caption);
    void AddRow(QTreeWidgetItem* category, const char* field, const QString& caption,
                QWidget* editor, bool permission);
    void LoadRecord();
    void StoreField(const char* field, const std::optional<QString>& value);
    bool StartEdit();
    void FocusRow(int row);
    void Insert();
    void Delete();
    void Post();
    void Cancel();
    TRow* Row(const char* field);

    ostrim::TOSTRIMTable& users_;
    std::unique_ptr<ostrim::TDataSource> source_;
    std::unique_ptr<TRecordLink> link_;
    QTableWidget* gUsers_ = nullptr;
    QTreeWidget* vgUsers_ = nullptr;
    std::vector<TRow> rows_;
    // Set while the editors are filled from the record, so that filling edits nothing.
    bool loading_ = false;
};

// "User Manager": without administrator rights the permission refusal, else the dialog,
// modal, for one use.
void ShowUserManager(const TCurrentUser& user, ostrim::TOSTRIMTable& users, QWidget* parent);

}  // namespace noteweald
