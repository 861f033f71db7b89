/*
 * Packs requests into length-prefixed items behind a fixed little-endian header, and unpacks
 * replies with every length checked before it is used. A writer goes through Begin, AddItem for
 * each value and then Finish, which optionally deflates the payload and stamps the header; a
 * reader goes through Load, which validates and optionally inflates, and then the Read methods,
 * which move one position through the items. Both sides share zlib streams kept per thread, and
 * drop them after a message whose code carries a secret. Malformed or oversized input ends in
 * RaiseEngineError.
 */
#include "remote_protocol.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace ostrim {

// Tells whether a request may be sent a second time when it is unclear if the server already
// carried out the first.
bool RequestMayBeResent(uint16_t code) noexcept {
    switch (code) {
        // settings and passwords: sending them twice leaves the server as once
        case REQUEST_SESSIONPARAMS:
        case REQUEST_ADDPASSWORD:
        case REQUEST_DELPASSWORD:
        case REQUEST_DELALLPASSWORDS:
        // reading
        case REQUEST_GETTABLENAMES:
        case REQUEST_GETDBNAMES:
        case REQUEST_TABLEEXISTS:
        case REQUEST_GETDATAHEADER:
        case REQUEST_TABLEISLOCKED:
        case REQUEST_RECORDISLOCKED:
        case REQUEST_GETCURRECORD:
        case REQUEST_CLONECURRECORD:
        case REQUEST_GETNEXTRECORD:
        case REQUEST_GETPRIORRECORD:
        case REQUEST_READRECORDBLOCK:
        case REQUEST_GETBLOB:
        case REQUEST_GETBLOBSIZE:
        case REQUEST_GETFILTEROPTIMIZELEVEL:
        // positioning
        case REQUEST_SETINDEXNAME:
        case REQUEST_SETTOBEGIN:
        case REQUEST_SETTOEND:
        case REQUEST_SETTORECNO:
        case REQUEST_SETTOCURSOR:
        case REQUEST_SETTOBOOKMARK:
        case REQUEST_FIND:
        case REQUEST_SETRANGE:
        case REQUEST_RESETRANGE:
        case REQUEST_REFRESH:
        case REQUEST_GETINDEXDESCRIPTORS:
        // the same flag set again
        case REQUEST_SUPPRESSAUTOINC:
            return true;
        // A code missing from the list counts as not repeatable, so a new request stays on the
        // cautious side until somebody adds it above.
        default:
            return false;
    }
}

// ---- header --------------------------------------------------------------------------------

void WriteMessageHeader(uint8_t* out, const TMessageHeader& header) noexcept {
    StoreLE<uint32_t>(out, header.TotalLength);
    StoreLE<uint16_t>(out + 4, header.Code);
    StoreLE<uint32_t>(out + 6, header.PayloadLength);
}

// Reads ten bytes without a length check, so the caller must have made sure they are there.
TMessageHeader ReadMessageHeader(const uint8_t* in) noexcept {
    TMessageHeader header;
    header.TotalLength = LoadLE<uint32_t>(in);
    header.Code = LoadLE<uint16_t>(in + 4);
    header.PayloadLength = LoadLE<uint32_t>(in + 6);
    return header;
}

// The order of the tests matters: the minimum comes first so that the subtraction below cannot
// wrap. With the ten-byte header a total of 25 needs a payload length of exactly 15.
bool MessageHeaderValid(const TMessageHeader& header, const TMessageLimits& limits) noexcept {
    return header.TotalLength >= kMessageHeaderSize &&
           header.PayloadLength == header.TotalLength - kMessageHeaderSize &&
           header.TotalLength <= limits.MaxMessageBytes;
}

// ---- compression ---------------------------------------------------------------------------

namespace {

// Setting up a stream costs more than compressing a small message (the level-9 state is a
// quarter of a megabyte, zeroed on every set-up), so each thread keeps one of each level it
// uses and resets it per message.
//
// A stream's window keeps the last bytes it saw, a password among them: its memory comes
// through the wiping allocator, and a message that carries a secret ends the thread's
// streams (ForgetCompressionState) rather than leaving them to the next message.
voidpf WipedAlloc(voidpf, uInt items, uInt size) {
    // Widened before multiplying, because two uInt factors could overflow 32 bits.
    const size_t bytes = size_t(items) * size;
    // The block's size before it, for the free.
    uint8_t* block = TWipingAllocator<uint8_t>().allocate(bytes + sizeof(size_t));
    std::memcpy(block, &bytes, sizeof bytes);
    return block + sizeof(size_t);
}
// Steps back over the stored size to reach the real start of the block; zlib passes only the
// address, while the allocator needs the full size to wipe and free it.
void WipedFree(voidpf, voidpf address) {
    uint8_t* block = static_cast<uint8_t*>(address) - sizeof(size_t);
    size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    TWipingAllocator<uint8_t>().deallocate(block, bytes + sizeof(size_t));
}
// The hooks must be in place before deflateInit or inflateInit runs, since those calls already
// allocate through them.
z_stream WipedStream() {
    z_stream z{};
    z.zalloc = WipedAlloc;
    z.zfree = WipedFree;
    return z;
}

// Not copyable, because zlib's internal state points back to the z_stream it was set up with; a
// copy would also end the same state twice.
struct TDeflater {
    explicit TDeflater(int level) : Ready(deflateInit(&Z, level) == Z_OK) {}
    ~TDeflater() {
        if (Ready) deflateEnd(&Z);
    }
    TDeflater(const TDeflater&) = delete;
    TDeflater& operator=(const TDeflater&) = delete;
    // Declared before Ready: members are initialized in declaration order, and deflateInit needs
    // the hooks already set in Z.
    z_stream Z = WipedStream();
    bool Ready;
};
struct TInflater {
    TInflater() = default;
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;
    z_stream Z = WipedStream();
    bool Ready = inflateInit(&Z) == Z_OK;
    ~TInflater() {
        if (Ready) inflateEnd(&Z);
    }
};

// Indexed directly by level. The slots hold pointers, so a stream keeps its address for as long as
// it lives, and what is left is freed when the thread ends.
std::array<std::unique_ptr<TDeflater>, kMaxCompressionLevel + 1>& ThreadDeflaters() {
    thread_local std::array<std::unique_ptr<TDeflater>, kMaxCompressionLevel + 1> deflaters;
    return deflaters;
}
std::unique_ptr<TInflater>& ThreadInflater() {
    thread_local std::unique_ptr<TInflater> inflater;
    return inflater;
}

}  // namespace

// Reaches the calling thread's streams only. The next message on this thread sets up new ones at
// the usual cost.
void ForgetCompressionState() noexcept {
    for (std::unique_ptr<TDeflater>& deflater : ThreadDeflaters()) deflater.reset();
    ThreadInflater().reset();
}

// Returns the payload as one complete zlib stream. The size limit of half the uInt range leaves
// room for the bound computed below to fit avail_out as well.
TWipedBytes CompressPayload(std::span<const uint8_t> payload, int level) {
    if (payload.size() > std::numeric_limits<uInt>::max() / 2) RaiseEngineError(OSTRIM_COMPRESS);
    if (level < 1 || level > kMaxCompressionLevel) RaiseEngineError(OSTRIM_COMPRESS);
    std::unique_ptr<TDeflater>& deflater = ThreadDeflaters()[size_t(level)];
    if (!deflater) deflater = std::make_unique<TDeflater>(level);
    z_stream& z = deflater->Z;
    // The reset keeps the level and the allocated memory but clears the history and totals, so
    // each message inflates on its own.
    if (!deflater->Ready || deflateReset(&z) != Z_OK) RaiseEngineError(OSTRIM_COMPRESS);
    // deflateBound gives the worst case for this stream's settings, which is why a single deflate
    // call with Z_FINISH must reach the end; any other result is an error.
    TWipedBytes out(deflateBound(&z, static_cast<uLong>(payload.size())));
    // deflate takes a non-null source even for no bytes
    static uint8_t nothing = 0;
    z.next_in = payload.empty() ? &nothing : const_cast<uint8_t*>(payload.data());
    z.avail_in = static_cast<uInt>(payload.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) RaiseEngineError(OSTRIM_COMPRESS);
    out.resize(z.total_out);
    return out;
}

// Accepts exactly one complete zlib stream of at most maxBytes inflated bytes. Truncated, damaged
// or oversized input raises, and so do bytes left over after the stream's end.
TWipedBytes InflatePayload(std::span<const uint8_t> stream, uint32_t maxBytes) {
    std::unique_ptr<TInflater>& inflater = ThreadInflater();
    if (!inflater) inflater = std::make_unique<TInflater>();
    z_stream& z = inflater->Z;
    if (!inflater->Ready || inflateReset(&z) != Z_OK) RaiseEngineError(OSTRIM_UNCOMPRESS);
    if (stream.size() > std::numeric_limits<uInt>::max()) RaiseEngineError(OSTRIM_UNCOMPRESS);
    static uint8_t nothing = 0;
    z.next_in = stream.empty() ? &nothing : const_cast<uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());

    // The inflated size is not announced: grow in steps, never past the cap (one byte more
    // is room to notice a stream that would exceed it). Every step frees the copy before.
    TWipedBytes out;
    const size_t cap = static_cast<size_t>(maxBytes) + 1;
    // For a 100-byte stream and maxBytes 10000, cap is 10001 and step starts at 4096; the buffer
    // grows to 4096 and then to 10001, and if that fills without the stream ending, the next pass
    // raises.
    size_t step = std::min<size_t>(std::max<size_t>(stream.size() * 4, 4096), cap);
    for (;;) {
        const size_t have = z.total_out;
        // Also true on the first pass, when out is still empty.
        if (out.size() - have == 0) {
            if (out.size() >= cap) RaiseEngineError(OSTRIM_UNCOMPRESS);
            out.resize(std::min(cap, out.size() + step));
            step = std::min(step * 2, cap);
        }
        // Set anew on every pass, since the resize may have moved the buffer.
        z.next_out = out.data() + have;
        // avail_out is a uInt, so a very large buffer is offered in pieces of at most 1 GiB.
        z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - have, 1u << 30));
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK) {
            // Z_BUF_ERROR with room left means the input ran out before the stream ended
            if (r == Z_BUF_ERROR && z.avail_out == 0) continue;
            RaiseEngineError(OSTRIM_UNCOMPRESS);
        }
        // All input is consumed and there was still room to write, so the stream is cut short;
        // without this test the loop would call inflate again with nothing to feed it.
        if (z.avail_in == 0 && z.avail_out != 0) RaiseEngineError(OSTRIM_UNCOMPRESS);
    }
    // The spare byte in cap lets a stream of maxBytes + 1 bytes end normally in the loop, so the
    // limit has to be tested once more here.
    if (z.avail_in != 0 || z.total_out > maxBytes) RaiseEngineError(OSTRIM_UNCOMPRESS);
    out.resize(z.total_out);
    return out;
}

// ---- building ------------------------------------------------------------------------------

void TMessageWriter::Reserve(size_t bytes) {
    // Grows in whole blocks and never shrinks, so later messages reuse the space. Growth can move
    // the buffer, which invalidates spans taken earlier from Bytes or Payload.
    if (bytes <= buffer_.size()) return;
    const size_t blocks = (bytes + kMessageBufferBlock - 1) / kMessageBufferBlock;
    buffer_.resize(blocks * kMessageBufferBlock);
}

// The header bytes are up to date only after Finish; Begin and AddItem change header_ but not its
// copy in the buffer.
std::span<const uint8_t> TMessageWriter::Bytes() const noexcept {
    // Before the first message the header is all there is, blank.
    static constexpr std::array<uint8_t, kMessageHeaderSize> kBlank{};
    if (buffer_.empty()) return kBlank;
    return {buffer_.data(), used_};
}

std::span<const uint8_t> TMessageWriter::Payload() const noexcept {
    if (buffer_.empty()) return {};
    return {buffer_.data() + kMessageHeaderSize, used_ - kMessageHeaderSize};
}

// Starts over by moving used_ back; the earlier message's bytes stay in the buffer until they are
// overwritten or Wipe clears them.
void TMessageWriter::Begin(uint16_t code) {
    Reserve(kMessageBufferBlock);
    header_ = TMessageHeader{};
    header_.Code = code;
    used_ = kMessageHeaderSize;
}

void TMessageWriter::AddItem(const void* data, size_t length) {
    // The whole message has to fit the header's u32 lengths. The item's length stands alone on its
    // side so that a huge value cannot wrap the sum.
    if (length > std::numeric_limits<uint32_t>::max() - used_ - 4)
        RaiseEngineError(OSTRIM_COMPRESS);
    Reserve(used_ + 4 + length);
    // An item of 5 bytes added right after Begin puts its length at offset 10 and its data at 14,
    // leaving used_ at 19 and PayloadLength at 9.
    StoreLE<uint32_t>(buffer_.data() + used_, static_cast<uint32_t>(length));
    // An empty item may come with a null pointer, which memcpy must not be given.
    if (length) std::memcpy(buffer_.data() + used_ + 4, data, length);
    used_ += 4 + length;
    header_.PayloadLength = static_cast<uint32_t>(used_ - kMessageHeaderSize);
}

// Call it once per message: a second call with compress would deflate the already packed payload,
// and an item added afterwards would follow the packed stream.
void TMessageWriter::Finish(bool compress, int level) {
    if (compress) {
        // The cleanup sits in a destructor so that the streams are dropped whether compression
        // succeeds or raises.
        struct TForget {
            bool Secret;
            ~TForget() {
                if (Secret) ForgetCompressionState();
            }
        } forget{CarriesSecret(header_.Code)};
        // Packed into a separate buffer, so a failure in compression leaves the writer's items as
        // they were.
        const TWipedBytes packed = CompressPayload(Payload(), level);
        if (packed.size() > std::numeric_limits<uint32_t>::max() - kMessageHeaderSize)
            RaiseEngineError(OSTRIM_COMPRESS);
        // Small or incompressible payloads come out larger than they went in, so the buffer may
        // have to grow.
        Reserve(kMessageHeaderSize + packed.size());
        std::memcpy(buffer_.data() + kMessageHeaderSize, packed.data(), packed.size());
        used_ = kMessageHeaderSize + packed.size();
    }
    Reserve(used_);
    header_.PayloadLength = static_cast<uint32_t>(used_ - kMessageHeaderSize);
    header_.TotalLength = static_cast<uint32_t>(used_);
    WriteMessageHeader(buffer_.data(), header_);
}

// Copies only the bytes in use, together with header_, so Restore can bring the message back after
// the writer has been reused or wiped.
TMessageWriter::TSaved TMessageWriter::Save() const {
    if (buffer_.empty()) return {header_, TWipedBytes(used_, 0)};
    return {header_, TWipedBytes(buffer_.begin(), buffer_.begin() + used_)};
}

void TMessageWriter::Restore(const TSaved& saved) {
    Reserve(saved.Bytes.size());
    std::memcpy(buffer_.data(), saved.Bytes.data(), saved.Bytes.size());
    used_ = saved.Bytes.size();
    header_ = saved.Header;
}

void TMessageWriter::Wipe() noexcept {
    // Clears the whole buffer, not just used_ bytes, because a longer earlier message may have
    // left data beyond them. explicit_bzero is not optimized away as a plain memset could be.
    if (!buffer_.empty()) explicit_bzero(buffer_.data(), buffer_.size());
    header_ = TMessageHeader{};
    used_ = kMessageHeaderSize;
}

// ---- reading -------------------------------------------------------------------------------

void TMessageReader::Load(std::vector<uint8_t>&& message, bool inflate,
                          const TMessageLimits& limits) {
    // The caller's vector does not wipe its memory on release, so the bytes move to a wiping
    // buffer and the source is cleared before anything can be rejected.
    TWipedBytes copy(message.begin(), message.end());
    if (!message.empty()) explicit_bzero(message.data(), message.size());
    Load(std::move(copy), inflate, limits);
}

void TMessageReader::Load(TWipedBytes&& message, bool inflate, const TMessageLimits& limits) {
    // Whatever fails, the reader holds an empty message afterwards, never half of one.
    buffer_.assign(kMessageHeaderSize, 0);
    header_ = TMessageHeader{};
    position_ = kMessageHeaderSize;
    if (message.size() < kMessageHeaderSize) RaiseEngineError(OSTRIM_UNCOMPRESS);
    // Kept in a local until everything has passed; header_ stays blank if a later step raises.
    TMessageHeader header = ReadMessageHeader(message.data());
    if (!MessageHeaderValid(header, limits) || header.TotalLength != message.size())
        RaiseEngineError(OSTRIM_UNCOMPRESS);
    if (inflate) {
        struct TForget {
            bool Secret;
            ~TForget() {
                if (Secret) ForgetCompressionState();
            }
        } forget{CarriesSecret(header.Code)};
        const TWipedBytes plain = InflatePayload(
            std::span<const uint8_t>(message).subspan(kMessageHeaderSize), limits.MaxInflatedBytes);
        if (plain.size() > std::numeric_limits<uint32_t>::max() - kMessageHeaderSize)
            RaiseEngineError(OSTRIM_UNCOMPRESS);
        // Replaces the packed payload with the plain one and rewrites the header to match: 30
        // packed bytes that inflate to 200 give a payload length of 200 and a total of 210.
        message.resize(kMessageHeaderSize + plain.size());
        if (!plain.empty())
            std::memcpy(message.data() + kMessageHeaderSize, plain.data(), plain.size());
        header.PayloadLength = static_cast<uint32_t>(plain.size());
        header.TotalLength = static_cast<uint32_t>(message.size());
        WriteMessageHeader(message.data(), header);
    }
    buffer_ = std::move(message);
    header_ = header;
}

// The span points into buffer_, so it holds only until the next Load. A raise leaves the position
// where it was.
std::span<const uint8_t> TMessageReader::ReadItem() {
    if (!HasItem()) RaiseEngineError(OSTRIM_UNCOMPRESS);
    const uint32_t length = LoadLE<uint32_t>(buffer_.data() + position_);
    // With 20 bytes in the buffer and the position at 10, a length of 6 just fits and 7 raises.
    if (length > buffer_.size() - position_ - 4) RaiseEngineError(OSTRIM_UNCOMPRESS);
    const std::span<const uint8_t> item(buffer_.data() + position_ + 4, length);
    position_ += 4 + static_cast<size_t>(length);
    return item;
}

// A shorter item is fine: its size is returned and the rest of the destination stays untouched.
// One that is too long raises with the position put back, so it can be read again with more room.
size_t TMessageReader::ReadItem(void* destination, size_t capacity) {
    const size_t before = position_;
    const std::span<const uint8_t> item = ReadItem();
    if (item.size() > capacity) {
        position_ = before;
        RaiseEngineError(OSTRIM_UNCOMPRESS);
    }
    if (!item.empty()) std::memcpy(destination, item.data(), item.size());
    return item.size();
}

// For values of a known width: a shorter item is refused as well as a longer one, before the
// destination is touched.
void TMessageReader::ReadFixedItem(void* destination, size_t size) {
    const size_t before = position_;
    const std::span<const uint8_t> item = ReadItem();
    if (item.size() != size) {
        position_ = before;
        RaiseEngineError(OSTRIM_UNCOMPRESS);
    }
    if (size) std::memcpy(destination, item.data(), size);
}

std::string TMessageReader::ReadText(size_t maxLength) {
    const std::span<const uint8_t> item = ReadItem();
    // Longer text is cut to maxLength without an error, yet the position has already passed the
    // whole item, so the next read starts correctly.
    const size_t n = std::min(item.size(), maxLength);
    return std::string(reinterpret_cast<const char*>(item.data()), n);
}

// Reads a count that the caller will loop over or allocate for, and refuses one that the remaining
// bytes could not hold.
uint32_t TMessageReader::ReadCount(size_t minItemBytes) {
    const size_t before = position_;
    const uint32_t count = ReadInteger<uint32_t>();
    const size_t left = buffer_.size() - position_;
    // Even an empty item takes four bytes for its length, so that is the smallest size to assume;
    // it also avoids dividing by zero.
    if (minItemBytes == 0) minItemBytes = 4;
    // Dividing instead of multiplying avoids overflow. With 40 bytes left and at least 8 per item,
    // 5 passes and 6 raises.
    if (count > left / minItemBytes) {
        position_ = before;
        RaiseEngineError(OSTRIM_UNCOMPRESS);
    }
    return count;
}

}  // namespace ostrim
