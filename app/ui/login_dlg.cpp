/*
 * Builds the login dialog and runs it modally for the login step. Ask executes the form and copies
 * the two texts out only when it was accepted. One form serves repeated calls of Ask, so what was
 * typed is still there at the next try unless Clear is called in between.
 */
#include "login_dlg.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace noteweald {

// CustomizeWindowHint drops the default title bar, so only the hints listed after it appear:
// title, system menu and close button.
TfrmLogin::TfrmLogin(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName("frmLogin");
    setWindowTitle("Login");
    auto* group = new QGroupBox("Login Data", this);
    group->setObjectName("gbLoginData");
    auto* grid = new QGridLayout(group);
    auto* userLabel = new QLabel("Username:", group);
    auto* passwordLabel = new QLabel("Password:", group);
    edtUsername_ = new QLineEdit(group);
    edtUsername_->setObjectName("edtUsername");
    edtPassword_ = new QLineEdit(group);
    edtPassword_->setObjectName("edtPassword");
    edtPassword_->setEchoMode(QLineEdit::Password);
    userLabel->setBuddy(edtUsername_);
    passwordLabel->setBuddy(edtPassword_);
    grid->addWidget(userLabel, 0, 0);
    grid->addWidget(edtUsername_, 0, 1);
    grid->addWidget(passwordLabel, 1, 0);
    grid->addWidget(edtPassword_, 1, 1);

    btnLogin_ = new QPushButton("Login", this);
    btnLogin_->setObjectName("btnLogin");
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("btnCancel");
    // Enter is the dialog's own (keyPressEvent), not a default button's.
    btnLogin_->setAutoDefault(false);
    cancel->setAutoDefault(false);
    connect(btnLogin_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnLogin_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // Holds the dialog at its layout's size hint, so the user can't resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString TfrmLogin::UserName() const {
    return edtUsername_->text();
}

QString TfrmLogin::Password() const {
    return edtPassword_->text();
}

void TfrmLogin::Clear() {
    edtUsername_->clear();
    edtPassword_->clear();
}

void TfrmLogin::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // With an available area of 1920 by 1080 at the origin and a dialog of 300 by 160, this is
        // (959, 539) - (149, 79) = (810, 460).
        move(screen->availableGeometry().center() - rect().center());
    }
    // Set at each show, because a reused form would otherwise keep the focus where the last try
    // left it.
    edtUsername_->setFocus();
}

void TfrmLogin::keyPressEvent(QKeyEvent* event) {
    // Line edits pass Return and the keypad's Enter on to the dialog. Other keys go to QDialog,
    // which turns Escape into a reject.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        btnLogin_->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TWidgetLoginPrompt::Ask(QString& userName, QString& password) {
    // On a cancel the caller's strings stay as they were.
    if (form_.exec() != QDialog::Accepted) return false;
    userName = form_.UserName();
    password = form_.Password();
    return true;
}

TLoginPromptFactory WidgetLoginPromptFactory(QWidget* parent) {
    return [parent] { return std::make_unique<TWidgetLoginPrompt>(parent); };
}

}  // namespace noteweald
