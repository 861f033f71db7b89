// A table's BLOB file: a 512-byte header and then fixed-size blocks, each value a chain
// of blocks. It keeps a cache of blocks with read-ahead and run writes, the free-block
// chain and the byte locks that let readers and the one writer of other processes in.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "block_buffer.h"
#include "engine_error.h"
#include "file_handler.h"
#include "little_endian.h"
#include "object_cache.h"
#include "table_file_hooks.h"

namespace ostrim {

class TBlobFile;

inline constexpr uint32_t kBlobHeaderSize = 512;
inline constexpr uint32_t kBlockHeaderSize = 18;
inline constexpr uint8_t kBlobFileVersion = 5;
inline constexpr uint32_t kBlobReadAheadBytes = 16384;
// The most a read for copying out (ViewBlock) takes at once.
inline constexpr uint32_t kBlobViewRunBytes = 65536;
// The most such a read takes when values are read one after the other in block order.
inline constexpr uint32_t kBlobStreamRunBytes = 262144;
inline constexpr size_t kBlockPoolSize = 32;
inline constexpr int32_t kMaxBlobBlocks = 2000000000;
inline constexpr int64_t kMaxBlobFileSize = 4000000000;
// Lock bytes, far beyond anything the file can hold. Every read byte lies inside the
// write range, so a writer shuts out every reader.
inline constexpr int64_t kBlobWriteLockOffset = 0xFFFEFFFFll;
inline constexpr int64_t kBlobWriteLockLength = 65536;
inline constexpr int64_t kBlobReadLockBase = 0xFFFFFFFFll;  // read slot s at base - s

// Offsets inside the BLOB header.
namespace bh {
inline constexpr size_t ChangeCount = 0;
inline constexpr size_t Version = 8;
inline constexpr size_t FreeBlockHead = 9;
inline constexpr size_t NextBlockNumber = 13;
inline constexpr size_t HeaderModified = 17;
}  // namespace bh

// Offsets inside a block's 18-byte header.
namespace bb {
inline constexpr size_t PriorBlock = 0;
inline constexpr size_t NextBlock = 4;
inline constexpr size_t BytesUsed = 8;
inline constexpr size_t BlobId = 10;
inline constexpr size_t TotalLength = 14;
}  // namespace bb

// One block held in memory: its header values unpacked, its payload as stored.
class TBlock : public TCacheEntry<TBlock> {
  public:
    explicit TBlock(TBlobFile* file);

    TBlobFile* GetBlobFile() const noexcept { return file_; }
    int32_t GetBlockNumber() const noexcept { return GetNumber(); }

    // Header values and payload zeroed; the block counts as unmodified.
    void Clear() noexcept;
    // Takes block size bytes from a file buffer, unscrambling them there first when the
    // table is encrypted.
    void LoadFromBuffer(uint8_t* buffer) noexcept;
    // Puts block size bytes into a file buffer, scrambled there when encrypted.
    void SaveToBuffer(uint8_t* buffer) noexcept;

    // The smaller of count and BytesUsed from the payload at offset; count above the
    // payload size raises 10029.
    int32_t ReadData(int32_t offset, int32_t count, void* destination) const;
    // BytesUsed becomes offset + count.
    int32_t WriteData(int32_t offset, int32_t count, const void* source);
    const uint8_t* Payload() const noexcept { return payload_.get(); }

    int32_t GetPriorBlock() const noexcept { return priorBlock_; }
    int32_t GetNextBlock() const noexcept { return nextBlock_; }
    uint16_t GetBytesUsed() const noexcept { return bytesUsed_; }
    int32_t GetBlobId() const noexcept { return blobId_; }
    int32_t GetTotalLength() const noexcept { return totalLength_; }
    // A different value marks the block modified.
    void SetPriorBlock(int32_t v) noexcept;
    void SetNextBlock(int32_t v) noexcept;
    void SetBlobId(int32_t v) noexcept;
    void SetTotalLength(int32_t v) noexcept;
    void SetBytesUsed(uint16_t v) noexcept;
    // A block that turns modified is noted by its file, whose flush then looks at the
    // noted blocks instead of at every block the cache holds.
    void SetModified(bool modified = true) noexcept;

  private:
    friend class TBlobFile;
    void SizePayload(uint32_t payloadSize);
    // Taken out of range of the payload: a damaged BytesUsed never leads a copy outside it.
    int32_t UsedBytes() const noexcept;

    TBlobFile* file_;
    std::unique_ptr<uint8_t[]> payload_;
    uint32_t payloadSize_ = 0;
    int32_t priorBlock_ = 0;
    int32_t nextBlock_ = 0;
    uint16_t bytesUsed_ = 0;
    int32_t blobId_ = 0;
    int32_t totalLength_ = 0;
};

struct BlockCacheTraits {
    static constexpr int kRecentProbe = 4;
    static constexpr size_t kGrowStep = 32;
    static constexpr uint16_t kCorruptError = OSTRIM_MEMOCORRUPT;
};
using TBlockCache = TObjectCache<TBlock, BlockCacheTraits>;
using TBlockStack = TObjectPool<TBlock, kBlockPoolSize>;

// A block as read, for a caller that only copies out of it: its header values and its
// payload, in the cache or in the file's run buffer, valid until the next call on the file.
struct TBlockView {
    int32_t Number = 0;
    int32_t NextBlock = 0;
    int32_t BlobId = 0;
    int32_t TotalLength = 0;
    int32_t UsedBytes = 0;  // BytesUsed, never past the payload
    const uint8_t* Payload = nullptr;
};

// Receives each finding of a verify or repair run as its text.
using TVerifyLog = std::function<void(std::string_view text)>;

class TBlobFile : public TFileHandler {
  public:
    explicit TBlobFile(TTableFileOwner& owner);
    ~TBlobFile() override;
    TBlobFile(const TBlobFile&) = delete;
    TBlobFile& operator=(const TBlobFile&) = delete;

    // The data header's block size (0 means 512) and scrambling, given before the file is
    // created or opened. A size that leaves no useful payload is refused when the file is
    // created or opened (8961).
    void SetBlockSize(uint32_t blockSize);
    void SetEncrypted(bool encrypted) noexcept { encrypted_ = encrypted; }
    bool IsEncrypted() const noexcept { return encrypted_; }
    uint32_t GetBlockSize() const noexcept { return blockSize_; }
    int32_t GetPayloadSize() const noexcept { return int32_t(blockSize_ - kBlockHeaderSize); }

    // --- File and header ------------------------------------------------------------
    // The file is empty until the header is first written.
    void CreateFile() override;
    void Open() override;
    // Unwritten blocks are dropped.
    void Close() override;
    void ReadHeader();
    bool WriteHeader(bool force);
    // True, and the stored header taken over, when another handle wrote the header.
    bool HeaderChanged();
    void MarkHeaderChanged() noexcept;
    int32_t GetChangeCount() const noexcept { return HeaderGet<int32_t>(bh::ChangeCount); }
    uint8_t GetVersion() const noexcept { return header_[bh::Version]; }
    int32_t GetFreeBlockHead() const noexcept { return HeaderGet<int32_t>(bh::FreeBlockHead); }
    int32_t GetNextBlockNumber() const noexcept { return HeaderGet<int32_t>(bh::NextBlockNumber); }
    bool IsHeaderModified() const noexcept { return header_[bh::HeaderModified] != 0; }
    // A damaged header's next number below 0 counts as 0: no count below -1, no overflow.
    int32_t GetBlockCount() const noexcept { return std::max(GetNextBlockNumber(), 0) - 1; }
    // The header bytes as held (unscrambled).
    std::span<const uint8_t, kBlobHeaderSize> GetHeaderBytes() const noexcept { return header_; }
    // Drops every block: the file ends after its header again.
    void Empty();
    // Remote tables: the change counter the server reported.
    void SetRemoteChangeCount(int32_t changeCount) noexcept;

    // --- Blocks ---------------------------------------------------------------------
    // The block with that number, its use count raised; false and no block when the
    // cursor's table-read step reloaded the table (the caller restarts). Asking for the
    // next block number appends a zeroed block.
    bool GetBlock(TTableFileCursor* cursor, int32_t blockNumber, bool readAhead,
                  int32_t blocksWanted, TBlock*& block);
    void ReleaseBlock(TBlock* block) noexcept {
        if (block) block->Release();
    }
    // Block n to copy out of, not held: the cached block when there is one (its unsaved
    // changes win), else the block from a run read as GetBlock reads it, but into a run
    // buffer of its own that the cache never takes in. A value read once then costs one
    // copy out of the read, neither taking each block in and out of the cache nor evicting
    // what it holds. False when the cursor's table-read step reloaded the table.
    bool ViewBlock(TTableFileCursor* cursor, int32_t blockNumber, bool readAhead,
                   int32_t blocksWanted, TBlockView& view);
    // A cleared block to write into (use count raised): the head of the free-block
    // chain, else a new block at the end.
    bool AllocateBlock(TTableFileCursor* cursor, TBlock*& block);
    // Puts the block at the head of the free-block chain; its other contents stay.
    void FreeBlock(TBlock* block);
    int32_t GetFreeBlockNumber() const noexcept;
    bool FlushBlocks();
    void ClearBlockCache();
    void TrimBlockCache();
    // Frees a value's whole chain and sets the reference to 0. A block of another value
    // raises 8963 unless adopt is set (repair only), which re-stamps it. False when the
    // table had to be reloaded before anything was freed.
    bool FreeBlobChain(TTableFileCursor* cursor, int32_t& firstBlock, bool adopt, int32_t blobId);
    // Frees the chain from `block` (held by the caller, released here) to its end. The
    // whole chain is checked before the first block is freed.
    bool FreeBlockChain(TTableFileCursor* cursor, TBlock* block, bool adopt, int32_t blobId,
                        int32_t blocksExpected);
    // Walks the chain from `first` (not held) and appends its block numbers to `out`,
    // checking every link: a number outside the file or a chain that comes back to a
    // block raises 8963; a block whose BLOB id is not `blobId` raises foreignError
    // unless adopt is set, which re-stamps it. False when the table had to be reloaded.
    bool CollectChain(TTableFileCursor* cursor, int32_t first, int32_t blobId,
                      int32_t blocksExpected, bool adopt, uint16_t foreignError,
                      std::vector<int32_t>& out);
    // A cached block or, when it is not cached, a cleared block object for that number
    // without reading it: for a caller that rewrites the whole block.
    TBlock* GetBlockForOverwrite(int32_t blockNumber);
    bool IsValidBlockPointer(int32_t blockNumber) const noexcept;

    // --- Taking back one edit's block changes ----------------------------------------
    // Between BeginBlockUndo and EndBlockUndo (or UndoBlockChanges), every block the file
    // hands out to be changed (overwritten, allocated, freed, appended) is kept as it was
    // the first time, with the free-block head and the block count. UndoBlockChanges puts
    // all of it back in the cache, marked for writing, and blocks appended since are
    // dropped, so that a failed edit's writes can be overwritten by the state before it
    // and the file cut back to its header. The caller holds the table's write lock.
    void BeginBlockUndo();
    void EndBlockUndo() noexcept;
    void UndoBlockChanges() noexcept;
    bool InBlockUndo() const noexcept { return undoActive_; }

    // --- Checks (blob_file_check.cpp) ------------------------------------------------
    // On the first open by a cursor: 12035 for a wrong version, 8961 for a damaged header.
    void CheckHeader() const;
    // The header against the file's size; findings go to log, repaired unless
    // verifyOnly. True when nothing was found.
    bool VerifyFile(const TVerifyLog& log, bool verifyOnly);
    // One value's chain: the BLOB field of physical record recordNumber with blobId and
    // the first-block reference of the record (set to 0 by a repair that drops it).
    bool VerifyBlobChain(TTableFileCursor* cursor, const TVerifyLog& log, bool verifyOnly,
                         bool adopt, int32_t recordNumber, int32_t blobId, int32_t& firstBlock);

    // --- Locks ----------------------------------------------------------------------
    bool LockWrite();
    bool UnlockWrite();
    // The read slot it holds goes to UnlockRead.
    bool LockRead(uint16_t& slot);
    bool UnlockRead(uint16_t slot);
    // Attempts (3 ms apart) before a lock gives up.

    std::string_view GetTableName() const noexcept { return FileName(); }
    TTableFileOwner& GetOwner() const noexcept { return owner_; }
    int32_t GetReadAheadCount() const noexcept { return readAheadCount_; }
    size_t GetCacheLimit() const noexcept { return cache_.Capacity(); }
    size_t GetCachedBlockCount() const noexcept { return cache_.Count(); }
    int64_t BlockOffset(int32_t blockNumber) const noexcept {
        return int64_t(kBlobHeaderSize) + int64_t(blockNumber - 1) * blockSize_;
    }
    [[noreturn]] void RaiseTableError(uint16_t code) const;

  private:
    template <class T>
    T HeaderGet(size_t at) const noexcept {
        return LoadLE<T>(header_.data() + at);
    }
    template <class T>
    void HeaderSet(size_t at, T v) noexcept {
        StoreLE(header_.data() + at, v);
    }
    void SetHeaderModified(bool modified) noexcept { header_[bh::HeaderModified] = modified; }
    void SetFreeBlockHead(int32_t blockNumber) noexcept;
    void NewHeader() noexcept;
    void CheckBlockSize() const;
    // The header's counters within what the file can hold (8961 otherwise).
    void CheckHeaderCounters(std::span<const uint8_t, kBlobHeaderSize> header) const;
    void SizeCaches();
    size_t ComputedCacheLimit() const noexcept;
    std::unique_ptr<TBlock> MakeBlock();
    TBlock* AcquireBlock(int32_t blockNumber);
    friend class TBlock;
    void NoteModifiedBlock(int32_t blockNumber) noexcept;
    bool FlushForRoom();
    // The run of blocks to read from n on: the blocks wanted, at most limit and the blocks
    // the file has; 1 without read-ahead.
    int32_t RunLength(int32_t blockNumber, bool readAhead, int32_t blocksWanted,
                      int32_t limit) const noexcept;
    void ReadBlocks(int32_t blockNumber, int32_t count);
    // Reads count blocks from n on into the run buffer; the first `needed` must be in the
    // file (unless short reads are allowed), the rest are taken as far as the file goes.
    void ReadViewRun(int32_t blockNumber, int32_t count, int32_t needed);
    int32_t StreamRunBlocks() const noexcept;
    // Every cached block to the pool and the run buffer's blocks forgotten.
    void ClearCache();
    bool AllowShortReads() const noexcept;
    void ForceFlushIfAsked();
    // The block as it is now, the first time in an undo span that it is to change.
    void KeepBlockImage(const TBlock& block);
    bool NeedsBlockImage(int32_t blockNumber) const noexcept;

    struct TBlockImage {
        int32_t Number = 0;
        int32_t PriorBlock = 0, NextBlock = 0, BlobId = 0, TotalLength = 0;
        uint16_t BytesUsed = 0;
        std::vector<uint8_t> Payload;
    };

    TTableFileOwner& owner_;
    uint32_t blockSize_ = 512;
    bool encrypted_ = false;
    TBlockBuffer readBuffer_;
    TBlockBuffer writeBuffer_;
    // The blocks ViewBlock read last, unscrambled: only as good as the cache, so they are
    // forgotten whenever the cache is cleared and whenever blocks are written.
    TBlockBuffer viewBuffer_;
    int32_t viewFirst_ = 0;
    int32_t viewCount_ = 0;
    // The block after the last one viewed, and whether the value being viewed began there.
    int32_t viewNext_ = 0;
    bool viewStreaming_ = false;
    int64_t readWindowOffset_ = 0;
    int64_t readWindowLength_ = 0;
    std::array<uint8_t, kBlobHeaderSize> header_{};
    int32_t readAheadCount_ = 1;
    TBlockStack pool_;  // before the cache: it takes the cache's objects back
    TBlockCache cache_;
    std::vector<TBlock*> flushList_;
    // The blocks that turned modified since the last flush, and those it left modified (in
    // use, or in the bytes being read); every block of the cache once the list would
    // outgrow it (see NoteModifiedBlock).
    std::vector<int32_t> noted_;
    bool notedOverflow_ = false;
    bool undoActive_ = false;
    int32_t undoFreeHead_ = 0;
    int32_t undoNextBlock_ = 1;
    std::vector<TBlockImage> undoImages_;
    std::unordered_set<int32_t> undoKept_;
};

}  // namespace ostrim
