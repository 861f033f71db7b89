// The rules of the message dialog that need no window: which messages carry the check box
// "&Don't show this message again" and which stay on top, the remembered choices under
// "2.2/Messages/<number>", the buttons' names, captions and results, the default and
// cancel buttons, the captions of the dialog types and the text Ctrl+C copies.
//
// A choice is remembered ("1") only when the box was ticked and the pressed button was Yes
// or OK: a silenced message answers Yes from then on, which must not turn a No into a Yes.
#pragma once

#include <QString>
#include <functional>

#include "ui_port.h"

namespace noteweald {

class SettingsStore;

inline constexpr const char* kDontShowAgainCaption = "&Don't show this message again";
inline constexpr const char* kMessagesKey = "2.2/Messages";

bool MessageWantsCheckBox(int number) noexcept;
bool MessageIsTopmost(int number) noexcept;
QString MessageSettingsKey(int number);
// An unreadable or missing value is not silenced.
bool IsMessageSilenced(const SettingsStore* settings, int number);
// Written after every shown dialog, also for number 0 (always "0").
void RememberMessageChoice(SettingsStore* settings, int number, bool ticked, int result);

QString ButtonName(TMsgDlgBtn button);
QString ButtonCaption(TMsgDlgBtn button);
// mrNone for Help, which opens the help page instead of closing the dialog.
int ButtonResult(TMsgDlgBtn button) noexcept;
// OK, else Yes, else Retry; -1 when the set has none of them.
int DefaultButton(TMsgDlgButtons buttons) noexcept;
// Cancel, else No, else OK; -1 when the set has none of them.
int CancelButton(TMsgDlgButtons buttons) noexcept;
// "Warning", "Error", "Information", "Confirm"; the application title for custom.
QString DialogCaption(TMsgDlgType type, const QString& applicationTitle);
// The text block Ctrl+C copies: hyphen lines around the caption, the message and the
// button captions (each followed by three blanks, "&" removed), CR LF after every line.
QString MessageClipboardText(const QString& caption, const QString& message,
                             TMsgDlgButtons buttons);

// What a shown dialog gave: the result and whether the check box was ticked.
struct TShownMessage {
    int Result = mrCancel;
    bool Ticked = false;
};

// The flow of a numbered message: a silenced one answers 6 at once without show; else
// show runs and its choice is remembered.
int RunNumberedMessage(SettingsStore* settings, int number,
                       const std::function<TShownMessage()>& show);

}  // namespace noteweald
