/*
 * Checks the message rules both directly and through a scripted UI port that shares a settings
 * store with the test. The port plays the dialog: it takes its answers from a list and records
 * every message shown, so a silenced message can be told by the record not growing. The remaining
 * tests check the button choices, the topmost numbers and the copied text as plain functions.
 */
#include "message_memory.h"

#include <gtest/gtest.h>

#include "scripted_ui_port.h"
#include "settings_store.h"

namespace noteweald {
namespace {

using testing::TScriptedUiPort;

TEST(MessageMemory, TickedWithYesOrOkSilencesForGoodUntilTheValueGoes) {
    TMemorySettingsStore settings;
    TScriptedUiPort ui(&settings);
    ui.MessageAnswers = {{mrOk, true}};
    // The scripted answer is OK with the box ticked, which is what stores the "1" for number 221.
    EXPECT_EQ(ui.Message("Update advice", mtInformation, mbOKOnly, 221), mrOk);
    EXPECT_EQ(settings.Text("2.2/Messages/221"), "1");
    // Silenced: Yes at once, whatever the buttons, and no dialog.
    EXPECT_EQ(ui.Message("Update advice", mtInformation, mbOKOnly, 221), mrYes);
    EXPECT_EQ(ui.Message("Update advice", mtConfirmation, mbYesNo, 221), mrYes);
    // Three calls so far, but one dialog: the two silenced ones left no record.
    EXPECT_EQ(ui.Messages.size(), 1u);
    settings.Remove("2.2/Messages/221");
    // With the value removed the dialog is back. The only scripted answer is used up, and this
    // showing gives OK without a tick, so "0" is stored.
    EXPECT_EQ(ui.Message("Update advice", mtInformation, mbOKOnly, 221), mrOk);
    EXPECT_EQ(ui.Messages.size(), 2u);
    EXPECT_EQ(settings.Text("2.2/Messages/221"), "0");
    // A stored "0" behaves like a missing value: the dialog is shown a third time.
    settings.SetValue("2.2/Messages/221", "0");
    ui.Message("Update advice", mtInformation, mbOKOnly, 221);
    EXPECT_EQ(ui.Messages.size(), 3u);
}

TEST(MessageMemory, WhatEachShownDialogLeavesInTheStore) {
    // Each row gives a message number, its buttons and what the dialog returned, then the text
    // expected in the store and whether the number is silenced afterwards.
    struct Case {
        int number;
        TMsgDlgButtons buttons;
        TShownMessage shown;
        const char* stored;
        bool silencedAfter;
    };
    const Case cases[] = {
        // Number 0 never carries the box and is never silenced, but is written.
        {0, mbOKOnly, {mrOk, true}, "0", false},
        // 11111 has no box either; 12500 has one.
        {11111, mbOKOnly, {mrOk, true}, "0", false},
        {12500, mbYesNo, {mrYes, true}, "1", true},
        // No with the box ticked is not remembered: the question would later answer Yes.
        {12500, mbYesNo, {mrNo, true}, "0", false},
        {132, mbOKOnly, {mrOk, false}, "0", false},
        {132, mbOKOnly, {mrCancel, true}, "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // A fresh store per row keeps them apart: 12500 appears twice, and the "1" from its first
        // row would silence the second.
        TMemorySettingsStore settings;
        TScriptedUiPort ui(&settings);
        ui.MessageAnswers = {c.shown};
        // The first showing passes the dialog's result through unchanged, even where the choice is
        // not remembered.
        EXPECT_EQ(ui.Message("m", mtConfirmation, c.buttons, c.number), c.shown.Result);
        EXPECT_EQ(settings.Text(MessageSettingsKey(c.number)), c.stored);
        EXPECT_EQ(IsMessageSilenced(&settings, c.number), c.silencedAfter);
    }
    TMemorySettingsStore settings;
    // Puts a "1" there by hand, which the dialog flow never does for number 0, to show that the
    // number alone decides.
    settings.SetValue("2.2/Messages/0", "1");
    EXPECT_FALSE(IsMessageSilenced(&settings, 0));
    EXPECT_TRUE(MessageWantsCheckBox(12500));
    EXPECT_FALSE(MessageWantsCheckBox(11111));
    EXPECT_FALSE(MessageWantsCheckBox(0));
}

TEST(MessageMemory, TopmostNumbers) {
    for (int n : {11111, 12500, 12505, 12510}) EXPECT_TRUE(MessageIsTopmost(n)) << n;
    // 12499 and 12511 lie just outside the range, whose two ends are included.
    for (int n : {0, 132, 221, 12499, 12511}) EXPECT_FALSE(MessageIsTopmost(n)) << n;
}

TEST(MessageMemory, DefaultAndCancelButtonsOfTheProgramsButtonSets) {
    EXPECT_EQ(DefaultButton(mbYesNo), mbYes);
    EXPECT_EQ(CancelButton(mbYesNo), mbNo);
    EXPECT_EQ(DefaultButton(mbOKOnly), mbOK);
    // With OK alone, the same button is both the default and the cancel button.
    EXPECT_EQ(CancelButton(mbOKOnly), mbOK);
    EXPECT_EQ(DefaultButton(mbYesNoAll), mbYes);
    EXPECT_EQ(CancelButton(mbYesNoAll), mbNo);
    const TMsgDlgButtons okCancel = Button(mbOK) | Button(mbCancel);
    EXPECT_EQ(DefaultButton(okCancel), mbOK);
    EXPECT_EQ(CancelButton(okCancel), mbCancel);
    const TMsgDlgButtons retry = Button(mbAbort) | Button(mbRetry) | Button(mbIgnore);
    EXPECT_EQ(DefaultButton(retry), mbRetry);
    // Abort, Retry and Ignore contain none of Cancel, No and OK, so there is no cancel button to
    // name.
    EXPECT_EQ(CancelButton(retry), -1);
    EXPECT_EQ(ButtonResult(mbAll), mrAll);
    // Help has no closing result, so it cannot be taken for an answer.
    EXPECT_EQ(ButtonResult(mbHelp), mrNone);
    EXPECT_EQ(ButtonCaption(mbNoToAll), "N&o to All");
}

TEST(MessageMemory, ClipboardTextIsTheCaptionMessageAndButtonsBetweenHyphenLines) {
    // 27 hyphens, matching the count in MessageClipboardText; the comparison is exact, down to the
    // line ends.
    const QString rule = "---------------------------\r\n";
    EXPECT_EQ(
        MessageClipboardText(DialogCaption(mtConfirmation, "Noteweald"), "Delete it?", mbYesNo),
        rule + "Confirm\r\n" + rule + "Delete it?\r\n" + rule + "Yes   No   \r\n" + rule);
    // Covers an "&" in the middle of a caption: "N&o to All" is copied as "No to All".
    EXPECT_EQ(MessageClipboardText("x", "y", Button(mbNoToAll) | Button(mbHelp)),
              rule + "x\r\n" + rule + "y\r\n" + rule + "No to All   Help   \r\n" + rule);
    EXPECT_EQ(DialogCaption(mtWarning, "T"), "Warning");
    EXPECT_EQ(DialogCaption(mtError, "T"), "Error");
    EXPECT_EQ(DialogCaption(mtInformation, "T"), "Information");
    // Only the custom type shows the title passed in.
    EXPECT_EQ(DialogCaption(mtCustom, "T"), "T");
}

}  // namespace
}  // namespace noteweald
