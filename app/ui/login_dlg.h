// The login dialog: "Login Data" with the user name and the masked password; Enter anywhere
// in it clicks "Login". Its parts carry their names (edtUsername, edtPassword, btnLogin,
// btnCancel); the login step reaches it through TLoginPrompt.
//
// Thread contract: main thread only.
#pragma once

#include <QDialog>
#include <memory>

#include "login.h"

class QLineEdit;
class QPushButton;

namespace noteweald {

class TfrmLogin : public QDialog {
    Q_OBJECT

  public:
    explicit TfrmLogin(QWidget* parent = nullptr);
    QString UserName() const;
    QString Password() const;
    void Clear();

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QLineEdit* edtUsername_;
    QLineEdit* edtPassword_;
    QPushButton* btnLogin_;
};

// The dialog behind the login step: made when the step needs it, freed after it.
class TWidgetLoginPrompt final : public TLoginPrompt {
  public:
    explicit TWidgetLoginPrompt(QWidget* parent = nullptr) : form_(parent) {}
    bool Ask(QString& userName, QString& password) override;
    void Clear() override { form_.Clear(); }
    TfrmLogin& Form() noexcept { return form_; }

  private:
    TfrmLogin form_;
};

TLoginPromptFactory WidgetLoginPromptFactory(QWidget* parent = nullptr);

}  // namespace noteweald
