// Keeping the keys of a cursor's current index in step with its records: the look-ups that
// tell whether a key is there (or taken), and the inserts and removals that descend from the
// root to the leaf, record the path of the descent, keep the key counts of the node entries
// on the way current, and leave the page edit (split, merge, balance, new root) to the page.
//
// An edit is all or nothing as far as the failures of a sound file go. Before anything is
// changed, every page the page edit can touch is fetched and held (the path, the neighbours
// a split or merge relinks) and the new pages a split can take are reserved on the index's
// free chain, so that a read or write error, or a full table, stops the edit while the tree
// is still as it was. Only then are the node counts adjusted and the leaf edited. Should the
// page edit still fail (damage it finds on its way, memory), the counts of every node entry
// over a held page are recomputed from the keys below it, so that ordinals stay right for
// the keys the tree still reaches.
//
// The table cursor keeps the current page copy that positioned reading works on; the key of
// its current entry is the cursor's to give, not this unit's.
//
// Externally synchronised: runs on the owning cursor's thread; the edits under the table's
// write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "index_page.h"

namespace ostrim {

// What key maintenance needs to know of the index it works on.
struct TIndexKeyFacts {
    uint8_t IndexNumber = 0;
    bool Unique = true;
    // For the errors; must outlive the maintenance object that holds it.
    std::string_view Name;
};

// Where a look-up for a key went, level by level from the root: the page it was on and the
// entry it took (on the leaf, the key's). A removal of that key tries each level's entry
// first and searches the page only where the entry is not the one the search would give.
struct TDescentGuess {
    const int32_t* Pages = nullptr;
    const int32_t* Entries = nullptr;
    int Depth = 0;
};

class TIndexKeyMaintenance {
  public:
    // `cursor` compares the keys of the index and holds the descent path; the store serves
    // the pages of the cursor's index slot.
    TIndexKeyMaintenance(TIndexPageStore& store, TIndexPathCursor& cursor,
                         TIndexKeyFacts facts) noexcept
        : store_(store), cursor_(cursor), facts_(facts) {}

    // True when a leaf entry equals the key (its record number then goes to `recordNumber`
    // when given); false for an empty index.
    bool KeyExists(const uint8_t* key, int32_t* recordNumber = nullptr);
    // True when a leaf entry equals the key and points at the record.
    bool KeyExistsForRecord(const uint8_t* key, int32_t recordNumber);
    // Whether an insert of the key would break uniqueness: only unique indexes and the
    // "Sys Deleted" and "Sys Text" indexes keep their keys unique.
    bool IsKeyTaken(const uint8_t* key);
    // 9729 with the current index's name and the table's.
    [[noreturn]] void RaiseKeyViolation() const;

    // Inserts the key with the record number as its leaf pointer; the caller has checked
    // IsKeyTaken. The first key of an empty index makes a root leaf.
    void InsertKey(const uint8_t* key, int32_t recordNumber);
    // Inserts a run of keys in index order, key i (of keys.size() / recordNumbers.size()
    // bytes) with recordNumbers[i], along the tree: a key that lies on the leaf the one
    // before it went to stays there, and a leaf takes the keys that fit it in one shift;
    // the next leaf is found from the lowest node whose range holds the key, never from the
    // root, until a split changes the tree's shape. All or nothing per leaf: the keys that go
    // onto one leaf at once are all in or none, and a key that splits its leaf goes in
    // alone, as InsertKey puts it. `inserted` says how many keys, from the first, are in,
    // also when an error passes. Keys out of order are still inserted each in its place.
    void InsertSortedKeys(std::span<const uint8_t> keys, std::span<const int32_t> recordNumbers,
                          size_t& inserted);
    // As InsertSortedKeys, stopping before the first key a leaf entry equals (one of the run
    // inserted before it included): false then, the keys before it in.
    bool InsertSortedKeysIfAbsent(std::span<const uint8_t> keys,
                                  std::span<const int32_t> recordNumbers, size_t& inserted);
    // Inserts the key unless a leaf entry equals it: false then, and nothing changed. One
    // descent where a check and an insert would take two.
    bool InsertKeyIfAbsent(const uint8_t* key, int32_t recordNumber);
    // Removes the key; 8965 (and nothing changed) when it is not there. The guess only
    // spares searches: the removal is the one a descent from the root makes.
    void RemoveKey(const uint8_t* key, const TDescentGuess& guess = {});
    // Removes a run of keys in index order (keys.size() / count bytes each) along the tree:
    // the keys that lie on one leaf go out in one shift while the leaf keeps its first entry
    // and enough entries not to merge, the next leaf found from the lowest node whose range
    // holds the key; a key that would change the tree's shape goes out alone, as RemoveKey
    // takes it. All or nothing per leaf; `removed` says how many keys, from the first, are
    // out, also when an error passes (8965 for a key that is not there).
    void RemoveSortedKeys(std::span<const uint8_t> keys, size_t count, size_t& removed);
    // Removes the old key (8965 when it is not there) and inserts the new one. When the
    // insert fails, the old key goes back with its record number before the error passes.
    // The guess is for the old key, as RemoveKey's.
    void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber,
                    const TDescentGuess& guess = {});

  private:
    class TEditDescent;

    // Both runs of sorted keys.
    bool InsertSortedRun(std::span<const uint8_t> keys, std::span<const int32_t> recordNumbers,
                         size_t& inserted, bool refuseTaken);
    // Both inserts: refused (false, nothing changed) when refuseTaken and the key is there.
    bool InsertNewKey(const uint8_t* key, int32_t recordNumber, bool refuseTaken);
    // Removes the key and hands back the record number it pointed at.
    int32_t RemoveExistingKey(const uint8_t* key, const TDescentGuess& guess = {});
    // The size of each of count keys that fill the bytes; 8965 when they do not.
    size_t RunKeySize(std::span<const uint8_t> keys, size_t count) const;
    [[noreturn]] void RaiseCorrupt() const;
    [[noreturn]] void RaiseIndexError(uint16_t code) const;

    TIndexPageStore& store_;
    TIndexPathCursor& cursor_;
    TIndexKeyFacts facts_;
};

}  // namespace ostrim
