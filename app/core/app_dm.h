// The application data module: the program's own database of known knowledge bases (the
// session "DM" and its database in the user's data folder, with the tables of local and
// remote knowledge bases and of search results), and the checks and routines around its
// tables. Made once at start-up, second, and kept to the end of the run; the global `dm`
// points at it meanwhile.
//
// Server passwords never reach the catalog's files: saving a remote entry hands the typed
// password to the desktop's secret store and leaves a reference in its place; without a
// store the field is left empty and the password is asked at each connection.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "data_source.h"
#include "ostrim_database.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "ui_port.h"

namespace noteweald {

// The datasets of the open knowledge base the repository items' handlers work on (the
// knowledge-base data module's); null while no knowledge base is open.
struct TKbDataSets {
    // The current document: its ProductID names the product the product button deletes.
    ostrim::TDataSet* Document = nullptr;
    ostrim::TOSTRIMTable* Product = nullptr;
    // The document's attachments (the knowledge base's live attachment query).
    ostrim::TDataSet* Attachment = nullptr;
    ostrim::TOSTRIMDatabase* Database = nullptr;
};

class Tdm {
  public:
    // Makes the catalog's missing tables and opens DBManagerCS, DBManagerLocal and
    // SearchResults, in this order. An engine error passes on: start-up stops there.
    Tdm();
    ~Tdm();
    Tdm(const Tdm&) = delete;
    Tdm& operator=(const Tdm&) = delete;

    // Lists the local knowledge base of that .nwq file unless its folder is listed (the
    // folders compared as the file system tells them apart).
    void AddKnowledgeBaseToList(const QString& fileName);
    // The login password of the current remote entry: none when the secret store does not
    // hold it (the caller asks the user).
    std::optional<QString> ServerPassword();

    // ---- the handlers of the edit repository's items ----------------------------------------
    // The user typed a product the list does not hold: on Yes it is added (the engine numbers
    // it). True when added; either way the caller drops the typed text and the user picks
    // the new entry from the list.
    bool rArticleProductPropertiesNewLookupDisplayText(const QString& typed);
    // The product editor's buttons; button 1 deletes the current document's product from
    // the list after asking. Documents keep their ProductID.
    void ProductButtonClick(int buttonIndex);
    // The type of the current attachment was changed in a grid: after asking, an embedded
    // file is saved out and becomes a link, a linked file is read in and becomes embedded;
    // anything else (No, a cancelled save dialog, a failure) leaves the attachment as it was.
    void rAttachmentTypePropertiesChange();

    // A shared file dialog's set-up by name (odDB, sdBackUp, ...); what a dialog changes
    // (its FilterIndex) stays for its next use.
    TFileDialogSetup& Dialog(const QString& name);

    TKbDataSets KnowledgeBase;
    ostrim::TOSTRIMSession sDM{nullptr};
    ostrim::TOSTRIMDatabase& dbDM;
    ostrim::TOSTRIMTable tDBManagerCS{nullptr};
    ostrim::TOSTRIMTable tDBManagerLocal{nullptr};
    ostrim::TOSTRIMTable tSearchResults{nullptr};
    ostrim::TDataSource dsDBManagerCS{nullptr};
    ostrim::TDataSource dsDBManagerLocal{nullptr};
    ostrim::TDataSource dsSearchResults{nullptr};

  private:
    void tDBManagerCSBeforePost(ostrim::TDataSet& dataSet);
    void tDBManagerCSAfterPost(ostrim::TDataSet& dataSet);
    void tDBManagerCSBeforeDelete(ostrim::TDataSet& dataSet);
    void tDBManagerCSAfterDelete(ostrim::TDataSet& dataSet);
    void tDBManagerLocalBeforeDelete(ostrim::TDataSet& dataSet);

    std::vector<TFileDialogSetup> dialogs_;
    // The secrets to let go once the change that dropped their reference is done.
    QString replacedSecret_;
    QString deletedSecret_;
};

// The application data module while it lives; null before and after.
extern Tdm* dm;

// Whether the text is a reference to a kept secret (what DBManagerCS.Password holds).
bool IsSecretReference(const QString& text);

}  // namespace noteweald
