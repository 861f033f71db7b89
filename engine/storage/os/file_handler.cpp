/*
 * Forwards file operations from one handler to the process registry and to the shared file object
 * it hands back. Open or CreateFile fills file_ and handleId_, the transfer methods pass that id
 * to the object, and Close gives both up. Registry results are negative engine codes that Check
 * turns into exceptions, while lock calls only answer true or false. Delete and Rename go by name,
 * and the registry refuses them while the file is open, so a handler closes first.
 */
#include "file_handler.h"

#include <cstring>

#include "engine_error.h"

namespace ostrim {

// The qualified call names this class's own Close. An override in a derived class is not reached
// here, because the derived part is already destroyed.
TFileHandler::~TFileHandler() {
    TFileHandler::Close();
}

void TFileHandler::Raise(uint16_t code) const {
    RaiseEngineError(code, {.TableName = fileName_});
}

// Zero and positive values pass, so status results and handle ids can both be checked here; -11012
// is raised as engine error 11012.
void TFileHandler::Check(int result) const {
    if (result < 0) Raise(static_cast<uint16_t>(-result));
}

void TFileHandler::Open() {
    if (open_) return;
    // A name the engine would have to cut is refused before anything else looks at it.
    Check(CheckEngineFileName(fileName_));
    // Cleared first so that a failed open does not leave the answer of an earlier one.
    readOnlyAttribute_ = false;
    std::shared_ptr<TAbstractFile> file;
    bool missing = false;
    const int32_t id = EngineFileList().OpenExistingFile(
        fileName_, inMemory_, exclusive_, temporary_, file, readOnlyAttribute_, readOnly_, missing);
    // A missing file comes back with id 0, which Check would let through, so this flag has to be
    // tested first.
    if (missing) Raise(OSTRIM_OSENOENT);
    Check(id);
    file_ = std::move(file);
    handleId_ = id;
    open_ = true;
}

void TFileHandler::Close() {
    // Both tests fail after the first close, so closing again does nothing.
    if (handleId_ > 0 && file_) {
        // An object the registry let go at engine stop is no longer its to close, but its
        // handle (and with the last one its descriptor) still has to go.
        if (EngineFileList().CloseFile(file_.get(), inMemory_, handleId_) < 0)
            file_->CloseHandle(handleId_);
        // Let go only after the calls above: once the registry has dropped its entry, this may be
        // the last reference to the object.
        file_.reset();
        handleId_ = 0;
    }
    open_ = false;
}

void TFileHandler::CreateFile() {
    std::shared_ptr<TAbstractFile> file;
    const int32_t id = EngineFileList().CreateFile(fileName_, inMemory_, temporary_, file);
    Check(id);
    file_ = std::move(file);
    handleId_ = id;
    // The registry's CreateFile reports no read-only flags, so those of an earlier open are
    // cleared here.
    readOnly_ = false;
    readOnlyAttribute_ = false;
    open_ = true;
}

void TFileHandler::Delete() {
    Check(EngineFileList().DeleteFile(fileName_, inMemory_));
}

void TFileHandler::Rename(std::string_view newName) {
    const int r = EngineFileList().RenameFile(fileName_, inMemory_, newName);
    // A rename whose folder sync failed has still moved the file: the handler follows it
    // before the failure is raised.
    if (r == 0 || !FileExists()) fileName_.assign(newName);
    // fileName_ may already be the new name, and the error then carries that one.
    Check(r);
}

void TFileHandler::CopyToFile(std::string_view destination, bool compress,
                              const TCopyProgress& progress, uint16_t step) {
    // A handler that is not open copies nothing and raises nothing.
    if (!open_) return;
    Check(EngineFileList().CopyToFile(file_.get(), handleId_, inMemory_, destination, compress,
                                      progress, step));
}

void TFileHandler::CopyFromFile(std::string_view source, bool compress,
                                const TCopyProgress& progress, uint16_t step) {
    if (!open_) return;
    Check(EngineFileList().CopyFromFile(file_.get(), handleId_, inMemory_, source, compress,
                                        progress, step));
}

int32_t TFileHandler::Read(void* buffer, int32_t count, bool allowShort) {
    if (!file_ || count < 0) Raise(OSTRIM_READERR);
    const int32_t n = file_->Read(handleId_, buffer, count);
    if (n == count) return n;
    // A failed transfer is no count of bytes, whatever the caller allows.
    if (n < 0 || !allowShort) Raise(OSTRIM_READERR);
    // With count 100 and 60 bytes read, bytes 60 to 99 are zeroed and 60 is returned.
    std::memset(static_cast<uint8_t*>(buffer) + n, 0, static_cast<size_t>(count - n));
    return n;
}

int32_t TFileHandler::ReadAt(int64_t offset, void* buffer, int32_t count, bool allowShort) {
    if (!file_ || count < 0) Raise(OSTRIM_READERR);
    const int32_t n = file_->ReadAt(handleId_, offset, buffer, count);
    if (n == count) return n;
    if (n < 0 || !allowShort) Raise(OSTRIM_READERR);
    std::memset(static_cast<uint8_t*>(buffer) + n, 0, static_cast<size_t>(count - n));
    return n;
}

void TFileHandler::Write(const void* buffer, int32_t count) {
    // A partly done write is raised just like a failed one.
    if (!file_ || file_->Write(handleId_, buffer, count) != count) Raise(OSTRIM_WRITEERR);
}

void TFileHandler::WriteAt(int64_t offset, const void* buffer, int32_t count) {
    if (!file_ || file_->WriteAt(handleId_, offset, buffer, count) != count) Raise(OSTRIM_WRITEERR);
}

void TFileHandler::Flush() {
    if (file_ && !file_->Flush(handleId_)) Raise(OSTRIM_WRITEERR);
}

void TFileHandler::StartFlush() {
    if (file_) file_->StartFlush(handleId_);
}

bool TFileHandler::LockBytes(bool lock, int64_t offset, int64_t length) {
    if (!file_) return false;
    return lock ? file_->Lock(offset, length) : file_->Unlock(offset, length);
}

bool TFileHandler::LockBytesInProcess(int64_t offset, int64_t length) {
    return file_ && file_->LockInProcess(offset, length);
}

bool TFileHandler::UnlockByteRun(int64_t offset, int64_t count) {
    return file_ && file_->UnlockBytes(offset, count);
}

bool TFileHandler::LockByteRun(int64_t offset, int64_t count) {
    return file_ && file_->LockByteRun(offset, count);
}

bool TFileHandler::LockByteRuns(std::span<const TByteRun> runs) {
    return file_ && file_->LockByteRuns(runs);
}

size_t TFileHandler::UnlockByteRuns(std::span<const TByteRun> runs) {
    return file_ ? file_->UnlockByteRuns(runs) : 0;
}

bool TFileHandler::PublishLock(int64_t offset, int64_t length) {
    return file_ && file_->PublishLock(offset, length);
}

// Returns 0 without a file, which a caller cannot tell from the start of one.
int64_t TFileHandler::Seek(int origin, int64_t offset) {
    return file_ ? file_->Seek(handleId_, origin, offset) : 0;
}

int64_t TFileHandler::GetSize() {
    return file_ ? file_->GetSize() : 0;
}

bool TFileHandler::FileExists() const {
    return EngineFileList().FileExists(fileName_, inMemory_);
}

void TFileHandler::EnterFileLock() {
    if (file_) file_->EnterSection();
}

// Acts on the object held at this moment, so the handler must not be closed or reopened between
// EnterFileLock and this call.
void TFileHandler::LeaveFileLock() {
    if (file_) file_->LeaveSection();
}

}  // namespace ostrim
