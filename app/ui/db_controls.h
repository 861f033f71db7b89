// Data-aware editors: a line edit and a memo that show one field of a data source's
// current record, put the dataset into edit mode when the user types (the source's
// auto-edit) and write their text into the field when the record is posted. A field that
// is read-only, or a dataset that cannot be modified, gives a read-only editor. Text
// crosses into the table's code page here; a character it cannot hold is reported and
// the post stops with the silent abort, the record still in edit mode.
//
// Thread contract: main thread only, with their dataset.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <functional>
#include <string>

#include "data_source.h"

namespace noteweald {

// The link of one control to one field.
class TFieldDataLink final : public ostrim::TDataLink {
  public:
    std::string FieldName;
    // The field of the linked dataset, when it is open and has it.
    ostrim::TField* Field() const;
    bool CanModify() const;
    // The field's value for the control to show ("" while there is none).
    QString FieldText() const;
    // Writes the text into the field; false (reported) when the code page cannot hold it.
    bool SetFieldText(const QString& text);

    std::function<void()> OnDataChange;
    std::function<void()> OnUpdateData;

  protected:
    void ActiveChanged() override { Changed(); }
    void RecordChanged(ostrim::TField* field) override {
        if (!field || field == Field()) Changed();
    }
    void EditingChanged() override { Changed(); }
    void UpdateData() override {
        if (OnUpdateData) OnUpdateData();
    }

  private:
    void Changed() {
        if (OnDataChange) OnDataChange();
    }
};

// What both editors do with their text: shown from the field, typing starts the edit,
// the text goes into the field when the record is posted.
class TTextFieldBinding {
  public:
    TTextFieldBinding(std::function<QString()> text, std::function<void(const QString&)> show,
                      std::function<void(bool)> setReadOnly);
    TTextFieldBinding(const TTextFieldBinding&) = delete;
    TTextFieldBinding& operator=(const TTextFieldBinding&) = delete;

    void SetDataSource(ostrim::TDataSource* source) { link_.SetDataSource(source); }
    void SetDataField(const std::string& name);
    // The editor's text was changed by the user.
    void Typed();

  private:
    void Show();

    std::function<QString()> text_;
    std::function<void(const QString&)> show_;
    std::function<void(bool)> setReadOnly_;
    TFieldDataLink link_;
    bool modified_ = false;
    bool showing_ = false;
};

class TDBEdit : public QLineEdit {
  public:
    explicit TDBEdit(QWidget* parent = nullptr);
    void SetDataSource(ostrim::TDataSource* source) { binding_.SetDataSource(source); }
    void SetDataField(const std::string& name) { binding_.SetDataField(name); }

  private:
    TTextFieldBinding binding_;
};

class TDBMemo : public QPlainTextEdit {
  public:
    explicit TDBMemo(QWidget* parent = nullptr);
    void SetDataSource(ostrim::TDataSource* source) { binding_.SetDataSource(source); }
    void SetDataField(const std::string& name) { binding_.SetDataField(name); }

  private:
    TTextFieldBinding binding_;
};

}  // namespace noteweald
