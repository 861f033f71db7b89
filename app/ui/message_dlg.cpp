/*
 * Builds the message box and the one-line input box by hand, measuring the font and then placing
 * the widgets at computed pixel positions without Qt layouts. MessageDlgEx and MessageDlgPosEx
 * pass RunNumberedMessage a callback that creates the form, sets its help fields, positions it,
 * runs it and hands back the result with the tick. The form ends through done() with the result
 * code of the pressed button; the code for Esc is worked out in the constructor and kept for
 * keyPressEvent. Order matters while building: font, units, sizes, widgets, then the fixed size
 * and the centring.
 */
#include "message_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include "app_routines.h"
#include "app_services.h"
#include "message_memory.h"
#include "shell.h"

namespace noteweald {
namespace {

QRect ScreenRect() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen a 1024 x 768 area stands in, so the wrap width and the centring
    // still have numbers to work with.
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// Reads the widget's present size, so it must run after setFixedSize. The area's left and top are
// added because the usable part of a screen need not start at 0, for example beside a panel.
void CentreOnScreen(QWidget& w) {
    const QRect screen = ScreenRect();
    w.move(screen.left() + (screen.width() - w.width()) / 2,
           screen.top() + (screen.height() - w.height()) / 2);
}

// The dialog units of a font.
void DialogUnits(const QFont& font, int& cx, int& cy) {
    const QFontMetrics fm(font);
    // Integer division drops the fraction: 52 letters that are 370 pixels wide together give cx =
    // 7.
    cx = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52;
    cy = fm.height();
}

// A caption's single-line width as drawn, the mnemonic "&" not counted; measured once per
// caption and font for the run.
int CaptionWidth(const QFont& font, const QString& caption) {
    // The map is kept without a lock, which relies on the main-thread rule of the header.
    static std::map<std::pair<QString, QString>, int> widths;
    const auto key = std::make_pair(font.key(), caption);
    const auto it = widths.find(key);
    if (it != widths.end()) return it->second;
    QString shown = caption;
    // The doubled "&&" stands for a drawn "&", so it is parked as \x01 while the single mnemonic
    // marks are removed: "Save && E&xit" is measured as "Save & Exit".
    shown.replace("&&", "\x01").remove('&').replace("\x01", "&");
    const int w = QFontMetrics(font).horizontalAdvance(shown);
    widths.emplace(key, w);
    return w;
}

QStyle::StandardPixmap IconOf(TMsgDlgType type) {
    switch (type) {
        case mtWarning:
            return QStyle::SP_MessageBoxWarning;
        case mtError:
            return QStyle::SP_MessageBoxCritical;
        case mtInformation:
            return QStyle::SP_MessageBoxInformation;
        default:
            // Confirmation ends up here. So would mtCustom, but the constructor does not ask for
            // an icon for that type.
            return QStyle::SP_MessageBoxQuestion;
    }
}

}  // namespace

// The product is formed in 64 bits, so a * b cannot overflow. Division truncates toward zero, so
// for a positive c half of it is first added in the direction of the product's sign: 14 * 13 / 8
// becomes (182 + 4) / 8 = 23, and -1 * 3 / 2 becomes (-3 - 1) / 2 = -2. A zero c gives -1 instead
// of a division fault.
int MulDiv(int a, int b, int c) noexcept {
    if (c == 0) return -1;
    const long long p = static_cast<long long>(a) * b;
    const long long half = (c < 0 ? -c : c) / 2;
    const long long q = ((p < 0) != (c < 0)) ? (p - half) / c : (p + half) / c;
    return int(q);
}

TMessageForm::TMessageForm(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                           bool checkBox)
    : QDialog(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint),
      text_(text),
      buttons_(buttons) {
    // The font has to be set before DialogUnits reads it, since the margins, spacings and button
    // sizes below derive from cx_ and cy_.
    setFont(QApplication::font("QMessageBox"));
    setWindowTitle(DialogCaption(type, QGuiApplication::applicationDisplayName()));
    DialogUnits(font(), cx_, cy_);
    const int hMargin = MulDiv(8, cx_, 4);
    const int vMargin = MulDiv(8, cy_, 8);
    const int hSpacing = MulDiv(10, cx_, 4);
    const int vSpacing = MulDiv(10, cy_, 8);
    const int buttonHeight = MulDiv(14, cy_, 8);
    const int buttonSpacing = MulDiv(4, cx_, 4);

    // All buttons share one width: 50 horizontal units, or the widest caption plus 8 pixels if
    // that is more. With cx 7 the minimum is 350 / 4 = 87.5, rounded to 88.
    int buttonWidth = MulDiv(50, cx_, 4);
    int buttonCount = 0;
    for (int b = 0; b < kMsgDlgButtonCount; ++b) {
        if (!HasButton(buttons, TMsgDlgBtn(b))) continue;
        ++buttonCount;
        buttonWidth = std::max(buttonWidth, CaptionWidth(font(), ButtonCaption(TMsgDlgBtn(b))) + 8);
    }

    // The rectangle of height 0 only sets the wrap width, half the screen; boundingRect returns
    // the size the text really takes, so a short message gives a narrow dialog.
    const QRect textRect = QFontMetrics(font()).boundingRect(
        QRect(0, 0, ScreenRect().width() / 2, 0),
        Qt::TextWordWrap | Qt::TextExpandTabs | Qt::AlignLeft | Qt::AlignTop, text);
    const bool withIcon = type != mtCustom;
    const int textWidth = textRect.width();
    const int textHeight = textRect.height();
    // The icon takes 32 pixels plus the spacing: a text 100 wide with a spacing of 18 makes a
    // block of 150. The message label later gets its x from the difference of the two widths.
    const int textIconWidth = withIcon ? textWidth + 32 + hSpacing : textWidth;
    const int textIconHeight = withIcon ? std::max(textHeight, 32) : textHeight;
    // Zero buttons are handled apart, as the formula would otherwise count -1 gaps and give a
    // negative width.
    const int groupWidth =
        buttonCount == 0 ? 0 : buttonCount * buttonWidth + (buttonCount - 1) * buttonSpacing;
    const int checkBand = checkBox ? 30 : 0;
    // The box is 200 wide unless its caption needs more in this font: a cut caption would
    // hide what ticking it does.
    auto* box = new QCheckBox(kDontShowAgainCaption, this);
    const int boxWidth = std::max(200, box->sizeHint().width());
    int clientWidth = std::max(textIconWidth, groupWidth) + 2 * hMargin;
    // The check box starts at a fixed x of 10, not at the margin, so the width it needs is counted
    // from there.
    if (checkBox) clientWidth = std::max(clientWidth, 10 + boxWidth + hMargin);
    int clientHeight = textIconHeight + buttonHeight + vSpacing + 2 * vMargin + checkBand;
    const int groupLeft = (clientWidth - groupWidth) / 2;

    if (withIcon) {
        auto* image = new QLabel(this);
        image->setObjectName("Image");
        image->setPixmap(style()->standardIcon(IconOf(type)).pixmap(32, 32));
        image->setGeometry(hMargin, vMargin, 32, 32);
    }
    auto* message = new QLabel(this);
    message->setObjectName("Message");
    message->setText(text);
    // Plain text keeps characters such as "<" in a message literal; Qt's automatic format could
    // take them for markup.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setGeometry(textIconWidth - textWidth + hMargin, vMargin, textWidth, textHeight);
    if (layoutDirection() == Qt::RightToLeft) {
        // Mirrors the label within the client width: at x 60 and 200 wide in a dialog of 300 it
        // moves to 300 - 60 - 200 = 40.
        message->move(clientWidth - message->x() - textWidth, vMargin);
    }

    checkBox_ = box;
    checkBox_->setObjectName("DontShow");
    checkBox_->setGeometry(10, textIconHeight + vMargin + vSpacing, boxWidth, buttonHeight);
    // The box exists even when it was not asked for, so checkBox_ is not null after construction;
    // being hidden is what tells Ticked() to ignore it.
    checkBox_->setVisible(checkBox);
    int shift = 0;
    // The button row already lies 30 pixels lower when there is a check box. If it also starts
    // left of the box's right edge, it drops another 25: with a box 200 wide, a row starting at 80
    // is below 210 and moves. The height grows by the same 25, which keeps the bottom margin at
    // vMargin.
    if (checkBox && groupLeft < 10 + boxWidth) {
        shift = 25;
        clientHeight += 25;
    }

    const int defaultButton = DefaultButton(buttons);
    const int cancelButton = CancelButton(buttons);
    // A negative index means that no button in the set counts as cancel; mrNone then makes Esc do
    // nothing.
    cancelResult_ = cancelButton < 0 ? mrNone : ButtonResult(TMsgDlgBtn(cancelButton));
    int left = groupLeft;
    const int top = textIconHeight + vMargin + checkBand + vSpacing + shift;
    for (int b = 0; b < kMsgDlgButtonCount; ++b) {
        const auto button = TMsgDlgBtn(b);
        if (!HasButton(buttons, button)) continue;
        auto* push = new QPushButton(ButtonCaption(button), this);
        push->setObjectName(ButtonName(button));
        push->setGeometry(left, top, buttonWidth, buttonHeight);
        // Push buttons in a QDialog are auto-default unless told otherwise, and the default mark
        // would then follow the focus. Switched off, Return keeps pressing the default button
        // chosen above.
        push->setAutoDefault(false);
        push->setDefault(b == defaultButton);
        if (b == defaultButton) push->setFocus();
        const int result = ButtonResult(button);
        // Help is the one button that does not call done(), so the dialog stays open while the
        // page is shown.
        if (button == mbHelp) {
            connect(push, &QPushButton::clicked, this, [this] { OpenHelp(); });
        } else {
            connect(push, &QPushButton::clicked, this, [this, result] { done(result); });
        }
        left += buttonWidth + buttonSpacing;
    }
    // The size must be final before centring, which halves the space left over.
    setFixedSize(clientWidth, clientHeight);
    CentreOnScreen(*this);
}

bool TMessageForm::Ticked() const {
    // Tests isHidden() and not isVisible(), because the tick is read after exec() has returned. By
    // then the dialog is closed and its children are no longer visible, while isHidden() still
    // reflects only the setVisible call in the constructor.
    return !checkBox_->isHidden() && checkBox_->isChecked();
}

QString TMessageForm::ClipboardText() const {
    return MessageClipboardText(windowTitle(), text_, buttons_);
}

// QDialog calls this when the window is closed, so the close box yields mrCancel even if the
// dialog has no Cancel button. A plain Esc does not come this way; keyPressEvent handles it first.
void TMessageForm::reject() {
    done(mrCancel);
}

void TMessageForm::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        QApplication::beep();
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr) throw std::runtime_error("Cannot open clipboard");
        clipboard->setText(ClipboardText());
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // The key is accepted even when there is no cancel result. Passed on to QDialog, it would
        // end in reject() and close a dialog that offers no way to cancel.
        if (cancelResult_ != mrNone) done(cancelResult_);
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TMessageForm::OpenHelp() {
    // HelpFile wins over the page looked up by HelpContext. Both are read at the click, so a
    // caller may set them after construction, as MessageDlgPosEx does.
    const QString page = HelpFile.isEmpty() ? GetHelpPage(HelpContext) : HelpFile;
    if (page.isEmpty()) return;
    if (Shell* shell = Services().Desktop) {
        shell->Open(QUrl::fromLocalFile(page).toString());
    }
}

std::unique_ptr<TMessageForm> CreateMessageDlgEx(const QString& text, TMsgDlgType type,
                                                 TMsgDlgButtons buttons, bool checkBox) {
    return std::make_unique<TMessageForm>(text, type, buttons, checkBox);
}

int MessageDlgPosEx(SettingsStore* settings, const QString& text, TMsgDlgType type,
                    TMsgDlgButtons buttons, int number, int x, int y, const QString& helpFile) {
    // The callback captures the arguments by reference, so it has to run before this function
    // returns.
    return RunNumberedMessage(settings, number, [&] {
        std::unique_ptr<TMessageForm> form =
            CreateMessageDlgEx(text, type, buttons, MessageWantsCheckBox(number));
        form->HelpContext = number;
        form->HelpFile = helpFile;
        // The constructor has already centred the form, so a negative coordinate keeps the centred
        // value on that axis: x = 40 with y = -1 moves it sideways only.
        if (x >= 0) form->move(x, form->y());
        if (y >= 0) form->move(form->x(), y);
        // Set before exec(), because changing window flags on a shown window hides it.
        if (MessageIsTopmost(number)) form->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        const int result = form->exec();
        return TShownMessage{result, form->Ticked()};
    });
}

int MessageDlgEx(SettingsStore* settings, const QString& text, TMsgDlgType type,
                 TMsgDlgButtons buttons, int number) {
    // Negative coordinates keep the dialog centred, and the empty help file leaves the Help button
    // to look up the page by the message number.
    return MessageDlgPosEx(settings, text, type, buttons, number, -1, -1, QString());
}

std::unique_ptr<QDialog> CreateInputQueryEx(const QString& caption, const QString& prompt,
                                            const QString& value, bool password) {
    auto dialog = std::make_unique<QDialog>(
        nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                     Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint);
    dialog->setWindowTitle(caption);
    dialog->setFont(QApplication::font("QMessageBox"));
    int cx = 0, cy = 0;
    DialogUnits(dialog->font(), cx, cy);
    const int left = MulDiv(8, cx, 4);
    // The horizontal units add up to the dialog's 180: margin 8, edit 164, margin 8. The buttons
    // run from 38 to 88 and from 92 to 142, which leaves 38 on the right as on the left.
    const int width = MulDiv(164, cx, 4);

    auto* label = new QLabel(prompt, dialog.get());
    label->setObjectName("Prompt");
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    const QRect promptRect =
        QFontMetrics(dialog->font()).boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap, prompt);
    label->setGeometry(left, MulDiv(8, cy, 8), promptRect.width(), promptRect.height());

    auto* edit = new QLineEdit(value, dialog.get());
    edit->setObjectName("Value");
    // QLineEdit cuts text over the limit, so a longer starting value is shortened here, before it
    // is selected.
    edit->setMaxLength(255);
    if (password) edit->setEchoMode(QLineEdit::Password);
    // QRect::bottom() is top + height - 1, hence the + 1: a label at 10 with height 16 has bottom
    // 25 and ends at 26, so the edit starts at 31. The button row is placed in the same way.
    const int editTop = label->geometry().bottom() + 1 + 5;
    edit->setGeometry(left, editTop, width, edit->sizeHint().height());
    edit->selectAll();
    edit->setFocus();

    const int buttonTop = edit->geometry().bottom() + 1 + 15;
    const int buttonWidth = MulDiv(50, cx, 4);
    const int buttonHeight = MulDiv(14, cy, 8);
    auto* ok = new QPushButton("OK", dialog.get());
    ok->setObjectName("OK");
    ok->setDefault(true);
    ok->setGeometry(MulDiv(38, cx, 4), buttonTop, buttonWidth, buttonHeight);
    QObject::connect(ok, &QPushButton::clicked, dialog.get(), &QDialog::accept);
    auto* cancel = new QPushButton("Cancel", dialog.get());
    cancel->setObjectName("Cancel");
    cancel->setAutoDefault(false);
    cancel->setGeometry(MulDiv(92, cx, 4), buttonTop, buttonWidth, buttonHeight);
    QObject::connect(cancel, &QPushButton::clicked, dialog.get(), &QDialog::reject);
    dialog->setFixedSize(MulDiv(180, cx, 4), buttonTop + buttonHeight + 13);
    CentreOnScreen(*dialog);
    return dialog;
}

bool InputQueryEx(const QString& caption, const QString& prompt, QString& value, bool password) {
    std::unique_ptr<QDialog> dialog = CreateInputQueryEx(caption, prompt, value, password);
    // Cancel, Esc and the close box all return here with value untouched. An empty text confirmed
    // with OK still counts as an answer.
    if (dialog->exec() != QDialog::Accepted) return false;
    // Looks the edit up by the object name given in CreateInputQueryEx, so the two must keep the
    // same string.
    value = dialog->findChild<QLineEdit*>("Value")->text();
    return true;
}

}  // namespace noteweald
