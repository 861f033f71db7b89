#include "quit_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <stdexcept>

namespace noteweald {
namespace {

// The write end the handler uses; -1 while no instance lives.
volatile sig_atomic_t quitWriteFd = -1;

void OnQuitSignal(int signal) {
    const int saved = errno;
    const int fd = quitWriteFd;
    if (fd >= 0) {
        const char byte = char(signal);
        // A full pipe already holds a wake-up: the byte may be dropped.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TQuitSignals::TQuitSignals(std::function<void()> onQuit, QObject* parent)
    : QObject(parent), onQuit_(std::move(onQuit)) {
    if (quitWriteFd >= 0) throw std::logic_error("The quit signals are watched already.");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
        throw std::runtime_error("The quit signals cannot be watched.");
    }
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
    quitWriteFd = fds_[0];
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &oldTerm_);
    ::sigaction(SIGINT, &action, &oldInt_);
    // A launcher may start us with them blocked: one that arrived meanwhile is pending and
    // is handled now, in order, instead of never.
    sigset_t quitSet;
    sigemptyset(&quitSet);
    sigaddset(&quitSet, SIGTERM);
    sigaddset(&quitSet, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &quitSet, nullptr);
}

TQuitSignals::~TQuitSignals() {
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    quitWriteFd = -1;
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void TQuitSignals::Drain() {
    char bytes[16];
    int arrived = 0;
    for (;;) {
        const ssize_t n = ::read(fds_[1], bytes, sizeof bytes);
        if (n > 0) {
            arrived += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (arrived == 0) return;
    requested_ = true;
    if (onQuit_) onQuit_();
}

}  // namespace noteweald
