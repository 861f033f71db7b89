// "Sys Text" keys gathered over many appends, held as the distinct words they name and,
// per key, the word's number, the key's unique id and its record: a load brings each word
// with many records, so the words are stored and compared once, not once a key, and the
// keys are put in order by dealing them out to their words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "index_keys.h"

namespace ostrim {

class TTextKeyBatch {
  public:
    size_t Size() const noexcept { return keys_.size(); }
    bool Empty() const noexcept { return keys_.empty(); }

    // Adds `count` keys of kTextKeySize bytes lying end to end, each with the record number.
    // A failure (memory) may leave some of them added: the caller's Truncate takes them out.
    void Add(const uint8_t* keys, size_t count, int32_t recordNumber);
    // Keeps the first `count` keys.
    void Truncate(size_t count) noexcept;
    // Moves the keys not marked to the front, in their order, for a Truncate to keep them;
    // how many.
    size_t MoveUnmarkedToFront(const std::vector<bool>& marked) noexcept;
    // Drops everything and gives the memory back.
    void Clear() noexcept;

    // Key i's bytes into `out` (kTextKeySize bytes), and its record number.
    void CopyKey(size_t i, uint8_t* out) const noexcept;
    int32_t RecordOf(size_t i) const noexcept { return keys_[i].Record; }
    // Where key i lies in memory, for a prefetch ahead of CopyKey.
    const void* PlaceOf(size_t i) const noexcept { return &keys_[i]; }

    // The order of the keys, as their positions, where keys order as their bytes: the keys
    // of one word together, the words in their order, each word's keys by unique id (keys
    // alike in every byte in any order among themselves).
    void OrderByBytes(std::vector<uint32_t>& order) const;

  private:
    // A key's bytes before its unique id: the has-value byte, the field number, the word.
    static constexpr size_t kWordBytes = kTextKeyUniqueId;
    // One cache line a word.
    struct alignas(64) TWord : std::array<uint8_t, kWordBytes> {};
    struct TKey {
        uint32_t Word;
        // The unique id as its key bytes order it (big-endian).
        uint32_t Id;
        int32_t Record;
    };

    // The number of the word the key's first bytes name (of that hash), the word added when
    // new; the table has room for it.
    uint32_t WordOf(const uint8_t* key, uint64_t hash);
    void GrowSlots();

    std::vector<TWord> words_;
    // Open addressing over words_: a slot holds a word's number + 1 (0 when free) and the
    // top half of the word's hash, which settles most mismatches without a look at the word.
    std::vector<uint64_t> slots_;
    std::vector<TKey> keys_;
    // The hashes of the keys of one Add.
    std::vector<uint64_t> hashes_;
};

}  // namespace ostrim
