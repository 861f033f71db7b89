/*
 * Holds the table definitions and seed rows as static data and turns a definition into the
 * engine's create request. MakeTables fills the list once, KbTables and FindKbTable hand out
 * references into it, and KbCreateRequest translates one entry, adding the separator and word
 * characters from the functions here and the stop words from its caller. Indexes and full-text
 * lists refer to fields by their Number, so renumbering a field means changing those lists too.
 */
#include "kb_schema.h"

#include "field_descriptor.h"
#include "field_type_map.h"
#include "index_page.h"
#include "language_string_list.h"

namespace noteweald {

using namespace kb_field_types;

namespace {

// The rows are aggregates, so their values follow the member order in the header: name,
// description, fields, indexes, HasPrimary, BLOB block size, full-text fields.
std::vector<TKbTable> MakeTables() {
    std::vector<TKbTable> t;
    // The last list, 5, 2, 12, 10, makes Title, CategoriesID, ArticlePlainText and Keywords the
    // full-text fields; no other table has any. ArticleID is a plain integer and not an AutoInc,
    // so whoever adds an article supplies it.
    t.push_back({"article",
                 "Article Table",
                 {{1, "ArticleID", I, 0, true},
                  {2, "CategoriesID", S, 250},
                  {3, "UID", S, 50},
                  {4, "Approve", B, 0, false, "false"},
                  {5, "Title", S, 250},
                  {6, "Reference", S, 250},
                  {7, "ProductID", SI},
                  {8, "InsertDate", DT, 0, false, "CURRENT_TIMESTAMP"},
                  {9, "EditDate", DT, 0, false, "CURRENT_TIMESTAMP"},
                  {10, "Keywords", S, 250},
                  {11, "ArticleText", BLOB},
                  {12, "ArticlePlainText", MEMO},
                  {13, "NotesText", BLOB},
                  {14, "PriorityID", SI, 0, false, "0"},
                  {15, "UserID", SI},
                  {16, "WebPage", MEMO}},
                 {{"", {1}, true, 1}, {"ProductID", {7}}, {"UserID", {15}}, {"PriorityID", {14}}},
                 true,
                 512,
                 {5, 2, 12, 10}});
    // AttachmentType is limited to 0 to 2 by its Min and Max, which are given as text like the
    // defaults. The BLOB block size is 4512 here, against 512 in the other tables.
    t.push_back({"attachment",
                 "Attachment Table",
                 {{1, "ID", AUTO, 0, true},
                  {2, "ArticleID", I},
                  {3, "Description", S, 60},
                  {4, "AttachmentType", SI, 0, false, "0", "0", "2"},
                  {5, "Link", MEMO},
                  {6, "Binary", BLOB},
                  {7, "Extension", S, 3}},
                 {{"", {1}, true, 0}, {"ArticleID", {2}, false, 1}},
                 true,
                 4512,
                 {}});
    // Without indexes HasPrimary must be false, which makes KbCreateRequest allow a table with no
    // primary index. The info table is built the same way.
    t.push_back({"bookmark",
                 "Bookmark Table",
                 {{1, "Title", S, 250}, {2, "ArticleID", I}, {3, "GroupName", S, 50}},
                 {},
                 false,
                 512,
                 {}});
    // CategoryID is not an AutoInc, so the seed row can take 0 and later rows need their number
    // from the caller. The Parent index is not unique, since several categories may share a
    // parent.
    t.push_back({"category",
                 "Category Table",
                 {{1, "CategoryID", SI, 0, true},
                  {2, "Parent", SI},
                  {3, "Name", S, 250},
                  {4, "Comment", S, 250},
                  {5, "ImageID", SI, 0, false, "0"},
                  {6, "Template", BLOB}},
                 {{"", {1}, true, 1}, {"Parent", {2}, false, 1}},
                 true,
                 512,
                 {}});
    t.push_back({"info",
                 "Info Table",
                 {{1, "Author", S, 250},
                  {2, "CreateDate", DT, 0, false, "CURRENT_TIMESTAMP"},
                  {3, "Comment", MEMO}},
                 {},
                 false,
                 512,
                 {}});
    // PriorityID is an AutoInc, yet the seed rows state 1, 2 and 3 themselves; article.PriorityID
    // refers to these numbers and defaults to 0, which no seeded row has.
    t.push_back({"priority",
                 "Priority Table",
                 {{1, "PriorityID", AUTO, 0, true}, {2, "Priority", S, 50}},
                 {{"", {1}, true, 0}},
                 true,
                 512,
                 {}});
    t.push_back({"product",
                 "Product Table",
                 {{1, "ProductID", AUTO, 0, true}, {2, "Product", S, 50}},
                 {{"", {1}, true, 0}},
                 true,
                 512,
                 {}});
    // Password holds a hash (up to 128 characters), not the clear text of 20.
    t.push_back({"user",
                 "User Table",
                 {{1, "UserID", SI},
                  {2, "Username", S, 20},
                  {3, "Password", S, 128},
                  {4, "Status", S, 10},
                  {5, "Categories", S, 10},
                  {6, "Articles", S, 10},
                  {7, "Attachments", S, 10},
                  {8, "Output", S, 10},
                  {9, "Additional", S, 10},
                  {10, "Name", S, 100},
                  {11, "Comments", S, 250}},
                 {{"", {1}, true, 1}},
                 true,
                 512,
                 {}});
    return t;
}

}  // namespace

// MEMO counts as well as BLOB, so info is true because of its Comment field, while bookmark,
// priority, product and user are false.
bool TKbTable::HasBlobs() const noexcept {
    for (const TKbField& f : Fields) {
        if (f.Type == BLOB || f.Type == MEMO) return true;
    }
    return false;
}

const std::vector<TKbTable>& KbTables() {
    // Built at the first call and then kept, so references and the pointers from FindKbTable stay
    // valid while the program runs.
    static const std::vector<TKbTable> tables = MakeTables();
    return tables;
}

// The match is exact and case-sensitive: "info" is found, "Info" gives nullptr. A caller with a
// name that may be unknown has to test the result before using it.
const TKbTable* FindKbTable(std::string_view name) {
    for (const TKbTable& t : KbTables()) {
        if (name == t.Name) return &t;
    }
    return nullptr;
}

const std::array<const char*, 22>& KbStopWords() {
    static const std::array<const char*, 22> words = {
        "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
        "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
    return words;
}

std::string KbSeparatorText() {
    std::string s;
    // 32 bytes from 0x01 to 0x20, the space included; with the 13 characters below that makes 45.
    // Byte 0x00 is not among them.
    for (int c = 0x01; c <= 0x20; ++c) s.push_back(char(c));
    s += "*+,-./:;<=>\\`";
    return s;
}

std::string KbWordCharacterText() {
    static const uint8_t upper[] = {
        0x80, 0x81, 0x82, 0x84, 0x85, 0x86, 0x87, 0x89, 0x8A, 0x8B, 0x8E, 0x90, 0x91, 0x92, 0x93,
        0x94, 0x95, 0x96, 0x97, 0x99, 0x9A, 0x9B, 0x9E, 0xA0, 0xA2, 0xA3, 0xA4, 0xA6, 0xA7, 0xA8,
        0xA9, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8,
        0xB9, 0xBB, 0xBC, 0xBD, 0xBE, 0xC4, 0xC5, 0xC6, 0xC9, 0xD3, 0xD5, 0xD6, 0xD7, 0xD8, 0xDC,
        0xDF, 0xE4, 0xE5, 0xE6, 0xE9, 0xF3, 0xF5, 0xF6, 0xF7, 0xF8, 0xFC};
    // Guards the length of the text: 63 characters in the literal and 71 from the array make 134,
    // and the resize below adds 56 question marks to reach 190. The padding also makes '?' a word
    // character.
    static_assert(sizeof upper == 71);
    std::string s = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    // The text as it always was passed: the upper-half values, the question mark and
    // letters again, 190 bytes; only its set of values counts.
    for (uint8_t c : upper) s.push_back(char(c));
    s.resize(190, '?');
    return s;
}

ostrim::TLanguageStringList KbStopWordList() {
    ostrim::TLanguageStringList list;
    for (const char* w : KbStopWords()) list.Add(w);
    return list;
}

// Builds the whole request from the table's data: fields first, then the indexes in their slots,
// the text index, and the properties shared by the tables, such as encryption and version.
ostrim::TCreateTableRequest KbCreateRequest(const TKbTable& table, const std::string& password,
                                            const ostrim::TLanguageStringList& stopWords) {
    ostrim::TCreateTableRequest r;
    for (const TKbField& f : table.Fields) {
        // One schema type becomes a pair of engine type and subtype, and the descriptor needs
        // both. Size stays 0 for the fields whose definition gives none.
        const ostrim::TEngineTypePair type = ostrim::EngineTypeOf(f.Type);
        ostrim::FieldDescriptor d =
            ostrim::MakeFieldDescriptor(f.Name, type.Type, f.Size, type.SubType);
        d.SetFieldNumber(f.Number);
        d.SetRequired(f.Required);
        d.SetDefaultValue(f.Default);
        d.SetMinValue(f.Min);
        d.SetMaxValue(f.Max);
        r.Fields.push_back(d);
    }
    r.AllowNoPrimary = !table.HasPrimary;
    // Slot 0 is kept for the primary index, so a table without one starts at 1. This relies on the
    // primary being first in Indexes.
    int slot = table.HasPrimary ? 0 : 1;
    for (const TKbIndex& index : table.Indexes) {
        ostrim::TIndexDefinition def;
        def.Name = index.Name;
        def.Unique = index.Unique;
        def.Compression = index.Compression;
        def.FieldCount = uint8_t(index.Fields.size());
        for (size_t i = 0; i < index.Fields.size(); ++i) def.FieldNumbers[i] = index.Fields[i];
        r.Indexes[size_t(slot++)] = def;
    }
    // article fills slots 0 to 3 and leaves slot at 4, giving 3 secondary indexes; bookmark stays
    // at 1 and gives 0. The text index is set afterwards in its own slot and is not counted.
    r.SecondaryCount = slot - 1;
    if (!table.FullTextFields.empty()) {
        ostrim::TIndexDefinition& text = r.Indexes[ostrim::kTextIndexSlot];
        text.FieldCount = uint8_t(table.FullTextFields.size());
        for (size_t i = 0; i < table.FullTextFields.size(); ++i) {
            // The order of the definition is kept, so article's text index gets 5, 2, 12, 10 and a
            // FieldCount of 4.
            text.FieldNumbers[i] = table.FullTextFields[i];
        }
    }
    for (char c : KbSeparatorText()) r.SpaceChars.Include(uint8_t(c));
    // The cast matters where char is signed: a byte such as 0x80 would be negative there and has
    // to become 128 again to name the right member of the set.
    for (char c : KbWordCharacterText()) r.IncludeChars.Include(uint8_t(c));
    // Just the address is stored. Passing KbStopWordList() straight into the call would leave it
    // pointing at a temporary that is gone after that statement.
    r.StopWords = &stopWords;
    r.Locale = {0, 0};
    r.BlobBlockSize = table.BlobBlockSize;
    r.Description = table.Description;
    r.Encrypted = true;
    r.Password = password;
    r.UserMajorVersion = kKbUserMajorVersion;
    r.UserMinorVersion = kKbUserMinorVersion;
    return r;
}

// Values starting with "#" are placeholders to be replaced at creation, not text to store. A true
// third member means NULL, which keeps the root category's missing Parent apart from an empty
// string such as info's Author.
const std::vector<TKbSeedRow>& KbSeedRows() {
    static const std::vector<TKbSeedRow> rows = {
        {"category",
         {{"CategoryID", "0"},
          {"Parent", "", true},
          {"Name", "Book"},
          {"Comment", "Quillbook"},
          {"ImageID", "0"},
          {"Template", "", true}}},
        {"info", {{"Author", ""}, {"CreateDate", "#now"}, {"Comment", ""}}},
        {"priority", {{"PriorityID", "1"}, {"Priority", "Normal"}}},
        {"priority", {{"PriorityID", "2"}, {"Priority", "Low"}}},
        {"priority", {{"PriorityID", "3"}, {"Priority", "High"}}},
        {"user",
         {{"UserID", "10072"},
          {"Username", "Admin"},
          {"Password", "#password"},
          {"Status", ";0,1"},
          {"Categories", ";0,1"},
          {"Articles", ";0,1"},
          {"Attachments", ";0,1"},
          {"Output", ";0,1"},
          {"Additional", ";0,1"},
          {"Name", "Administrator"},
          {"Comments", "#comment"}}},
    };
    return rows;
}

}  // namespace noteweald
