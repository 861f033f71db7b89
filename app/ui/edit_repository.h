// The edit repository of the application data module: ready-made item editors that grids,
// the document inspector's property grid and dialogs take by name (rArticlePriority,
// rArticleDate, ...). Each item is a delegate: it draws the stored value as the item shows
// it (a priority 2 as "Low" with its picture) and edits it with its own editor.
//
// Values: the model's edit role holds the stored value (an image combo's value, a date
// and time, a check group's ";0,1" text of the checked positions, a Boolean).
//
// Thread contract: main thread only.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QStyledItemDelegate>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace noteweald {

struct TComboItem {
    QVariant Value;
    QString Text;
    QIcon Icon;
};

// A combo whose drop-down may be refused first.
class TRepositoryCombo : public QComboBox {
    Q_OBJECT
  public:
    using QComboBox::QComboBox;
    std::function<bool()> BeforePopup;
    void showPopup() override;
};

// The base of the items: a name (the object name), the settings every kind shares.
class TRepositoryItem : public QStyledItemDelegate {
    Q_OBJECT
  public:
    TRepositoryItem(const QString& name, QObject* parent);
    // No editor: the value is shown only.
    bool ReadOnly = false;
    // The value goes to the model at every change, not only when the editor closes.
    bool PostAtOnce = false;
    // After a value went to the model.
    std::function<void(const QModelIndex&)> OnChange;
    // An editor covers its whole cell, the picture and check mark places too.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

  protected:
    void Changed(QWidget* editor);
};

// Image combo and lookup combo: items of value, text and picture, fixed or read from a
// source each time the editor opens.
class TComboRepositoryItem : public TRepositoryItem {
    Q_OBJECT
  public:
    TComboRepositoryItem(const QString& name, std::vector<TComboItem> items, QObject* parent);
    const std::vector<TComboItem>& Items() const;
    std::vector<TComboItem>& FixedItems() { return items_; }
    // Lookup items: the list as its source holds it now.
    std::function<std::vector<TComboItem>()> ItemSource;
    // Free typing; a text no item has goes to OnNewText and is then dropped.
    bool Editable = false;
    std::function<void(const QString&)> OnNewText;
    // False refuses the drop-down (its own message shown).
    std::function<bool()> OnInitPopup;
    // The added picture button at the editor's end; OnButton(1) on its click.
    QIcon ButtonPicture;
    std::function<void(int buttonIndex)> OnButton;
    // The chosen item before it goes to the model (a collection picked for "From Collection").
    std::function<void(TRepositoryCombo&)> OnActivated;

    QString DisplayText(const QVariant& value) const;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

  private:
    std::vector<TComboItem> items_;
    mutable std::vector<TComboItem> current_;
};

// A group of check boxes in columns; the value is ";" and the checked positions.
class TCheckGroupRepositoryItem : public TRepositoryItem {
    Q_OBJECT
  public:
    TCheckGroupRepositoryItem(const QString& name, QStringList captions, int columns,
                              QObject* parent);
    static QString Encode(const std::vector<bool>& checked);
    static std::vector<bool> Decode(const QString& value, int count);
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

  private:
    QStringList captions_;
    int columns_;
};

// Date and time, with the buttons Clear, Now and Today.
class TDateRepositoryItem : public TRepositoryItem {
    Q_OBJECT
  public:
    using TRepositoryItem::TRepositoryItem;
    // False refuses the editor (its own message shown).
    std::function<bool()> OnInitPopup;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// Memo (no word wrap), button editor (an ellipsis button), check box and BLOB items.
class TMemoRepositoryItem : public TRepositoryItem {
    Q_OBJECT
  public:
    using TRepositoryItem::TRepositoryItem;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
};

class TButtonRepositoryItem : public TRepositoryItem {
    Q_OBJECT
  public:
    using TRepositoryItem::TRepositoryItem;
    std::function<void(const QModelIndex&)> OnButtonClick;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
};

class TCheckRepositoryItem : public TRepositoryItem {
    Q_OBJECT
  public:
    using TRepositoryItem::TRepositoryItem;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

class TBlobRepositoryItem : public TRepositoryItem {
    Q_OBJECT
  public:
    TBlobRepositoryItem(const QString& name, QObject* parent);

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The repository: every item by its name, its handlers wired to the application data
// module (`dm`) where it has them.
class TEditRepository : public QObject {
    Q_OBJECT
  public:
    explicit TEditRepository(QObject* parent = nullptr);
    // None for an unknown name.
    TRepositoryItem* Item(const QString& name) const;
    template <class T>
    T* ItemAs(const QString& name) const {
        return qobject_cast<T*>(Item(name));
    }
    QStringList Names() const;

  private:
    template <class T, class... A>
    T* Add(const QString& name, A&&... args);
    std::map<QString, TRepositoryItem*> items_;
};

}  // namespace noteweald
