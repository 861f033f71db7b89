// What the program remembers of the knowledge bases opened: the recently-used list of
// folders, the last folder opened and the last server entry connected to. The list keeps
// the folders in the order first opened, each once (compared as the file system compares
// names: exactly, a trailing separator aside), at most kRecentListSize of them.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace noteweald {

inline constexpr int kRecentListSize = 10;
inline constexpr const char* kMainWindowKey = "\\Software\\Tarnholt\\Noteweald\\2.2\\frmMain";
inline constexpr const char* kRecentListKey = "2.2/frmMain/mruList";

class TRecentList {
  public:
    // The list as the settings hold it.
    static TRecentList Load();
    void Save() const;
    const QStringList& Items() const noexcept { return items_; }
    bool Contains(const QString& folder) const { return IndexOf(folder) >= 0; }
    // At the end when not in the list yet; the oldest entry goes when it is full.
    void Add(const QString& folder);
    void Remove(const QString& folder);

  private:
    int IndexOf(const QString& folder) const;
    QStringList items_;
};

// The last local folder opened, with a trailing separator ("/" when none is remembered).
QString ReadLastOpenFile();
bool HasLastOpenFile();
void WriteLastOpenFile(const QString& folder);
// The ID, as text, of the last server entry opened.
QString ReadLastConnectedServer();
void WriteLastConnectedServer(const QString& id);

}  // namespace noteweald
