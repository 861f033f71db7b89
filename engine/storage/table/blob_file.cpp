#include "blob_file.h"

#include "engine_system.h"
#include "page_scrambler.h"

#include <algorithm>
#include <cstring>

namespace ostrim {

namespace {

constexpr size_t kFileBufferStep = 4096;

void GrowBuffer(TBlockBuffer& buffer, size_t bytes) {
    if (bytes > buffer.Capacity()) ResizeBlockBuffer(bytes, kFileBufferStep, buffer);
}

}  // namespace

// --- TBlock --------------------------------------------------------------------------

TBlock::TBlock(TBlobFile* file) : file_(file) {
    SizePayload(uint32_t(file->GetPayloadSize()));
}

void TBlock::SizePayload(uint32_t payloadSize) {
    if (payloadSize == payloadSize_ && payload_) return;
    payload_ = std::make_unique<uint8_t[]>(payloadSize);
    payloadSize_ = payloadSize;
}

void TBlock::Clear() noexcept {
    priorBlock_ = nextBlock_ = blobId_ = totalLength_ = 0;
    bytesUsed_ = 0;
    std::memset(payload_.get(), 0, payloadSize_);
    SetModified(false);
}

void TBlock::LoadFromBuffer(uint8_t* buffer) noexcept {
    if (file_->IsEncrypted()) {
        UnscrambleBlock(buffer, kBlockHeaderSize, FileContentSeeds);
        UnscrambleBlock(buffer + kBlockHeaderSize, payloadSize_, FileContentSeeds);
    }
    priorBlock_ = LoadLE<int32_t>(buffer + bb::PriorBlock);
    nextBlock_ = LoadLE<int32_t>(buffer + bb::NextBlock);
    bytesUsed_ = LoadLE<uint16_t>(buffer + bb::BytesUsed);
    blobId_ = LoadLE<int32_t>(buffer + bb::BlobId);
    totalLength_ = LoadLE<int32_t>(buffer + bb::TotalLength);
    std::memcpy(payload_.get(), buffer + kBlockHeaderSize, payloadSize_);
    SetModified(false);
}

void TBlock::SaveToBuffer(uint8_t* buffer) noexcept {
    StoreLE(buffer + bb::PriorBlock, priorBlock_);
    StoreLE(buffer + bb::NextBlock, nextBlock_);
    StoreLE(buffer + bb::BytesUsed, bytesUsed_);
    StoreLE(buffer + bb::BlobId, blobId_);
    StoreLE(buffer + bb::TotalLength, totalLength_);
    std::memcpy(buffer + kBlockHeaderSize, payload_.get(), payloadSize_);
    if (file_->IsEncrypted()) {
        ScrambleBlock(buffer, kBlockHeaderSize, FileContentSeeds);
        ScrambleBlock(buffer + kBlockHeaderSize, payloadSize_, FileContentSeeds);
    }
    SetModified(false);
}

void TBlock::SetModified(bool modified) noexcept {
    if (modified && !IsModified() && file_) file_->NoteModifiedBlock(GetBlockNumber());
    TCacheEntry<TBlock>::SetModified(modified);
}

int32_t TBlock::UsedBytes() const noexcept {
    return std::min<int32_t>(bytesUsed_, int32_t(payloadSize_));
}

int32_t TBlock::ReadData(int32_t offset, int32_t count, void* destination) const {
    if (count < 0 || offset < 0 || int64_t(offset) + count > int64_t(payloadSize_))
        file_->RaiseTableError(OSTRIM_INVALIDBLOBLEN);
    const int32_t n = std::max(0, std::min(count, UsedBytes() - offset));
    if (n > 0) std::memcpy(destination, payload_.get() + offset, size_t(n));
    return n;
}

int32_t TBlock::WriteData(int32_t offset, int32_t count, const void* source) {
    if (count < 0 || offset < 0 || int64_t(offset) + count > int64_t(payloadSize_))
        file_->RaiseTableError(OSTRIM_INVALIDBLOBLEN);
    if (count > 0) std::memcpy(payload_.get() + offset, source, size_t(count));
    bytesUsed_ = uint16_t(offset + count);
    SetModified();
    return count;
}

void TBlock::SetPriorBlock(int32_t v) noexcept {
    if (v == priorBlock_) return;
    priorBlock_ = v;
    SetModified();
}
void TBlock::SetNextBlock(int32_t v) noexcept {
    if (v == nextBlock_) return;
    nextBlock_ = v;
    SetModified();
}
void TBlock::SetBlobId(int32_t v) noexcept {
    if (v == blobId_) return;
    blobId_ = v;
    SetModified();
}
void TBlock::SetTotalLength(int32_t v) noexcept {
    if (v == totalLength_) return;
    totalLength_ = v;
    SetModified();
}
void TBlock::SetBytesUsed(uint16_t v) noexcept {
    if (v == bytesUsed_) return;
    bytesUsed_ = v;
    SetModified();
}

// --- TBlobFile: file and header ------------------------------------------------------

TBlobFile::TBlobFile(TTableFileOwner& owner) : owner_(owner) {
    NewHeader();
}

TBlobFile::~TBlobFile() {
    cache_.Clear(pool_);
    TFileHandler::Close();
}

void TBlobFile::RaiseTableError(uint16_t code) const {
    RaiseEngineError(code, {.DatabaseName = owner_.DatabaseName(), .TableName = FileName()});
}

void TBlobFile::NewHeader() noexcept {
    header_.fill(0);
    header_[bh::Version] = kBlobFileVersion;
    HeaderSet<int32_t>(bh::NextBlockNumber, 1);
}

void TBlobFile::CreateFile() {
    CheckBlockSize();
    TFileHandler::CreateFile();
    ClearCache();
    NewHeader();
    SetHeaderModified(true);
    SizeCaches();
}

void TBlobFile::Open() {
    if (IsOpen()) return;
    CheckBlockSize();
    TFileHandler::Open();
    try {
        ReadHeader();
        // The counters are judged by CheckHeader, not here: repair has to open a file
        // whose counters are damaged, and every use of them is checked on its own.
        if (GetVersion() != kBlobFileVersion) RaiseTableError(OSTRIM_OLDVERSION);
        SizeCaches();
    } catch (...) {
        TFileHandler::Close();
        throw;
    }
}

void TBlobFile::CheckHeaderCounters(std::span<const uint8_t, kBlobHeaderSize> header) const {
    const int32_t next = LoadLE<int32_t>(header.data() + bh::NextBlockNumber);
    const int32_t free = LoadLE<int32_t>(header.data() + bh::FreeBlockHead);
    if (next < 1 || next > kMaxBlobBlocks + 1) RaiseTableError(OSTRIM_HEADERCORRUPT);
    if (free < 0 || free >= next) RaiseTableError(OSTRIM_HEADERCORRUPT);
}

void TBlobFile::SizeCaches() {
    readAheadCount_ = std::max<int32_t>(1, int32_t(kBlobReadAheadBytes / blockSize_));
    cache_.SetCapacity(ComputedCacheLimit());
}

size_t TBlobFile::ComputedCacheLimit() const noexcept {
    const TTableFileSettings& s = owner_.FileSettings();
    // The budget rules even when it holds no whole block: one block is cached then, never
    // the whole count limit of blocks far larger than the budget.
    const size_t byBytes = s.BlockCacheBytes / blockSize_;
    return std::max<size_t>(1, std::min<size_t>(byBytes, s.BlockCacheLimit));
}

void TBlobFile::Close() {
    ClearCache();
    flushList_.clear();
    TFileHandler::Close();
}

void TBlobFile::ReadHeader() {
    std::array<uint8_t, kBlobHeaderSize> bytes;
    ReadAt(0, bytes.data(), int32_t(kBlobHeaderSize));
    if (encrypted_) UnscrambleBlock(bytes.data(), kBlobHeaderSize, FileContentSeeds);
    header_ = bytes;
    SetHeaderModified(false);
}

bool TBlobFile::WriteHeader(bool force) {
    if (!force && !IsHeaderModified()) return false;
    GrowBuffer(writeBuffer_, kBlobHeaderSize);
    uint8_t* out = writeBuffer_.Data();
    std::memcpy(out, header_.data(), kBlobHeaderSize);
    // The counter only has to differ: it wraps, whatever value another process left.
    const int32_t changeCount = int32_t(uint32_t(GetChangeCount()) + 1u);
    StoreLE<int32_t>(out + bh::ChangeCount, changeCount);
    out[bh::HeaderModified] = 1;
    if (encrypted_) ScrambleBlock(out, kBlobHeaderSize, FileContentSeeds);
    WriteAt(0, out, int32_t(kBlobHeaderSize));
    // Only a header that reached the file counts as written.
    HeaderSet<int32_t>(bh::ChangeCount, changeCount);
    SetHeaderModified(false);
    owner_.MarkWritten();
    return true;
}

bool TBlobFile::HeaderChanged() {
    std::array<uint8_t, kBlobHeaderSize> stored;
    ReadAt(0, stored.data(), int32_t(kBlobHeaderSize));
    if (encrypted_) UnscrambleBlock(stored.data(), kBlobHeaderSize, FileContentSeeds);
    if (LoadLE<int32_t>(stored.data() + bh::ChangeCount) == GetChangeCount()) return false;
    // A damaged header from another handle is refused; the one held stays.
    if (stored[bh::Version] != kBlobFileVersion) RaiseTableError(OSTRIM_OLDVERSION);
    CheckHeaderCounters(stored);
    header_ = stored;
    SetHeaderModified(false);
    return true;
}

void TBlobFile::MarkHeaderChanged() noexcept {
    HeaderSet<int32_t>(bh::ChangeCount, int32_t(uint32_t(GetChangeCount()) + 1u));
    SetHeaderModified(true);
    owner_.MarkWritten();
}

void TBlobFile::SetRemoteChangeCount(int32_t changeCount) noexcept {
    HeaderSet<int32_t>(bh::ChangeCount, changeCount);
}

void TBlobFile::ForceFlushIfAsked() {
    if (owner_.FileSettings().ForceBufferFlush) Flush();
}

void TBlobFile::Empty() {
    ClearCache();
    WriteAt(kBlobHeaderSize, nullptr, 0);
    ForceFlushIfAsked();
    header_[bh::Version] = kBlobFileVersion;
    HeaderSet<int32_t>(bh::NextBlockNumber, 1);
    HeaderSet<int32_t>(bh::FreeBlockHead, 0);
    SetHeaderModified(true);
}

// --- Blocks --------------------------------------------------------------------------

std::unique_ptr<TBlock> TBlobFile::MakeBlock() {
    return std::make_unique<TBlock>(this);
}

bool TBlobFile::FlushForRoom() {
    // Inside a transaction nothing is written before the commit: the cache grows instead.
    return !owner_.IsTransactionLocked() && FlushBlocks();
}

TBlock* TBlobFile::AcquireBlock(int32_t blockNumber) {
    TBlock* block = cache_.Acquire(
        blockNumber, pool_, [this] { return MakeBlock(); }, [this] { return FlushForRoom(); });
    block->SizePayload(uint32_t(GetPayloadSize()));
    block->ClearUseCount();
    return block;
}

bool TBlobFile::AllowShortReads() const noexcept {
    return (Exclusive() || owner_.IsTransactionLocked()) && owner_.IsWritten();
}

bool TBlobFile::GetBlock(TTableFileCursor* cursor, int32_t n, bool readAhead, int32_t wanted,
                         TBlock*& block) {
    block = nullptr;
    const int32_t next = GetNextBlockNumber();
    if (n <= 0 || n > next) RaiseTableError(OSTRIM_MEMOCORRUPT);
    if (n == next) {
        if (n > kMaxBlobBlocks ||
            int64_t(kBlobHeaderSize) + int64_t(n) * blockSize_ > kMaxBlobFileSize) {
            RaiseTableError(OSTRIM_TABLEFULL);
        }
        TBlock* appended = AcquireBlock(n);
        appended->Clear();
        // The header counts the block from now on, so the block has to reach the file.
        appended->SetModified();
        appended->AddRef();
        HeaderSet<int32_t>(bh::NextBlockNumber, n + 1);
        SetHeaderModified(true);
        block = appended;
        return true;
    }
    TBlock* cached = cache_.Find(n);
    if (!cached) {
        if (cursor && !owner_.FileSettings().StrictChangeDetection && cursor->BeginTableRead()) {
            return false;
        }
        // Never more blocks than the cache can keep at once.
        const int32_t count = std::min(RunLength(n, readAhead, wanted, readAheadCount_),
                                       int32_t(std::max<size_t>(1, cache_.Capacity())));
        ReadBlocks(n, count);
        cached = cache_.Find(n);
        if (!cached) RaiseTableError(OSTRIM_MEMOCORRUPT);
    }
    cached->AddRef();
    block = cached;
    return true;
}

int32_t TBlobFile::RunLength(int32_t n, bool readAhead, int32_t wanted,
                             int32_t limit) const noexcept {
    if (!readAhead) return 1;
    return std::max(1, std::min({limit, wanted, GetNextBlockNumber() - n}));
}

bool TBlobFile::ViewBlock(TTableFileCursor* cursor, int32_t n, bool readAhead, int32_t wanted,
                          TBlockView& view) {
    if (n <= 0 || n >= GetNextBlockNumber()) RaiseTableError(OSTRIM_MEMOCORRUPT);
    if (const TBlock* cached = cache_.Find(n)) {
        view = TBlockView{.Number = n,
                          .NextBlock = cached->nextBlock_,
                          .BlobId = cached->blobId_,
                          .TotalLength = cached->totalLength_,
                          .UsedBytes = cached->UsedBytes(),
                          .Payload = cached->payload_.get()};
        return true;
    }
    // A value whose chain starts right after the last block viewed continues a walk over
    // values stored one after the other, as a walk in record order over appended values
    // meets them.
    if (!readAhead) viewStreaming_ = n == viewNext_;
    if (n < viewFirst_ || n >= viewFirst_ + viewCount_) {
        if (cursor && !owner_.FileSettings().StrictChangeDetection && cursor->BeginTableRead()) {
            return false;
        }
        // The cache is not filled from this run, so it may take what the chain still
        // needs beyond the read-ahead count: one read for a value of a few blocks' size.
        // A walk reads on past the chain as well, so that the values after it come from the
        // same read under the same lock; the run is held like cached blocks until the cache
        // is cleared or a block written.
        const int32_t limit = std::max(readAheadCount_, int32_t(kBlobViewRunBytes / blockSize_));
        const int32_t needed = RunLength(n, readAhead, wanted, limit);
        int32_t count = needed;
        if (viewStreaming_) {
            const int32_t streamed = std::max(limit, StreamRunBlocks());
            count = std::max(needed, RunLength(n, true, streamed, streamed));
        }
        ReadViewRun(n, count, needed);
    }
    viewNext_ = n + 1;
    const uint8_t* block = viewBuffer_.Data() + size_t(n - viewFirst_) * blockSize_;
    view = TBlockView{
        .Number = n,
        .NextBlock = LoadLE<int32_t>(block + bb::NextBlock),
        .BlobId = LoadLE<int32_t>(block + bb::BlobId),
        .TotalLength = LoadLE<int32_t>(block + bb::TotalLength),
        .UsedBytes = std::min<int32_t>(LoadLE<uint16_t>(block + bb::BytesUsed), GetPayloadSize()),
        .Payload = block + kBlockHeaderSize};
    return true;
}

int32_t TBlobFile::StreamRunBlocks() const noexcept {
    // Memory the block cache may take anyway, and no more than the record walk reads at once.
    const size_t bytes =
        std::min<size_t>(kBlobStreamRunBytes, owner_.FileSettings().BlockCacheBytes);
    return int32_t(bytes / blockSize_);
}

void TBlobFile::ReadViewRun(int32_t n, int32_t count, int32_t needed) {
    viewCount_ = 0;
    const size_t bytes = size_t(count) * blockSize_;
    GrowBuffer(viewBuffer_, bytes);
    // Blocks read beyond the needed ones may still be only in the cache, past the file's
    // end: the run is as long as the file, and only the needed blocks must be there.
    const int32_t got = ReadAt(BlockOffset(n), viewBuffer_.Data(), int32_t(bytes), true);
    if (got < 0 || (int64_t(got) < int64_t(needed) * blockSize_ && !AllowShortReads()))
        RaiseTableError(OSTRIM_READERR);
    const int32_t whole = int32_t(got / int64_t(blockSize_));
    // As for a run read into the cache: the asked block has to be in the file.
    if (whole == 0) RaiseTableError(OSTRIM_MEMOCORRUPT);
    if (encrypted_) {
        for (int32_t i = 0; i < whole; ++i) {
            uint8_t* block = viewBuffer_.Data() + size_t(i) * blockSize_;
            UnscrambleBlock(block, kBlockHeaderSize, FileContentSeeds);
            UnscrambleBlock(block + kBlockHeaderSize, GetPayloadSize(), FileContentSeeds);
        }
    }
    viewFirst_ = n;
    viewCount_ = whole;
}

void TBlobFile::ReadBlocks(int32_t n, int32_t count) {
    const int64_t offset = BlockOffset(n);
    const int64_t bytes = int64_t(count) * blockSize_;
    GrowBuffer(readBuffer_, size_t(bytes));
    struct TWindow {
        TBlobFile& f;
        ~TWindow() { f.readWindowOffset_ = f.readWindowLength_ = 0; }
    } window{*this};
    readWindowOffset_ = offset;
    readWindowLength_ = bytes;
    const int32_t got = ReadAt(offset, readBuffer_.Data(), int32_t(bytes), AllowShortReads());
    if (got < 0) RaiseTableError(OSTRIM_READERR);
    const int32_t whole = int32_t(got / int64_t(blockSize_));
    // The asked block is merged last, so that it is the most recent and no other block of
    // the run can recycle it.
    const auto merge = [&](int32_t i) {
        const int32_t number = n + i;
        uint8_t* slice = readBuffer_.Data() + size_t(i) * blockSize_;
        if (TBlock* cached = cache_.FindCached(number)) {
            if (!cached->IsModified() && !cached->InUse()) cached->LoadFromBuffer(slice);
            return;
        }
        AcquireBlock(number)->LoadFromBuffer(slice);
    };
    for (int32_t i = whole - 1; i >= 1; --i) merge(i);
    if (whole > 0) merge(0);
}

TBlock* TBlobFile::GetBlockForOverwrite(int32_t n) {
    if (n <= 0 || n >= GetNextBlockNumber()) RaiseTableError(OSTRIM_MEMOCORRUPT);
    if (NeedsBlockImage(n)) {
        // What is taken back has to be known: the block is read after all.
        TBlock* block = nullptr;
        if (!GetBlock(nullptr, n, false, 1, block)) RaiseTableError(OSTRIM_MEMOCORRUPT);
        KeepBlockImage(*block);
        return block;
    }
    TBlock* block = cache_.Find(n);
    if (!block) {
        block = AcquireBlock(n);
        block->Clear();
    }
    block->AddRef();
    return block;
}

// A list longer than the cache costs a flush more than a walk of the cache does.
void TBlobFile::NoteModifiedBlock(int32_t blockNumber) noexcept {
    if (notedOverflow_) return;
    if (noted_.size() >= std::max<size_t>(kBlockPoolSize, cache_.Capacity())) {
        notedOverflow_ = true;
        noted_.clear();
        return;
    }
    try {
        noted_.push_back(blockNumber);
    } catch (...) {
        notedOverflow_ = true;
        noted_.clear();
    }
}

// Only a block noted since the last flush can be modified: a post on a shared table
// flushes after each value it writes, into a cache of thousands of blocks. A block in use,
// or lying in the bytes being read, stays modified and noted for the next flush.
bool TBlobFile::FlushBlocks() {
    flushList_.clear();
    const int64_t windowStart = readWindowOffset_;
    const int64_t windowEnd = readWindowOffset_ + readWindowLength_;
    const auto writable = [&](const TBlock& b) {
        if (b.InUse()) return false;
        if (readWindowLength_ == 0) return true;
        const int64_t at = BlockOffset(b.GetBlockNumber());
        return at + blockSize_ <= windowStart || at >= windowEnd;
    };
    if (notedOverflow_) {
        noted_.clear();
        notedOverflow_ = false;
        cache_.ForEach([&](TBlock& b) {
            if (!b.IsModified()) return;
            if (writable(b))
                flushList_.push_back(&b);
            else
                noted_.push_back(b.GetBlockNumber());
        });
        std::sort(flushList_.begin(), flushList_.end(), [](const TBlock* a, const TBlock* b) {
            return a->GetBlockNumber() < b->GetBlockNumber();
        });
    } else {
        std::sort(noted_.begin(), noted_.end());
        noted_.erase(std::unique(noted_.begin(), noted_.end()), noted_.end());
        size_t kept = 0;
        for (const int32_t n : noted_) {
            TBlock* b = cache_.FindCached(n);
            if (!b || !b->IsModified()) continue;
            if (writable(*b))
                flushList_.push_back(b);
            else
                noted_[kept++] = n;
        }
        noted_.resize(kept);
    }
    if (flushList_.empty()) return false;
    // Until they are written they are still to be written.
    const size_t kept = noted_.size();
    for (const TBlock* b : flushList_) noted_.push_back(b->GetBlockNumber());
    owner_.BeforeBlocksWrite();
    TBlockCache::WriteRuns(
        flushList_, blockSize_,
        [&](size_t bytes) {
            GrowBuffer(writeBuffer_, bytes);
            return writeBuffer_.Data();
        },
        [&](int32_t first, const uint8_t* data, size_t bytes) {
            // A block written out may leave the cache; the run read before must not stand
            // in for it then.
            viewCount_ = 0;
            WriteAt(BlockOffset(first), data, int32_t(bytes));
            owner_.MarkWritten();
        });
    noted_.resize(kept);
    flushList_.clear();
    return true;
}

void TBlobFile::ClearBlockCache() {
    ClearCache();
}

void TBlobFile::ClearCache() {
    cache_.Clear(pool_);
    viewCount_ = 0;
}

void TBlobFile::TrimBlockCache() {
    cache_.Trim(ComputedCacheLimit(), pool_, [this] { return FlushForRoom(); });
}

// --- Free-block chain ----------------------------------------------------------------

int32_t TBlobFile::GetFreeBlockNumber() const noexcept {
    const int32_t head = GetFreeBlockHead();
    return head != 0 ? head : GetNextBlockNumber();
}

void TBlobFile::SetFreeBlockHead(int32_t blockNumber) noexcept {
    if (blockNumber == GetFreeBlockHead()) return;
    HeaderSet<int32_t>(bh::FreeBlockHead, blockNumber);
    SetHeaderModified(true);
}

bool TBlobFile::AllocateBlock(TTableFileCursor* cursor, TBlock*& block) {
    const int32_t number = GetFreeBlockNumber();
    const bool reused = number != GetNextBlockNumber();
    if (!GetBlock(cursor, number, false, 1, block)) return false;
    if (reused) {
        // A free chain that leads to itself or out of the file is damaged: following it
        // would hand one block to two values.
        const int32_t link = block->GetNextBlock();
        if (link == number || link < 0 || link >= GetNextBlockNumber()) {
            ReleaseBlock(block);
            block = nullptr;
            RaiseTableError(OSTRIM_MEMOCORRUPT);
        }
        KeepBlockImage(*block);
        SetFreeBlockHead(link);
    } else {
        SetFreeBlockHead(0);
    }
    block->Clear();
    // A reused block must lose its old header in the file as well.
    block->SetModified();
    return true;
}

void TBlobFile::FreeBlock(TBlock* block) {
    KeepBlockImage(*block);
    const int32_t free = GetFreeBlockNumber();
    block->SetNextBlock(free == GetNextBlockNumber() ? 0 : free);
    SetFreeBlockHead(block->GetBlockNumber());
}

bool TBlobFile::IsValidBlockPointer(int32_t p) const noexcept {
    if (p == 0) return true;
    return GetNextBlockNumber() > 1 && p > 0 && p <= GetBlockCount();
}

bool TBlobFile::CollectChain(TTableFileCursor* cursor, int32_t first, int32_t blobId,
                             int32_t blocksExpected, bool adopt, uint16_t foreignError,
                             std::vector<int32_t>& out) {
    const size_t start = out.size();
    int32_t hint = std::max(1, blocksExpected);
    int32_t number = first;
    // A loop is caught as the walk meets it, whatever block count a damaged header claims: the
    // walk keeps one block of its path as a marker, moved on at each power of two of steps, and
    // a chain running round a loop comes back to the marker within twice the loop's reach.
    int32_t marker = 0;
    size_t stepsToMove = 1, steps = 0;
    while (number != 0) {
        // More steps than the file has blocks can only be a chain running round a loop.
        if (number < 1 || number > GetBlockCount() || out.size() - start >= size_t(GetBlockCount()) ||
            number == marker)
            RaiseTableError(OSTRIM_MEMOCORRUPT);
        if (++steps == stepsToMove) {
            marker = number;
            stepsToMove *= 2;
            steps = 0;
        }
        TBlock* block = nullptr;
        if (!GetBlock(cursor, number, true, hint, block)) {
            out.resize(start);
            return false;
        }
        const bool looped = block->GetUseCount() > 1;
        const bool foreign = block->GetBlobId() != blobId;
        if (foreign && adopt) block->SetBlobId(blobId);
        const int32_t next = block->GetNextBlock();
        ReleaseBlock(block);
        if (looped) RaiseTableError(OSTRIM_MEMOCORRUPT);
        if (foreign && !adopt) RaiseTableError(foreignError);
        out.push_back(number);
        number = next;
        hint = std::max(1, hint - 1);
    }
    // A chain that reached its end has no loop: each block names one next block.
    return true;
}

bool TBlobFile::FreeBlockChain(TTableFileCursor* cursor, TBlock* block, bool adopt, int32_t blobId,
                               int32_t blocksExpected) {
    // The block is held by the caller: it is the chain's first, already checked.
    std::vector<int32_t> numbers{block->GetBlockNumber()};
    const bool fetched = [&] {
        try {
            return CollectChain(cursor, block->GetNextBlock(), blobId, blocksExpected - 1, adopt,
                                OSTRIM_MEMOCORRUPT, numbers);
        } catch (...) {
            ReleaseBlock(block);
            throw;
        }
    }();
    if (!fetched) {
        ReleaseBlock(block);
        return false;
    }
    if (std::count(numbers.begin(), numbers.end(), block->GetBlockNumber()) > 1) {
        ReleaseBlock(block);
        RaiseTableError(OSTRIM_MEMOCORRUPT);
    }
    FreeBlock(block);
    ReleaseBlock(block);
    // Every block was read by the walk; one the cache gave up since comes back whole,
    // because a freed block keeps its contents apart from its link.
    for (size_t i = 1; i < numbers.size(); ++i) {
        TBlock* b = nullptr;
        if (!GetBlock(nullptr, numbers[i], true, int32_t(numbers.size() - i), b))
            RaiseTableError(OSTRIM_MEMOCORRUPT);
        FreeBlock(b);
        ReleaseBlock(b);
    }
    return true;
}

bool TBlobFile::FreeBlobChain(TTableFileCursor* cursor, int32_t& firstBlock, bool adopt,
                              int32_t blobId) {
    if (firstBlock == 0) return true;
    if (firstBlock < 0 || firstBlock > GetBlockCount()) RaiseTableError(OSTRIM_MEMOCORRUPT);
    TBlock* block = nullptr;
    if (!GetBlock(cursor, firstBlock, false, 1, block)) return false;
    if (block->GetBlobId() != blobId) {
        if (!adopt) {
            ReleaseBlock(block);
            RaiseTableError(OSTRIM_MEMOCORRUPT);
        }
        block->SetBlobId(blobId);
    }
    const int32_t payload = GetPayloadSize();
    const int64_t total = std::max(0, block->GetTotalLength());
    const int32_t expected = int32_t((total + payload - 1) / payload);
    if (!FreeBlockChain(cursor, block, adopt, blobId, expected)) return false;
    firstBlock = 0;
    return true;
}

// --- Taking back one edit's block changes --------------------------------------------

void TBlobFile::BeginBlockUndo() {
    undoImages_.clear();
    undoKept_.clear();
    undoFreeHead_ = GetFreeBlockHead();
    undoNextBlock_ = GetNextBlockNumber();
    undoActive_ = true;
}

void TBlobFile::EndBlockUndo() noexcept {
    undoActive_ = false;
    undoImages_.clear();
    undoKept_.clear();
}

bool TBlobFile::NeedsBlockImage(int32_t n) const noexcept {
    // A block appended in the span had nothing before it: it is dropped, not put back.
    return undoActive_ && n < undoNextBlock_ && !undoKept_.contains(n);
}

void TBlobFile::KeepBlockImage(const TBlock& block) {
    if (!NeedsBlockImage(block.GetBlockNumber())) return;
    undoKept_.insert(block.GetBlockNumber());
    TBlockImage image{.Number = block.GetBlockNumber(),
                      .PriorBlock = block.priorBlock_,
                      .NextBlock = block.nextBlock_,
                      .BlobId = block.blobId_,
                      .TotalLength = block.totalLength_,
                      .BytesUsed = block.bytesUsed_,
                      .Payload = {block.payload_.get(), block.payload_.get() + block.payloadSize_}};
    undoImages_.push_back(std::move(image));
}

void TBlobFile::UndoBlockChanges() noexcept {
    if (!undoActive_) return;
    undoActive_ = false;
    // The blocks appended since are past the end again once the count is back: never to
    // be written, also not by a flush for room while the others go back.
    for (int32_t n = undoNextBlock_; n < GetNextBlockNumber(); ++n)
        if (TBlock* block = cache_.FindCached(n)) block->Clear();
    for (auto it = undoImages_.rbegin(); it != undoImages_.rend(); ++it) {
        try {
            TBlock* block = cache_.Find(it->Number);
            if (!block) block = AcquireBlock(it->Number);
            block->priorBlock_ = it->PriorBlock;
            block->nextBlock_ = it->NextBlock;
            block->blobId_ = it->BlobId;
            block->totalLength_ = it->TotalLength;
            block->bytesUsed_ = it->BytesUsed;
            std::memcpy(block->payload_.get(), it->Payload.data(),
                        std::min<size_t>(it->Payload.size(), block->payloadSize_));
            // Whatever the failed write left of it in the file is overwritten.
            block->SetModified();
        } catch (...) {
            // The other blocks still go back.
        }
    }
    SetFreeBlockHead(undoFreeHead_);
    if (GetNextBlockNumber() != undoNextBlock_) {
        HeaderSet<int32_t>(bh::NextBlockNumber, undoNextBlock_);
        SetHeaderModified(true);
    }
    undoImages_.clear();
    undoKept_.clear();
}

// --- Locks ---------------------------------------------------------------------------

bool TBlobFile::LockWrite() {
    return RetryFileLock(owner_.FileSettings().FileLockRetry, [&] {
        return LockBytes(true, kBlobWriteLockOffset, kBlobWriteLockLength);
    });
}

bool TBlobFile::UnlockWrite() {
    return LockBytes(false, kBlobWriteLockOffset, kBlobWriteLockLength);
}

bool TBlobFile::LockRead(uint16_t& slot) {
    return RetryFileLock(owner_.FileSettings().FileLockRetry, [&] {
        // A new slot for every try: the one refused may be taken for a while.
        const uint16_t s = std::max<uint16_t>(1, RandomLockSlot());
        if (!LockBytes(true, kBlobReadLockBase - s, 1)) return false;
        slot = s;
        return true;
    });
}

bool TBlobFile::UnlockRead(uint16_t slot) {
    return LockBytes(false, kBlobReadLockBase - slot, 1);
}

}  // namespace ostrim
