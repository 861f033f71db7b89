#include "file_view.h"

#include <pthread.h>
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

// Runs copy(context) with a bus error in it caught: false when one came.
bool RunViewCopy(void (*copy)(void*), void* context) noexcept {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        tViewFault = nullptr;
        // The jump left the handler without restoring the signal mask: where the handler
        // ran with the signal blocked after all (ThreadSanitizer's runtime in between),
        // the next fault would end the process.
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        return false;
    }
    tViewFault = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copy(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tViewFault = nullptr;
    return true;
}

bool CopyWithFileView(void* to, const void* from, size_t count) noexcept {
    struct TCopy {
        void* To;
        const void* From;
        size_t Count;
    } one{to, from, count};
    return RunViewCopy(
        [](void* c) {
            const TCopy& copy = *static_cast<const TCopy*>(c);
            std::memcpy(copy.To, copy.From, copy.Count);
        },
        &one);
}

bool TFileView::TPageCounts::Count(size_t first, size_t last, uint8_t limit) {
    if ((last >> kChunkShift) >= chunks_.size()) chunks_.resize((last >> kChunkShift) + 1);
    bool reached = true;
    for (size_t p = first; p <= last; ++p) {
        std::unique_ptr<uint8_t[]>& chunk = chunks_[p >> kChunkShift];
        if (!chunk) chunk.reset(new uint8_t[kChunkPages]());
        uint8_t& count = chunk[p & (kChunkPages - 1)];
        if (count < limit) {
            ++count;
            reached = false;
        }
    }
    return reached;
}

void TFileView::TPageCounts::Clear() noexcept {
    // Only the chunks of pages counted since go: between two syncs a writer touches few.
    for (std::unique_ptr<uint8_t[]>& chunk : chunks_) chunk.reset();
}

void TFileView::Reset() noexcept {
    if (view_ && layer_) layer_->Unmap(view_, length_);
    view_ = nullptr;
    length_ = 0;
    layer_ = nullptr;
    known_ = -1;
    writable_ = false;
    refused_ = false;
    hotMoves_ = 0;
    reads_ = TPageCounts();
    writes_ = TPageCounts();
}

bool TFileView::Remap(TOSFileLayer& os, int fd, int64_t end, bool writable) {
    InstallBusHandler();
    size_t length = length_ > 0 ? length_ : kMinViewBytes;
    while (static_cast<int64_t>(length) < end) length *= 2;
    if (view_) layer_->Unmap(view_, length_);
    view_ = os.MapShared(fd, length, writable);
    layer_ = &os;
    length_ = view_ ? length : 0;
    writable_ = view_ && writable;
    if (!view_) refused_ = true;
    return view_ != nullptr;
}

uint8_t* TFileView::Reach(int fd, bool write, int64_t offset, size_t count, TPageCounts& calls) {
    if (count == 0 || count > kMaxTransferBytes || offset < 0 || refused_) return nullptr;
    TOSFileLayer& os = OSFileLayer();
    if (layer_ && layer_ != &os) {
        // A layer installed since this view was made sees every call from now on.
        Reset();
        refused_ = true;
        return nullptr;
    }
    if (known_ < 0) {
        struct stat st;
        if (os.FileStat(fd, st) != 0) return nullptr;
        known_ = st.st_size;
    }
    const int64_t end = offset + static_cast<int64_t>(count);
    if (end > known_ || known_ < kMinFileBytes) return nullptr;
    // Each page's moves are counted until it has had enough of them with calls.
    if (!calls.Count(static_cast<size_t>(offset >> kPageShift),
                     static_cast<size_t>((end - 1) >> kPageShift), kPageCallsBeforeView))
        return nullptr;
    if (!view_ && hotMoves_ < kHotMovesBeforeView) {
        ++hotMoves_;
        return nullptr;
    }
    const bool writable = write || writable_;
    if ((end > static_cast<int64_t>(length_) || writable != writable_) &&
        !Remap(os, fd, std::max(end, static_cast<int64_t>(length_)), writable))
        return nullptr;
    return view_ + offset;
}

bool TFileView::Copy(void* to, const void* from, size_t count, int64_t offset) {
    if (CopyWithFileView(to, from, count)) return true;
    // The file holds less than it was known to (cut shorter), or could not give a page (a
    // failed disk, no block on a full one): only a call can tell which, and how much.
    known_ = offset;
    return false;
}

bool TFileView::Read(int fd, int64_t offset, void* buffer, size_t count) {
    const uint8_t* from = Reach(fd, false, offset, count, reads_);
    return from && Copy(buffer, from, count, offset);
}

size_t TFileView::ReadList(int fd, std::span<const int64_t> offsets, size_t count, uint8_t* out,
                           size_t stride) {
    // Each transfer is counted and reached as a read of its own would be; the view only
    // grows meanwhile, so every offset reached stays in it. A transfer the view holds
    // already, of pages that have had their calls, is one Reach would serve as it stands,
    // counting nothing: the questions of the layer, the size and the transfer's length are
    // asked once for the list, each offset only where its bytes lie.
    const bool sized = count != 0 && count <= kMaxTransferBytes && !refused_ && view_ &&
                       layer_ == &OSFileLayer() && known_ >= kMinFileBytes;
    size_t reached = 0;
    while (reached < offsets.size()) {
        const int64_t offset = offsets[reached];
        const int64_t end = offset + static_cast<int64_t>(count);
        const bool held = sized && offset >= 0 && end <= known_ &&
                          end <= static_cast<int64_t>(length_) &&
                          reads_.Reached(static_cast<size_t>(offset >> kPageShift),
                                         static_cast<size_t>((end - 1) >> kPageShift),
                                         kPageCallsBeforeView);
        if (!held && !Reach(fd, false, offset, count, reads_)) break;
        ++reached;
    }
    // A view given up on the way (a remap that failed) serves none of them.
    if (reached == 0 || !view_) return 0;
    struct TList {
        const uint8_t* View;
        const int64_t* Offsets;
        size_t Reached, Count, Stride;
        uint8_t* Out;
    } list{view_, offsets.data(), reached, count, stride, out};
    // Scattered records each miss the processor's caches: the loads of the next few are
    // asked for while one is copied, so that their waits overlap.
    const bool copied = RunViewCopy(
        [](void* l) {
            const TList& list = *static_cast<const TList*>(l);
            constexpr size_t kAhead = 8;
            const auto ask = [&](size_t i) {
                const uint8_t* from = list.View + list.Offsets[i];
                __builtin_prefetch(from);
                __builtin_prefetch(from + list.Count - 1);
            };
            for (size_t i = 0; i < std::min(kAhead, list.Reached); ++i) ask(i);
            for (size_t i = 0; i < list.Reached; ++i) {
                if (i + kAhead < list.Reached) ask(i + kAhead);
                std::memcpy(list.Out + i * list.Stride, list.View + list.Offsets[i], list.Count);
            }
        },
        &list);
    if (copied) return reached;
    // Only a call can tell how much of the file is left: every transfer goes to one.
    known_ = *std::min_element(offsets.begin(), offsets.begin() + ptrdiff_t(reached));
    return 0;
}

bool TFileView::Write(int fd, bool writable, int64_t offset, const void* buffer, size_t count) {
    uint8_t* to = writable ? Reach(fd, true, offset, count, writes_) : nullptr;
    return to && Copy(to, buffer, count, offset);
}

}  // namespace ostrim
