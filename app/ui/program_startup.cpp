#include "program_startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <iostream>
#include <stdexcept>

#include "about_form.h"
#include "app_dm.h"
#include "app_routines.h"
#include "app_services.h"
#include "app_styles.h"
#include "dm_engine.h"
#include "main_window.h"
#include "main_window_session.h"

namespace noteweald {
namespace {

constexpr int kSplashSteps = 7;

void Step(int n) {
    TfrmAbout::ShowSplashStep(kSplashSteps, n, true);
}

void ReportFailure(const QString& text, bool showErrors) {
    if (showErrors && Services().Ui) {
        ShowError(text);
    } else {
        std::cerr << "noteweald: " << text.toStdString() << std::endl;
    }
}

}  // namespace

std::vector<QString>& StartupLog() {
    static std::vector<QString> log;
    return log;
}

std::function<void(const QString& name)>& StartupFaultHook() {
    static std::function<void(const QString& name)> hook;
    return hook;
}

void TProgramObjects::BeforeCreate(const char* name) {
    if (StartupFaultHook()) StartupFaultHook()(name);
}

void TProgramObjects::Created(const char* name, std::function<void()> free) {
    owned_.push_back({name, std::move(free)});
    StartupLog().push_back(name);
}

void TProgramObjects::FreeAll() {
    while (!owned_.empty()) {
        TOwned last = std::move(owned_.back());
        owned_.pop_back();
        last.Free();
        StartupLog().push_back("~" + last.Name);
    }
}

bool StartProgram(TProgramObjects& objects, bool showErrors) {
    QString failure;
    try {
        Step(1);
        // The rich-text data module takes its place here.
        Step(2);
        objects.Create("dm", dm, [] { return std::make_unique<Tdm>(); });
        // The grids' look and feel, as the data module's properties keep it.
        if (Services().Settings) RestoreLookAndFeel(*Services().Settings);
        Step(3);
        objects.Create("dmEngine", dmEngine, [] { return std::make_unique<TdmEngine>(); });
        Step(4);
        objects.Create("frmMain", frmMain, [] { return std::make_unique<TfrmMain>(); });
        // The window's knowledge-base commands; the knowledge base closes with the window.
        auto* session =
            new TMainWindowSession(*frmMain, *dmEngine, dm, QCoreApplication::arguments().mid(1));
        frmMain->OnClosing.push_back([session] { session->Opener().CloseKnowledgeBase(); });
        Step(5);
        // The hidden rich-text holder window.
        Step(6);
        // The program folder is settled first (its informative setting written when
        // empty); the web capture's window is made here only while its listener is on.
        GetAppPath();
        [[maybe_unused]] const bool capture = IsComServerInstalled();
        Step(7);
        frmMain->show();
        return true;
    } catch (const std::exception& e) {
        failure = QString::fromLocal8Bit(e.what());
    } catch (...) {
        failure = "The program could not start.";
    }
    TfrmAbout::FreeSplash();
    objects.FreeAll();
    ReportFailure(failure, showErrors);
    return false;
}

}  // namespace noteweald
