// SIGTERM and SIGINT as a normal quit. The handler only writes one byte into a pipe (all a
// signal handler may safely do); the read end wakes the event loop through a socket
// notifier and the quit then runs on the main thread like any other event: the session
// manager or a script that ends the program gets its settings written and its knowledge
// base closed. Only one instance lives at a time; the handlers before it come back when
// it goes.
//
// Thread contract: main thread only (the handler itself may run on any thread).
#pragma once

#include <QObject>
#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace noteweald {

class TQuitSignals : public QObject {
    Q_OBJECT

  public:
    // onQuit runs on the main thread when a quit signal arrived (several that arrive
    // together count as one).
    explicit TQuitSignals(std::function<void()> onQuit, QObject* parent = nullptr);
    ~TQuitSignals() override;
    TQuitSignals(const TQuitSignals&) = delete;
    TQuitSignals& operator=(const TQuitSignals&) = delete;

    // Whether a quit signal arrived (and was handled) since the start.
    bool Requested() const noexcept { return requested_; }

  private:
    void Drain();

    std::function<void()> onQuit_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction oldTerm_ {};
    struct sigaction oldInt_ {};
    bool requested_ = false;
};

}  // namespace noteweald
