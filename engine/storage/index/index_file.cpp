/*
 * Holds the header page of an index file in memory as a raw little-endian image and edits it in
 * place: page counters, record count and one descriptor per index slot. Slot 0 is the primary
 * index, slots from 1 up to the stored count are secondary indexes, and two fixed slots hold
 * system indexes. Changes stay in memory until WriteHeader raises the change counter and writes a
 * filtered, possibly scrambled copy; HeaderChanged compares that counter to notice writes by
 * others. Each slot has its own page cache, so code that moves a descriptor must move the cache
 * too. Temporary indexes keep their pages in a separate file with its own numbering, deleted on
 * Close.
 */
#include "index_file.h"

#include <algorithm>
#include <cstring>

#include "engine_error.h"
#include "engine_system.h"
#include "field_types.h"
#include "little_endian.h"
#include "page_scrambler.h"
#include "path_utils.h"
#include "string_utils.h"

namespace ostrim {

namespace {

// The first byte holds the length. It is cut to max, so a damaged length cannot carry the read
// past the field: a stored 200 with a max of 40 gives 40 characters.
std::string ShortStringAt(const uint8_t* p, size_t max) {
    const size_t n = std::min<size_t>(p[0], max);
    return std::string(reinterpret_cast<const char*>(p + 1), n);
}

// Fills a field of max + 1 bytes and cuts longer text. The field is zeroed before the copy, so a
// shorter name leaves no tail of the old one, and s must not be a view into the same field.
void PutShortString(uint8_t* p, std::string_view s, size_t max) {
    const size_t n = std::min(s.size(), max);
    std::memset(p, 0, max + 1);
    p[0] = static_cast<uint8_t>(n);
    std::memcpy(p + 1, s.data(), n);
}

// Folds ASCII letters only, so 'a' (97) becomes 'A' (65). Bytes from 128 up stay as they are, and
// names that use them match only byte for byte.
char FoldCase(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

// A digit or a blank cannot start a name, nor can byte 255. The parameter is unsigned because a
// plain char may be negative for high bytes and would then miss the 128 to 254 range; callers cast
// for that reason.
bool IsIdentStartChar(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Sets just the name, key size and compression of the two system slots. Other descriptor bytes
// keep what the caller left there: InitNewHeader passes a zeroed header, while VerifyHeader counts
// on the page pointers staying.
void InitSystemSlots(uint8_t* header) {
    uint8_t* deleted = header + kIdxDescriptors + kDeletedIndexSlot * kIdxDescriptorSize;
    PutShortString(deleted + kDescName, kDeletedIndexName, kMaxIndexNameLength);
    StoreLE<uint16_t>(deleted + kDescKeySize, 5);
    deleted[kDescCompression] = kCompressNone;
    uint8_t* text = header + kIdxDescriptors + kTextIndexSlot * kIdxDescriptorSize;
    PutShortString(text + kDescName, kTextIndexName, kMaxIndexNameLength);
    StoreLE<uint16_t>(text + kDescKeySize, 68);
    text[kDescCompression] = kCompressBoth;
}

}  // namespace

TIndexFile::TIndexFile(TIndexFileOwner& owner) : owner_(owner), pageStack_(*this) {
    modifiedPages_.MakeSentinel();
    const size_t limit = PageCacheLimit(owner_.IndexBufferSize());
    // The limit applies to each slot's cache by itself, not to all of them together.
    for (auto& cache : caches_) {
        cache = std::make_unique<TPageCache>();
        cache->SetCapacity(limit);
    }
}

TIndexFile::~TIndexFile() {
    try {
        Close();
    } catch (...) {
        // Closing in a destructor has no one to report to.
    }
    // This runs whether Close finished, threw or returned at once because the file was not open.
    for (int s = 0; s < kIndexSlotCount; ++s) DropSlotCache(static_cast<uint8_t>(s));
}

// Callers put no return after this call: they count on it to throw. The two names are held in
// locals so that they live until the call ends.
void TIndexFile::RaiseIndexError(uint16_t code, std::string_view index,
                                 std::string_view field) const {
    const std::string table = owner_.GetTableName();
    const std::string database = owner_.GetDatabaseName();
    RaiseEngineError(
        code,
        {.DatabaseName = database, .TableName = table, .FieldName = field, .IndexName = index});
}

// ---- open, close, create ----

void TIndexFile::Open() {
    if (IsOpen()) return;
    TFileHandler::Open();
    // The file counts as usable only once its header has been read and checked. On failure the
    // base class closes it, because this class's Close would first walk the descriptors of a
    // header that was just refused.
    try {
        ReadHeader();
        CheckVersion();
        // Slots 31 and 32 are the system indexes: a count that reaches them is damage.
        if (GetIndexCount() > kMaxSecondaryIndexes) RaiseIndexError(OSTRIM_HEADERCORRUPT);
    } catch (...) {
        TFileHandler::Close();
        throw;
    }
}

void TIndexFile::Close() {
    if (!IsOpen()) return;
    // Temporary indexes go first, while the descriptors still mark them; the file itself closes
    // last, after the caches have been cleared.
    DropTemporaryIndexes();
    ClearPageCache(true);
    ClearPageCache(false);
    TFileHandler::Close();
}

void TIndexFile::CreateFile() {
    TFileHandler::CreateFile();
    // The header is built in memory only. Marking it modified makes the next WriteHeader put it
    // into the new file.
    InitNewHeader();
    SetHeaderModified();
}

void TIndexFile::InitNewHeader() {
    LayoutChanged();
    header_.fill(0);
    header_[kIdxVersion] = kIndexFileVersion;
    // Page 0 is the header itself, so the first index page is 1 and GetPageCount gives 0 for a new
    // file. Zeroed page pointers mean that an index has no pages yet.
    StoreLE<int32_t>(&header_[kIdxNextPage], 1);
    InitSystemSlots(header_.data());
}

// ---- header ----

void TIndexFile::ScrambleImage(uint8_t* image) const {
    // Reading and writing both go through this one call, so ScrambleBlock has to undo itself when
    // it is applied twice with the same seeds.
    if (owner_.IsEncrypted()) ScrambleBlock(image, kIndexPageSize, FileContentSeeds);
}

void TIndexFile::ReadHeader() {
    // The page goes to a local image first: if the read throws, the header in memory is still the
    // old one.
    std::array<uint8_t, kIndexPageSize> image;
    {
        TFileLockGuard lock(*this);
        ReadAt(0, image.data(), kIndexPageSize, false);
    }
    ScrambleImage(image.data());
    header_ = image;
    // The modified flag is a byte of the page itself and is cleared in memory only after a write,
    // so an image from the disk can carry it set.
    header_[kIdxHeaderModified] = 0;
    LayoutChanged();
}

// Returns false, with no write, when nothing was modified and force is off. The counter goes up
// with each write, which is what lets HeaderChanged in another process see it.
bool TIndexFile::WriteHeader(bool force) {
    if (!force && !IsHeaderModified()) return false;
    // The counter only has to differ: it wraps, whatever value another process left.
    StoreLE<int32_t>(&header_[kIdxChangeCount], int32_t(uint32_t(GetChangeCount()) + 1u));
    // The buffer only grows here, so a larger size set through SetWriteBufferSize is kept.
    writeBuffer_.resize(std::max<size_t>(writeBuffer_.size(), kIndexPageSize));
    // Filtering and scrambling work on the copy. The header in memory stays readable and keeps its
    // temporary indexes.
    GetHeaderForWrite(writeBuffer_.data());
    ScrambleImage(writeBuffer_.data());
    {
        TFileLockGuard lock(*this);
        WriteAt(0, writeBuffer_.data(), kIndexPageSize);
    }
    owner_.SetWritten();
    // Cleared only after the write went through: if WriteAt throws, the header still counts as
    // modified and a later call tries again.
    header_[kIdxHeaderModified] = 0;
    return true;
}

// Temporary indexes never reach the disk. The regular indexes after one move down in the
// copy, in their order, so that an index added after a temporary one is kept.
void TIndexFile::GetHeaderForWrite(uint8_t* out) const {
    std::memcpy(out, header_.data(), kIndexPageSize);
    auto desc = [out](int slot) { return out + kIdxDescriptors + slot * kIdxDescriptorSize; };
    if (desc(0)[kDescTemporary]) std::memset(desc(0), 0, kIdxDescriptorSize);
    // The clamp keeps a damaged count from running the loop into the system slots.
    const int count = std::min<int>(out[kIdxSecondaryCount], kMaxSecondaryIndexes);
    int kept = 0;
    for (int slot = 1; slot <= count; ++slot) {
        if (desc(slot)[kDescTemporary]) continue;
        // With A in slot 1, a temporary T in slot 2 and B in slot 3, B ends as the second kept
        // index: it is copied from 3 to 2, slot 3 is zeroed below and the count becomes 2. Since
        // kept never exceeds slot, no descriptor is overwritten before it has been read.
        ++kept;
        if (kept != slot) std::memcpy(desc(kept), desc(slot), kIdxDescriptorSize);
    }
    for (int slot = kept + 1; slot <= count; ++slot) std::memset(desc(slot), 0, kIdxDescriptorSize);
    out[kIdxSecondaryCount] = static_cast<uint8_t>(kept);
}

bool TIndexFile::HeaderChanged() {
    std::array<uint8_t, kIndexPageSize> image;
    {
        TFileLockGuard lock(*this);
        ReadAt(0, image.data(), kIndexPageSize, false);
    }
    ScrambleImage(image.data());
    // The test is for equality, not for greater, because the counter wraps. The counter is read
    // from the first four bytes of the page.
    if (LoadLE<int32_t>(image.data()) == GetChangeCount()) return false;
    // The whole image is replaced, not just the parts that differ, so edits in memory that were
    // not yet written do not survive a call that returns true.
    header_ = image;
    header_[kIdxHeaderModified] = 0;
    LayoutChanged();
    return true;
}

void TIndexFile::MarkHeaderChanged() {
    // The addition is done unsigned because signed overflow is undefined in C++: 2147483647
    // becomes -2147483648. WriteHeader will add one more, which does no harm since only a
    // difference counts.
    StoreLE<int32_t>(&header_[kIdxChangeCount], int32_t(uint32_t(GetChangeCount()) + 1u));
    SetHeaderModified();
    owner_.SetWritten();
}

// Removes the contents but keeps the definitions: names, fields and flags stay in the descriptors,
// while record count, page counter and page pointers go back to their starting values.
void TIndexFile::Empty() {
    header_[kIdxVersion] = kIndexFileVersion;
    StoreLE<int32_t>(&header_[kIdxNextPage], 1);
    StoreLE<int32_t>(&header_[kIdxRecordCount], 0);
    for (int slot = 0; slot < kIndexSlotCount; ++slot) {
        uint8_t* d = MutableDescriptor(static_cast<uint8_t>(slot));
        if (d[kDescTemporary]) continue;  // their pages live in the other file
        StoreLE<int32_t>(d + kDescRootPage, 0);
        StoreLE<int32_t>(d + kDescFreeHead, 0);
        StoreLE<int32_t>(d + kDescDataRoot, 0);
    }
    SetHeaderModified();
    // The empty header reaches the file before the pages go: a crash in between leaves an
    // empty index, never a header that points past the end of the file.
    WriteHeader(true);
    {
        TFileLockGuard lock(*this);
        // The empty write behind the header page cuts the file off at that position.
        Seek(0, kIndexPageSize);
        Write(nullptr, 0);
    }
    if (owner_.ForceBufferFlush()) Flush();
    // The pages are gone from the file; cached copies of them must not come back.
    ClearPageCache(false);
}

void TIndexFile::IncRecordCount() {
    StoreLE<int32_t>(&header_[kIdxRecordCount], GetRecordCount() + 1);
    SetHeaderModified();
}

void TIndexFile::DecRecordCount() {
    StoreLE<int32_t>(&header_[kIdxRecordCount], GetRecordCount() - 1);
    SetHeaderModified();
}

void TIndexFile::SetRecordCount(int32_t n) {
    // An unchanged count does not mark the header modified, which spares a later WriteHeader.
    if (n == GetRecordCount()) return;
    StoreLE<int32_t>(&header_[kIdxRecordCount], n);
    SetHeaderModified();
}

int32_t TIndexFile::GetRecordCount() const noexcept {
    return LoadLE<int32_t>(&header_[kIdxRecordCount]);
}

int32_t TIndexFile::GetRootPageNumber(uint8_t slot) const noexcept {
    return LoadLE<int32_t>(Descriptor(slot) + kDescRootPage);
}

void TIndexFile::SetRootPage(uint8_t slot, int32_t page) {
    StoreLE<int32_t>(MutableDescriptor(slot) + kDescRootPage, page);
    SetHeaderModified();
}

int32_t TIndexFile::GetDataRootPageNumber(uint8_t slot) const noexcept {
    return LoadLE<int32_t>(Descriptor(slot) + kDescDataRoot);
}

void TIndexFile::SetDataRootPage(uint8_t slot, int32_t page) {
    StoreLE<int32_t>(MutableDescriptor(slot) + kDescDataRoot, page);
    SetHeaderModified();
}

// Tells which page the next allocation would take, without taking it: the head of the slot's free
// chain, or else the next unused number. A head of 7 gives 7; a head of 0 with next page 12 gives
// 12. The caller must advance the chain or the counter itself.
int32_t TIndexFile::GetFreePageNumber(uint8_t slot) const noexcept {
    const int32_t head = LoadLE<int32_t>(Descriptor(slot) + kDescFreeHead);
    return head != 0 ? head : GetNextPageNumber(slot);
}

// Gives the raw chain head, where 0 means that the chain is empty; GetFreePageNumber hides that
// case.
int32_t TIndexFile::GetFreePageHead(uint8_t slot) const noexcept {
    return LoadLE<int32_t>(Descriptor(slot) + kDescFreeHead);
}

void TIndexFile::SetFreePageHead(uint8_t slot, int32_t page) {
    StoreLE<int32_t>(MutableDescriptor(slot) + kDescFreeHead, page);
    SetHeaderModified();
}

int32_t TIndexFile::GetNextPageNumber(uint8_t slot) const noexcept {
    // Temporary indexes share one counter of their own, since their pages are numbered within the
    // temporary file.
    if (IsTemporaryIndex(slot)) return tempNextPage_;
    return LoadLE<int32_t>(&header_[kIdxNextPage]);
}

void TIndexFile::SetNextPageNumber(uint8_t slot, int32_t n) {
    // The temporary counter is not part of the header, so changing it leaves the header
    // unmodified.
    if (IsTemporaryIndex(slot)) {
        tempNextPage_ = n;
        return;
    }
    StoreLE<int32_t>(&header_[kIdxNextPage], n);
    SetHeaderModified();
}

// The next page number comes from the file: a damaged one below 1 counts no page.
int32_t TIndexFile::GetPageCount() const noexcept {
    const int32_t next = LoadLE<int32_t>(&header_[kIdxNextPage]);
    // Page 0 is not counted: a next page of 12 means pages 1 to 11 exist, which makes 11.
    return next < 1 ? 0 : next - 1;
}

bool TIndexFile::IsValidPagePointer(int32_t n) const noexcept {
    // Zero is valid and means no page.
    return n == 0 || (n >= 1 && n <= GetPageCount());
}

bool TIndexFile::IsValidPagePointer(uint8_t slot, int32_t n) const {
    // The page limit depends on the file the slot uses. With tempNextPage_ at 5, a temporary index
    // may point to 0 through 4, however many pages the main file has.
    if (slot < kIndexSlotCount && IsTemporaryIndex(slot)) return n >= 0 && n < tempNextPage_;
    return IsValidPagePointer(n);
}

void TIndexFile::SetInternalPrimary(bool on) {
    // The internal primary index has no definition of its own, so the old one is wiped. That also
    // sets the key size to 0, which DefinePrimaryIndex takes as leave to define a new primary.
    if (on) ClearIndexDescriptor(MutableDescriptor(0));
    if (HasInternalPrimary() != on) {
        LayoutChanged();
        header_[kIdxInternalPrimary] = on ? 1 : 0;
        SetHeaderModified();
    }
}

void TIndexFile::SetIndexCount(uint8_t n) {
    LayoutChanged();
    header_[kIdxSecondaryCount] = n;
    SetHeaderModified();
}

// ---- descriptors ----

void TIndexFile::GetIndexDescriptor(uint8_t slot, uint8_t* out) const {
    std::memcpy(out, Descriptor(slot), kIdxDescriptorSize);
}

// The caller's array must have room for kMaxIndexFields numbers; positions behind the last field
// normally hold 0.
void TIndexFile::GetIndexFieldNumbers(uint8_t slot, uint16_t* out) const {
    for (int i = 0; i < kMaxIndexFields; ++i)
        out[i] = LoadLE<uint16_t>(Descriptor(slot) + kDescFieldNumbers + 2 * i);
}

std::string TIndexFile::GetIndexName(uint8_t slot) const {
    return ShortStringAt(Descriptor(slot) + kDescName, kMaxIndexNameLength);
}

uint16_t TIndexFile::GetIndexKeySize(uint8_t slot) const noexcept {
    return LoadLE<uint16_t>(Descriptor(slot) + kDescKeySize);
}

bool TIndexFile::IsTemporaryIndex(uint8_t slot) const noexcept {
    // The slot test comes first, so the system slots are never taken as temporary, whatever that
    // byte holds.
    return slot <= kMaxSecondaryIndexes && Descriptor(slot)[kDescTemporary] != 0;
}

// Gives the slot a fresh definition and sets its root page to 0, which detaches any tree it had.
// The system name is restored after the encoding, because the encoding overwrites it.
void TIndexFile::SetIndexDescriptor(uint8_t slot, const TIndexDefinition& def) {
    EncodeIndexDescriptor(def, MutableDescriptor(slot));
    KeepSystemSlotName(slot);
    SetHeaderModified();
}

void TIndexFile::KeepSystemSlotName(uint8_t slot) noexcept {
    // The two system slots are known by their names whatever definition was written over
    // them: a request's full-text definition mostly comes with none.
    if (slot == kDeletedIndexSlot)
        PutShortString(MutableDescriptor(slot) + kDescName, kDeletedIndexName, kMaxIndexNameLength);
    else if (slot == kTextIndexSlot)
        PutShortString(MutableDescriptor(slot) + kDescName, kTextIndexName, kMaxIndexNameLength);
}

// The descriptor starts without a tree, so the root page is 0. The free chain head and data root
// are not set by name here; DefinePrimaryIndex and AddSecondaryIndex take care of them.
void TIndexFile::EncodeIndexDescriptor(const TIndexDefinition& def, uint8_t* d) noexcept {
    PutShortString(d + kDescName, def.Name, kMaxIndexNameLength);
    StoreLE<uint16_t>(d + kDescKeySize, def.KeySize);
    d[kDescDescending] = def.Descending;
    d[kDescCaseInsensitive] = def.CaseInsensitive;
    d[kDescUnique] = def.Unique;
    d[kDescNoKeyCounts] = def.NoKeyCounts;
    // An unknown compression value is stored as none, so the descriptor holds only values up to
    // kCompressBoth.
    d[kDescCompression] = def.Compression <= kCompressBoth ? def.Compression : kCompressNone;
    d[kDescFieldCount] = std::min<uint8_t>(def.FieldCount, kMaxIndexFields);
    for (int i = 0; i < kMaxIndexFields; ++i) {
        d[kDescFieldDescending + i] = def.FieldDescending[i];
        StoreLE<uint16_t>(d + kDescFieldNumbers + 2 * i, def.FieldNumbers[i]);
    }
    d[kDescTemporary] = def.Temporary;
    StoreLE<int32_t>(d + kDescRootPage, 0);
    d[kDescReserved] = 0;
    std::memset(d + 102, 0, kIdxDescriptorSize - 102);
}

// Reverses EncodeIndexDescriptor and applies the same limits again, since the bytes may come from
// a damaged file. Page pointers are not part of a definition, so decoding and encoding again loses
// the root page.
TIndexDefinition TIndexFile::DecodeIndexDescriptor(const uint8_t* d) {
    TIndexDefinition def;
    def.Name = ShortStringAt(d + kDescName, kMaxIndexNameLength);
    def.KeySize = LoadLE<uint16_t>(d + kDescKeySize);
    def.Descending = d[kDescDescending] != 0;
    def.CaseInsensitive = d[kDescCaseInsensitive] != 0;
    def.Unique = d[kDescUnique] != 0;
    def.NoKeyCounts = d[kDescNoKeyCounts] != 0;
    def.Compression = d[kDescCompression] <= kCompressBoth ? d[kDescCompression] : kCompressNone;
    def.FieldCount = std::min<uint8_t>(d[kDescFieldCount], kMaxIndexFields);
    for (int i = 0; i < kMaxIndexFields; ++i) {
        def.FieldDescending[size_t(i)] = d[kDescFieldDescending + i];
        def.FieldNumbers[size_t(i)] = LoadLE<uint16_t>(d + kDescFieldNumbers + 2 * i);
    }
    def.Temporary = d[kDescTemporary] != 0;
    return def;
}

// The modified flag is left alone, so taking over a counter does not by itself cause a header
// write.
void TIndexFile::SetRemoteChangeCount(int32_t changeCount) noexcept {
    StoreLE<int32_t>(&header_[kIdxChangeCount], changeCount);
}

void TIndexFile::SetRemoteDescriptors(uint8_t secondaryCount, bool internalPrimary,
                                      std::span<const uint8_t> descriptors) {
    // The block must cover exactly all slots. The check comes before the first copy, so a refused
    // block leaves the header as it was.
    if (descriptors.size() != size_t(kIndexSlotCount) * kIdxDescriptorSize ||
        secondaryCount > kMaxSecondaryIndexes)
        RaiseIndexError(OSTRIM_HEADERCORRUPT);
    // One copy fills all slots, which relies on the descriptors lying one after another from slot
    // 0.
    std::memcpy(MutableDescriptor(0), descriptors.data(), descriptors.size());
    header_[kIdxSecondaryCount] = secondaryCount;
    header_[kIdxInternalPrimary] = internalPrimary ? 1 : 0;
}

// Unlike SetIndexDescriptor, this leaves key size, flags and page pointers alone, so the index
// keeps its tree. It fits a rename or new field numbers, not a change of the key's layout.
void TIndexFile::SetIndexNameAndFields(uint8_t slot, const TIndexDefinition& def) {
    uint8_t* d = MutableDescriptor(slot);
    PutShortString(d + kDescName, def.Name, kMaxIndexNameLength);
    for (int i = 0; i < kMaxIndexFields; ++i)
        StoreLE<uint16_t>(d + kDescFieldNumbers + 2 * i, def.FieldNumbers[i]);
    KeepSystemSlotName(slot);
    SetHeaderModified();
}

void TIndexFile::ClearIndexDescriptor(uint8_t* d) noexcept {
    std::memset(d + kDescName, 0, kMaxIndexNameLength + 1);
    // Clears one run of bytes, which relies on the root page lying behind the key size and on
    // everything between them belonging to the definition. Callers that need the root must save it
    // first.
    std::memset(d + kDescKeySize, 0, kDescRootPage + 4 - kDescKeySize);  // key size .. root
    d[kDescReserved] = 0;
    d[kDescNoKeyCounts] = 0;
    d[kDescTemporary] = 0;
    std::memset(d + 102, 0, kIdxDescriptorSize - 102);
}

// Refuses blob fields only. A field number the owner does not know passes here and is caught by
// CheckHeader. The loop limit keeps an oversized field count from reading past the arrays.
void TIndexFile::CheckDefinitionFields(const TIndexDefinition& def, std::string_view index) const {
    for (int i = 0; i < std::min<int>(def.FieldCount, kMaxIndexFields); ++i) {
        TIndexFieldInfo field;
        if (owner_.FindField(def.FieldNumbers[i], field) && field.DataType == ftBlob)
            RaiseIndexError(OSTRIM_SEARCHCOLREQD, index, field.Name);
    }
}

void TIndexFile::DefinePrimaryIndex(const TIndexDefinition& def) {
    // A key size other than 0 means that a primary index is already defined; it must be deleted
    // before another can take its place.
    if (GetIndexKeySize(0) != 0) RaiseIndexError(OSTRIM_PRIMARYKEYREDEFINE, "Primary");
    if (def.FieldCount > kMaxIndexFields) RaiseIndexError(OSTRIM_INDEXLIMIT, "Primary");
    // A definition without fields asks for the internal primary index.
    if (def.FieldCount == 0) {
        SetInternalPrimary(true);
        return;
    }
    CheckDefinitionFields(def, "Primary");
    SetInternalPrimary(false);
    // Whatever the caller asked for, the primary has no name, is unique and is not temporary.
    // CheckHeader refuses a slot 0 that has a name or, unless internal, is not unique.
    TIndexDefinition primary = def;
    primary.Name.clear();
    primary.Unique = true;
    primary.Temporary = false;
    // Both values are saved and put back around the new definition, so the pages the slot already
    // owns stay reachable.
    const int32_t freeHead = LoadLE<int32_t>(Descriptor(0) + kDescFreeHead);
    const int32_t dataRoot = LoadLE<int32_t>(Descriptor(0) + kDescDataRoot);
    SetIndexDescriptor(0, primary);
    StoreLE<int32_t>(MutableDescriptor(0) + kDescFreeHead, freeHead);
    StoreLE<int32_t>(MutableDescriptor(0) + kDescDataRoot, dataRoot);
}

void TIndexFile::AddSecondaryIndex(const TIndexDefinition& def) {
    // The checks on the definition all run before anything is changed, so a refused one leaves the
    // header and caches untouched.
    const int count = GetIndexCount();
    if (count >= kMaxSecondaryIndexes || def.FieldCount > kMaxIndexFields)
        RaiseIndexError(OSTRIM_INDEXLIMIT, def.Name);
    if (def.Name.empty()) RaiseIndexError(OSTRIM_INDEXNAMEREQUIRED);
    if (!IsIdentStartChar(static_cast<uint8_t>(def.Name[0])))
        RaiseIndexError(OSTRIM_INVALIDINDEXNAME, def.Name);
    // Names are compared without outer blanks and without ASCII case, so "ByName" and "BYNAME "
    // clash.
    for (int slot = 1; slot <= count; ++slot)
        if (SameText(TrimBlanks(GetIndexName(static_cast<uint8_t>(slot))), TrimBlanks(def.Name)))
            RaiseIndexError(OSTRIM_INDEXEXISTS, def.Name);
    CheckDefinitionFields(def, def.Name);
    // The first temporary index creates the file and later ones share it, each drawing page
    // numbers from tempNextPage_.
    if (def.Temporary && !tempFile_) {
        auto file = std::make_unique<TFileHandler>();
        file->SetFileName(MakeUniqueTempFileName(owner_.TempFilesDirectory(), ".IDX"));
        file->SetExclusive(true);
        try {
            file->CreateFile();
        } catch (const EOSTRIMEngineError&) {
            // The name was made on disk to reserve it; without the file it is litter.
            OSFileLayer().Unlink(file->FileName().c_str());
            throw;
        }
        // Ownership passes to the member only after the file was created, so a set tempFile_ means
        // that the file was really made.
        tempFile_ = std::move(file);
        tempNextPage_ = 1;
    }
    const uint8_t slot = static_cast<uint8_t>(count + 1);
    // A removed index of the same file left its freed pages on the slot's chain, perhaps
    // not yet written: dropping them from the cache would lose their free marks, and the
    // chain would run into pages that read as live. Pages of the temporary file must go.
    const bool keepCache = !def.Temporary && !IsTemporaryIndex(slot);
    // From here on the slot's old descriptor is overwritten; its temporary mark had to be read
    // before this point.
    SetIndexCount(slot);
    SetIndexDescriptor(slot, def);
    // A temporary index numbers its pages in its own file: a free chain the slot kept from
    // a removed index belongs to this file and cannot serve it.
    if (def.Temporary) {
        StoreLE<int32_t>(MutableDescriptor(slot) + kDescFreeHead, 0);
        StoreLE<int32_t>(MutableDescriptor(slot) + kDescDataRoot, 0);
    }
    if (!keepCache) DropSlotCache(slot);
    SetHeaderModified();
}

// Moves one cache and shifts those between by one place. From 2 to 4, cache 2 goes to 4, 3 to 2
// and 4 to 3; from 4 to 2, cache 4 goes to 2, 2 to 3 and 3 to 4. The order must match what the
// caller does with the descriptors.
void TIndexFile::MoveSlotCache(uint8_t from, uint8_t to) {
    if (from == to) return;
    auto first = caches_.begin();
    if (from < to)
        std::rotate(first + from, first + from + 1, first + to + 1);
    else
        std::rotate(first + to, first + from, first + from + 1);
    // Each page remembers its slot, so the pages of all shifted caches must be renumbered, not
    // only those of the one that was moved.
    const uint8_t lo = std::min(from, to), hi = std::max(from, to);
    for (uint8_t slot = lo; slot <= hi; ++slot)
        caches_[slot]->ForEach([slot](TPage& page) { page.SetIndexSlot(slot); });
}

// Deleting slot 0 falls back to the internal primary. For other slots the descriptor moves only
// when remove is set; otherwise the header is just marked modified. No pages are freed here.
void TIndexFile::DeleteIndex(uint8_t slot, bool remove) {
    if (slot == 0) {
        SetInternalPrimary(true);
        return;
    }
    const int count = GetIndexCount();
    if (remove && slot <= count) {
        // The removed descriptor is parked behind the last live one instead of being erased, so
        // its free chain stays for the next index added there. Deleting 2 of 4 moves 3 to 2 and 4
        // to 3, puts the old 2 into slot 4 and leaves a count of 3.
        uint8_t removed[kIdxDescriptorSize];
        std::memcpy(removed, Descriptor(slot), kIdxDescriptorSize);
        for (int i = slot; i < count; ++i)
            std::memcpy(MutableDescriptor(static_cast<uint8_t>(i)),
                        Descriptor(static_cast<uint8_t>(i + 1)), kIdxDescriptorSize);
        std::memcpy(MutableDescriptor(static_cast<uint8_t>(count)), removed, kIdxDescriptorSize);
        MoveSlotCache(slot, static_cast<uint8_t>(count));
        header_[kIdxSecondaryCount] = static_cast<uint8_t>(count - 1);
    }
    SetHeaderModified();
}

// The regular indexes after a temporary one move down in their order, as on disk, with
// their cached pages.
void TIndexFile::DropTemporaryIndexes() {
    ClearPageCache(true);
    if (Descriptor(0)[kDescTemporary]) std::memset(MutableDescriptor(0), 0, kIdxDescriptorSize);
    const int count = std::min<int>(GetIndexCount(), kMaxSecondaryIndexes);
    int kept = 0;
    bool dropped = false;
    for (int slot = 1; slot <= count; ++slot) {
        if (Descriptor(static_cast<uint8_t>(slot))[kDescTemporary]) {
            dropped = true;
            continue;
        }
        ++kept;
        // With regular A, temporary T and regular B in slots 1 to 3, B and its cache move to slot
        // 2. The rotation carries T's cache to slot 3, whose descriptor is zeroed below.
        if (kept != slot) {
            std::memcpy(MutableDescriptor(static_cast<uint8_t>(kept)),
                        Descriptor(static_cast<uint8_t>(slot)), kIdxDescriptorSize);
            MoveSlotCache(static_cast<uint8_t>(slot), static_cast<uint8_t>(kept));
        }
    }
    for (int slot = kept + 1; slot <= count; ++slot)
        std::memset(MutableDescriptor(static_cast<uint8_t>(slot)), 0, kIdxDescriptorSize);
    // The header is not marked modified: GetHeaderForWrite already leaves temporary indexes out,
    // so the disk has nothing to gain from another write.
    if (dropped) header_[kIdxSecondaryCount] = static_cast<uint8_t>(kept);
    if (tempFile_) {
        if (tempFile_->IsOpen()) tempFile_->Close();
        tempFile_->Delete();
        tempFile_.reset();
    }
    // A later temporary index gets a new file, whose numbering starts again at 1.
    tempNextPage_ = 1;
}

// Ignores ASCII case but not blanks, unlike the check in AddSecondaryIndex, so callers should pass
// a trimmed name. The system slots are not searched.
bool TIndexFile::IndexNameExists(std::string_view name) const {
    if (SameText(GetIndexName(0), name)) return true;
    for (int slot = 1; slot <= std::min<int>(GetIndexCount(), kMaxSecondaryIndexes); ++slot)
        if (SameText(GetIndexName(static_cast<uint8_t>(slot)), name)) return true;
    return false;
}

namespace {

void SizeInPages(std::vector<uint8_t>& buffer, size_t bytes) {
    if (bytes == 0) {
        // Swapping with a new vector gives the memory back; clear or resize(0) would keep the
        // capacity.
        std::vector<uint8_t>().swap(buffer);
        return;
    }
    // Rounds up to whole pages: one byte asks for one page, and one byte more than a page asks for
    // two.
    buffer.resize((bytes + kIndexPageSize - 1) / kIndexPageSize * kIndexPageSize);
}

}  // namespace

void TIndexFile::SetReadBufferSize(size_t bytes) {
    SizeInPages(readBuffer_, bytes);
}

void TIndexFile::SetWriteBufferSize(size_t bytes) {
    // A size of 0 is allowed, because WriteHeader grows the buffer to one page when it needs it.
    SizeInPages(writeBuffer_, bytes);
}

// ---- locks ----

bool TIndexFile::LockWrite() {
    // The range is the same for every caller, so two processes cannot both hold the write lock. A
    // refused lock is tried again as the owner's retry settings say.
    return RetryFileLock(owner_.FileLockRetry(),
                         [&] { return LockBytes(true, kIdxWriteLockOffset, kIdxWriteLockLength); });
}

bool TIndexFile::UnlockWrite() {
    return LockBytes(false, kIdxWriteLockOffset, kIdxWriteLockLength);
}

// Each reader locks a single byte at a random place below the base, so several can hold a read
// lock at once. If two pick the same byte, the later one tries another. The slot is set only on
// success and must be kept for UnlockRead.
bool TIndexFile::LockRead(uint16_t& slot) {
    return RetryFileLock(owner_.FileLockRetry(), [&] {
        // A new slot for every try; 0 is taken as 1.
        const uint16_t s = std::max<uint16_t>(1, RandomLockSlot());
        if (!LockBytes(true, kIdxReadLockBase - s, 1)) return false;
        slot = s;
        return true;
    });
}

// The offset is worked out from the slot, so it must be the one LockRead returned.
bool TIndexFile::UnlockRead(uint16_t slot) {
    return LockBytes(false, kIdxReadLockBase - slot, 1);
}

// ---- checks ----

void TIndexFile::CheckVersion() const {
    // The version must match exactly, so a file with a higher number is refused as well as one
    // with a lower number.
    if (header_[kIdxVersion] != kIndexFileVersion) RaiseIndexError(OSTRIM_OLDVERSION);
}

// Raises at the first rule broken and changes nothing; VerifyHeader is the counterpart that
// reports each problem and can repair. The count is checked early because the loops below use it
// as their limit.
void TIndexFile::CheckHeader() const {
    CheckVersion();
    const int count = GetIndexCount();
    if (count > kMaxSecondaryIndexes) RaiseIndexError(OSTRIM_HEADERCORRUPT);
    auto fail = [this] { RaiseIndexError(OSTRIM_HEADERCORRUPT); };
    // Page 0 is the header: the next new page is 1 at the least.
    if (LoadLE<int32_t>(&header_[kIdxNextPage]) < 1) fail();
    // The slot is passed along so that a temporary index is measured against its own file.
    auto checkPointers = [&](uint8_t slot) {
        const uint8_t* d = Descriptor(slot);
        if (!IsValidPagePointer(slot, LoadLE<int32_t>(d + kDescRootPage)) ||
            !IsValidPagePointer(slot, LoadLE<int32_t>(d + kDescFreeHead)) ||
            !IsValidPagePointer(slot, LoadLE<int32_t>(d + kDescDataRoot)))
            fail();
    };
    for (int s = 0; s <= count; ++s) {
        const uint8_t slot = static_cast<uint8_t>(s);
        const uint8_t* d = Descriptor(slot);
        const bool internal = slot == 0 && HasInternalPrimary();
        if (slot == 0) {
            if (!GetIndexName(0).empty() || (!internal && !d[kDescUnique])) fail();
        } else {
            const std::string stored = GetIndexName(slot);
            const std::string_view name = TrimBlanks(stored);
            if (name.empty() || !IsIdentStartChar(static_cast<uint8_t>(FoldCase(name[0])))) fail();
            for (int other = 1; other <= count; ++other) {
                if (other == s) continue;
                if (SameText(TrimBlanks(GetIndexName(static_cast<uint8_t>(other))), name)) fail();
            }
        }
        if (d[kDescFieldCount] > kMaxIndexFields) fail();
        uint32_t keyBytes = 0;
        // Field numbers must be packed at the front: 3, 7, 0, 0 passes, while 3, 0, 7 fails at the
        // 7.
        bool ended = false;
        for (int i = 0; i < kMaxIndexFields; ++i) {
            const uint16_t number = LoadLE<uint16_t>(d + kDescFieldNumbers + 2 * i);
            if (number == 0) {
                ended = true;
                continue;
            }
            if (ended) fail();
            TIndexFieldInfo field;
            if (!owner_.FindField(number, field)) {
                // For the internal primary an unknown field number only ends the list, but any
                // number other than 0 after it still fails.
                if (internal) {
                    ended = true;
                    continue;
                }
                fail();
            }
            if (field.DataType == ftBlob) fail();
            // Each field takes one byte beyond its key size, so fields of 4 and 20 bytes make 5 +
            // 21 = 26. The sum is 32 bits wide so that it cannot wrap before the test below.
            keyBytes += field.KeySize + 1u;
        }
        if (keyBytes > kMaxKeyFieldBytes || (keyBytes == 0 && !internal)) fail();
        checkPointers(slot);
    }
    const uint8_t* text = Descriptor(kTextIndexSlot);
    if (text[kDescFieldCount] > kMaxIndexFields) fail();
    bool ended = false;
    for (int i = 0; i < kMaxIndexFields; ++i) {
        const uint16_t number = LoadLE<uint16_t>(text + kDescFieldNumbers + 2 * i);
        if (number == 0) {
            ended = true;
            continue;
        }
        if (ended) fail();
        TIndexFieldInfo field;
        if (!owner_.FindField(number, field)) fail();
        // The full-text index takes strings and memos only, so the blob ban that holds for other
        // indexes does not apply to memos here.
        if (field.DataType != ftString && !(field.DataType == ftBlob && field.SubType == fstMemo))
            fail();
    }
    checkPointers(kTextIndexSlot);
}

// Returns whether the header was found sound, so the result is false even when every reported
// fault was then repaired. With verifyOnly the messages leave out the repair text.
bool TIndexFile::VerifyHeader(const std::function<void(const std::string&)>& log, bool verifyOnly) {
    bool sound = true;
    auto report = [&](const std::string& text, const char* fix) {
        sound = false;
        log(verifyOnly ? text : text + fix);
    };
    const int count = std::min<int>(GetIndexCount(), kMaxSecondaryIndexes);
    // Walks the field numbers of one slot and hands back the key bytes, the number of good fields
    // and whether there was one at all. Repair closes gaps: 3, 99, 7 with 99 unknown becomes 3, 7,
    // 0 and gives two fields. With verifyOnly a bad number is only skipped.
    auto examineFields = [&](uint8_t slot, bool allowMissingAsEnd, uint32_t& keyBytes, int& fields,
                             bool& anyValid) {
        uint8_t* d = MutableDescriptor(slot);
        keyBytes = 0;
        fields = 0;
        anyValid = false;
        const std::string name = GetIndexName(slot);
        int i = 0;
        while (i < kMaxIndexFields) {
            const uint16_t number = LoadLE<uint16_t>(d + kDescFieldNumbers + 2 * i);
            bool bad = false;
            // A zero ends the list only if nothing but zeros follows; a zero with a number behind
            // it is a gap and counts as bad.
            if (number == 0) {
                for (int j = i + 1; j < kMaxIndexFields; ++j)
                    if (LoadLE<uint16_t>(d + kDescFieldNumbers + 2 * j) != 0) bad = true;
                if (!bad) break;
            }
            TIndexFieldInfo field;
            if (!bad && !owner_.FindField(number, field)) {
                if (allowMissingAsEnd) break;
                bad = true;
            }
            if (bad) {
                report("Invalid field number " + std::to_string(number) + " in index " + name,
                       ", error fixed and field removed from index");
                if (!verifyOnly) {
                    for (int j = i; j + 1 < kMaxIndexFields; ++j)
                        StoreLE<uint16_t>(d + kDescFieldNumbers + 2 * j,
                                          LoadLE<uint16_t>(d + kDescFieldNumbers + 2 * (j + 1)));
                    // Each removal brings a zero in at the end, so repeating the same position
                    // must reach an all-zero tail and stop.
                    StoreLE<uint16_t>(d + kDescFieldNumbers + 2 * (kMaxIndexFields - 1), 0);
                    continue;  // the same position again
                }
                ++i;
                continue;
            }
            anyValid = true;
            keyBytes += field.KeySize + 1u;
            ++fields;
            ++i;
        }
    };
    auto examinePointers = [&](uint8_t slot) {
        const uint8_t* d = Descriptor(slot);
        const std::string name = GetIndexName(slot);
        if (!IsValidPagePointer(slot, LoadLE<int32_t>(d + kDescRootPage)))
            report("Invalid root page pointer for index " + name, ", error fixed");
        if (!IsValidPagePointer(slot, LoadLE<int32_t>(d + kDescFreeHead)))
            report("Invalid free page pointer for index " + name, ", error fixed");
        if (!IsValidPagePointer(slot, LoadLE<int32_t>(d + kDescDataRoot)))
            report("Invalid data root page pointer for index " + name, ", error fixed");
    };
    // Compares the stored count with the number of good fields, so examineFields has to run first
    // for the slot.
    auto examineFieldCount = [&](uint8_t slot, int fields) {
        uint8_t* d = MutableDescriptor(slot);
        if (d[kDescFieldCount] != fields) {
            report("Invalid key field count of " + std::to_string(d[kDescFieldCount]) +
                       " for index " + GetIndexName(slot),
                   ", error fixed");
            if (!verifyOnly) d[kDescFieldCount] = static_cast<uint8_t>(fields);
        }
    };

    for (int s = 0; s <= count; ++s) {
        const uint8_t slot = static_cast<uint8_t>(s);
        uint8_t* d = MutableDescriptor(slot);
        // Marks left from an earlier run are cleared first, since the removal pass below deletes
        // whatever is marked.
        d[kDescRepairMark] = 0;
        if (slot > 0) {
            const std::string name = GetIndexName(slot);
            const std::string_view trimmed = TrimBlanks(name);
            // An underscore in front makes a valid start, so "1st" becomes "_1st"; a name already
            // at full length loses its last character.
            auto prefix = [&] {
                if (!verifyOnly)
                    PutShortString(d + kDescName, ("_" + name).substr(0, kMaxIndexNameLength),
                                   kMaxIndexNameLength);
            };
            if (trimmed.empty() || !IsIdentStartChar(static_cast<uint8_t>(trimmed[0]))) {
                report("Invalid index name for index " + name, ", error fixed");
                prefix();
            } else {
                // Names are read afresh for each slot. Of two indexes named A, the first becomes
                // "_A" under repair, and the second then finds no clash with it and keeps its
                // name.
                for (int other = 1; other <= count; ++other) {
                    if (other == s) continue;
                    if (SameText(TrimBlanks(GetIndexName(static_cast<uint8_t>(other))), trimmed)) {
                        report("Duplicate index name for index " + name, ", error fixed");
                        prefix();
                        break;
                    }
                }
            }
        } else if (!verifyOnly && (!GetIndexName(0).empty() || !d[kDescUnique])) {
            PutShortString(d + kDescName, "", kMaxIndexNameLength);
            d[kDescUnique] = 1;
        }
        const bool internal = slot == 0 && HasInternalPrimary();
        uint32_t keyBytes = 0;
        int fields = 0;
        bool anyValid = false;
        examineFields(slot, internal, keyBytes, fields, anyValid);
        if (slot == 0) {
            // The fields found decide, not the flag: a primary with a good field cannot be
            // internal, and one without any must be.
            if (internal && anyValid) {
                report("Invalid internal primary index flag in header", ", error fixed");
                if (!verifyOnly) {
                    LayoutChanged();
                    header_[kIdxInternalPrimary] = 0;
                }
            } else if (!internal && !anyValid) {
                report("Invalid internal primary index flag in header", ", error fixed");
                if (!verifyOnly) SetInternalPrimary(true);
            }
        }
        // The flag is read again because the repair above may have changed it, and the expected
        // key size depends on it.
        const bool nowInternal = slot == 0 && HasInternalPrimary();
        const std::string name = GetIndexName(slot);
        const bool toRemove = keyBytes > kMaxKeyFieldBytes || (keyBytes == 0 && slot > 0);
        if (toRemove) {
            report("Invalid key size of " + std::to_string(keyBytes) + " for index " + name,
                   ", error fixed and index removed");
            // The index is only marked here, because deleting it now would shift the slots this
            // loop is still counting through.
            if (!verifyOnly) d[kDescRepairMark] = 1;
        }
        // The internal primary is checked too: it has no fields and no suffix, so any size
        // but 0 is left over from an index that is gone.
        if (!toRemove) {
            // Keys that need not be unique carry a suffix. With 26 field bytes, a unique index
            // must store 26 and any other 26 plus kKeySuffixSize.
            const uint32_t expected =
                keyBytes + (d[kDescUnique] || nowInternal ? 0 : kKeySuffixSize);
            const uint16_t stored = LoadLE<uint16_t>(d + kDescKeySize);
            if (stored != expected) {
                report("Invalid key size of " + std::to_string(stored) + " for index " + name,
                       ", error fixed");
                if (!verifyOnly)
                    StoreLE<uint16_t>(d + kDescKeySize, static_cast<uint16_t>(expected));
            }
        }
        examineFieldCount(slot, fields);
        examinePointers(slot);
    }
    {
        uint32_t keyBytes = 0;
        int fields = 0;
        bool anyValid = false;
        examineFields(kTextIndexSlot, false, keyBytes, fields, anyValid);
        examineFieldCount(kTextIndexSlot, fields);
        examinePointers(kTextIndexSlot);
    }
    if (!verifyOnly) {
        // Runs from the top down because a deletion shifts only the slots above it. With 2 and 4
        // marked, 4 goes first and 2 still names the right index; a marked slot 0 turns into the
        // internal primary.
        for (int s = count; s >= 0; --s) {
            const uint8_t slot = static_cast<uint8_t>(s);
            if (Descriptor(slot)[kDescRepairMark]) DeleteIndex(slot, true);
        }
        uint8_t* deleted = MutableDescriptor(kDeletedIndexSlot);
        // The descriptor is written anew, its pages stay: a sound "Sys Deleted" must not
        // lose its keys to the rewrite.
        const int32_t root = LoadLE<int32_t>(deleted + kDescRootPage);
        ClearIndexDescriptor(deleted);
        StoreLE<int32_t>(deleted + kDescRootPage, root);
        uint8_t* text = MutableDescriptor(kTextIndexSlot);
        PutShortString(text + kDescName, "", kMaxIndexNameLength);
        // "Sys Text"'s pages are laid out in its compression: a table made with another one
        // keeps it, or every one of its keys would be read wrong.
        const uint8_t textCompression = text[kDescCompression];
        // Must come after the clearing above and before the compression is put back, since it
        // writes the names, key sizes and default compression of both slots.
        InitSystemSlots(header_.data());
        // A stored value beyond the known range is not restored, so the default from
        // InitSystemSlots stands.
        if (textCompression <= kCompressBoth) text[kDescCompression] = textCompression;
        header_[kIdxVersion] = kIndexFileVersion;
        // The repairs are in memory only until the next WriteHeader.
        SetHeaderModified();
    }
    return sound;
}

}  // namespace ostrim
