// A whole BLOB value held in memory while a cursor works on a BLOB field of its current
// record: loaded from its chain at once, saved back over the old chain (reusing its
// blocks, appending or freeing the difference), and, for full-text upkeep, the value as
// it was loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "blob_file.h"
#include "block_buffer.h"

namespace ostrim {

enum class TBlobOpenMode : uint16_t { Read = 1, Write = 2 };

class TBlobBuffer {
  public:
    // Loads against a peer that keeps changing the table give up after this many
    // restarts with 10249.
    static constexpr int kMaxLoadRestarts = 1000;

    // The cursor's table-read step runs before each disk read; it may be null.
    TBlobBuffer(TBlobFile& file, TTableFileCursor* cursor) noexcept
        : file_(file), cursor_(cursor) {}
    TBlobBuffer(const TBlobBuffer&) = delete;
    TBlobBuffer& operator=(const TBlobBuffer&) = delete;

    bool IsModified() const noexcept { return modified_; }
    int32_t GetBlobId() const noexcept { return blobId_; }
    void SetBlobId(int32_t id) noexcept { blobId_ = id; }
    int32_t GetRecordNumber() const noexcept { return recordNumber_; }
    void SetRecordNumber(int32_t n) noexcept { recordNumber_ = n; }
    uint16_t GetFieldNumber() const noexcept { return fieldNumber_; }
    void SetFieldNumber(uint16_t n) noexcept { fieldNumber_ = n; }
    int32_t GetFirstBlock() const noexcept { return firstBlock_; }
    void SetFirstBlock(int32_t n) noexcept { firstBlock_ = n; }
    TBlobOpenMode GetOpenMode() const noexcept { return openMode_; }
    void SetOpenMode(TBlobOpenMode mode) noexcept { openMode_ = mode; }
    uint16_t GetOpenCount() const noexcept { return openCount_; }
    void AddRef() noexcept { ++openCount_; }
    void Release() noexcept {
        if (openCount_ > 0) --openCount_;
    }

    int32_t GetSize() const noexcept { return size_; }
    // A new size marks the buffer modified; added bytes are zero, 0 frees the data.
    void SetSize(int32_t size);
    // Room for a value of size bytes without changing the size. The room at least doubles
    // when it grows (never past limit, unless size is beyond it), so that a value written
    // piece by piece is copied a few times, not once per piece.
    void Reserve(int32_t size, int32_t limit);
    // Bytes written inside the value change it without changing its size; an emptied
    // value whose chain was freed is what the file holds again.
    void SetModified(bool modified) noexcept { modified_ = modified; }
    // Count bytes from source written at offset, the value growing to offset + count when
    // that is longer (the room as Reserve gives it, up to limit); only a gap between the
    // old end and offset is zeroed, the rest being written over.
    void Write(int32_t offset, const uint8_t* source, int32_t count, int32_t limit);
    // The buffer as newly made for another value of the same file, so that a cursor opening
    // values one after another allocates neither buffers nor their memory: the rooms of
    // the value and the old value are kept up to keepRoom bytes each (larger ones are
    // given back). Their bytes are stale, and nothing reads past the sizes, which are 0.
    void Recycle(size_t keepRoom) noexcept;
    size_t GetRoom() const noexcept { return data_.Capacity(); }
    TBlobFile& GetFile() const noexcept { return file_; }
    uint8_t* GetData() noexcept { return data_.Data(); }
    const uint8_t* GetData() const noexcept { return data_.Data(); }
    const uint8_t* GetOldData() const noexcept { return oldData_.Data(); }
    int32_t GetOldSize() const noexcept { return oldSize_; }
    void KeepOldValue();

    // What a save changes in the buffer, for an edit that saved it and then failed: the
    // chain and id it had, and the old value full-text upkeep compares with (moved out,
    // for the save keeps the new one). Put back, the value is unsaved and modified again,
    // to be posted once more.
    struct TSavedState {
        int32_t FirstBlock = 0;
        int32_t BlobId = 0;
        TBlockBuffer OldData;
        int32_t OldSize = 0;
    };
    TSavedState TakeSavedState() noexcept;
    void RestoreSavedState(TSavedState&& state) noexcept;

    // Reads the value of the chain at the first block: 8708 when a block carries another
    // BLOB id (the value was replaced since the record was read), 8963 for a chain that
    // leaves the file or loops, 8711 when the chain holds fewer bytes than the value.
    void Load();
    // Writes the value over the chain it was loaded from, checked first to belong to the
    // buffer's BLOB id (8708 and nothing written otherwise), and gives the chain the new
    // id. An empty value is never written: its chain is freed instead (FreeBlocks).
    void Save(int32_t newBlobId);
    // Frees the value's chain, checked first to belong to the buffer's BLOB id.
    void FreeBlocks();

  private:
    // Room for `bytes` of a value of `total` bytes being loaded; the size is left alone.
    void RoomToLoad(int32_t bytes, int32_t total);
    // The old chain's block numbers, every block checked to be this value's.
    void CollectOwnChain();
    template <class Step>
    void WithRestarts(Step&& step);

    TBlobFile& file_;
    TTableFileCursor* cursor_;
    bool modified_ = false;
    int32_t blobId_ = 0;
    int32_t recordNumber_ = 0;
    uint16_t fieldNumber_ = 0;
    int32_t firstBlock_ = 0;
    TBlockBuffer data_;
    TBlockBuffer oldData_;
    int32_t size_ = 0;
    int32_t oldSize_ = 0;
    TBlobOpenMode openMode_ = TBlobOpenMode::Read;
    uint16_t openCount_ = 0;
    std::vector<int32_t> chain_;
};

}  // namespace ostrim
