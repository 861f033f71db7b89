/*
 * Checks the table header's byte layout, its text and password slots, and the validation of header
 * and fields together. The first tests write through DataHeader's setters and look at the raw
 * bytes, so a setter and getter sharing a wrong offset would still be noticed. The last test uses
 * a fixture that builds a consistent header with two fields, breaks one thing at a time and
 * expects CheckDataStructure to raise the header corruption code. Encryption has to be switched on
 * before a description or password is set, because both setters act on that state.
 */
#include "data_header.h"

#include "page_scrambler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ostrim {
namespace {

bool Contains(std::span<const uint8_t> hay, std::string_view needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(DataHeader, MembersSitAtTheirOffsets) {
    DataHeader h;
    h.SetChangeCount(0x01020304);
    h.SetBlobBlockSize(1024);
    h.SetVersion(5);
    h.SetFreeRecordHead(9);
    h.SetNextRecordNumber(11);
    h.SetLastUniqueId(12);
    h.SetRecordSize(0x0102);
    h.SetFieldCount(4);
    h.SetBlobFieldCount(1);
    h.SetLastUpdated(1.5);
    h.SetLocale({0x0407, 1});
    h.SetUserMajorVersion(3);
    h.SetUserMinorVersion(4);
    h.SetHeaderModified(true);
    h.SetLastBlobId(77);
    h.SetEngineVersion(kEngineVersion);
    const uint8_t* b = h.Data();
    // Members sit at odd offsets such as 9 and 13, so values are loaded through LoadLE and not
    // through a cast pointer, which would be misaligned.
    const auto i32 = [&](size_t at) { return LoadLE<int32_t>(b + at); };
    const auto u16 = [&](size_t at) { return LoadLE<uint16_t>(b + at); };
    // Little-endian: the low byte of 0x01020304 comes first.
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(i32(4), 1024);
    EXPECT_EQ(b[8], 5);
    EXPECT_EQ(i32(9), 9);
    EXPECT_EQ(i32(13), 11);
    EXPECT_EQ(i32(17), 12);
    EXPECT_EQ(u16(21), 0x0102);
    EXPECT_EQ(u16(23), 4);
    EXPECT_EQ(u16(25), 1);
    EXPECT_EQ(LoadLE<double>(b + 27), 1.5);
    EXPECT_EQ(u16(103), 0x0407);
    EXPECT_EQ(u16(105), 1);
    EXPECT_EQ(u16(107), 3);
    EXPECT_EQ(u16(109), 4);
    EXPECT_EQ(b[111], 1);
    EXPECT_EQ(i32(112), 77);
    EXPECT_EQ(LoadLE<int64_t>(b + 116), 32700);
    // A header that was never given a block size still reports a usable one, 512.
    EXPECT_EQ(DataHeader().EffectiveBlobBlockSize(), 512u);
}

TEST(DataHeader, DescriptionIsScrambledOnlyWhenEncrypted) {
    DataHeader plain;
    plain.SetDescription("Knowledge base");
    EXPECT_TRUE(Contains({plain.Data(), kDataHeaderSize}, "Knowledge base"));
    EXPECT_EQ(plain.Description(), "Knowledge base");

    DataHeader encrypted;
    encrypted.SetEncrypted(true);
    encrypted.SetDescription("Knowledge base");
    EXPECT_FALSE(Contains({encrypted.Data(), kDataHeaderSize}, "Knowledge base"));
    EXPECT_EQ(encrypted.Data()[dh::Description], 14);  // the count byte stays plain
    EXPECT_EQ(encrypted.Description(), "Knowledge base");
    // 60 characters are cut to the 50 the slot has room for, and they fully replace the 14 written
    // before.
    encrypted.SetDescription(std::string(60, 'd'));
    EXPECT_EQ(encrypted.Description(), std::string(50, 'd'));
}

// The slot holds a salted verifier: neither the password nor its scrambled form is in
// the header, and only the password itself (as far as the header keeps one) matches.
TEST(DataHeader, PasswordIsKeptAsAVerifier) {
    DataHeader h;
    h.SetEncrypted(true);
    h.SetPassword("s3cret-word");
    const std::span<const uint8_t> bytes{h.Data(), kDataHeaderSize};
    EXPECT_FALSE(Contains(bytes, "s3cret"));
    std::string scrambled = "s3cret-word";
    ScrambleBlock(scrambled.data(), uint32_t(scrambled.size()), HeaderTextSeeds);
    // Four bytes are enough to look for: if the whole scrambled text were stored, its start would
    // be found too.
    EXPECT_FALSE(Contains(bytes, scrambled.substr(0, 4)));
    EXPECT_TRUE(h.HasPassword());
    EXPECT_TRUE(h.PasswordMatches("s3cret-word"));
    // Near misses: another case, the last letter dropped, a space added; then the empty password
    // and an unrelated one.
    for (const char* wrong : {"S3cret-word", "s3cret-wor", "s3cret-word ", "", "x"}) {
        EXPECT_FALSE(h.PasswordMatches(wrong)) << wrong;
    }

    // Salted: the same password gives another slot; a copied slot keeps matching.
    DataHeader other;
    other.SetEncrypted(true);
    other.SetPassword("s3cret-word");
    EXPECT_NE(other.PasswordSlot(), h.PasswordSlot());
    DataHeader copy;
    copy.SetEncrypted(true);
    // The copy gets nothing from h but the slot, so the salt has to travel inside it.
    copy.SetPasswordSlot(h.PasswordSlot());
    EXPECT_TRUE(copy.PasswordMatches("s3cret-word"));

    // The header keeps 15 characters of a password, and only those match.
    h.SetPassword("abcdefghijklmnopqrst");
    EXPECT_TRUE(h.PasswordMatches("abcdefghijklmno"));
    // PasswordMatches does not cut its argument: the 20 letters given to SetPassword fail while
    // their first 15 match. A caller holding the full text has to shorten it first.
    EXPECT_FALSE(h.PasswordMatches("abcdefghijklmnopqrst"));

    // A damaged slot matches nothing.
    h.Data()[dh::Password + 1] = 'a';
    // This password matched just before, so the refusal comes from the one changed byte.
    EXPECT_FALSE(h.PasswordMatches("abcdefghijklmno"));
}

TEST(DataHeader, TablesWithoutEncryptionOrPasswordKeepAnEmptySlot) {
    DataHeader plain;
    plain.SetPassword("ignored");
    EXPECT_FALSE(plain.HasPassword());
    EXPECT_TRUE(plain.PasswordMatches(""));
    EXPECT_FALSE(plain.PasswordMatches("ignored"));
    // The bound is inclusive because the slot is a count byte followed by kPasswordSlotChars
    // characters.
    for (size_t i = 0; i <= kPasswordSlotChars; ++i) EXPECT_EQ(plain.Data()[dh::Password + i], 0);
    DataHeader encrypted;
    encrypted.SetEncrypted(true);
    encrypted.SetPassword("");
    EXPECT_FALSE(encrypted.HasPassword());
}

class DataStructure : public ::testing::Test {
  protected:
    void SetUp() override {
        fields.resize(2);
        fields[0].SetDataType(ftString);
        fields[0].SetSize(10);
        fields[1].SetDataType(ftBlob);
        header.SetFieldCount(2);
        header.SetBlobFieldCount(1);
        // Types and sizes must be set by now, since the layout derives offsets from them. The
        // string takes 11 + 1 bytes from offset 9, which puts the BLOB at 21.
        header.SetRecordSize(uint16_t(LayOutRecordFields(fields)));
        // With 4 as the next number the last record is 3, so the free head of 4 used below is the
        // first value out of range.
        header.SetNextRecordNumber(4);
    }
    // Turns the outcome into a number, 0 for a structure that passes. Exceptions of other types
    // are not caught and fail the test.
    uint16_t Check() {
        try {
            CheckDataStructure(header, fields, "t");
            return 0;
        } catch (const EOSTRIMEngineError& e) {
            return e.ErrorCode();
        }
    }
    DataHeader header;
    std::vector<FieldDescriptor> fields;
};

TEST_F(DataStructure, ValuesThatCannotBeRightAreHeaderCorruption) {
    // The undamaged structure must pass first, or the failures below would prove nothing about the
    // damage.
    EXPECT_EQ(Check(), 0);
    struct Case {
        const char* What;
        void (*Damage)(DataHeader&, std::vector<FieldDescriptor>&);
    } cases[] = {
        {"record size below 9", [](DataHeader& h, auto&) { h.SetRecordSize(8); }},
        {"record too short for its fields", [](DataHeader& h, auto&) { h.SetRecordSize(20); }},
        {"BLOB count above 128", [](DataHeader& h, auto&) { h.SetBlobFieldCount(129); }},
        {"BLOB count above field count", [](DataHeader& h, auto&) { h.SetBlobFieldCount(3); }},
        {"block size 18", [](DataHeader& h, auto&) { h.SetBlobBlockSize(18); }},
        {"block size past 16 bits", [](DataHeader& h, auto&) { h.SetBlobBlockSize(70000); }},
        {"next record 0", [](DataHeader& h, auto&) { h.SetNextRecordNumber(0); }},
        {"next record past the limit",
         [](DataHeader& h, auto&) { h.SetNextRecordNumber(200000002); }},
        {"free head past the end", [](DataHeader& h, auto&) { h.SetFreeRecordHead(4); }},
        {"free head negative", [](DataHeader& h, auto&) { h.SetFreeRecordHead(-1); }},
        {"offset below 9", [](DataHeader&, auto& f) { f[0].SetOffset(4); }},
        {"offset past the record", [](DataHeader&, auto& f) { f[1].SetOffset(60000); }},
        {"auto-increment off 5",
         [](DataHeader&, auto& f) {
             // SetUp left this field at offset 9, but an auto-increment field has to point at the
             // unique id at 5.
             f[0].SetDataType(ftInteger);
             f[0].SetSubType(fstAutoInc);
         }},
        {"a BLOB claiming one byte but needing eight",
         [](DataHeader& h, auto& f) {
             // The record size is made to agree with the false claim, 9 + 12 + (1 + 1) = 23, so
             // adding up the physical sizes finds nothing wrong; the size has to be compared with
             // the type.
             f[1].SetPhysicalSize(1);
             h.SetRecordSize(uint16_t(9 + 12 + 2));
         }},
    };
    for (const Case& c : cases) {
        header = DataHeader();
        // Without the clear, resize(2) in SetUp would keep the damaged descriptors, and one case
        // would leak into the next.
        fields.clear();
        SetUp();
        c.Damage(header, fields);
        EXPECT_EQ(Check(), OSTRIM_HEADERCORRUPT) << c.What;
    }
}

}  // namespace
}  // namespace ostrim
