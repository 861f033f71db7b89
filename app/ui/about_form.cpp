/*
 * Draws the logo in code and builds one frameless window around it, used either as the start-up
 * splash or as the modal about box. The constructor makes the labels and the hidden bar, then
 * FormCreate sizes the window to the logo; mouse releases on the labels come in through
 * eventFilter and close the window or open a link from the settings. ShowSplashStep picks the
 * mode: the about box lives on the stack, while the splash lives in the global frmAbout across
 * calls until the last step or FreeSplash deletes it.
 */
#include "about_form.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>

#include "app_routines.h"
#include "app_services.h"
#include "program_version.h"
#include "settings_store.h"

namespace noteweald {

// A QPointer turns null by itself when the window is deleted, which is what lets ShowSplashStep
// and FreeSplash test or delete it at any time.
QPointer<TfrmAbout> frmAbout;

namespace {

// The window takes its size from these two. The drawing positions and the click areas are fixed
// numbers made for this size, so a change here means moving them too.
constexpr int kLogoWidth = 460;
constexpr int kLogoHeight = 372;

// A missing store, an unset value and one of blanks alone all come back empty, so callers need a
// single check.
QString Setting(const char* key) {
    SettingsStore* settings = Services().Settings;
    return settings ? settings->Text(key).trimmed() : QString();
}

// A label without text or picture: the logo below shows through, and only the hand cursor marks
// the area. The parent deletes it.
QLabel* PictureArea(QWidget* parent, const char* name, const QRect& at) {
    auto* area = new QLabel(parent);
    area->setObjectName(name);
    area->setGeometry(at);
    area->setCursor(Qt::PointingHandCursor);
    return area;
}

}  // namespace

QPixmap AboutLogo() {
    QPixmap logo(kLogoWidth, kLogoHeight);
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, kLogoHeight);
    sky.setColorAt(0, QColor(0x1f, 0x4e, 0x3d));
    sky.setColorAt(1, QColor(0x0b, 0x24, 0x1c));
    p.fillRect(logo.rect(), sky);
    // A stand of stylised trees along the foot, the "weald" of the name.
    p.setPen(Qt::NoPen);
    // Nine trees, 52 apart and 48 wide, with heights from 70 to 118. For i = 2, x is 114 and h is
    // 70 + 74 % 50 = 94, so the tip is at y 236. The last tree runs to x 474 and is cut off at the
    // logo's edge.
    for (int i = 0; i < 9; ++i) {
        const int x = 10 + i * 52;
        const int h = 70 + (i * 37) % 50;
        p.setBrush(QColor(0x3c + i * 6, 0x8a, 0x5c));
        const QPoint tree[3] = {{x, 330}, {x + 24, 330 - h}, {x + 48, 330}};
        p.drawPolygon(tree, 3);
    }
    // A page with a folded corner: the notes.
    p.setBrush(QColor(0xf4, 0xf1, 0xe6));
    const QPoint page[5] = {{40, 40}, {120, 40}, {140, 60}, {140, 150}, {40, 150}};
    p.drawPolygon(page, 5);
    p.setPen(QPen(QColor(0x9a, 0xa8, 0x9f), 2));
    for (int y = 70; y <= 130; y += 15) p.drawLine(52, y, 128, y);
    p.setPen(Qt::white);
    QFont title("DejaVu Sans", 34, QFont::Bold);
    p.setFont(title);
    p.drawText(QRect(160, 50, 290, 60), Qt::AlignLeft | Qt::AlignVCenter, "Noteweald");
    QFont small("DejaVu Sans", 11);
    p.setFont(small);
    p.drawText(QRect(162, 108, 290, 24), Qt::AlignLeft | Qt::AlignVCenter, "Your knowledge base");
    QFont tiny("DejaVu Sans", 6);
    p.setFont(tiny);
    // This caption is only painted. The area Image2 lies over it at the same x and width, so the
    // two must be moved together.
    p.drawText(QRect(272, 214, 97, 13), Qt::AlignCenter, "Write to support");
    p.setFont(small);
    // Drawn in the very rectangle that the constructor gives Image3.
    p.drawText(QRect(304, 336, 147, 23), Qt::AlignCenter, "Product page");
    return logo;
}

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
    setObjectName("frmAbout");
    setWindowTitle("About");
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);

    imgLogo = new QLabel(this);
    imgLogo->setObjectName("imgLogo");
    imgLogo->setPixmap(AboutLogo());
    imgLogo->adjustSize();
    // QLabel has no signal for a click, so the window watches the events of its three labels
    // itself.
    imgLogo->installEventFilter(this);

    Image2 = PictureArea(this, "Image2", QRect(272, 216, 97, 9));
    Image2->installEventFilter(this);
    Image3 = PictureArea(this, "Image3", QRect(304, 336, 147, 23));
    Image3->installEventFilter(this);

    lblVersion = new QLabel(this);
    lblVersion->setObjectName("lblVersion");
    lblVersion->setFont(QFont("MS Sans Serif"));
    lblVersion->setStyleSheet("color: white; background: transparent;");

    pb = new QProgressBar(this);
    pb->setObjectName("pb");
    pb->setGeometry(7, 343, 121, 10);
    pb->setTextVisible(false);
    // Hidden for the about box; ShowSplashStep shows it and hides the version label in its place.
    pb->hide();

    // Comes last because it places imgLogo and lblVersion, which must exist by then.
    FormCreate();
}

void TfrmAbout::FormCreate() {
    imgLogo->move(0, 0);
    // Must come before the label is placed, since height() and width() are read there: with a
    // height of 372 the label starts at y 346.
    setFixedSize(imgLogo->size());
    lblVersion->setGeometry(0, height() - 26, width(), 26);
    lblVersion->setText("   Version: " + GetProgramVersion());
    if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
    // The type is tested first, which makes the cast to QMouseEvent valid.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == imgLogo) {
            imgLogoClick();
            return true;
        }
        if (watched == Image2) {
            Image2Click();
            return true;
        }
        if (watched == Image3) {
            Image3Click();
            return true;
        }
    }
    // Other events and other buttons go on to the base class; a handled click returns true above
    // and does not reach the label.
    return QDialog::eventFilter(watched, event);
}

void TfrmAbout::imgLogoClick() {
    close();
}

void TfrmAbout::Image2Click() {
    const QString mail = Setting(kSupportMailKey);
    if (mail.isEmpty()) return;
    // Adds the scheme only when it is lacking, in whatever case it is written: "a@b" becomes
    // "mailto:a@b", while "MAILTO:a@b" stays as it is.
    ShellOpen(mail.startsWith("mailto:", Qt::CaseInsensitive) ? mail : "mailto:" + mail);
}

void TfrmAbout::Image3Click() {
    const QString page = Setting(kProductPageKey);
    if (!page.isEmpty()) ShellOpen(page);
}

// Returns a reference to the one stored function, so a test installs its observer by assigning to
// the result and removes it by assigning nullptr.
std::function<void(TfrmAbout&)>& TfrmAbout::SplashStepObserver() {
    static std::function<void(TfrmAbout&)> observer;
    return observer;
}

void TfrmAbout::FreeSplash() {
    // Deleting null does nothing, so a call without a splash is harmless.
    delete frmAbout.data();
}

void TfrmAbout::ShowSplashStep(int total, int step, bool splashMode) {
    if (!splashMode) {
        // On the stack, so it is freed once exec returns; frmAbout is not touched, and a splash
        // could exist beside it.
        TfrmAbout about;
        about.exec();
        return;
    }
    // Without this, a step after the last would make a new splash that no later step frees.
    if (step > total) return;
    // Tests for the window and not for step 1, so a start-up that begins at a later step gets its
    // splash too.
    if (!frmAbout) {
        frmAbout = new TfrmAbout();
        frmAbout->lblVersion->hide();
        frmAbout->pb->show();
        frmAbout->show();
    }
    frmAbout->raise();
    // The start-up holds the event loop: the splash paints only here.
    QCoreApplication::processEvents();
    // The maximum goes first because QProgressBar ignores a value outside its range: with the
    // default maximum of 100, step 120 of 150 would be dropped.
    frmAbout->pb->setMaximum(total);
    frmAbout->pb->setValue(step);
    // Runs before the last step frees the window, so the observer sees the full bar too.
    if (SplashStepObserver()) SplashStepObserver()(*frmAbout);
    if (step >= total) {
        // Paints at once, without waiting for the event loop, so the full bar is drawn before the
        // window goes.
        frmAbout->repaint();
        FreeSplash();
    }
}

}  // namespace noteweald
