#include "file_view.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "os_file_layer.h"

namespace ostrim {
namespace {

// Set while this thread copies out of a view: where a bus error in the copy goes.
thread_local sigjmp_buf* tViewFault = nullptr;
struct sigaction previousBusAction;

void OnBusError(int, siginfo_t*, void*) {
    if (sigjmp_buf* jump = tViewFault) siglongjmp(*jump, 1);
    // Not a copy of ours: the action there before takes the fault when it happens again
    // as this returns.
    sigaction(SIGBUS, &previousBusAction, nullptr);
}

void InstallBusHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = OnBusError;
        // Not deferred: the jump out of the handler leaves the signal mask as it is.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &previousBusAction);
    });
}

}  // namespace

bool CopyFromFileView(void* to, const void* from, size_t count) noexcept {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        tViewFault = nullptr;
        return false;
    }
    tViewFault = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tViewFault = nullptr;
    return true;
}

void TFileView::Reset() noexcept {
    if (view_ && layer_) layer_->Unmap(view_, length_);
    view_ = nullptr;
    length_ = 0;
    layer_ = nullptr;
    known_ = -1;
    refused_ = false;
    reads_.clear();
}

bool TFileView::PagesHot(int64_t offset, int64_t end) {
    constexpr int shift = 12;  // 4096-byte pages, the page cache's
    const size_t first = static_cast<size_t>(offset >> shift);
    const size_t last = static_cast<size_t>((end - 1) >> shift);
    if (last >= reads_.size()) reads_.resize(std::max(last + 1, reads_.size() * 2));
    bool hot = true;
    for (size_t p = first; p <= last; ++p) {
        if (reads_[p] < kPageCallsBeforeView) {
            ++reads_[p];
            hot = false;
        }
    }
    return hot;
}

bool TFileView::Remap(TOSFileLayer& os, int fd, int64_t end) {
    InstallBusHandler();
    size_t length = length_ > 0 ? length_ : kMinViewBytes;
    while (static_cast<int64_t>(length) < end) length *= 2;
    if (view_) layer_->Unmap(view_, length_);
    view_ = os.MapShared(fd, length);
    layer_ = &os;
    length_ = view_ ? length : 0;
    if (!view_) refused_ = true;
    return view_ != nullptr;
}

bool TFileView::Read(int fd, int64_t offset, void* buffer, size_t count) {
    if (count == 0 || count > kMaxTransferBytes || offset < 0 || refused_) return false;
    TOSFileLayer& os = OSFileLayer();
    if (layer_ && layer_ != &os) {
        // A layer installed since this view was made sees every read from now on.
        Reset();
        refused_ = true;
        return false;
    }
    if (known_ < 0) {
        struct stat st;
        if (os.FileStat(fd, st) != 0) return false;
        known_ = st.st_size;
    }
    const int64_t end = offset + static_cast<int64_t>(count);
    if (end > known_ || known_ < kMinFileBytes || !PagesHot(offset, end)) return false;
    if (end > static_cast<int64_t>(length_) && !Remap(os, fd, end)) return false;
    if (CopyFromFileView(buffer, view_ + offset, count)) return true;
    // The file is shorter than it was known to be: only a call can tell by how much.
    known_ = offset;
    return false;
}

}  // namespace ostrim
