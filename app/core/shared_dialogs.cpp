/*
 * Builds the list of shared file dialog set-ups once and hands out either the whole list or a copy
 * of one entry found by name. Callers depend on the exact names, as the search compares them with
 * case.
 */
#include "shared_dialogs.h"

namespace noteweald {
namespace {

// Covers the text fields only; options such as OverwritePrompt are set afterwards on v.back(), so
// each such line must directly follow the push_back of its entry.
TFileDialogSetup Setup(const char* name, const char* filter, const char* defaultExt = "",
                       const char* title = "") {
    TFileDialogSetup s;
    s.Name = name;
    s.Filter = filter;
    s.DefaultExt = defaultExt;
    s.Title = title;
    return s;
}

std::vector<TFileDialogSetup> MakeSetups() {
    // A filter is made of pairs of label and pattern separated by "|". In odDB the second pair,
    // "*.dat", is therefore FilterIndex 2.
    constexpr const char* backup = "Noteweald Backup (*.nwq_)|*.nwq_";
    constexpr const char* collection = "Noteweald Collection (*.nwm)|*.nwm";
    std::vector<TFileDialogSetup> v;
    // Its FilterIndex (1 or 2) tells opening whether the table files are to be checked.
    v.push_back(Setup("odDB", "Noteweald (*.nwq)|*.nwq|Noteweald 2.0 version (*.dat)|*.dat"));
    v.push_back(Setup("sdBackUp", backup, "nwq_", "Set backup file"));
    v.back().OverwritePrompt = true;
    v.push_back(Setup("odBackUp", backup, "nwq_", "Select backup file"));
    v.push_back(Setup("odCollection", collection, "nwm"));
    v.push_back(Setup("sdCollection", collection, "nwm"));
    v.push_back(Setup("odSelectFiles", "All Files (*.*)|*.*"));
    v.back().MultiSelect = true;
    v.push_back(Setup("odSelectWebPage", "HTML Files (*.htm;*.html;*.mht)|*.htm;*.html;*.mht"));
    v.push_back(Setup("sdExportWebPage",
                      "WebPage, complete (*.htm;*.html)|*.htm;*.html|Web Archyve, single file "
                      "(*.mht)|*.mht",
                      "htm"));
    v.push_back(Setup("sdSaveAttachment", ""));
    v.back().OverwritePrompt = true;
    return v;
}

}  // namespace

const std::vector<TFileDialogSetup>& SharedDialogSetups() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<TFileDialogSetup> setups = MakeSetups();
    return setups;
}

TFileDialogSetup SharedDialogSetup(const QString& name) {
    for (const TFileDialogSetup& s : SharedDialogSetups()) {
        // Returned by value, so a caller can adjust its set-up without changing the shared list.
        if (s.Name == name) return s;
    }
    return {};
}

}  // namespace noteweald
