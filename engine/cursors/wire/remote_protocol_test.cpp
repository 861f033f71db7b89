#include "remote_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "file_test_support.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;

std::vector<uint8_t> Message(uint16_t code, const std::vector<std::string>& items) {
    TMessageWriter writer;
    writer.Begin(code);
    for (const auto& item : items) writer.AddItem(item);
    writer.Finish(false);
    const auto bytes = writer.Bytes();
    return {bytes.begin(), bytes.end()};
}

TEST(RemoteProtocol, HeaderAndItemsAreLittleEndianWithLengthPrefixes) {
    TMessageWriter writer;
    writer.Begin(REQUEST_TABLEEXISTS);
    writer.AddInteger<uint32_t>(0x01020304);
    writer.AddItem("ab");
    writer.AddBool(true);
    writer.Finish(false);
    const std::vector<uint8_t> expected = {29, 0, 0, 0, 46,  0,   19, 0, 0, 0,  // header
                                           4,  0, 0, 0, 4,   3,   2,  1,        // u32
                                           2,  0, 0, 0, 'a', 'b',               // text
                                           1,  0, 0, 0, 1};                     // bool
    const auto bytes = writer.Bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}

// A writer takes its buffer with its first message; before it, it holds a blank header and
// no items, kept and given back as such, and a message finished without Begin is its
// header alone.
TEST(RemoteProtocol, AWriterBeforeItsFirstMessageHoldsABlankHeader) {
    TMessageWriter fresh;
    EXPECT_EQ(std::vector<uint8_t>(fresh.Bytes().begin(), fresh.Bytes().end()),
              std::vector<uint8_t>(kMessageHeaderSize, 0));
    EXPECT_TRUE(fresh.Payload().empty());
    TMessageWriter other;
    other.Begin(REQUEST_TABLEEXISTS);
    other.AddItem("ab");
    other.Restore(fresh.Save());
    EXPECT_TRUE(other.Payload().empty());
    fresh.Wipe();
    fresh.Finish(false);
    EXPECT_EQ(fresh.Bytes().size(), kMessageHeaderSize);
    EXPECT_EQ(fresh.Header().TotalLength, kMessageHeaderSize);
    EXPECT_EQ(fresh.Bytes()[0], kMessageHeaderSize);
}

TEST(RemoteProtocol, HeaderCheckRefusesInconsistentOrOversizedHeaders) {
    const TMessageLimits limits{.MaxMessageBytes = 100, .MaxInflatedBytes = 100};
    struct Case {
        uint32_t total, payload;
        bool valid;
    } cases[] = {{10, 0, true},  {100, 90, true},  {9, 0, false},          {10, 1, false},
                 {20, 9, false}, {101, 91, false}, {0, 0xFFFFFFF6u, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(MessageHeaderValid({c.total, 0, c.payload}, limits), c.valid)
            << c.total << "/" << c.payload;
    }
}

TEST(RemoteProtocol, CompressedPayloadRoundTripsIncludingEmpty) {
    for (const std::string& payload : {std::string(), std::string(100000, 'x')}) {
        TMessageWriter writer;
        writer.Begin(0);
        if (!payload.empty()) writer.AddItem(payload);
        writer.Finish(true);
        const auto bytes = writer.Bytes();
        ASSERT_GT(writer.Header().PayloadLength, 0u);    // even nothing is a zlib stream
        EXPECT_EQ(bytes[kMessageHeaderSize] & 0x0F, 8);  // deflate, RFC 1950
        TMessageReader reader;
        reader.Load(std::vector<uint8_t>(bytes.begin(), bytes.end()), true, {});
        EXPECT_EQ(reader.Header().TotalLength, kMessageHeaderSize + reader.Header().PayloadLength);
        if (payload.empty()) {
            EXPECT_TRUE(reader.AtEnd());
        } else {
            EXPECT_EQ(reader.ReadText(payload.size()), payload);
        }
    }
}

TEST(RemoteProtocol, InflationIsCappedAndDamagedStreamsRefused) {
    const std::vector<uint8_t> plain(5000, 0);
    const TWipedBytes packed = CompressPayload(plain);
    EXPECT_EQ(InflatePayload(packed, 5000).size(), 5000u);
    EXPECT_EQ(ErrorCodeOf([&] { InflatePayload(packed, 4999); }), OSTRIM_UNCOMPRESS);
    std::vector<uint8_t> cut(packed.begin(), packed.end() - 3);
    EXPECT_EQ(ErrorCodeOf([&] { InflatePayload(cut, 5000); }), OSTRIM_UNCOMPRESS);
    TWipedBytes trailing = packed;
    trailing.push_back(0);
    EXPECT_EQ(ErrorCodeOf([&] { InflatePayload(trailing, 5000); }), OSTRIM_UNCOMPRESS);
    EXPECT_EQ(ErrorCodeOf([&] { InflatePayload({}, 5000); }), OSTRIM_UNCOMPRESS);
}

// A peer may compress at any level; each inflates to the same bytes, and the protocol's own
// level packs them no larger than the fastest one.
TEST(RemoteProtocol, EveryCompressionLevelInflatesTheSame) {
    std::vector<uint8_t> plain(20000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t((i * 7) % 13 + i / 1000);
    std::vector<size_t> sizes;
    for (int level = 1; level <= kMaxCompressionLevel; ++level) {
        SCOPED_TRACE(level);
        const TWipedBytes packed = CompressPayload(plain, level);
        const TWipedBytes inflated = InflatePayload(packed, uint32_t(plain.size()));
        EXPECT_TRUE(std::equal(inflated.begin(), inflated.end(), plain.begin(), plain.end()));
        sizes.push_back(packed.size());
    }
    EXPECT_LE(sizes.back(), sizes.front());
    for (int bad : {0, -1, kMaxCompressionLevel + 1})
        EXPECT_EQ(ErrorCodeOf([&] { CompressPayload(plain, bad); }), OSTRIM_COMPRESS) << bad;
}

TEST(RemoteProtocol, ItemsAreReadAgainstTheirDestinations) {
    TMessageReader reader;
    reader.Load(Message(0, {"abcd", std::string(300, 't'), "xy", std::string("\x02\0\0\0", 4)}),
                false, {});
    uint8_t small[3];
    EXPECT_EQ(ErrorCodeOf([&] { reader.ReadItem(small, sizeof small); }), OSTRIM_UNCOMPRESS);
    EXPECT_EQ(ErrorCodeOf([&] { reader.ReadInteger<uint16_t>(); }), OSTRIM_UNCOMPRESS);
    EXPECT_EQ(reader.ReadInteger<uint32_t>(), 0x64636261u);  // a failed read does not move
    EXPECT_EQ(reader.ReadText(), std::string(255, 't'));     // short strings are cut
    EXPECT_EQ(reader.ReadItem(small, sizeof small), 2u);
    // a count of two items with no bytes left for them
    EXPECT_EQ(ErrorCodeOf([&] { reader.ReadCount(); }), OSTRIM_UNCOMPRESS);
    reader.ReadItem();
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(ErrorCodeOf([&] { reader.ReadItem(); }), OSTRIM_UNCOMPRESS);
}

TEST(RemoteProtocol, ItemLengthPastTheMessageIsRefused) {
    std::vector<uint8_t> bytes = Message(0, {"abcd"});
    bytes[kMessageHeaderSize] = 5;  // claims one byte more than there is
    TMessageReader reader;
    reader.Load(std::move(bytes), false, {});
    EXPECT_EQ(ErrorCodeOf([&] { reader.ReadItem(); }), OSTRIM_UNCOMPRESS);
    std::vector<uint8_t> shortMessage = Message(0, {"abcd"});
    shortMessage.pop_back();
    EXPECT_EQ(ErrorCodeOf([&] { reader.Load(std::move(shortMessage), false, {}); }),
              OSTRIM_UNCOMPRESS);
}

// The release path of every buffer a secret passes through: each block the observer sees
// must already be zero.
std::atomic<size_t> releasedBlocks{0};
std::atomic<size_t> releasedDirty{0};
void CountRelease(const uint8_t* bytes, size_t size) {
    ++releasedBlocks;
    if (std::any_of(bytes, bytes + size, [](uint8_t b) { return b != 0; })) ++releasedDirty;
}

// A LOGIN large enough that each buffer on its way grows at least once: the writer's as
// the password goes in, the saved copy of the request, the inflated payload as it grows,
// the zlib streams a secret ends, and the reader's when the next message replaces it.
TEST(RemoteProtocol, EveryBufferThatHeldASecretIsReleasedWiped) {
    struct TObserved {
        TWipeObserver Previous = SetWipeObserver(CountRelease);
        ~TObserved() { SetWipeObserver(Previous); }
    } observed;
    std::string password;
    for (int i = 0; password.size() < 3 * kMessageBufferBlock; ++i)
        password += "correct horse " + std::to_string(i % 97) + " ";
    const auto releasesOf = [](const auto& step) {
        const size_t before = releasedBlocks;
        step();
        return releasedBlocks - before;
    };
    {
        TMessageWriter writer;
        TMessageReader reader;
        EXPECT_GT(releasesOf([&] {
                      writer.Begin(REQUEST_LOGIN);
                      writer.AddItem("alice");
                      writer.AddItem(password);
                  }),
                  0u);
        EXPECT_EQ(releasesOf([&] { (void)writer.Save(); }), 1u);
        EXPECT_GT(releasesOf([&] { writer.Finish(true); }), 0u);  // the packed copy, zlib's state
        const std::span<const uint8_t> sent = writer.Bytes();
        // The inflated copy's growth steps, the received bytes, and zlib's state.
        EXPECT_GT(releasesOf([&] { reader.Load(TWipedBytes(sent.begin(), sent.end()), true, {}); }),
                  2u);
        EXPECT_EQ(reader.ReadText(), "alice");
        EXPECT_EQ(reader.ReadText(password.size()), password);
        TMessageWriter next;
        next.Begin(REQUEST_LOGOUT);
        next.Finish(false);
        const std::span<const uint8_t> logout = next.Bytes();
        EXPECT_EQ(
            releasesOf([&] { reader.Load(TWipedBytes(logout.begin(), logout.end()), false, {}); }),
            1u);
    }
    EXPECT_GT(releasedBlocks.load(), 0u);
    EXPECT_EQ(releasedDirty.load(), 0u);
}

TEST(RemoteProtocol, CatalogueNamesMatchCodes) {
    EXPECT_EQ(GetRequestCodeName(REQUEST_OPENDATADIR), "REQUEST_OPENDATADIR");
    EXPECT_EQ(GetRequestCodeName(REQUEST_CONNECTPARAMS), "REQUEST_CONNECTPARAMS");
    EXPECT_EQ(GetRequestCodeName(REQUEST_DELETERECORDBLOCK), "REQUEST_DELETERECORDBLOCK");
    EXPECT_TRUE(RequestMayBeResent(REQUEST_GETNEXTRECORD));
    EXPECT_FALSE(RequestMayBeResent(REQUEST_APPENDRECORD));
    EXPECT_FALSE(RequestMayBeResent(REQUEST_COMMITTXN));
    EXPECT_FALSE(RequestMayBeResent(REQUEST_OPENDATADIR));
}

}  // namespace
}  // namespace ostrim
