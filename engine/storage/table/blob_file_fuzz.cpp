// Random bytes as a BLOB file: the header check, the file verification, and the block
// readers walking chains from references taken from the input (as damaged records would
// hold them), then a repair of the same. Every input ends in a coded engine error or in
// chains whose every block lies inside the file and whose value fits its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "blob_buffer.h"
#include "blob_file.h"
#include "engine_error.h"
#include "file_handler.h"
#include "little_endian.h"

namespace {

using namespace ostrim;

constexpr size_t kMaxInput = 64 * 1024;
constexpr std::string_view kName = "Memory/FUZZ.BLB";
constexpr int kMaxReferences = 4;
// Block size and flags, then the references (first block and BLOB id), then the file.
constexpr size_t kPrefixBytes = 3 + kMaxReferences * 8;

volatile int64_t sink;

struct TReference {
    int32_t FirstBlock, BlobId;
};

template <class F>
void Try(F&& f) {
    try {
        f();
    } catch (const EOSTRIMEngineError&) {
    }
}

void ReadChain(TBlobFile& file, const TReference& ref) {
    std::vector<int32_t> chain;
    Try([&] {
        if (!file.CollectChain(nullptr, ref.FirstBlock, ref.BlobId, 0, false, OSTRIM_MEMOCORRUPT,
                               chain))
            return;
        for (int32_t n : chain)
            if (!file.IsValidBlockPointer(n) || n == 0) __builtin_trap();
    });
    Try([&] {
        TBlock* block = nullptr;
        if (!file.IsValidBlockPointer(ref.FirstBlock) || ref.FirstBlock == 0) return;
        if (!file.GetBlock(nullptr, ref.FirstBlock, true, 4, block)) return;
        std::vector<uint8_t> out(size_t(file.GetPayloadSize()));
        const int32_t n = block->ReadData(0, file.GetPayloadSize(), out.data());
        if (n < 0 || n > file.GetPayloadSize()) __builtin_trap();
        sink = sink + block->GetNextBlock() + block->GetTotalLength();
        file.ReleaseBlock(block);
    });
    Try([&] {
        TBlobBuffer buffer(file, nullptr);
        buffer.SetBlobId(ref.BlobId);
        buffer.SetFirstBlock(ref.FirstBlock);
        buffer.Load();
        const uint8_t* bytes = buffer.GetData();
        for (int32_t i = 0; i < buffer.GetSize(); ++i) sink = sink + bytes[i];
    });
}

void CheckFile(uint32_t blockSize, bool encrypted, bool verifyOnly, bool adopt,
               const std::vector<TReference>& refs) {
    TPlainTableFileOwner owner;
    TBlobFile file(owner);
    file.SetInMemory(true);
    file.SetFileName(kName);
    file.SetBlockSize(blockSize);
    file.SetEncrypted(encrypted);
    try {
        file.Open();
    } catch (const EOSTRIMEngineError&) {
        return;
    }
    Try([&] { file.CheckHeader(); });
    Try([&] {
        file.VerifyFile([](std::string_view text) { sink = sink + text.size(); }, verifyOnly);
    });
    int32_t record = 0;
    for (const TReference& ref : refs) {
        ++record;
        if (verifyOnly) ReadChain(file, ref);
        Try([&] {
            int32_t first = ref.FirstBlock;
            file.VerifyBlobChain(
                nullptr, [](std::string_view text) { sink = sink + text.size(); }, verifyOnly,
                adopt, record, ref.BlobId, first);
            if (first != 0 && first != ref.FirstBlock) __builtin_trap();
        });
    }
    Try([&] {
        file.FlushBlocks();
        file.WriteHeader(false);
    });
    file.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefixBytes || size > kMaxInput) return 0;
    static constexpr uint32_t kSizes[] = {64, 128, 512, 1024, 4096, 18, 0, 63};
    const uint32_t blockSize = (data[0] & 8) ? LoadLE<uint16_t>(data + 1) : kSizes[data[0] & 7];
    const bool encrypted = data[0] & 16;
    const bool adopt = data[0] & 32;
    std::vector<TReference> refs;
    for (int i = 0; i < kMaxReferences; ++i) {
        const uint8_t* p = data + 3 + i * 8;
        // Small numbers mostly, so that references meet the blocks of the file.
        const int32_t first = (data[0] & 64) ? LoadLE<int32_t>(p) : int32_t(p[0] % 64);
        refs.push_back({first, LoadLE<int32_t>(p + 4)});
    }
    data += kPrefixBytes;
    size -= kPrefixBytes;
    // A header with the right version now and then, so that the input reaches the blocks.
    std::vector<uint8_t> bytes(data, data + size);
    if ((data - kPrefixBytes)[0] & 128 && bytes.size() > bh::Version)
        bytes[bh::Version] = kBlobFileVersion;
    for (const bool verifyOnly : {true, false}) {
        {
            TFileHandler writer;
            writer.SetInMemory(true);
            writer.SetFileName(kName);
            writer.CreateFile();
            if (!bytes.empty()) writer.WriteAt(0, bytes.data(), int32_t(bytes.size()));
        }
        CheckFile(blockSize, encrypted, verifyOnly, adopt, refs);
    }
    return 0;
}
