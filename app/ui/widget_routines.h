// The shared routines that work on widgets: file icons, showing a dock panel, the picture
// button of an editor and the collection source of a document-source combo.
//
// Thread contract: main thread only.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <functional>

class QAction;
class QComboBox;
class QDockWidget;
class QLineEdit;

namespace noteweald {

// The desktop's icons of the file (its own when it exists, else its type's by name), 32
// and 16 pixels; both null when there is none.
void GetFileIcon(const QString& fileName, QPixmap& large, QPixmap& small);
// Shown, and the active page of the tabs it sits in.
void ShowDockPanel(QDockWidget& panel);
// A picture button at the editor's end; the handler runs on its click.
QAction* AddEditButtonGlyph(QLineEdit& editor, const QIcon& picture,
                            const std::function<void()>& onClick = {});
// For the item "From Collection" (value 4) of a document-source combo: a chosen collection
// file becomes a new item (value = the item count after adding, text = the file) that is
// selected; cancelled goes back to the first item. The combo's model is shared by every
// combo of the source list, so the item stays for all of them.
void PickCollectionSource(QComboBox& combo);

}  // namespace noteweald
