// The key side of a cursor's current index: what the index's descriptor says about its
// keys, the table's locale, and the building, comparing and bounding of keys that every
// index operation rests on. The cursor holds one and hands its key work to it.
//
// Keys are byte buffers of at least the key size (callers use kMaxKeySize buffers):
//   ordinary index  per field a has-value byte (1, or 0 for null) and the field's key-size
//                   value bytes (sortable_key.h), then the record's unique id as an integer
//                   key unless the index is unique;
//   "Sys Deleted"   [deleted flag][unique id], 5 bytes;
//   "Sys Text"      [1][field number, 2 bytes][word, 61 bytes][unique id], 68 bytes;
//   record order    the record number, 4 bytes as the record holds it (little-endian).
//
// In a byte-order table (language 0) the key bytes of every index sort by unsigned
// comparison; descending fields are inverted in the bytes there. A whole-index descending
// flag is never in the bytes: the comparison reverses the order. In a table with a locale
// the string parts compare by collation and every descending flag is the comparison's.
//
// Externally synchronised: used on the owning cursor's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collation.h"
#include "engine_locale.h"
#include "field_descriptor.h"
#include "index_key_maintenance.h"
#include "index_page.h"
#include "little_endian.h"
#include "sortable_key.h"

namespace ostrim {

class TDataFile;
class TIndexFile;

inline constexpr uint16_t kMaxKeySize = 522;
inline constexpr uint16_t kDeletedKeySize = 5;
inline constexpr uint16_t kTextKeySize = 68;
inline constexpr uint16_t kRecordOrderKeySize = 4;
inline constexpr uint8_t kNoIndex = 255;
inline constexpr int kMaxKeyFields = 16;

// The "Sys Text" key: has-value byte, field number, word, unique id.
inline constexpr size_t kTextKeyFieldNumber = 1;
inline constexpr size_t kTextKeyWord = 3;
inline constexpr size_t kTextKeyWordSize = 61;
inline constexpr size_t kTextKeyUniqueId = 64;

// The order of `count` text keys lying end to end, as their positions, where keys order as
// their bytes: the keys of one word together, the words in their order, each word's keys by
// unique id (keys alike in every byte in any order among themselves). For the many keys of
// a bulk load, where each word comes with many records: each distinct word is compared in a
// sort of the words alone, and the keys are dealt out by word, not compared with each other
// (TTextKeyBatch, which holds a load's keys so).
void OrderTextKeysByBytes(const uint8_t* keys, size_t count, std::vector<uint32_t>& order);

// The table's descriptor of the field with that field number and the field's place among
// the table's fields (1-based); null when the table has none.
using TFieldLookup =
    std::function<const FieldDescriptor*(uint16_t fieldNumber, uint16_t& position)>;

class TIndexKeyState {
  public:
    TIndexKeyState();
    ~TIndexKeyState();
    TIndexKeyState(TIndexKeyState&&) noexcept;
    TIndexKeyState& operator=(TIndexKeyState&&) noexcept;
    TIndexKeyState(const TIndexKeyState&) = delete;
    TIndexKeyState& operator=(const TIndexKeyState&) = delete;

    // --- Table ------------------------------------------------------------------------
    // The table's locale and its character order map; the names are the context of the
    // errors raised here. Set when the cursor opens, before any index is loaded.
    void SetTable(EngineLocale locale, std::string_view tableName = {},
                  std::string_view databaseName = {});
    EngineLocale GetLocale() const noexcept { return locale_; }
    const LanguageCharMap& GetCharMap() const noexcept { return charMap_; }

    // --- Current index ----------------------------------------------------------------
    // Loads the state of index `indexNumber` from its 120-byte descriptor, after freeing
    // the previous field definitions. kNoIndex (the descriptor is then not read) gives the
    // all-zero state; so does index 0 while slot 0 holds the internal primary. A
    // descriptor that does not fit the table (a field missing or a BLOB, more than 16
    // fields, a field outside the record, a key size that is not the fields' sum or above
    // kMaxKeySize) raises OSTRIM_HEADERCORRUPT and leaves no index loaded.
    void LoadIndexState(uint8_t indexNumber, const uint8_t* descriptor,
                        const TFieldLookup& findField, uint16_t recordSize, bool internalPrimary);
    void LoadIndexState(uint8_t indexNumber, const uint8_t* descriptor,
                        std::span<const FieldDescriptor> fields, uint16_t recordSize,
                        bool internalPrimary);
    // The cursor's way: the descriptor from the index file, the fields from the data file.
    // An index loaded this way before, whose descriptor, fields and record size are still
    // the same, comes back as it was worked out then: an edit selects each of the table's
    // indexes in turn, for every record.
    void LoadIndexState(uint8_t indexNumber, const TIndexFile& indexFile,
                        const TDataFile& dataFile);
    // The slot's kept index made current as its last load through the files left it, the
    // files not looked at again: for a caller that has held the table unchanged since that
    // load. False (nothing changed) when nothing is kept for the slot.
    bool ReselectKept(uint8_t indexNumber) noexcept;
    // Also forgets the indexes kept from earlier loads.
    void FreeIndexFieldDefs() noexcept;

    uint8_t GetIndexNumber() const noexcept { return indexNumber_; }
    const std::string& GetIndexName() const noexcept { return shape_->Name; }
    // 4 in record order.
    uint16_t GetKeySize() const noexcept {
        return IsRecordOrder() ? kRecordOrderKeySize : shape_->KeySize;
    }
    uint8_t GetFieldCount() const noexcept { return shape_->FieldCount; }
    uint8_t GetCompression() const noexcept { return shape_->Compression; }
    bool IsDescending() const noexcept { return shape_->Descending; }
    bool IsUnique() const noexcept { return shape_->Unique; }
    bool IsCaseInsensitive() const noexcept { return shape_->CaseInsensitive; }
    bool IsFieldDescending(int i) const noexcept { return shape_->FieldDescending[size_t(i)] != 0; }
    // The private copy of index field i's descriptor (0-based); null past the field count.
    const FieldDescriptor* GetIndexFieldDef(int i) const noexcept;
    bool HasNoKeyCounts() const noexcept { return shape_->NoKeyCounts; }
    // What key maintenance needs of the index; the name lives as long as this state.
    TIndexKeyFacts KeyFacts() const noexcept {
        return {indexNumber_, shape_->Unique, shape_->Name};
    }
    // No usable index: none selected, or index 0 standing for the internal primary. The
    // cursor then moves in record-number order.
    bool IsRecordOrder() const noexcept {
        return indexNumber_ == kNoIndex || (indexNumber_ == 0 && internalPrimary_);
    }
    // Whether an index page may compare this index's keys itself, byte by byte.
    TKeyOrder KeyOrder() const noexcept;

    // --- Keys -------------------------------------------------------------------------
    // The current index's key of a record buffer (at least the record size given to
    // LoadIndexState); the record itself is never changed. A BCD value beyond the
    // currency range raises OSTRIM_FLDLIMIT.
    void BuildKey(const uint8_t* record, uint8_t* key) const;
    // Whether some byte the current index's key (or, for "Sys Deleted", its key) is built
    // from differs between two record buffers; false means the two keys are the same.
    bool KeySourceDiffers(const uint8_t* record1, const uint8_t* record2) const noexcept;
    // The bytes KeySourceDiffers compares for the current index, as (offset, length) pairs
    // appended to the list.
    void AppendKeySources(std::vector<std::pair<uint16_t, uint16_t>>& into) const;
    // The "Sys Deleted" key of a record, whatever index is current; the key is cleared
    // over the current key size first.
    void BuildDeletedKey(const uint8_t* record, uint8_t* key) const;
    // The same key's kDeletedKeySize bytes alone, nothing past them written.
    static void WriteDeletedKey(const uint8_t* record, uint8_t* key) noexcept {
        key[0] = record[0];
        EncodeIntegerKey(LoadLE<int32_t>(record + 5), key + 1);
    }
    // A "Sys Text" key: the word upper-cased by the locale, cut to its 61 bytes.
    static void BuildTextKey(EngineLocale locale, uint16_t fieldNumber, std::string_view word,
                             int32_t uniqueId, uint8_t* key);
    // -1, 0 or 1: key1 before, equal to or after key2 in the current index's order, over
    // their first `length` bytes. A length inside a field compares whole fields before it
    // and cuts that one; "Sys Text" keys always compare whole.
    int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const;

    // --- Key bounds -------------------------------------------------------------------
    // The lowest (highest) byte of each part: 0 (255), and for the value bytes of a
    // string in a table with a locale the first (last) character of the order map. With a
    // descending index the caller swaps them, as the order is then reversed.
    void SetKeyLow(uint8_t* key) const noexcept;
    void SetKeyHigh(uint8_t* key) const noexcept;
    // Keeps the first `prefix` bytes and sets the rest of the key to its lowest (highest).
    void FillKeyTailLow(uint8_t* key, int prefix) const noexcept;
    void FillKeyTailHigh(uint8_t* key, int prefix) const noexcept;
    // The next larger (smaller) prefix of `length` bytes, carrying (borrowing) into the
    // bytes before; a prefix already at its highest (lowest) stays there.
    void IncrementKey(uint8_t* key, uint16_t length) const noexcept;
    void DecrementKey(uint8_t* key, uint16_t length) const noexcept;
    // The field type of the key byte at `position` (0-based): the type of the index field
    // whose has-value byte or value bytes it is, 0 past the fields; for "Sys Text" 12
    // (bytes 0-2), 1 (the word) and 6 (the unique id).
    uint8_t GetKeyByteType(int position) const noexcept;

  private:
    // One index field as the key sees it, worked out once per load.
    struct TKeyField {
        uint16_t Start = 0;  // its has-value byte
        uint16_t RecordOffset = 0;
        uint8_t Type = 0;
        uint8_t DeclaredSize = 0;
        uint8_t PhysicalSize = 0;
        uint8_t ValueSize = 0;  // key bytes after the has-value byte
        bool AutoInc = false;
        bool Descending = false;  // the field's own flag, or the index's
        bool LocaleString = false;
    };
    // kTextBytes: word keys in byte order, whose words compare as their zero-filled bytes, so
    // that the whole key orders as its bytes.
    enum class TCompareMode : uint8_t {
        kBytes,
        kBytesReversed,
        kText,
        kTextBytes,
        kFields,
        kRecordNumbers
    };
    // What an index's descriptor says of its keys, worked out once per load: the current
    // index's, and each kept index's.
    struct TIndexShape {
        std::string Name;
        uint16_t KeySize = 0;
        uint8_t FieldCount = 0;
        uint8_t Compression = 0;
        bool Descending = false;
        bool Unique = false;
        bool CaseInsensitive = false;
        bool NoKeyCounts = false;
        std::array<uint8_t, kMaxKeyFields> FieldDescending{};
        uint16_t FieldsSize = 0;  // the key without its unique-id suffix
        std::array<TKeyField, kMaxKeyFields> KeyFields{};
        // The index fields' descriptors: private copies, each with its place in the table.
        std::vector<FieldDescriptor> FieldDefs;

        // The all-zero state, keeping the room of its name and field list.
        void Clear() noexcept;
    };
    // A shape a load through the files worked out, with what it was worked out from.
    struct TKeptIndex;

    [[noreturn]] void RaiseCorrupt(std::string_view field = {}) const;
    void ClearIndexState() noexcept;
    void ChooseCompareMode() noexcept;
    int CompareFields(const uint8_t* key1, const uint8_t* key2, size_t length) const;
    int CompareTextKeys(const uint8_t* key1, const uint8_t* key2) const;
    // Whether byte `position` is a value byte of a string compared by the locale.
    bool IsLocaleStringByte(size_t position) const noexcept;
    bool UsesPlainBytes() const noexcept;
    void FillTail(uint8_t* key, int prefix, bool high) const noexcept;
    void StepKey(uint8_t* key, uint16_t length, bool up) const noexcept;
    // The kept shape of the slot made current when the files still describe the index as
    // they did; false (nothing changed) otherwise.
    bool TakeKeptIndex(uint8_t indexNumber, const uint8_t* descriptor, const TDataFile& dataFile,
                       bool internalPrimary);
    // The shape just loaded kept for its slot, and current from there.
    void KeepLoadedIndex(const uint8_t* descriptor, const TDataFile& dataFile,
                         bool internalPrimary);
    // The current shape made the loaded one, to be changed in place.
    TIndexShape& OwnShape();

    // Table.
    EngineLocale locale_;
    std::string tableName_, databaseName_;
    LanguageCharMap charMap_{};
    const std::array<uint8_t, 256>* ranks_ = nullptr;
    // Per byte value the next (previous) character in the locale's order; the byte itself
    // at the highest (lowest) character.
    std::array<uint8_t, 256> nextChar_{}, prevChar_{};

    // Current index: its shape is the loaded one or a kept one.
    uint8_t indexNumber_ = kNoIndex;
    bool internalPrimary_ = false;
    std::unique_ptr<TIndexShape> loaded_;
    const TIndexShape* shape_ = nullptr;
    TCompareMode mode_ = TCompareMode::kRecordNumbers;

    // By slot, as far as slots were loaded through the files.
    std::vector<std::unique_ptr<TKeptIndex>> kept_;
};

}  // namespace ostrim
