#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "file_handler.h"

namespace {

constexpr int32_t kPage = 4096;
constexpr int64_t kPages = 4096;  // a 16 MB file, in the page cache after the first pass

// A private folder with a 16 MB file, removed at the end.
class TBenchFile {
  public:
    TBenchFile() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nw-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        folder_ = pattern;
        path_ = folder_ + "/bench.DAT";
        std::vector<char> page(kPage, 'p');
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (int64_t i = 0; i < kPages; ++i)
            if (pwrite(fd, page.data(), kPage, i * kPage) != kPage) std::abort();
        close(fd);
    }
    ~TBenchFile() { std::filesystem::remove_all(folder_); }
    const std::string& Path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
};

std::vector<int64_t> RandomPages() {
    std::mt19937_64 random(42);
    std::vector<int64_t> pages(1 << 16);
    for (int64_t& p : pages) p = static_cast<int64_t>(random() % kPages);
    return pages;
}

// The peer: what a page read costs the operating system alone.
void BM_PageReadPread(benchmark::State& state) {
    TBenchFile file;
    const auto pages = RandomPages();
    const int fd = open(file.Path().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(kPage);
    size_t i = 0;
    for (auto _ : state) {
        const int64_t page = pages[i++ & (pages.size() - 1)];
        benchmark::DoNotOptimize(pread(fd, buffer.data(), kPage, page * kPage));
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_PageReadPread);

// A page read as the index and data files make it: through the handler and the shared
// object, the seek and the read under the file lock.
void BM_PageReadSeekAndRead(benchmark::State& state) {
    TBenchFile file;
    const auto pages = RandomPages();
    ostrim::TFileHandler h;
    h.SetFileName(file.Path());
    h.Open();
    std::vector<char> buffer(kPage);
    size_t i = 0;
    for (auto _ : state) {
        const int64_t page = pages[i++ & (pages.size() - 1)];
        ostrim::TFileLockGuard lock(h);
        h.Seek(0, page * kPage);
        benchmark::DoNotOptimize(h.Read(buffer.data(), kPage));
    }
    state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_PageReadSeekAndRead);

void BM_PageReadReadAt(benchmark::State& state) {
    TBenchFile file;
    const auto pages = RandomPages();
    ostrim::TFileHandler h;
    h.SetFileName(file.Path());
    h.Open();
    std::vector<char> buffer(kPage);
    size_t i = 0;
    for (auto _ : state) {
        const int64_t page = pages[i++ & (pages.size() - 1)];
        benchmark::DoNotOptimize(h.ReadAt(page * kPage, buffer.data(), kPage));
    }
    state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_PageReadReadAt);

// Appending 100-byte records to a file of the in-memory database.
void BM_MemoryFileAppend(benchmark::State& state) {
    const std::vector<char> record(100, 'r');
    for (auto _ : state) {
        ostrim::TFileHandler h;
        h.SetFileName("bench.DAT");
        h.SetInMemory(true);
        h.CreateFile();
        for (int i = 0; i < 100000; ++i) h.Write(record.data(), 100);
        h.Close();
        h.Delete();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_MemoryFileAppend);

}  // namespace
