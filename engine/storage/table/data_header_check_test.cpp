/*
 * Damages a sound six-field table in one way or another and pins down what the check at open
 * raises, what verification reports and what repair leaves behind. Most of it works on a header,
 * descriptors and a file size held in memory, built by TTable and passed through CheckError and
 * Verify. A table of cases drives these through check, verification, repair and a second check.
 * The last test does the same on a real file in a temporary folder, where repair must also cut the
 * file, and the fixed header and descriptors must be written before a reopen can show them.
 */
#include "data_header_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ostrim {
namespace {

namespace fs = std::filesystem;

// Leaves the field number and offset unset; SoundFields fills them in once the whole list exists,
// since an offset depends on the other fields.
FieldDescriptor Field(const char* name, uint8_t type, uint8_t size = 0, uint8_t subType = 0) {
    FieldDescriptor f;
    f.SetName(name);
    f.SetDataType(type);
    f.SetSize(size);
    f.SetSubType(subType);
    return f;
}

// Count integer at 9, Id auto-increment at 5, Price BCD(2) at 14, Body BLOB at 49, When
// date at 58 with a default, Name string(250) at 63: records of 315 bytes.
std::vector<FieldDescriptor> SoundFields() {
    std::vector<FieldDescriptor> f = {
        Field("Count", ftInteger), Field("Id", ftInteger, 0, fstAutoInc),
        Field("Price", ftBCD),     Field("Body", ftBlob, 0, fstMemo),
        Field("When", ftDate),     Field("Name", ftString, 250)};
    f[2].SetDecimals(2);
    // The keyword is accepted in lower case. The limits below use two integer forms, a signed
    // decimal and a hexadecimal one with a dollar sign, $7FFFFFFF being the largest 32-bit value.
    f[4].SetDefaultValue("current_date");
    f[0].SetMinValue("-5");
    f[0].SetMaxValue("$7FFFFFFF");
    for (size_t i = 0; i < f.size(); ++i) f[i].SetFieldNumber(uint16_t(i + 1));
    // Id is second in the list but lies lowest in the record, so list order and record order
    // differ. From Count on the fields follow one another at 9, 14, 49, 58 and 63, and the 252
    // bytes of Name end the record at 315.
    LayOutRecordFields(f);
    return f;
}

constexpr int64_t kHeaderEnd = 127 + 768 * 6;
constexpr int64_t kRecordSize = 315;

// An empty table whose parts agree: the counts and record size in the header must match
// SoundFields, and FileSize must match the header end plus whole records. It is a plain value, so
// a case can keep the damaged table beside its verified and repaired copies.
struct TTable {
    DataHeader Header;
    std::vector<FieldDescriptor> Fields = SoundFields();
    int64_t FileSize = kHeaderEnd;

    TTable() {
        Header.SetVersion(5);
        Header.SetFieldCount(6);
        Header.SetBlobFieldCount(1);
        Header.SetRecordSize(uint16_t(kRecordSize));
        // Record numbers start at 1, so a next number of 1 goes with a file that ends right after
        // the descriptors.
        Header.SetNextRecordNumber(1);
    }
    // Keeps file size and next record number in step. Three records and one extra byte give 4735 +
    // 945 + 1 = 5681 bytes and a next number of 4; the extra byte is not counted as a record.
    void SetRecords(int32_t records, int64_t extraBytes = 0) {
        FileSize = kHeaderEnd + records * kRecordSize + extraBytes;
        Header.SetNextRecordNumber(records + 1);
    }
};

// Returns the engine error code, or 0 when nothing is raised. The table is taken by value because
// the check recomputes physical sizes in the descriptors it is given, and the caller's copy must
// stay as it was damaged.
uint16_t CheckError(TTable t) {
    try {
        CheckDataHeader(t.Header, t.Fields, t.FileSize, "T");
    } catch (const EOSTRIMEngineError& e) {
        return e.ErrorCode();
    }
    return 0;
}

// Works on the caller's table, so a repair's fixes remain in it. Each call also holds Clean to its
// meaning: true exactly when no text was logged. The file size is not adjusted here; the bytes to
// cut are only handed back through cut.
std::vector<std::string> Verify(TTable& t, bool verifyOnly, int64_t* cut = nullptr) {
    std::vector<std::string> texts;
    const THeaderVerification v =
        VerifyDataHeader(t.Header, t.Fields, t.FileSize, verifyOnly,
                         [&](std::string_view text) { texts.emplace_back(text); });
    EXPECT_EQ(v.Clean, texts.empty());
    if (cut) *cut = v.CutBytes;
    return texts;
}

// Only a repair adds one of these endings; with verifyOnly the same finding is reported without
// it.
const std::string kFixed = ", error fixed";
const std::string kNotFixed = ", error cannot be fixed";

// Each damaged header: what the check at open raises, what verify reports, what repair
// reports, and whether the repaired header passes the check.
TEST(DataHeaderCheck, DamagedHeaders) {
    const std::string longName(35, 'L');
    const struct {
        const char* Damage;
        std::function<void(TTable&)> Make;
        uint16_t CheckCode;
        std::vector<std::string> Verify;
        // Can be shorter than Verify, because a fix takes effect at once and may remove the cause
        // of a later finding. A string size of 251 brought back to 250, for example, makes the
        // record length right again.
        std::vector<std::string> Repair;
        // False leaves out the check after the repair; it does not demand an error from it.
        bool RepairedPasses;
        std::function<void(const TTable&)> AfterRepair;
    } cases[] = {
        {"sound", [](TTable&) {}, 0, {}, {}, true, {}},
        {"blank name",
         [](TTable& t) { t.Fields[1].SetName(""); },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field name (blank) for field # 2 in table header"},
         {"Invalid field name (blank) for field # 2 in table header" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Fields[1].Name(), "Repaired_Fld2"); }},
        {"bad first character",
         [](TTable& t) { t.Fields[0].SetName("9Count"); },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field name (first character) for field 9Count in table header"},
         {"Invalid field name (first character) for field 9Count in table header" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Fields[0].Name(), "_9Count"); }},
        {"name over 30 characters",
         [&](TTable& t) {
             // Writes the stored form directly, a length byte followed by the characters, so that
             // the descriptor really holds 35 of them. Repair keeps the first 30.
             uint8_t* p = t.Fields[5].Data() + fd::Name;
             p[0] = 35;
             std::memcpy(p + 1, longName.data(), 35);
         },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field name (too long) for field " + longName + " in table header"},
         {"Invalid field name (too long) for field " + longName + " in table header" + kFixed},
         true,
         [&](const TTable& t) { EXPECT_EQ(t.Fields[5].Name(), longName.substr(0, 30)); }},
        {"names that differ in case and blanks",
         [](TTable& t) {
             // The comparison ignores case and the trailing blank, yet the report shows the name
             // as stored, hence the two blanks after NAME in the expected text. The new name is an
             // underscore, the field's number and the old name.
             t.Fields[0].SetName("Name");
             t.Fields[5].SetName("NAME ");
         },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field name (duplicate) for field Name in table header",
          "Invalid field name (duplicate) for field NAME  in table header"},
         // Once field 1 is renamed, field 6 is no duplicate any more.
         {"Invalid field name (duplicate) for field Name in table header" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Fields[0].Name(), "_1Name"); }},
        {"unknown data type",
         [](TTable& t) {
             // Repair cannot choose a type, but it still brings the record length into line with
             // the fields as they now stand. The type remains invalid, so the check is not
             // repeated.
             t.Fields[5].SetDataType(ftNone);
             t.Fields[5].SetSize(0);
         },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field data type (Unknown) for field Name in table header",
          "Invalid physical record length in table header"},
         {"Invalid field data type (Unknown) for field Name in table header" + kNotFixed,
          "Invalid physical record length in table header" + kFixed},
         false,
         {}},
        {"string of size 0",
         [](TTable& t) {
             // An empty string field still takes two bytes, just as one of 250 takes 252. With the
             // record size set to match, the length is the only finding; the check at open accepts
             // it, while verification reports it and cannot fix it.
             t.Fields[5].SetSize(0);
             t.Header.SetRecordSize(63 + 2);
         },
         0,
         {"Invalid field length for field Name in table header (0)"},
         {"Invalid field length for field Name in table header (0)" + kNotFixed},
         true,
         {}},
        {"string of size 251",
         [](TTable& t) { t.Fields[5].SetSize(251); },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field length for field Name in table header (251)",
          "Invalid physical record length in table header"},
         {"Invalid field length for field Name in table header (251)" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Fields[5].Size(), 250); }},
        {"integer with a size",
         [](TTable& t) { t.Fields[0].SetSize(4); },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field length for field Count in table header"},
         {"Invalid field length for field Count in table header" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Fields[0].Size(), 0); }},
        {"default, minimum and maximum not of the type",
         [](TTable& t) {
             // Findings come field by field, not kind by kind: both for Count precede the one for
             // When. Repair empties only the bad values, so Count keeps its minimum of -5.
             t.Fields[0].SetDefaultValue("abc");
             t.Fields[4].SetMinValue("2001-13-01");
             t.Fields[0].SetMaxValue("99999999999");
         },
         OSTRIM_HEADERCORRUPT,
         {"Invalid default value for field Count in table header",
          "Invalid maximum value for field Count in table header",
          "Invalid minimum value for field When in table header"},
         {"Invalid default value for field Count in table header" + kFixed,
          "Invalid maximum value for field Count in table header" + kFixed,
          "Invalid minimum value for field When in table header" + kFixed},
         true,
         [](const TTable& t) {
             EXPECT_EQ(t.Fields[0].DefaultValue(), "");
             EXPECT_EQ(t.Fields[0].MinValue(), "-5");
         }},
        {"decimals on an integer",
         [](TTable& t) { t.Fields[0].SetDecimals(2); },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field decimals for field Count in table header"},
         {"Invalid field decimals for field Count in table header" + kFixed},
         true,
         {}},
        {"offsets",
         [](TTable& t) {
             // Id is moved onto Count's place and Price one byte past its own. The record length
             // is not reported, since the sizes of the fields still add up to 315.
             t.Fields[1].SetOffset(9);
             t.Fields[2].SetOffset(15);
         },
         OSTRIM_HEADERCORRUPT,
         {"Invalid field offset for field Id in table header",
          "Invalid field offset for field Price in table header"},
         {"Invalid field offset for field Id in table header" + kFixed,
          "Invalid field offset for field Price in table header" + kFixed},
         true,
         [](const TTable& t) {
             EXPECT_EQ(t.Fields[1].Offset(), 5);
             EXPECT_EQ(t.Fields[2].Offset(), 14);
         }},
        {"field numbers",
         [](TTable& t) { t.Fields[3].SetFieldNumber(2); },
         OSTRIM_HEADERCORRUPT,
         // Field 2 holds its own number, but another field has it too.
         {"Invalid field number for field Id in table header",
          "Invalid field number for field Body in table header"},
         // Once field 2 was checked the number was still taken; field 4 then gets 4.
         {"Invalid field number for field Id in table header" + kFixed,
          "Invalid field number for field Body in table header" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Fields[3].FieldNumber(), 4); }},
        {"record size",
         [](TTable& t) { t.Header.SetRecordSize(0); },
         OSTRIM_HEADERCORRUPT,
         {"Invalid physical record length in table header"},
         {"Invalid physical record length in table header" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Header.RecordSize(), kRecordSize); }},
        {"one byte after three records",
         [](TTable& t) { t.SetRecords(3, 1); },
         OSTRIM_HEADERCORRUPT,
         {"Physical records not aligned on even record size boundaries"},
         {"Physical records not aligned on even record size boundaries" + kFixed},
         true,
         {}},
        {"one byte after three records, count off",
         [](TTable& t) {
             t.SetRecords(3, 1);
             // Only three whole records fit, so the next number should be 4. The case before has
             // the same odd byte with the right number and yields the alignment finding alone.
             t.Header.SetNextRecordNumber(5);
         },
         OSTRIM_HEADERCORRUPT,
         {"Physical records not aligned on even record size boundaries",
          "Physical record count not correct"},
         {"Physical records not aligned on even record size boundaries" + kFixed,
          "Physical record count not correct" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Header.NextRecordNumber(), 4); }},
        {"free-record pointer past the records",
         [](TTable& t) {
             t.SetRecords(3);
             // With three records the valid numbers are 1 to 3, so 4 is the first one out of
             // range.
             t.Header.SetFreeRecordHead(4);
         },
         OSTRIM_HEADERCORRUPT,
         {"Invalid next free record pointer"},
         {"Invalid next free record pointer" + kFixed},
         true,
         {}},
        {"stale BLOB field count",
         [](TTable& t) { t.Header.SetBlobFieldCount(0); },
         0,
         {"Invalid BLOB field count in table header"},
         {"Invalid BLOB field count in table header" + kFixed},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Header.BlobFieldCount(), 1); }},
        {"old version",
         [](TTable& t) { t.Header.SetVersion(4); },
         OSTRIM_OLDVERSION,
         {},
         {},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Header.Version(), 5); }},
        {"locale not on this machine",
         [](TTable& t) {
             // Neither verification nor repair reports the locale, and repair leaves it as it is,
             // so the check would raise the same error again.
             t.Header.SetLocale({0x7FFF, 0});
         },
         OSTRIM_CANNOTLOADLDDRV,
         {},
         {},
         false,
         {}},
        {"free records are cleared by every repair",
         [](TTable& t) {
             t.SetRecords(3);
             // Record 2 exists, so the pointer is valid and gives no finding; repair resets it to
             // 0 without reporting that.
             t.Header.SetFreeRecordHead(2);
         },
         0,
         {},
         {},
         true,
         [](const TTable& t) { EXPECT_EQ(t.Header.FreeRecordHead(), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Damage);
        TTable damaged;
        c.Make(damaged);
        EXPECT_EQ(CheckError(damaged), c.CheckCode);

        TTable verified = damaged;
        EXPECT_EQ(Verify(verified, true), c.Verify);
        // Verify changes nothing but the physical sizes it recomputes.
        EXPECT_EQ(std::memcmp(verified.Header.Data(), damaged.Header.Data(), kDataHeaderSize), 0);

        TTable repaired = damaged;
        int64_t cut = 0;
        EXPECT_EQ(Verify(repaired, false, &cut), c.Repair);
        // VerifyDataHeader has no file to shorten and only returns the number of bytes. Without
        // this step the 5681-byte case would still be misaligned in the check below.
        repaired.FileSize -= cut;
        if (c.AfterRepair) c.AfterRepair(repaired);
        if (c.RepairedPasses) {
            EXPECT_EQ(CheckError(repaired), 0);
        }
        const bool allFixed = std::none_of(c.Repair.begin(), c.Repair.end(),
                                           [](const auto& t) { return t.ends_with(kNotFixed); });
        // An empty list of findings counts as all fixed, so the sound and old-version cases are
        // verified a second time too.
        if (allFixed && c.CheckCode != OSTRIM_CANNOTLOADLDDRV) {
            EXPECT_EQ(Verify(repaired, true), std::vector<std::string>{});
        }
    }
}

// A cursor without a log hook gets the same result and the same fixes.
TEST(DataHeaderCheck, RepairWithoutLog) {
    TTable t;
    t.Fields[0].SetDecimals(3);
    // An empty log must be tolerated even when there is a finding to report.
    EXPECT_FALSE(VerifyDataHeader(t.Header, t.Fields, t.FileSize, false, {}).Clean);
    EXPECT_EQ(t.Fields[0].Decimals(), 0);
}

TEST(DataHeaderCheck, FieldLiterals) {
    // The numeric rows sit at the edges of their types: 65535 and 65536 around the top of an
    // unsigned 16-bit word, -32769 just below a signed one, and the largest signed 64-bit value.
    // CURRENT_TIME fits a timestamp but not a date.
    const struct {
        const char* Text;
        uint8_t Type;
        bool Valid;
    } cases[] = {
        {"", ftInteger, true},
        {"current_date", ftDate, true},
        {"CURRENT_TIME", ftDate, false},
        {"CURRENT_TIME", ftTimeStamp, true},
        {"2001-03-01 13:05", ftTimeStamp, true},
        {"13:05:07", ftTime, true},
        {"65536", ftWord, false},
        {"65535", ftWord, true},
        {"-32769", ftSmallInt, false},
        {"true", ftBoolean, true},
        {"yes", ftBoolean, false},
        {"1.5E3", ftFloat, true},
        {"12.5", ftBCD, true},
        {"anything", ftString, true},
        {"anything", ftBlob, true},
        {"9223372036854775807", ftLargeInt, true},
    };
    for (const auto& c : cases) {
        // The text and type identify the failing row; the cast prints the type as a number, where
        // a uint8_t would come out as a character.
        EXPECT_EQ(IsValidFieldLiteral(c.Text, c.Type), c.Valid) << c.Text << " " << int(c.Type);
    }
}

// On a data file: the check at open, and a repair that cuts the odd byte, takes the fixed
// descriptors over and writes them.
TEST(DataHeaderCheck, DataFileRepairCutsAndRewrites) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // folder name may be read only after the call.
    std::string tmpl = (fs::temp_directory_path() / "nw-hdrcheck-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = tmpl;
    const std::string path = (folder / "T.DAT").string();
    TPlainTableFileOwner owner;
    {
        TDataFile file(owner);
        file.SetFileName(path);
        std::vector<FieldDescriptor> fields = SoundFields();
        fields[0].SetName("Name");  // the same as field 6 but for case
        file.InitHeader({0, 0}, 1, 0, false, "", "", 0, fields);
        for (int i = 0; i < 3; ++i) {
            TRecord* r = nullptr;
            ASSERT_TRUE(file.AllocateRecord(nullptr, r));
            r->SetDeleted(false);
            file.ReleaseRecord(r);
        }
        file.FlushRecords();
        file.WriteHeader(false);
        file.WriteFieldDescriptors();
        const uint8_t extra = 7;
        // One byte past the third record, which leaves the file at 5681 bytes.
        file.WriteAt(file.GetSize(), &extra, 1);
    }
    TDataFile file(owner);
    file.SetFileName(path);
    // Opening succeeds despite the duplicate name and the odd byte; it is CheckHeader that refuses
    // them.
    file.Open();
    try {
        CheckHeader(file);
        ADD_FAILURE() << "no error";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_HEADERCORRUPT);
    }
    std::vector<std::string> texts;
    const auto log = [&](std::string_view t) { texts.emplace_back(t); };
    EXPECT_FALSE(VerifyHeader(file, log, true));
    // The duplicate name counts once for field 1 and once for field 6, and the odd byte is the
    // third finding. The repair below gives two, because renaming field 1 clears field 6.
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_EQ(fs::file_size(path), uint64_t(kHeaderEnd + 3 * kRecordSize + 1));

    texts.clear();
    EXPECT_FALSE(VerifyHeader(file, log, false));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Invalid field name (duplicate) for field Name in table header" + kFixed,
                         "Physical records not aligned on even record size boundaries" + kFixed}));
    // The cut reaches the disk during the repair itself, whereas the header and descriptors are
    // only marked as modified and wait for the two writes below.
    EXPECT_EQ(fs::file_size(path), uint64_t(kHeaderEnd + 3 * kRecordSize));
    EXPECT_TRUE(file.IsHeaderModified());
    EXPECT_TRUE(file.AreDescriptorsModified());
    file.WriteHeader(false);
    file.WriteFieldDescriptors();
    file.Close();
    // Reopening makes the remaining checks read what was written rather than what the repair left
    // in memory.
    file.Open();
    EXPECT_EQ(file.GetFieldDescriptor(1).Name(), "_1Name");
    CheckHeader(file);
    EXPECT_TRUE(VerifyHeader(file, {}, true));
    file.Close();
    fs::remove_all(folder);
}

}  // namespace
}  // namespace ostrim
