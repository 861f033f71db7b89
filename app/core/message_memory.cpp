/*
 * Holds the message dialog's rules apart from any window. RunNumberedMessage ties them together:
 * it looks up the stored choice, runs the caller's show function only if the message is not
 * silenced, and stores what came back. The lookup and the storing build their key with the same
 * function, so they agree on the place in the settings. The button functions read one table
 * indexed by the button's enum value.
 */
#include "message_memory.h"

#include <array>

#include "settings_store.h"

namespace noteweald {
namespace {

struct TButtonInfo {
    const char* Name;
    const char* Caption;
    int Result;
};

// Rows are found by position, so their order must follow TMsgDlgBtn; a row out of place would give
// a button another one's caption and result.
constexpr std::array<TButtonInfo, kMsgDlgButtonCount> kButtons = {{
    {"Yes", "&Yes", mrYes},
    {"No", "&No", mrNo},
    {"OK", "OK", mrOk},
    {"Cancel", "Cancel", mrCancel},
    {"Abort", "&Abort", mrAbort},
    {"Retry", "&Retry", mrRetry},
    {"Ignore", "&Ignore", mrIgnore},
    {"All", "&All", mrAll},
    {"NoToAll", "N&o to All", mrNoToAll},
    {"YesToAll", "Yes to &All", mrYesToAll},
    {"Help", "&Help", mrNone},
}};

// The order of the list decides, not the order in the set: for Yes and No, the list OK, Yes, Retry
// gives Yes.
int FirstOf(TMsgDlgButtons buttons, std::initializer_list<TMsgDlgBtn> order) noexcept {
    for (TMsgDlgBtn b : order) {
        if (HasButton(buttons, b)) return b;
    }
    return -1;
}

}  // namespace

bool MessageWantsCheckBox(int number) noexcept {
    return number != 0 && number != 11111;
}

bool MessageIsTopmost(int number) noexcept {
    return number == 11111 || (number >= 12500 && number <= 12510);
}

QString MessageSettingsKey(int number) {
    // Number 221 gives "2.2/Messages/221".
    return QStringLiteral("%1/%2").arg(kMessagesKey).arg(number);
}

bool IsMessageSilenced(const SettingsStore* settings, int number) {
    // Only the exact text "1" silences; "0", a missing value or anything else shows the dialog.
    return number != 0 && settings != nullptr && settings->Text(MessageSettingsKey(number)) == "1";
}

void RememberMessageChoice(SettingsStore* settings, int number, bool ticked, int result) {
    if (settings == nullptr) return;
    const bool silence =
        ticked && MessageWantsCheckBox(number) && (result == mrYes || result == mrOk);
    // "0" is written too, so an unticked or refused choice replaces an earlier "1".
    settings->SetValue(MessageSettingsKey(number), silence ? "1" : "0");
}

QString ButtonName(TMsgDlgBtn button) {
    // The checked access throws for a value outside the table, whereas ButtonResult is noexcept
    // and relies on a valid button.
    return kButtons.at(size_t(button)).Name;
}
QString ButtonCaption(TMsgDlgBtn button) {
    return kButtons.at(size_t(button)).Caption;
}
int ButtonResult(TMsgDlgBtn button) noexcept {
    return kButtons[size_t(button)].Result;
}

int DefaultButton(TMsgDlgButtons buttons) noexcept {
    return FirstOf(buttons, {mbOK, mbYes, mbRetry});
}

int CancelButton(TMsgDlgButtons buttons) noexcept {
    return FirstOf(buttons, {mbCancel, mbNo, mbOK});
}

QString DialogCaption(TMsgDlgType type, const QString& applicationTitle) {
    switch (type) {
        case mtWarning:
            return "Warning";
        case mtError:
            return "Error";
        case mtInformation:
            return "Information";
        case mtConfirmation:
            return "Confirm";
        case mtCustom:
            break;
    }
    // Reached by mtCustom and by a value outside the enum.
    return applicationTitle;
}

QString MessageClipboardText(const QString& caption, const QString& message,
                             TMsgDlgButtons buttons) {
    const QString rule = QString(27, '-') + "\r\n";
    QString captions;
    // Captions come in enum order, whatever order the set was built in.
    for (int b = 0; b < kMsgDlgButtonCount; ++b) {
        if (HasButton(buttons, TMsgDlgBtn(b))) {
            captions += QString(kButtons[size_t(b)].Caption).remove('&') + "   ";
        }
    }
    return rule + caption + "\r\n" + rule + message + "\r\n" + rule + captions + "\r\n" + rule;
}

int RunNumberedMessage(SettingsStore* settings, int number,
                       const std::function<TShownMessage()>& show) {
    // The early return writes nothing, so the stored "1" stays until something else changes or
    // removes it.
    if (IsMessageSilenced(settings, number)) return mrYes;
    const TShownMessage shown = show();
    RememberMessageChoice(settings, number, shown.Ticked, shown.Result);
    return shown.Result;
}

}  // namespace noteweald
