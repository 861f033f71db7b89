// Test helpers for the BLOB file: a file in a private folder, values written through a
// BLOB buffer, and the stored block headers read back from the file itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blob_buffer.h"
#include "blob_file.h"
#include "file_test_support.h"
#include "page_scrambler.h"

namespace ostrim::testkit {

// A cursor whose table-read step reports a reload the first `reloads` times.
class TReloadingCursor final : public TTableFileCursor {
  public:
    explicit TReloadingCursor(int reloads) : reloads_(reloads) {}
    bool BeginTableRead() override {
        ++calls;
        return reloads_ < 0 || calls <= reloads_;
    }
    int32_t EstimateReadCount(TReadDirection) override { return 1; }
    int calls = 0;

  private:
    int reloads_;  // negative: for ever
};

struct TStoredBlock {
    int32_t PriorBlock, NextBlock;
    uint16_t BytesUsed;
    int32_t BlobId, TotalLength;
    std::string Payload;
};

class BlobFileTest : public ::testing::Test {
  protected:
    std::unique_ptr<TBlobFile> NewHandle(uint32_t blockSize = 512, bool encrypted = false) {
        auto file = std::make_unique<TBlobFile>(owner);
        file->SetFileName(Path());
        file->SetBlockSize(blockSize);
        file->SetEncrypted(encrypted);
        return file;
    }
    // A new file with its header written.
    std::unique_ptr<TBlobFile> Create(uint32_t blockSize = 512, bool encrypted = false) {
        auto file = NewHandle(blockSize, encrypted);
        file->CreateFile();
        file->WriteHeader(false);
        return file;
    }
    static std::string Bytes(size_t n, int seed = 0) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed) * 13 + i / 251) & 0xFF);
        return s;
    }
    // Saves a new value; returns its first block.
    static int32_t SaveValue(TBlobFile& file, const std::string& value, int32_t blobId) {
        TBlobBuffer buffer(file, nullptr);
        buffer.SetSize(int32_t(value.size()));
        std::copy(value.begin(), value.end(), buffer.GetData());
        buffer.Save(blobId);
        return buffer.GetFirstBlock();
    }
    static std::string LoadValue(TBlobFile& file, int32_t first, int32_t blobId,
                                 TTableFileCursor* cursor = nullptr) {
        TBlobBuffer buffer(file, cursor);
        buffer.SetBlobId(blobId);
        buffer.SetFirstBlock(first);
        buffer.Load();
        return {reinterpret_cast<const char*>(buffer.GetData()), size_t(buffer.GetSize())};
    }
    static void Persist(TBlobFile& file) {
        file.FlushBlocks();
        file.WriteHeader(false);
    }
    // The chain from `first` as the cache holds it.
    static std::vector<int32_t> Chain(TBlobFile& file, int32_t first) {
        std::vector<int32_t> out;
        for (int32_t n = first; n != 0 && out.size() < 100;) {
            TBlock* b = nullptr;
            file.GetBlock(nullptr, n, false, 1, b);
            out.push_back(n);
            n = b->GetNextBlock();
            file.ReleaseBlock(b);
        }
        return out;
    }
    // Changes a block in the cache and writes it, as damage on disk would look.
    template <class Fn>
    static void Damage(TBlobFile& file, int32_t n, Fn&& fn) {
        TBlock* b = nullptr;
        file.GetBlock(nullptr, n, false, 1, b);
        fn(*b);
        b->SetModified();
        file.ReleaseBlock(b);
        Persist(file);
        file.ClearBlockCache();
    }
    TStoredBlock StoredBlock(int32_t n, uint32_t blockSize = 512, bool encrypted = false) const {
        std::string raw = ReadWholeFile(Path()).substr(512 + size_t(n - 1) * blockSize, blockSize);
        if (encrypted) {
            UnscrambleBlock(raw.data(), kBlockHeaderSize, FileContentSeeds);
            UnscrambleBlock(raw.data() + kBlockHeaderSize, blockSize - kBlockHeaderSize,
                            FileContentSeeds);
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data());
        TStoredBlock b;
        b.PriorBlock = LoadLE<int32_t>(p + bb::PriorBlock);
        b.NextBlock = LoadLE<int32_t>(p + bb::NextBlock);
        b.BytesUsed = LoadLE<uint16_t>(p + bb::BytesUsed);
        b.BlobId = LoadLE<int32_t>(p + bb::BlobId);
        b.TotalLength = LoadLE<int32_t>(p + bb::TotalLength);
        b.Payload = raw.substr(kBlockHeaderSize, b.BytesUsed);
        return b;
    }
    std::string Path() const { return folder / "NOTES.BLB"; }

    TTestFolder folder;
    TPlainTableFileOwner owner;
};

}  // namespace ostrim::testkit
