// The program's entry point. Its window and start-up modes come with the main window; until
// then it starts the application object, sets the names its settings are kept under and
// reports its version.
#include <QApplication>
#include <QTextStream>

#include "key_state.h"
#include "program_version.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Tarnholt");
    QCoreApplication::setApplicationName("Noteweald");
    QCoreApplication::setApplicationVersion(noteweald::GetProgramVersion());
    noteweald::WatchArrowKeys();
    QTextStream(stdout) << "Noteweald " << QCoreApplication::applicationVersion() << "\n";
    return 0;
}
