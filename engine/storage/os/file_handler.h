// The handle through which a table object (or a sort run, a backup copy) uses one engine
// file: it names the file, has the registry open, create, rename, delete or copy it, and
// then reads, writes and locks through the shared object, raising every failure as an
// engine error whose table name is its file name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "file_list.h"
#include "shared_file.h"

namespace ostrim {

class TFileHandler {
  public:
    TFileHandler() = default;
    // Closes the file first when it is open.
    virtual ~TFileHandler();
    TFileHandler(const TFileHandler&) = delete;
    TFileHandler& operator=(const TFileHandler&) = delete;

    virtual void Open();
    virtual void Close();
    virtual void CreateFile();
    virtual void Delete();
    virtual void Rename(std::string_view newName);
    void CopyToFile(std::string_view destination, bool compress = false,
                    const TCopyProgress& progress = {}, uint16_t step = 0);
    void CopyFromFile(std::string_view source, bool compress = false,
                      const TCopyProgress& progress = {}, uint16_t step = 0);
    // At the file position. Fewer bytes than asked raise 9217 unless allowShort; a short
    // read then zero-fills the rest of the buffer, so no stale bytes are ever taken for
    // the file's. A failed transfer raises 9217 either way.
    virtual int32_t Read(void* buffer, int32_t count, bool allowShort = false);
    // A count of 0 truncates the file at the position.
    virtual void Write(const void* buffer, int32_t count);
    virtual void Flush();
    // Starts what Flush waits for and returns at once: the files of one write pass have
    // their writes under way together before the first of their syncs waits.
    void StartFlush();
    // The seek and the transfer as one step, for callers that do not need the position.
    int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort = false);
    // Reads of count bytes at each offset, the i-th to out + i * stride, in one step: false
    // (nothing raised) unless each was read whole; the caller then reads them one by one.
    bool ReadListAt(std::span<const int64_t> offsets, int32_t count, uint8_t* out,
                    size_t stride) {
        return file_ && file_->ReadListAt(handleId_, offsets, count, out, stride);
    }
    void WriteAt(int64_t offset, const void* buffer, int32_t count);

    // Locks belong to the shared object: two handlers of one process exclude each other as
    // two processes do. Never waits; false when refused.
    bool LockBytes(bool lock, int64_t offset, int64_t length);
    // A lock only this process's list holds (TAbstractFile::LockInProcess), and the
    // release of count one-byte locks from offset in one step (TAbstractFile::UnlockBytes).
    bool LockBytesInProcess(int64_t offset, int64_t length);
    bool UnlockByteRun(int64_t offset, int64_t count);
    bool LockByteRun(int64_t offset, int64_t count);
    bool LockByteRuns(std::span<const TByteRun> runs);
    size_t UnlockByteRuns(std::span<const TByteRun> runs);
    bool PublishLock(int64_t offset, int64_t length);
    // origin 0 from the start, 1 from the position, 2 from the end.
    int64_t Seek(int origin, int64_t offset);
    int64_t GetSize();
    bool FileExists() const;
    // Held across a seek and the transfer that follows it: the file position is shared by
    // every handler of the process.
    void EnterFileLock();
    void LeaveFileLock();

    const std::string& FileName() const { return fileName_; }
    void SetFileName(std::string_view name) { fileName_.assign(name); }
    bool InMemory() const { return inMemory_; }
    void SetInMemory(bool value) { inMemory_ = value; }
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool value) { exclusive_ = value; }
    bool Temporary() const { return temporary_; }
    void SetTemporary(bool value) { temporary_ = value; }
    bool ReadOnly() const { return readOnly_; }
    bool ReadOnlyAttribute() const { return readOnlyAttribute_; }
    bool IsOpen() const { return open_; }
    TAbstractFile* FileObject() const { return file_.get(); }
    int32_t HandleId() const { return handleId_; }

  protected:
    [[noreturn]] void Raise(uint16_t code) const;
    // A negative registry result raised as its engine code.
    void Check(int result) const;

  private:
    bool inMemory_ = false;
    // Shared with the registry, so that an engine stop never frees it under this handler.
    std::shared_ptr<TAbstractFile> file_;
    std::string fileName_;
    int32_t handleId_ = 0;
    bool exclusive_ = false;
    bool readOnly_ = false;
    bool readOnlyAttribute_ = false;
    bool open_ = false;
    bool temporary_ = false;
};

// Holds a handler's file lock for a scope (on the object it had when the scope began).
class TFileLockGuard {
  public:
    explicit TFileLockGuard(const TFileHandler& handler) : file_(handler.FileObject()) {
        if (file_) file_->EnterSection();
    }
    ~TFileLockGuard() {
        if (file_) file_->LeaveSection();
    }
    TFileLockGuard(const TFileLockGuard&) = delete;
    TFileLockGuard& operator=(const TFileLockGuard&) = delete;

  private:
    TAbstractFile* file_;
};

}  // namespace ostrim
