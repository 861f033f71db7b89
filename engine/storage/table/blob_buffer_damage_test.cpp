// Damaged BLOB files that random input found: loading a value ends in a coded engine
// error without taking more memory than the chain really holds.
#include "blob_buffer.h"
#include "blob_file_testing.h"

namespace ostrim::testkit {
namespace {

// A header claiming four million blocks and a first block claiming almost 2 GB: the length
// is within what the header says the file holds, so only reading the chain shows it is
// false. The value must grow with the blocks read, not be allocated (and zeroed) at once.
TEST_F(BlobFileTest, ADamagedLengthIsNeverAllocatedUpFront) {
    {
        auto file = Create();
        ASSERT_EQ(SaveValue(*file, Bytes(1000), 7), 1);
        Persist(*file);
    }
    std::string raw = ReadWholeFile(Path());
    uint8_t* p = reinterpret_cast<uint8_t*>(raw.data());
    StoreLE<int32_t>(p + bh::NextBlockNumber, 4000001);
    StoreLE<int32_t>(p + kBlobHeaderSize + bb::TotalLength, 1900000000);
    WriteWholeFile(Path(), raw);

    auto file = NewHandle();
    file->Open();
    TBlobBuffer buffer(*file, nullptr);
    buffer.SetBlobId(7);
    buffer.SetFirstBlock(1);
    // The read ahead meets the end of the file, or the chain ends before its length.
    const uint16_t code = ErrorCodeOf([&] { buffer.Load(); });
    EXPECT_TRUE(code == OSTRIM_READERR || code == OSTRIM_ENDOFBLOB) << code;
    EXPECT_LE(buffer.GetSize(), 4 * file->GetPayloadSize());
    // The sound value next to it still loads whole.
    StoreLE<int32_t>(p + kBlobHeaderSize + bb::TotalLength, 1000);
    StoreLE<int32_t>(p + bh::NextBlockNumber, 4);
    file->Close();
    WriteWholeFile(Path(), raw);
    file->Open();
    EXPECT_EQ(LoadValue(*file, 1, 7), Bytes(1000));
}

}  // namespace
}  // namespace ostrim::testkit
