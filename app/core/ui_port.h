// How the program's logic talks to the user: every question, notice, file or folder choice,
// progress report, status text and balloon hint goes through this port. The widgets stand
// behind it in the program; a scripted fake stands behind it in the tests and records every
// text with its type, buttons and number.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace noteweald {

// Dialog types, in their order.
enum TMsgDlgType : int { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons by their bit in a button set, in their order.
enum TMsgDlgBtn : int {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp
};
inline constexpr int kMsgDlgButtonCount = 11;
using TMsgDlgButtons = uint16_t;
constexpr TMsgDlgButtons Button(TMsgDlgBtn b) noexcept {
    return TMsgDlgButtons(1u << b);
}
constexpr bool HasButton(TMsgDlgButtons set, TMsgDlgBtn b) noexcept {
    return (set & Button(b)) != 0;
}
// The sets the program's own calls use.
inline constexpr TMsgDlgButtons mbYesNo = 3;
inline constexpr TMsgDlgButtons mbOKOnly = 4;
inline constexpr TMsgDlgButtons mbYesNoAll = 131;

// Dialog results.
enum TModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 8,
    mrNoToAll = 9,
    mrYesToAll = 10
};

// A file dialog's set-up: filter in the "caption|masks|caption|masks" form, the 1-based
// filter chosen first, and the chosen filter after the dialog closed.
struct TFileDialogSetup {
    QString Name;
    QString Title;
    QString Filter;
    int FilterIndex = 1;
    QString DefaultExt;
    QString InitialDir;
    QString FileName;
    bool MultiSelect = false;
    // A save dialog asks before it replaces an existing file.
    bool OverwritePrompt = false;
};

class UiPort {
  public:
    virtual ~UiPort() = default;
    // The message dialog: the pressed button's result (6 for a silenced message).
    virtual int Message(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                        int number) = 0;
    // The one-line input dialog: true on OK with value replaced; false leaves value.
    virtual bool InputQuery(const QString& caption, const QString& prompt, QString& value,
                            bool password) = 0;
    // The chosen files (one unless MultiSelect), none when cancelled; FilterIndex is updated.
    virtual QStringList ChooseOpenFiles(TFileDialogSetup& setup) = 0;
    virtual std::optional<QString> ChooseSaveFile(TFileDialogSetup& setup) = 0;
    virtual std::optional<QString> ChooseFolder(const QString& title, const QString& start) = 0;
    // A progress window with the title: done of total; total 0 closes it. False when the
    // user asked to stop.
    virtual bool Progress(const QString& title, qint64 done, qint64 total) = 0;
    virtual void StatusText(int panel, const QString& text) = 0;
    virtual void Balloon(const QString& title, const QString& text) = 0;
    // While an outside program runs, the windows keep painting but take no input.
    virtual void SetBusy(bool busy) = 0;
};

}  // namespace noteweald
