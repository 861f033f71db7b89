/*
 * Turns the index descriptors of a table into a working key layout, then builds keys from records,
 * compares them and makes search bounds from partial keys. LoadIndexState parses a descriptor into
 * a shape or takes up a kept one that still matches the table. From then on shape_ points at
 * loaded_, at a kept shape or at a shared empty one, and the key methods read the layout through
 * it. They also use the locale tables from SetTable, which drops the kept shapes because these
 * depend on the locale. The comparison is cached in mode_, so a change of index or locale has to
 * be followed by ChooseCompareMode.
 */
#include "index_keys.h"

#include <algorithm>
#include <cstring>

#include "case_map.h"
#include "data_file.h"
#include "engine_error.h"
#include "index_file.h"
#include "little_endian.h"
#include "sortable_key.h"
#include "text_key_batch.h"

namespace ostrim {

namespace {

// memcmp promises only the sign of its result. Folding it to -1, 0 or 1 lets the callers negate it
// for descending order without overflow.
inline int Sign(int c) noexcept {
    return (c > 0) - (c < 0);
}

inline int CompareBytes(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    return n == 0 ? 0 : Sign(std::memcmp(a, b, n));
}

// The bytes of two field descriptors but for the place each holds.
bool SameButPosition(const FieldDescriptor& a, const FieldDescriptor& b) noexcept {
    // The position takes two bytes, so one compare covers the bytes before it and one the bytes
    // after it.
    constexpr size_t at = fd::Position, after = fd::Position + 2;
    return std::memcmp(a.Data(), b.Data(), at) == 0 &&
           std::memcmp(a.Data() + after, b.Data() + after, kFieldDescriptorSize - after) == 0;
}

}  // namespace

// A kept shape, with the descriptor and the table layout it was worked out from. Its field
// descriptors are the table's as they were, but for the place each holds.
struct TIndexKeyState::TKeptIndex {
    TIndexShape Shape;
    std::array<uint8_t, kIdxDescriptorSize> Descriptor{};
    // The field offsets in the shape were checked against this record size, so they hold for no
    // other.
    uint16_t RecordSize = 0;
    // With the same count, the positions kept in the field definitions can still be looked up in
    // the table.
    uint16_t TableFieldCount = 0;
    bool InternalPrimary = false;
};

// A load may end before it fills each member, as it does for the deleted and text slots. Resetting
// them all keeps values of the former index from showing through.
void TIndexKeyState::TIndexShape::Clear() noexcept {
    Name.clear();
    KeySize = 0;
    FieldCount = 0;
    Compression = 0;
    Descending = Unique = CaseInsensitive = NoKeyCounts = false;
    FieldDescending.fill(0);
    FieldsSize = 0;
    KeyFields.fill(TKeyField{});
    FieldDefs.clear();
}

// shape_ takes its address from loaded_, so loaded_ has to be initialised first. SetTable in turn
// needs both, as OwnShape compares them.
TIndexKeyState::TIndexKeyState() : loaded_(std::make_unique<TIndexShape>()), shape_(loaded_.get()) {
    SetTable(kAnsiStandard);
}

// The destructor and the moves are defined here, where TKeptIndex is complete, because the owning
// pointers in kept_ need the full type to delete it.
TIndexKeyState::~TIndexKeyState() = default;
// The shapes live on the heap behind loaded_ and kept_, so shape_ stays right when those pointers
// change owner. The source is left without loaded_ and can only be destroyed or assigned to.
TIndexKeyState::TIndexKeyState(TIndexKeyState&&) noexcept = default;
TIndexKeyState& TIndexKeyState::operator=(TIndexKeyState&&) noexcept = default;

// Gives the caller a shape it may write to. The current one may be the shared empty shape or a
// kept one about to go, so its contents are first copied into loaded_.
TIndexKeyState::TIndexShape& TIndexKeyState::OwnShape() {
    if (shape_ != loaded_.get()) {
        *loaded_ = *shape_;
        shape_ = loaded_.get();
    }
    return *loaded_;
}

// --- Table ---------------------------------------------------------------------------

void TIndexKeyState::SetTable(EngineLocale locale, std::string_view tableName,
                              std::string_view databaseName) {
    tableName_.assign(tableName);
    databaseName_.assign(databaseName);
    charMap_ = GetLanguageCharMap(locale);
    // Only the address is kept, so the rank table has to live as long as this locale is in use.
    ranks_ = &LocaleCharRanks(locale);
    locale_ = locale;
    // Which fields compare by locale, kept with each index, follows the locale.
    TIndexShape& shape = OwnShape();
    // This has to come after OwnShape, which copies the current shape out of the kept ones;
    // otherwise shape_ would point at freed memory.
    kept_.clear();
    // The map lists the bytes in the locale's order, characters the locale holds equal
    // side by side: the next character of a byte is the first of the run after its own,
    // the previous one the last of the run before.
    const auto& ranks = *ranks_;
    size_t i = 0;
    // Each pass takes one run of equal rank, from i up to j. If the map were just a A b B, with a
    // equal to A and b equal to B, both a and A would get b as next and themselves as previous,
    // while b and B would get A as previous and themselves as next.
    while (i < charMap_.size()) {
        size_t j = i;
        while (j < charMap_.size() && ranks[charMap_[j]] == ranks[charMap_[i]]) ++j;
        for (size_t k = i; k < j; ++k) {
            const uint8_t b = charMap_[k];
            nextChar_[b] = j < charMap_.size() ? charMap_[j] : b;
            prevChar_[b] = i > 0 ? charMap_[i - 1] : b;
        }
        i = j;
    }
    // Which fields compare by locale follows the table's locale.
    for (int f = 0; f < shape.FieldCount; ++f)
        shape.KeyFields[size_t(f)].LocaleString =
            shape.KeyFields[size_t(f)].Type == ftString && !locale_.IsByteOrder();
    // The mode depends on whether the locale is in byte order, so the choice made for the former
    // locale no longer holds.
    ChooseCompareMode();
}

// --- Current index -------------------------------------------------------------------

void TIndexKeyState::RaiseCorrupt(std::string_view field) const {
    // The index name comes from the current shape, so LoadIndexState reads the name before its
    // first check. The callers count on this call not returning: one of them dereferences the
    // missing field right after it.
    RaiseEngineError(OSTRIM_HEADERCORRUPT, {.DatabaseName = databaseName_,
                                            .TableName = tableName_,
                                            .FieldName = field,
                                            .IndexName = shape_->Name});
}

void TIndexKeyState::FreeIndexFieldDefs() noexcept {
    // The current shape stays, taken from the kept ones that go; only its field definitions
    // go with them.
    for (auto& kept : kept_) {
        // At most one kept shape is the current one. It has to be moved out before kept_ is
        // cleared, or shape_ would dangle.
        if (!kept || &kept->Shape != shape_) continue;
        *loaded_ = std::move(kept->Shape);
        shape_ = loaded_.get();
    }
    // FieldCount and KeyFields stay, so keys can still be built and compared; GetIndexFieldDef
    // returns null from here on.
    loaded_->FieldDefs.clear();
    kept_.clear();
}

// Leaves loaded_ and the kept shapes alone, so a kept index can be selected again afterwards.
void TIndexKeyState::ClearIndexState() noexcept {
    // The all-zero shape, shared: nothing is cleared for it.
    static const TIndexShape kNone;
    indexNumber_ = kNoIndex;
    internalPrimary_ = false;
    shape_ = &kNone;
    ChooseCompareMode();
}

// The tests go from the special slots to the general case. The byte modes never look at the
// direction of a single field, so that has to be in the key bytes already; only the direction of
// the whole index is applied by the comparison.
void TIndexKeyState::ChooseCompareMode() noexcept {
    if (IsRecordOrder()) {
        mode_ = TCompareMode::kRecordNumbers;
    } else if (indexNumber_ == kTextIndexSlot) {
        mode_ = locale_.IsByteOrder() ? TCompareMode::kTextBytes : TCompareMode::kText;
    } else if (indexNumber_ == kDeletedIndexSlot) {
        // Deleted keys hold no text, so the locale plays no part.
        mode_ = TCompareMode::kBytes;
    } else if (locale_.IsByteOrder()) {
        mode_ = shape_->Descending ? TCompareMode::kBytesReversed : TCompareMode::kBytes;
    } else {
        mode_ = TCompareMode::kFields;
    }
}

// Bytes and BytesReversed stand for modes in which a plain byte comparison gives the order. Record
// numbers, locale text and field-by-field keys come out as Custom, since bytes alone may not order
// them.
TKeyOrder TIndexKeyState::KeyOrder() const noexcept {
    switch (mode_) {
        case TCompareMode::kBytes:
            return TKeyOrder::Bytes;
        case TCompareMode::kBytesReversed:
            return TKeyOrder::BytesReversed;
        case TCompareMode::kTextBytes:
            return TKeyOrder::Bytes;
        default:
            return TKeyOrder::Custom;
    }
}

const FieldDescriptor* TIndexKeyState::GetIndexFieldDef(int i) const noexcept {
    // Both limits are needed: after FreeIndexFieldDefs the count is still there but the
    // definitions are gone. The pointer goes into the current shape and lasts no longer than that
    // shape's definitions.
    if (i < 0 || i >= shape_->FieldCount || size_t(i) >= shape_->FieldDefs.size()) return nullptr;
    return &shape_->FieldDefs[size_t(i)];
}

void TIndexKeyState::LoadIndexState(uint8_t indexNumber, const uint8_t* descriptor,
                                    const TFieldLookup& findField, uint16_t recordSize,
                                    bool internalPrimary) {
    // Clearing first means that a load that fails leaves no index selected, not the former one.
    ClearIndexState();
    if (indexNumber == kNoIndex) return;
    if (indexNumber >= kIndexSlotCount || !descriptor) {
        RaiseEngineError(OSTRIM_INVALIDIDXDESC,
                         {.DatabaseName = databaseName_, .TableName = tableName_});
    }
    indexNumber_ = indexNumber;
    // Only slot 0 can stand for record order; the flag is ignored for the other slots.
    internalPrimary_ = indexNumber == 0 && internalPrimary;
    if (internalPrimary_) {
        // Slot 0 holds no definition of its own: the cursor moves in record order.
        ChooseCompareMode();
        return;
    }
    TIndexShape& shape = *loaded_;
    // loaded_ may hold an old shape that KeepLoadedIndex swapped into it, so it is cleared before
    // use.
    shape.Clear();
    // Selected before it is filled, so that RaiseCorrupt can report the name read below.
    shape_ = &shape;
    try {
        const uint8_t* d = descriptor;
        shape.Name.assign(ReadCountedString(d + kDescName, kMaxIndexNameLength));
        shape.KeySize = LoadLE<uint16_t>(d + kDescKeySize);
        shape.Descending = d[kDescDescending] != 0;
        shape.CaseInsensitive = d[kDescCaseInsensitive] != 0;
        shape.Unique = d[kDescUnique] != 0;
        shape.Compression = d[kDescCompression];
        shape.NoKeyCounts = d[kDescNoKeyCounts] != 0;
        const uint8_t fieldCount = d[kDescFieldCount];
        // The count indexes the fixed field arrays below, so it is checked before use.
        if (fieldCount > kMaxKeyFields) RaiseCorrupt();
        std::memcpy(shape.FieldDescending.data(), d + kDescFieldDescending, kMaxKeyFields);

        if (indexNumber == kDeletedIndexSlot) {
            // Its keys come from the record header alone.
            if (shape.KeySize != kDeletedKeySize) RaiseCorrupt();
            // FieldCount is still 0 here, so the loops over key fields do nothing for this index,
            // and its keys compare as plain ascending bytes.
            shape.FieldDescending.fill(0);
            shape.Descending = false;
            ChooseCompareMode();
            return;
        }
        const bool text = indexNumber == kTextIndexSlot;
        if (text && shape.KeySize != kTextKeySize) RaiseCorrupt();
        // A text index may list no fields, as its keys are made from words; other indexes need at
        // least one.
        if (!text && fieldCount == 0) RaiseCorrupt();

        shape.FieldDefs.reserve(fieldCount);
        // Kept in 32 bits so that adding a field cannot wrap before the sum is checked against
        // kMaxKeySize.
        uint32_t at = 0;
        for (int i = 0; i < fieldCount; ++i) {
            const uint16_t number = LoadLE<uint16_t>(d + kDescFieldNumbers + 2 * size_t(i));
            uint16_t position = 0;
            // Field number 0 counts as no field and is not looked up.
            const FieldDescriptor* found = number == 0 ? nullptr : findField(number, position);
            if (!found) RaiseCorrupt();
            FieldDescriptor& fd = shape.FieldDefs.emplace_back(*found);
            // TakeKeptIndex later uses this position to find the same field in the table.
            fd.SetPosition(position);
            shape.FieldCount = uint8_t(i + 1);
            if (text) continue;  // the indexed text fields; words make up its keys

            TKeyField& f = shape.KeyFields[size_t(i)];
            f.Type = fd.DataType();
            f.DeclaredSize = fd.Size();
            f.PhysicalSize = FieldPhysicalSize(f.Type, f.DeclaredSize);
            f.ValueSize = FieldKeySize(f.Type, f.PhysicalSize);
            f.AutoInc = fd.IsAutoInc();
            // CompareFields reads this one flag, so it joins the direction of the whole index with
            // that of the field.
            f.Descending = shape.Descending || shape.FieldDescending[size_t(i)] != 0;
            f.LocaleString = f.Type == ftString && !locale_.IsByteOrder();
            // A string of 255 characters has no room for its terminator in a key.
            if (f.Type == ftBlob || (f.Type == ftString && f.DeclaredSize == 255))
                RaiseCorrupt(fd.Name());
            if (f.AutoInc) {
                // For other fields the offset is that of the has-value byte, with the value after
                // it. Here it is that of the value itself, so code that reads it has to test
                // AutoInc first.
                f.RecordOffset = 5;  // the unique id is its value
            } else {
                f.RecordOffset = fd.Offset();
                // The field must lie behind the record header and end inside the record, its
                // has-value byte included. With 4 value bytes and a record size of 30, offset 25
                // just fits, as 25 + 1 + 4 is 30, and 26 is refused.
                if (f.RecordOffset < kRecordHeaderSize ||
                    uint32_t(f.RecordOffset) + 1 + f.PhysicalSize > recordSize)
                    RaiseCorrupt(fd.Name());
            }
            // Each field takes one has-value byte plus its value. Value sizes of 4 and 10 give
            // starts 0 and 5 and a FieldsSize of 16.
            f.Start = uint16_t(at);
            at += 1u + f.ValueSize;
            if (at > kMaxKeySize) RaiseCorrupt();
        }
        if (!text) {
            shape.FieldsSize = uint16_t(at);
            // Keys of a non-unique index end in the 4-byte unique id, so fields of 16 bytes need a
            // key size of 20, or 16 if the index is unique. Any other size in the descriptor
            // counts as corrupt.
            const uint32_t expected = at + (shape.Unique ? 0 : 4);
            if (expected != shape.KeySize || expected > kMaxKeySize) RaiseCorrupt();
        }
        ChooseCompareMode();
    } catch (...) {
        // A half-filled shape must not stay selected, so the state goes back to no index before
        // the error goes on.
        ClearIndexState();
        throw;
    }
}

void TIndexKeyState::LoadIndexState(uint8_t indexNumber, const uint8_t* descriptor,
                                    std::span<const FieldDescriptor> fields, uint16_t recordSize,
                                    bool internalPrimary) {
    const TFieldLookup find = [fields](uint16_t number,
                                       uint16_t& position) -> const FieldDescriptor* {
        // The first descriptor with the number wins, and position is written only on a match.
        for (const FieldDescriptor& f : fields) {
            if (f.FieldNumber() != number) continue;
            position = f.Position();
            return &f;
        }
        return nullptr;
    };
    LoadIndexState(indexNumber, descriptor, find, recordSize, internalPrimary);
}

void TIndexKeyState::LoadIndexState(uint8_t indexNumber, const TIndexFile& indexFile,
                                    const TDataFile& dataFile) {
    // A number out of range gets a null descriptor and so passes by the kept shapes. The
    // descriptor overload then returns without an index for kNoIndex and raises an error for other
    // numbers.
    const uint8_t* descriptor =
        indexNumber < kIndexSlotCount ? indexFile.Descriptor(indexNumber) : nullptr;
    const bool internalPrimary = indexFile.HasInternalPrimary();
    if (descriptor && TakeKeptIndex(indexNumber, descriptor, dataFile, internalPrimary)) return;
    if (descriptor && indexNumber == 0 && internalPrimary) {
        // Record order: nothing to work out, and nothing worth keeping.
        ClearIndexState();
        indexNumber_ = 0;
        internalPrimary_ = true;
        ChooseCompareMode();
        return;
    }
    const TFieldLookup find = [&dataFile](uint16_t number, uint16_t& position) {
        return dataFile.FindFieldDescriptor(number, position);
    };
    LoadIndexState(indexNumber, descriptor, find, dataFile.GetRecordSize(), internalPrimary);
    // Reached only when the load did not throw, so an index found corrupt is never kept.
    if (descriptor && !IsRecordOrder()) KeepLoadedIndex(descriptor, dataFile, internalPrimary);
}

bool TIndexKeyState::TakeKeptIndex(uint8_t indexNumber, const uint8_t* descriptor,
                                   const TDataFile& dataFile, bool internalPrimary) {
    if (indexNumber >= kept_.size() || !kept_[indexNumber]) return false;
    const TKeptIndex& kept = *kept_[indexNumber];
    // The quick tests come first. An equal field count also matters for the loop below, which
    // looks fields up by their kept positions. The locale needs no test, since SetTable empties
    // kept_.
    if (kept.InternalPrimary != internalPrimary || kept.RecordSize != dataFile.GetRecordSize() ||
        kept.TableFieldCount != dataFile.GetFieldCount() ||
        std::memcmp(kept.Descriptor.data(), descriptor, kIdxDescriptorSize) != 0)
        return false;
    // Each field must still have the same definition at the same position. If another field has
    // taken its place, the shape is turned down and LoadIndexState works it out again.
    for (const FieldDescriptor& field : kept.Shape.FieldDefs) {
        if (!SameButPosition(dataFile.GetFieldDescriptor(field.Position()), field)) return false;
    }
    return ReselectKept(indexNumber);
}

// Checks nothing against the table, so the caller has to know that the layout is unchanged. On
// false the current selection stays as it was.
bool TIndexKeyState::ReselectKept(uint8_t indexNumber) noexcept {
    if (indexNumber >= kept_.size() || !kept_[indexNumber]) return false;
    indexNumber_ = indexNumber;
    // Record order is never kept, so a kept index cannot be the internal primary one.
    internalPrimary_ = false;
    shape_ = &kept_[indexNumber]->Shape;
    ChooseCompareMode();
    return true;
}

void TIndexKeyState::KeepLoadedIndex(const uint8_t* descriptor, const TDataFile& dataFile,
                                     bool internalPrimary) {
    // Slots are reached by index number: keeping index 3 first makes four entries, with 0 to 2
    // empty. Growing the vector moves only the pointers, so the shapes keep their addresses.
    if (kept_.size() <= indexNumber_) kept_.resize(size_t(indexNumber_) + 1);
    std::unique_ptr<TKeptIndex>& slot = kept_[indexNumber_];
    if (!slot) slot = std::make_unique<TKeptIndex>();
    TKeptIndex& kept = *slot;
    std::memcpy(kept.Descriptor.data(), descriptor, kIdxDescriptorSize);
    kept.RecordSize = dataFile.GetRecordSize();
    kept.TableFieldCount = dataFile.GetFieldCount();
    kept.InternalPrimary = internalPrimary;
    // The swap hands over the name and field definitions without copying them. loaded_ receives
    // the slot's old shape, so shape_ has to be pointed at the slot afterwards.
    std::swap(kept.Shape, *loaded_);
    shape_ = &kept.Shape;
}

// --- Keys ----------------------------------------------------------------------------

void TIndexKeyState::BuildKey(const uint8_t* record, uint8_t* key) const {
    if (IsRecordOrder()) {
        // The number stays little-endian, as CompareKeys loads it as an integer. Compared as
        // bytes, 256 (00 01 00 00) would come before 1 (01 00 00 00).
        std::memcpy(key, record + 1, kRecordOrderKeySize);  // the record number
        return;
    }
    if (indexNumber_ == kDeletedIndexSlot) {
        BuildDeletedKey(record, key);
        return;
    }
    const int32_t uniqueId = LoadLE<int32_t>(record + 5);
    if (indexNumber_ == kTextIndexSlot) {
        // Its keys are one per word, made by the text-index upkeep; without a word this is
        // the record's lowest one.
        BuildTextKey(locale_, 0, {}, uniqueId, key);
        return;
    }
    // Any byte the encoder does not write must be the same in each build, or equal records could
    // give different keys.
    std::memset(key, 0, shape_->KeySize);
    for (int i = 0; i < shape_->FieldCount; ++i) {
        const TKeyField& f = shape_->KeyFields[size_t(i)];
        uint8_t* dest = key + f.Start;
        // The encoder may upper-case the value in place: it gets a copy, never the record.
        // It reads no more than the field's stored bytes, so only those are written.
        uint8_t value[256];
        if (f.AutoInc) {
            dest[0] = 1;
            std::memcpy(value, record + 5, 4);
            // The id has only 4 bytes, so a wider field gets zeros above it: in 8 bytes, id 7
            // becomes 07 followed by seven zeros.
            if (f.PhysicalSize > 4) std::memset(value + 4, 0, f.PhysicalSize - 4u);
        } else {
            // Any non-zero flag becomes 1, so records that differ only in that byte's value get
            // the same key start.
            dest[0] = record[f.RecordOffset] != 0 ? 1 : 0;
            CopyFixedWidthBytes(value, record + f.RecordOffset + 1, f.PhysicalSize);
        }
        // A whole-index descending order is the comparison's, never the bytes'.
        const bool descending = !shape_->Descending && shape_->FieldDescending[size_t(i)] != 0;
        EncodeKeyField(f.Type, f.DeclaredSize, value, dest, shape_->CaseInsensitive, descending,
                       locale_);
    }
    // The id tells apart records with equal field values and orders them among themselves.
    if (!shape_->Unique) EncodeIntegerKey(uniqueId, key + shape_->FieldsSize);
}

// Compares the record bytes that feed the key, not the keys. False means that BuildKey gives the
// same key for both; true may still lead to equal keys, as with "abc" and "ABC" in a
// case-insensitive index.
bool TIndexKeyState::KeySourceDiffers(const uint8_t* record1,
                                      const uint8_t* record2) const noexcept {
    const auto differ = [&](size_t at, size_t size) {
        return std::memcmp(record1 + at, record2 + at, size) != 0;
    };
    // The bytes BuildKey and BuildDeletedKey read: the unique id at 5 and, for a live
    // record, the deleted flag at 0 and the record number at 1.
    constexpr size_t kIdAt = 5;
    if (IsRecordOrder()) return differ(1, kRecordOrderKeySize);
    if (indexNumber_ == kDeletedIndexSlot) return record1[0] != record2[0] || differ(kIdAt, 4);
    if (differ(kIdAt, 4)) return true;
    // BuildKey makes a text key from the id alone, so a change in the words does not show here.
    if (indexNumber_ == kTextIndexSlot) return false;
    for (int i = 0; i < shape_->FieldCount; ++i) {
        const TKeyField& f = shape_->KeyFields[size_t(i)];
        // The extra byte is the has-value byte in front of the value. Auto-increment fields take
        // their value from the id, which was compared above.
        if (!f.AutoInc && differ(f.RecordOffset, size_t(f.PhysicalSize) + 1)) return true;
    }
    return false;
}

// Appends offset and size pairs for the ranges that KeySourceDiffers compares, without clearing
// the list. An index on one 4-byte field at offset 30 gives (5, 4) and (30, 5). A change to what
// BuildKey reads has to be made in both methods.
void TIndexKeyState::AppendKeySources(std::vector<std::pair<uint16_t, uint16_t>>& into) const {
    constexpr uint16_t kIdAt = 5;
    if (IsRecordOrder()) {
        into.emplace_back(uint16_t(1), uint16_t(kRecordOrderKeySize));
        return;
    }
    if (indexNumber_ == kDeletedIndexSlot) into.emplace_back(uint16_t(0), uint16_t(1));
    into.emplace_back(kIdAt, uint16_t(4));
    if (indexNumber_ == kDeletedIndexSlot || indexNumber_ == kTextIndexSlot) return;
    for (int i = 0; i < shape_->FieldCount; ++i) {
        const TKeyField& f = shape_->KeyFields[size_t(i)];
        if (!f.AutoInc) into.emplace_back(f.RecordOffset, uint16_t(f.PhysicalSize + 1));
    }
}

void TIndexKeyState::BuildDeletedKey(const uint8_t* record, uint8_t* key) const {
    // This may be called while another index is current, so the buffer needs room for the larger
    // of the two sizes.
    std::memset(key, 0, std::max<size_t>(shape_->KeySize, kDeletedKeySize));
    WriteDeletedKey(record, key);
}

void TIndexKeyState::BuildTextKey(EngineLocale locale, uint16_t fieldNumber, std::string_view word,
                                  int32_t uniqueId, uint8_t* key) {
    std::memset(key, 0, kTextKeySize);
    key[0] = 1;
    // The field number stands ahead of the word, so the words of one field lie together in the
    // index.
    EncodeWordKey(fieldNumber, key + kTextKeyFieldNumber);
    // Longer words are cut, so two words that differ only past this size get the same word bytes.
    // Shorter ones keep the zeros set above as padding.
    const size_t n = std::min(word.size(), kTextKeyWordSize);
    char* w = reinterpret_cast<char*>(key + kTextKeyWord);
    if (n != 0) std::memcpy(w, word.data(), n);  // an empty view may have no data at all
    UpperCaseLocale(locale, w, n);
    EncodeIntegerKey(uniqueId, key + kTextKeyUniqueId);
}

void OrderTextKeysByBytes(const uint8_t* keys, size_t count, std::vector<uint32_t>& order) {
    TTextKeyBatch batch;
    batch.Add(keys, count, 0);
    batch.OrderByBytes(order);
}

int TIndexKeyState::CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const {
    switch (mode_) {
        case TCompareMode::kBytes:
            return CompareBytes(key1, key2, length);
        case TCompareMode::kBytesReversed:
            return -CompareBytes(key1, key2, length);
        case TCompareMode::kText:
            // Both text modes ignore length and read whole text keys, so the two buffers must be
            // full even when only a prefix matters.
            return CompareTextKeys(key1, key2);
        case TCompareMode::kTextBytes:
            return CompareBytes(key1, key2, kTextKeySize);
        case TCompareMode::kFields:
            return CompareFields(key1, key2, length);
        case TCompareMode::kRecordNumbers:
            break;
    }
    // A prefix too short to hold a record number can only be compared as bytes.
    if (length < kRecordOrderKeySize) return CompareBytes(key1, key2, length);
    const int32_t a = LoadLE<int32_t>(key1), b = LoadLE<int32_t>(key2);
    // Compared and not subtracted, since the difference of two distant numbers could overflow.
    return (a > b) - (a < b);
}

int TIndexKeyState::CompareTextKeys(const uint8_t* key1, const uint8_t* key2) const {
    // The bytes ahead of the word decide first, then the word by locale. Words the locale holds
    // equal are ordered by the id.
    int c = CompareBytes(key1, key2, kTextKeyWord);
    if (c != 0) return c;
    c = CompareLocaleStrings(locale_, reinterpret_cast<const char*>(key1 + kTextKeyWord),
                             reinterpret_cast<const char*>(key2 + kTextKeyWord),
                             uint16_t(kTextKeyWordSize), false);
    if (c != 0) return c;
    return CompareBytes(key1 + kTextKeyUniqueId, key2 + kTextKeyUniqueId, 4);
}

int TIndexKeyState::CompareFields(const uint8_t* key1, const uint8_t* key2, size_t length) const {
    // length may end inside a field. With value sizes 4 and 10, the second a locale string, a
    // length of 8 takes 5 bytes for the first field, then the has-value byte at 5 and two
    // characters, and stops there.
    size_t pos = 0;
    for (int i = 0; i < shape_->FieldCount && pos < length; ++i) {
        const TKeyField& f = shape_->KeyFields[size_t(i)];
        int c;
        if (f.LocaleString) {
            // The has-value byte is compared on its own, so that the collator sees only
            // characters. In ascending order a field without a value comes first.
            c = (key1[pos] > key2[pos]) - (key1[pos] < key2[pos]);
            if (c == 0) {
                // The loop condition keeps pos below length, so this subtraction cannot wrap.
                const size_t n = std::min<size_t>(f.ValueSize, length - pos - 1);
                // Nothing of the value inside the prefix: equal so far. (A length of 0
                // would have the collator compare the whole strings.)
                if (n != 0) {
                    c = CompareLocaleStrings(locale_, reinterpret_cast<const char*>(key1 + pos + 1),
                                             reinterpret_cast<const char*>(key2 + pos + 1),
                                             uint16_t(n), false);
                }
                pos += n + 1;
            }
        } else {
            const size_t n = std::min<size_t>(size_t(f.ValueSize) + 1, length - pos);
            c = CompareBytes(key1 + pos, key2 + pos, n);
            pos += n;
        }
        if (c != 0) return f.Descending ? -c : c;
    }
    // What remains is the unique id. It follows the direction of the whole index, not that of
    // single fields.
    if (pos >= length) return 0;
    const int c = CompareBytes(key1 + pos, key2 + pos, length - pos);
    return shape_->Descending ? -c : c;
}

// --- Key bounds ----------------------------------------------------------------------

bool TIndexKeyState::UsesPlainBytes() const noexcept {
    // Where this holds, a key can be filled and stepped as one big-endian number, without regard
    // to its fields.
    return locale_.IsByteOrder() || indexNumber_ == kDeletedIndexSlot;
}

bool TIndexKeyState::IsLocaleStringByte(size_t position) const noexcept {
    if (locale_.IsByteOrder()) return false;
    if (indexNumber_ == kTextIndexSlot)
        return position >= kTextKeyWord && position < kTextKeyUniqueId;
    for (int i = 0; i < shape_->FieldCount; ++i) {
        const TKeyField& f = shape_->KeyFields[size_t(i)];
        // The has-value byte at Start is left out: with Start 5 and a value size of 10, positions
        // 6 to 15 belong to the string.
        if (position > f.Start && position <= size_t(f.Start) + f.ValueSize) return f.LocaleString;
    }
    return false;
}

// Low and high refer to the key bytes. In an index compared in reverse, the low key is the one
// that sorts last.
void TIndexKeyState::SetKeyLow(uint8_t* key) const noexcept {
    // FillTail leaves the bytes ahead of the word alone, so they are set here.
    if (indexNumber_ == kTextIndexSlot) std::memset(key, 0, kTextKeyWord);
    FillTail(key, 0, false);
}

void TIndexKeyState::SetKeyHigh(uint8_t* key) const noexcept {
    if (indexNumber_ == kTextIndexSlot) std::memset(key, 255, kTextKeyWord);
    FillTail(key, 0, true);
    // Under plain bytes the has-value bytes stay at 255, and nothing sorts above that.
    // FillKeyTailHigh also leaves 255 in those it fills.
    if (indexNumber_ == kTextIndexSlot || UsesPlainBytes() || IsRecordOrder()) return;
    // A has-value byte is highest at 1: a value, the highest one.
    for (int i = 0; i < shape_->FieldCount; ++i) key[shape_->KeyFields[size_t(i)].Start] = 1;
}

void TIndexKeyState::FillKeyTailLow(uint8_t* key, int prefix) const noexcept {
    FillTail(key, prefix, false);
}

void TIndexKeyState::FillKeyTailHigh(uint8_t* key, int prefix) const noexcept {
    FillTail(key, prefix, true);
}

void TIndexKeyState::FillTail(uint8_t* key, int prefix, bool high) const noexcept {
    const uint8_t byte = high ? 255 : 0;
    // In a locale's order the bytes 0 and 255 need not be the lowest and highest characters, so
    // string bytes are filled from the ends of the map.
    const uint8_t character = high ? charMap_[255] : charMap_[0];
    const size_t p = prefix < 0 ? 0 : size_t(prefix);
    if (indexNumber_ == kTextIndexSlot) {
        // The prefix counts as if the word had a has-value byte of its own before it: a
        // word prefix of n characters comes as n + 1 and keeps word bytes 3 .. n + 2.
        // Bytes 0-2 always stay.
        if (p + 2 <= kTextKeyUniqueId) {
            // For a word prefix of 2 characters the prefix is 3, so filling starts at byte 5 and
            // bytes 3 and 4 stay.
            const size_t from = std::max(kTextKeyWord, p + 2);
            std::memset(key + from, character, kTextKeyUniqueId - from);
        }
        // The id is filled whatever the prefix, even when the whole word is kept.
        std::memset(key + kTextKeyUniqueId, byte, shape_->KeySize - kTextKeyUniqueId);
        return;
    }
    if (IsRecordOrder()) return;
    if (UsesPlainBytes()) {
        if (p < shape_->KeySize) std::memset(key + p, byte, shape_->KeySize - p);
        return;
    }
    for (int i = 0; i < shape_->FieldCount; ++i) {
        const TKeyField& f = shape_->KeyFields[size_t(i)];
        const size_t start = f.Start;
        const size_t end = start + 1 + f.ValueSize;
        if (end <= p) continue;
        // With Start 5, a value size of 10 and a prefix of 8, bytes 8 to 15 are filled and the
        // has-value byte stays. With a prefix of 5, it is filled too.
        size_t from = std::max(start, p);
        if (from == start) key[from++] = byte;  // the has-value byte
        std::memset(key + from, f.LocaleString ? character : byte, end - from);
    }
    // The unique id of a non-unique index lies behind the fields and belongs to none of them, so
    // the loop has not reached it.
    if (shape_->FieldsSize < shape_->KeySize) {
        const size_t from = std::max<size_t>(shape_->FieldsSize, p);
        if (from < shape_->KeySize) std::memset(key + from, byte, shape_->KeySize - from);
    }
}

void TIndexKeyState::IncrementKey(uint8_t* key, uint16_t length) const noexcept {
    StepKey(key, length, true);
}

void TIndexKeyState::DecrementKey(uint8_t* key, uint16_t length) const noexcept {
    StepKey(key, length, false);
}

void TIndexKeyState::StepKey(uint8_t* key, uint16_t length, bool up) const noexcept {
    // Only the key's own bytes move, never a byte past it.
    const size_t n = IsRecordOrder() ? 0 : std::min<size_t>(length, shape_->KeySize);
    if (n == 0) return;
    const size_t last = n - 1;
    const uint8_t endByte = up ? 255 : 0;
    const uint8_t restartByte = up ? 0 : 255;
    if (UsesPlainBytes()) {
        // Big-endian plus or minus one.
        size_t pos = last;
        while (pos > 0 && key[pos] == endByte) key[pos--] = restartByte;
        // Going up, 01 FF FF becomes 02 00 00: the loop has reset the two last bytes, and the
        // first takes the carry.
        if (key[pos] != endByte) {
            key[pos] = uint8_t(up ? key[pos] + 1 : key[pos] - 1);
        } else {
            // Each byte was at its end, so the loop has already reset those after the first.
            // Writing them all back keeps the key at its limit instead of wrapping round.
            std::memset(key, endByte, n);
        }
        return;
    }
    // By locale: a string byte steps to the next (previous) character in the locale's
    // order and is at its end on a character equal to the highest (lowest) one.
    const auto& ranks = *ranks_;
    const uint8_t endChar = up ? charMap_[255] : charMap_[0];
    const uint8_t restartChar = up ? charMap_[0] : charMap_[255];
    const auto& stepChar = up ? nextChar_ : prevChar_;
    const auto atEnd = [&](size_t pos) {
        // Ranks are compared, not bytes, since several characters may share the highest or lowest
        // rank.
        return IsLocaleStringByte(pos) ? ranks[key[pos]] == ranks[endChar] : key[pos] == endByte;
    };
    const auto step = [&](size_t pos) {
        if (IsLocaleStringByte(pos)) {
            // The step jumps over characters equal to this one; the next byte of the map alone
            // might compare equal and leave the key where it was.
            key[pos] = stepChar[key[pos]];
        } else {
            key[pos] = uint8_t(up ? key[pos] + 1 : key[pos] - 1);
        }
    };
    const auto restart = [&](size_t pos) {
        key[pos] = IsLocaleStringByte(pos) ? restartChar : restartByte;
    };
    size_t pos = last;
    while (pos > 0 && atEnd(pos)) restart(pos--);
    if (!atEnd(pos)) {
        // In a locale order of just a A b B, "aB" steps up to "ba": the last character restarts
        // and the first moves on. A has-value byte steps like any plain byte, so 1 becomes 2 when
        // the whole value behind it was at its highest.
        step(pos);
        return;
    }
    // Nothing can move: the prefix stays at its highest (lowest).
    for (size_t i = 0; i < n; ++i) key[i] = IsLocaleStringByte(i) ? endChar : endByte;
}

// Returns 0 for a position outside the fields, which includes the unique id of a non-unique index
// and the whole of a deleted key. In a text key, the id counts as an integer.
uint8_t TIndexKeyState::GetKeyByteType(int position) const noexcept {
    if (position < 0) return 0;
    const size_t p = size_t(position);
    if (indexNumber_ == kTextIndexSlot) {
        if (p < kTextKeyWord) return ftWord;
        if (p < kTextKeyUniqueId) return ftString;
        return p < kTextKeySize ? ftInteger : 0;
    }
    for (int i = 0; i < shape_->FieldCount; ++i) {
        const TKeyField& f = shape_->KeyFields[size_t(i)];
        // Unlike in IsLocaleStringByte, the has-value byte counts as part of its field here.
        if (p >= f.Start && p <= size_t(f.Start) + f.ValueSize) return f.Type;
    }
    return 0;
}

}  // namespace ostrim
