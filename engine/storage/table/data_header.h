// The data file's 127-byte header: the table's counters and settings, exactly as stored
// at offset 0 of the file, with little-endian accessors for each member.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine_error.h"
#include "engine_locale.h"
#include "engine_version.h"
#include "field_descriptor.h"
#include "little_endian.h"

namespace ostrim {

inline constexpr size_t kDataHeaderSize = 127;
inline constexpr uint8_t kTableFileVersion = 5;
inline constexpr int kMaxTableFields = 1024;
inline constexpr int kMaxBlobFields = 128;
inline constexpr uint32_t kMaxRecordSize = 65535;
inline constexpr int32_t kMaxRecordCount = 200000000;
inline constexpr int64_t kMaxTableFileSize = 4000000000;
inline constexpr uint32_t kDefaultBlobBlockSize = 512;
// Below this a BLOB block has no useful room after its 18-byte header.
inline constexpr uint32_t kMinBlobBlockSize = 64;
inline constexpr int kMaxTableDescriptionLength = 50;
inline constexpr int kPasswordSlotChars = 15;

// Offsets of the members inside the 127 bytes.
namespace dh {
inline constexpr size_t ChangeCount = 0;
inline constexpr size_t BlobBlockSize = 4;
inline constexpr size_t Version = 8;
inline constexpr size_t FreeRecordHead = 9;
inline constexpr size_t NextRecordNumber = 13;
inline constexpr size_t LastUniqueId = 17;
inline constexpr size_t RecordSize = 21;
inline constexpr size_t FieldCount = 23;
inline constexpr size_t BlobFieldCount = 25;
inline constexpr size_t LastUpdated = 27;
inline constexpr size_t Description = 35;
inline constexpr size_t Encrypted = 86;
inline constexpr size_t Password = 87;
inline constexpr size_t LanguageId = 103;
inline constexpr size_t SortId = 105;
inline constexpr size_t UserMajorVersion = 107;
inline constexpr size_t UserMinorVersion = 109;
inline constexpr size_t HeaderModified = 111;
inline constexpr size_t LastBlobId = 112;
inline constexpr size_t EngineVersion = 116;
}  // namespace dh

// The modified byte as a header stored at the start of a write pass holds it: the pass
// rewrites records, index pages and BLOB blocks in place and ends by writing the header
// again with the byte as usual (0 or 1). A header found with it was written by a pass that
// never ended, so the indexes may not match the records.
inline constexpr uint8_t kWritePassUnderway = 2;

// The stored password slot as opaque bytes (count byte and 15 characters), so that a
// restructure can carry a table's password over without ever knowing it.
using TPasswordSlot = std::array<uint8_t, kPasswordSlotChars + 1>;

class DataHeader {
  public:
    DataHeader() noexcept { bytes_.fill(0); }
    static DataHeader FromBytes(const uint8_t* p) noexcept;

    uint8_t* Data() noexcept { return bytes_.data(); }
    const uint8_t* Data() const noexcept { return bytes_.data(); }

    int32_t ChangeCount() const noexcept { return Get<int32_t>(dh::ChangeCount); }
    void SetChangeCount(int32_t v) noexcept { Set(dh::ChangeCount, v); }
    uint32_t BlobBlockSize() const noexcept { return Get<uint32_t>(dh::BlobBlockSize); }
    void SetBlobBlockSize(uint32_t v) noexcept { Set(dh::BlobBlockSize, v); }
    // The block size in force: a stored 0 means 512.
    uint32_t EffectiveBlobBlockSize() const noexcept {
        const uint32_t s = BlobBlockSize();
        return s == 0 ? kDefaultBlobBlockSize : s;
    }
    uint8_t Version() const noexcept { return bytes_[dh::Version]; }
    void SetVersion(uint8_t v) noexcept { bytes_[dh::Version] = v; }
    int32_t FreeRecordHead() const noexcept { return Get<int32_t>(dh::FreeRecordHead); }
    void SetFreeRecordHead(int32_t v) noexcept { Set(dh::FreeRecordHead, v); }
    int32_t NextRecordNumber() const noexcept { return Get<int32_t>(dh::NextRecordNumber); }
    void SetNextRecordNumber(int32_t v) noexcept { Set(dh::NextRecordNumber, v); }
    int32_t LastUniqueId() const noexcept { return Get<int32_t>(dh::LastUniqueId); }
    void SetLastUniqueId(int32_t v) noexcept { Set(dh::LastUniqueId, v); }
    uint16_t RecordSize() const noexcept { return Get<uint16_t>(dh::RecordSize); }
    void SetRecordSize(uint16_t v) noexcept { Set(dh::RecordSize, v); }
    uint16_t FieldCount() const noexcept { return Get<uint16_t>(dh::FieldCount); }
    void SetFieldCount(uint16_t v) noexcept { Set(dh::FieldCount, v); }
    uint16_t BlobFieldCount() const noexcept { return Get<uint16_t>(dh::BlobFieldCount); }
    void SetBlobFieldCount(uint16_t v) noexcept { Set(dh::BlobFieldCount, v); }
    double LastUpdated() const noexcept { return Get<double>(dh::LastUpdated); }
    void SetLastUpdated(double v) noexcept { Set(dh::LastUpdated, v); }
    bool Encrypted() const noexcept { return bytes_[dh::Encrypted] != 0; }
    void SetEncrypted(bool v) noexcept { bytes_[dh::Encrypted] = v ? 1 : 0; }
    uint16_t LanguageId() const noexcept { return Get<uint16_t>(dh::LanguageId); }
    uint16_t SortId() const noexcept { return Get<uint16_t>(dh::SortId); }
    EngineLocale Locale() const noexcept { return {LanguageId(), SortId()}; }
    void SetLocale(EngineLocale l) noexcept {
        Set(dh::LanguageId, l.LanguageId);
        Set(dh::SortId, l.SortId);
    }
    uint16_t UserMajorVersion() const noexcept { return Get<uint16_t>(dh::UserMajorVersion); }
    void SetUserMajorVersion(uint16_t v) noexcept { Set(dh::UserMajorVersion, v); }
    uint16_t UserMinorVersion() const noexcept { return Get<uint16_t>(dh::UserMinorVersion); }
    void SetUserMinorVersion(uint16_t v) noexcept { Set(dh::UserMinorVersion, v); }
    bool HeaderModified() const noexcept { return bytes_[dh::HeaderModified] != 0; }
    // The byte as it stands, for the write-pass mark (kWritePassUnderway).
    uint8_t ModifiedByte() const noexcept { return bytes_[dh::HeaderModified]; }
    void SetModifiedByte(uint8_t v) noexcept { bytes_[dh::HeaderModified] = v; }
    void SetHeaderModified(bool v) noexcept { bytes_[dh::HeaderModified] = v ? 1 : 0; }
    int32_t LastBlobId() const noexcept { return Get<int32_t>(dh::LastBlobId); }
    void SetLastBlobId(int32_t v) noexcept { Set(dh::LastBlobId, v); }
    int64_t EngineVersion() const noexcept { return Get<int64_t>(dh::EngineVersion); }
    void SetEngineVersion(int64_t v) noexcept { Set(dh::EngineVersion, v); }

    // The description in plain text; stored scrambled when the table is encrypted, so
    // set the encrypted flag first.
    std::string Description() const;
    void SetDescription(std::string_view text) noexcept;

    // The table password is never stored, scrambled or not: an encrypted table keeps a
    // salted verifier of it in the password slot, a table without encryption an empty
    // slot. An empty password leaves the slot empty.
    void SetPassword(std::string_view password);
    // Whether the password is the table's. An empty slot matches only the empty
    // password; a slot that holds no verifier (a damaged header) matches nothing.
    bool PasswordMatches(std::string_view password) const noexcept;
    bool HasPassword() const noexcept { return bytes_[dh::Password] != 0; }
    TPasswordSlot PasswordSlot() const noexcept;
    // Copies a slot taken from another header; ignored unless the table is encrypted.
    void SetPasswordSlot(const TPasswordSlot& slot) noexcept;

  private:
    template <class T>
    T Get(size_t at) const noexcept {
        return LoadLE<T>(&bytes_[at]);
    }
    template <class T>
    void Set(size_t at, T v) noexcept {
        StoreLE(&bytes_[at], v);
    }

    std::array<uint8_t, kDataHeaderSize> bytes_;
};
static_assert(sizeof(DataHeader) == kDataHeaderSize);

// The local date and time in the form the header stores it: days since 30 December 1899
// minus 693594 (kept so; nothing local reads it back).
double HeaderTimeStamp();

// Checks what a reader relies on before it trusts a header and its descriptors: field
// count, record size, BLOB field count and block size, record counters, and that every
// field's bytes lie inside the record. Recomputes physical sizes and scales in memory.
// Raises 8961 with the table name for the first value that cannot be right. Without
// `checkFreeHead` the free-record pointer is left for a repair to judge: nothing is read
// through it before the repair's header check has set it right.
void CheckDataStructure(const DataHeader& header, std::span<FieldDescriptor> fields,
                        std::string_view tableName, bool checkFreeHead = true);

}  // namespace ostrim
