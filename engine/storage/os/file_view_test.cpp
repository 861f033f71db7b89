#include "file_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_error.h"
#include "file_handler.h"
#include "file_list.h"
#include "file_test_support.h"
#include "os_file_layer.h"
#include "shared_file.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;
using testkit::TTestFolder;
using testkit::WriteWholeFile;

// Bytes that tell every offset from its neighbours.
std::string Numbered(size_t size, uint8_t salt = 0) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xFF);
    return bytes;
}

class FileViewTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(EngineFileList().Count(), 0u); }

    // A file of those bytes, open.
    std::unique_ptr<TFileHandler> Opened(const std::string& name, const std::string& bytes) {
        WriteWholeFile(dir_ / name, bytes);
        auto h = std::make_unique<TFileHandler>();
        h->SetFileName(dir_ / name);
        h->Open();
        return h;
    }
    std::string ReadAt(TFileHandler& h, int64_t offset, int32_t count, int32_t* got = nullptr) {
        std::string out(size_t(count), '\0');
        const int32_t n = h.ReadAt(offset, out.data(), count, got != nullptr);
        if (got) *got = n;
        out.resize(size_t(std::max(n, 0)));
        return out;
    }

    // Reads the bytes as often as it takes the view to serve them (the first time, the
    // file's first view to be made too).
    void Warm(TFileHandler& h, int64_t offset, int32_t count) {
        for (uint32_t i = 0; i < TFileView::kPageCallsBeforeView + TFileView::kHotMovesBeforeView;
             ++i)
            ReadAt(h, offset, count);
    }
    // Read or write calls this process made so far.
    static int64_t Calls(const char* kind) {
        const std::string io = testkit::ReadWholeFile("/proc/self/io");
        const size_t at = io.find(kind);
        return at == std::string::npos ? -1 : std::stoll(io.substr(at + std::strlen(kind)));
    }
    static int64_t ReadCalls() { return Calls("syscr: "); }
    static int64_t WriteCalls() { return Calls("syscw: "); }

    // The bytes as a reader with a descriptor of its own sees them.
    std::string PreadOther(const std::string& name, int64_t offset, size_t count) {
        const int fd = ::open((dir_ / name).c_str(), O_RDONLY);
        std::string out(count, '\0');
        const ssize_t n = fd >= 0 ? ::pread(fd, out.data(), count, offset) : -1;
        if (fd >= 0) ::close(fd);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }

    TTestFolder dir_;
};

// A page read again and again comes from the view, without a call, and shows every write at
// once: over the file's own bytes, and past the first view's length.
TEST_F(FileViewTest, HotPagesAreReadWithoutCallsAndSeeEveryWrite) {
    const size_t size = TFileView::kMinViewBytes + 300000;
    const std::string bytes = Numbered(size);
    auto h = Opened("v.DAT", bytes);
    Warm(*h, 8192, 4096);
    const int64_t before = ReadCalls();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadAt(*h, 8192, 4096), bytes.substr(8192, 4096));
    // The looks at the counter make a few read calls of their own; a call per read would
    // make twenty.
    EXPECT_LT(ReadCalls() - before, 8);

    // A page written again and again goes into the view without a call, and any other
    // reader sees it at once; after a sync it is written with calls again for a while.
    const std::string page = Numbered(4096, 7);
    for (int i = 0; i < TFileView::kPageCallsBeforeView; ++i) h->WriteAt(8192, page.data(), 4096);
    const int64_t written = WriteCalls();
    for (int i = 0; i < 20; ++i) h->WriteAt(8192, page.data(), 4096);
    EXPECT_EQ(WriteCalls() - written, 0);
    EXPECT_EQ(PreadOther("v.DAT", 8192, 4096), page);
    EXPECT_EQ(ReadAt(*h, 8192, 4096), page);
    EXPECT_EQ(ReadAt(*h, 8000, 300), bytes.substr(8000, 192) + page.substr(0, 108));
    h->Flush();
    const int64_t synced = WriteCalls();
    h->WriteAt(8192, page.data(), 4096);
    EXPECT_EQ(WriteCalls() - synced, 1);
    const std::string tail = Numbered(3 * TFileView::kMinViewBytes, 9);
    h->WriteAt(int64_t(size), tail.data(), int32_t(tail.size()));
    const int64_t last = int64_t(size + tail.size() - 5000);
    Warm(*h, last, 5000);
    EXPECT_EQ(ReadAt(*h, last, 5000), tail.substr(tail.size() - 5000));
    for (const int64_t at : {int64_t{0}, int64_t{4096 * 7 + 13}, int64_t(size - 4096)}) {
        Warm(*h, at, 4096);
        EXPECT_EQ(ReadAt(*h, at, 4096), bytes.substr(size_t(at), 4096)) << at;
    }
    h->Close();
}

// A list of reads takes each transfer from the view where its pages are hot and from a
// call where they are not, in any mix; hot pages alone take no calls; a transfer past the
// file's end fails the list.
TEST_F(FileViewTest, ListReadsGiveEachOffsetsBytesWhetherTheViewOrACallServesThem) {
    const size_t size = 512 * 1024;
    const std::string bytes = Numbered(size);
    auto h = Opened("l.DAT", bytes);
    constexpr int32_t kCount = 57;
    constexpr size_t kStride = 64;
    // One of them across a page's edge.
    const std::vector<int64_t> hot = {4096 * 3 + 5, 4096 * 20 - 30, 4096 * 40};
    for (const int64_t at : hot) Warm(*h, at, kCount);
    const auto list = [&](const std::vector<int64_t>& at) {
        std::string out(at.size() * kStride, '\x55');
        EXPECT_TRUE(h->ReadListAt(at, kCount, reinterpret_cast<uint8_t*>(out.data()), kStride));
        for (size_t i = 0; i < at.size(); ++i) {
            EXPECT_EQ(out.substr(i * kStride, kCount), bytes.substr(size_t(at[i]), kCount)) << i;
            EXPECT_EQ(out.substr(i * kStride + kCount, kStride - kCount),
                      std::string(kStride - kCount, '\x55'))
                << i;
        }
    };
    list({hot[0], 4096 * 10 + 1, hot[1], hot[2], 4096 * 90, 4096 * 100 + 4090});
    list({4096 * 60, hot[2]});
    const int64_t before = ReadCalls();
    for (int i = 0; i < 20; ++i) list(hot);
    EXPECT_LT(ReadCalls() - before, 8);
    const std::vector<int64_t> past = {hot[0], int64_t(size) - 10};
    std::vector<uint8_t> out(past.size() * kStride);
    EXPECT_FALSE(h->ReadListAt(past, kCount, out.data(), kStride));

    // Another process cuts the file under hot pages: the list fails instead of faulting,
    // and what is left reads right.
    const int other = ::open((dir_ / "l.DAT").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ftruncate(other, 4096 * 30), 0);
    ::close(other);
    std::vector<uint8_t> cut(hot.size() * kStride);
    EXPECT_FALSE(h->ReadListAt(hot, kCount, cut.data(), kStride));
    list({hot[0], hot[1]});
    h->Close();
}

// A listed transfer that starts on a hot page and ends on a cold one counts the cold page's
// read: after enough such lists, the cold page alone comes from the view too.
TEST_F(FileViewTest, ListReadsCountEveryPageOfATransfer) {
    const size_t size = 512 * 1024;
    const std::string bytes = Numbered(size);
    auto h = Opened("e.DAT", bytes);
    constexpr int32_t kCount = 57;
    Warm(*h, 4096 * 10, 4096);
    const std::vector<int64_t> across = {4096 * 10 + 5, 4096 * 11 - 20};
    std::vector<uint8_t> out(across.size() * kCount);
    for (int i = 0; i < TFileView::kPageCallsBeforeView; ++i) {
        ASSERT_TRUE(h->ReadListAt(across, kCount, out.data(), kCount));
        EXPECT_EQ(std::string(out.begin() + kCount, out.end()), bytes.substr(4096 * 11 - 20, kCount));
    }
    // As few calls as the hot page's reads take, which are the counter's own.
    const auto callsOf = [&](int64_t at) {
        const int64_t before = ReadCalls();
        for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadAt(*h, at, 100), bytes.substr(size_t(at), 100));
        return ReadCalls() - before;
    };
    EXPECT_LE(callsOf(4096 * 11 + 100), callsOf(4096 * 10 + 100));
    h->Close();
}

// A file whose pages are moved again and again only a few times (a process that opens a
// table, reads a page of rows and ends) is read with calls throughout: no view is made
// that would cost more to map and unmap than the calls it saves.
TEST_F(FileViewTest, AFewRepeatedReadsMakeNoView) {
    const size_t size = 512 * 1024;
    const std::string bytes = Numbered(size);
    auto h = Opened("f.DAT", bytes);
    const int reads = TFileView::kPageCallsBeforeView + TFileView::kHotMovesBeforeView;
    const int64_t before = ReadCalls();
    for (int i = 0; i < reads; ++i) EXPECT_EQ(ReadAt(*h, 0, 4096), bytes.substr(0, 4096));
    EXPECT_GE(ReadCalls() - before, reads);
    // Then the view serves the page.
    const int64_t hot = ReadCalls();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadAt(*h, 0, 4096), bytes.substr(0, 4096));
    EXPECT_LT(ReadCalls() - hot, 8);
    h->Close();
}

// Pages counted far apart in a large file are each counted on their own: a page is served
// by the view after its own reads, not after another page's.
TEST_F(FileViewTest, PagesFarApartAreCountedEachOnTheirOwn) {
    const size_t size = 6 * TFileView::kMinViewBytes;
    const std::string bytes = Numbered(size);
    auto h = Opened("s.DAT", bytes);
    Warm(*h, 4096, 4096);
    const int64_t far = int64_t(size) - 3 * 4096;
    for (int i = 0; i + 1 < TFileView::kPageCallsBeforeView; ++i) ReadAt(*h, far, 4096);
    // One read short of the view: still a call, and so is a neighbour never read.
    int64_t before = ReadCalls();
    EXPECT_EQ(ReadAt(*h, far + 4096, 100), bytes.substr(size_t(far) + 4096, 100));
    EXPECT_GE(ReadCalls() - before, 1);
    EXPECT_EQ(ReadAt(*h, far, 4096), bytes.substr(size_t(far), 4096));
    before = ReadCalls();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadAt(*h, far, 4096), bytes.substr(size_t(far), 4096));
    EXPECT_LT(ReadCalls() - before, 8);
    h->Close();
}

// Another process cuts the file shorter under the view: a read of what is gone is a short
// read, as with a read call, never a fault that ends the process; what is left reads right.
TEST_F(FileViewTest, AFileCutShorterUnderTheViewReadsShortInsteadOfFaulting) {
    const size_t size = 512 * 1024;
    const std::string bytes = Numbered(size);
    auto h = Opened("c.DAT", bytes);
    for (const int64_t at : {int64_t{4096}, int64_t{96000}, int64_t{200000}, int64_t{300000}})
        Warm(*h, at, 8000);
    for (int i = 0; i < TFileView::kPageCallsBeforeView; ++i)
        h->WriteAt(300000, bytes.data() + 300000, 8000);

    const int other = ::open((dir_ / "c.DAT").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ftruncate(other, 100000), 0);
    ::close(other);

    int32_t got = -1;
    EXPECT_EQ(ReadAt(*h, 300000, 4096, &got), "");
    EXPECT_EQ(got, 0);
    EXPECT_EQ(ErrorCodeOf([&] { ReadAt(*h, 200000, 4096); }), OSTRIM_READERR);
    EXPECT_EQ(ReadAt(*h, 96000, 8000, &got), bytes.substr(96000, 4000));
    EXPECT_EQ(ReadAt(*h, 4096, 4096), bytes.substr(4096, 4096));
    // Written again where it was cut (pages the view would write): the file grows back,
    // and the view serves it again.
    const std::string page = Numbered(8000, 5);
    h->WriteAt(300000, page.data(), 8000);
    EXPECT_EQ(h->GetSize(), 308000);
    EXPECT_EQ(ReadAt(*h, 300000, 8000), page);
    EXPECT_EQ(PreadOther("c.DAT", 300000, 8000), page);
    h->Close();
}

// The engine cuts the file itself (an emptied table): the view forgets what was cut off,
// and bytes written afterwards read back as written.
TEST_F(FileViewTest, TheEnginesOwnTruncationIsSeenByLaterReads) {
    const size_t size = 256 * 1024;
    auto h = Opened("e.DAT", Numbered(size));
    Warm(*h, 4096, 16);
    Warm(*h, 100000, 5000);
    h->Seek(0, 0);
    h->Write(nullptr, 0);
    int32_t got = -1;
    EXPECT_EQ(ReadAt(*h, 4096, 16, &got), "");
    EXPECT_EQ(got, 0);
    const std::string fresh = Numbered(size, 3);
    h->WriteAt(0, fresh.data(), int32_t(fresh.size()));
    EXPECT_EQ(ReadAt(*h, 100000, 5000), fresh.substr(100000, 5000));
    h->Close();
}

// A layer installed after the view was made sees every read and write from then on, so
// that a test's faults and counts still reach each one.
TEST_F(FileViewTest, ALayerInstalledLaterSeesEveryCall) {
    const size_t size = 256 * 1024;
    const std::string bytes = Numbered(size);
    auto h = Opened("l.DAT", bytes);
    Warm(*h, 4096, 8192);
    for (int i = 0; i < TFileView::kPageCallsBeforeView; ++i)
        h->WriteAt(4096, bytes.data() + 4096, 4096);
    ASSERT_EQ(ReadAt(*h, 4096, 4096), bytes.substr(4096, 4096));
    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer use(faults);
    faults.Arm(TFileOperation::Read, 2, EIO);
    EXPECT_EQ(ReadAt(*h, 4096, 4096), bytes.substr(4096, 4096));
    EXPECT_EQ(ErrorCodeOf([&] { ReadAt(*h, 8192, 4096); }), OSTRIM_READERR);
    EXPECT_EQ(faults.Calls(TFileOperation::Read), 2);
    faults.Arm(TFileOperation::Write, 1, ENOSPC);
    EXPECT_EQ(ErrorCodeOf([&] { h->WriteAt(4096, bytes.data() + 4096, 4096); }), OSTRIM_WRITEERR);
    EXPECT_EQ(faults.Calls(TFileOperation::Write), 1);
    h->Close();
}

}  // namespace
}  // namespace ostrim
