// What a server does with the twin cursors it keeps for its clients: the state a twin
// reports after each request, the structure of an open reply, the BLOB values a posted
// record carries, and letting go of a client's edit lock. These are steps of the cursor's
// own operations; only a server reaches them, through here.
//
// Thread contract: as the cursor's, externally synchronised by the server session that
// owns the twin.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data_cursor.h"
#include "expression_stream.h"
#include "remote_protocol.h"

namespace ostrim {

class TCursorServerSide {
  public:
    // The state items a twin reports, in their order; returns the key it reported.
    static std::vector<uint8_t> AddStateItems(const TDataCursor& twin, TMessageWriter& reply) {
        return twin.AddStateItems(reply);
    }
    // Brings a twin to where its client stands (see TDataCursor::PlaceAsClientSees).
    static void PlaceAsClientSees(TDataCursor& twin, std::span<const uint8_t> key, bool bof,
                                  bool eof) {
        twin.PlaceAsClientSees(key, bof, eof);
    }
    // The structure of an open reply, when a client of that version expects it.
    static void AddOpenStructureItems(const TDataCursor& twin, int64_t clientVersion,
                                      TMessageWriter& reply) {
        if (twin.OpenReplyCarriesStructure(clientVersion)) twin.AddOpenStructureItems(reply);
    }
    // The structure whatever the rule says: a statement's result cursor, which its client
    // adopts as a query result whose open always carries it.
    static void AddResultStructureItems(const TDataCursor& twin, TMessageWriter& reply) {
        twin.AddOpenStructureItems(reply);
    }
    // The field definitions a twin's reader sees (a statement's result): the count, each
    // descriptor and, for a client of 30800 on, each computed column's expression stream.
    static void AddFieldDefItems(const TDataCursor& twin, TMessageWriter& reply,
                                 int64_t clientVersion) {
        const std::vector<FieldDescriptor>& definitions = twin.fieldDefs_;
        reply.AddInteger<uint16_t>(static_cast<uint16_t>(definitions.size()));
        std::vector<uint8_t> stream;
        for (size_t i = 0; i < definitions.size(); ++i) {
            reply.AddItem(definitions[i].Data(), kFieldDescriptorSize);
            if (clientVersion < kServerVersion30800 || !definitions[i].Computed()) continue;
            const TExpToken* tree =
                i < twin.computedTrees_.size() ? twin.computedTrees_[i] : nullptr;
            WriteExpressionTree(tree, stream);
            if (!tree) stream.clear();
            reply.AddInteger<int32_t>(static_cast<int32_t>(stream.size()));
            reply.AddItem(stream.data(), stream.size());
        }
    }
    // A record as it travels: the table's record, without the room of computed columns.
    static size_t StoredRecordSize(const TDataCursor& twin) noexcept {
        return twin.StoredRecordSize();
    }
    // A posted record's BLOB block: the twin's own values, never a client's block number.
    static void AdoptClientBlobs(TDataCursor& twin, TMessageReader& items,
                                 std::span<uint8_t> record, bool append) {
        twin.AdoptClientBlobs(items, record, append);
    }
    // The same where the twin keeps its client's values (servers before 31100): the
    // record's own handles name them.
    static void AdoptRecordBlobs(TDataCursor& twin, std::span<uint8_t> record, bool append) {
        twin.AdoptRecordBlobs(record, append);
    }
    // The length and bytes of every non-null BLOB value of a record the twin copied.
    static void AddRecordBlobItems(const TDataCursor& twin, TMessageWriter& reply,
                                   std::span<const uint8_t> record) {
        twin.AddRecordBlobItems(reply, record);
    }
    // The edit lock the twin holds goes (its client is gone).
    static void ReleaseEditLock(TDataCursor& twin) noexcept { twin.ReleaseEditLock(); }
};

}  // namespace ostrim
