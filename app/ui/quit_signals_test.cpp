/*
 * Checks the quit watcher with real signals raised in the test process. A signal only leaves a
 * byte in the socket pair, so the callback runs once an event loop spins; WaitForQuit provides
 * one, with a ten second bound so that a lost signal fails the test instead of hanging it.
 */
#include "quit_signals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <csignal>

namespace noteweald {
namespace {

// Runs the event loop until the quit arrives or a bound passes.
bool WaitForQuit(int& quits) {
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(10000);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (quits > 0) loop.quit();
    });
    poll.start(0);
    loop.exec();
    return quits > 0;
}

TEST(QuitSignalsTest, TermAndIntBecomeOneQuitOnTheMainThreadAndTheOldHandlersReturn) {
    for (const int sig : {SIGTERM, SIGINT}) {
        struct sigaction ignore {};
        // An ignoring handler serves as a recognisable marker that the watcher's destructor has to
        // bring back.
        ignore.sa_handler = SIG_IGN;
        struct sigaction before {};
        ASSERT_EQ(::sigaction(sig, &ignore, &before), 0);
        int quits = 0;
        {
            TQuitSignals watcher([&] { ++quits; });
            EXPECT_FALSE(watcher.Requested());
            ASSERT_EQ(::raise(sig), 0);
            ASSERT_EQ(::raise(sig), 0);  // two before the loop runs: one quit
            EXPECT_EQ(quits, 0);         // nothing happens inside the handler
            ASSERT_TRUE(WaitForQuit(quits)) << sig;
            EXPECT_EQ(quits, 1);
            EXPECT_TRUE(watcher.Requested());
        }
        struct sigaction after {};
        ASSERT_EQ(::sigaction(sig, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, SIG_IGN);
        ::sigaction(sig, &before, nullptr);
    }
}

TEST(QuitSignalsTest, OnlyOneWatcherAtATime) {
    TQuitSignals first([] {});
    // The constructor throws before it opens sockets or changes handlers, so the first watcher
    // stays in force.
    EXPECT_THROW(TQuitSignals([] {}), std::logic_error);
}

}  // namespace
}  // namespace noteweald
