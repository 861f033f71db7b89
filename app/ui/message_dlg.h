// The program's one message dialog and its one-line input dialog. The dialog is built in
// code and laid out in dialog units of its font: cx the average width of the 52 letters
// A-Z and a-z, cy the line height. Its icon is named "Image", its text "Message", its check
// box "DontShow", its buttons by their names ("Yes", "No", "OK", ...).
//
// Thread contract: main thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "ui_port.h"

class QCheckBox;

namespace noteweald {

class SettingsStore;

class TMessageForm : public QDialog {
    Q_OBJECT

  public:
    TMessageForm(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, bool checkBox);

    int HelpContext = 0;
    QString HelpFile;
    bool Ticked() const;
    TMsgDlgButtons Buttons() const noexcept { return buttons_; }
    // The text Ctrl+C copies.
    QString ClipboardText() const;
    // The dialog units the layout used.
    int Cx() const noexcept { return cx_; }
    int Cy() const noexcept { return cy_; }

    // The close box gives Cancel (2).
    void reject() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void OpenHelp();

    QString text_;
    TMsgDlgButtons buttons_;
    QCheckBox* checkBox_ = nullptr;
    int cancelResult_ = mrNone;
    int cx_ = 0;
    int cy_ = 0;
};

// Windows' MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c) noexcept;

// A new dialog, not shown, centred on the screen; with the check box band when asked.
std::unique_ptr<TMessageForm> CreateMessageDlgEx(const QString& text, TMsgDlgType type,
                                                 TMsgDlgButtons buttons, bool checkBox = false);
// Shows the message modally unless its number is silenced in the settings (6 at once), and
// remembers the choice. x and y place the left and top edges when not negative.
int MessageDlgPosEx(SettingsStore* settings, const QString& text, TMsgDlgType type,
                    TMsgDlgButtons buttons, int number, int x, int y, const QString& helpFile);
int MessageDlgEx(SettingsStore* settings, const QString& text, TMsgDlgType type,
                 TMsgDlgButtons buttons, int number);

// The input dialog, not shown: the prompt "Prompt", the edit "Value" (255 characters,
// masked with the password flag), the buttons "OK" and "Cancel".
std::unique_ptr<QDialog> CreateInputQueryEx(const QString& caption, const QString& prompt,
                                            const QString& value, bool password);
// True on OK, with value replaced by the typed text; false leaves value.
bool InputQueryEx(const QString& caption, const QString& prompt, QString& value, bool password);

}  // namespace noteweald
