// What a database's object list knows of the cursors it lists. The list observes them, it
// never owns them: a cursor has one owner (whoever made it, mostly through a unique_ptr),
// which frees it whether or not its database is still there. The database and the session
// layer see cursors only through this face, so they need none of the cursor's headers.
#pragma once

namespace ostrim {

class TDatabaseMember {
  public:
    // The database goes while the member is still listed (it has already taken it off its
    // list). The member closes, lets go of every table and server handle it holds of the
    // database, and never reaches the database again: its owner may free it later, and any
    // later use that needs the database is a coded error.
    virtual void DatabaseClosing() noexcept = 0;

  protected:
    // Freed by its owner through its own type, never through the list.
    ~TDatabaseMember() = default;
};

}  // namespace ostrim
