// The process's registry of shared file objects: one object per name and namespace (disk,
// or the in-memory database), so that every handle of the process on one file shares one
// descriptor, its position and its locks, and exclusive use is decided in one place.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared_file.h"

namespace ostrim {

// Receives the percentage of a copy done so far.
using TCopyProgress = std::function<void(uint16_t percent)>;

// Results are a handle id (above 0), 0, or minus an engine code (-11010 missing, -11013 in
// use, others from the file objects); the handler raises them.
//
// The registry and every handler that has a file open share the file object: an object the
// registry lets go (engine stop) lives on, descriptor and bytes included, until the last
// handler on it closes, so no handler is ever left with a freed object.
class TFileList {
  public:
    TFileList() = default;
    ~TFileList();
    TFileList(const TFileList&) = delete;
    TFileList& operator=(const TFileList&) = delete;

    // Creates the file empty (or empties it) and opens it exclusively.
    int32_t CreateFile(std::string_view name, bool inMemory, bool temporary,
                       std::shared_ptr<TAbstractFile>& file);
    int32_t OpenFile(std::string_view name, bool inMemory, bool exclusive, bool temporary,
                     std::shared_ptr<TAbstractFile>& file, bool& readOnlyAttribute, bool& readOnly);
    // OpenFile of a file that FileExists finds, from one look at the disk: when it finds
    // none, `missing` is set and 0 returned, nothing opened and no error noted.
    int32_t OpenExistingFile(std::string_view name, bool inMemory, bool exclusive,
                             bool temporary, std::shared_ptr<TAbstractFile>& file,
                             bool& readOnlyAttribute, bool& readOnly, bool& missing);
    int CloseFile(TAbstractFile* file, bool inMemory, int32_t handleId);
    int RenameFile(std::string_view name, bool inMemory, std::string_view newName);
    int DeleteFile(std::string_view name, bool inMemory);
    bool FileExists(std::string_view name, bool inMemory);
    // Names without folder of the files matching the pattern ('*' wildcards).
    int GetFileNames(bool inMemory, std::string_view pattern, std::vector<std::string>& names,
                     bool withExtension);
    // Copies the whole file behind the handle into a new file of the same namespace, in
    // 65536-byte chunks; with compress each chunk is written as one zlib stream. Both files
    // are read and written at explicit offsets, so other handles' reads and seeks neither
    // disturb the copy nor are moved by it, and the registry is held only to create and
    // close the other file, not for the whole copy.
    int CopyToFile(TAbstractFile* file, int32_t handleId, bool inMemory,
                   std::string_view destination, bool compress, const TCopyProgress& progress,
                   uint16_t step);
    // Copies the named file over the start of this one (not truncated first); with
    // compress the source is read as CopyToFile wrote it and inflated.
    int CopyFromFile(TAbstractFile* file, int32_t handleId, bool inMemory, std::string_view source,
                     bool compress, const TCopyProgress& progress, uint16_t step);

    void Enter() { section_.lock(); }
    void Leave() { section_.unlock(); }

    // Engine stop: the registry forgets every object, in-memory files with their contents;
    // an object a handler still has open goes when that handler closes it.
    void FreeAll();
    size_t Count();

  private:
    // What a look at the disk found for a name: whether the name was there
    // (ResolveDiskFileName's 1) and, when it was, its status.
    struct TDiskLook {
        bool Found = false;
        struct stat Status {};
    };
    // The registered object for the name, or null; diskPath gets the resolved disk name,
    // and `look`, when given, what the disk showed for it.
    int Find(std::string_view name, bool inMemory, std::shared_ptr<TAbstractFile>& file,
             std::string& diskPath, TDiskLook* look = nullptr);
    // OpenFile's steps after the look: the found object or a new one for diskPath opened.
    int32_t OpenFound(std::string_view name, bool inMemory, bool exclusive, bool temporary,
                      std::shared_ptr<TAbstractFile> found, std::string diskPath,
                      const struct stat* status, std::shared_ptr<TAbstractFile>& file,
                      bool& readOnlyAttribute, bool& readOnly);
    // Closes a copy's other file under the registry's section.
    void CloseCopyHandle(TAbstractFile& file, int32_t handleId);
    int IndexOf(const TAbstractFile* file, bool inMemory) const;
    void Remove(const TAbstractFile* file);

    std::recursive_mutex section_;
    std::vector<std::shared_ptr<TAbstractFile>> files_;
};

// The one registry of the process.
TFileList& EngineFileList();

// Whether the engine file exists, in the in-memory store or on disk.
bool EngineFileExists(std::string_view name, bool inMemory);
// The names, without folder and unless withExtensions without extension, of the engine
// files matching the mask; none when the folder cannot be read.
void ListEngineFiles(std::vector<std::string>& list, std::string_view mask, bool inMemory,
                     bool withExtensions);

}  // namespace ostrim
