/*
 * Turns the full-text rules into bytes and back in two formats. For the index file, a writer packs
 * length-prefixed items into fixed-size pages and a reader takes them out again, both moving to a
 * new page when an item does not fit, so the two must change together. For remote calls, the rules
 * travel as separate items whose sizes the sink and source carry. Either way the order is the word
 * count, the words, the space characters and the include characters.
 */
#include "text_index_params.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "engine_error.h"

namespace ostrim {

namespace {

constexpr int32_t kStoredSetLength = int32_t(TCharSet::kStoredSize);

// Low byte first on any host: 300 is stored as 2C 01 00 00 and -1 as four FF bytes. The shifts
// work on the unsigned value, so negative numbers keep their bits.
void StoreI32(uint8_t* at, int32_t value) noexcept {
    const auto v = uint32_t(value);
    const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::memcpy(at, bytes, 4);
}

int32_t LoadI32(const uint8_t* at) noexcept {
    uint8_t b[4];
    std::memcpy(b, at, 4);
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                   uint32_t(b[3]) << 24);
}

class PageWriter {
  public:
    // An item is never split: one that does not fit starts a new page, and the rest of the old
    // page stays zero. The caller must keep length within one page, since a new page is the most
    // room there is.
    void Item(const void* data, size_t length) {
        if (pages_.empty() || position_ + length > kTextIndexPageDataSize) {
            pages_.emplace_back();
            pages_.back().fill(0);
            position_ = 0;
        }
        // An empty item may come with a null pointer, which memcpy must not be given.
        if (length > 0) std::memcpy(pages_.back().data() + position_, data, length);
        position_ += length;
    }
    void I32(int32_t value) {
        uint8_t bytes[4];
        StoreI32(bytes, value);
        Item(bytes, 4);
    }
    std::vector<TTextIndexPageData> Take() { return std::move(pages_); }

  private:
    std::vector<TTextIndexPageData> pages_;
    size_t position_ = 0;
};

class PageReader {
  public:
    PageReader(TTextIndexPageChain& chain, uint32_t pageLimit, std::string_view tableName)
        : chain_(chain), pageLimit_(pageLimit), tableName_(tableName) {
        // Taking the first page here means page_ is set before any item is read; an empty chain
        // raises at once.
        Advance();
    }

    // The result points into the chain's current page, so it must be used before the next item is
    // read, which may replace that page.
    std::span<const uint8_t> Item(int64_t length) {
        // Checked before the cast to size_t; after it, an item that misses the current page is
        // sure to fit at the start of the next.
        if (length < 0 || length > int64_t(kTextIndexPageDataSize)) Corrupt();
        if (position_ + size_t(length) > kTextIndexPageDataSize) Advance();
        const std::span<const uint8_t> item(page_->data() + position_, size_t(length));
        position_ += size_t(length);
        return item;
    }
    int32_t I32() { return LoadI32(Item(4).data()); }

    [[noreturn]] void Corrupt() const {
        RaiseEngineError(OSTRIM_INDEXCORRUPT, {.TableName = tableName_});
    }

  private:
    void Advance() {
        // Checked before the chain is asked, so a chain that loops ends after pageLimit_ pages.
        if (pagesTaken_ >= pageLimit_) Corrupt();
        page_ = chain_.NextPage();
        if (page_ == nullptr) Corrupt();
        ++pagesTaken_;
        position_ = 0;
    }

    TTextIndexPageChain& chain_;
    const uint32_t pageLimit_;
    const std::string_view tableName_;
    const TTextIndexPageData* page_ = nullptr;
    size_t position_ = 0;
    uint32_t pagesTaken_ = 0;
};

TCharSet ReadStoredSet(PageReader& reader) {
    // Any length other than 32 comes from a damaged file; the item is still read whole so
    // that what follows stays in step.
    return TCharSet::FromBytes(reader.Item(reader.I32()));
}

}  // namespace

TTextIndexParams TTextIndexParams::Defaults(EngineLocale locale) {
    TTextIndexParams params(locale);
    GetDefaultTextIndexParams(params.StopWords, params.SpaceChars, params.IncludeChars);
    return params;
}

void TTextIndexParams::Set(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                           const TCharSet& includeChars) {
    // Given its own list, clearing would destroy the source before it was copied. A null list
    // leaves no stop words.
    if (stopWords != &StopWords) {
        StopWords.Clear();
        if (stopWords) {
            StopWords.Reserve(stopWords->Count());
            for (const auto& item : stopWords->Items()) StopWords.Add(item.Text);
        }
    }
    SpaceChars = spaceChars;
    IncludeChars = includeChars;
    Changed = true;
}

std::vector<TTextIndexPageData> EncodeTextIndexParams(const TTextIndexParams& params) {
    PageWriter writer;
    writer.I32(params.StopWords.Count());
    for (const auto& item : params.StopWords.Items()) {
        // A longer word is cut to one page, the most a single item can hold.
        const size_t length = std::min(item.Text.size(), kTextIndexPageDataSize);
        writer.I32(int32_t(length));
        writer.Item(item.Text.data(), length);
    }
    for (const TCharSet* set : {&params.SpaceChars, &params.IncludeChars}) {
        writer.I32(kStoredSetLength);
        writer.Item(set->Bytes().data(), TCharSet::kStoredSize);
    }
    return writer.Take();
}

void DecodeTextIndexParams(TTextIndexPageChain& chain, uint32_t pageLimit,
                           std::string_view tableName, TTextIndexParams& params) {
    // Read aside, so that a damaged chain leaves the rules as they were.
    TTextIndexParams read(params.StopWords.Locale);
    PageReader reader(chain, pageLimit, tableName);
    const int32_t count = reader.I32();
    // The loop would pass a negative count off as an empty list.
    if (count < 0) reader.Corrupt();
    // Every word takes at least its 4-byte length from the chain, which the page limit
    // bounds, so a huge count ends in an error rather than a long loop.
    for (int32_t i = 0; i < count; ++i) {
        const auto word = reader.Item(reader.I32());
        read.StopWords.Add(
            std::string_view(reinterpret_cast<const char*>(word.data()), word.size()));
    }
    read.SpaceChars = ReadStoredSet(reader);
    read.IncludeChars = ReadStoredSet(reader);
    params.StopWords = std::move(read.StopWords);
    params.SpaceChars = read.SpaceChars;
    params.IncludeChars = read.IncludeChars;
    params.Changed = false;
}

void WriteTextIndexParamsItems(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                               const TCharSet& includeChars, const TRemoteItemSink& addItem) {
    uint8_t count[4];
    // -1 marks a missing list, as opposed to 0 for an empty one; the reader's loop runs for
    // neither, so both arrive as no stop words.
    StoreI32(count, stopWords ? stopWords->Count() : -1);
    addItem(count, 4);
    if (stopWords) {
        for (const auto& item : stopWords->Items())
            addItem(item.Text.data(), uint32_t(item.Text.size()));
    }
    for (const TCharSet* set : {&spaceChars, &includeChars}) {
        const std::string members = CharSetToString(*set);
        addItem(members.data(), uint32_t(members.size()));
    }
}

void ReadTextIndexParamsItems(const TRemoteItemSource& nextItem, TTextIndexParams& params) {
    params.StopWords.Clear();
    const std::string_view countItem = nextItem();
    // LoadI32 reads four bytes whatever the item holds, so the size is settled first.
    if (countItem.size() != 4) RaiseEngineError(OSTRIM_UNCOMPRESS);
    const int32_t count = LoadI32(reinterpret_cast<const uint8_t*>(countItem.data()));
    for (int32_t i = 0; i < count; ++i) params.StopWords.Add(nextItem());
    params.SpaceChars = StringToCharSet(nextItem());
    params.IncludeChars = StringToCharSet(nextItem());
}

}  // namespace ostrim
