#include "blob_file_check.h"

#include "blob_file.h"
#include "data_header.h"

#include <algorithm>

namespace ostrim {

namespace blob_findings {

std::string FileFindingText(std::string_view finding, bool verifyOnly) {
    std::string text(finding);
    if (!verifyOnly) text += kFixedSuffix;
    return text;
}

std::string ChainFindingText(std::string_view finding, int32_t recordNumber, bool verifyOnly) {
    std::string text(finding);
    text += std::to_string(recordNumber);
    if (!verifyOnly) text += kFixedSuffix;
    return text;
}

}  // namespace blob_findings

namespace {

constexpr int kMaxVerifyRestarts = 1000;

void Report(const TVerifyLog& log, const std::string& text) {
    if (log) log(text);
}

}  // namespace

// The block size comes from the data header; it is judged here as well, because a
// damaged size would otherwise reach every length computed from it.
void TBlobFile::SetBlockSize(uint32_t blockSize) {
    const uint32_t effective = blockSize == 0 ? kDefaultBlobBlockSize : blockSize;
    if (effective == blockSize_) return;
    // Blocks of the old size cannot serve the new one.
    ClearCache();
    pool_.Clear();
    blockSize_ = effective;
}

void TBlobFile::CheckBlockSize() const {
    // A size of 18 or less would leave no payload: every length computed from it would be
    // negative or a division by zero.
    if (blockSize_ < kMinBlobBlockSize || blockSize_ > 65535) RaiseTableError(OSTRIM_HEADERCORRUPT);
}

void TBlobFile::CheckHeader() const {
    if (GetVersion() != kBlobFileVersion) RaiseTableError(OSTRIM_OLDVERSION);
    CheckBlockSize();
    CheckHeaderCounters(header_);
    if (!IsValidBlockPointer(GetFreeBlockHead())) RaiseTableError(OSTRIM_HEADERCORRUPT);
}

bool TBlobFile::VerifyFile(const TVerifyLog& log, bool verifyOnly) {
    using namespace blob_findings;
    CheckBlockSize();
    if (!verifyOnly) {
        // The file's size has to show every block the cache holds, and a recount must not
        // leave blocks cached past the new end.
        FlushBlocks();
        ClearBlockCache();
    }
    bool clean = true;
    int64_t size = GetSize();
    if (size > int64_t(kBlobHeaderSize)) {
        const int64_t remainder = (size - kBlobHeaderSize) % blockSize_;
        if (remainder != 0) {
            clean = false;
            Report(log, FileFindingText(kBlocksNotAligned, verifyOnly));
            if (!verifyOnly) {
                WriteAt(size - remainder, nullptr, 0);
                ForceFlushIfAsked();
                size -= remainder;
            }
        }
    }
    const int64_t blocks = std::max<int64_t>(0, size - kBlobHeaderSize) / blockSize_;
    // A file larger than any table can be is still judged, but never counts past the limit.
    const int32_t count = int32_t(std::min<int64_t>(blocks, kMaxBlobBlocks));
    if (GetNextBlockNumber() != count + 1) {
        clean = false;
        Report(log, FileFindingText(kBlockCountWrong, verifyOnly));
        if (!verifyOnly) HeaderSet<int32_t>(bh::NextBlockNumber, count + 1);
    }
    const int32_t free = GetFreeBlockHead();
    if (free != 0 && (GetNextBlockNumber() <= 1 || free < 0 || free > GetBlockCount())) {
        clean = false;
        Report(log, FileFindingText(kFreePointerInvalid, verifyOnly));
        if (!verifyOnly) HeaderSet<int32_t>(bh::FreeBlockHead, 0);
    }
    if (!verifyOnly) {
        header_[bh::Version] = kBlobFileVersion;
        SetHeaderModified(true);
    }
    return clean;
}

bool TBlobFile::VerifyBlobChain(TTableFileCursor* cursor, const TVerifyLog& log, bool verifyOnly,
                                bool adopt, int32_t recordNumber, int32_t blobId,
                                int32_t& firstBlock) {
    using namespace blob_findings;
    const auto report = [&](std::string_view finding) {
        Report(log, ChainFindingText(finding, recordNumber, verifyOnly));
    };
    if (firstBlock == 0) return true;
    if (firstBlock < 0 || firstBlock > GetBlockCount()) {
        // The record points outside the file: nothing there can be its value.
        report(kInvalidOffset);
        if (!verifyOnly) firstBlock = 0;
        return false;
    }
    const auto fetch = [&](int32_t number, bool readAhead, int32_t wanted, TBlock*& block) {
        for (int restarts = 0; !GetBlock(cursor, number, readAhead, wanted, block); ++restarts) {
            if (restarts == kMaxVerifyRestarts) RaiseTableError(OSTRIM_LOCKTIMEOUT);
        }
    };
    // Only the block just left is held while the next one is fetched, so a held block met
    // again is a block that names itself; a longer loop runs until a full block turns up
    // where fewer bytes are left, which the size check catches.
    struct THeld {
        TBlobFile& f;
        TBlock* current = nullptr;
        TBlock* next = nullptr;
        ~THeld() {
            f.ReleaseBlock(next);
            f.ReleaseBlock(current);
        }
    } held{*this};
    fetch(firstBlock, false, 1, held.current);
    TBlock* const first = held.current;

    if (first->GetBlobId() != blobId) {
        if (!adopt) {
            report(kInvalidOffset);
            if (!verifyOnly) firstBlock = 0;
            return false;
        }
        first->SetBlobId(blobId);
    }
    const int64_t total = first->GetTotalLength();
    if (!verifyOnly) first->SetPriorBlock(0);
    if (total <= 0) {
        report(kSizeMismatch);
        if (!verifyOnly) firstBlock = 0;
        return false;
    }

    const int64_t payload = GetPayloadSize();
    const int32_t count = GetBlockCount();
    bool clean = true;
    int64_t sum = 0;
    // Every step takes at least one byte of the value (the size check below), so the walk
    // ends within its length even when the chain runs round a loop.
    while (held.current->GetNextBlock() != 0) {
        TBlock* current = held.current;
        const int64_t left = total - sum;
        std::string_view finding;
        const int32_t nextNumber = current->GetNextBlock();
        // A block holds at least one byte: one past the end of the value is misplaced.
        if (left <= 0 || current->GetBytesUsed() != std::min(payload, left)) {
            finding = kInvalidBlockSize;
        } else if (nextNumber < 1 || nextNumber > count) {
            finding = kInvalidPointer;
        } else {
            const int32_t wanted =
                int32_t(std::min<int64_t>(INT32_MAX, (left + payload - 1) / payload));
            fetch(nextNumber, true, wanted, held.next);
            if (held.next->GetUseCount() > 1) {
                finding = kRecursivePointer;
            } else if (held.next->GetBlobId() != blobId) {
                if (adopt) {
                    held.next->SetBlobId(blobId);
                } else {
                    finding = kInvalidPointer;
                }
            }
            if (!finding.empty()) {
                ReleaseBlock(held.next);
                held.next = nullptr;
            }
        }
        if (!finding.empty()) {
            report(finding);
            clean = false;
            if (!verifyOnly) current->SetNextBlock(0);
            break;
        }
        if (!verifyOnly) held.next->SetPriorBlock(current->GetBlockNumber());
        sum += current->GetBytesUsed();
        ReleaseBlock(current);
        held.current = held.next;
        held.next = nullptr;
    }
    const int64_t chainBytes = std::min<int64_t>(
        INT32_MAX, sum + std::min<int64_t>(held.current->GetBytesUsed(), payload));
    if (chainBytes != total) {
        report(kSizeMismatch);
        clean = false;
        if (!verifyOnly) {
            // The first block was let go during the walk unless the walk ended on it.
            if (held.current->GetBlockNumber() == firstBlock) {
                held.current->SetTotalLength(int32_t(chainBytes));
            } else {
                fetch(firstBlock, false, 1, held.next);
                held.next->SetTotalLength(int32_t(chainBytes));
            }
        }
    }
    return clean;
}

}  // namespace ostrim
