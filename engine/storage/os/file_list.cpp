/*
 * Keeps files_, the process's registry of shared objects for engine files on disk and in memory.
 * Creating, opening, renaming and deleting start with Find, which checks the name and looks for a
 * registered object; the rest depends on whether there is one and whether it is open. The entry
 * points hold section_ while they use the list, and Find, IndexOf, Remove and OpenFound rely on
 * their caller holding it. Failures come back as negative engine codes, except that zlib errors in
 * a copy are raised. Copies move their data outside the lock, chunk by chunk, optionally packed as
 * a run of zlib streams.
 */
#include "file_list.h"

#include <zlib.h>

#include <cerrno>
#include <cmath>

#include "engine_error.h"
#include "memory_file.h"
#include "path_utils.h"
#include "string_utils.h"

namespace ostrim {
namespace {

using TListGuard = std::lock_guard<std::recursive_mutex>;

// Size of each read and of each copy buffer, the inflater's output included. A read that returns
// less is taken as the end of the source, so buffers and loop tests must share this value.
constexpr int32_t kCopyChunk = 65536;

// Adds 32 to ASCII capitals, so 'A' (65) becomes 'a' (97). Bytes outside ASCII come back unchanged
// and have to match exactly.
inline char FoldName(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
    return c == '\\' ? '/' : c;
}

// In-memory names are the same when they differ only in case, in the blanks around them
// or in the kind of slash.
bool MemoryNamesMatch(std::string_view a, std::string_view b) {
    // Trimming comes before the size test, so " Data\RUN1.tmp" and "data/run1.TMP" both count 13
    // characters and match.
    a = TrimBlanks(a);
    b = TrimBlanks(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldName(a[i]) != FoldName(b[i])) return false;
    return true;
}

// For "data/run1.dat" the cut moves from 13 down to 5, just past the slash. A name without a
// separator is returned whole, and the result points into the caller's characters.
std::string_view BareName(std::string_view name) {
    size_t cut = name.size();
    while (cut > 0 && !IsPathSeparator(name[cut - 1])) --cut;
    return name.substr(cut);
}

// Reverses the packing of CopyToFile. Streams do not line up with the chunks read back, so the
// zlib state lives on between Feed calls; Drain follows once after the last of them.
class TInflater {
  public:
    TInflater() {
        // When this raises, the destructor does not run, so inflateEnd only sees a stream that was
        // set up.
        if (inflateInit(&stream_) != Z_OK) RaiseEngineError(OSTRIM_UNCOMPRESS);
    }
    ~TInflater() { inflateEnd(&stream_); }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    // Inflates one chunk of a run of zlib streams into the target at its offset, which
    // moves on; false when a write failed.
    bool Feed(const uint8_t* data, size_t size, TAbstractFile* target, int32_t targetId,
              int64_t& offset, uint8_t* out) {
        // zlib declares its input pointer without const, but inflate does not write through it.
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(size);
        while (stream_.avail_in > 0) {
            // Set before inflating, so a chunk that stops inside a stream leaves it true for the
            // next Feed or for Drain.
            inStream_ = true;
            stream_.next_out = out;
            stream_.avail_out = kCopyChunk;
            const int r = inflate(&stream_, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible in this round; it is judged
            // below together with the bytes produced.
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
                RaiseEngineError(OSTRIM_UNCOMPRESS);
            const int32_t produced = kCopyChunk - static_cast<int32_t>(stream_.avail_out);
            if (!Put(target, targetId, offset, out, produced)) return false;
            if (r == Z_STREAM_END) {
                // The reset keeps the unread input, so the next stream starts at the following
                // byte of the same chunk.
                inflateReset(&stream_);
                inStream_ = false;
            } else if (r == Z_BUF_ERROR && produced == 0) {
                RaiseEngineError(OSTRIM_UNCOMPRESS);
            }
        }
        return true;
    }
    // Output still held by zlib for the last stream.
    bool Drain(TAbstractFile* target, int32_t targetId, int64_t& offset, uint8_t* out) {
        // Runs without new input. If the last stream ended inside Feed, or the source was empty
        // and nothing was fed, the flag is false and there is nothing to do.
        while (inStream_) {
            stream_.next_out = out;
            stream_.avail_out = kCopyChunk;
            const int r = inflate(&stream_, Z_NO_FLUSH);
            const int32_t produced = kCopyChunk - static_cast<int32_t>(stream_.avail_out);
            if (!Put(target, targetId, offset, out, produced)) return false;
            // Tested before the check for no output, because a stream may end in a round that
            // produces no bytes.
            if (r == Z_STREAM_END) {
                inflateReset(&stream_);
                inStream_ = false;
            } else if (produced == 0) {
                // The source ends inside a stream: a cut or damaged copy.
                RaiseEngineError(OSTRIM_UNCOMPRESS);
            }
        }
        return true;
    }

  private:
    static bool Put(TAbstractFile* target, int32_t targetId, int64_t& offset, const uint8_t* out,
                    int32_t produced) {
        // A round without output counts as success and makes no write call.
        if (produced <= 0) return true;
        if (target->WriteBytesAt(targetId, offset, out, produced) != produced) return false;
        offset += produced;
        return true;
    }

    // The empty braces set the allocator fields to null, which inflateInit reads as a request for
    // zlib's own allocator.
    z_stream stream_{};
    bool inStream_ = false;
};

// Turns bytes of the source into percentages and calls back only when the last reported one has
// grown by at least the step.
class TProgressCounter {
  public:
    TProgressCounter(const TCopyProgress& progress, uint16_t step, int64_t total)
        : progress_(progress), step_(step), total_(total) {}

    void Add(int64_t bytes) {
        // Without a callback there is nobody to tell, and an empty source would mean a division by
        // zero.
        if (!progress_ || total_ <= 0) return;
        copied_ += bytes;
        const auto percent = static_cast<uint16_t>(
            std::floor(static_cast<double>(copied_) / static_cast<double>(total_) * 100.0));
        // With four equal chunks and a step of 30, 25 is held back, 50 is reported, 75 is held
        // back because 80 is needed, and 100 is reported. A step of 0 reports after each chunk.
        if (last_ + step_ <= percent) {
            progress_(percent);
            last_ = percent;
        }
    }

  private:
    // Only a reference, so the caller's callback must outlive the counter.
    const TCopyProgress& progress_;
    int step_;
    int64_t total_;
    int64_t copied_ = 0;
    int last_ = 0;
};

}  // namespace

TFileList::~TFileList() {
    FreeAll();
}

TFileList& EngineFileList() {
    // Built on the first call, and the language makes that first construction happen once even
    // when threads race for it.
    static TFileList list;
    return list;
}

void TFileList::FreeAll() {
    TListGuard guard(section_);
    // Drops only the registry's references. A handler that still shares an object keeps it alive
    // and closes its handle on the object directly.
    files_.clear();
}

size_t TFileList::Count() {
    TListGuard guard(section_);
    return files_.size();
}

// Returns an error code for a refused or unresolvable name and 0 otherwise, also when nothing is
// registered: file is then null and, for a disk name, diskPath is ready for making a new object.
// With look, the file's status from the same resolution is handed back too.
int TFileList::Find(std::string_view name, bool inMemory, std::shared_ptr<TAbstractFile>& file,
                    std::string& diskPath, TDiskLook* look) {
    file.reset();
    if (int r = CheckEngineFileName(name)) return r;
    if (inMemory) {
        for (auto& f : files_)
            if (f->IsMemoryFile() && MemoryNamesMatch(f->Name(), name)) {
                file = f;
                break;
            }
        return 0;
    }
    // Disk names are compared as the file system finds them, so two spellings of one file
    // are one object and two files that differ only in case stay two.
    const int r = ResolveDiskFileName(name, diskPath, look ? &look->Status : nullptr);
    if (r < 0) return r;
    if (look) look->Found = r == 1;
    // The cast relies on the list holding just two kinds of object, so one that is not a memory
    // file is a TPhysicalFile.
    for (auto& f : files_)
        if (!f->IsMemoryFile() && static_cast<TPhysicalFile*>(f.get())->DiskPath() == diskPath) {
            file = f;
            break;
        }
    return 0;
}

int TFileList::IndexOf(const TAbstractFile* file, bool inMemory) const {
    // The pointer is compared before it is followed, so a file that has left the list is never
    // dereferenced here.
    for (size_t i = 0; i < files_.size(); ++i)
        if (files_[i].get() == file && file->IsMemoryFile() == inMemory) return static_cast<int>(i);
    return -1;
}

void TFileList::Remove(const TAbstractFile* file) {
    for (auto it = files_.begin(); it != files_.end(); ++it)
        if (it->get() == file) {
            // May destroy the object if nobody else shares it; a caller that needs it afterwards
            // must hold its own reference.
            files_.erase(it);
            return;
        }
}

int32_t TFileList::CreateFile(std::string_view name, bool inMemory, bool temporary,
                              std::shared_ptr<TAbstractFile>& file) {
    TListGuard guard(section_);
    file.reset();
    std::shared_ptr<TAbstractFile> found;
    std::string diskPath;
    if (int r = Find(name, inMemory, found, diskPath)) return r;
    if (found) {
        // A file in use is never created anew under its users. An idle registered object, such as
        // a closed memory file or the other file of a finished copy, is reused.
        if (found->OpenCount() > 0) return -OSTRIM_OSEACCES;
        found->SetExclusive(true);
        found->SetTemporary(temporary);
        const int32_t id = found->CreateFile();
        if (id > 0) file = std::move(found);
        return id;
    }
    std::shared_ptr<TAbstractFile> created;
    if (inMemory)
        created = std::make_shared<TMemoryFile>(TrimBlanks(name));
    else
        created = std::make_shared<TPhysicalFile>(TrimBlanks(name), std::move(diskPath));
    created->SetExclusive(true);
    created->SetTemporary(temporary);
    const int32_t id = created->CreateFile();
    // Registered only after the creation worked, so a failure leaves no entry behind.
    if (id < 0) return id;
    files_.push_back(created);
    file = std::move(created);
    return id;
}

int32_t TFileList::OpenFile(std::string_view name, bool inMemory, bool exclusive, bool temporary,
                            std::shared_ptr<TAbstractFile>& file, bool& readOnlyAttribute,
                            bool& readOnly) {
    TListGuard guard(section_);
    file.reset();
    std::shared_ptr<TAbstractFile> found;
    std::string diskPath;
    if (int r = Find(name, inMemory, found, diskPath)) return r;
    return OpenFound(name, inMemory, exclusive, temporary, std::move(found), std::move(diskPath),
                     nullptr, file, readOnlyAttribute, readOnly);
}

// Opens only what is already there. Any failure of Find is reported as missing with result 0, so
// the caller must look at missing before it trusts the id.
int32_t TFileList::OpenExistingFile(std::string_view name, bool inMemory, bool exclusive,
                                    bool temporary, std::shared_ptr<TAbstractFile>& file,
                                    bool& readOnlyAttribute, bool& readOnly, bool& missing) {
    TListGuard guard(section_);
    file.reset();
    missing = false;
    // The look that FileExists takes, kept for the open: the name is resolved and its
    // file looked at once, not again by the open.
    const int pending = PendingOSError();
    std::shared_ptr<TAbstractFile> found;
    std::string diskPath;
    TDiskLook look;
    const int r = Find(name, inMemory, found, diskPath, &look);
    // A registered object counts as existing, and a memory file has no other way to exist. An
    // unregistered disk name must be a regular file, so a folder of that name counts as missing.
    const bool exists = r >= 0 && (found || inMemory ? found != nullptr
                                                     : look.Found && S_ISREG(look.Status.st_mode));
    if (!exists) {
        NoteOSError(pending);
        missing = true;
        return 0;
    }
    // A registered object is opened as OpenFile opens it; a new one takes the look's status.
    const struct stat* status = found || inMemory ? nullptr : &look.Status;
    return OpenFound(name, inMemory, exclusive, temporary, std::move(found), std::move(diskPath),
                     status, file, readOnlyAttribute, readOnly);
}

// Shared end of both opens: joins the registered object or makes a new disk one. The output
// arguments are filled only on success.
int32_t TFileList::OpenFound(std::string_view name, bool inMemory, bool exclusive,
                             bool temporary, std::shared_ptr<TAbstractFile> found,
                             std::string diskPath, const struct stat* status,
                             std::shared_ptr<TAbstractFile>& file, bool& readOnlyAttribute,
                             bool& readOnly) {
    bool isNew = false;
    if (found) {
        if (found->OpenCount() > 0) {
            // Sharing needs both sides to agree: a second shared open joins the first, but if
            // either one is exclusive it is refused. The object keeps the settings of its first
            // opener.
            if (found->Exclusive() || exclusive) return -OSTRIM_OSEACCES;
        } else {
            found->SetExclusive(exclusive);
            found->SetTemporary(temporary);
        }
    } else {
        // Memory files live only in the list, so an unregistered one cannot be opened.
        if (inMemory) return -OSTRIM_OSENOENT;
        found = std::make_shared<TPhysicalFile>(TrimBlanks(name), std::move(diskPath));
        found->SetExclusive(exclusive);
        found->SetTemporary(temporary);
        isNew = true;
    }
    // A status is passed only for a new disk object, which makes the cast valid.
    const int32_t id = status ? static_cast<TPhysicalFile&>(*found).OpenSeen(*status)
                              : found->Open();
    if (id < 0) return id;
    if (isNew) files_.push_back(found);
    readOnlyAttribute = found->ReadOnlyAttribute();
    readOnly = found->ReadOnly();
    file = std::move(found);
    return id;
}

int TFileList::CloseFile(TAbstractFile* file, bool inMemory, int32_t handleId) {
    TListGuard guard(section_);
    // The list is searched before OpenCount is called, since after FreeAll the pointer may no
    // longer belong to a registered object.
    if (!file || IndexOf(file, inMemory) < 0 || file->OpenCount() == 0) return -OSTRIM_OSENOENT;
    file->CloseHandle(handleId);
    // The handler that closed still holds the object; it goes when the handler lets go.
    if (file->OpenCount() == 0 && !inMemory) Remove(file);
    return 0;
}

// Unlike CloseFile, leaves the object in the list even when no handle remains; a later create or
// open of that name finds it idle and reuses it.
void TFileList::CloseCopyHandle(TAbstractFile& file, int32_t handleId) {
    TListGuard guard(section_);
    file.CloseHandle(handleId);
}

// Both names are resolved before anything changes, so a bad new name leaves the file as it was. A
// file open in any handler is refused.
int TFileList::RenameFile(std::string_view name, bool inMemory, std::string_view newName) {
    TListGuard guard(section_);
    std::shared_ptr<TAbstractFile> found;
    std::shared_ptr<TAbstractFile> target;
    std::string diskPath, newDiskPath;
    if (int r = Find(name, inMemory, found, diskPath)) return r;
    if (int r = Find(newName, inMemory, target, newDiskPath)) return r;
    if (found && found->OpenCount() > 0) return -OSTRIM_OSEACCES;
    // Another registered file of that name is never replaced.
    if (target && target != found) {
        if (target->OpenCount() > 0) return -OSTRIM_OSEACCES;
        // Noted so that the general code returned next has an operating system error to go with
        // it.
        NoteOSError(EEXIST);
        return -OSTRIM_OSUNKNOWN;
    }
    if (found) return found->Rename(TrimBlanks(newName));
    if (inMemory) return -OSTRIM_OSENOENT;
    // A disk file nobody has registered needs an object only for this one call, so it never enters
    // the list.
    TPhysicalFile once(TrimBlanks(name), std::move(diskPath));
    return once.Rename(TrimBlanks(newName));
}

int TFileList::DeleteFile(std::string_view name, bool inMemory) {
    TListGuard guard(section_);
    std::shared_ptr<TAbstractFile> found;
    std::string diskPath;
    if (int r = Find(name, inMemory, found, diskPath)) return r;
    if (found) {
        if (found->OpenCount() > 0) return -OSTRIM_OSEACCES;
        const int r = found->Delete();
        // The entry goes whatever Delete returned, while found keeps the object alive until this
        // method ends.
        Remove(found.get());
        return r;
    }
    if (inMemory) return -OSTRIM_OSENOENT;
    TPhysicalFile once(TrimBlanks(name), std::move(diskPath));
    return once.Delete();
}

bool TFileList::FileExists(std::string_view name, bool inMemory) {
    TListGuard guard(section_);
    // Only an answer: a refused name must not leave its errno to a later error.
    const int pending = PendingOSError();
    std::shared_ptr<TAbstractFile> found;
    std::string diskPath;
    const int r = Find(name, inMemory, found, diskPath);
    NoteOSError(pending);
    if (r < 0) return false;
    // For a memory file the registry is the whole answer; only an unregistered disk name is looked
    // up on disk.
    if (found || inMemory) return found != nullptr;
    return DiskFileExists(diskPath);
}

int TFileList::GetFileNames(bool inMemory, std::string_view pattern,
                            std::vector<std::string>& names, bool withExtension) {
    TListGuard guard(section_);
    names.clear();
    if (!inMemory) {
        if (int r = ListDiskFiles(pattern, names)) return r;
        if (!withExtension)
            for (std::string& n : names) n = RemoveFileExt(n);
        return 0;
    }
    const std::string_view mask = TrimBlanks(pattern);
    for (auto& f : files_) {
        // The mask is matched against the whole registered name, folder part included, though only
        // the bare name is handed out.
        if (!f->IsMemoryFile() || !MatchesFileMask(TrimBlanks(f->Name()), mask)) continue;
        const std::string_view bare = BareName(TrimBlanks(f->Name()));
        names.push_back(withExtension ? std::string(bare) : RemoveFileExt(bare));
    }
    return 0;
}

namespace {

// Closes a copy's other file however the copy ends; the object stays registered.
class TCopyHandleCloser {
  public:
    // The closing method arrives as a member pointer formed inside TFileList, so this class needs
    // no access of its own to it.
    TCopyHandleCloser(TFileList& list, std::shared_ptr<TAbstractFile> file, int32_t id,
                      void (TFileList::*close)(TAbstractFile&, int32_t))
        : list_(list), file_(std::move(file)), id_(id), close_(close) {}
    ~TCopyHandleCloser() { (list_.*close_)(*file_, id_); }
    TCopyHandleCloser(const TCopyHandleCloser&) = delete;
    TCopyHandleCloser& operator=(const TCopyHandleCloser&) = delete;

  private:
    TFileList& list_;
    std::shared_ptr<TAbstractFile> file_;
    int32_t id_;
    void (TFileList::*close_)(TAbstractFile&, int32_t);
};

}  // namespace

// The registry is held only while the other file is created or opened and closed: a
// backup of a large file must not stop every open and close of the process. The other
// file is exclusively this copy's meanwhile, and the source's handle keeps it from being
// deleted, renamed or emptied.
int TFileList::CopyToFile(TAbstractFile* file, int32_t handleId, bool inMemory,
                          std::string_view destination, bool compress,
                          const TCopyProgress& progress, uint16_t step) {
    // Allocated before the target is created, so running out of memory here leaves no new file.
    auto buffer = std::make_unique<uint8_t[]>(kCopyChunk);
    std::shared_ptr<TAbstractFile> target;
    const int32_t targetId = CreateFile(destination, inMemory, false, target);
    if (targetId < 0) return targetId;
    // Taken before the pointer is moved into the closer, which leaves target null.
    TAbstractFile& to = *target;
    TCopyHandleCloser closer(*this, std::move(target), targetId, &TFileList::CloseCopyHandle);

    const int64_t total = file->GetSize();
    TProgressCounter counter(progress, step, total);
    std::vector<uint8_t> packed;
    int64_t written = 0;
    // Offset counts bytes read and written counts bytes stored; the two drift apart when the copy
    // is packed. Each chunk is packed as a complete zlib stream: 150000 bytes are read as 65536,
    // 65536 and 18928 and become three streams in a row.
    for (int64_t offset = 0;;) {
        const int32_t n = file->ReadBytesAt(handleId, offset, buffer.get(), kCopyChunk);
        if (n < 0) return -OSTRIM_READERR;
        if (n > 0) {
            const uint8_t* out = buffer.get();
            int32_t outSize = n;
            if (compress) {
                // The worst-case size for this chunk, so compress2 cannot run out of room; the
                // call then replaces it with the size really used.
                uLongf packedSize = compressBound(static_cast<uLong>(n));
                packed.resize(packedSize);
                if (compress2(packed.data(), &packedSize, buffer.get(), static_cast<uLong>(n), 9) !=
                    Z_OK)
                    RaiseEngineError(OSTRIM_COMPRESS);
                out = packed.data();
                outSize = static_cast<int32_t>(packedSize);
            }
            if (to.WriteBytesAt(targetId, written, out, outSize) != outSize)
                return -OSTRIM_WRITEERR;
            written += outSize;
            offset += n;
            counter.Add(n);
        }
        // A source of exactly 131072 bytes takes a third read, which returns 0 and ends the loop
        // without a write.
        if (n < kCopyChunk) break;
    }
    return 0;
}

int TFileList::CopyFromFile(TAbstractFile* file, int32_t handleId, bool inMemory,
                            std::string_view source, bool compress, const TCopyProgress& progress,
                            uint16_t step) {
    auto buffer = std::make_unique<uint8_t[]>(kCopyChunk);
    std::shared_ptr<TAbstractFile> opened;
    bool readOnlyAttribute, readOnly;
    // Opened exclusively, so the copy is refused while anyone else has the source open. The two
    // read-only answers are not used.
    const int32_t fromId =
        OpenFile(source, inMemory, true, false, opened, readOnlyAttribute, readOnly);
    if (fromId < 0) return fromId;
    TAbstractFile& from = *opened;
    TCopyHandleCloser closer(*this, std::move(opened), fromId, &TFileList::CloseCopyHandle);

    // Progress is measured on the source as stored, so for a packed copy these are packed bytes,
    // not the bytes written.
    const int64_t total = from.GetSize();
    TProgressCounter counter(progress, step, total);
    std::unique_ptr<TInflater> inflater;
    std::unique_ptr<uint8_t[]> inflated;
    if (compress) {
        inflater = std::make_unique<TInflater>();
        inflated = std::make_unique<uint8_t[]>(kCopyChunk);
    }
    int64_t written = 0;
    for (int64_t offset = 0;;) {
        const int32_t n = from.ReadBytesAt(fromId, offset, buffer.get(), kCopyChunk);
        if (n < 0) return -OSTRIM_READERR;
        if (n > 0) {
            if (inflater) {
                // Feed moves written on by what it inflated, which may be several buffers or
                // nothing for one chunk.
                if (!inflater->Feed(buffer.get(), static_cast<size_t>(n), file, handleId, written,
                                    inflated.get()))
                    return -OSTRIM_WRITEERR;
            } else {
                if (file->WriteBytesAt(handleId, written, buffer.get(), n) != n)
                    return -OSTRIM_WRITEERR;
                written += n;
            }
            offset += n;
            counter.Add(n);
        }
        if (n < kCopyChunk) break;
    }
    // Must come after the loop: the input can be used up while zlib still holds output, and a
    // source cut off inside a stream is only noticed here.
    if (inflater && !inflater->Drain(file, handleId, written, inflated.get()))
        return -OSTRIM_WRITEERR;
    return 0;
}

bool EngineFileExists(std::string_view name, bool inMemory) {
    return EngineFileList().FileExists(name, inMemory);
}

void ListEngineFiles(std::vector<std::string>& list, std::string_view mask, bool inMemory,
                     bool withExtensions) {
    // An unreadable folder is an empty answer, not an error waiting to be raised.
    const int pending = PendingOSError();
    // The list may be partly filled when the listing fails, so it is emptied and the earlier
    // system error is put back.
    if (EngineFileList().GetFileNames(inMemory, mask, list, withExtensions) < 0) {
        list.clear();
        NoteOSError(pending);
    }
}

}  // namespace ostrim
