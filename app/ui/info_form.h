// "Database Options": the descriptive record of the open knowledge base (the one row of
// its info table) in data-aware editors: the author and the comments editable, the
// creation date shown only. "&Ok" posts; every way of closing cancels what was not
// posted.
//
// Thread contract: main thread only.
#pragma once

#include <QDialog>

class QPushButton;
class QTabWidget;

namespace ostrim {
class TDataSet;
class TDataSource;
}  // namespace ostrim

namespace noteweald {

class TDBEdit;
class TDBMemo;

class TfrmInfo : public QDialog {
    Q_OBJECT

  public:
    // source shows info, the dataset it edits.
    TfrmInfo(ostrim::TDataSource& source, ostrim::TDataSet& info, QWidget* parent = nullptr);

    void done(int result) override;

    QTabWidget* PageControl = nullptr;
    TDBEdit* edtAuthor = nullptr;
    TDBEdit* edtCreateDate = nullptr;
    TDBMemo* memComment = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnClose = nullptr;

  private:
    void btnOkClick();
    void FormClose();

    ostrim::TDataSet& info_;
};

}  // namespace noteweald
