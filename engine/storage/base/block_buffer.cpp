/*
 * Grows a buffer in whole steps, with calloc for the first block and realloc after that; bytes
 * beyond the old capacity read as zero.
 */
#include "block_buffer.h"

#include <cstring>
#include <limits>

#include "engine_error.h"

namespace ostrim {

void TBlockBuffer::Free() noexcept {
    data_.reset();
    capacity_ = 0;
}

void ResizeBlockBuffer(size_t size, size_t step, TBlockBuffer& buffer) {
    if (size == 0) {
        buffer.Free();
        return;
    }
    if (step == 0) step = 1;
    // Checked first, as the rounding sum below would wrap to a small size.
    if (size > std::numeric_limits<size_t>::max() - (step - 1)) RaiseEngineError(OSTRIM_OSENOMEM);
    const size_t rounded = (size + step - 1) / step * step;
    if (buffer.capacity_ >= rounded) return;
    if (buffer.capacity_ == 0) {
        void* p = std::calloc(rounded, 1);
        if (p == nullptr) RaiseEngineError(OSTRIM_OSENOMEM);
        buffer.data_.reset(static_cast<uint8_t*>(p));
    } else {
        // On failure realloc leaves the old block valid and data_ still owns it.
        void* p = std::realloc(buffer.data_.get(), rounded);
        if (p == nullptr) RaiseEngineError(OSTRIM_OSENOMEM);
        (void)buffer.data_.release();  // realloc took it over
        buffer.data_.reset(static_cast<uint8_t*>(p));
        std::memset(static_cast<uint8_t*>(p) + buffer.capacity_, 0, rounded - buffer.capacity_);
    }
    // Set last: the memset needs the old capacity.
    buffer.capacity_ = rounded;
}

}  // namespace ostrim
