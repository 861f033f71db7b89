// The one window that is both the splash of the start-up, with its progress bar, and the
// modal about box of the Help menu. Its logo is drawn by the program; two areas over it
// open the support mail address and the product page, both settings
// ("2.2/frmAbout/SupportMail", "2.2/frmAbout/ProductPage") that are empty until set: an
// empty one makes its area do nothing.
//
// Thread contract: main thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>

class QLabel;
class QProgressBar;

namespace noteweald {

inline constexpr const char* kSupportMailKey = "2.2/frmAbout/SupportMail";
inline constexpr const char* kProductPageKey = "2.2/frmAbout/ProductPage";

class TfrmAbout : public QDialog {
    Q_OBJECT

  public:
    explicit TfrmAbout(QWidget* parent = nullptr);

    // Splash mode: steps 1 to total of the start-up, the window made on the first and freed
    // on the last; a step above total does nothing. Not splash mode: the about box, shown
    // modally and freed.
    static void ShowSplashStep(int total, int step, bool splashMode);

    // Frees the splash window when it still exists (a start-up that stopped part way).
    static void FreeSplash();

    // Test hook: called in splash mode after the bar was set, while the window lives.
    static std::function<void(TfrmAbout&)>& SplashStepObserver();

    QLabel* imgLogo = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* Image3 = nullptr;
    QLabel* lblVersion = nullptr;
    QProgressBar* pb = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void FormCreate();
    void imgLogoClick();
    void Image2Click();
    void Image3Click();
};

// The splash window while it exists.
extern QPointer<TfrmAbout> frmAbout;

// The program's own logo, as the about window shows it.
QPixmap AboutLogo();

}  // namespace noteweald
