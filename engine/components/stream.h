// The small byte stream the dataset layer reads and writes BLOB values through, and a
// stream over memory. Positions are signed 32-bit: a BLOB is never longer.
//
// Thread contract: externally synchronised (one user at a time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrim {

// How a BLOB stream opens its value: write empties it first.
enum TBlobStreamMode : uint8_t { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };
enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// The position a seek gives: no bound is checked and the arithmetic wraps as 32-bit
// unsigned does (never undefined), so a negative position is kept for the reader to refuse.
int32_t SeekPosition(int32_t position, int32_t offset, TSeekOrigin origin, int32_t size) noexcept;

class TStream {
  public:
    virtual ~TStream() = default;
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    virtual int32_t Seek(int32_t offset, TSeekOrigin origin) = 0;
    virtual int32_t Size() { return 0; }
    virtual void Truncate() {}
    int32_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int32_t position) { Seek(position, soBeginning); }
    // Everything from the position to the end; the bytes given, whole.
    std::string ReadAll();
    void WriteAll(const void* buffer, size_t count);
    // count bytes of source from its position (all that is left for a negative count).
    void CopyFrom(TStream& source, int32_t count = -1);
};

class TMemoryStream : public TStream {
  public:
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int32_t Seek(int32_t offset, TSeekOrigin origin) override;
    int32_t Size() override { return int32_t(data_.size()); }
    void Truncate() override { data_.resize(position_ > 0 ? size_t(position_) : 0); }
    const std::vector<uint8_t>& Data() const noexcept { return data_; }

  private:
    std::vector<uint8_t> data_;
    int32_t position_ = 0;
};

// A file as a stream; failures are engine errors with the system's error number.
class TFileStream : public TStream {
  public:
    enum class Mode : uint8_t { Read, Create };
    TFileStream(const std::string& path, Mode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int32_t Seek(int32_t offset, TSeekOrigin origin) override;
    int32_t Size() override;

  private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace ostrim
