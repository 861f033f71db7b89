// The desktop shell as a port: opening a file or an address with the program the desktop
// chooses, running a program and waiting for it, and handing a mail to the mail program.
// The program's shell opens through the desktop (nw_ui); running and mailing need QtCore
// only and are done here, so that the tests' recording fakes first on PATH see them.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace noteweald {

class Shell {
  public:
    virtual ~Shell() = default;
    // True when the desktop took the file or address.
    virtual bool Open(const QString& fileOrAddress) = 0;
    // Runs the program and waits, the event loop running so that the windows keep
    // painting. False when it could not start (exit code 1). A request to quit the program
    // while waiting ends the wait (false, exit code -1) and leaves the started program
    // running; the quit then goes on through the normal shutdown.
    virtual bool RunAndWait(const QString& program, const QStringList& arguments,
                            int& exitCode) = 0;
    // A new mail in the desktop's mail program: 0 handed over, 1 not possible here (no mail
    // program), 2 + n when the mail helper failed with exit status n.
    virtual int Mail(const QString& subject, const QString& body, const QString& attachment) = 0;
};

// Runs programs with posix_spawn and mails through "xdg-email"; Open is left to the desktop
// shell that derives from it.
class TProcessShell : public Shell {
  public:
    bool RunAndWait(const QString& program, const QStringList& arguments, int& exitCode) override;
    // "xdg-email --subject S --body B [--attach F]"; without xdg-email on PATH a "mailto:"
    // address through Open, which cannot carry the attachment.
    int Mail(const QString& subject, const QString& body, const QString& attachment) override;
};

}  // namespace noteweald
