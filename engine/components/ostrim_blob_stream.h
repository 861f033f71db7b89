// The stream over one BLOB or memo field of a cursor dataset's current record.
//
// Modes: read; write (the value is emptied first); read and write. A stream made where the
// dataset has no record is unattached: it reads nothing and ignores writes. A writing
// stream leaves the value open in the cursor for the post (or the cancel) to settle; a
// second writing stream of the same edit reuses it. A read that meets a record another
// user changed refreshes the dataset once and opens again; a second 8708 is raised.
//
// Seek does no bound checks (a negative position is kept), but a read or write at a
// position the engine cannot address is refused by the engine (10030) and raised with the
// field's name: no memory is touched.
//
// Thread contract: main thread only, with its dataset.
#pragma once

#include <cstdint>

#include "stream.h"

namespace ostrim {

class TBlobField;
class TOSTRIMDataSet;

class TOSTRIMBlobStream : public TStream {
  public:
    TOSTRIMBlobStream(TBlobField& field, TBlobStreamMode mode);
    // Marks the field modified after a write, frees a value not kept for the post and tells
    // the dataset the field changed; an exception of that event goes to the program's
    // handler.
    ~TOSTRIMBlobStream() noexcept override;
    TOSTRIMBlobStream(const TOSTRIMBlobStream&) = delete;
    TOSTRIMBlobStream& operator=(const TOSTRIMBlobStream&) = delete;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int32_t Seek(int32_t offset, TSeekOrigin origin) override;
    int32_t Size() override { return GetBlobSize(); }
    void Truncate() override;
    int32_t GetBlobSize();
    bool Opened() const noexcept { return opened_; }
    bool Modified() const noexcept { return modified_; }

  private:
    void Attach(TBlobStreamMode mode);

    TBlobField& field_;
    TOSTRIMDataSet& dataSet_;
    uint8_t* record_ = nullptr;
    int fieldNo_ = 0;
    bool opened_ = false;
    bool modified_ = false;
    int32_t position_ = 0;
};

}  // namespace ostrim
