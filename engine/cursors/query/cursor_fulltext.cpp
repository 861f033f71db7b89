// Upkeep of the "Sys Text" index and the word matching of TEXTSEARCH and TEXTOCCURS.
//
// A text's keys are worked out as a set before any is touched: its words by the table's
// rules, stop words left out, each word's key built, and keys the index compares equal
// kept once. The word list alone cannot be trusted with that last step: it merges words
// that compare equal without regard to case, while the index compares upper-cased words
// with case (a German "STRAßE" and "STRASSE" are one list item but two keys). Working on
// keys makes adding, removing and checking a text agree with each other and with the index
// whatever the locale does, so a key once added is the key a later removal looks for.
//
// The index is changed only where the keys differ: a modify that keeps the unique id
// leaves the keys of the words both texts hold alone.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "all_steps.h"
#include "case_map.h"
#include "collation.h"
#include "data_cursor.h"
#include "engine_error.h"
#include "field_types.h"
#include "index_page.h"
#include "little_endian.h"
#include "record_layout.h"
#include "text_index_words.h"

namespace ostrim {
namespace {

std::string_view TextOf(const uint8_t* data, int32_t size) noexcept {
    if (data == nullptr || size <= 0) return {};
    return {reinterpret_cast<const char*>(data), size_t(size)};
}

bool IsPrefixWord(const std::string& word) noexcept {
    return !word.empty() && word.back() == '*';
}

}  // namespace

// ---- selection and fields -----------------------------------------------------------------

// Editing passes the stored record, which lacks the room of an installed result's computed
// columns: what counts is the table's layout, which every field read here is checked
// against as well.
void TDataCursor::CheckStoredRecord(size_t size) const {
    if (size < TableRecordSize()) RaiseFieldError({});
}

template <typename F>
bool TDataCursor::WithTextIndex(F&& work) {
    // A remote cursor's table holds no index pages: its twin keeps the words at each post.
    if (IsRemote()) RaiseRemoteUnavailable();
    const uint8_t remembered = GetIndexNumber();
    if (remembered == kTextIndexSlot) return work();
    bool result = false;
    TAllSteps steps;
    steps.Run([&] {
        SetIndexNumberRaw(kTextIndexSlot);
        result = work();
    });
    // Also after a failed selection, which leaves no index loaded at all.
    steps.Run([&] { SetIndexNumberRaw(remembered); });
    steps.Finish();
    return result;
}

bool TDataCursor::IsTextIndexedField(uint16_t fieldNumber) const {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    if (fieldNumber == 0) return false;
    const std::array<uint16_t, kMaxIndexFields> numbers = GetIndexFieldNumbers(kTextIndexSlot);
    for (uint16_t n : numbers) {
        if (n == 0) break;
        if (n == fieldNumber) return true;
    }
    return false;
}

std::vector<TDataCursor::TTextField> TDataCursor::TextFields() const {
    std::vector<TTextField> fields;
    for (int i = 0; i < keyState_.GetFieldCount(); ++i) {
        const FieldDescriptor* def = keyState_.GetIndexFieldDef(i);
        if (!def) continue;
        const bool memo = def->DataType() == ftBlob && def->SubType() == fstMemo;
        if (def->DataType() != ftString && !memo) continue;
        // A restructuring's new table keys each field by its place there.
        const uint16_t keyNumber = restructureTarget_ ? def->Position() : def->FieldNumber();
        fields.push_back({*def, keyNumber, memo});
    }
    return fields;
}

std::optional<std::string_view> TDataCursor::StringFieldText(
    const TTextField& field, std::span<const uint8_t> record) const {
    const size_t at = field.Def.Offset();
    const size_t room = field.Def.PhysicalSize();
    if (at < kRecordHeaderSize || at + 1 + room > record.size()) RaiseFieldError(field.Def.Name());
    if (record[at] == 0) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(record.data() + at + 1);
    return std::string_view(text, size_t(std::find(text, text + room, '\0') - text));
}

template <typename F>
void TDataCursor::ForModifiedMemos(const TTextField& field, F&& use) const {
    for (const TOpenBlob& open : openBlobs_) {
        const TBlobBuffer& buffer = *open.Buffer;
        if (buffer.GetFieldNumber() == field.Def.FieldNumber() && buffer.IsModified()) use(buffer);
    }
}

template <typename F>
void TDataCursor::WithStoredMemo(const TTextField& field, std::span<const uint8_t> record,
                                 F&& use) {
    const size_t at = field.Def.Offset();
    if (at < kRecordHeaderSize || at + kBlobFieldRoom > record.size())
        RaiseFieldError(field.Def.Name());
    // No chain: an empty value, nothing to open.
    if (LoadLE<int32_t>(record.data() + at + kFirstBlockAt) == 0) return;
    // Opening writes a handle into the record: the caller's stays as it is.
    std::vector<uint8_t> copy(record.begin(), record.end());
    const uint16_t number = field.Def.FieldNumber();
    int32_t size = 0;
    if (const uint16_t r = OpenBlob(number, copy, TBlobOpenMode::Read, true, true, size); r != 0)
        RaiseCursorError(r);
    TAllSteps steps;
    steps.Run([&] {
        const TBlobBuffer* buffer = FindOpenBlob(number, copy, true);
        if (!buffer) RaiseCursorError(OSTRIM_INVALIDBLOBHANDLE);
        use(TextOf(buffer->GetData(), buffer->GetSize()));
    });
    steps.Run([&] {
        if (const uint16_t r = FreeBlob(number, copy, true, true); r != 0) RaiseCursorError(r);
    });
    steps.Finish();
}

// ---- words and keys -------------------------------------------------------------------------

void TDataCursor::SplitTextWords(std::string_view text, bool wildcards,
                                 TLanguageStringList& words) {
    LoadTextIndexParams();
    TLanguageStringList fresh = MakeStopWordList(locale_);
    words = std::move(fresh);
    ExtractTextWords(text, words, textParams_.SpaceChars, textParams_.IncludeChars, true,
                     wildcards);
}

namespace {

// Whether a word and its upper-cased form are the same word to the stop-word list, which
// compares them through this table: true when upper-casing twice changes nothing.
bool UpperCasingSettles(const CaseTable& upper) noexcept {
    for (unsigned c = 0; c < 256; ++c)
        if (upper[upper[c]] != upper[c]) return false;
    return true;
}

}  // namespace

void TDataCursor::TextKeysOf(uint16_t keyNumber, std::string_view text, int32_t uniqueId,
                             std::vector<TTextKey>& keys) {
    keys.clear();
    if (text.empty()) return;
    LoadTextIndexParams();
    const TLanguageStringList& stopWords = textParams_.StopWords;
    const auto isStopWord = [&](std::string_view word) {
        int at = 0;
        return stopWords.Find(word, at);
    };
    const CaseTable& upper = UpperCaseTable(locale_);
    static const bool settles = UpperCasingSettles(UpperCaseTable(kAnsiStandard));
    if (locale_.IsByteOrder() && settles) {
        // Byte order: two words are one to the word list exactly when their upper-cased
        // bytes are equal, and a key orders as its bytes (the word zero-filled), so the
        // upper-cased words are sorted as they are, their repeats and the stop words dropped,
        // and a key is made for each word left, already in key order.
        std::string& bytes = textWordBytes_;
        auto& spans = textWordSpans_;
        bytes.clear();
        spans.clear();
        TTextWordCutter(textParams_.SpaceChars, textParams_.IncludeChars, false)
            .Cut(text, [&](std::string_view word) {
                const size_t at = bytes.size();
                bytes.resize(at + word.size());
                uint64_t head = 0;
                for (size_t i = 0; i < word.size(); ++i) {
                    const uint8_t c = upper[uint8_t(word[i])];
                    bytes[at + i] = char(c);
                    if (i < 8) head |= uint64_t(c) << (56 - 8 * i);
                }
                spans.push_back({head, uint32_t(at), uint32_t(word.size())});
            });
        const auto view = [&bytes](const TWordSpan& s) {
            return std::string_view(bytes.data() + s.Offset, s.Length);
        };
        // The order of zero-filled words: a longer word equals its prefix when the rest of
        // it is zero bytes.
        const auto order = [](std::string_view a, std::string_view b) {
            const size_t common = std::min(a.size(), b.size());
            if (const int c = std::memcmp(a.data(), b.data(), common)) return c;
            const std::string_view rest = a.size() > common ? a.substr(common) : b.substr(common);
            if (rest.find_first_not_of('\0') == std::string_view::npos) return 0;
            return a.size() > common ? 1 : -1;
        };
        // The heads decide most pairs; the rest of the words only where the heads are equal.
        const auto compare = [&](const TWordSpan& a, const TWordSpan& b) {
            if (a.Head != b.Head) return a.Head < b.Head ? -1 : 1;
            if (a.Length <= 8 && b.Length <= 8) return 0;
            return order(view(a).substr(std::min<size_t>(8, a.Length)),
                         view(b).substr(std::min<size_t>(8, b.Length)));
        };
        // A text repeats its common words many times: each word is kept once before the sort,
        // which then orders only distinct words. Two words are one when zero-filled, that is
        // when they are alike without their trailing zero bytes.
        const auto trimmed = [&](const TWordSpan& s) {
            std::string_view w = view(s);
            while (!w.empty() && w.back() == '\0') w.remove_suffix(1);
            return w;
        };
        size_t room = 64;
        while (room < 2 * spans.size()) room *= 2;
        std::vector<uint32_t>& slots = textWordSlots_;
        slots.assign(room, 0);
        size_t kept = 0;
        for (size_t i = 0; i < spans.size(); ++i) {
            const TWordSpan s = spans[i];
            const std::string_view word = trimmed(s);
            // The head and the next eight bytes, zero-filled: alike for words that are one.
            uint64_t next = 0;
            if (word.size() > 8)
                std::memcpy(&next, word.data() + 8, std::min<size_t>(word.size() - 8, 8));
            const uint64_t hash = (s.Head ^ (next * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
            size_t at = size_t(hash ^ (hash >> 32)) & (room - 1);
            bool repeat = false;
            for (; slots[at] != 0; at = (at + 1) & (room - 1)) {
                const TWordSpan& seen = spans[slots[at] - 1];
                if (seen.Head == s.Head && trimmed(seen) == word) {
                    repeat = true;
                    break;
                }
            }
            if (repeat) continue;
            spans[kept] = s;
            slots[at] = uint32_t(++kept);
        }
        spans.resize(kept);
        std::sort(spans.begin(), spans.end(),
                  [&](const TWordSpan& a, const TWordSpan& b) { return compare(a, b) < 0; });
        // The stop words upper-cased and sorted the same way, walked beside the words.
        upperStopWords_.resize(size_t(stopWords.Count()));
        for (size_t i = 0; i < upperStopWords_.size(); ++i) {
            std::string& w = upperStopWords_[i];
            w = stopWords.Items()[i].Text;
            for (char& c : w) c = char(upper[uint8_t(c)]);
        }
        std::sort(upperStopWords_.begin(), upperStopWords_.end(),
                  [&](const std::string& a, const std::string& b) { return order(a, b) < 0; });
        TTextKey blank;
        TIndexKeyState::BuildTextKey(locale_, keyNumber, {}, uniqueId, blank.data());
        keys.reserve(spans.size());
        size_t stop = 0;
        for (const auto& s : spans) {
            const std::string_view word = view(s);
            while (stop < upperStopWords_.size() && order(upperStopWords_[stop], word) < 0) ++stop;
            if (stop < upperStopWords_.size() && order(upperStopWords_[stop], word) == 0) continue;
            std::memcpy(keys.emplace_back(blank).data() + kTextKeyWord, word.data(),
                        std::min(word.size(), kTextKeyWordSize));
        }
        return;
    }
    TLanguageStringList words;
    SplitTextWords(text, false, words);
    keys.reserve(size_t(words.Count()));
    for (const TLanguageStringList::Item& word : words.Items()) {
        if (isStopWord(word.Text)) continue;
        TTextKey& key = keys.emplace_back();
        TIndexKeyState::BuildTextKey(locale_, keyNumber, word.Text, uniqueId, key.data());
    }
    const auto before = [this](const TTextKey& a, const TTextKey& b) {
        return keyState_.CompareKeys(a.data(), b.data(), kTextKeySize) < 0;
    };
    std::sort(keys.begin(), keys.end(), before);
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [&](const TTextKey& a, const TTextKey& b) {
                               return !before(a, b) && !before(b, a);
                           }),
               keys.end());
}

// ---- field level ----------------------------------------------------------------------------

void TDataCursor::AddFieldWords(uint16_t fieldNumber, std::string_view text, int32_t recordNumber,
                                int32_t uniqueId) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    WithTextIndex([&] {
        TextKeysOf(fieldNumber, text, uniqueId, textKeys_);
        if (gatheringWords_)
            GatherTextKeys(textKeys_, recordNumber);
        else
            InsertTextKeys(textKeys_, recordNumber);
        return true;
    });
}

void TDataCursor::InsertTextKeys(const std::vector<TTextKey>& keys, int32_t recordNumber) {
    static_assert(sizeof(TTextKey) == kTextKeySize, "text keys lie end to end");
    if (keys.empty()) return;
    textKeyRecords_.assign(keys.size(), recordNumber);
    size_t inserted = 0;
    TAllSteps steps;
    steps.Run([&] {
        InsertSortedKeys(std::span<const uint8_t>(keys.front().data(), keys.size() * kTextKeySize),
                         textKeyRecords_, inserted);
    });
    // The keys that went in are the edit's to take back, however the insert ended.
    steps.Run([&] {
        for (size_t i = 0; i < inserted; ++i) TextKeyChanged(keys[i].data(), true);
    });
    steps.Finish();
}

void TDataCursor::RemoveFieldWords(uint16_t fieldNumber, std::string_view text, int32_t uniqueId) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    WithTextIndex([&] {
        TextKeysOf(fieldNumber, text, uniqueId, textKeys_);
        for (const TTextKey& key : textKeys_) {
            RemoveKey(key.data());
            TextKeyChanged(key.data(), false);
        }
        return true;
    });
}

bool TDataCursor::CheckFieldWords(uint16_t fieldNumber, std::string_view text, int32_t recordNumber,
                                  int32_t uniqueId) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return WithTextIndex([&] {
        TextKeysOf(fieldNumber, text, uniqueId, textKeys_);
        for (const TTextKey& key : textKeys_)
            if (!KeyExistsForRecord(key.data(), recordNumber)) return false;
        return true;
    });
}

bool TDataCursor::UpdateFieldWords(uint16_t fieldNumber, std::string_view newText,
                                   std::string_view oldText, int32_t newUniqueId,
                                   int32_t oldUniqueId, int32_t recordNumber) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    return WithTextIndex([&] {
        std::vector<TTextKey>& oldKeys = oldTextKeys_;
        std::vector<TTextKey>& newKeys = textKeys_;
        TextKeysOf(fieldNumber, oldText, oldUniqueId, oldKeys);
        TextKeysOf(fieldNumber, newText, newUniqueId, newKeys);
        if (oldUniqueId == newUniqueId) {
            // Both sorted in the index's order: one walk drops the keys both texts give,
            // each list packed in place over what it keeps.
            size_t i = 0, j = 0, oldOut = 0, newOut = 0;
            while (i < oldKeys.size() && j < newKeys.size()) {
                const int c =
                    keyState_.CompareKeys(oldKeys[i].data(), newKeys[j].data(), kTextKeySize);
                if (c < 0) {
                    oldKeys[oldOut++] = oldKeys[i++];
                } else if (c > 0) {
                    newKeys[newOut++] = newKeys[j++];
                } else {
                    ++i;
                    ++j;
                }
            }
            while (i < oldKeys.size()) oldKeys[oldOut++] = oldKeys[i++];
            while (j < newKeys.size()) newKeys[newOut++] = newKeys[j++];
            oldKeys.resize(oldOut);
            newKeys.resize(newOut);
        }
        for (const TTextKey& key : oldKeys) {
            RemoveKey(key.data());
            TextKeyChanged(key.data(), false);
        }
        InsertTextKeys(newKeys, recordNumber);
        return !oldKeys.empty() || !newKeys.empty();
    });
}

// ---- words gathered over many appends -------------------------------------------------------
//
// A bulk load adds each record's words one key at a time all over the index: one leaf per
// word, most of them read and written again for each record. Gathered over many records and
// sorted, the keys go in as runs, many to a leaf. Only a cursor that has its table to itself
// gathers: nothing but it can read the index, and it writes the keys before it does itself
// (the hooks named beside SetWordBatchBytes). An append that fails takes its own keys out of
// the batch again, as its undo takes its other keys out of the indexes.

void TDataCursor::WriteWordBatch() {
    WriteLiveKeyBatch();
    WriteGatheredWords();
}

void TDataCursor::WriteGatheredWords() {
    if (wordBatch_.Empty() || writingWordBatch_ || gatheringWords_) return;
    const TFlagScope writing(writingWordBatch_, true);
    WithTextIndex([&] {
        const size_t n = wordBatch_.Size();
        static_assert(sizeof(TTextKey) == kTextKeySize, "text keys lie end to end");
        std::vector<uint32_t> order;
        if (locale_.IsByteOrder()) {
            wordBatch_.OrderByBytes(order);
        } else {
            std::vector<TTextKey> keys(n);
            for (size_t i = 0; i < n; ++i) wordBatch_.CopyKey(i, keys[i].data());
            order.resize(n);
            for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
            std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
                return keyState_.CompareKeys(keys[a].data(), keys[b].data(), kTextKeySize) < 0;
            });
        }
        // The keys in order a chunk at a time: the copy costs a chunk's memory, not the
        // batch's, and still lies in the processor's cache as the insert reads it; a chunk
        // is still runs of many keys a leaf.
        constexpr size_t kChunk = 4096;
        std::vector<TTextKey>& chunk = textKeys_;
        std::vector<int32_t>& records = textKeyRecords_;
        size_t done = 0;
        try {
            for (size_t from = 0; from < n; from += kChunk) {
                const size_t m = std::min(kChunk, n - from);
                chunk.resize(m);
                records.resize(m);
                // The batch is far larger than the processor's caches and taken in word
                // order, all over it: each key is asked for some keys before it is copied.
                constexpr size_t kAhead = 16;
                for (size_t i = 0; i < m; ++i) {
                    if (from + i + kAhead < n)
                        __builtin_prefetch(wordBatch_.PlaceOf(order[from + i + kAhead]));
                    const uint32_t k = order[from + i];
                    wordBatch_.CopyKey(k, chunk[i].data());
                    records[i] = wordBatch_.RecordOf(k);
                }
                size_t inserted = 0;
                try {
                    InsertSortedKeys(
                        std::span<const uint8_t>(chunk.front().data(), m * kTextKeySize), records,
                        inserted);
                } catch (...) {
                    done += inserted;
                    throw;
                }
                done += m;
            }
        } catch (...) {
            // The keys that went in stay in; the others wait for the next write.
            std::vector<bool> in(n, false);
            for (size_t i = 0; i < done; ++i) in[order[i]] = true;
            DropGatheredWords(wordBatch_.MoveUnmarkedToFront(in));
            throw;
        }
        DropGatheredWords(0);
        return true;
    });
}

// ---- record level ---------------------------------------------------------------------------

void TDataCursor::AddWordsOfRecord(std::span<const uint8_t> record, bool storedMemos) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckStoredRecord(record.size());
    if (!TableIndexesText()) return;
    const int32_t recordNumber = LoadLE<int32_t>(record.data() + kRecordNumberAt);
    const int32_t uniqueId = LoadLE<int32_t>(record.data() + kUniqueIdAt);
    WithTextIndex([&] {
        for (const TTextField& field : TextFields()) {
            if (!field.Memo) {
                if (const auto text = StringFieldText(field, record))
                    AddFieldWords(field.KeyNumber, *text, recordNumber, uniqueId);
            } else if (storedMemos) {
                WithStoredMemo(field, record, [&](std::string_view text) {
                    AddFieldWords(field.KeyNumber, text, recordNumber, uniqueId);
                });
            } else {
                ForModifiedMemos(field, [&](const TBlobBuffer& buffer) {
                    AddFieldWords(field.KeyNumber, TextOf(buffer.GetData(), buffer.GetSize()),
                                  recordNumber, uniqueId);
                });
            }
        }
        return true;
    });
}

void TDataCursor::AddRecordWords(std::span<const uint8_t> record) {
    AddWordsOfRecord(record, false);
}

bool TDataCursor::UpdateRecordWords(std::span<const uint8_t> newRecord,
                                    std::span<const uint8_t> oldRecord) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckStoredRecord(newRecord.size());
    CheckStoredRecord(oldRecord.size());
    if (!TableIndexesText()) return false;
    // The stored record says which record the keys are of.
    const int32_t recordNumber = LoadLE<int32_t>(oldRecord.data() + kRecordNumberAt);
    const int32_t newId = LoadLE<int32_t>(newRecord.data() + kUniqueIdAt);
    const int32_t oldId = LoadLE<int32_t>(oldRecord.data() + kUniqueIdAt);
    return WithTextIndex([&] {
        bool changed = false;
        for (const TTextField& field : TextFields()) {
            if (!field.Memo) {
                const auto newText = StringFieldText(field, newRecord);
                const auto oldText = StringFieldText(field, oldRecord);
                if (!newText && !oldText) continue;
                changed |= UpdateFieldWords(field.KeyNumber, newText.value_or(""),
                                            oldText.value_or(""), newId, oldId, recordNumber);
                continue;
            }
            bool modified = false;
            ForModifiedMemos(field, [&](const TBlobBuffer& buffer) {
                modified = true;
                changed |= UpdateFieldWords(
                    field.KeyNumber, TextOf(buffer.GetData(), buffer.GetSize()),
                    TextOf(buffer.GetOldData(), buffer.GetOldSize()), newId, oldId, recordNumber);
            });
            // A memo left as it was still carries the old unique id in its keys: they move
            // to the new one, or the record's later removal would miss them.
            if (!modified && newId != oldId) {
                WithStoredMemo(field, oldRecord, [&](std::string_view text) {
                    changed |=
                        UpdateFieldWords(field.KeyNumber, text, text, newId, oldId, recordNumber);
                });
            }
        }
        return changed;
    });
}

void TDataCursor::RemoveRecordWords(std::span<const uint8_t> oldRecord) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckStoredRecord(oldRecord.size());
    if (!TableIndexesText()) return;
    const int32_t uniqueId = LoadLE<int32_t>(oldRecord.data() + kUniqueIdAt);
    WithTextIndex([&] {
        for (const TTextField& field : TextFields()) {
            if (!field.Memo) {
                if (const auto text = StringFieldText(field, oldRecord))
                    RemoveFieldWords(field.KeyNumber, *text, uniqueId);
                continue;
            }
            bool modified = false;
            ForModifiedMemos(field, [&](const TBlobBuffer& buffer) {
                modified = true;
                RemoveFieldWords(field.KeyNumber, TextOf(buffer.GetOldData(), buffer.GetOldSize()),
                                 uniqueId);
            });
            // Deleting empties every value first, which marks it modified; a memo that was
            // not would leave its keys behind, pointing at a record number that is reused.
            if (!modified) {
                WithStoredMemo(field, oldRecord, [&](std::string_view text) {
                    RemoveFieldWords(field.KeyNumber, text, uniqueId);
                });
            }
        }
        return true;
    });
}

void TDataCursor::AddStoredRecordWords(std::span<const uint8_t> record) {
    AddWordsOfRecord(record, true);
}

bool TDataCursor::VerifyRecordWords(std::span<const uint8_t> record) {
    CheckOpenFor(OSTRIM_FILENOACCESS);
    CheckStoredRecord(record.size());
    if (!TableIndexesText()) return true;
    const int32_t recordNumber = LoadLE<int32_t>(record.data() + kRecordNumberAt);
    const int32_t uniqueId = LoadLE<int32_t>(record.data() + kUniqueIdAt);
    return WithTextIndex([&] {
        for (const TTextField& field : TextFields()) {
            bool present = true;
            if (!field.Memo) {
                if (const auto text = StringFieldText(field, record))
                    present = CheckFieldWords(field.KeyNumber, *text, recordNumber, uniqueId);
            } else {
                WithStoredMemo(field, record, [&](std::string_view text) {
                    present = CheckFieldWords(field.KeyNumber, text, recordNumber, uniqueId);
                });
            }
            if (!present) return false;
        }
        return true;
    });
}

// ---- search functions -----------------------------------------------------------------------

const TLanguageStringList& TDataCursor::SearchWordsOf(std::string_view searchText) {
    LoadTextIndexParams();
    TTextSearchWords& cache = searchWords_;
    // The rules change only through a restructuring's new ones; they are compared anyway,
    // a few bytes against a split per record.
    if (!cache.Valid || cache.SearchText != searchText ||
        cache.SpaceChars != textParams_.SpaceChars ||
        cache.IncludeChars != textParams_.IncludeChars || cache.Words.Locale != locale_) {
        cache.Valid = false;
        SplitTextWords(searchText, true, cache.Words);
        cache.SearchText.assign(searchText);
        cache.SpaceChars = textParams_.SpaceChars;
        cache.IncludeChars = textParams_.IncludeChars;
        cache.Valid = true;
    }
    return cache.Words;
}

bool TDataCursor::TextContainsAll(uint16_t fieldNumber, std::string_view searchText,
                                  std::string_view text) {
    (void)fieldNumber;  // the words are the same in every field
    CheckOpenFor(OSTRIM_FILENOACCESS);
    const TLanguageStringList& search = SearchWordsOf(searchText);
    if (search.Count() == 0) return true;
    SplitTextWords(text, false, textWords_);
    const TLanguageStringList& stopWords = textParams_.StopWords;
    for (const TLanguageStringList::Item& item : search.Items()) {
        const std::string& word = item.Text;
        bool found = false;
        if (IsPrefixWord(word)) {
            const std::string_view prefix(word.data(), word.size() - 1);
            for (const TLanguageStringList::Item& t : textWords_.Items()) {
                // "*" alone starts every word; a length of 0 would compare whole texts.
                if (prefix.empty() || CompareLocaleStrings(locale_, t.Text, prefix,
                                                           uint16_t(prefix.size()), true) == 0) {
                    found = true;
                    break;
                }
            }
        } else {
            int at = 0;
            if (stopWords.Find(word, at)) continue;
            found = textWords_.Find(word, at);
        }
        if (!found) return false;
    }
    return true;
}

int32_t TDataCursor::CountTextOccurrences(uint16_t fieldNumber, std::string_view searchText,
                                          std::string_view text) {
    (void)fieldNumber;  // the words are the same in every field
    CheckOpenFor(OSTRIM_FILENOACCESS);
    const TLanguageStringList& search = SearchWordsOf(searchText);
    if (search.Count() == 0) return 0;
    SplitTextWords(text, false, textWords_);
    const TLanguageStringList& stopWords = textParams_.StopWords;
    // Each count stops at 65535, but many words can add up past 32 bits.
    int64_t total = 0;
    for (const TLanguageStringList::Item& item : search.Items()) {
        const std::string& word = item.Text;
        if (IsPrefixWord(word)) {
            const std::string_view prefix(word.data(), word.size() - 1);
            for (const TLanguageStringList::Item& t : textWords_.Items()) {
                if (prefix.empty() || CompareLocaleStrings(locale_, t.Text, prefix,
                                                           uint16_t(prefix.size()), true) == 0)
                    total += t.Object;
            }
            continue;
        }
        int at = 0;
        if (stopWords.Find(word, at)) continue;
        if (textWords_.Find(word, at)) total += textWords_.Objects(at);
    }
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

}  // namespace ostrim
