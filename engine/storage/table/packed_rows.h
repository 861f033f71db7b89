// The rows of a result table held packed: record images one after another in one mapping,
// no record object per row. A table filled by its own query keeps its rows here until they
// are sorted, read or written; the sort reads and reorders them where they lie, and block
// reads copy them straight out.
//
// Externally synchronised: by the synchronisation of the data file that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ostrim {

// Anonymous mappings for rows and sort keys, at least bytes long (bytes becomes their
// length): one given back earlier on the same thread when one is long enough, its pages
// still in place, else a new one. Raises 11016 when the system refuses.
uint8_t* TakeRowMemory(size_t& bytes);
// Keeps a mapping from TakeRowMemory for the next take of the thread, or unmaps it.
void GiveRowMemory(uint8_t* memory, size_t bytes) noexcept;

class TPackedRows {
  public:
    TPackedRows() = default;
    ~TPackedRows();
    TPackedRows(TPackedRows&& other) noexcept { Take(other); }
    TPackedRows& operator=(TPackedRows&& other) noexcept {
        if (this != &other) {
            Free();
            Take(other);
        }
        return *this;
    }
    TPackedRows(const TPackedRows&) = delete;
    TPackedRows& operator=(const TPackedRows&) = delete;

    // Rows of rowSize bytes for records first, first + 1, ...; none held yet.
    void Start(int32_t first, uint32_t rowSize) noexcept {
        Clear();
        first_ = first;
        rowSize_ = rowSize;
    }
    // Holds no rows and no memory.
    void Free() noexcept;
    // Holds no rows; the memory stays for the rows added next.
    void Clear() noexcept {
        count_ = 0;
        unwritten_ = false;
    }

    bool Empty() const noexcept { return count_ == 0; }
    int32_t First() const noexcept { return first_; }
    // The record number after the last row held.
    int32_t End() const noexcept { return first_ + count_; }
    int32_t Count() const noexcept { return count_; }
    uint32_t RowSize() const noexcept { return rowSize_; }
    bool Holds(int32_t record) const noexcept { return record >= first_ && record < End(); }
    size_t Bytes() const noexcept { return size_t(count_) * rowSize_; }

    // Whether the rows are the records' only copy (the file does not hold them yet), or
    // the bytes the file holds for them.
    bool Unwritten() const noexcept { return unwritten_; }
    void SetUnwritten(bool unwritten) noexcept { unwritten_ = unwritten; }

    uint8_t* Row(int32_t record) noexcept { return data_ + size_t(record - first_) * rowSize_; }
    const uint8_t* Row(int32_t record) const noexcept {
        return data_ + size_t(record - first_) * rowSize_;
    }
    uint8_t* Data() noexcept { return data_; }
    const uint8_t* Data() const noexcept { return data_; }

    // Room for that many rows in all without moving them. Raises 11016 (out of memory)
    // when the system refuses.
    void Reserve(size_t rows);
    // The place of one more row, for the record End() was, its bytes left as they were;
    // rows held before may move. Raises 11016 when the system refuses.
    uint8_t* Append();
    // The places of that many more rows, one after another, grown as Append grows.
    uint8_t* AppendRun(int32_t rows);
    // Forgets the rows from that record on.
    void CutAt(int32_t record) noexcept {
        if (record < End()) count_ = record > first_ ? record - first_ : 0;
    }

  private:
    void Take(TPackedRows& other) noexcept {
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        first_ = std::exchange(other.first_, 1);
        count_ = std::exchange(other.count_, 0);
        rowSize_ = std::exchange(other.rowSize_, 0);
        unwritten_ = std::exchange(other.unwritten_, false);
    }
    void GrowTo(size_t bytes);

    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;  // bytes mapped
    int32_t first_ = 1;
    int32_t count_ = 0;
    uint32_t rowSize_ = 0;
    bool unwritten_ = false;
};

}  // namespace ostrim
