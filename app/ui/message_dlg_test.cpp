/*
 * Checks the message and input dialogs through their widgets' object names, result codes and
 * geometry. Layout tests build a dialog without showing it and compare pixels with sizes
 * recomputed from its own dialog units, so they do not depend on the font of the machine. Tests of
 * the modal calls first register a WhenModal handler that inspects the dialog and closes it, then
 * make the call that blocks in exec(). The help test swaps in the application fixture, whose shell
 * records what was opened.
 */
#include "message_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <functional>

#include "app_test_support.h"
#include "modal_test_support.h"
#include "settings_store.h"

namespace noteweald {
namespace {

using testing::WhenModal;

void Click(QWidget& dialog, const char* button) {
    auto* b = dialog.findChild<QPushButton*>(button);
    // A fatal assertion leaves only this function. The caller carries on, so inside a modal
    // handler a wrong button name would leave the dialog open.
    ASSERT_NE(b, nullptr) << button;
    b->click();
}

// Repeats the constructor's metrics from the form's cx and cy. Members are initialised in
// declaration order, so cx and cy must stay first for the others to use them.
struct TUnits {
    int cx, cy, hMargin, vMargin, hSpacing, vSpacing, buttonHeight, buttonSpacing;
    explicit TUnits(const TMessageForm& f)
        : cx(f.Cx()),
          cy(f.Cy()),
          hMargin(MulDiv(8, cx, 4)),
          vMargin(MulDiv(8, cy, 8)),
          hSpacing(MulDiv(10, cx, 4)),
          vSpacing(MulDiv(10, cy, 8)),
          buttonHeight(MulDiv(14, cy, 8)),
          buttonSpacing(MulDiv(4, cx, 4)) {}
};

TEST(MessageDialog, WidgetsByNameWithCaptionsAndTheButtonsInBitOrder) {
    auto form = CreateMessageDlgEx("Delete the document?", mtConfirmation, mbYesNoAll, true);
    EXPECT_EQ(form->windowTitle(), "Confirm");
    ASSERT_NE(form->findChild<QLabel*>("Image"), nullptr);
    EXPECT_EQ(form->findChild<QLabel*>("Message")->text(), "Delete the document?");
    auto* yes = form->findChild<QPushButton*>("Yes");
    auto* no = form->findChild<QPushButton*>("No");
    auto* all = form->findChild<QPushButton*>("All");
    ASSERT_TRUE(yes && no && all);
    EXPECT_EQ(yes->text(), "&Yes");
    EXPECT_EQ(all->text(), "&All");
    EXPECT_LT(yes->x(), no->x());
    EXPECT_LT(no->x(), all->x());
    EXPECT_TRUE(yes->isDefault());
    EXPECT_FALSE(no->isDefault());
    // Only the requested buttons are created, so looking up another name finds nothing.
    EXPECT_EQ(form->findChild<QPushButton*>("OK"), nullptr);
    EXPECT_EQ(form->findChild<QCheckBox*>("DontShow")->text(), "&Don't show this message again");
    const auto custom = CreateMessageDlgEx("x", mtCustom, mbOKOnly);
    EXPECT_EQ(custom->findChild<QLabel*>("Image"), nullptr);
    EXPECT_EQ(CreateMessageDlgEx("x", mtError, mbOKOnly)->windowTitle(), "Error");
}

TEST(MessageDialog, EscGivesTheCancelButtonsResultAndTheCloseBoxGivesCancel) {
    {
        // Yes, No and All contain no Cancel, so Esc takes the result of No.
        auto form = CreateMessageDlgEx("Delete?", mtConfirmation, mbYesNoAll);
        form->show();
        QTest::keyClick(form.get(), Qt::Key_Escape);
        EXPECT_EQ(form->result(), mrNo);
    }
    {
        // With OK alone, Esc gives the result of OK.
        auto form = CreateMessageDlgEx("Note", mtInformation, mbOKOnly);
        form->show();
        QTest::keyClick(form.get(), Qt::Key_Escape);
        EXPECT_EQ(form->result(), mrOk);
    }
    {
        auto form = CreateMessageDlgEx("Delete?", mtConfirmation, mbYesNo);
        form->show();
        // close() reaches the reject() override, so the result is mrCancel although the set holds
        // just Yes and No, and differs from the mrNo that Esc gives.
        form->close();
        EXPECT_EQ(form->result(), mrCancel);
    }
    {
        auto form = CreateMessageDlgEx("Delete?", mtConfirmation, mbYesNo);
        form->show();
        // Return goes to the default button, which is Yes here.
        QTest::keyClick(form.get(), Qt::Key_Return);
        EXPECT_EQ(form->result(), mrYes);
    }
}

TEST(MessageDialog, LayoutInDialogUnits) {
    // One line with an icon: the text-and-icon block is 32 high at least.
    auto form = CreateMessageDlgEx("Short", mtInformation, mbOKOnly);
    const TUnits u(*form);
    auto* message = form->findChild<QLabel*>("Message");
    auto* ok = form->findChild<QPushButton*>("OK");
    EXPECT_EQ(form->findChild<QLabel*>("Image")->geometry(), QRect(u.hMargin, u.vMargin, 32, 32));
    EXPECT_EQ(message->y(), u.vMargin);
    EXPECT_EQ(message->x(), u.hMargin + 32 + u.hSpacing);
    // Shows that the text is the shorter part, so the heights below must come from the 32 pixels
    // of the icon.
    EXPECT_LT(message->height(), 32);
    // From the top: margin, block of 32, spacing, buttons, margin. No check box was asked for, so
    // neither the 30 nor the 25 pixels are added.
    EXPECT_EQ(form->height(), 32 + u.buttonHeight + u.vSpacing + 2 * u.vMargin);
    EXPECT_EQ(ok->y(), 32 + u.vMargin + u.vSpacing);
    EXPECT_EQ(ok->width(), MulDiv(50, u.cx, 4));
    EXPECT_EQ(ok->height(), u.buttonHeight);
    // Centred buttons.
    EXPECT_EQ(ok->x(), (form->width() - ok->width()) / 2);

    // The widest caption widens every button.
    auto wide = CreateMessageDlgEx("Short", mtInformation, Button(mbOK) | Button(mbNoToAll));
    // The caption is measured without its mnemonic mark, as CaptionWidth does, plus the 8 pixels
    // of padding. The larger of this and the 50-unit minimum applies to OK as well, though its own
    // caption is short.
    const int captionWidth = QFontMetrics(wide->font()).horizontalAdvance("No to All") + 8;
    auto* okWide = wide->findChild<QPushButton*>("OK");
    auto* noToAll = wide->findChild<QPushButton*>("NoToAll");
    EXPECT_EQ(okWide->width(), std::max(MulDiv(50, u.cx, 4), captionWidth));
    EXPECT_EQ(noToAll->width(), okWide->width());
    EXPECT_EQ(noToAll->x() - okWide->x(), okWide->width() + u.buttonSpacing);
}

TEST(MessageDialog, TheCheckBoxBandAndThe25PixelRule) {
    auto plain = CreateMessageDlgEx("Short", mtInformation, mbOKOnly, false);
    auto boxed = CreateMessageDlgEx("Short", mtInformation, mbOKOnly, true);
    const TUnits u(*boxed);
    auto* box = boxed->findChild<QCheckBox*>("DontShow");
    // isVisibleTo() tells whether the box would appear if its dialog were shown. Neither dialog is
    // shown here, so isVisible() would be false for both.
    EXPECT_FALSE(plain->findChild<QCheckBox*>("DontShow")->isVisibleTo(plain.get()));
    EXPECT_TRUE(box->isVisibleTo(boxed.get()));
    const int boxWidth = std::max(200, box->sizeHint().width());
    EXPECT_EQ(box->geometry(), QRect(10, 32 + u.vMargin + u.vSpacing, boxWidth, u.buttonHeight));
    // QRect::right() is left + width - 1, so right() + 1 is the first pixel past the box.
    EXPECT_GE(boxed->width(), box->geometry().right() + 1);
    // A narrow dialog: the buttons start left of the box's right edge, so they move down.
    auto* ok = boxed->findChild<QPushButton*>("OK");
    // Makes sure the case under test is really the narrow one; otherwise the extra 25 pixels would
    // not be due and the next two checks would mean nothing.
    ASSERT_LT(ok->x(), 10 + boxWidth);
    EXPECT_EQ(boxed->height(), plain->height() + 30 + 25);
    EXPECT_EQ(ok->y(), plain->findChild<QPushButton*>("OK")->y() + 30 + 25);
    // A dialog wide enough keeps them in the band.
    const QString line(120, 'w');
    auto widePlain = CreateMessageDlgEx(line, mtInformation, mbOKOnly, false);
    auto wideBoxed = CreateMessageDlgEx(line, mtInformation, mbOKOnly, true);
    ASSERT_GE(wideBoxed->findChild<QPushButton*>("OK")->x(),
              wideBoxed->findChild<QCheckBox*>("DontShow")->geometry().right() + 1);
    // Only the band of 30 is added, without the 25.
    EXPECT_EQ(wideBoxed->height(), widePlain->height() + 30);
}

TEST(MessageDialog, ALongMessageWrapsAtHalfTheScreen) {
    QString text;
    // 60 repeats of 15 characters give 900, far more than half a screen holds on one line.
    for (int i = 0; i < 60; ++i) text += "wrapping words ";
    auto form = CreateMessageDlgEx(text, mtWarning, mbOKOnly);
    auto* message = form->findChild<QLabel*>("Message");
    const int half = QGuiApplication::primaryScreen()->availableGeometry().width() / 2;
    EXPECT_LE(message->width(), half);
    // A wrapped line ends at a word boundary, so the width falls somewhat short of the limit; the
    // lower bound shows that the text did use the room available.
    EXPECT_GT(message->width(), half * 3 / 4);
    EXPECT_GE(message->height(), 3 * QFontMetrics(form->font()).height());
    EXPECT_EQ(form->windowTitle(), "Warning");
}

TEST(MessageDialog, CtrlCCopiesTheTextBlock) {
    auto form = CreateMessageDlgEx("Delete it?", mtConfirmation, mbYesNo);
    form->show();
    // Emptied first, so that text left by an earlier copy cannot satisfy the check.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(form.get(), Qt::Key_C, Qt::ControlModifier);
    const QString rule = "---------------------------\r\n";
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              rule + "Confirm\r\n" + rule + "Delete it?\r\n" + rule + "Yes   No   \r\n" + rule);
    // Copying must leave the dialog open.
    EXPECT_TRUE(form->isVisible());
}

TEST(MessageDialog, ShownModallyWithTheSilenceMemoryAndTopmostNumbers) {
    TMemorySettingsStore settings;
    bool topmost = false;
    // The handler has to be registered before MessageDlgEx is called, as that call does not return
    // until the dialog closes.
    WhenModal([&](QWidget& w) {
        topmost = w.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(w.findChild<QCheckBox*>("DontShow")->isVisible());
        w.findChild<QCheckBox*>("DontShow")->setChecked(true);
        Click(w, "Yes");
    });
    EXPECT_EQ(MessageDlgEx(&settings, "Capture?", mtConfirmation, mbYesNo, 12500), mrYes);
    EXPECT_TRUE(topmost);
    EXPECT_EQ(settings.Text("2.2/Messages/12500"), "1");
    // No handler is registered this time: the stored "1" silences the number, so the call must
    // return mrYes without a dialog. If one appeared, nothing here would close it.
    EXPECT_EQ(MessageDlgEx(&settings, "Capture?", mtConfirmation, mbYesNo, 12500), mrYes);

    WhenModal([&](QWidget& w) {
        topmost = w.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        // 11111 is a number without a check box, yet a "0" is still stored for it.
        EXPECT_FALSE(w.findChild<QCheckBox*>("DontShow")->isVisible());
        Click(w, "OK");
    });
    EXPECT_EQ(MessageDlgEx(&settings, "Captured", mtInformation, mbOKOnly, 11111), mrOk);
    EXPECT_TRUE(topmost);
    EXPECT_EQ(settings.Text("2.2/Messages/11111"), "0");

    WhenModal([&](QWidget& w) {
        topmost = w.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        w.findChild<QCheckBox*>("DontShow")->setChecked(true);
        Click(w, "No");
    });
    EXPECT_EQ(MessageDlgEx(&settings, "Folder?", mtConfirmation, mbYesNo, 132), mrNo);
    EXPECT_FALSE(topmost);
    // The box was ticked but the answer was No, and the number is stored as "0", not silenced. In
    // the first case the same tick with Yes stored "1".
    EXPECT_EQ(settings.Text("2.2/Messages/132"), "0");

    WhenModal([&](QWidget& w) {
        EXPECT_EQ(w.pos(), QPoint(40, 50));
        w.close();
    });
    // Both coordinates are given, so both override the centring. Closing the window gives
    // mrCancel.
    EXPECT_EQ(MessageDlgPosEx(&settings, "Placed", mtWarning, mbYesNo, 0, 40, 50, ""), mrCancel);
    EXPECT_EQ(settings.Text("2.2/Messages/0"), "0");
}

TEST(InputQuery, AnEmptyAnswerIsAnAnswerAndThePasswordFlagMasks) {
    QString value = "old";
    WhenModal([](QWidget& w) {
        auto* edit = w.findChild<QLineEdit*>("Value");
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->text(), "old");
        // The old value is selected as a whole, so typing replaces it.
        EXPECT_EQ(edit->selectedText(), "old");
        EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(edit->maxLength(), 255);
        edit->clear();
        Click(w, "OK");
    });
    // OK on an emptied edit returns true and passes the empty text on, so a caller can tell it
    // from Cancel.
    EXPECT_TRUE(InputQueryEx("Name", "Enter name:", value, false));
    EXPECT_EQ(value, "");

    value = "keep";
    WhenModal([](QWidget& w) {
        EXPECT_EQ(w.findChild<QLineEdit*>("Value")->echoMode(), QLineEdit::Password);
        // Text is typed before cancelling, to show that it is dropped and value keeps what it had.
        w.findChild<QLineEdit*>("Value")->setText("typed");
        Click(w, "Cancel");
    });
    EXPECT_FALSE(InputQueryEx("Password", "Enter password:", value, true));
    EXPECT_EQ(value, "keep");

    auto dialog = CreateInputQueryEx("Caption", "Prompt text", "", false);
    // The input dialog does not expose its units, so cx is worked out again with the same letters
    // and the same integer division.
    int cx = QFontMetrics(dialog->font())
                 .horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") /
             52;
    auto* ok = dialog->findChild<QPushButton*>("OK");
    auto* cancel = dialog->findChild<QPushButton*>("Cancel");
    auto* edit = dialog->findChild<QLineEdit*>("Value");
    EXPECT_EQ(dialog->width(), MulDiv(180, cx, 4));
    EXPECT_EQ(edit->x(), MulDiv(8, cx, 4));
    EXPECT_EQ(edit->width(), MulDiv(164, cx, 4));
    EXPECT_EQ(edit->y(), dialog->findChild<QLabel*>("Prompt")->geometry().bottom() + 1 + 5);
    EXPECT_EQ(ok->x(), MulDiv(38, cx, 4));
    EXPECT_EQ(cancel->x(), MulDiv(92, cx, 4));
    EXPECT_EQ(ok->y(), edit->geometry().bottom() + 1 + 15);
    EXPECT_EQ(dialog->height(), ok->geometry().bottom() + 1 + 13);
    EXPECT_TRUE(ok->isDefault());
}

using MessageDialogHelp = testing::TAppTest;

TEST_F(MessageDialogHelp, TheHelpButtonOpensThePageOfTheMessageNumberAndKeepsTheDialog) {
    auto form = CreateMessageDlgEx("Advice", mtInformation, Button(mbOK) | Button(mbHelp));
    form->HelpContext = 132;
    form->show();
    Click(*form, "Help");
    // The page file does not exist yet, so the first click opens nothing and raises no error.
    EXPECT_TRUE(shell.Opened.empty());
    const QString page = root.path() + "/share/noteweald/help/132.html";
    WriteFile(page, "<html/>");
    Click(*form, "Help");
    ASSERT_EQ(shell.Opened.size(), 1u);
    EXPECT_EQ(shell.Opened[0], QUrl::fromLocalFile(page).toString());
    EXPECT_TRUE(form->isVisible());
    // 0 is the result of a dialog on which done() has not been called, so Help did not end it.
    EXPECT_EQ(form->result(), 0);
}

TEST(MessageDialog, MulDivRoundsHalfAway) {
    // In turn: 56 / 4 is exact, 130 / 8 = 16.25 goes down, 182 / 8 = 22.75 goes up, and the halves
    // 1.5 and -1.5 move away from zero to 2 and -2.
    EXPECT_EQ(MulDiv(8, 7, 4), 14);
    EXPECT_EQ(MulDiv(10, 13, 8), 16);
    EXPECT_EQ(MulDiv(14, 13, 8), 23);
    EXPECT_EQ(MulDiv(1, 3, 2), 2);
    EXPECT_EQ(MulDiv(-1, 3, 2), -2);
}

}  // namespace
}  // namespace noteweald
