// A heap buffer that grows in whole steps and never shrinks: file read and write buffers
// grow by 4096, record and key buffers by 64, expression values by 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace ostrim {

class TBlockBuffer {
  public:
    TBlockBuffer() = default;

    uint8_t* Data() noexcept { return data_.get(); }
    const uint8_t* Data() const noexcept { return data_.get(); }
    size_t Capacity() const noexcept { return capacity_; }

    // Frees the buffer.
    void Free() noexcept;

  private:
    friend void ResizeBlockBuffer(size_t size, size_t step, TBlockBuffer& buffer);
    struct FreeDeleter {
        void operator()(uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint8_t, FreeDeleter> data_;
    size_t capacity_ = 0;
};

// Size 0 frees the buffer. Otherwise the size is rounded up to a multiple of step (0
// counts as 1) and the buffer grows to it when smaller, keeping its contents and
// zero-filling the added bytes; a larger buffer is kept as it is. Lack of memory raises
// OSTRIM_OSENOMEM and leaves the buffer as it was.
void ResizeBlockBuffer(size_t size, size_t step, TBlockBuffer& buffer);

}  // namespace ostrim
