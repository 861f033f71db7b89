/*
 * Runs table definitions through the real encoder and decoder, with no socket between them.
 * Definition builds a sample request and Sent encodes it, optionally cuts its tail and loads it
 * into a reader. One test compares the decoded fields with the sample; the other expects error
 * codes for cut messages and for too many secondary indexes.
 */
#include "table_definition_items.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine_error.h"
#include "field_types.h"
#include "file_test_support.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;

// Neighbouring values differ, such as versions 2 and 7, so that two swapped items would show.
TCreateTableRequest Definition() {
    TCreateTableRequest r;
    r.Locale = {1031, 0};
    r.UserMajorVersion = 2;
    r.UserMinorVersion = 7;
    r.Encrypted = true;
    r.Password = "pass word";
    r.Description = "Notes";
    r.BlobBlockSize = 1024;
    r.Fields = {MakeFieldDescriptor("Title", ftString, 20),
                MakeFieldDescriptor("Body", ftBlob, 0, 22)};
    r.SecondaryCount = 1;
    r.Indexes[0].Name = "ByTitle";
    r.Indexes[0].FieldNumbers[0] = 1;
    r.Indexes[1].Name = "Second";
    r.Indexes[1].FieldNumbers[0] = 1;
    r.Indexes[kTextIndexSlot].FieldNumbers[0] = 2;
    r.AllowNoPrimary = true;
    return r;
}

// No table name or flags are written first, so the reader starts at the definition's locale.
TMessageReader Sent(const TCreateTableRequest& definition, size_t dropLastBytes = 0) {
    TMessageWriter writer;
    writer.Begin(REQUEST_CREATETABLE);
    WriteTableDefinitionItems(writer, definition, true);
    writer.Finish(false);
    const auto bytes = writer.Bytes();
    std::vector<uint8_t> message(bytes.begin(), bytes.end() - std::ptrdiff_t(dropLastBytes));
    // The header announces what is there, as a peer's cut message would.
    StoreLE<uint32_t>(message.data(), uint32_t(message.size()));
    // The second length leaves out the header. Both lengths match the shortened bytes, so it is
    // the item decoding that meets the cut.
    StoreLE<uint32_t>(message.data() + 6, uint32_t(message.size() - kMessageHeaderSize));
    TMessageReader reader;
    reader.Load(std::move(message), false, {});
    return reader;
}

// What the client's encoder writes, the server's decoder reads back whole.
TEST(TableDefinitionItems, TheDecoderReadsWhatTheEncoderWrote) {
    const TCreateTableRequest sent = Definition();
    TMessageReader items = Sent(sent);
    TCreateTableRequest got;
    TTextIndexParams params;
    ReadTableDefinitionItems(items, "Db", "Notes", got, params);
    // Leftover items would mean that the writer and the reader disagree on the layout, even if the
    // fields below matched.
    EXPECT_TRUE(items.AtEnd());
    EXPECT_EQ(got.Locale.LanguageId, 1031);
    EXPECT_EQ(got.UserMajorVersion, 2);
    EXPECT_EQ(got.UserMinorVersion, 7);
    EXPECT_TRUE(got.Encrypted);
    EXPECT_EQ(got.Password, "pass word");
    EXPECT_EQ(got.Description, "Notes");
    EXPECT_EQ(got.BlobBlockSize, 1024);
    ASSERT_EQ(got.Fields.size(), 2u);
    EXPECT_EQ(got.Fields[1].Name(), "Body");
    EXPECT_EQ(got.SecondaryCount, 1);
    // Slot 1 equals SecondaryCount here, so this catches a loop that stops one short.
    EXPECT_EQ(got.Indexes[1].Name, "Second");
    EXPECT_EQ(got.Indexes[kTextIndexSlot].FieldNumbers[0], 2);
    // This is the last item, and its value differs from the default of false.
    EXPECT_TRUE(got.AllowNoPrimary);
}

// A cut message, or a definition with more secondary indexes than slots, is refused with a
// code before anything past it is read.
TEST(TableDefinitionItems, DamagedItemsAreCodedErrors) {
    // One byte damages only the last item; the larger cuts take more off the end. Each round needs
    // a fresh reader, since decoding consumes it.
    for (size_t cut : {1u, 5u, 40u}) {
        TMessageReader items = Sent(Definition(), cut);
        TCreateTableRequest got;
        TTextIndexParams params;
        EXPECT_EQ(ErrorCodeOf([&] { ReadTableDefinitionItems(items, "Db", "Notes", got, params); }),
                  OSTRIM_UNCOMPRESS)
            << cut;
    }
    TCreateTableRequest many = Definition();
    // 32 is the smallest count refused. The encoder can still write it, as slot 32 exists in the
    // array.
    many.SecondaryCount = kTextIndexSlot;
    TMessageReader items = Sent(many);
    TCreateTableRequest got;
    TTextIndexParams params;
    EXPECT_EQ(ErrorCodeOf([&] { ReadTableDefinitionItems(items, "Db", "Notes", got, params); }),
              OSTRIM_INDEXLIMIT);
}

}  // namespace
}  // namespace ostrim
