#include "db_controls.h"

#include "app_errors.h"
#include "fields.h"
#include "table_text.h"

namespace noteweald {

ostrim::TField* TFieldDataLink::Field() const {
    ostrim::TDataSet* ds = DataSet();
    if (!Active() || !ds || FieldName.empty()) return nullptr;
    return ds->FindField(FieldName);
}

bool TFieldDataLink::CanModify() const {
    const ostrim::TField* f = Field();
    return f && !ReadOnly && !f->ReadOnly && DataSet()->CanModify();
}

QString TFieldDataLink::FieldText() const {
    const ostrim::TField* f = Field();
    if (!f || f->IsNull()) return {};
    return FromTableText(f->AsString());
}

bool TFieldDataLink::SetFieldText(const QString& text) {
    ostrim::TField* f = Field();
    if (!f) return false;
    std::string bytes;
    if (!ToTableTextOrReport(text, QString::fromStdString(f->DisplayName()), bytes)) {
        return false;
    }
    if (text.isEmpty()) {
        f->Clear();
    } else {
        f->SetAsString(bytes);
    }
    return true;
}

// ---- the editors ----------------------------------------------------------------------------

TTextFieldBinding::TTextFieldBinding(std::function<QString()> text,
                                     std::function<void(const QString&)> show,
                                     std::function<void(bool)> setReadOnly)
    : text_(std::move(text)), show_(std::move(show)), setReadOnly_(std::move(setReadOnly)) {
    link_.OnDataChange = [this] { Show(); };
    link_.OnUpdateData = [this] {
        if (!modified_) return;
        // The post stops here: the record keeps the text typed, for the user to mend.
        if (!link_.SetFieldText(text_())) Abort();
        modified_ = false;
    };
}

void TTextFieldBinding::SetDataField(const std::string& name) {
    link_.FieldName = name;
    Show();
}

void TTextFieldBinding::Typed() {
    if (showing_) return;
    // Marked first: going into edit mode shows the record again, which keeps a modified
    // text.
    const bool was = modified_;
    modified_ = true;
    if (!link_.Edit()) {
        modified_ = was;
        Show();
    }
}

void TTextFieldBinding::Show() {
    showing_ = true;
    setReadOnly_(!link_.CanModify());
    // Typing goes on while the record is being edited; anything else shows the record.
    if (!modified_ || !link_.Editing()) {
        modified_ = false;
        show_(link_.FieldText());
    }
    showing_ = false;
}

TDBEdit::TDBEdit(QWidget* parent)
    : QLineEdit(parent),
      binding_([this] { return text(); }, [this](const QString& t) { setText(t); },
               [this](bool on) { setReadOnly(on); }) {
    connect(this, &QLineEdit::textEdited, this, [this] { binding_.Typed(); });
}

TDBMemo::TDBMemo(QWidget* parent)
    : QPlainTextEdit(parent),
      // The memo's lines end in CR LF in the table, as every other reader of it expects.
      binding_([this] { return toPlainText().replace('\n', "\r\n"); },
               [this](const QString& t) { setPlainText(QString(t).replace("\r\n", "\n")); },
               [this](bool on) { setReadOnly(on); }) {
    connect(this, &QPlainTextEdit::textChanged, this, [this] { binding_.Typed(); });
}

}  // namespace noteweald
