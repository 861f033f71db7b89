// The program's entry point. The first argument, compared exactly, picks the mode:
// "UpdateRegistry" and "Install" do their work and end without a window; anything else
// (also "DB <folder>", which the start-up open reads) is a normal start with the splash,
// the data modules and windows in their order and the event loop. SIGTERM and SIGINT end
// a normal run through the main window's close path.
#include <QApplication>
#include <QGuiApplication>
#include <iostream>

#include "app_dm.h"
#include "key_state.h"
#include "main_window.h"
#include "program_modes.h"
#include "program_services.h"
#include "program_startup.h"
#include "program_version.h"
#include "quit_signals.h"

namespace {

void SetProgramNames() {
    QCoreApplication::setOrganizationName("Tarnholt");
    QCoreApplication::setApplicationName("Noteweald");
    QCoreApplication::setApplicationVersion(noteweald::GetProgramVersion());
}

int RunMode(int argc, char** argv, const QString& mode) {
    QCoreApplication app(argc, argv);
    SetProgramNames();
    noteweald::TProgramServices services(false);
    int code = 0;
    if (mode == "UpdateRegistry") {
        noteweald::UpdateRegistry();
    } else {
        try {
            noteweald::Tdm catalog;
            noteweald::Install(catalog);
        } catch (const std::exception& e) {
            std::cerr << "noteweald: the example knowledge base could not be registered: "
                      << e.what() << std::endl;
            code = 1;
        }
    }
    if (!services.Settings().Sync()) {
        std::cerr << "noteweald: the settings could not be written." << std::endl;
        code = 1;
    }
    return code;
}

int RunProgram(int argc, char** argv) {
    QApplication app(argc, argv);
    SetProgramNames();
    // The main window's close ends the run, not the last window that happens to close.
    app.setQuitOnLastWindowClosed(false);
    const QString platform = QGuiApplication::platformName();
    const bool display = platform != "offscreen" && platform != "minimal";
    noteweald::TProgramServices services(true);
    noteweald::WatchArrowKeys();
    int code = 0;
    {
        noteweald::TQuitSignals quitSignals([] {
            if (noteweald::frmMain && noteweald::frmMain->isVisible()) noteweald::frmMain->close();
        });
        noteweald::TProgramObjects objects;
        if (!noteweald::StartProgram(objects, display)) {
            code = 1;
        } else if (quitSignals.Requested()) {
            // Asked to end while the splash was up: the same close, without the loop.
            noteweald::frmMain->close();
        } else {
            code = app.exec();
        }
    }
    if (!services.Settings().Sync()) {
        std::cerr << "noteweald: the settings could not be written." << std::endl;
        code = code ? code : 1;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == "UpdateRegistry" || mode == "Install") return RunMode(argc, argv, mode);
    return RunProgram(argc, argv);
}
