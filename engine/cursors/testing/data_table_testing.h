// Test helpers for shared tables: a session with a database in a private folder, tables
// created through the registry from a small definition, rows appended through the table,
// and an OS layer that records what reaches the files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "data_directory.h"
#include "data_session.h"
#include "data_table.h"
#include "field_types.h"
#include "file_test_support.h"
#include "little_endian.h"
#include "test_file_layers.h"

namespace ostrim::testkit {

// "Title" string(10), "Count" integer and, when asked, "Body" memo: Count's has-value byte
// at 20 and its value at 21.
inline constexpr size_t kCountOffset = 21;

inline TTableDefinition SmallTableDefinition(bool withBlob, bool withSecondary = false) {
    TTableDefinition def;
    def.Fields.push_back(MakeFieldDescriptor("Title", ftString, 10));
    def.Fields.push_back(MakeFieldDescriptor("Count", ftInteger));
    if (withBlob) def.Fields.push_back(MakeFieldDescriptor("Body", ftBlob, 0, fstMemo));
    for (size_t i = 0; i < def.Fields.size(); ++i)
        def.Fields[i].SetFieldNumber(static_cast<uint16_t>(i + 1));
    LayOutRecordFields(def.Fields);
    if (withSecondary) {
        TIndexDefinition& byCount = def.Indexes[1];
        byCount.Name = "ByCount";
        byCount.FieldCount = 1;
        byCount.FieldNumbers[0] = 2;
        byCount.KeySize = 9;
        def.SecondaryCount = 1;
    }
    return def;
}

// A record of those field bytes put at the end of the table (no keys); the caller holds
// the write lock.
inline void AppendStoredRecord(TDataTable& table, const std::vector<uint8_t>& data) {
    TRecord* r = nullptr;
    ASSERT_TRUE(table.AllocateRecord(nullptr, r));
    r->SetFieldData(data.data());
    r->SetDeleted(false);
    r->SetUniqueId(table.NextUniqueId());
    table.ReleaseRecord(r);
    table.IncRecordCount();
}

// Appends rows records with the Counts first, first + 1, ... (no keys) under one write
// lock, and writes them.
inline void AppendCountRows(TDataTable& table, int32_t first, int rows) {
    const TReadResult ignored = table.BeginWrite();
    (void)ignored;
    for (int i = 0; i < rows; ++i) {
        std::vector<uint8_t> data(table.GetRecordSize(), 0);
        data[kCountOffset - 1] = 1;
        StoreLE<int32_t>(data.data() + kCountOffset, first + i);
        AppendStoredRecord(table, data);
    }
    table.WriteBuffers(false, false, false, false, false);
    table.EndWrite();
}

// A session whose lock waits end at once (three tries through the OS layer's clock) and a
// database on a private folder.
class TableTest : public ::testing::Test {
  protected:
    TableTest() : clock_(OSFileLayer()) {
        session.SetFileLockRetry({3, 3});
        session.SetLockRetryCount(2);
        session.SetLockWaitTime(100);
        session.SetPrivateDirectory(privateFolder.Path());
        db = &session.OpenDataDirectory("Notes", folder.Path());
    }

    void SetUp() override { layer_ = SetOSFileLayer(&clock_); }
    void TearDown() override { SetOSFileLayer(layer_); }

    void CreateTable(const std::string& name, bool withBlob = false, bool withSecondary = false) {
        TDataTable* table = nullptr;
        ASSERT_EQ(db->CreateSharedTable(name, table, false, false,
                                        SmallTableDefinition(withBlob, withSecondary)),
                  0);
        ASSERT_EQ(db->ReleaseSharedTable(table, false, false, false), 0);
    }

    // A cursor's open: the table, or null with the code in lastCode.
    TDataTable* Open(const std::string& name, const TSharedTableRequest& request = {}) {
        TDataTable* table = nullptr;
        lastCode = db->OpenSharedTable(name, table, request);
        return table;
    }
    void Release(TDataTable* table) {
        ASSERT_EQ(db->ReleaseSharedTable(table, false, false, false), 0);
    }

    // Appends a record with that Count under the write lock and writes it.
    static void AppendRow(TDataTable& table, int32_t count) { AppendCountRows(table, count, 1); }

    static int32_t CountOf(TDataTable& table, int32_t recordNumber) {
        TRecord* r = nullptr;
        EXPECT_TRUE(
            table.GetRecord(nullptr, recordNumber, false, TReadDirection::Forward, false, r));
        const int32_t v = r ? LoadLE<int32_t>(r->GetData() + kCountOffset) : -1;
        table.ReleaseRecord(r);
        return v;
    }

    TTestFolder folder;
    TTestFolder privateFolder;
    TDataSession session{false};
    TDataDirectory* db = nullptr;
    int lastCode = 0;
    TManualClockFileLayer clock_;

  private:
    TOSFileLayer* layer_ = nullptr;
};

// Remembers, in order, every write and sync with the extension of the file it
// went to ("DAT", "IDX", "BLB").
class TRecordingFileLayer : public TForwardingFileLayer {
  public:
    using TForwardingFileLayer::TForwardingFileLayer;
    struct TEvent {
        char Kind;  // 'W' write, 'S' sync
        std::string File;
        int64_t Offset = 0;
        size_t Count = 0;
    };
    int64_t Write(int fd, const void* buffer, size_t count, int64_t offset) override {
        Note({'W', Name(fd), offset, count});
        return TForwardingFileLayer::Write(fd, buffer, count, offset);
    }
    int Sync(int fd) override {
        Note({'S', Name(fd), 0, 0});
        return TForwardingFileLayer::Sync(fd);
    }
    std::vector<TEvent> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    // "W DAT, S DAT, W IDX": the kinds and files, without offsets.
    static std::string Summary(const std::vector<TEvent>& events) {
        std::string s;
        for (const TEvent& e : events)
            s += (s.empty() ? "" : ", ") + std::string(1, e.Kind) + " " + e.File;
        return s;
    }

  private:
    // The descriptor's file as the system names it: descriptors opened before the layer
    // was installed count as well.
    static std::string Name(int fd) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
        if (n < 3) return "?";
        return std::string(path + n - 3, 3);
    }
    void Note(TEvent e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    std::mutex mutex_;
    std::vector<TEvent> events_;
};

}  // namespace ostrim::testkit
