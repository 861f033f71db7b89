#include "shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <cerrno>
#include <vector>

extern char** environ;

namespace noteweald {

bool TProcessShell::RunAndWait(const QString& program, const QStringList& arguments,
                               int& exitCode) {
    exitCode = 1;
    const QString path = program.contains('/') ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) return false;
    std::vector<QByteArray> args;
    args.push_back(path.toLocal8Bit());
    for (const QString& a : arguments) args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;

    // Polled in steps of 50 ms inside a local event loop: QProcess would end the program it
    // started when a quit ends the wait.
    int status = 0;
    bool finished = false;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            finished = r == pid;
            loop.exit(0);
        }
    });
    poll.start(50);
    // The first look before the first step: a short program is done at once.
    if (waitpid(pid, &status, WNOHANG) == pid) {
        finished = true;
    } else {
        // QCoreApplication::quit ends every running event loop, this one too.
        loop.exec();
    }
    if (!finished) {
        exitCode = -1;
        return false;
    }
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int TProcessShell::Mail(const QString& subject, const QString& body, const QString& attachment) {
    const QString helper = QStandardPaths::findExecutable("xdg-email");
    if (helper.isEmpty()) {
        QUrl url("mailto:");
        QUrlQuery query;
        query.addQueryItem("subject", QString::fromUtf8(QUrl::toPercentEncoding(subject)));
        query.addQueryItem("body", QString::fromUtf8(QUrl::toPercentEncoding(body)));
        url.setQuery(query);
        return Open(url.toString(QUrl::FullyEncoded)) ? 0 : 1;
    }
    QStringList args = {"--subject", subject, "--body", body};
    if (!attachment.isEmpty()) args << "--attach" << attachment;
    int exitCode = 0;
    if (!RunAndWait(helper, args, exitCode)) return 1;
    return exitCode == 0 ? 0 : 2 + exitCode;
}

}  // namespace noteweald
