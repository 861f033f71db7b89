#include "blob_buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace ostrim {

namespace {

constexpr size_t kDataStep = 4096;
// The room a load takes at once, up to the value's length.
constexpr int64_t kLoadStep = 1 << 20;

int32_t BlocksFor(int64_t bytes, int64_t payload) noexcept {
    if (bytes <= 0) return 1;
    return int32_t(std::min<int64_t>(INT32_MAX, (bytes + payload - 1) / payload));
}

// Releases the held block however the scope is left.
struct THeldBlock {
    TBlobFile& File;
    TBlock* Block = nullptr;
    ~THeldBlock() { File.ReleaseBlock(Block); }
    void Reset(TBlock* block = nullptr) noexcept {
        File.ReleaseBlock(Block);
        Block = block;
    }
};

}  // namespace

void TBlobBuffer::SetSize(int32_t size) {
    if (size < 0) file_.RaiseTableError(OSTRIM_INVALIDBLOBLEN);
    if (size == size_) return;
    modified_ = true;
    if (size == 0) {
        data_.Free();
    } else if (size_t(size) > data_.Capacity()) {
        // Bytes past the old size may be stale in a buffer that never shrinks.
        if (data_.Capacity() > size_t(size_))
            std::memset(data_.Data() + size_, 0, data_.Capacity() - size_t(size_));
        ResizeBlockBuffer(size_t(size), kDataStep, data_);
    } else if (size > size_) {
        std::memset(data_.Data() + size_, 0, size_t(size - size_));
    }
    size_ = size;
}

void TBlobBuffer::Reserve(int32_t size, int32_t limit) {
    if (size <= 0 || size_t(size) <= data_.Capacity()) return;
    const size_t doubled = std::min(2 * data_.Capacity(), size_t(std::max(limit, size)));
    ResizeBlockBuffer(std::max(size_t(size), doubled), kDataStep, data_);
}

void TBlobBuffer::Write(int32_t offset, const uint8_t* source, int32_t count, int32_t limit) {
    if (offset < 0 || count < 0 || int64_t(offset) + count > INT32_MAX)
        file_.RaiseTableError(OSTRIM_INVALIDBLOBLEN);
    const int32_t end = offset + count;
    if (end > size_) {
        Reserve(end, limit);
        // The room past the old end may be stale in a buffer that never shrinks.
        if (offset > size_) std::memset(data_.Data() + size_, 0, size_t(offset - size_));
        size_ = end;
        modified_ = true;
    }
    if (count > 0) {
        std::memcpy(data_.Data() + offset, source, size_t(count));
        modified_ = true;
    }
}

void TBlobBuffer::Recycle(size_t keepRoom) noexcept {
    modified_ = false;
    blobId_ = recordNumber_ = firstBlock_ = 0;
    fieldNumber_ = 0;
    size_ = oldSize_ = 0;
    if (data_.Capacity() > keepRoom) data_.Free();
    if (oldData_.Capacity() > keepRoom) oldData_.Free();
    openMode_ = TBlobOpenMode::Read;
    openCount_ = 0;
    chain_.clear();
}

void TBlobBuffer::KeepOldValue() {
    oldSize_ = size_;
    if (size_ == 0) {
        oldData_.Free();
        return;
    }
    if (size_t(size_) > oldData_.Capacity()) ResizeBlockBuffer(size_t(size_), kDataStep, oldData_);
    std::memcpy(oldData_.Data(), data_.Data(), size_t(size_));
}

TBlobBuffer::TSavedState TBlobBuffer::TakeSavedState() noexcept {
    TSavedState state{firstBlock_, blobId_, std::move(oldData_), oldSize_};
    oldData_ = TBlockBuffer();
    oldSize_ = 0;
    return state;
}

void TBlobBuffer::RestoreSavedState(TSavedState&& state) noexcept {
    firstBlock_ = state.FirstBlock;
    blobId_ = state.BlobId;
    oldData_ = std::move(state.OldData);
    oldSize_ = state.OldSize;
    modified_ = true;
}

template <class Step>
void TBlobBuffer::WithRestarts(Step&& step) {
    // A step returns false when the table was reloaded under it; against a peer that
    // never stops writing this gives up instead of trying for ever.
    for (int restarts = 0; !step(); ++restarts) {
        if (restarts == kMaxLoadRestarts) file_.RaiseTableError(OSTRIM_LOCKTIMEOUT);
    }
}

void TBlobBuffer::RoomToLoad(int32_t bytes, int32_t total) {
    if (size_t(bytes) <= data_.Capacity()) return;
    // A length the chain does not really have (damage) is never allocated whole: past the
    // first step the room only doubles as the blocks read show it is needed.
    const int64_t room = std::max<int64_t>({bytes, 2 * int64_t(data_.Capacity()), kLoadStep});
    ResizeBlockBuffer(size_t(std::min<int64_t>(total, room)), kDataStep, data_);
}

void TBlobBuffer::Load() {
    if (firstBlock_ == 0) {
        SetSize(0);
        modified_ = false;
        return;
    }
    const int64_t payload = file_.GetPayloadSize();
    WithRestarts([&] {
        const int32_t count = file_.GetBlockCount();
        if (firstBlock_ < 0 || firstBlock_ > count) file_.RaiseTableError(OSTRIM_MEMOCORRUPT);
        TBlockView block;
        if (!file_.ViewBlock(cursor_, firstBlock_, false, 1, block)) return false;
        if (block.BlobId != blobId_) file_.RaiseTableError(OSTRIM_KEYORRECDELETED);
        const int32_t total = block.TotalLength;
        // A length the file's blocks cannot hold ends the chain early by definition;
        // it is never allocated.
        if (total < 0 || int64_t(total) > int64_t(count) * payload) {
            SetSize(0);
            modified_ = false;
            file_.RaiseTableError(OSTRIM_ENDOFBLOB);
        }
        // The value is what has been copied so far: the room it is copied into keeps its
        // bytes, which nothing reads past the size.
        modified_ = true;
        size_ = 0;
        while (size_ < total) {
            if (block.BlobId != blobId_) file_.RaiseTableError(OSTRIM_KEYORRECDELETED);
            const int32_t want = int32_t(std::min<int64_t>(payload, total - size_));
            const int32_t got = std::min(want, block.UsedBytes);
            if (got > 0) {
                RoomToLoad(size_ + got, total);
                std::memcpy(data_.Data() + size_, block.Payload, size_t(got));
                size_ += got;
            }
            if (got < want || size_ >= total || block.NextBlock == 0) break;
            const int32_t next = block.NextBlock;
            // A block that links to itself would be read again and again.
            if (next < 0 || next > count || next == block.Number)
                file_.RaiseTableError(OSTRIM_MEMOCORRUPT);
            if (!file_.ViewBlock(cursor_, next, true, BlocksFor(total - size_, payload), block))
                return false;
        }
        modified_ = false;
        if (size_ != total) file_.RaiseTableError(OSTRIM_ENDOFBLOB);
        return true;
    });
}

void TBlobBuffer::CollectOwnChain() {
    chain_.clear();
    if (firstBlock_ == 0) return;
    const int64_t payload = file_.GetPayloadSize();
    WithRestarts([&] {
        chain_.clear();
        if (firstBlock_ < 0 || firstBlock_ > file_.GetBlockCount())
            file_.RaiseTableError(OSTRIM_MEMOCORRUPT);
        int32_t expected = 1;
        {
            THeldBlock first{file_};
            if (!file_.GetBlock(cursor_, firstBlock_, false, 1, first.Block)) return false;
            // Another value owns the chain now: it is neither overwritten nor freed.
            if (first.Block->GetBlobId() != blobId_) file_.RaiseTableError(OSTRIM_KEYORRECDELETED);
            expected = BlocksFor(first.Block->GetTotalLength(), payload);
        }
        return file_.CollectChain(cursor_, firstBlock_, blobId_, expected, false,
                                  OSTRIM_KEYORRECDELETED, chain_);
    });
}

void TBlobBuffer::Save(int32_t newBlobId) {
    if (size_ == 0) return;
    // Every block of the old chain is checked before the first byte is written, so a
    // refused save leaves both this value and any other one as they were.
    CollectOwnChain();
    const int32_t payload = file_.GetPayloadSize();
    int32_t written = 0;
    size_t reused = 0;
    int32_t first = 0;
    {
        THeldBlock current{file_};
        while (written < size_) {
            TBlock* block = nullptr;
            if (reused < chain_.size()) {
                block = file_.GetBlockForOverwrite(chain_[reused++]);
            } else if (!file_.AllocateBlock(nullptr, block)) {
                file_.RaiseTableError(OSTRIM_MEMOCORRUPT);
            }
            const int32_t prior = current.Block ? current.Block->GetBlockNumber() : 0;
            block->SetPriorBlock(prior);
            block->SetBlobId(newBlobId);
            block->SetTotalLength(prior == 0 ? size_ : 0);
            if (current.Block) current.Block->SetNextBlock(block->GetBlockNumber());
            if (first == 0) first = block->GetBlockNumber();
            current.Reset(block);
            const int32_t n = std::min(payload, size_ - written);
            written += block->WriteData(0, n, data_.Data() + written);
        }
        current.Block->SetNextBlock(0);
    }
    if (written != size_) file_.RaiseTableError(OSTRIM_ENDOFBLOB);
    // The surplus of the old chain, all checked above to be this value's.
    for (size_t i = reused; i < chain_.size(); ++i) {
        THeldBlock surplus{file_};
        if (!file_.GetBlock(nullptr, chain_[i], true, int32_t(chain_.size() - i), surplus.Block))
            file_.RaiseTableError(OSTRIM_MEMOCORRUPT);
        file_.FreeBlock(surplus.Block);
    }
    firstBlock_ = first;
    blobId_ = newBlobId;
    modified_ = false;
}

void TBlobBuffer::FreeBlocks() {
    if (firstBlock_ == 0) return;
    CollectOwnChain();
    for (size_t i = 0; i < chain_.size(); ++i) {
        THeldBlock block{file_};
        if (!file_.GetBlock(nullptr, chain_[i], true, int32_t(chain_.size() - i), block.Block))
            file_.RaiseTableError(OSTRIM_MEMOCORRUPT);
        file_.FreeBlock(block.Block);
    }
    firstBlock_ = 0;
}

}  // namespace ostrim
