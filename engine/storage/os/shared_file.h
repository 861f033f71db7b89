// The shared file object: one per file name and namespace in the process, holding the
// operating-system descriptor (disk) or the bytes (in-memory), the handles opened on it and
// the byte-range locks it holds. Operations return counts, ids, 0 or minus an engine code;
// the handler above turns failures into engine errors.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_view.h"

namespace ostrim {

struct TFileHandleRecord {
    int32_t Id = 0;
    int64_t Position = 0;
};

struct TFileLockRecord {
    int64_t First = 0;
    int64_t Last = 0;  // First + Length - 1
    int64_t Length = 0;
    // Also held through the operating system, where other processes see it.
    bool System = true;
};

// count one-byte locks at Offset, Offset + 1, ...
struct TByteRun {
    int64_t Offset = 0;
    int64_t Count = 0;
};

// The ranges a file object holds. Ranges of some length never overlap; zero-length ones
// are points that only keep others from starting across them. A document's save holds a
// handful, searched in place in a short array. A transaction holds a one-byte lock for
// every record it changed: those are kept as runs of neighbouring bytes (first byte to
// one past the last, and whether the system holds them), so that taking or giving back a
// run of records costs one step in a tree by first byte, however long it is. Each byte is
// still a range of its own: it is found, published and given back alone.
class TFileLockList {
  public:
    // Whether [first, last] (last = first - 1 for a point) may be taken: no held range of
    // some length contains first, and no held range starts within it.
    bool IsFree(int64_t first, int64_t last) const;
    void Add(const TFileLockRecord& record);
    // count one-byte ranges at offset, offset + 1, ...; the caller has checked they are free.
    void AddBytes(int64_t offset, int64_t count, bool system);
    // The held range of exactly that start and length; nullptr when there is none. A
    // one-byte range is reported through a record of the list's own, good until the next
    // call: change its System through MarkSystem.
    const TFileLockRecord* Find(int64_t offset, int64_t length) const;
    // Whether every byte of the run is held as a one-byte range; `system` then says whether
    // the system holds any of them.
    bool BytesHeld(int64_t offset, int64_t count, bool& system) const;
    // Removes a range Find reported.
    void Remove(const TFileLockRecord* record);
    // Removes the one-byte ranges of a run BytesHeld reported held.
    void RemoveBytes(int64_t offset, int64_t count);
    // Notes that the system holds a range Find reported.
    void MarkSystem(const TFileLockRecord* record);
    size_t Size() const noexcept { return (inTree_ ? tree_.size() : few_.size()) + byteCount_; }
    void Clear() noexcept;

  private:
    struct TByteSpan {
        int64_t End = 0;  // one past the last byte
        bool System = true;
    };
    using TSpans = std::map<int64_t, TByteSpan>;
    // The run holding the byte; spans_.end() when none does.
    TSpans::const_iterator SpanOf(int64_t byte) const;
    // Takes the bytes [first, end) out of the one run that holds them all.
    void CutSpan(TSpans::const_iterator span, int64_t first, int64_t end);

    static constexpr size_t kShortList = 16;
    std::vector<TFileLockRecord> few_;
    std::multimap<int64_t, TFileLockRecord> tree_;
    bool inTree_ = false;
    // Neighbouring runs with the same System are one.
    TSpans spans_;
    size_t byteCount_ = 0;
    mutable TFileLockRecord found_;
};

// Names and paths are short strings; a longer one is refused, never cut to another path.
inline constexpr size_t kMaxEngineFileName = 255;
// The most bytes one system write call takes (see TPhysicalFile::Transfer).
inline constexpr size_t kMaxWriteCallBytes = 32 * 1024;

// Processes tell shared from exclusive openers by locks on two bytes past every data byte
// (files stay below 4000000000 bytes) and every lock byte of the table files. Every opener
// holds the first, a writer opening exclusively as a write lock, anyone else as a read
// lock. A read-only descriptor cannot hold a write lock, so an exclusive opener reading
// only holds a read lock on the second as well, and shared openers refuse to stay where
// they find one.
inline constexpr int64_t kShareModeLockOffset = int64_t{1} << 32;
inline constexpr int64_t kReadOnlyExclusiveLockOffset = kShareModeLockOffset + 1;
inline constexpr int64_t kShareModeLockLength = 2;

class TAbstractFile {
  public:
    explicit TAbstractFile(std::string_view name);
    virtual ~TAbstractFile();
    TAbstractFile(const TAbstractFile&) = delete;
    TAbstractFile& operator=(const TAbstractFile&) = delete;

    // Index of the handle record with that id; -1 when there is none.
    virtual int FindHandle(int32_t id) const;
    virtual int64_t GetSize();
    // Each returns the new handle's id (above 0) or minus an engine code.
    virtual int32_t CreateFile();
    virtual int32_t Open();
    virtual void CloseHandle(int32_t id);
    // 0 or minus an engine code.
    virtual int Rename(std::string_view newName);
    virtual int Delete();
    // The count transferred; -1 when the operating system failed (its errno is noted).
    virtual int32_t Read(int32_t id, void* buffer, int32_t count);
    // A count of 0 truncates (or extends) the file at the position.
    virtual int32_t Write(int32_t id, const void* buffer, int32_t count);
    virtual bool Flush(int32_t id);
    // Starts the writes a Flush waits for (see TOSFileLayer::StartWriteback).
    virtual void StartFlush(int32_t /*id*/) {}
    // origin 0 from the start, 1 from the position, 2 from the end; the new position.
    virtual int64_t Seek(int32_t id, int origin, int64_t offset);
    // Never waits. A range overlapping one this object holds is refused, whoever asks; an
    // unlock needs exactly a range that was locked.
    virtual bool Lock(int64_t offset, int64_t length);
    virtual bool Unlock(int64_t offset, int64_t length);
    // Takes a range under the same rule in this process's list only, for a range no other
    // process has any way to ask for; Unlock gives it back like any other.
    virtual bool LockInProcess(int64_t offset, int64_t length);
    // Gives back count one-byte locks at offset, offset + 1, ... as one step: false, with
    // nothing given back, when one of them is not held.
    virtual bool UnlockBytes(int64_t offset, int64_t count);
    // Takes count one-byte locks at offset, offset + 1, ... as one step, each given back on
    // its own or with UnlockBytes: false, with nothing taken, when one of them is refused.
    virtual bool LockByteRun(int64_t offset, int64_t count);
    // Runs in ascending order with room between them, under the same rules: LockByteRuns
    // takes all of them or none; UnlockByteRuns gives them back from the first and returns
    // how many it gave back, the rest still held. A process sees the bytes between the
    // runs taken for a moment while they are locked: a peer's try may be refused then.
    virtual bool LockByteRuns(std::span<const TByteRun> runs);
    virtual size_t UnlockByteRuns(std::span<const TByteRun> runs);
    // Takes through the operating system a range LockInProcess took, so other processes
    // see it from now on; true when the range is held that way (or needs no more).
    virtual bool PublishLock(int64_t offset, int64_t length);
    // A seek from the start and the transfer as one step under the section.
    virtual int32_t ReadAt(int32_t id, int64_t offset, void* buffer, int32_t count);
    virtual int32_t WriteAt(int32_t id, int64_t offset, const void* buffer, int32_t count);
    // A transfer at the offset that leaves every handle's position where it was: a copy
    // goes through the file without disturbing, or being disturbed by, the readers and
    // writers of its other handles. A count of 0 transfers nothing.
    virtual int32_t ReadBytesAt(int32_t id, int64_t offset, void* buffer, int32_t count);
    virtual int32_t WriteBytesAt(int32_t id, int64_t offset, const void* buffer, int32_t count);
    // count bytes at each offset, the i-th to out + i * stride, as one step under the
    // section: false unless every one of them was read whole (what was read then is
    // undefined), and always where the file has no faster way than a read each.
    virtual bool ReadListAt(int32_t /*id*/, std::span<const int64_t> /*offsets*/,
                            int32_t /*count*/, uint8_t* /*out*/, size_t /*stride*/) {
        return false;
    }

    virtual bool IsMemoryFile() const { return false; }

    // Re-entrant for the owning thread: a reader holds it across a seek and a transfer,
    // each of which enters it again.
    void EnterSection() { section_.lock(); }
    void LeaveSection() { section_.unlock(); }

    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool value) { exclusive_ = value; }
    bool Temporary() const { return temporary_; }
    void SetTemporary(bool value) { temporary_ = value; }
    bool ReadOnly() const { return readOnly_; }
    bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
    const std::string& Name() const { return name_; }
    uint16_t OpenCount() const { return openCount_; }
    size_t LockCount() const;

  protected:
    // A new handle record; the id, or -11012 when no more handles fit.
    int32_t AddHandle();
    // Whether [offset, offset + length) may be taken under the list rule; fills the record.
    bool RangeIsFree(int64_t offset, int64_t length, TFileLockRecord& record) const;
    // Whether count one-byte locks from offset are all held; whether any of them is also
    // held through the operating system.
    bool BytesHeld(int64_t offset, int64_t count, bool& system) const;
    void RemoveBytes(int64_t offset, int64_t count);
    // Runs with a count each, in ascending order, none over the next; at least one.
    static bool RunsInOrder(std::span<const TByteRun> runs);
    // Whether [first, last] reaches the share-mode bytes, which are never the callers'.
    static bool TouchesShareBytes(int64_t first, int64_t last) noexcept;

    mutable std::recursive_mutex section_;
    bool exclusive_ = false;
    bool readOnly_ = false;
    bool readOnlyAttribute_ = false;
    bool temporary_ = false;
    std::string name_;
    int64_t size_ = 0;
    TFileLockList locks_;
    uint16_t openCount_ = 0;
    std::vector<TFileHandleRecord> handles_;
    int32_t lastHandleId_ = 0;
};

// A disk file: one descriptor serves every handle of the process, and the file position
// is shared by them all, as the callers expect.
class TPhysicalFile : public TAbstractFile {
  public:
    // diskPath: the name as ResolveDiskFileName found it on disk.
    TPhysicalFile(std::string_view name, std::string diskPath);
    ~TPhysicalFile() override;

    int64_t GetSize() override;
    int32_t CreateFile() override;
    int32_t Open() override;
    // Open of a file whose status the caller has just taken from its disk path.
    int32_t OpenSeen(const struct stat& status);
    void CloseHandle(int32_t id) override;
    int Rename(std::string_view newName) override;
    int Delete() override;
    int32_t Read(int32_t id, void* buffer, int32_t count) override;
    int32_t Write(int32_t id, const void* buffer, int32_t count) override;
    // Fails for good once a sync failed: see syncError_.
    bool Flush(int32_t id) override;
    void StartFlush(int32_t id) override;
    int64_t Seek(int32_t id, int origin, int64_t offset) override;
    bool Lock(int64_t offset, int64_t length) override;
    bool Unlock(int64_t offset, int64_t length) override;
    bool LockInProcess(int64_t offset, int64_t length) override;
    bool UnlockBytes(int64_t offset, int64_t count) override;
    bool LockByteRun(int64_t offset, int64_t count) override;
    bool LockByteRuns(std::span<const TByteRun> runs) override;
    size_t UnlockByteRuns(std::span<const TByteRun> runs) override;
    bool PublishLock(int64_t offset, int64_t length) override;
    int32_t ReadAt(int32_t id, int64_t offset, void* buffer, int32_t count) override;
    int32_t WriteAt(int32_t id, int64_t offset, const void* buffer, int32_t count) override;
    int32_t ReadBytesAt(int32_t id, int64_t offset, void* buffer, int32_t count) override;
    int32_t WriteBytesAt(int32_t id, int64_t offset, const void* buffer, int32_t count) override;
    // Through the view where it serves, the next few asked for while one is copied.
    bool ReadListAt(int32_t id, std::span<const int64_t> offsets, int32_t count, uint8_t* out,
                    size_t stride) override;

    const std::string& DiskPath() const { return diskPath_; }
    int Descriptor() const { return fd_; }

  private:
    // Lock and LockInProcess: system says whether the range is also taken through fcntl.
    bool TakeLock(int64_t offset, int64_t length, bool system);
    int32_t Transfer(bool write, int64_t offset, void* buffer, int32_t count);
    // The transfer with system calls, the view passed by.
    int32_t TransferByCalls(bool write, int64_t offset, void* buffer, int32_t count);
    void CloseDescriptor();

    int fd_ = -1;
    int64_t position_ = 0;
    TFileView view_;
    std::string diskPath_;
    bool deleteOnClose_ = false;
    // The errno of a failed sync of this descriptor, 0 when none failed. After a failed
    // fdatasync Linux may have dropped the dirty pages and marked them clean, so a later
    // sync would report success for data that never reached the disk: every later flush
    // fails with this error until the descriptor is closed.
    int syncError_ = 0;
};

// ---- disk primitives ----

// 0, or -11047 with ENAMETOOLONG or EINVAL noted for a name the engine cannot pass on
// unchanged (longer than a short string, or holding a NUL).
int CheckEngineFileName(std::string_view name);

// Finds a name on disk without regard to case: blanks and control characters around it
// are dropped, '\' is taken as '/', the exact name is tried first, else the one entry of
// its folder that differs only in case; two such entries are an error. A name found
// nowhere keeps its spelling with the extension upper-cased: the name a new file gets.
// 1 when the file exists (st filled when given), 0 when not, or minus an engine code.
int ResolveDiskFileName(std::string_view name, std::string& path, struct stat* st = nullptr);

// A plain file of that name exists (whatever its time stamp).
bool DiskFileExists(std::string_view name);
// Deletes a resolved path unless another process has the file open; 0 or minus a code.
int DeleteDiskFile(const std::string& path);
// Moves a resolved path unless another process has it open; never replaces an existing
// file; across file systems the file is copied, synced and renamed into place.
int RenameDiskFile(const std::string& from, const std::string& to);
// Names (without folder) of the plain files matching the pattern's last part.
int ListDiskFiles(std::string_view pattern, std::vector<std::string>& names);

}  // namespace ostrim
