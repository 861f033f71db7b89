/*
 * Handles the parts of the 127-byte data file header that need more than a plain load or store:
 * the description, the password slot, the time stamp and the consistency check. How the
 * description and password are stored depends on the encrypted flag already in the header, so that
 * flag must be set before either is written. A password goes in as a salted digest and is tested
 * by deriving the digest again. CheckDataStructure judges header and field descriptors together
 * and raises on the first bad value.
 */
#include "data_header.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>

#include "engine_error.h"
#include "os_file_layer.h"
#include "page_scrambler.h"

namespace ostrim {

namespace {

// Password slot holding a verifier: count byte 15, marker, salt, truncated key.
constexpr uint8_t kVerifierMarker = 0xFF;
constexpr size_t kSaltSize = 4;
// The 15 characters less marker and salt leave 10 bytes, so the slot holds the count at 0, the
// marker at 1, the salt at 2 to 5 and the digest at 6 to 15.
constexpr size_t kDigestSize = kPasswordSlotChars - 1 - kSaltSize;
constexpr int kVerifierIterations = 10000;

bool DeriveVerifier(std::string_view password, const uint8_t* salt, uint8_t* out) noexcept {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(kSaltSize),
                             kVerifierIterations, EVP_sha256(), int(kDigestSize), out) == 1;
}

}  // namespace

DataHeader DataHeader::FromBytes(const uint8_t* p) noexcept {
    DataHeader h;
    std::memcpy(h.bytes_.data(), p, kDataHeaderSize);
    return h;
}

std::string DataHeader::Description() const {
    std::string_view stored =
        ReadCountedString(&bytes_[dh::Description], kMaxTableDescriptionLength);
    std::string text(stored);
    // The count byte is stored in plain, so the length is known before the text is unscrambled.
    if (Encrypted()) UnscrambleBlock(text.data(), uint32_t(text.size()), HeaderTextSeeds);
    return text;
}

void DataHeader::SetDescription(std::string_view text) noexcept {
    uint8_t* slot = &bytes_[dh::Description];
    std::memset(slot, 0, kMaxTableDescriptionLength + 1);
    WriteCountedString(slot, kMaxTableDescriptionLength, text);
    if (Encrypted()) ScrambleBlock(slot + 1, slot[0], HeaderTextSeeds);
}

void DataHeader::SetPassword(std::string_view password) {
    uint8_t* slot = &bytes_[dh::Password];
    std::memset(slot, 0, kPasswordSlotChars + 1);
    if (!Encrypted() || password.empty()) return;
    // The header keeps at most 15 characters of a password; so does the verifier.
    if (password.size() > kPasswordSlotChars) password = password.substr(0, kPasswordSlotChars);
    uint8_t salt[kSaltSize];
    uint8_t digest[kDigestSize];
    if (RAND_bytes(salt, int(kSaltSize)) != 1 || !DeriveVerifier(password, salt, digest)) {
        RaiseEngineError(OSTRIM_OSENOMEM);
    }
    slot[0] = kPasswordSlotChars;
    slot[1] = kVerifierMarker;
    std::memcpy(slot + 2, salt, kSaltSize);
    std::memcpy(slot + 2 + kSaltSize, digest, kDigestSize);
    // A plain memset of a buffer that is not read again may be dropped by the optimizer; this call
    // is not.
    OPENSSL_cleanse(digest, sizeof digest);
}

bool DataHeader::PasswordMatches(std::string_view password) const noexcept {
    const uint8_t* slot = &bytes_[dh::Password];
    if (slot[0] == 0) return password.empty();
    if (slot[0] != kPasswordSlotChars || slot[1] != kVerifierMarker) return false;
    // A stored password was cut to 15 characters, and a longer one never equals it.
    if (password.empty() || password.size() > kPasswordSlotChars) return false;
    uint8_t digest[kDigestSize];
    if (!DeriveVerifier(password, slot + 2, digest)) return false;
    const bool same = CRYPTO_memcmp(digest, slot + 2 + kSaltSize, kDigestSize) == 0;
    OPENSSL_cleanse(digest, sizeof digest);
    return same;
}

TPasswordSlot DataHeader::PasswordSlot() const noexcept {
    TPasswordSlot slot;
    std::memcpy(slot.data(), &bytes_[dh::Password], slot.size());
    return slot;
}

void DataHeader::SetPasswordSlot(const TPasswordSlot& slot) noexcept {
    uint8_t* p = &bytes_[dh::Password];
    std::memset(p, 0, kPasswordSlotChars + 1);
    // The salt travels inside the slot, so the copied verifier still matches the same password in
    // the new header.
    if (Encrypted()) std::memcpy(p, slot.data(), slot.size());
}

double HeaderTimeStamp() {
    const int64_t wall = OSFileLayer().WallClock();
    const timespec ts{time_t(wall / 1'000'000'000), long(wall % 1'000'000'000)};
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    // tm_gmtoff is the offset in force at that moment, daylight saving included. At midnight on 1
    // January 1970 with offset 0 the result is 25569 - 693594 = -668025.
    const double localSeconds = double(ts.tv_sec) + double(local.tm_gmtoff) + ts.tv_nsec / 1e9;
    constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 counted from 1899-12-30
    return kUnixEpochDays + localSeconds / 86400.0 - 693594.0;
}

void CheckDataStructure(const DataHeader& header, std::span<FieldDescriptor> fields,
                        std::string_view tableName, bool checkFreeHead) {
    const auto corrupt = [&] { RaiseEngineError(OSTRIM_HEADERCORRUPT, {.TableName = tableName}); };
    const uint32_t recordSize = header.RecordSize();
    const uint32_t blockSize = header.EffectiveBlobBlockSize();
    if (header.FieldCount() > kMaxTableFields || fields.size() != header.FieldCount()) corrupt();
    if (recordSize < 9) corrupt();
    if (header.BlobFieldCount() > kMaxBlobFields || header.BlobFieldCount() > header.FieldCount()) {
        corrupt();
    }
    if (blockSize < kMinBlobBlockSize || blockSize > 65535) corrupt();
    // The next number is one past the last record, so an empty table holds 1 and a full one
    // 200000001.
    if (header.NextRecordNumber() < 1 || header.NextRecordNumber() > kMaxRecordCount + 1) corrupt();
    if (checkFreeHead &&
        (header.FreeRecordHead() < 0 || header.FreeRecordHead() >= header.NextRecordNumber())) {
        corrupt();
    }
    for (FieldDescriptor& f : fields) {
        // The bounds test below uses the physical size, so it is recomputed from the descriptor
        // first.
        SetFieldPhysicalSize(f);
        CopyFieldScale(f);
        if (f.IsAutoInc()) {
            if (f.Offset() != 5) corrupt();
        } else if (f.TakesRecordSpace()) {
            // A field takes one byte beyond its physical size. With offset 9 and 4 bytes of data
            // it ends at 14, so a record size of 14 passes and 13 does not.
            if (f.Offset() < 9 || uint32_t(f.Offset()) + 1 + f.PhysicalSize() > recordSize)
                corrupt();
        }
    }
}

}  // namespace ostrim
