#include "shared_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "engine_error.h"
#include "os_file_layer.h"
#include "path_utils.h"

namespace ostrim {
namespace {

using TSectionGuard = std::lock_guard<std::recursive_mutex>;

inline int Fail(int errorNumber) {
    NoteOSError(errorNumber);
    return -static_cast<int>(MapOSError(errorNumber));
}

inline char FoldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// Blanks and control characters around a name are not part of it; '\' separates folders
// as '/' does.
std::string NormalizedDiskName(std::string_view name) {
    size_t first = 0, last = name.size();
    while (first < last && static_cast<unsigned char>(name[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(name[last - 1]) <= 32) --last;
    std::string result(name.substr(first, last - first));
    for (char& c : result)
        if (c == '\\') c = '/';
    return result;
}

std::string WithUpperCaseExtension(std::string base) {
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return base;
    for (size_t i = dot + 1; i < base.size(); ++i)
        if (base[i] >= 'a' && base[i] <= 'z') base[i] = static_cast<char>(base[i] - 32);
    return base;
}

void SplitPath(const std::string& path, std::string& dir, std::string& base) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        base = path;
    } else {
        dir = path.substr(0, slash + 1);
        base = path.substr(slash + 1);
    }
}

// After a rename: the folders that lost and gained the name are synced, so the move is
// durable.
int SyncFoldersOf(const std::string& from, const std::string& to) {
    std::string fromDir, toDir, base;
    SplitPath(from, fromDir, base);
    SplitPath(to, toDir, base);
    int r = SyncParentDirectory(to);
    if (r == 0 && fromDir != toDir) r = SyncParentDirectory(from);
    return r == 0 ? 0 : Fail(-r);
}

// An open for writing the system refused for want of the right to write, after which the
// file may still be opened to read.
bool IsWriteRefusal(int openResult) noexcept {
    return openResult == -EACCES || openResult == -EPERM || openResult == -EROFS ||
           openResult == -ETXTBSY;
}

// Opens a file to show that no other process has it open and keeps it so (the write lock
// on the share byte) while the descriptor is held: deleting, renaming or emptying a table
// under a peer's feet is refused.
int OpenUnshared(const std::string& path, int& fdOut) {
    TOSFileLayer& os = OSFileLayer();
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = os.Open(path.c_str(), O_RDWR | flags, 0);
    const bool writable = fd >= 0;
    if (IsWriteRefusal(fd)) fd = os.Open(path.c_str(), O_RDONLY | flags, 0);
    if (fd < 0) return Fail(-fd);
    struct stat st;
    if (os.FileStat(fd, st) != 0 || !S_ISREG(st.st_mode)) {
        os.Close(fd);
        return Fail(ENOENT);
    }
    // A read-only descriptor cannot hold a write lock, but it can ask whether one would fit.
    const int r = writable ? os.SetLock(fd, F_WRLCK, kShareModeLockOffset, kShareModeLockLength)
                           : os.TestLock(fd, F_WRLCK, kShareModeLockOffset, kShareModeLockLength);
    if (r != 0) {
        os.Close(fd);
        return Fail(r > 0 ? EAGAIN : -r);
    }
    fdOut = fd;
    return 0;
}

int CopyDescriptor(TOSFileLayer& os, int from, int to) {
    auto buffer = std::make_unique<uint8_t[]>(65536);
    for (int64_t offset = 0;;) {
        const int64_t n = os.Read(from, buffer.get(), 65536, offset);
        if (n < 0) return static_cast<int>(n);
        if (n == 0) return 0;
        for (int64_t done = 0; done < n;) {
            const int64_t w =
                os.Write(to, buffer.get() + done, static_cast<size_t>(n - done), offset + done);
            if (w < 0) return static_cast<int>(w);
            if (w == 0) return -ENOSPC;
            done += w;
        }
        offset += n;
    }
}

// rename(2) cannot cross file systems (a private folder on tmpfs): copy beside the
// target under a name of our own, make the copy durable, then rename it into place, so the
// target name never shows half a file.
int MoveAcrossFileSystems(int sourceFd, const std::string& from, const std::string& to) {
    static std::atomic<unsigned> counter{0};
    TOSFileLayer& os = OSFileLayer();
    struct stat st;
    if (int r = os.FileStat(sourceFd, st)) return Fail(-r);
    std::string dir, base;
    SplitPath(to, dir, base);
    const std::string temp =
        dir + ".nw-move-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    const int fd = os.Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           st.st_mode & 0777);
    if (fd < 0) return Fail(-fd);
    int r = CopyDescriptor(os, sourceFd, fd);
    if (r == 0) r = os.Sync(fd);
    const int closed = os.Close(fd);
    if (r == 0) r = closed;
    if (r == 0) r = os.Rename(temp.c_str(), to.c_str());
    if (r != 0) {
        os.Unlink(temp.c_str());
        return Fail(-r);
    }
    if (int u = os.Unlink(from.c_str())) {
        // Both names would hold the table: keep the original, take the copy back.
        os.Unlink(to.c_str());
        return Fail(-u);
    }
    return 0;
}

// Takes the share-mode locks of a first opener; 0 or the errno of the refusal.
int TakeShareMode(TOSFileLayer& os, int fd, bool exclusive, bool readOnly) {
    const auto refused = [](int r) { return r > 0 ? EAGAIN : -r; };
    if (exclusive && !readOnly) {
        const int r = os.SetLock(fd, F_WRLCK, kShareModeLockOffset, 1);
        return r ? refused(r) : 0;
    }
    if (exclusive) {
        // Announce first, then look for anyone else: of two openers racing, both may fail,
        // never both succeed.
        if (int r = os.SetLock(fd, F_RDLCK, kReadOnlyExclusiveLockOffset, 1)) return refused(r);
        if (int r = os.TestLock(fd, F_WRLCK, kShareModeLockOffset, 1)) return refused(r);
        const int r = os.SetLock(fd, F_RDLCK, kShareModeLockOffset, 1);
        return r ? refused(r) : 0;
    }
    if (int r = os.SetLock(fd, F_RDLCK, kShareModeLockOffset, 1)) return refused(r);
    const int r = os.TestLock(fd, F_WRLCK, kReadOnlyExclusiveLockOffset, 1);
    return r ? refused(r) : 0;
}

// The position a seek asks for; false for an unknown origin or an overflow.
bool SeekTarget(int origin, int64_t offset, int64_t position, int64_t size, int64_t& target) {
    int64_t base;
    switch (origin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = position;
            break;
        case 2:
            base = size;
            break;
        default:
            return false;
    }
    return !__builtin_add_overflow(base, offset, &target);
}

}  // namespace

// ---- TAbstractFile ----

TAbstractFile::TAbstractFile(std::string_view name) : name_(name) {}

TAbstractFile::~TAbstractFile() = default;

int TAbstractFile::FindHandle(int32_t id) const {
    TSectionGuard guard(section_);
    if (openCount_ == 0) return -1;
    for (size_t i = 0; i < handles_.size(); ++i)
        if (handles_[i].Id == id) return static_cast<int>(i);
    return -1;
}

int64_t TAbstractFile::GetSize() {
    TSectionGuard guard(section_);
    return size_;
}

int32_t TAbstractFile::AddHandle() {
    if (openCount_ == UINT16_MAX || lastHandleId_ == INT32_MAX) {
        NoteOSError(EMFILE);
        return -OSTRIM_OSEMFILE;
    }
    ++openCount_;
    handles_.push_back({++lastHandleId_, 0});
    return lastHandleId_;
}

int32_t TAbstractFile::CreateFile() {
    TSectionGuard guard(section_);
    const int32_t id = AddHandle();
    if (id > 0) size_ = 0;
    return id;
}

int32_t TAbstractFile::Open() {
    TSectionGuard guard(section_);
    return AddHandle();
}

void TAbstractFile::CloseHandle(int32_t id) {
    TSectionGuard guard(section_);
    const int index = TAbstractFile::FindHandle(id);
    if (index < 0) return;
    handles_.erase(handles_.begin() + index);
    --openCount_;
    // Locks die with the last handle, as they do with a closed descriptor.
    if (openCount_ == 0) locks_.Clear();
}

int TAbstractFile::Rename(std::string_view newName) {
    TSectionGuard guard(section_);
    name_.assign(newName);
    return 0;
}

int TAbstractFile::Delete() {
    return 0;
}

int32_t TAbstractFile::Read(int32_t id, void*, int32_t count) {
    TSectionGuard guard(section_);
    const int index = TAbstractFile::FindHandle(id);
    if (index < 0 || count <= 0) return 0;
    int64_t& position = handles_[index].Position;
    if (position < 0 || position > size_) return 0;
    const int64_t n = position + count > size_ ? size_ - position : count;
    position += n;
    return static_cast<int32_t>(n);
}

int32_t TAbstractFile::Write(int32_t id, const void*, int32_t count) {
    TSectionGuard guard(section_);
    const int index = TAbstractFile::FindHandle(id);
    if (index < 0) return 0;
    int64_t& position = handles_[index].Position;
    if (position < 0 || count < 0) return -1;
    if (count == 0) {
        size_ = position;
        return 0;
    }
    if (position + count > size_) size_ = position + count;
    position += count;
    return count;
}

bool TAbstractFile::Flush(int32_t) {
    return true;
}

int64_t TAbstractFile::Seek(int32_t id, int origin, int64_t offset) {
    TSectionGuard guard(section_);
    const int index = TAbstractFile::FindHandle(id);
    if (index < 0) return 0;
    int64_t& position = handles_[index].Position;
    int64_t target;
    if (SeekTarget(origin, offset, position, size_, target)) position = target;
    return position;
}

// ---- the lock list ----

TFileLockList::TSpans::const_iterator TFileLockList::SpanOf(int64_t byte) const {
    auto it = spans_.upper_bound(byte);
    if (it == spans_.begin()) return spans_.end();
    --it;
    return it->second.End > byte ? it : spans_.end();
}

bool TFileLockList::IsFree(int64_t first, int64_t last) const {
    // A held byte within [first, last], or at first for a point: the runs are disjoint and
    // in order, so the last to start at or before the end reaches furthest.
    const int64_t high = std::max(first, last);
    if (auto it = spans_.upper_bound(high);
        it != spans_.begin() && std::prev(it)->second.End > first)
        return false;
    if (!inTree_) {
        for (const TFileLockRecord& r : few_)
            if ((first >= r.First && first <= r.Last) || (r.First >= first && r.First <= last))
                return false;
        return true;
    }
    // A range that starts within [first, last] (an empty one has none).
    const auto after = tree_.lower_bound(first);
    if (after != tree_.end() && after->first <= last) return false;
    // One that starts at or before first and reaches it: ranges of some length never
    // overlap, so only the last of them to start there can; points reach nothing.
    for (auto it = tree_.upper_bound(first); it != tree_.begin();) {
        --it;
        if (it->second.Length == 0) continue;
        return it->second.Last < first;
    }
    return true;
}

void TFileLockList::Add(const TFileLockRecord& record) {
    if (record.Length == 1) return AddBytes(record.First, 1, record.System);
    if (!inTree_ && few_.size() < kShortList) {
        few_.push_back(record);
        return;
    }
    if (!inTree_) {
        for (const TFileLockRecord& r : few_) tree_.emplace(r.First, r);
        few_.clear();
        inTree_ = true;
    }
    tree_.emplace(record.First, record);
}

void TFileLockList::AddBytes(int64_t offset, int64_t count, bool system) {
    if (count <= 0) return;
    int64_t end = offset + count;
    auto next = spans_.lower_bound(offset);
    // Joined to the run that ends where this one starts, and to the one that starts where
    // it ends, when the system holds them alike.
    if (next != spans_.end() && next->first == end && next->second.System == system) {
        end = next->second.End;
        next = spans_.erase(next);
    }
    if (next != spans_.begin()) {
        const auto before = std::prev(next);
        if (before->second.End == offset && before->second.System == system) {
            before->second.End = end;
            byteCount_ += size_t(count);
            return;
        }
    }
    spans_.emplace_hint(next, offset, TByteSpan{end, system});
    byteCount_ += size_t(count);
}

const TFileLockRecord* TFileLockList::Find(int64_t offset, int64_t length) const {
    if (length == 1) {
        const auto span = SpanOf(offset);
        if (span == spans_.end()) return nullptr;
        found_ = {.First = offset, .Last = offset, .Length = 1, .System = span->second.System};
        return &found_;
    }
    if (!inTree_) {
        for (const TFileLockRecord& r : few_)
            if (r.First == offset && r.Length == length) return &r;
        return nullptr;
    }
    const auto [from, to] = tree_.equal_range(offset);
    for (auto it = from; it != to; ++it)
        if (it->second.Length == length) return &it->second;
    return nullptr;
}

bool TFileLockList::BytesHeld(int64_t offset, int64_t count, bool& system) const {
    system = false;
    if (count <= 0) return false;
    const int64_t end = offset + count;
    auto span = SpanOf(offset);
    if (span == spans_.end()) return false;
    for (;;) {
        system = system || span->second.System;
        if (span->second.End >= end) return true;
        // Runs that touch differ in System; a gap is a byte not held.
        const int64_t reached = span->second.End;
        if (++span == spans_.end() || span->first != reached) return false;
    }
}

void TFileLockList::CutSpan(TSpans::const_iterator span, int64_t first, int64_t end) {
    const int64_t spanFirst = span->first;
    const TByteSpan whole = span->second;
    const auto hint = spans_.erase(span);
    if (end < whole.End) spans_.emplace_hint(hint, end, TByteSpan{whole.End, whole.System});
    if (spanFirst < first) spans_.emplace_hint(hint, spanFirst, TByteSpan{first, whole.System});
    byteCount_ -= size_t(end - first);
}

void TFileLockList::RemoveBytes(int64_t offset, int64_t count) {
    const int64_t end = offset + count;
    for (int64_t b = offset; b < end;) {
        const auto span = SpanOf(b);
        if (span == spans_.end()) return;
        const int64_t stop = std::min(end, span->second.End);
        CutSpan(span, b, stop);
        b = stop;
    }
}

void TFileLockList::Remove(const TFileLockRecord* record) {
    if (record == &found_) return RemoveBytes(record->First, 1);
    if (!inTree_) {
        few_.erase(few_.begin() + (record - few_.data()));
        return;
    }
    const auto [from, to] = tree_.equal_range(record->First);
    for (auto it = from; it != to; ++it) {
        if (&it->second != record) continue;
        tree_.erase(it);
        break;
    }
    // Back to the short array once a transaction's locks are all given back.
    if (tree_.empty()) inTree_ = false;
}

void TFileLockList::MarkSystem(const TFileLockRecord* record) {
    if (record != &found_) {
        const_cast<TFileLockRecord*>(record)->System = true;
        return;
    }
    if (record->System) return;
    const int64_t byte = record->First;
    RemoveBytes(byte, 1);
    AddBytes(byte, 1, true);
    found_.System = true;
}

void TFileLockList::Clear() noexcept {
    few_.clear();
    tree_.clear();
    inTree_ = false;
    spans_.clear();
    byteCount_ = 0;
}

// ---- TAbstractFile locks ----

bool TAbstractFile::RunsInOrder(std::span<const TByteRun> runs) {
    int64_t end = 0;
    for (const TByteRun& run : runs) {
        if (run.Count <= 0 || run.Offset < end || run.Offset > INT64_MAX - run.Count) return false;
        end = run.Offset + run.Count;
    }
    return !runs.empty();
}

bool TAbstractFile::TouchesShareBytes(int64_t first, int64_t last) noexcept {
    return first < kShareModeLockOffset + kShareModeLockLength && kShareModeLockOffset <= last;
}

bool TAbstractFile::RangeIsFree(int64_t offset, int64_t length, TFileLockRecord& record) const {
    if (offset < 0 || length < 0 || offset > INT64_MAX - length) return false;
    const int64_t last = offset + length - 1;
    if (!locks_.IsFree(offset, last)) return false;
    record = {offset, last, length};
    return true;
}

bool TAbstractFile::BytesHeld(int64_t offset, int64_t count, bool& system) const {
    system = false;
    if (count <= 0 || offset < 0 || offset > INT64_MAX - count) return false;
    return locks_.BytesHeld(offset, count, system);
}

void TAbstractFile::RemoveBytes(int64_t offset, int64_t count) {
    locks_.RemoveBytes(offset, count);
}

bool TAbstractFile::Lock(int64_t offset, int64_t length) {
    return TAbstractFile::LockInProcess(offset, length);
}

bool TAbstractFile::LockInProcess(int64_t offset, int64_t length) {
    TSectionGuard guard(section_);
    TFileLockRecord record;
    if (!RangeIsFree(offset, length, record)) return false;
    record.System = false;
    locks_.Add(record);
    return true;
}

bool TAbstractFile::Unlock(int64_t offset, int64_t length) {
    TSectionGuard guard(section_);
    const TFileLockRecord* found = locks_.Find(offset, length);
    if (!found) return false;
    locks_.Remove(found);
    return true;
}

bool TAbstractFile::UnlockBytes(int64_t offset, int64_t count) {
    TSectionGuard guard(section_);
    bool system = false;
    if (!BytesHeld(offset, count, system)) return false;
    RemoveBytes(offset, count);
    return true;
}

bool TAbstractFile::LockByteRun(int64_t offset, int64_t count) {
    TSectionGuard guard(section_);
    if (count <= 0 || offset < 0 || offset > INT64_MAX - count) return false;
    for (int64_t b = offset; b < offset + count; ++b) {
        if (Lock(b, 1)) continue;
        for (int64_t taken = offset; taken < b; ++taken) Unlock(taken, 1);
        return false;
    }
    return true;
}

bool TAbstractFile::LockByteRuns(std::span<const TByteRun> runs) {
    TSectionGuard guard(section_);
    if (!RunsInOrder(runs)) return false;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (LockByteRun(runs[i].Offset, runs[i].Count)) continue;
        for (size_t taken = 0; taken < i; ++taken)
            UnlockBytes(runs[taken].Offset, runs[taken].Count);
        return false;
    }
    return true;
}

size_t TAbstractFile::UnlockByteRuns(std::span<const TByteRun> runs) {
    TSectionGuard guard(section_);
    if (!RunsInOrder(runs)) return 0;
    for (size_t i = 0; i < runs.size(); ++i)
        if (!UnlockBytes(runs[i].Offset, runs[i].Count)) return i;
    return runs.size();
}

bool TAbstractFile::PublishLock(int64_t offset, int64_t length) {
    TSectionGuard guard(section_);
    return locks_.Find(offset, length) != nullptr;
}

int32_t TAbstractFile::ReadAt(int32_t id, int64_t offset, void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    Seek(id, 0, offset);
    return Read(id, buffer, count);
}

int32_t TAbstractFile::WriteAt(int32_t id, int64_t offset, const void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    Seek(id, 0, offset);
    return Write(id, buffer, count);
}

int32_t TAbstractFile::ReadBytesAt(int32_t id, int64_t offset, void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    const int index = TAbstractFile::FindHandle(id);
    if (index < 0 || count <= 0) return 0;
    const int64_t kept = handles_[index].Position;
    const int32_t n = ReadAt(id, offset, buffer, count);
    handles_[index].Position = kept;
    return n;
}

int32_t TAbstractFile::WriteBytesAt(int32_t id, int64_t offset, const void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    const int index = TAbstractFile::FindHandle(id);
    if (index < 0 || count <= 0) return 0;
    const int64_t kept = handles_[index].Position;
    const int32_t n = WriteAt(id, offset, buffer, count);
    handles_[index].Position = kept;
    return n;
}

size_t TAbstractFile::LockCount() const {
    TSectionGuard guard(section_);
    return locks_.Size();
}

// ---- TPhysicalFile ----

TPhysicalFile::TPhysicalFile(std::string_view name, std::string diskPath)
    : TAbstractFile(name), diskPath_(std::move(diskPath)) {}

TPhysicalFile::~TPhysicalFile() {
    // Normally closed by the last CloseHandle; an object freed with handles still open
    // (engine stop) must not leak its descriptor.
    if (fd_ >= 0) OSFileLayer().Close(fd_);
}

void TPhysicalFile::CloseDescriptor() {
    TOSFileLayer& os = OSFileLayer();
    if (deleteOnClose_) os.Unlink(diskPath_.c_str());
    view_.Reset();
    os.Close(fd_);
    fd_ = -1;
    deleteOnClose_ = false;
    syncError_ = 0;  // a new descriptor starts with what the disk really holds
    locks_.Clear();
}

int64_t TPhysicalFile::GetSize() {
    TSectionGuard guard(section_);
    struct stat st;
    if (fd_ < 0 || OSFileLayer().FileStat(fd_, st) != 0) return 0;
    return st.st_size;
}

int32_t TPhysicalFile::CreateFile() {
    TSectionGuard guard(section_);
    if (fd_ >= 0) return Fail(EBUSY);
    TOSFileLayer& os = OSFileLayer();
    // No O_TRUNC: the file is emptied only once the share-mode bytes prove that no other
    // process has it open.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | (temporary_ ? O_NOFOLLOW : 0);
    const int fd = os.Open(diskPath_.c_str(), flags, 0666);
    if (fd < 0) return Fail(-fd);
    int error = 0;
    struct stat st;
    if (int r = os.FileStat(fd, st))
        error = -r;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (int l = os.SetLock(fd, F_WRLCK, kShareModeLockOffset, kShareModeLockLength))
        error = -l;
    else if (int t = os.Truncate(fd, 0))
        error = -t;
    if (error) {
        os.Close(fd);
        return Fail(error);
    }
    // A table's new file must still be there after a crash; a temporary one need not.
    if (!temporary_) error = -SyncParentDirectory(diskPath_);
    if (error) {
        os.Close(fd);
        return Fail(error);
    }
    fd_ = fd;
    position_ = 0;
    readOnly_ = false;
    readOnlyAttribute_ = false;
    deleteOnClose_ = false;
    const int32_t id = TAbstractFile::CreateFile();
    if (id < 0) CloseDescriptor();
    return id;
}

int32_t TPhysicalFile::Open() {
    TSectionGuard guard(section_);
    if (openCount_ > 0) return AddHandle();
    readOnly_ = false;
    readOnlyAttribute_ = false;
    struct stat st;
    if (int r = OSFileLayer().Stat(diskPath_.c_str(), st)) return Fail(-r);
    return OpenSeen(st);
}

int32_t TPhysicalFile::OpenSeen(const struct stat& st) {
    TSectionGuard guard(section_);
    if (openCount_ > 0) return AddHandle();
    TOSFileLayer& os = OSFileLayer();
    readOnly_ = false;
    readOnlyAttribute_ = false;
    if (!S_ISREG(st.st_mode)) return Fail(S_ISDIR(st.st_mode) ? EISDIR : ENOENT);
    if ((st.st_mode & 0222) == 0) {
        readOnly_ = true;
        readOnlyAttribute_ = true;
    }
    const int flags = O_CLOEXEC | O_NOCTTY;
    int fd = os.Open(diskPath_.c_str(), (readOnly_ ? O_RDONLY : O_RDWR) | flags, 0);
    // Only a refusal to write makes the file read-only; any other failure is the open's.
    if (!readOnly_ && IsWriteRefusal(fd)) {
        fd = os.Open(diskPath_.c_str(), O_RDONLY | flags, 0);
        if (fd >= 0) readOnly_ = true;
    }
    if (fd < 0) return Fail(-fd);
    if (int error = TakeShareMode(os, fd, exclusive_, readOnly_)) {
        os.Close(fd);  // and with it whatever it locked
        return Fail(error);
    }
    fd_ = fd;
    position_ = 0;
    deleteOnClose_ = temporary_;
    const int32_t id = AddHandle();
    if (id < 0) CloseDescriptor();
    return id;
}

void TPhysicalFile::CloseHandle(int32_t id) {
    TSectionGuard guard(section_);
    TAbstractFile::CloseHandle(id);
    if (openCount_ == 0 && fd_ >= 0) CloseDescriptor();
}

int TPhysicalFile::Rename(std::string_view newName) {
    TSectionGuard guard(section_);
    std::string newPath;
    const int found = ResolveDiskFileName(newName, newPath);
    if (found < 0) return found;
    if (found == 1) {
        if (newPath != diskPath_) return Fail(EEXIST);
        // Only the letter case changes: the one match is the file itself.
        newPath = NormalizedDiskName(newName);
        if (newPath == diskPath_) {
            name_.assign(newName);
            return 0;
        }
    }
    if (int r = RenameDiskFile(diskPath_, newPath)) return r;
    // The file has its new name now, whatever the folders' sync says: the object follows
    // it, and a failed sync is reported, as the move may not survive a crash.
    const std::string oldPath = std::exchange(diskPath_, std::move(newPath));
    name_.assign(newName);
    return SyncFoldersOf(oldPath, diskPath_);
}

int TPhysicalFile::Delete() {
    TSectionGuard guard(section_);
    return DeleteDiskFile(diskPath_);
}

int32_t TPhysicalFile::Transfer(bool write, int64_t offset, void* buffer, int32_t count) {
    if (fd_ < 0) {
        NoteOSError(EBADF);
        return -1;
    }
    if (count < 0 || offset < 0) {
        NoteOSError(EINVAL);
        return -1;
    }
    const size_t bytes = static_cast<size_t>(count);
    if (write ? view_.Write(fd_, !readOnly_, offset, buffer, bytes)
              : view_.Read(fd_, offset, buffer, bytes))
        return count;
    return TransferByCalls(write, offset, buffer, count);
}

int32_t TPhysicalFile::TransferByCalls(bool write, int64_t offset, void* buffer, int32_t count) {
    TOSFileLayer& os = OSFileLayer();
    auto* data = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        size_t want = static_cast<size_t>(count - done);
        // A write goes to the system in aligned pieces of at most kMaxWriteCallBytes. The
        // page cache sizes the blocks it keeps for a file by the writes that filled them,
        // and a later small write into a large block walks every buffer of it: after a bulk
        // load written in runs of megabytes, each record, page or BLOB block written in place
        // cost several times what a write into a small block does, for as long as the
        // system kept the file cached.
        if (write) {
            const auto edge = static_cast<size_t>((offset + done) % kMaxWriteCallBytes);
            want = std::min(want, kMaxWriteCallBytes - edge);
        }
        const int64_t n = write ? os.Write(fd_, data + done, want, offset + done)
                                : os.Read(fd_, data + done, want, offset + done);
        if (n < 0) {
            NoteOSError(static_cast<int>(-n));
            return -1;
        }
        if (n == 0) {
            if (!write) break;  // end of file
            NoteOSError(ENOSPC);
            return -1;
        }
        done += static_cast<int32_t>(n);
    }
    view_.NoteExtent(offset + done);
    return done;
}

int32_t TPhysicalFile::Read(int32_t, void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    const int32_t n = Transfer(false, position_, buffer, count);
    if (n > 0) position_ += n;
    return n;
}

int32_t TPhysicalFile::Write(int32_t, const void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    if (count == 0) {
        if (fd_ < 0) {
            NoteOSError(EBADF);
            return -1;
        }
        if (int r = OSFileLayer().Truncate(fd_, position_)) {
            // Whatever the file holds now is for a read call to tell.
            view_.Reset();
            NoteOSError(-r);
            return -1;
        }
        view_.NoteSize(position_);
        return 0;
    }
    const int32_t n = Transfer(true, position_, const_cast<void*>(buffer), count);
    if (n > 0) position_ += n;
    return n;
}

int32_t TPhysicalFile::ReadAt(int32_t, int64_t offset, void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    const int32_t n = Transfer(false, offset, buffer, count);
    if (n >= 0) position_ = offset + n;
    return n;
}

bool TPhysicalFile::ReadListAt(int32_t, std::span<const int64_t> offsets, int32_t count,
                               uint8_t* out, size_t stride) {
    TSectionGuard guard(section_);
    if (fd_ < 0 || count <= 0 || offsets.empty()) return false;
    for (size_t i = 0; i < offsets.size();) {
        if (offsets[i] < 0) return false;
        i += view_.ReadList(fd_, offsets.subspan(i), size_t(count), out + i * stride, stride);
        if (i == offsets.size()) break;
        // The view passed this one to a call.
        if (TransferByCalls(false, offsets[i], out + i * stride, count) != count) return false;
        ++i;
    }
    position_ = offsets.back() + count;
    return true;
}

int32_t TPhysicalFile::WriteAt(int32_t id, int64_t offset, const void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    if (count == 0) {
        if (offset >= 0) position_ = offset;
        return Write(id, buffer, 0);
    }
    const int32_t n = Transfer(true, offset, const_cast<void*>(buffer), count);
    if (n >= 0) position_ = offset + n;
    return n;
}

void TPhysicalFile::StartFlush(int32_t) {
    TSectionGuard guard(section_);
    if (fd_ >= 0 && syncError_ == 0) OSFileLayer().StartWriteback(fd_);
}

bool TPhysicalFile::Flush(int32_t) {
    TSectionGuard guard(section_);
    if (fd_ < 0) {
        NoteOSError(EBADF);
        return false;
    }
    if (syncError_ == 0) {
        const int r = OSFileLayer().Sync(fd_);
        if (r == 0) {
            view_.NoteSync();
            return true;
        }
        syncError_ = -r;
    }
    NoteOSError(syncError_);
    return false;
}

int64_t TPhysicalFile::Seek(int32_t, int origin, int64_t offset) {
    TSectionGuard guard(section_);
    // As on the original platform, a position before the start is refused and the file
    // pointer stays.
    int64_t target;
    if (SeekTarget(origin, offset, position_, origin == 2 ? GetSize() : 0, target) && target >= 0)
        position_ = target;
    return position_;
}

bool TPhysicalFile::TakeLock(int64_t offset, int64_t length, bool system) {
    TSectionGuard guard(section_);
    TFileLockRecord record;
    if (fd_ < 0 || !RangeIsFree(offset, length, record)) return false;
    // The share byte is not the callers' to take.
    if (length > 0 && TouchesShareBytes(offset, record.Last)) return false;
    // A zero-length range means "to the end of the file" to fcntl: it lives in the list.
    record.System = system && length > 0;
    if (record.System &&
        OSFileLayer().SetLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, offset, length) != 0)
        return false;
    locks_.Add(record);
    return true;
}

bool TPhysicalFile::Lock(int64_t offset, int64_t length) {
    return TakeLock(offset, length, true);
}

bool TPhysicalFile::LockInProcess(int64_t offset, int64_t length) {
    return TakeLock(offset, length, false);
}

bool TPhysicalFile::Unlock(int64_t offset, int64_t length) {
    TSectionGuard guard(section_);
    const TFileLockRecord* found = locks_.Find(offset, length);
    if (!found || fd_ < 0) return false;
    if (found->System && OSFileLayer().SetLock(fd_, F_UNLCK, offset, length) != 0) return false;
    locks_.Remove(found);
    return true;
}

bool TPhysicalFile::UnlockBytes(int64_t offset, int64_t count) {
    TSectionGuard guard(section_);
    bool system = false;
    if (fd_ < 0 || !BytesHeld(offset, count, system)) return false;
    // One call for the run: the system holds none of its bytes for another owner, and
    // those this process never took there are given back as a no-op.
    if (system && OSFileLayer().SetLock(fd_, F_UNLCK, offset, count) != 0) return false;
    RemoveBytes(offset, count);
    return true;
}

bool TPhysicalFile::LockByteRun(int64_t offset, int64_t count) {
    TSectionGuard guard(section_);
    TFileLockRecord record;
    if (fd_ < 0 || count <= 0 || !RangeIsFree(offset, count, record)) return false;
    if (TouchesShareBytes(offset, record.Last)) return false;
    // One call for the run; the list keeps each byte on its own, as Lock would have.
    if (OSFileLayer().SetLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, offset, count) != 0) return false;
    locks_.AddBytes(offset, count, true);
    return true;
}

bool TPhysicalFile::LockByteRuns(std::span<const TByteRun> runs) {
    TSectionGuard guard(section_);
    if (fd_ < 0 || !RunsInOrder(runs)) return false;
    const int64_t first = runs.front().Offset;
    const int64_t count = runs.back().Offset + runs.back().Count - first;
    TFileLockRecord span;
    // Nothing of this process lies between the runs either: the bytes there are given
    // back below, and they must be no one's here.
    if (!RangeIsFree(first, count, span) || TouchesShareBytes(first, span.Last)) return false;
    TOSFileLayer& os = OSFileLayer();
    // The system looks through every range it holds on the file for each lock it is asked
    // for, but finds a release in the first of this descriptor's ranges: one lock for the
    // whole span, then its gaps given back from the highest, costs little however many
    // ranges a transaction holds already.
    if (os.SetLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, first, count) != 0) return false;
    for (size_t i = runs.size() - 1; i > 0; --i) {
        const int64_t gapFirst = runs[i - 1].Offset + runs[i - 1].Count;
        const int64_t gapCount = runs[i].Offset - gapFirst;
        if (gapCount > 0 && os.SetLock(fd_, F_UNLCK, gapFirst, gapCount) != 0) {
            (void)os.SetLock(fd_, F_UNLCK, first, count);
            return false;
        }
    }
    for (const TByteRun& run : runs) locks_.AddBytes(run.Offset, run.Count, true);
    return true;
}

size_t TPhysicalFile::UnlockByteRuns(std::span<const TByteRun> runs) {
    TSectionGuard guard(section_);
    if (fd_ < 0 || !RunsInOrder(runs)) return 0;
    size_t done = 0;
    while (done < runs.size()) {
        // A group of runs with nothing else this process holds between them goes back in
        // one call: the system gives back the bytes between them as a no-op.
        bool system = false;
        if (!BytesHeld(runs[done].Offset, runs[done].Count, system)) return done;
        size_t end = done + 1;
        for (; end < runs.size(); ++end) {
            const int64_t gapFirst = runs[end - 1].Offset + runs[end - 1].Count;
            const int64_t gapLast = runs[end].Offset - 1;
            if (gapLast >= gapFirst &&
                (!locks_.IsFree(gapFirst, gapLast) || TouchesShareBytes(gapFirst, gapLast)))
                break;
            bool held = false;
            if (!BytesHeld(runs[end].Offset, runs[end].Count, held)) break;
            system = system || held;
        }
        const int64_t first = runs[done].Offset;
        const int64_t count = runs[end - 1].Offset + runs[end - 1].Count - first;
        if (system && OSFileLayer().SetLock(fd_, F_UNLCK, first, count) != 0) return done;
        for (; done < end; ++done) RemoveBytes(runs[done].Offset, runs[done].Count);
    }
    return done;
}

bool TPhysicalFile::PublishLock(int64_t offset, int64_t length) {
    TSectionGuard guard(section_);
    const TFileLockRecord* found = locks_.Find(offset, length);
    if (!found || fd_ < 0) return false;
    if (found->System || length == 0) return true;
    if (OSFileLayer().SetLock(fd_, readOnly_ ? F_RDLCK : F_WRLCK, offset, length) != 0)
        return false;
    locks_.MarkSystem(found);
    return true;
}

int32_t TPhysicalFile::ReadBytesAt(int32_t, int64_t offset, void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    return count > 0 ? Transfer(false, offset, buffer, count) : 0;
}

int32_t TPhysicalFile::WriteBytesAt(int32_t, int64_t offset, const void* buffer, int32_t count) {
    TSectionGuard guard(section_);
    return count > 0 ? Transfer(true, offset, const_cast<void*>(buffer), count) : 0;
}

// ---- disk primitives ----

int CheckEngineFileName(std::string_view name) {
    if (name.size() > kMaxEngineFileName) return Fail(ENAMETOOLONG);
    if (name.find('\0') != std::string_view::npos) return Fail(EINVAL);
    return 0;
}

int ResolveDiskFileName(std::string_view name, std::string& path, struct stat* st) {
    if (int r = CheckEngineFileName(name)) return r;
    const std::string full = NormalizedDiskName(name);
    std::string dir, base;
    SplitPath(full, dir, base);
    if (base.empty()) return Fail(full.empty() ? ENOENT : EISDIR);
    TOSFileLayer& os = OSFileLayer();
    struct stat local;
    struct stat& found = st ? *st : local;
    int r = os.Stat(full.c_str(), found);
    if (r == 0) {
        path = full;
        return 1;
    }
    if (r != -ENOENT) return Fail(-r);
    std::vector<TDirectoryEntry> entries;
    r = os.ListDirectory(dir.empty() ? "." : dir.c_str(), entries);
    if (r != 0 && r != -ENOENT && r != -ENOTDIR) return Fail(-r);
    const TDirectoryEntry* match = nullptr;
    for (const TDirectoryEntry& e : entries) {
        if (!EqualsIgnoringAsciiCase(e.Name, base)) continue;
        if (match) return Fail(ENOTUNIQ);
        match = &e;
    }
    if (match) {
        path = dir + match->Name;
        if (int s = os.Stat(path.c_str(), found)) return Fail(-s);
        return 1;
    }
    path = dir + WithUpperCaseExtension(base);
    return 0;
}

bool DiskFileExists(std::string_view name) {
    // Only an answer: a refused name must not leave its errno to a later error.
    const int pending = PendingOSError();
    std::string path;
    struct stat st;
    const bool exists = ResolveDiskFileName(name, path, &st) == 1 && S_ISREG(st.st_mode);
    NoteOSError(pending);
    return exists;
}

int DeleteDiskFile(const std::string& path) {
    int fd;
    if (int r = OpenUnshared(path, fd)) return r;
    TOSFileLayer& os = OSFileLayer();
    const int r = os.Unlink(path.c_str());
    os.Close(fd);
    return r == 0 ? 0 : Fail(-r);
}

int RenameDiskFile(const std::string& from, const std::string& to) {
    int fd;
    if (int r = OpenUnshared(from, fd)) return r;
    TOSFileLayer& os = OSFileLayer();
    int r = os.Rename(from.c_str(), to.c_str());
    if (r == -EXDEV)
        r = MoveAcrossFileSystems(fd, from, to);
    else if (r != 0)
        r = Fail(-r);
    os.Close(fd);
    return r;
}

int ListDiskFiles(std::string_view pattern, std::vector<std::string>& names) {
    names.clear();
    if (int r = CheckEngineFileName(pattern)) return r;
    std::string dir, mask;
    SplitPath(NormalizedDiskName(pattern), dir, mask);
    std::vector<TDirectoryEntry> entries;
    const int r = OSFileLayer().ListDirectory(dir.empty() ? "." : dir.c_str(), entries);
    if (r == -ENOENT || r == -ENOTDIR) return 0;
    if (r != 0) return Fail(-r);
    for (TDirectoryEntry& e : entries) {
        // Dot files are the hidden files of this system.
        if (!e.IsRegular || e.Name.empty() || e.Name[0] == '.') continue;
        if (MatchesFileMask(e.Name, mask)) names.push_back(std::move(e.Name));
    }
    return 0;
}

}  // namespace ostrim
