// The data and BLOB files after a crash at every write of a small workload: a power
// failure leaves exactly the state of the last completed commit (what was synced), and a
// process that died leaves a file that opens and whose check reports findings or coded
// errors, never one that crashes the reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blob_buffer.h"
#include "blob_file.h"
#include "crash_points.h"
#include "data_file.h"
#include "data_header_check.h"
#include "file_test_support.h"

namespace ostrim::testkit {
namespace {

// A record's Count field, or nothing for a deleted record.
using TRows = std::vector<std::optional<int32_t>>;

const std::set<uint16_t> kDamageCodes = {OSTRIM_READERR, OSTRIM_HEADERCORRUPT, OSTRIM_OLDVERSION,
                                         OSTRIM_FILECORRUPT, OSTRIM_MEMOCORRUPT};

// string(10), integer: a record of 9 + 11 + 5 = 25 bytes; Count at offset 21.
std::vector<FieldDescriptor> Fields() {
    std::vector<FieldDescriptor> fields = {MakeFieldDescriptor("Title", ftString, 10),
                                           MakeFieldDescriptor("Count", ftInteger)};
    for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(uint16_t(i + 1));
    LayOutRecordFields(fields);
    return fields;
}

class DataFileCrash : public ::testing::Test {
  protected:
    // A commit: everything buffered goes out and is synced; then it is the state to come
    // back to after a power failure.
    static void Commit(TDataFile& file) {
        file.FlushRecords();
        file.WriteHeader(false);
        file.WriteFieldDescriptors();
        file.Flush();
    }
    static void Put(TDataFile& file, TRows& rows, int32_t value) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file.AllocateRecord(nullptr, r));
        uint8_t* d = r->GetData();
        d[0] = 0;
        d[9] = 1;
        std::memcpy(d + 10, "row", 3);
        d[21] = 1;
        StoreLE<int32_t>(d + 22, value);
        r->SetNextFreeRecord(r->GetRecordNumber());
        r->SetUniqueId(file.NextUniqueId());
        r->SetModified();
        const auto at = size_t(r->GetRecordNumber() - 1);
        if (rows.size() <= at) rows.resize(at + 1);
        rows[at] = value;
        file.ReleaseRecord(r);
    }
    static void Change(TDataFile& file, TRows& rows, int32_t n, std::optional<int32_t> value) {
        TRecord* r = nullptr;
        ASSERT_TRUE(file.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        if (value) {
            StoreLE<int32_t>(r->GetData() + 22, *value);
            r->SetModified();
        } else {
            file.FreeRecord(r);
        }
        rows[size_t(n - 1)] = value;
        file.ReleaseRecord(r);
    }

    // Creates, fills, edits, refills and empties the table, committing after each step;
    // `committed` gets the rows of the last commit that reached the disk.
    void Workload(TDyingFileLayer& layer) {
        std::filesystem::remove(path);
        committed.reset();
        TPlainTableFileOwner owner;
        TDataFile file(owner);
        file.SetFileName(path);
        TRows rows;
        const auto commit = [&] {
            Commit(file);
            committed = rows;
        };
        const auto e = CatchEngineError([&] {
            file.InitHeader({0, 0}, 1, 0, false, "", "Crash", 0, Fields());
            commit();
            for (int32_t v = 1; v <= 5; ++v) Put(file, rows, v);
            commit();
            Change(file, rows, 2, 102);
            Change(file, rows, 3, 103);
            Change(file, rows, 4, std::nullopt);
            commit();
            for (int32_t v = 6; v <= 8; ++v) Put(file, rows, v);  // the first takes record 4
            commit();
            file.Empty();
            rows.clear();
            Put(file, rows, 9);
            commit();
        });
        if (e) {
            EXPECT_TRUE(layer.Dead()) << e->what();
            // A failed write, or the failed truncation that creating the file begins with.
            EXPECT_TRUE(e->ErrorCode() == OSTRIM_WRITEERR || e->ErrorCode() == OSTRIM_OSUNKNOWN)
                << e->what();
        }
        file.Close();
    }

    // The rows as the file holds them, through the reader; a coded error otherwise.
    static TRows ReadRows(TDataFile& file) {
        TRows rows;
        for (int32_t n = 1; n <= file.GetRecordCount(); ++n) {
            TRecord* r = nullptr;
            EXPECT_TRUE(file.GetRecord(nullptr, n, true, TReadDirection::Forward, false, r));
            if (r->IsDeleted())
                rows.push_back(std::nullopt);
            else
                rows.push_back(LoadLE<int32_t>(r->GetData() + 22));
            file.ReleaseRecord(r);
        }
        return rows;
    }

    TTestFolder folder;
    std::string path = folder / "CRASH.DAT";
    std::optional<TRows> committed;
};

TEST_F(DataFileCrash, EveryCrashPointOpensToACommitOrToFindings) {
    int repaired = 0;
    const int writes = ForEachCrashPoint(
        [&](TDyingFileLayer& layer) { Workload(layer); },
        [&](TCrashKind kind, int point) {
            SCOPED_TRACE(::testing::Message() << CrashKindName(kind) << " after write " << point);
            TPlainTableFileOwner owner;
            TDataFile file(owner);
            file.SetFileName(path);
            const uint16_t opened = ErrorCodeOf([&] { file.Open(); });
            if (kind == TCrashKind::PowerFails && committed) {
                // What was synced is a whole commit: it opens, checks clean and reads back.
                ASSERT_EQ(opened, 0);
                EXPECT_EQ(ErrorCodeOf([&] { CheckHeader(file); }), 0);
                std::vector<std::string> findings;
                EXPECT_TRUE(VerifyHeader(
                    file, [&](std::string_view t) { findings.emplace_back(t); }, true));
                EXPECT_TRUE(findings.empty()) << findings.front();
                EXPECT_EQ(ReadRows(file), *committed);
                return;
            }
            if (opened != 0) {
                EXPECT_TRUE(kDamageCodes.count(opened)) << opened;
                return;
            }
            const uint16_t checked = ErrorCodeOf([&] { CheckHeader(file); });
            EXPECT_TRUE(checked == 0 || kDamageCodes.count(checked)) << checked;
            std::vector<std::string> findings;
            const bool clean = VerifyHeader(
                file, [&](std::string_view t) { findings.emplace_back(t); }, true);
            EXPECT_EQ(clean, findings.empty());
            const uint16_t read = ErrorCodeOf([&] { ReadRows(file); });
            EXPECT_TRUE(read == 0 || kDamageCodes.count(read)) << read;
            if (clean) return;
            // A repair leaves a file that verifies clean.
            ++repaired;
            VerifyHeader(file, {}, false);
            file.FlushRecords();
            file.WriteHeader(true);
            file.WriteFieldDescriptors();
            file.Close();
            file.Open();
            EXPECT_TRUE(VerifyHeader(file, {}, true));
            EXPECT_EQ(ErrorCodeOf([&] { ReadRows(file); }), 0);
        });
    EXPECT_GE(writes, 10);
    EXPECT_GT(repaired, 0);  // some crash points do leave a torn file
}

// ---- BLOB file ----

struct TValue {
    int32_t First, BlobId;
    std::string Bytes;
    friend bool operator==(const TValue&, const TValue&) = default;
};

std::string ValueBytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed) * 13) & 0xFF);
    return s;
}

class BlobFileCrash : public ::testing::Test {
  protected:
    static TValue Save(TBlobFile& file, size_t size, int32_t blobId) {
        const std::string bytes = ValueBytes(size, blobId);
        TBlobBuffer buffer(file, nullptr);
        buffer.SetSize(int32_t(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), buffer.GetData());
        buffer.Save(blobId);
        return {buffer.GetFirstBlock(), blobId, bytes};
    }
    static void Commit(TBlobFile& file) {
        file.FlushBlocks();
        file.WriteHeader(false);
        file.Flush();
    }

    // Values saved, one freed and its blocks reused, another replaced; a commit after each.
    void Workload(TDyingFileLayer& layer) {
        std::filesystem::remove(path);
        committed.reset();
        TPlainTableFileOwner owner;
        TBlobFile file(owner);
        file.SetFileName(path);
        file.SetBlockSize(512);
        std::map<int32_t, TValue> values;
        const auto commit = [&] {
            Commit(file);
            committed = values;
        };
        const auto e = CatchEngineError([&] {
            file.CreateFile();
            commit();
            values[7] = Save(file, 1000, 7);
            values[8] = Save(file, 300, 8);
            commit();
            ASSERT_TRUE(file.FreeBlobChain(nullptr, values[8].First, false, 8));
            values.erase(8);
            values[9] = Save(file, 2000, 9);
            commit();
            ASSERT_TRUE(file.FreeBlobChain(nullptr, values[7].First, false, 7));
            values.erase(7);
            values[10] = Save(file, 700, 10);
            commit();
        });
        if (e) {
            EXPECT_TRUE(layer.Dead()) << e->what();
            // A failed write, or the failed truncation that creating the file begins with.
            EXPECT_TRUE(e->ErrorCode() == OSTRIM_WRITEERR || e->ErrorCode() == OSTRIM_OSUNKNOWN)
                << e->what();
        }
        // Every value the workload ever saved, to be looked for after the crash.
        for (const auto& [id, v] : values) everSaved[id] = v;
        file.Close();
    }

    TTestFolder folder;
    std::string path = folder / "CRASH.BLB";
    std::optional<std::map<int32_t, TValue>> committed;
    std::map<int32_t, TValue> everSaved;
};

TEST_F(BlobFileCrash, EveryCrashPointOpensToACommitOrToFindings) {
    const int writes = ForEachCrashPoint(
        [&](TDyingFileLayer& layer) { Workload(layer); },
        [&](TCrashKind kind, int point) {
            SCOPED_TRACE(::testing::Message() << CrashKindName(kind) << " after write " << point);
            TPlainTableFileOwner owner;
            TBlobFile file(owner);
            file.SetFileName(path);
            file.SetBlockSize(512);
            const uint16_t opened = ErrorCodeOf([&] { file.Open(); });
            std::vector<std::string> findings;
            const auto log = [&](std::string_view t) { findings.emplace_back(t); };
            if (kind == TCrashKind::PowerFails && committed) {
                ASSERT_EQ(opened, 0);
                EXPECT_EQ(ErrorCodeOf([&] { file.CheckHeader(); }), 0);
                EXPECT_TRUE(file.VerifyFile(log, true));
                for (const auto& [id, v] : *committed) {
                    int32_t first = v.First;
                    EXPECT_TRUE(file.VerifyBlobChain(nullptr, log, true, false, 1, id, first));
                    TBlobBuffer buffer(file, nullptr);
                    buffer.SetBlobId(id);
                    buffer.SetFirstBlock(v.First);
                    buffer.Load();
                    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()),
                                          size_t(buffer.GetSize())),
                              v.Bytes);
                }
                EXPECT_TRUE(findings.empty()) << findings.front();
                return;
            }
            if (opened != 0) {
                EXPECT_TRUE(kDamageCodes.count(opened)) << opened;
                return;
            }
            const uint16_t checked = ErrorCodeOf([&] { file.CheckHeader(); });
            EXPECT_TRUE(checked == 0 || kDamageCodes.count(checked)) << checked;
            const uint16_t verified = ErrorCodeOf([&] {
                file.VerifyFile(log, true);
                for (const auto& [id, v] : everSaved) {
                    int32_t first = v.First;
                    const size_t before = findings.size();
                    const bool clean =
                        file.VerifyBlobChain(nullptr, log, true, false, 1, id, first);
                    EXPECT_EQ(clean, findings.size() == before);
                }
            });
            EXPECT_TRUE(verified == 0 || kDamageCodes.count(verified)) << verified;
        });
    EXPECT_GE(writes, 8);
}

}  // namespace
}  // namespace ostrim::testkit
