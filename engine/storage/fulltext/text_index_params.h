// A table's full-text rules (stop words, space and include characters) and the two forms
// they travel in: the items of the index file's chain of data pages, and the items of a
// remote request or reply. The index file owns the chain itself; this unit only lays the
// items out over page data areas and reads them back, checking every length it meets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine_locale.h"
#include "language_string_list.h"
#include "text_index_words.h"

namespace ostrim {

struct TTextIndexParams {
    explicit TTextIndexParams(EngineLocale locale = kAnsiStandard)
        : StopWords(MakeStopWordList(locale)) {}

    // The rules of a table created without any of its own.
    static TTextIndexParams Defaults(EngineLocale locale);

    // New rules for the table, from its creation or restructuring: the words are taken
    // into this list under its own locale (none given empties it), and the rules are
    // marked changed so that they are written when the cursor closes.
    void Set(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
             const TCharSet& includeChars);

    TLanguageStringList StopWords;  // sorted under the table's locale, duplicates ignored
    TCharSet SpaceChars;
    TCharSet IncludeChars;
    bool Loaded = false;   // read from the table (or its server) once per cursor
    bool Changed = false;  // set since they were read; they are to be written
};

// The bytes of a data page that hold items.
inline constexpr size_t kTextIndexPageDataSize = 4083;
using TTextIndexPageData = std::array<uint8_t, kTextIndexPageDataSize>;

// The data areas of the pages to write, in chain order. An item starts on the current page
// when it fits in the rest of it, else at the start of the next. A stop word longer than a
// page's data area is stored cut to it.
std::vector<TTextIndexPageData> EncodeTextIndexParams(const TTextIndexParams& params);

// The chain of data pages the stored rules are read from, as the index file walks it.
class TTextIndexPageChain {
  public:
    virtual ~TTextIndexPageChain() = default;
    // The data area of the next page: the chain's first page at the first call. Null when
    // the chain has no further page. The area stays valid until the next call.
    virtual const TTextIndexPageData* NextPage() = 0;
};

// Reads stored rules into params (its stop words keep their locale) and clears their
// changed flag. At most pageLimit
// pages are taken, the number of pages the index file holds, so a chain that loops ends
// in an error. A chain that ends before the items do, a negative count or an item length
// outside 0 .. 4083 raises 8965 with the table's name.
void DecodeTextIndexParams(TTextIndexPageChain& chain, uint32_t pageLimit,
                           std::string_view tableName, TTextIndexParams& params);

// The remote form: the stop-word count (-1 when no list is given), one item per stop word,
// then each set as a text of its members.
using TRemoteItemSink = std::function<void(const void* data, uint32_t length)>;
void WriteTextIndexParamsItems(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                               const TCharSet& includeChars, const TRemoteItemSink& addItem);
// The next item of a reply; the session raises 15002 when the reply has no further item.
using TRemoteItemSource = std::function<std::string_view()>;
// Fills params from the remote form. A count item that is not 4 bytes raises 15002, as a
// reply too short for its items does.
void ReadTextIndexParamsItems(const TRemoteItemSource& nextItem, TTextIndexParams& params);

}  // namespace ostrim
