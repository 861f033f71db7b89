#include "text_key_batch.h"

#include <algorithm>
#include <cstring>

namespace ostrim {

namespace {

uint64_t LoadBig64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

// Over a word's whole bytes, most of them the zeros past a short word: the eight lanes
// multiplied apart so that they do not wait on each other, then mixed into the low bits
// the table's mask takes.
uint64_t HashWord(const uint8_t* w) noexcept {
    static constexpr uint64_t kLane[8] = {
        0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
        0xD6E8FEB86659FD93ull, 0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull,
        0x94D049BB133111EBull, 0xBF58476D1CE4E5B9ull};
    uint64_t h = 0;
    for (size_t lane = 0; lane < 8; ++lane) {
        uint64_t v;
        std::memcpy(&v, w + 8 * lane, sizeof v);
        h += (v ^ (v >> 31)) * kLane[lane];
    }
    h ^= h >> 32;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// A slot: the word's number + 1 in its low half (0: free), the hash's top in the other.
constexpr uint64_t SlotOf(uint32_t word, uint64_t hash) noexcept {
    return (hash & 0xFFFFFFFF00000000ull) | (uint64_t(word) + 1);
}

}  // namespace

static_assert(kTextKeySize == kTextKeyUniqueId + sizeof(uint32_t), "the id ends the key");

void TTextKeyBatch::GrowSlots() {
    std::vector<uint64_t> grown(std::max<size_t>(1024, slots_.size() * 2), 0);
    const size_t mask = grown.size() - 1;
    for (size_t w = 0; w < words_.size(); ++w) {
        const uint64_t hash = HashWord(words_[w].data());
        size_t at = size_t(hash) & mask;
        while (grown[at] != 0) at = (at + 1) & mask;
        grown[at] = SlotOf(uint32_t(w), hash);
    }
    slots_.swap(grown);
}

uint32_t TTextKeyBatch::WordOf(const uint8_t* key, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash & 0xFFFFFFFF00000000ull;
    size_t at = size_t(hash) & mask;
    for (uint64_t slot; (slot = slots_[at]) != 0; at = (at + 1) & mask) {
        const uint32_t word = uint32_t(slot) - 1;
        if ((slot & 0xFFFFFFFF00000000ull) == tag &&
            std::memcmp(words_[word].data(), key, kWordBytes) == 0)
            return word;
    }
    const uint32_t word = uint32_t(words_.size());
    std::memcpy(words_.emplace_back().data(), key, kWordBytes);
    slots_[at] = SlotOf(word, hash);
    return word;
}

void TTextKeyBatch::Add(const uint8_t* keys, size_t count, int32_t recordNumber) {
    if (count == 0) return;
    if (keys_.capacity() - keys_.size() < count)
        keys_.reserve(std::max(2 * keys_.capacity(), keys_.size() + count));
    // Room for every key's word to be new, so the table keeps its size for the whole call.
    while ((words_.size() + count) * 2 > slots_.size()) GrowSlots();
    hashes_.resize(count);
    for (size_t i = 0; i < count; ++i) hashes_[i] = HashWord(keys + i * kTextKeySize);
    // The table and the words are larger than the processor's nearer caches, and a text's
    // words land all over them: each key's slot is asked for well before its probe, and the
    // word that slot names a little later.
    const size_t mask = slots_.size() - 1;
    constexpr size_t kSlotAhead = 8, kWordAhead = 4;
    for (size_t i = 0; i < std::min(count, kSlotAhead); ++i)
        __builtin_prefetch(&slots_[size_t(hashes_[i]) & mask]);
    for (size_t i = 0; i < count; ++i) {
        if (i + kSlotAhead < count)
            __builtin_prefetch(&slots_[size_t(hashes_[i + kSlotAhead]) & mask]);
        if (i + kWordAhead < count) {
            const uint64_t slot = slots_[size_t(hashes_[i + kWordAhead]) & mask];
            if (slot != 0) __builtin_prefetch(words_[uint32_t(slot) - 1].data());
        }
        const uint8_t* key = keys + i * kTextKeySize;
        const uint32_t id = uint32_t(key[kTextKeyUniqueId]) << 24 |
                            uint32_t(key[kTextKeyUniqueId + 1]) << 16 |
                            uint32_t(key[kTextKeyUniqueId + 2]) << 8 | key[kTextKeyUniqueId + 3];
        keys_.push_back({WordOf(key, hashes_[i]), id, recordNumber});
    }
}

void TTextKeyBatch::Truncate(size_t count) noexcept {
    if (count < keys_.size()) keys_.resize(count);
}

size_t TTextKeyBatch::MoveUnmarkedToFront(const std::vector<bool>& marked) noexcept {
    size_t kept = 0;
    for (size_t i = 0; i < keys_.size(); ++i)
        if (!marked[i]) keys_[kept++] = keys_[i];
    return kept;
}

void TTextKeyBatch::Clear() noexcept {
    words_ = {};
    slots_ = {};
    keys_ = {};
    hashes_ = {};
}

void TTextKeyBatch::CopyKey(size_t i, uint8_t* out) const noexcept {
    const TKey& key = keys_[i];
    std::memcpy(out, words_[key.Word].data(), kWordBytes);
    out[kTextKeyUniqueId] = uint8_t(key.Id >> 24);
    out[kTextKeyUniqueId + 1] = uint8_t(key.Id >> 16);
    out[kTextKeyUniqueId + 2] = uint8_t(key.Id >> 8);
    out[kTextKeyUniqueId + 3] = uint8_t(key.Id);
}

void TTextKeyBatch::OrderByBytes(std::vector<uint32_t>& order) const {
    const size_t n = keys_.size();
    order.resize(n);
    if (n == 0) return;
    // The words in their order: the first sixteen bytes as two numbers decide all but the
    // words that share them (a field number and thirteen letters).
    struct TRank {
        uint64_t Head, Next;
        uint32_t Word;
    };
    const size_t words = words_.size();
    std::vector<TRank> ranks(words);
    for (size_t w = 0; w < words; ++w)
        ranks[w] = {LoadBig64(words_[w].data()), LoadBig64(words_[w].data() + 8), uint32_t(w)};
    std::sort(ranks.begin(), ranks.end(), [&](const TRank& a, const TRank& b) {
        if (a.Head != b.Head) return a.Head < b.Head;
        if (a.Next != b.Next) return a.Next < b.Next;
        return std::memcmp(words_[a.Word].data() + 16, words_[b.Word].data() + 16,
                           kWordBytes - 16) < 0;
    });
    // Each word's keys dealt out in the order they came to the word's place, the words in
    // their order (a word a truncation left without keys has an empty place).
    std::vector<uint32_t> start(words, 0), next(words, 0), lastId(words, 0);
    for (const TKey& key : keys_) ++next[key.Word];
    uint32_t place = 0;
    for (const TRank& rank : ranks) {
        start[rank.Word] = place;
        place += next[rank.Word];
        next[rank.Word] = start[rank.Word];
    }
    // A load appends records with rising ids, so a word's keys come in id order as a rule:
    // only a word whose keys do not is sorted.
    std::vector<bool> mixed(words, false);
    for (size_t i = 0; i < n; ++i) {
        const TKey& key = keys_[i];
        uint32_t& at = next[key.Word];
        if (at != start[key.Word] && key.Id < lastId[key.Word]) mixed[key.Word] = true;
        lastId[key.Word] = key.Id;
        order[at++] = uint32_t(i);
    }
    const auto byId = [this](uint32_t a, uint32_t b) { return keys_[a].Id < keys_[b].Id; };
    for (size_t w = 0; w < words; ++w)
        if (mixed[w]) std::sort(order.begin() + start[w], order.begin() + next[w], byId);
}

}  // namespace ostrim
