/*
 * Shows the author, creation date and comment of one record in data-bound controls and lets the
 * user keep or drop the changes. The controls work on the dataset through the data source; Ok
 * posts the open edit and then closes. Closing in whatever way passes through `done`, which
 * cancels what has not been posted, so only a successful Ok keeps the text.
 */
#include "info_form.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <exception>

#include "app_errors.h"
#include "app_routines.h"
#include "dataset.h"
#include "db_controls.h"
#include "sql_routines.h"

namespace noteweald {
namespace {

QLabel* RightLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

}  // namespace

// `info` must be the dataset behind `source`: the controls edit through the source, while Ok and
// closing act on `info`. Both belong to the caller and must outlive the dialog.
TfrmInfo::TfrmInfo(ostrim::TDataSource& source, ostrim::TDataSet& info, QWidget* parent)
    : QDialog(parent), info_(info) {
    setObjectName("frmInfo");
    setWindowTitle("Database Options");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    PageControl = new QTabWidget(this);
    PageControl->setObjectName("PageControl");
    auto* page = new QWidget(PageControl);
    page->setObjectName("tsInformation");
    PageControl->addTab(page, "Information");

    edtAuthor = new TDBEdit(page);
    edtAuthor->setObjectName("edtAuthor");
    edtCreateDate = new TDBEdit(page);
    edtCreateDate->setObjectName("edtCreateDate");
    memComment = new TDBMemo(page);
    memComment->setObjectName("memComment");
    for (TDBEdit* e : {edtAuthor, edtCreateDate}) e->SetDataSource(&source);
    memComment->SetDataSource(&source);
    edtAuthor->SetDataField("Author");
    edtCreateDate->SetDataField("CreateDate");
    memComment->SetDataField("Comment");

    auto* grid = new QGridLayout(page);
    grid->addWidget(RightLabel("Author:", page), 0, 0);
    grid->addWidget(edtAuthor, 0, 1);
    grid->addWidget(RightLabel("Create Date:", page), 1, 0);
    grid->addWidget(edtCreateDate, 1, 1);
    grid->addWidget(new QLabel("Comments", page), 2, 0, 1, 2);
    grid->addWidget(memComment, 3, 0, 1, 2);

    btnOk = new QPushButton("&Ok", this);
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnClose = new QPushButton("&Close", this);
    btnClose->setObjectName("btnClose");
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControl);
    layout->addLayout(buttons);
    resize(420, 320);
}

// Posts only when an edit is open, so an untouched record simply closes. An EAbort keeps the
// dialog open without a message.
void TfrmInfo::btnOkClick() {
    try {
        if (IsEditing(info_)) info_.Post();
    } catch (const EAbort&) {
        return;
    } catch (const std::exception& e) {
        // Not stored: the dialog stays, the text as typed, for another try or "&Close".
        ShowError(QString::fromLocal8Bit(e.what()));
        return;
    }
    accept();
}

// Accept, reject and the window's close button all end here, so the cancel needs no handler of its
// own. On Ok it comes after the post.
void TfrmInfo::done(int result) {
    FormClose();
    QDialog::done(result);
}

void TfrmInfo::FormClose() {
    try {
        // An error is shown but not passed on; otherwise it would leave `done` before QDialog
        // closes the dialog.
        info_.Cancel();
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    }
}

}  // namespace noteweald
