/*
 * Exercises the shared routines, along with the file lookup and the table text conversion, against
 * the fixture's ports and a folder tree under root. A test calls a routine and then checks its
 * result together with what the ports recorded: messages, busy steps, progress steps and opened
 * addresses. Where a process is needed, FakeProgram supplies a small shell script under the name
 * to be run, so real processes are started and waited for.
 */
#include "app_routines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include "app_test_support.h"
#include "table_text.h"

namespace noteweald {
namespace {

using testing::TAppTest;
using testing::TRecordedMessage;

using AppRoutines = TAppTest;

TEST_F(AppRoutines, FoldersComeFromThePathsAndTheStoredAppPathIsInformativeOnly) {
    const QString install = root.path() + "/share/noteweald/";
    EXPECT_EQ(GetAppPath(), install);
    // The first GetAppPath call above filled the empty setting. The steps below change it and show
    // that the returned path does not follow.
    EXPECT_EQ(settings.Text("2.2/frmMain/AppPath"), install);
    settings.SetValue("2.2/frmMain/AppPath", "/elsewhere/");
    EXPECT_EQ(GetAppPath(), install);
    EXPECT_EQ(settings.Text("2.2/frmMain/AppPath"), "/elsewhere/");
    EXPECT_EQ(GetHelpFileName(), install + "help/index.html");
    EXPECT_EQ(GetDefaultPrintTemplateFolder(), install + "PrintTemplate/");
    EXPECT_EQ(GetPrintTemplateFolder(), root.path() + "/data/Noteweald/PrintTemplate/");
    EXPECT_EQ(GetLayoutFolder(), root.path() + "/data/Noteweald/layout/");
    // The user's copy of a program file wins over the installed one.
    EXPECT_EQ(GetProgramFile("styles.ini"), root.path() + "/data/Noteweald/styles.ini");
    WriteFile(install + "styles.ini", "[Styles]\n");
    // The same name moves through all three answers as files appear: the user path while neither
    // exists, the installed file, then the user's copy.
    EXPECT_EQ(GetProgramFile("styles.ini"), install + "styles.ini");
    WriteFile(root.path() + "/data/Noteweald/styles.ini", "[Styles]\n");
    EXPECT_EQ(GetProgramFile("styles.ini"), root.path() + "/data/Noteweald/styles.ini");
    // Help pages by number, when one exists.
    EXPECT_EQ(GetHelpPage(132), "");
    WriteFile(install + "help/132.html", "<html/>");
    EXPECT_EQ(GetHelpPage(132), install + "help/132.html");
}

TEST_F(AppRoutines, TheTemporaryFolderIsPrivateToTheRun) {
    const QString temp = GetTempFolder();
    ASSERT_FALSE(temp.isEmpty());
    EXPECT_TRUE(temp.endsWith('/'));
    EXPECT_EQ(GetTempFolder(), temp);
    const QFile::Permissions p = QFileInfo(temp).permissions();
    // The owner has full access while group and others have none, so other accounts cannot look
    // into the folder.
    EXPECT_TRUE(p.testFlags(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    EXPECT_FALSE(p & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                      QFile::WriteOther | QFile::ExeOther));
    QString gone;
    {
        // A second file system object stands for another run. It gets a folder of its own, which
        // disappears with the object at the end of this block.
        TLocalFileSystem other;
        gone = other.PrivateTempFolder();
        EXPECT_NE(gone + "/", temp);
        EXPECT_TRUE(QFileInfo::exists(gone));
    }
    EXPECT_FALSE(QFileInfo::exists(gone));
}

TEST_F(AppRoutines, FilesAreFoundWithoutRegardToCaseUnlessTwoNamesMatch) {
    const QString dir = root.path() + "/kb";
    WriteFile(dir + "/article.DAT", "x");
    EXPECT_EQ(files.FindFile(dir, "article.DAT"), dir + "/article.DAT");
    EXPECT_EQ(files.FindFile(dir, "ARTICLE.dat"), dir + "/article.DAT");
    EXPECT_EQ(files.FindFile(dir, "user.DAT"), "");
    WriteFile(dir + "/Article.dat", "y");
    // Now "article.DAT" and "Article.dat" both match without regard to case and neither is spelled
    // exactly so, hence no result. An exact spelling still decides, as the next check shows.
    EXPECT_EQ(files.FindFile(dir, "ARTICLE.DAT"), "");
    EXPECT_EQ(files.FindFile(dir, "Article.dat"), dir + "/Article.dat");
    // A name that leads out of the folder finds nothing, even though it points back to an existing
    // file.
    EXPECT_EQ(files.FindFile(dir, "../kb/article.DAT"), "");
}

TEST_F(AppRoutines, RegistryRoutinesWorkOnTheSettingsStore) {
    // SettingsKey turns the registry path into "2.2/frmMain/LastOpenFile". The calls further down
    // leave out the leading backslash and still reach their values.
    WriteRegistryString("\\Software\\Tarnholt\\Noteweald\\2.2\\frmMain", "LastOpenFile", "/a.nwq");
    EXPECT_EQ(settings.Text("2.2/frmMain/LastOpenFile"), "/a.nwq");
    EXPECT_EQ(ReadUserRegString("\\Software\\Tarnholt\\Noteweald\\2.2\\frmMain", "LastOpenFile"),
              "/a.nwq");
    EXPECT_EQ(ReadUserRegString("\\Software\\Tarnholt\\Noteweald\\2.2\\frmMain", "Missing"), "");
    WriteRegistryValue("Software\\Tarnholt\\Noteweald\\2.2\\dm", "Count", 3, 12);
    WriteRegistryValue("Software\\Tarnholt\\Noteweald\\2.2\\dm", "Blob", 4, "ab");
    // Kind 0 finds the integer 12 stored two lines above, so the text "13" is converted and read
    // back as the integer 13.
    WriteRegistryValue("Software\\Tarnholt\\Noteweald\\2.2\\dm", "Count", 0, "13");
    QVariant v = "unchanged";
    ReadRegistryValue("Software\\Tarnholt\\Noteweald\\2.2\\dm", "Count", v);
    EXPECT_EQ(v, QVariant(13));
    ReadRegistryValue("Software\\Tarnholt\\Noteweald\\2.2\\dm", "Blob", v);
    EXPECT_EQ(v, QVariant(QByteArray("ab")));
    // The value is reset first, so that the check proves a missing entry leaves it alone rather
    // than keeping the blob just read.
    v = "unchanged";
    ReadRegistryValue("Software\\Tarnholt\\Noteweald\\2.2\\dm", "None", v);
    EXPECT_EQ(v, QVariant("unchanged"));
    // Two separate causes for the exception: a kind outside 0 to 4, and kind 0 where nothing is
    // stored to take the kind from.
    EXPECT_THROW(WriteRegistryValue("2.2\\dm", "x", 9, 1), std::runtime_error);
    EXPECT_THROW(WriteRegistryValue("2.2\\dm", "None", 0, 1), std::runtime_error);
    EXPECT_FALSE(IsComServerInstalled());
    settings.SetValue("2.2/WebCapture/ListenerEnabled", true);
    EXPECT_TRUE(IsComServerInstalled());
}

TEST_F(AppRoutines, ShellOpenReportsTheFileItCouldNotOpen) {
    EXPECT_TRUE(ShellOpen("https://example.org/"));
    shell.OpenSucceeds = false;
    EXPECT_FALSE(ShellOpen("/x/report.pdf"));
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0],
              (TRecordedMessage{"Can't open file \"/x/report.pdf\".", mtError, mbOKOnly, 0}));
}

TEST_F(AppRoutines, SendMapiMailHandsSubjectBodyAndAttachmentToTheMailHelper) {
    const QString record = root.path() + "/mail.txt";
    // The script writes each argument on a line of its own, so the record shows the order of the
    // arguments and where one ends.
    FakeProgram("xdg-email", "printf '%s\\n' \"$@\" > \"" + record.toUtf8() + "\"\n");
    EXPECT_EQ(SendMapiMail("Attachment a.txt", "Body text", "/tmp/a.txt"), 0);
    EXPECT_EQ(ReadFile(record),
              "--subject\nAttachment a.txt\n--body\nBody text\n--attach\n/tmp/a.txt\n");
    EXPECT_EQ(SendMapiMail("S", "B", ""), 0);
    // An empty attachment leaves out "--attach" altogether instead of passing an empty argument.
    EXPECT_EQ(ReadFile(record), "--subject\nS\n--body\nB\n");
    EXPECT_TRUE(ui.Messages.empty());
    // Mailing does not go through the routine RunAndWait, so the windows are never set busy.
    EXPECT_EQ(ui.BusySteps, (std::vector<bool>{}));
    // A failing helper is reported with its code.
    FakeProgram("xdg-email", "exit 4\n");
    // The helper's exit code 4 arrives as 6. Being above 1, it is shown to the user as well as
    // returned.
    EXPECT_EQ(SendMapiMail("S", "B", ""), 6);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, "Error sending mail (6).");
}

TEST_F(AppRoutines, SendMapiMailWithoutTheHelperOpensAMailtoAddress) {
    // Pointing PATH at a folder that does not exist hides any mail helper installed on the machine
    // running the test.
    testing::TScopedEnv path("PATH", root.path().toLocal8Bit() + "/nothing-here");
    EXPECT_EQ(SendMapiMail("Hi there", "a&b", "/tmp/dropped.txt"), 0);
    ASSERT_EQ(shell.Opened.size(), 1u);
    // The ampersand must be encoded as %26, or the body would end at "a" and "b" would begin a new
    // field. The attachment is absent from the address.
    EXPECT_EQ(shell.Opened[0], "mailto:?subject=Hi%20there&body=a%26b");
}

TEST_F(AppRoutines, RunAndWaitGivesTheExitCodeAndKeepsTheWindowsBusyMeanwhile) {
    FakeProgram("fake-tool", "echo \"$1\" > \"$2\"\nexit 3\n");
    int code = 0;
    const QString out = root.path() + "/tool.txt";
    // True means that the program ran to its end, not that it succeeded: exit code 3 still gives
    // true. A program that cannot be started gives false and code 1.
    EXPECT_TRUE(RunAndWait("fake-tool", {"hello", out}, code));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(ReadFile(out), "hello\n");
    EXPECT_EQ(ui.BusySteps, (std::vector<bool>{true, false}));
    EXPECT_FALSE(RunAndWait("no-such-program-here", {}, code));
    EXPECT_EQ(code, 1);
}

TEST_F(AppRoutines, AQuitWhileWaitingEndsTheWaitAndLeavesTheProgramRunning) {
    const QString fifo = root.path() + "/gate";
    // Opening a fifo for reading blocks until someone opens it for writing. The script thus cannot
    // finish before the test lets it, without any sleeping.
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString done = root.path() + "/done.txt";
    FakeProgram("waiter", "read line < \"$1\"\necho \"$line\" > \"$2\"\n");
    // The wait runs inside the main loop, as a command of the program does, and the quit
    // comes while it waits.
    int code = 0;
    bool ran = true;
    QTimer::singleShot(0, [&] {
        // The quit is queued before the wait begins, so it can only be delivered by the event
        // handling inside RunAndWait.
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        ran = RunAndWait("waiter", {fifo, done}, code);
    });
    QCoreApplication::exec();
    EXPECT_FALSE(ran);
    // A wait cut short gives -1, which sets it apart from the 1 of a program that did not start.
    EXPECT_EQ(code, -1);
    // The busy state is taken back after an interrupted wait too.
    EXPECT_EQ(ui.BusySteps, (std::vector<bool>{true, false}));
    // The program still runs: it takes the line and ends.
    {
        QFile gate(fifo);
        // Opening for writing needs a reader at the other end, and here that is the script left
        // running.
        ASSERT_TRUE(gate.open(QIODevice::WriteOnly));
        gate.write("released\n");
    }
    int waited = 0;
    // The released script finishes in its own time, so this second one loops until the file has
    // content. Reading the file at once could come too early.
    FakeProgram("check", "while [ ! -s \"$1\" ]; do :; done\n");
    EXPECT_TRUE(RunAndWait("check", {done}, waited));
    EXPECT_EQ(ReadFile(done), "released\n");
}

TEST_F(AppRoutines, ShellFileOperationCopiesWithProgressAndTellsFailureAndAbort) {
    const QString from = root.path() + "/kb";
    const QString to = root.path() + "/backup";
    QDir().mkpath(to);
    WriteFile(from + "/article.DAT", QByteArray(3000, 'a'));
    WriteFile(from + "/user.dat", QByteArray(1000, 'u'));
    WriteFile(from + "/notes.txt", "n");
    // The mask is in capitals but also takes "user.dat", while "notes.txt" stays behind.
    EXPECT_TRUE(ShellFileOperation(from + "/*.DAT", to, "Copying", 0));
    EXPECT_EQ(ReadFile(to + "/article.DAT").size(), 3000);
    EXPECT_EQ(ReadFile(to + "/user.dat").size(), 1000);
    EXPECT_FALSE(QFileInfo::exists(to + "/notes.txt"));
    ASSERT_FALSE(ui.ProgressSteps.empty());
    EXPECT_EQ(ui.ProgressSteps.back(), std::make_pair(qint64(0), qint64(0)));
    // The step before the closing 0 of 0 carries the sum over both files, 3000 + 1000, which shows
    // that the count is not restarted for each file.
    EXPECT_EQ(ui.ProgressSteps[ui.ProgressSteps.size() - 2],
              std::make_pair(qint64(4000), qint64(4000)));
    EXPECT_TRUE(ui.Messages.empty());

    // A missing source fails before any copying and gives one message.
    EXPECT_FALSE(ShellFileOperation(from + "/missing.DAT", to, "Copying", 0));
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, "Error processing request.");

    // The stop comes from the progress step after the only block of the one-byte file has been
    // written. The target therefore existed by then, and its absence below shows that it was
    // removed.
    ui.StopProgressAt = 1;
    EXPECT_FALSE(ShellFileOperation(from + "/notes.txt", to + "/copy.txt", "Copying", 0));
    EXPECT_EQ(ui.Messages.back().Text, "Operation Aborted.");
    EXPECT_FALSE(QFileInfo::exists(to + "/copy.txt"));
    ui.StopProgressAt = -1;

    // Kind 3 is none of the numbered cases and so takes the rename branch.
    EXPECT_TRUE(ShellFileOperation(from + "/notes.txt", from + "/renamed.txt", "", 3));
    EXPECT_TRUE(QFileInfo::exists(from + "/renamed.txt"));
    // The target is a folder, so the file keeps its name below it, and the source must be gone
    // afterwards.
    EXPECT_TRUE(ShellFileOperation(from + "/renamed.txt", to, "", 2));
    EXPECT_TRUE(QFileInfo::exists(to + "/renamed.txt"));
    EXPECT_FALSE(QFileInfo::exists(from + "/renamed.txt"));
}

TEST_F(AppRoutines, ListFilesByExtensionDepthFirstAndFileTimesToTwoSeconds) {
    const QString dir = root.path() + "/list";
    WriteFile(dir + "/a.nwq", "");
    WriteFile(dir + "/b.NWQ", "");
    WriteFile(dir + "/c.txt", "");
    WriteFile(dir + "/sub/d.nwq", "");
    WriteFile(dir + "/sub/deeper/e.nwq", "");
    QStringList list;
    ListFiles(dir, list, false, "nwq", true);
    // Entries are read unsorted, so the names are sorted here before comparing. "b.NWQ" belongs to
    // the result because extensions match without regard to case.
    list.sort();
    EXPECT_EQ(list, (QStringList{"a", "b"}));
    list.clear();
    ListFiles(dir + "/", list, true, "", false);
    // An empty extension takes all files: three in the folder itself, one in "sub" and one in
    // "sub/deeper". Folders are not listed.
    EXPECT_EQ(list.size(), 5);
    EXPECT_TRUE(list.contains(dir + "/sub/deeper/e.nwq"));
    // Depth first: a folder's own files before its sub-folders'.
    EXPECT_LT(list.indexOf(dir + "/sub/d.nwq"), list.indexOf(dir + "/sub/deeper/e.nwq"));
    // Positions are compared only between levels, as the order within one folder is not fixed.
    EXPECT_LT(list.indexOf(dir + "/c.txt"), list.indexOf(dir + "/sub/d.nwq"));

    const QDateTime t = GetFileDateTime(dir + "/a.nwq");
    ASSERT_TRUE(t.isValid());
    EXPECT_EQ(t.time().second() % 2, 0);
    EXPECT_EQ(t.time().msec(), 0);
    EXPECT_FALSE(GetFileDateTime(dir + "/missing").isValid());
    EXPECT_FALSE(GetFileDateTime(dir + "/sub").isValid());
}

TEST_F(AppRoutines, BrowseForFolderKeepsTheChoiceWithASlash) {
    // The answers are used in turn: first a cancelled chooser, then a chosen folder without a
    // trailing slash.
    ui.FolderAnswers = {std::nullopt, QString("/kb/new")};
    SelectedFolder() = "/before/";
    EXPECT_FALSE(BrowseForFolder("Select folder", "/"));
    EXPECT_EQ(SelectedFolder(), "/before/");
    EXPECT_TRUE(BrowseForFolder("Select folder", "/"));
    EXPECT_EQ(SelectedFolder(), "/kb/new/");
    EXPECT_EQ(ui.FolderTitles, (std::vector<QString>{"Select folder", "Select folder"}));
}

TEST_F(AppRoutines, TraceLinesGoToTheStateFolder) {
    AppendTraceLine("first", "RemoteTrace_KB.log");
    // The folder part of the name is dropped, so the line ends up beside the first log and not two
    // levels above it.
    AppendTraceLine("second", "../../escape.log");
    // An exact time can be expected because the routine asks the fixture's clock rather than the
    // system.
    EXPECT_EQ(ReadFile(root.path() + "/state/Noteweald/RemoteTrace_KB.log"),
              "2026-03-04 05:06:07 > first\r\n");
    EXPECT_EQ(ReadFile(root.path() + "/state/Noteweald/escape.log"),
              "2026-03-04 05:06:07 > second\r\n");
}

TEST_F(AppRoutines, TableTextConvertsTheCodePageAndNamesWhatItCannotHold) {
    std::string bytes;
    EXPECT_TRUE(ToTableText(QString::fromUtf8("Caf\u00e9 \u20ac"), bytes));
    // In code page 1252 the euro sign is the single byte 0x80 and the accented e is 0xE9, so each
    // character takes one byte.
    EXPECT_EQ(bytes, "Caf\xe9 \x80");
    EXPECT_EQ(FromTableText("Caf\xe9 \x80"), QString::fromUtf8("Caf\u00e9 \u20ac"));
    QString missing;
    EXPECT_FALSE(ToTableText(QString::fromUtf8("a\u0416b\u0416\U0001F600"), bytes, &missing));
    // The Cyrillic letter occurs twice but is named once, and the emoji, a surrogate pair in
    // QString, is reported whole.
    EXPECT_EQ(missing, QString::fromUtf8("\u0416\U0001F600"));
    // The output still held the earlier text, so a failed conversion clears it rather than leaving
    // stale or partial bytes.
    EXPECT_TRUE(bytes.empty());
    // The reporting variant puts the given field name, "title", into the message along with the
    // characters that do not fit.
    EXPECT_FALSE(ToTableTextOrReport(QString::fromUtf8("\u0416"), "title", bytes));
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(
        ui.Messages[0].Text,
        QString::fromUtf8("The title holds characters the knowledge base cannot store: \u0416"));
    EXPECT_EQ(ui.Messages[0].Type, mtError);
}

}  // namespace
}  // namespace noteweald
