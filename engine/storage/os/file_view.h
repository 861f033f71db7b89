// A disk file's often read pages read through a shared mapping instead of one call each. A
// page the operating system has cached is copied straight out of the view: the call's way
// into the kernel and back, most of what reading a cached page costs, is saved. Writes stay
// calls, and the view shares the page cache with them, so it shows each as it returns.
//
// Touching a page through a view the first time faults, and a fault costs several calls,
// so a page is read with calls until it has been read kPageCallsBeforeView times: pages
// read once or twice (a scan, a lookup in a large table) never fault, pages read again and
// again (index nodes and leaves, the records an edit comes back to) pay for their fault
// many times over. Larger transfers (runs of a scan, BLOB reads) are always calls.
//
// Only bytes known to be in the file are read through the view: those the file held when
// it was first looked at, and those written or read since. Another process may cut the
// file shorter under the view, or the disk may fail under it: the copy that then faults
// is caught, and the read goes to a call, which reports what it always did.
//
// Thread contract: externally synchronised, by the section of the shared file that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrim {

class TOSFileLayer;

class TFileView {
  public:
    // Smaller files are read with calls: they take few.
    static constexpr int64_t kMinFileBytes = 64 * 1024;
    // Larger transfers are calls.
    static constexpr size_t kMaxTransferBytes = 16 * 1024;
    // Reads of a page made with calls before the view serves it.
    static constexpr uint8_t kPageCallsBeforeView = 3;
    // The first view's length; a view grows by doubling.
    static constexpr size_t kMinViewBytes = size_t{1} << 20;

    TFileView() = default;
    TFileView(const TFileView&) = delete;
    TFileView& operator=(const TFileView&) = delete;
    ~TFileView() { Reset(); }

    // Copies count bytes at offset of the file open as fd into buffer; false when the view
    // does not serve them (a page not read often enough yet, bytes not known to be in the
    // file, no view to be had, a layer installed since that must see every read, or a
    // fault): the caller then reads with a call.
    bool Read(int fd, int64_t offset, void* buffer, size_t count);
    // The file holds bytes up to end: a write or a read reached there.
    void NoteExtent(int64_t end) noexcept {
        if (known_ >= 0 && end > known_) known_ = end;
    }
    // The file was cut or extended to size.
    void NoteSize(int64_t size) noexcept { known_ = size; }
    // Drops the view and what it knew of the file (the descriptor closes).
    void Reset() noexcept;

  private:
    // True when every page the bytes touch was read often enough; counts a read of each
    // page that was not.
    bool PagesHot(int64_t offset, int64_t end);
    bool Remap(TOSFileLayer& os, int fd, int64_t end);

    TOSFileLayer* layer_ = nullptr;
    const uint8_t* view_ = nullptr;
    size_t length_ = 0;
    int64_t known_ = -1;          // -1: the file's size is not looked at yet
    bool refused_ = false;        // the layer gave no view: not asked again for this descriptor
    std::vector<uint8_t> reads_;  // per page, the reads made with calls (up to the limit)
};

// Copies count bytes out of a shared mapping; false, with the buffer partly written, when
// the copy faulted.
bool CopyFromFileView(void* to, const void* from, size_t count) noexcept;

}  // namespace ostrim
