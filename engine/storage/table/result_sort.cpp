#include "result_sort.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "block_buffer.h"
#include "collation.h"
#include "engine_system.h"
#include "file_handler.h"
#include "file_list.h"
#include "os_file_layer.h"
#include "page_scrambler.h"
#include "path_utils.h"
#include "sortable_key.h"

namespace ostrim {

namespace {

// The output is written in pieces of this size; a sort through run files takes at least
// kRunBytes for a run (more when the session's record cache budget is larger) and never
// holds much more than a run of records besides the keys.
constexpr size_t kOutputBytes = 1048576;
constexpr size_t kRunBytes = 4 * 1048576;
constexpr size_t kBufferStep = 4096;

uint8_t* Grow(TBlockBuffer& buffer, size_t bytes) {
    if (bytes > buffer.Capacity()) ResizeBlockBuffer(bytes, kBufferStep, buffer);
    return buffer.Data();
}

// One record of a sort: the first eight key bytes that can differ, most significant
// first, and the record's place in its key and record arrays. Most comparisons end in
// the prefix without touching the key.
struct TSortEntry {
    uint64_t Prefix;
    uint32_t Index;
    // Where records were gathered by equal sort fields, the place of the record's group
    // in sort order (in what would be padding otherwise); 0 elsewhere.
    uint32_t Group = 0;
};

// Memory for the keys and entries of a whole table, straight from the system (in huge
// pages where it allows them) or kept from the sort before: first touches of a large
// sort's memory otherwise cost as much as the sort.
class TSortArena {
  public:
    explicit TSortArena(size_t bytes) : size_(bytes), data_(TakeRowMemory(size_)) {
        ::madvise(data_, size_, MADV_HUGEPAGE);  // only advice: no error if refused
    }
    ~TSortArena() { GiveRowMemory(data_, size_); }
    TSortArena(const TSortArena&) = delete;
    TSortArena& operator=(const TSortArena&) = delete;

    uint8_t* Data() const noexcept { return data_; }

  private:
    size_t size_;
    uint8_t* data_;
};

// What decides between entries with equal prefixes: Size bytes of each record's key,
// record i's at Base + i * Stride, as unsigned bytes, and then the record order.
struct TKeyRest {
    const uint8_t* Base = nullptr;
    size_t Stride = 0;
    size_t Size = 0;

    bool Before(const TSortEntry& a, const TSortEntry& b) const noexcept {
        if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
        if (Size > 0) {
            const int c = std::memcmp(Base + a.Index * Stride, Base + b.Index * Stride, Size);
            if (c != 0) return c < 0;
        }
        return a.Index < b.Index;
    }
};

// Below this many entries a bucket is finished by insertion: the counting passes of a
// radix step would cost more than the few comparisons.
constexpr size_t kInsertionEntries = 32;
// The scratch of an in-memory sort, about a processor's second-level cache: buckets that
// fit it are sorted by one pass per prefix byte, least significant first.
constexpr size_t kScatterEntries = 131072;

void InsertionSort(TSortEntry* first, size_t count, const TKeyRest& rest) {
    for (size_t i = 1; i < count; ++i) {
        const TSortEntry e = first[i];
        size_t j = i;
        for (; j > 0 && rest.Before(e, first[j - 1]); --j) first[j] = first[j - 1];
        first[j] = e;
    }
}

// Puts entries with equal prefixes in the order of the rest of their keys and records.
void SortTies(TSortEntry* first, size_t count, const TKeyRest& rest) {
    const auto before = [&](const TSortEntry& a, const TSortEntry& b) { return rest.Before(a, b); };
    for (size_t i = 0; i < count;) {
        size_t j = i + 1;
        while (j < count && first[j].Prefix == first[i].Prefix) ++j;
        if (j - i > kInsertionEntries) {
            std::sort(first + i, first + j, before);
        } else if (j - i > 1) {
            InsertionSort(first + i, j - i, rest);
        }
        i = j;
    }
}

// Orders entries alike above the byte at shift by the prefix bytes from shift down, with
// scratch for as many: one stable pass for each byte that not all of them share.
void ScatterSort(TSortEntry* first, size_t count, int shift, TSortEntry* scratch,
                 const TKeyRest& rest) {
    // Every byte is counted, which the compiler unrolls: those above shift are shared
    // and so pass by themselves.
    std::array<std::array<uint32_t, 256>, 8> counts{};
    for (size_t i = 0; i < count; ++i) {
        const uint64_t p = first[i].Prefix;
        for (int b = 0; b < 8; ++b) ++counts[size_t(b)][(p >> (8 * b)) & 0xFF];
    }
    TSortEntry* from = first;
    TSortEntry* to = scratch;
    for (int b = 0; b <= shift / 8; ++b) {
        std::array<uint32_t, 256>& c = counts[size_t(b)];
        if (c[(from[0].Prefix >> (8 * b)) & 0xFF] == count) continue;
        uint32_t at = 0;
        for (uint32_t& n : c) at += std::exchange(n, at);
        for (size_t i = 0; i < count; ++i) {
            const TSortEntry e = from[i];
            to[c[(e.Prefix >> (8 * b)) & 0xFF]++] = e;
        }
        std::swap(from, to);
    }
    if (from != first) std::memcpy(first, from, count * sizeof(TSortEntry));
    SortTies(first, count, rest);
}

// Orders entries by prefix, then by the rest of their keys, then by record. A bucket
// larger than the scratch (of scratchCount entries) is split in place by its most
// significant prefix byte that differs (each entry is moved into its bucket by following
// the chain of the entries it displaces, so no second array of the whole size is needed)
// until its buckets fit.
void RadixSortByPrefix(TSortEntry* first, size_t count, int shift, TSortEntry* scratch,
                       size_t scratchCount, const TKeyRest& rest) {
    for (;;) {
        if (count <= kInsertionEntries) return InsertionSort(first, count, rest);
        if (shift < 0) return SortTies(first, count, rest);
        if (count <= scratchCount) return ScatterSort(first, count, shift, scratch, rest);
        const auto digit = [shift](const TSortEntry& e) {
            return size_t(e.Prefix >> shift) & 0xFF;
        };
        std::array<size_t, 256> ends{};
        for (size_t i = 0; i < count; ++i) ++ends[digit(first[i])];
        if (ends[digit(first[0])] == count) {
            shift -= 8;
            continue;
        }
        std::array<size_t, 256> next;
        size_t at = 0;
        for (size_t b = 0; b < 256; ++b) {
            next[b] = at;
            at += ends[b];
            ends[b] = at;
        }
        for (size_t b = 0; b < 256; ++b) {
            while (next[b] < ends[b]) {
                TSortEntry e = first[next[b]];
                for (size_t d = digit(e); d != b; d = digit(e)) std::swap(e, first[next[d]++]);
                first[next[b]++] = e;
            }
        }
        size_t start = 0;
        for (size_t b = 0; b < 256; ++b) {
            if (ends[b] - start > 1)
                RadixSortByPrefix(first + start, ends[b] - start, shift - 8, scratch, scratchCount,
                                  rest);
            start = ends[b];
        }
        return;
    }
}

// Which bytes of keySize-byte keys differ between any two of them: a mask with a byte
// per key byte, nonzero where some key differs from the first. Bytes every key shares
// never decide between two keys.
class TDifferingBytes {
  public:
    TDifferingBytes(const uint8_t* firstKey, size_t keySize)
        : first_(firstKey, firstKey + keySize), words_(keySize / 8, 0), tail_(keySize % 8, 0) {}

    // Eight bytes at a time: the scan reads every key once.
    void Add(const uint8_t* key) noexcept {
        const size_t words = words_.size();
        for (size_t w = 0; w < words; ++w) {
            uint64_t a, b;
            std::memcpy(&a, key + 8 * w, 8);
            std::memcpy(&b, first_.data() + 8 * w, 8);
            words_[w] |= a ^ b;
        }
        for (size_t p = 0; p < tail_.size(); ++p)
            tail_[p] |= uint8_t(key[8 * words + p] ^ first_[8 * words + p]);
    }
    bool Differs(size_t p) const noexcept {
        if (p / 8 < words_.size()) {
            uint8_t bytes[8];
            std::memcpy(bytes, &words_[p / 8], 8);
            return bytes[p % 8] != 0;
        }
        return tail_[p - 8 * words_.size()] != 0;
    }

  private:
    std::vector<uint8_t> first_;
    std::vector<uint64_t> words_;
    std::vector<uint8_t> tail_;
};

// Where the differing bytes of a key go: the first eight (in key order) make the prefix,
// the others the rest, compared in place in the whole keys. The unique id's bytes join the
// prefix only when the sort fields never differ: elsewhere they decide only between
// records with equal fields, which the rest settles in a few comparisons, while every
// byte in the prefix costs a pass over all the entries.
struct TKeyDigest {
    std::array<uint32_t, 8> Picked{};
    size_t PickedCount = 0;
    size_t RestSize = 0;
    size_t AfterPrefix = 0;  // the key offset just past the last picked byte

    TKeyDigest(const TDifferingBytes& differs, size_t keySize, size_t fieldsSize)
        : AfterPrefix(keySize) {
        bool fieldsDiffer = false;
        for (size_t p = 0; p < fieldsSize && !fieldsDiffer; ++p) fieldsDiffer = differs.Differs(p);
        for (size_t p = 0; p < keySize; ++p) {
            if (!differs.Differs(p)) continue;
            if (fieldsDiffer && p >= fieldsSize) {
                ++RestSize;
                continue;
            }
            if (PickedCount < Picked.size()) {
                Picked[PickedCount++] = uint32_t(p);
                AfterPrefix = p + 1;
                continue;
            }
            ++RestSize;
        }
    }

    TSortEntry Entry(const uint8_t* key, uint32_t index) const noexcept {
        uint64_t prefix = 0;
        for (size_t j = 0; j < PickedCount; ++j) prefix |= uint64_t(key[Picked[j]]) << (56 - 8 * j);
        return {prefix, index};
    }
};

// Below this many records the radix passes cost too little to be worth a try at grouping
// equal keys; a grouping gives up once its groups pass an eighth of the records, or the
// most a group number holds.
constexpr size_t kFewKeysRecords = 64;
constexpr size_t kFewKeysMostGroups = 65535;

uint64_t LoadWord(const uint8_t* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The eight-byte words of size bytes, the last one overlapping the one before it (or the
// bytes one by one in a shorter key): the few key sizes a sort has need no call.
template <class Fn>
void ForKeyWords(const uint8_t* key, size_t size, Fn&& fn) {
    if (size < 8) {
        uint64_t w = 0;
        for (size_t p = 0; p < size; ++p) w = w << 8 | key[p];
        fn(w);
        return;
    }
    size_t p = 0;
    for (; p + 8 <= size; p += 8) fn(LoadWord(key + p));
    if (p < size) fn(LoadWord(key + size - 8));
}

uint64_t HashKeyBytes(const uint8_t* key, size_t size) noexcept {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
    ForKeyWords(key, size, [&h](uint64_t w) {
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    });
    return h * 0xC4CEB9FE1A85EC53ull;
}

bool SameKeyBytes(const uint8_t* a, const uint8_t* b, size_t size) noexcept {
    if (size < 8) return std::memcmp(a, b, size) == 0;
    size_t p = 0;
    for (; p + 8 <= size; p += 8)
        if (LoadWord(a + p) != LoadWord(b + p)) return false;
    return p == size || LoadWord(a + size - 8) == LoadWord(b + size - 8);
}

// The unique id that ends a key, as a number: its encoding orders as bytes, most
// significant first.
uint32_t KeyId(const uint8_t* key, size_t fieldsSize) noexcept {
    uint32_t id;
    std::memcpy(&id, key + fieldsSize, 4);
    return __builtin_bswap32(id);
}

// Orders the entries of records whose sort fields take few distinct values (a GROUP BY
// into few groups, a DISTINCT of a column with few values) without radix passes: equal
// fields are gathered through a hash table in record order, the groups' first keys are
// sorted, and the records are dealt out group by group. The order is the radix sort's
// exactly, which holds only where unique ids never fall along the records (then record
// order is key order within a group), and where keys compare as bytes. With firstsOnly
// just the first record of each group is kept. Returns the entries kept, or 0 (entries
// untouched) when the keys are not of that shape. Given the records' bytes, each entry's
// prefix becomes its record's address, read here in record order.
size_t SortFewKeys(std::span<TSortEntry> entries, const uint8_t* keys, size_t keySize,
                   size_t fieldsSize, bool firstsOnly, const uint8_t* const* records) {
    const size_t count = entries.size();
    if (count < kFewKeysRecords) return 0;
    const size_t mostGroups = std::min(count / 8, kFewKeysMostGroups);
    std::vector<uint16_t> groupOf(count);
    std::vector<uint32_t> firsts;
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> hashes;
    // Slots hold group + 1, 0 when free; kept at most half full.
    std::vector<uint16_t> slots(256, 0);
    size_t mask = slots.size() - 1;
    const auto place = [&](uint64_t h, uint16_t slotValue) {
        size_t at = size_t(h) & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = slotValue;
    };
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* key = keys + i * keySize;
        if (i > 0 && KeyId(key, fieldsSize) < KeyId(key - keySize, fieldsSize)) return 0;
        const uint64_t h = HashKeyBytes(key, fieldsSize);
        size_t at = size_t(h) & mask;
        uint16_t group;
        for (;;) {
            const uint16_t s = slots[at];
            if (s == 0) {
                if (firsts.size() == mostGroups) return 0;
                group = uint16_t(firsts.size());
                firsts.push_back(uint32_t(i));
                sizes.push_back(0);
                hashes.push_back(h);
                slots[at] = uint16_t(group + 1);
                if (2 * firsts.size() > slots.size()) {
                    slots.assign(2 * slots.size(), 0);
                    mask = slots.size() - 1;
                    for (size_t g = 0; g < firsts.size(); ++g) place(hashes[g], uint16_t(g + 1));
                }
                break;
            }
            const uint16_t g = uint16_t(s - 1);
            if (hashes[g] == h &&
                SameKeyBytes(keys + size_t(firsts[g]) * keySize, key, fieldsSize)) {
                group = g;
                break;
            }
            at = (at + 1) & mask;
        }
        groupOf[i] = group;
        ++sizes[group];
    }
    std::vector<uint32_t> order(firsts.size());
    for (size_t g = 0; g < order.size(); ++g) order[g] = uint32_t(g);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return std::memcmp(keys + size_t(firsts[a]) * keySize, keys + size_t(firsts[b]) * keySize,
                           fieldsSize) < 0;
    });
    const auto entry = [records](uint32_t i, uint32_t rank) -> TSortEntry {
        return {records ? uint64_t(reinterpret_cast<uintptr_t>(records[i])) : 0, i, rank};
    };
    if (firstsOnly) {
        for (size_t k = 0; k < order.size(); ++k) entries[k] = entry(firsts[order[k]], uint32_t(k));
        return order.size();
    }
    // Where each group's records start, in group order; then every record in record order.
    std::vector<uint32_t> ranks(order.size());
    std::vector<uint32_t>& starts = firsts;
    uint32_t at = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        ranks[order[k]] = uint32_t(k);
        starts[order[k]] = std::exchange(at, at + sizes[order[k]]);
    }
    for (size_t i = 0; i < count; ++i) {
        const uint16_t g = groupOf[i];
        entries[starts[g]++] = entry(uint32_t(i), ranks[g]);
    }
    return count;
}

// Sorts the entries of entries.size() records whose keys lie keySize apart from keys;
// scratch holds scratchCount entries. Keys of a table that does not sort by bytes are
// compared through its layout; any others as unsigned bytes, by the bytes of them that
// differ. Equal keys (records that share a unique id) keep their record order, so both
// sort paths agree. With firstsOnly the sort may keep only the first of each run of
// records with equal sort fields (none other is wanted). Given the records' bytes, it may
// leave each record's address in its entry's prefix, which saves the output a lookup.
struct TSortedEntries {
    size_t Kept = 0;  // at the front of the entries
    bool RecordsInPrefix = false;
    bool Grouped = false;  // the entries' Group tells which have equal sort fields
};
TSortedEntries SortEntries(std::span<TSortEntry> entries, TSortEntry* scratch, size_t scratchCount,
                           const uint8_t* keys, size_t keySize, const TSortKeyLayout& layout,
                           bool firstsOnly = false, const uint8_t* const* records = nullptr) {
    const uint32_t count = uint32_t(entries.size());
    if (layout.ByteOrder()) {
        const size_t kept =
            SortFewKeys(entries, keys, keySize, layout.FieldsSize(), firstsOnly, records);
        if (kept > 0) return {kept, records != nullptr, true};
    } else {
        for (uint32_t i = 0; i < count; ++i) entries[i] = {0, i};
        std::sort(entries.begin(), entries.end(), [&](const TSortEntry& a, const TSortEntry& b) {
            const int c =
                layout.CompareSortKeys(keys + a.Index * keySize, keys + b.Index * keySize, true);
            return c < 0 || (c == 0 && a.Index < b.Index);
        });
        return {count, false, false};
    }
    if (count == 0) return {};
    TDifferingBytes differs(keys, keySize);
    for (uint32_t i = 1; i < count; ++i) differs.Add(keys + i * keySize);
    const TKeyDigest digest(differs, keySize, layout.FieldsSize());
    for (uint32_t i = 0; i < count; ++i) entries[i] = digest.Entry(keys + i * keySize, i);
    // Past the prefix the keys are compared whole: the bytes they share cost little there.
    const TKeyRest rest{keys + digest.AfterPrefix, keySize,
                        digest.RestSize > 0 ? keySize - digest.AfterPrefix : 0};
    RadixSortByPrefix(entries.data(), count, 56, scratch, scratchCount, rest);
    return {count, false, false};
}

// A sort run in a temporary file of its own, closed and deleted when the object goes,
// on every path out of the sort.
class TRunFile {
  public:
    TRunFile(std::string_view directory, bool inMemory) {
        name_.InMemory = inMemory;
        name_.Name = inMemory
                         ? MakeUniqueTempFileName(directory, ".TMP",
                                                  [](const std::string& n) {
                                                      return EngineFileList().FileExists(n, true);
                                                  })
                         : MakeUniqueTempFileName(directory, ".TMP");
        handler_.SetFileName(name_.Name);
        handler_.SetInMemory(inMemory);
        handler_.SetTemporary(true);
        handler_.CreateFile();
    }
    TRunFile(const TRunFile&) = delete;
    TRunFile& operator=(const TRunFile&) = delete;

    TFileHandler& Handler() noexcept { return handler_; }

  private:
    // Owns the name from the moment it exists, also when opening the file then fails;
    // it goes after the handle, which closes first.
    struct TOwnedName {
        std::string Name;
        bool InMemory = false;
        ~TOwnedName() {
            if (Name.empty()) return;
            // A failed delete must not leave its system error to some later engine error.
            const int pending = PendingOSError();
            EngineFileList().DeleteFile(Name, InMemory);
            NoteOSError(pending);
        }
    };
    TOwnedName name_;
    TFileHandler handler_;
};

// The rows a sort writes back: each record or group becomes a row in the write buffer,
// is finished and tested, and only then counts and may be written out. The row still
// open (a group that can grow, or a row being tested) is never written before it is
// settled.
class TSortOutput {
  public:
    // kept, when given, gets every row written, in plain bytes.
    TSortOutput(TDataFile& file, const TSortKeyLayout& layout, const TSortRecordsRequest& request,
                size_t bufferRows, TPackedRows* kept = nullptr)
        : file_(file),
          keptRows_(kept),
          layout_(layout),
          callbacks_(request.Callbacks),
          groupMode_(request.GroupMode && callbacks_),
          finish_(request.FinishAssigned && callbacks_),
          filter_(request.FilterAssigned && callbacks_),
          distinct_(request.Distinct),
          limit_(request.Limit),
          recordSize_(file.GetRecordSize()),
          keySize_(layout.KeySize()),
          encrypted_(file.IsEncrypted()),
          capacity_(std::max<size_t>(1, bufferRows)),
          offset_(file.RecordOffset(1)),
          stopped_(request.Limit == 0) {
        Grow(rows_, capacity_ * recordSize_);
        Grow(scratch_, recordSize_);
        Grow(lastKey_, keySize_);
    }

    // Takes the next record in sort order (unscrambled) and its key; false once the
    // limit is reached and no further record is wanted. sameFields, when 0 or 1, says
    // already whether the record's sort fields equal the previous record's.
    bool Add(uint8_t* record, const uint8_t* key, int sameFields = -1) {
        if (stopped_) return false;
        const auto same = [&] {
            return sameFields >= 0 ? sameFields != 0
                                   : layout_.CompareSortKeys(key, lastKey_.Data(), false) == 0;
        };
        if (groupMode_) {
            if (open_ && same()) {
                callbacks_->MergeGroupRow(false, record, OpenRow());
                return true;
            }
            uint8_t* next = scratch_.Data();
            std::memcpy(next, record, recordSize_);
            callbacks_->MergeGroupRow(true, open_ ? OpenRow() : next, next);
            if (open_ && !Settle()) return false;
            std::memcpy(lastKey_.Data(), key, keySize_);
            Place(next);
            return true;
        }
        if (distinct_) {
            if (haveLast_ && same()) return true;
            std::memcpy(lastKey_.Data(), key, keySize_);
            haveLast_ = true;
        }
        // A plain or distinct row is kept as it comes: the finish and filter steps belong to
        // group rows, and reach a plain row only at the limit and at the end.
        Place(record);
        open_ = false;
        ++buffered_;
        ++kept_;
        if (limit_ >= 0 && kept_ >= limit_ && (!filter_ || callbacks_->TestGroupRow(LastRow())))
            stopped_ = true;
        return !stopped_;
    }

    // Settles the open row and writes what is left; the number of rows kept.
    int32_t Finish() {
        if (open_) {
            Settle();
        } else if (!groupMode_ && buffered_ > 0) {
            // The last plain row is finished and tested like a group row.
            if (finish_) callbacks_->FinishGroupRow(LastRow());
            if (filter_ && !callbacks_->TestGroupRow(LastRow())) {
                --buffered_;
                --kept_;
            }
        }
        WriteRows();
        return kept_;
    }

  private:
    uint8_t* OpenRow() noexcept { return rows_.Data() + buffered_ * recordSize_; }
    // The row kept last; only while one is in the buffer.
    uint8_t* LastRow() noexcept { return rows_.Data() + (buffered_ - 1) * recordSize_; }

    // Opens a row from a record image, numbered as the next row kept.
    void Place(const uint8_t* image) {
        if (buffered_ == capacity_) WriteRows();
        uint8_t* row = OpenRow();
        std::memcpy(row, image, recordSize_);
        StoreLE<int32_t>(row + 1, kept_ + 1);
        StoreLE<int32_t>(row + 5, kept_ + 1);
        open_ = true;
    }

    // Finishes and tests the open row; false when the limit has been reached with it.
    bool Settle() {
        open_ = false;
        uint8_t* row = OpenRow();
        if (finish_) callbacks_->FinishGroupRow(row);
        if (filter_ && !callbacks_->TestGroupRow(row)) return true;
        ++buffered_;
        ++kept_;
        if (limit_ >= 0 && kept_ >= limit_) stopped_ = true;
        return !stopped_;
    }

    void WriteRows() {
        if (buffered_ == 0) return;
        uint8_t* p = rows_.Data();
        if (keptRows_) {
            for (size_t i = 0; i < buffered_; ++i)
                std::memcpy(keptRows_->Append(), p + i * recordSize_, recordSize_);
        }
        if (encrypted_) {
            for (size_t i = 0; i < buffered_; ++i)
                ScrambleBlock(p + i * recordSize_, recordSize_, FileContentSeeds);
        }
        const size_t bytes = buffered_ * recordSize_;
        file_.WriteAt(offset_, p, int32_t(bytes));
        offset_ += int64_t(bytes);
        buffered_ = 0;
    }

    TDataFile& file_;
    TPackedRows* keptRows_;
    const TSortKeyLayout& layout_;
    TGroupRowCallbacks* callbacks_;
    const bool groupMode_, finish_, filter_, distinct_;
    const int32_t limit_;
    const size_t recordSize_, keySize_;
    const bool encrypted_;
    const size_t capacity_;
    int64_t offset_;
    TBlockBuffer rows_, scratch_, lastKey_;
    size_t buffered_ = 0;  // settled rows kept in the buffer, not yet written
    int32_t kept_ = 0;
    bool open_ = false;  // a row stands in the buffer after the settled ones
    bool haveLast_ = false;
    bool stopped_;
};

// Empties the record cache however the sort ends (the records' places have changed),
// unless the sort put its rows back in it and ended well.
struct TCacheClearGuard {
    TDataFile& File;
    bool Keep = false;
    ~TCacheClearGuard() {
        if (!Keep) File.ClearRecordCache();
    }
};

size_t OutputRows(uint16_t recordSize) {
    return std::max<size_t>(1, kOutputBytes / recordSize);
}

// The memory the request lets the sort take beyond its keys: for one run of a sort through
// run files, or for a plain result gathered whole.
size_t SortMemoryBudget(const TDataFile& file, const TSortRecordsRequest& request) {
    return request.RunBytes > 0
               ? request.RunBytes
               : std::max<size_t>(kRunBytes, file.GetOwner().FileSettings().RecordCacheBytes);
}

// Reads rows 1 .. rows of the file into data[0 .. rows - 1], as the objects set aside for
// those records; `ahead` rows past the one being copied are fetched first.
void ReadRowsBack(TDataFile& file, uint8_t* const* data, uint32_t rows, uint32_t ahead) {
    const size_t recordSize = file.GetRecordSize();
    const size_t pieceRows = OutputRows(uint16_t(recordSize));
    const bool encrypted = file.IsEncrypted();
    const int64_t start = file.RecordOffset(1);
    TBlockBuffer pieceBuffer;
    uint8_t* const piece = Grow(pieceBuffer, std::min<size_t>(pieceRows, rows) * recordSize + 1);
    for (uint32_t first = 0; first < rows;) {
        const uint32_t n = uint32_t(std::min<size_t>(pieceRows, rows - first));
        file.ReadAt(start + int64_t(first) * int64_t(recordSize), piece, int32_t(n * recordSize));
        for (uint32_t j = 0; j < n; ++j) {
            if (first + j + ahead < rows) __builtin_prefetch(data[first + j + ahead]);
            uint8_t* row = piece + j * recordSize;
            if (encrypted) UnscrambleBlock(row, uint32_t(recordSize), FileContentSeeds);
            std::memcpy(data[first + j], row, recordSize);
        }
        first += n;
    }
}

// kept: whether the sorted rows were left in the record cache.
int32_t SortInMemory(TDataFile& file, const TSortKeyLayout& layout,
                     const TSortRecordsRequest& request, bool& kept) {
    const uint32_t count = uint32_t(file.GetRecordCount());
    const size_t recordSize = file.GetRecordSize();
    const size_t keySize = layout.KeySize();
    // One mapping serves the whole sort: the objects, the entries, the radix scratch and
    // the records' keys. Its pages are taken when first touched, and every page touched
    // the first time costs: the sort keeps to the least memory it can.
    const auto rounded = [](size_t bytes) { return (bytes + 63) / 64 * 64; };
    const size_t objectBytes = rounded(size_t(count) * sizeof(void*));
    const size_t entryBytes = rounded(size_t(count) * sizeof(TSortEntry));
    const size_t scratchCount = std::min<size_t>(count, kScatterEntries);
    const size_t scratchBytes = scratchCount * sizeof(TSortEntry);
    TSortArena arena(objectBytes + entryBytes + scratchBytes + size_t(count) * keySize);
    // Indexed by record number - 1, which also orders records with equal keys. Taking
    // them empties the cache in the same sweep: the sort works on the objects it left.
    const std::span<TRecord*> objects(new (arena.Data()) TRecord*[count], count);
    const std::span<TSortEntry> entries(reinterpret_cast<TSortEntry*>(arena.Data() + objectBytes),
                                        count);
    TSortEntry* const scratch =
        reinterpret_cast<TSortEntry*>(arena.Data() + objectBytes + entryBytes);
    uint8_t* const keys = arena.Data() + objectBytes + entryBytes + scratchBytes;
    if (!file.SetAsideCachedRecords(objects)) RaiseEngineError(OSTRIM_FILECORRUPT);
    constexpr uint32_t kAhead = 16;
    const auto fetch = [recordSize](const uint8_t* data) {
        __builtin_prefetch(data);
        __builtin_prefetch(data + recordSize - 1);
    };
    // Calls fn(i, bytes) for every record in number order. The objects lie wherever the
    // cache put them: fetch ahead of the walk.
    const auto walk = [&](auto&& fn) {
        for (uint32_t i = 0; i < count; ++i) {
            if (i + 2 * kAhead < count) __builtin_prefetch(objects[i + 2 * kAhead]);
            if (i + kAhead < count) fetch(objects[i + kAhead]->GetData());
            fn(i, objects[i]->GetData());
        }
    };
    // From the last walk on, an object's place holds its record's bytes instead.
    const auto settle = [&](uint32_t i, uint8_t* data) {
        std::memcpy(&objects[i], &data, sizeof data);
    };
    const auto record = [&](uint32_t i) {
        uint8_t* data;
        std::memcpy(&data, &objects[i], sizeof data);
        return data;
    };
    uint8_t* const* const data = reinterpret_cast<uint8_t* const*>(objects.data());
    // Each record is keyed once, into the keys beside the entries: the sort and the row
    // steps after it read the same key.
    walk([&](uint32_t i, uint8_t* data) {
        layout.BuildSortKey(data, keys + i * keySize);
        settle(i, data);
    });
    const bool grouped = request.GroupMode && request.Callbacks;
    // Of a DISTINCT's records with equal fields the output keeps the first alone: the sort
    // may drop the others before the output ever sees them.
    const TSortedEntries done = SortEntries(entries, scratch, scratchCount, keys, keySize, layout,
                                            request.Distinct && !grouped, data);
    const uint32_t sorted = uint32_t(done.Kept);

    const bool keyed = request.Distinct || grouped;
    if (!keyed && !request.Callbacks) {
        // Plain rows are the records themselves, renumbered, written as they come, with
        // no step that could change or drop one: only the limit counts. They are gathered
        // from the objects and written; then the objects take the rows in row order, so
        // that the rows stay cached, in the memory the read that follows walks in order.
        // Moving them among the objects directly would follow the cycles of the
        // permutation, one dependent miss after another. A result that fits the sort's
        // memory is gathered whole and handed to the objects from there; a larger one in
        // pieces, which the objects read back from the file.
        const uint32_t rows = request.Limit < 0 ? count : std::min(count, uint32_t(request.Limit));
        const size_t pieceRows = OutputRows(uint16_t(recordSize));
        const bool encrypted = file.IsEncrypted();
        const int64_t start = file.RecordOffset(1);
        const bool whole = size_t(rows) * recordSize <= SortMemoryBudget(file, request);
        TBlockBuffer pieceBuffer, sortedBuffer;
        uint8_t* const piece = Grow(pieceBuffer, pieceRows * recordSize);
        uint8_t* const sorted = whole ? Grow(sortedBuffer, size_t(rows) * recordSize + 1) : nullptr;
        for (uint32_t first = 0; first < rows;) {
            const uint32_t n = uint32_t(std::min<size_t>(pieceRows, rows - first));
            uint8_t* const gathered = whole ? sorted + size_t(first) * recordSize : piece;
            for (uint32_t j = 0; j < n; ++j) {
                const uint32_t r = first + j;
                if (r + 2 * kAhead < rows)
                    __builtin_prefetch(&objects[entries[r + 2 * kAhead].Index]);
                if (r + kAhead < rows) fetch(record(entries[r + kAhead].Index));
                uint8_t* row = gathered + j * recordSize;
                std::memcpy(row, record(entries[r].Index), recordSize);
                StoreLE<int32_t>(row + 1, int32_t(r + 1));
                StoreLE<int32_t>(row + 5, int32_t(r + 1));
            }
            const uint8_t* out = gathered;
            if (encrypted) {
                if (whole) std::memcpy(piece, gathered, n * recordSize);
                for (uint32_t j = 0; j < n; ++j)
                    ScrambleBlock(piece + j * recordSize, recordSize, FileContentSeeds);
                out = piece;
            }
            file.WriteAt(start + int64_t(first) * int64_t(recordSize), out,
                         int32_t(n * recordSize));
            first += n;
        }
        if (whole) {
            for (uint32_t r = 0; r < rows; ++r) {
                if (r + kAhead < rows) __builtin_prefetch(record(r + kAhead));
                std::memcpy(record(r), sorted + size_t(r) * recordSize, recordSize);
            }
        }
        if (!whole) ReadRowsBack(file, data, rows, kAhead);
        kept = file.RecacheSetAsideRecords(std::span(data, count), rows);
        return int32_t(rows);
    }
    // Rows that meet the row steps, or whose keys decide what is kept, go through the
    // output one by one.
    // No more rows than records reach it: a small result takes no more buffer than it fills.
    TSortOutput output(file, layout, request,
                       std::min<size_t>(OutputRows(uint16_t(recordSize)), sorted));
    const auto rowOf = [&](const TSortEntry& e) {
        return done.RecordsInPrefix ? reinterpret_cast<uint8_t*>(uintptr_t(e.Prefix))
                                    : record(e.Index);
    };
    for (uint32_t r = 0; r < sorted; ++r) {
        if (!done.RecordsInPrefix && r + 2 * kAhead < sorted)
            __builtin_prefetch(&objects[entries[r + 2 * kAhead].Index]);
        if (r + kAhead < sorted) {
            fetch(rowOf(entries[r + kAhead]));
            // Gathered records tell their groups apart without their keys.
            if (keyed && !done.Grouped)
                __builtin_prefetch(keys + entries[r + kAhead].Index * keySize);
        }
        const TSortEntry& e = entries[r];
        const int same = done.Grouped ? int(r > 0 && e.Group == entries[r - 1].Group) : -1;
        if (!output.Add(rowOf(e), keys + e.Index * keySize, same)) break;
    }
    // The rows kept are read back into the objects of their records, cached again for the
    // read that follows: reading them through the cache would make an object per row anew.
    const int32_t rows = output.Finish();
    ReadRowsBack(file, data, uint32_t(rows), kAhead);
    kept = file.RecacheSetAsideRecords(std::span(data, count), size_t(rows));
    return rows;
}

// Sorts the table's packed rows (every record of the table) where they lie: the keys are
// built in one walk along them, the rows kept are copied once, in sort order, into new
// packed rows, and these are written and then stand for the file's bytes. Should anything
// fail, the old rows stay in place as the records' only copy: the table keeps its records
// in the old order, whatever the file got.
int32_t SortPacked(TDataFile& file, const TSortKeyLayout& layout,
                   const TSortRecordsRequest& request) {
    TPackedRows& source = file.GetPackedRows();
    const uint32_t count = uint32_t(source.Count());
    const size_t recordSize = source.RowSize();
    const size_t keySize = layout.KeySize();
    const uint8_t* const base = source.Data();
    const auto row = [&](uint32_t i) { return base + size_t(i) * recordSize; };
    const size_t entryBytes = (size_t(count) * sizeof(TSortEntry) + 63) / 64 * 64;
    const size_t scratchCount = std::min<size_t>(count, kScatterEntries);
    const size_t scratchBytes = scratchCount * sizeof(TSortEntry);
    TSortArena arena(entryBytes + scratchBytes + size_t(count) * keySize);
    const std::span<TSortEntry> entries(reinterpret_cast<TSortEntry*>(arena.Data()), count);
    TSortEntry* const scratch = reinterpret_cast<TSortEntry*>(arena.Data() + entryBytes);
    uint8_t* const keys = arena.Data() + entryBytes + scratchBytes;
    for (uint32_t i = 0; i < count; ++i) layout.BuildSortKey(row(i), keys + i * keySize);
    const bool grouped = request.GroupMode && request.Callbacks;
    const bool keyed = request.Distinct || grouped;
    const TSortedEntries done = SortEntries(entries, scratch, scratchCount, keys, keySize, layout,
                                            request.Distinct && !grouped);
    const uint32_t sorted = uint32_t(done.Kept);
    constexpr uint32_t kAhead = 16;
    TPackedRows rows;
    rows.Start(1, uint32_t(recordSize));
    // Once the file is being rewritten a failure leaves the old rows in place (put back when
    // the new ones took their place), as the records' only copy.
    struct TRestore {
        TDataFile& File;
        TPackedRows Old;
        bool Replaced = false;
        bool Armed = false;
        ~TRestore() {
            if (!Armed) return;
            if (Replaced) File.ReplacePackedRows(std::move(Old));
            File.GetPackedRows().SetUnwritten(true);
        }
    } restore{file, {}};
    if (!keyed && !request.Callbacks) {
        // Plain rows are the records themselves, renumbered, with no step that could
        // change or drop one: only the limit counts.
        const uint32_t kept = request.Limit < 0 ? count : std::min(count, uint32_t(request.Limit));
        rows.Reserve(kept);
        for (uint32_t r = 0; r < kept; ++r) {
            if (r + kAhead < kept) __builtin_prefetch(row(entries[r + kAhead].Index));
            uint8_t* to = rows.Append();
            std::memcpy(to, row(entries[r].Index), recordSize);
            StoreLE<int32_t>(to + 1, int32_t(r + 1));
            StoreLE<int32_t>(to + 5, int32_t(r + 1));
        }
        rows.SetUnwritten(true);
        restore.Old = file.ReplacePackedRows(std::move(rows));
        restore.Replaced = restore.Armed = true;
        file.WritePackedRows();
        restore.Armed = false;
        return int32_t(kept);
    }
    // Rows that meet the row steps, or whose keys decide what is kept, go through the
    // output one by one; the rows it writes are kept packed as it writes them. The sort's
    // callbacks read the old rows and write only into the output's own.
    // Groups fold many records into a row; other rows are kept one for one at most.
    if (!grouped) rows.Reserve(sorted);
    restore.Armed = true;
    TSortOutput output(file, layout, request,
                       std::min<size_t>(OutputRows(uint16_t(recordSize)), sorted), &rows);
    for (uint32_t r = 0; r < sorted; ++r) {
        if (r + kAhead < sorted) {
            __builtin_prefetch(row(entries[r + kAhead].Index));
            if (!done.Grouped) __builtin_prefetch(keys + entries[r + kAhead].Index * keySize);
        }
        const TSortEntry& e = entries[r];
        const int same = done.Grouped ? int(r > 0 && e.Group == entries[r - 1].Group) : -1;
        if (!output.Add(const_cast<uint8_t*>(row(e.Index)), keys + e.Index * keySize, same)) break;
    }
    const int32_t kept = output.Finish();
    rows.CutAt(kept + 1);
    restore.Old = file.ReplacePackedRows(std::move(rows));
    restore.Armed = false;
    return kept;
}

// Descriptors the process may still open: its limit less those open now. Unknown (no
// limit, or no way to count) gives a large number.
size_t FreeDescriptors() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    std::vector<TDirectoryEntry> open;
    if (OSFileLayer().ListDirectory("/proc/self/fd", open) != 0) return 1u << 20;
    // The listing held one descriptor of its own while it ran.
    const size_t inUse = open.size() > 0 ? open.size() - 1 : 0;
    return limit.rlim_cur > inUse ? size_t(limit.rlim_cur - inUse) : 0;
}

// One sorted run in its own temporary file, and how far the merge has read it.
struct TMergeRun {
    std::unique_ptr<TRunFile> File;
    int64_t Count = 0;  // records in the run
    int64_t Read = 0;   // records read from its file so far
    int Level = 0;      // merges it went through
    uint8_t* Block = nullptr;
    int32_t BlockCount = 0;
    int32_t BlockPos = 0;
};

class TExternalSort {
  public:
    TExternalSort(TDataFile& file, const TSortKeyLayout& layout, const TSortRecordsRequest& request)
        : file_(file),
          layout_(layout),
          request_(request),
          recordSize_(file.GetRecordSize()),
          keySize_(layout.KeySize()),
          encrypted_(file.IsEncrypted()) {
        runBytes_ = std::max(SortMemoryBudget(file, request), recordSize_);
        runSize_ = int32_t(std::min<size_t>(runBytes_ / recordSize_, INT32_MAX / recordSize_));
        // The merge shares one run's memory among its inputs and its output: no fewer than
        // two inputs, and blocks no smaller than they need to be read well.
        fanIn_ = std::clamp<size_t>(runBytes_ / kMinBlockBytes, 2, kMaxFanIn);
        if (!file.InMemory()) {
            // Every input stays open through its merge, and so does the run being written:
            // what the process may still open bounds the merge, less a share left for the
            // rest of the process.
            const size_t free = FreeDescriptors();
            const size_t spare = std::min<size_t>(16, free / 4);
            const size_t usable = free > spare + 1 ? free - spare - 1 : 0;
            fanIn_ = std::clamp<size_t>(usable, 2, fanIn_);
        }
        directory_ = request.TempDirectory.empty()
                         ? GetTempDirectory()
                         : IncludeTrailingSeparator(request.TempDirectory);
    }

    TSortRecordsResult Run() {
        const int32_t count = file_.GetRecordCount();
        if (count <= runSize_) {
            // One run needs no file: it is sorted and written straight back.
            ReadRun(1, count);
            TSortOutput output(file_, layout_, request_, OutputRows(uint16_t(recordSize_)));
            for (const TSortEntry& e : entries_) {
                if (!output.Add(Record(e.Index), Key(e.Index))) break;
            }
            return {output.Finish(), 0, 0};
        }
        TSortRecordsResult result;
        for (int32_t first = 1; first <= count; first += runSize_) {
            // The run about to be made must find a descriptor: merge first when the open
            // runs already take all the merge may hold.
            if (runs_.size() >= fanIn_) result.MergeCount += MergeTail();
            const int32_t n = std::min(runSize_, count - first + 1);
            ReadRun(first, n);
            WriteRun(n);
            ++result.RunCount;
        }
        records_.Free();
        keys_.Free();
        write_.Free();
        std::vector<TSortEntry>().swap(entries_);
        scratch_.reset();
        TSortOutput output(file_, layout_, request_, OutputRows(uint16_t(recordSize_)));
        Merge(runs_, [&](uint8_t* record, const uint8_t* key) { return output.Add(record, key); });
        result.RowCount = output.Finish();
        return result;
    }

  private:
    static constexpr size_t kMinBlockBytes = 16 * 1024;
    static constexpr size_t kMaxFanIn = 512;

    uint8_t* Record(uint32_t index) noexcept { return records_.Data() + index * recordSize_; }
    const uint8_t* Key(uint32_t index) noexcept { return keys_.Data() + index * keySize_; }

    // Reads records first .. first + n - 1 in one read, keys and sorts them.
    void ReadRun(int32_t first, int32_t n) {
        const size_t bytes = size_t(n) * recordSize_;
        uint8_t* p = Grow(records_, std::max<size_t>(bytes, 1));
        if (n > 0) file_.ReadAt(file_.RecordOffset(first), p, int32_t(bytes));
        uint8_t* keys = Grow(keys_, std::max<size_t>(size_t(n) * keySize_, 1));
        for (int32_t i = 0; i < n; ++i) {
            uint8_t* record = p + size_t(i) * recordSize_;
            if (encrypted_) UnscrambleBlock(record, recordSize_, FileContentSeeds);
            layout_.BuildSortKey(record, keys + size_t(i) * keySize_);
        }
        entries_.resize(size_t(n));
        // The first run is the largest, and each is sorted whole by the passes that go
        // least significant byte first.
        if (!scratch_) {
            scratchCount_ = size_t(n);
            scratch_.reset(new TSortEntry[std::max<size_t>(scratchCount_, 1)]);
        }
        SortEntries(entries_, scratch_.get(), scratchCount_, keys, keySize_, layout_);
    }

    TMergeRun NewRun() {
        TMergeRun run;
        run.File = std::make_unique<TRunFile>(directory_, file_.InMemory());
        return run;
    }

    // The sorted run just read goes to a file of its own, stored as the table stores its
    // records.
    void WriteRun(int32_t n) {
        TMergeRun run = NewRun();
        run.Count = n;
        uint8_t* out = Grow(write_, size_t(n) * recordSize_);
        for (int32_t i = 0; i < n; ++i) {
            uint8_t* dest = out + size_t(i) * recordSize_;
            std::memcpy(dest, Record(entries_[size_t(i)].Index), recordSize_);
            if (encrypted_) ScrambleBlock(dest, recordSize_, FileContentSeeds);
        }
        run.File->Handler().WriteAt(0, out, int32_t(size_t(n) * recordSize_));
        runs_.push_back(std::move(run));
    }

    // Merges the newest runs into one, freeing their files: those of the lowest level when
    // there are two or more, else the newest the merge can take. Merging neighbours only
    // keeps records with equal keys in their order. Returns 1 for the merge made.
    int32_t MergeTail() {
        size_t from = runs_.size();
        while (from > 0 && runs_[from - 1].Level == runs_.back().Level) --from;
        if (runs_.size() - from < 2) from = runs_.size() - std::min(runs_.size(), fanIn_);
        std::span<TMergeRun> group(runs_.data() + from, runs_.size() - from);
        TMergeRun merged = NewRun();
        for (const TMergeRun& r : group) {
            merged.Count += r.Count;
            merged.Level = std::max(merged.Level, r.Level + 1);
        }
        TBlockBuffer out;
        const size_t outRecords = std::max<size_t>(1, runBytes_ / (fanIn_ + 1) / recordSize_);
        uint8_t* const outData = Grow(out, outRecords * recordSize_);
        size_t buffered = 0;
        int64_t offset = 0;
        TFileHandler& handler = merged.File->Handler();
        const auto flush = [&] {
            if (buffered == 0) return;
            const size_t bytes = buffered * recordSize_;
            handler.WriteAt(offset, outData, int32_t(bytes));
            offset += int64_t(bytes);
            buffered = 0;
        };
        Merge(group, [&](const uint8_t* record, const uint8_t*) {
            uint8_t* dest = outData + buffered * recordSize_;
            std::memcpy(dest, record, recordSize_);
            if (encrypted_) ScrambleBlock(dest, recordSize_, FileContentSeeds);
            if (++buffered == outRecords) flush();
            return true;
        });
        flush();
        runs_.erase(runs_.begin() + long(from), runs_.end());
        runs_.push_back(std::move(merged));
        return 1;
    }

    // Reads the run's next records into its block; false when the run is used up.
    bool FillBlock(TMergeRun& run, int32_t blockRecords) {
        const int64_t n = std::min<int64_t>(blockRecords, run.Count - run.Read);
        if (n <= 0) return false;
        run.File->Handler().ReadAt(run.Read * int64_t(recordSize_), run.Block,
                                   int32_t(size_t(n) * recordSize_));
        if (encrypted_) {
            for (int64_t i = 0; i < n; ++i)
                UnscrambleBlock(run.Block + size_t(i) * recordSize_, recordSize_, FileContentSeeds);
        }
        run.Read += n;
        run.BlockCount = int32_t(n);
        run.BlockPos = 0;
        return true;
    }

    uint8_t* Head(const TMergeRun& run) const noexcept {
        return run.Block + size_t(run.BlockPos) * recordSize_;
    }

    // A k-way merge of the runs over a heap of run heads, each run read in blocks; sink
    // takes each record (unscrambled) with its key and returns false to stop. Keys end in
    // the unique id, so no two heads are equal unless ids repeat; then the earlier run,
    // holding the earlier records, goes first.
    template <class Sink>
    void Merge(std::span<TMergeRun> runs, Sink&& sink) {
        const size_t runCount = runs.size();
        const int32_t blockRecords =
            int32_t(std::max<size_t>(1, runBytes_ / (fanIn_ + 1) / recordSize_));
        TBlockBuffer blocks, keys;
        uint8_t* blockData = Grow(blocks, runCount * size_t(blockRecords) * recordSize_);
        uint8_t* keyData = Grow(keys, runCount * keySize_);
        const auto headKey = [&](size_t run) { return keyData + run * keySize_; };
        std::vector<uint32_t> heap;
        heap.reserve(runCount);
        for (size_t i = 0; i < runCount; ++i) {
            TMergeRun& run = runs[i];
            run.Read = 0;
            run.Block = blockData + i * size_t(blockRecords) * recordSize_;
            if (!FillBlock(run, blockRecords)) continue;
            layout_.BuildSortKey(Head(run), headKey(i));
            heap.push_back(uint32_t(i));
        }
        const auto before = [&](uint32_t a, uint32_t b) {
            const int c = layout_.CompareSortKeys(headKey(a), headKey(b), true);
            return c < 0 || (c == 0 && a < b);
        };
        const auto siftDown = [&](size_t at) {
            const size_t size = heap.size();
            const uint32_t moving = heap[at];
            for (;;) {
                size_t child = 2 * at + 1;
                if (child >= size) break;
                if (child + 1 < size && before(heap[child + 1], heap[child])) ++child;
                if (!before(heap[child], moving)) break;
                heap[at] = heap[child];
                at = child;
            }
            heap[at] = moving;
        };
        for (size_t i = heap.size() / 2; i-- > 0;) siftDown(i);

        while (!heap.empty()) {
            const uint32_t top = heap.front();
            TMergeRun& run = runs[top];
            if (!sink(Head(run), headKey(top))) break;
            if (++run.BlockPos < run.BlockCount || FillBlock(run, blockRecords)) {
                layout_.BuildSortKey(Head(run), headKey(top));
            } else {
                heap.front() = heap.back();
                heap.pop_back();
                if (heap.empty()) break;
            }
            siftDown(0);
        }
    }

    TDataFile& file_;
    const TSortKeyLayout& layout_;
    const TSortRecordsRequest& request_;
    const size_t recordSize_, keySize_;
    const bool encrypted_;
    size_t runBytes_ = kRunBytes;
    int32_t runSize_ = 1;
    size_t fanIn_ = 2;
    std::string directory_;
    TBlockBuffer records_, keys_, write_;
    std::vector<TSortEntry> entries_;
    std::unique_ptr<TSortEntry[]> scratch_;
    size_t scratchCount_ = 0;
    std::vector<TMergeRun> runs_;  // last member: its files go first
};

}  // namespace

// --- Keys ----------------------------------------------------------------------------

TSortKeyLayout::TSortKeyLayout(std::span<const FieldDescriptor> sortFields, uint16_t recordSize,
                               EngineLocale locale, bool caseInsensitive)
    : locale_(locale), caseInsensitive_(caseInsensitive) {
    fields_.reserve(sortFields.size());
    uint32_t at = 0;
    for (const FieldDescriptor& d : sortFields) {
        TKeyField f{};
        f.Type = d.DataType();
        f.DeclaredSize = d.Size();
        f.AutoInc = d.IsAutoInc();
        f.Descending = d.Descending();
        f.LocaleString = f.Type == ftString && !locale.IsByteOrder();
        const uint8_t physical = FieldPhysicalSize(f.Type, f.DeclaredSize);
        if (f.AutoInc) {
            f.RecordOffset = 5;  // the unique id is its value
        } else {
            f.RecordOffset = d.Offset();
            if (f.RecordOffset < kRecordHeaderSize ||
                uint32_t(f.RecordOffset) + 1 + physical > recordSize) {
                RaiseEngineError(OSTRIM_HEADERCORRUPT, {.FieldName = d.Name()});
            }
        }
        f.KeyOffset = at;
        f.KeySpan = 1 + FieldKeySize(f.Type, physical);
        at += f.KeySpan;
        fields_.push_back(f);
    }
    fieldsSize_ = at;
    keySize_ = at + 4;
}

namespace {

template <class TField>
bool IntegerKeyField(const TField& f) noexcept {
    return !f.Descending && (f.Type == ftInteger || f.Type == ftDate || f.Type == ftTime);
}

}  // namespace

void TSortKeyLayout::BuildSortKey(const uint8_t* record, uint8_t* key) const {
    for (const TKeyField& f : fields_) {
        uint8_t* dest = key + f.KeyOffset;
        const uint8_t* value;
        if (f.AutoInc) {
            dest[0] = 1;
            value = record + 5;
        } else {
            dest[0] = record[f.RecordOffset];
            value = record + f.RecordOffset + 1;
        }
        if (IntegerKeyField(f)) {
            // The common key of a GROUP BY or ORDER BY, written here without the general
            // encoder's dispatch: the same bytes.
            EncodeIntegerKey(LoadLE<int32_t>(value), dest + 1);
        } else if (f.Type == ftString && caseInsensitive_) {
            // Upper-casing works in place: on a copy, never on the record.
            uint8_t copy[256];
            std::memcpy(copy, value, size_t(f.DeclaredSize) + 1);
            EncodeKeyField(f.Type, f.DeclaredSize, copy, dest, true, f.Descending, locale_);
        } else {
            // Nothing but a case-insensitive string is written through the value pointer.
            EncodeKeyField(f.Type, f.DeclaredSize, const_cast<uint8_t*>(value), dest, false,
                           f.Descending, locale_);
        }
    }
    EncodeIntegerKey(LoadLE<int32_t>(record + 5), key + fieldsSize_);
}

int TSortKeyLayout::CompareSortKeys(const uint8_t* a, const uint8_t* b, bool full) const {
    // Descending fields of a byte-order table are inverted in the key already.
    if (locale_.IsByteOrder()) return std::memcmp(a, b, full ? keySize_ : fieldsSize_);
    for (const TKeyField& f : fields_) {
        const uint8_t* pa = a + f.KeyOffset;
        const uint8_t* pb = b + f.KeyOffset;
        int c;
        if (f.LocaleString) {
            c = int(pa[0]) - int(pb[0]);
            // Both strings end inside the key: the encoder leaves the last byte 0.
            if (c == 0) {
                c = CompareLocaleStrings(locale_, reinterpret_cast<const char*>(pa + 1),
                                         reinterpret_cast<const char*>(pb + 1), 0, false);
            }
        } else {
            c = std::memcmp(pa, pb, f.KeySpan);
        }
        if (c != 0) return f.Descending ? -c : c;
    }
    return full ? std::memcmp(a + fieldsSize_, b + fieldsSize_, 4) : 0;
}

// --- The sort ------------------------------------------------------------------------

TSortRecordsResult SortRecords(TDataFile& file, const TSortRecordsRequest& request) {
    // A request the table cannot serve changes nothing, not even the cache.
    const TSortKeyLayout layout(request.SortFields, file.GetRecordSize(), file.GetLocale(),
                                request.CaseInsensitive);
    TCacheClearGuard clearCache{file};
    const int32_t count = file.GetRecordCount();
    TSortRecordsResult result;
    bool kept = false;
    try {
        if (file.TakePackedRecords()) {
            // The cache is empty, and the rows stay whatever happens.
            clearCache.Keep = kept = true;
            result.RowCount = SortPacked(file, layout, request);
        } else if (size_t(count) == file.GetCachedRecordCount()) {
            result.RowCount = SortInMemory(file, layout, request, kept);
        } else {
            file.FlushRecords();
            file.ClearRecordCache();
            TExternalSort sort(file, layout, request);
            result = sort.Run();
        }
    } catch (const std::bad_alloc&) {
        RaiseEngineError(OSTRIM_OSENOMEM, {.TableName = file.GetTableName()});
    }
    if (result.RowCount < count) {
        file.WriteAt(file.RecordOffset(result.RowCount + 1), nullptr, 0);
    }
    file.SetRecordCount(result.RowCount);
    clearCache.Keep = kept;
    return result;
}

}  // namespace ostrim
