// A disk file's often moved pages read and written through a shared mapping instead of one
// call each. A page the operating system has cached is copied straight out of the view or
// into it: the call's way into the kernel and back, most of what moving a cached page
// costs, is saved. The view and the calls share the one page cache, so each sees what the
// other moved, and a sync of the descriptor makes what went through the view durable too.
//
// Touching a page through a view faults the first time, and a fault costs several calls; a
// write through it faults again after every sync, which leaves the pages clean and guarded.
// So a page is read with calls until it has been read kPageCallsBeforeView times, and
// written with calls until it has been written as often since the last sync: pages moved
// once or twice (a scan, a lookup in a large table, the one record a shared table writes
// and syncs) never fault, pages moved again and again (index nodes and leaves, the records
// a bulk edit comes back to) pay for their faults many times over. Larger transfers (runs
// of a scan or a flush, BLOB values) are always calls, and so is a write that extends the
// file.
//
// Only bytes known to be in the file go through the view: those the file held when it was
// first looked at, and those written or read since. A copy can fault: another process cut
// the file shorter under the view, the disk failed, or it is full where a page had no
// block yet. The fault is caught and the transfer goes to a call, which reports what it
// always did (a short read, a failed write). Only the pages past a new end fault: what the
// view writes between the new end and the end of its last page is lost, as when the cut
// comes right after the write. The engine cuts a table's files only while it has them
// exclusively, so only a process outside the engine's share modes and locks can cut a file
// under another's write.
//
// Thread contract: externally synchronised, by the section of the shared file that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ostrim {

class TOSFileLayer;

class TFileView {
  public:
    // Smaller files are moved with calls: they take few.
    static constexpr int64_t kMinFileBytes = 64 * 1024;
    // Larger transfers are calls.
    static constexpr size_t kMaxTransferBytes = 16 * 1024;
    // Reads of a page made with calls before the view serves it, and writes since the
    // last sync.
    static constexpr uint8_t kPageCallsBeforeView = 3;
    // Moves of pages moved often enough made with calls all the same before the first view
    // is made: mapping a view, its first faults and its unmapping cost as much as some
    // hundred calls, which a process that opens a table, reads a page of rows and ends
    // never gets back. Moving a few pages again and again pays for it soon after.
    static constexpr uint32_t kHotMovesBeforeView = 256;
    // The first view's length; a view grows by doubling.
    static constexpr size_t kMinViewBytes = size_t{1} << 20;

    TFileView() = default;
    TFileView(const TFileView&) = delete;
    TFileView& operator=(const TFileView&) = delete;
    ~TFileView() { Reset(); }

    // Copies count bytes at offset of the file open as fd into buffer; false when the view
    // does not serve them (a page not moved often enough yet, bytes not known to be in the
    // file, no view to be had, a layer installed since that must see every call, or a
    // fault): the caller then makes the call.
    bool Read(int fd, int64_t offset, void* buffer, size_t count);
    // Reads of count bytes at each offset, the i-th copied to out + i * stride: how many of
    // them, from the first on, the view served; the caller makes the call for the next one
    // (counted already) and goes on after it. 0 after a fault, which leaves every one of
    // them to calls.
    size_t ReadList(int fd, std::span<const int64_t> offsets, size_t count, uint8_t* out,
                    size_t stride);
    // The same for a write; `writable`: the descriptor was opened for writing.
    bool Write(int fd, bool writable, int64_t offset, const void* buffer, size_t count);
    // The file holds bytes up to end: a write or a read reached there.
    void NoteExtent(int64_t end) noexcept {
        if (known_ >= 0 && end > known_) known_ = end;
    }
    // The file was cut or extended to size.
    void NoteSize(int64_t size) noexcept { known_ = size; }
    // The descriptor was synced: its pages are clean, and a write through the view faults.
    void NoteSync() noexcept { writes_.Clear(); }
    // Drops the view and what it knew of the file (the descriptor closes).
    void Reset() noexcept;

  private:
    // Each 4096-byte page's moves made with calls, counted exactly up to a limit. The counts
    // lie in chunks of a MiB of file each, made when a page of theirs is first counted: a
    // process that reads a few pages far apart in a large file (a lookup right after an
    // open) pays for a few small chunks, not for zeroing and faulting in an array of counts
    // as long as the file is up to the farthest page.
    class TPageCounts {
      public:
        // Counts a move of each page first..last that has not reached limit yet; true when
        // all of them had reached it before.
        bool Count(size_t first, size_t last, uint8_t limit);
        // Whether each page first..last has reached limit already: Count would count none
        // of them and say so.
        bool Reached(size_t first, size_t last, uint8_t limit) const noexcept {
            for (size_t p = first; p <= last; ++p) {
                const size_t chunk = p >> kChunkShift;
                if (chunk >= chunks_.size() || !chunks_[chunk] ||
                    chunks_[chunk][p & (kChunkPages - 1)] < limit)
                    return false;
            }
            return true;
        }
        // Every count back to zero.
        void Clear() noexcept;

      private:
        static constexpr int kChunkShift = 8;  // pages per chunk: 256
        static constexpr size_t kChunkPages = size_t{1} << kChunkShift;
        std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    };

    // The view's bytes at offset for count bytes, writable when asked; null when the view
    // does not serve them. `calls` counts each page's moves made with calls.
    uint8_t* Reach(int fd, bool write, int64_t offset, size_t count, TPageCounts& calls);
    // 4096-byte pages, the page cache's, as the calls are counted by.
    static constexpr int kPageShift = 12;
    bool Remap(TOSFileLayer& os, int fd, int64_t end, bool writable);
    // Copies through the view; false after a fault, with what is known of the file cut back
    // to offset.
    bool Copy(void* to, const void* from, size_t count, int64_t offset);

    TOSFileLayer* layer_ = nullptr;
    uint8_t* view_ = nullptr;
    size_t length_ = 0;
    int64_t known_ = -1;  // -1: the file's size is not looked at yet
    bool writable_ = false;
    bool refused_ = false;   // the layer gave no view: not asked again for this descriptor
    uint32_t hotMoves_ = 0;  // up to kHotMovesBeforeView
    // Per page, the reads made with calls, and the writes since the last sync (up to the
    // limit).
    TPageCounts reads_;
    TPageCounts writes_;
};

// Copies count bytes out of or into a shared mapping; false, with the target partly
// written, when the copy faulted.
bool CopyWithFileView(void* to, const void* from, size_t count) noexcept;

}  // namespace ostrim
