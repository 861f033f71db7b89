// A file of the in-memory database: its bytes live in the process, addressed with 32-bit
// positions, and stay while the file is registered, with or without handles open.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "shared_file.h"

namespace ostrim {

class TMemoryFile : public TAbstractFile {
  public:
    explicit TMemoryFile(std::string_view name) : TAbstractFile(name) {}

    int32_t CreateFile() override;
    int32_t Read(int32_t id, void* buffer, int32_t count) override;
    int32_t Write(int32_t id, const void* buffer, int32_t count) override;
    bool IsMemoryFile() const override { return true; }

    // Bytes allocated: a multiple of 4096, never shrinking while the file has contents.
    int64_t Capacity() const;

  private:
    void SetBufferSize(int64_t size);

    // Its size is the capacity. Every byte from the file's size on is zero, so growing the
    // file never brings back bytes it once held.
    std::vector<uint8_t> buffer_;
};

}  // namespace ostrim
