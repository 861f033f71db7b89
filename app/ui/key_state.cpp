/*
 * Tells whether Ctrl, Shift or an arrow key is held. The modifiers are asked of the platform at
 * each call; the arrows come from an event filter on the application object that keeps one bit for
 * each arrow pressed. WatchArrowKeys needs the application object to exist, and until it has
 * installed the filter IsArrowKeyDown answers false.
 */
#include "key_state.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QObject>

namespace noteweald {
namespace {

// Main thread only.
class TArrowKeyWatcher : public QObject {
  public:
    using QObject::QObject;
    int Held() const noexcept { return held_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const int bit = ArrowBit(key->key());
            // A held key can send repeated releases and presses; skipping them keeps its bit set
            // until the real release.
            if (bit != 0 && !key->isAutoRepeat()) {
                // Down then Left gives 8 | 2 = 10; releasing Down leaves 2, so an arrow still
                // counts as held.
                held_ = type == QEvent::KeyPress ? held_ | bit : held_ & ~bit;
            }
        } else if (type == QEvent::ApplicationDeactivate) {
            // Releases outside the program never reach it.
            held_ = 0;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    static int ArrowBit(int key) noexcept {
        switch (key) {
            case Qt::Key_Up:
                return 1;
            case Qt::Key_Left:
                return 2;
            case Qt::Key_Right:
                return 4;
            case Qt::Key_Down:
                return 8;
            default:
                return 0;
        }
    }
    int held_ = 0;
};

TArrowKeyWatcher* watcher = nullptr;

}  // namespace

bool IsCtrlDown() {
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

bool IsShiftDown() {
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

bool IsArrowKeyDown() {
    return watcher != nullptr && watcher->Held() != 0;
}

void WatchArrowKeys() {
    if (watcher != nullptr || QCoreApplication::instance() == nullptr) return;
    watcher = new TArrowKeyWatcher(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watcher);
}

}  // namespace noteweald
