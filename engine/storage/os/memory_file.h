// A file of the in-memory database: its bytes live in the process, addressed with 32-bit
// positions, and stay while the file is registered, with or without handles open.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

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
    struct TFree {
        void operator()(uint8_t* p) const noexcept { std::free(p); }
    };
    // false when the memory could not be had.
    bool SetBufferSize(int64_t size);

    // The allocation grows geometrically through realloc (large blocks move by remapping,
    // not copying); the capacity callers see is the size rounded up to 4096. Every byte from
    // the file's size to the end of the allocation is zero, so growing the file never brings
    // back bytes it once held.
    std::unique_ptr<uint8_t, TFree> buffer_;
    int64_t allocated_ = 0;
    int64_t capacity_ = 0;
};

}  // namespace ostrim
