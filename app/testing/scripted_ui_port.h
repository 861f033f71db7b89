// The tests' UiPort: records every message with its text, type, buttons and number, every
// input query and file or folder choice, and answers from queues. Numbered messages pass
// through the silence memory of the settings store it is given, as the dialog does.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

#include "message_memory.h"
#include "ui_port.h"

namespace noteweald::testing {

// The defaulted comparison covers all four members, so a test can compare a whole recorded
// message, or the whole list, at once.
struct TRecordedMessage {
    QString Text;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
    int Number;
    bool operator==(const TRecordedMessage&) const = default;
};

// Each kind of question has its own queue and its own record, so the order between, say, a message
// and a file choice is not kept. Questions are recorded before they are answered, cancelled ones
// included.
class TScriptedUiPort final : public UiPort {
  public:
    explicit TScriptedUiPort(SettingsStore* settings = nullptr) : settings_(settings) {}

    // ---- the answers, used in order; without one a message answers its default button ----
    std::deque<TShownMessage> MessageAnswers;
    // An empty entry is a cancel, and so is an empty queue; save and folder choices work the same
    // way.
    std::deque<std::optional<QString>> InputAnswers;
    // Here an empty list stands for the cancel, so no optional is needed.
    std::deque<QStringList> OpenAnswers;
    std::deque<std::optional<QString>> SaveAnswers;
    std::deque<std::optional<QString>> FolderAnswers;
    // Progress answers false (stop) once done reaches this.
    qint64 StopProgressAt = -1;

    // ---- what was asked ----
    std::vector<TRecordedMessage> Messages;
    // Each entry is the caption and the prompt joined by "|"; the password flag of the same
    // question has the same index in InputPasswordFlags.
    std::vector<QString> InputPrompts;
    std::vector<bool> InputPasswordFlags;
    std::vector<TFileDialogSetup> FileDialogs;
    std::vector<QString> FolderTitles;
    std::vector<std::pair<qint64, qint64>> ProgressSteps;
    std::vector<std::pair<int, QString>> Statuses;
    std::vector<std::pair<QString, QString>> Balloons;
    std::vector<bool> BusySteps;

    int Message(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                int number) override {
        // The recording and the answer sit inside the lambda: when RunNumberedMessage decides
        // without calling it, the message is not recorded and no queued answer is used up.
        return RunNumberedMessage(settings_, number, [&] {
            Messages.push_back({text, type, buttons, number});
            if (!MessageAnswers.empty()) {
                TShownMessage answer = MessageAnswers.front();
                MessageAnswers.pop_front();
                return answer;
            }
            const int b = DefaultButton(buttons);
            // A negative default button means there is none, and the answer is then mrCancel. The
            // second member is false here, so a test that needs it true must queue the answer
            // itself.
            return TShownMessage{b < 0 ? mrCancel : ButtonResult(TMsgDlgBtn(b)), false};
        });
    }
    bool InputQuery(const QString& caption, const QString& prompt, QString& value,
                    bool password) override {
        InputPrompts.push_back(caption + "|" + prompt);
        InputPasswordFlags.push_back(password);
        if (InputAnswers.empty()) return false;
        std::optional<QString> answer = InputAnswers.front();
        // Taken off before the check for a cancel, so a cancel is used up too. In that case value
        // keeps what the caller put there.
        InputAnswers.pop_front();
        if (!answer) return false;
        value = *answer;
        return true;
    }
    QStringList ChooseOpenFiles(TFileDialogSetup& setup) override {
        // Stores a copy of the setup as it was at the call. The caller's own setup is not changed,
        // though the reference would allow it.
        FileDialogs.push_back(setup);
        if (OpenAnswers.empty()) return {};
        QStringList answer = OpenAnswers.front();
        OpenAnswers.pop_front();
        return answer;
    }
    std::optional<QString> ChooseSaveFile(TFileDialogSetup& setup) override {
        FileDialogs.push_back(setup);
        return Next(SaveAnswers);
    }
    std::optional<QString> ChooseFolder(const QString& title, const QString&) override {
        FolderTitles.push_back(title);
        return Next(FolderAnswers);
    }
    bool Progress(const QString&, qint64 done, qint64 total) override {
        ProgressSteps.emplace_back(done, total);
        // With StopProgressAt at 50, a done of 49 goes on and 50 stops. The default of -1 never
        // stops, while 0 stops at the first step that reports 0 or more.
        return StopProgressAt < 0 || done < StopProgressAt;
    }
    void StatusText(int panel, const QString& text) override { Statuses.emplace_back(panel, text); }
    void Balloon(const QString& title, const QString& text) override {
        Balloons.emplace_back(title, text);
    }
    void SetBusy(bool busy) override { BusySteps.push_back(busy); }

  private:
    // Shared by the save and folder choices. An empty entry is removed as it is answered, so the
    // next call reaches the entry behind it.
    static std::optional<QString> Next(std::deque<std::optional<QString>>& answers) {
        if (answers.empty() || !answers.front()) {
            if (!answers.empty()) answers.pop_front();
            return std::nullopt;
        }
        const QString answer = *answers.front();
        answers.pop_front();
        return answer;
    }
    // Not owned, and null unless a test passes a store; it is handed on to RunNumberedMessage as
    // it is.
    SettingsStore* settings_;
};

}  // namespace noteweald::testing
