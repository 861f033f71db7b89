/*
 * Packs a statement's parameters into a request and rebuilds them from one. The writer checks the
 * count and each value's place in the block first, then writes the count, all descriptors and the
 * values. The reader takes the items in that same order, so the two functions must change
 * together. It lays out a new value block, keeps BLOB bytes in Blobs and puts their 1-based index
 * in the value slot. The writer's own checks raise OSTRIM_SQLPARSE, the reader's
 * OSTRIM_UNCOMPRESS.
 */
#include "statement_params.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "engine_error.h"
#include "field_types.h"
#include "little_endian.h"

namespace ostrim {

namespace {

[[noreturn]] void RefuseItems(std::string_view what) {
    RaiseEngineError(OSTRIM_UNCOMPRESS, {.Message = ShortString(what)});
}

}  // namespace

void WriteStatementParams(TMessageWriter& request, int32_t paramCount,
                          const TSqlParamBlock* params) {
    // A negative paramCount counts as 0 and one above the number of descriptors is cut to it, so
    // the loops below index only descriptors that exist.
    const size_t count =
        params ? std::min(size_t(std::max(paramCount, 0)), params->Descriptors.size()) : 0;
    if (count > kMaxStatementParams)
        RaiseEngineError(OSTRIM_SQLPARSE, {.Message = "More than 1024 parameters"});
    const std::vector<uint8_t>* values = params ? &params->Values : nullptr;
    for (size_t i = 0; i < count; ++i) {
        const FieldDescriptor& d = params->Descriptors[i];
        const size_t at = d.Offset();
        // The flag byte and the value must both lie inside the block. The first test keeps the
        // subtraction from wrapping: with 10 bytes and at = 4, a value of 5 bytes fits and one of
        // 6 is refused.
        if (at >= values->size() || values->size() - at - 1 < StatementParamValueSize(d))
            RaiseEngineError(OSTRIM_SQLPARSE,
                             {.Message = ShortString("Parameter " + std::to_string(i + 1) +
                                                     " has an invalid value")});
    }
    request.AddInteger<uint16_t>(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i)
        request.AddItem(params->Descriptors[i].Data(), kFieldDescriptorSize);
    for (size_t i = 0; i < count; ++i) {
        const FieldDescriptor& d = params->Descriptors[i];
        const uint8_t* value = values->data() + d.Offset();
        const size_t size = StatementParamValueSize(d);
        if (d.DataType() != ftBlob) {
            request.AddItem(value, size + 1);
            continue;
        }
        uint8_t slot[9] = {};
        memcpy(slot, value, 5);  // the flag and the length; zeros where a pointer stood
        request.AddItem(slot, sizeof slot);
        const int32_t length = LoadLE<int32_t>(value + 1);
        const int32_t index = LoadLE<int32_t>(value + 5);
        const bool present = value[0] != 0 && length > 0 && index >= 1 &&
                             size_t(index) <= params->Blobs.size() &&
                             params->Blobs[size_t(index) - 1].size() >= size_t(length);
        if (value[0] != 0 && length > 0 && !present)
            RaiseEngineError(OSTRIM_SQLPARSE,
                             {.Message = ShortString("Parameter " + std::to_string(i + 1) +
                                                     " has an invalid value")});
        // Even without bytes an empty item is written, because the reader takes one more item
        // after each BLOB slot.
        if (present)
            request.AddItem(params->Blobs[size_t(index) - 1].data(), size_t(length));
        else
            request.AddItem(nullptr, 0);
    }
}

int32_t ReadStatementParams(TMessageReader& items, TSqlParamBlock& params) {
    const uint16_t count = items.ReadInteger<uint16_t>();
    if (count > kMaxStatementParams) RefuseItems("more than 1024 parameters");
    // Each parameter brings its descriptor and at least one value item.
    if (size_t(count) * (kFieldDescriptorSize + 4 + 4 + 1) > items.Remaining())
        RefuseItems("a parameter count the request cannot hold");
    params.Descriptors.assign(count, FieldDescriptor());
    params.Values.clear();
    params.Blobs.clear();
    for (FieldDescriptor& d : params.Descriptors)
        items.ReadFixedItem(d.Data(), kFieldDescriptorSize);
    for (FieldDescriptor& d : params.Descriptors) {
        const size_t size = StatementParamValueSize(d);
        const size_t at = params.Values.size();
        // Offsets are this block's own: the client's are never followed.
        if (at > UINT16_MAX) RefuseItems("parameter values past the value block");
        params.Values.resize(at + size + 1);
        items.ReadFixedItem(params.Values.data() + at, size + 1);
        d.SetOffset(static_cast<uint16_t>(at));
        if (d.DataType() != ftBlob) continue;
        // Taken after the resize, which may move the buffer. Values does not grow again until the
        // next parameter, so slot stays valid to its last use.
        uint8_t* slot = params.Values.data() + at;
        const int32_t length = LoadLE<int32_t>(slot + 1);
        const std::span<const uint8_t> bytes = items.ReadItem();
        if (length < 0 || size_t(length) != bytes.size())
            RefuseItems("a BLOB parameter whose bytes differ from its length");
        params.Blobs.emplace_back(bytes.begin(), bytes.end());
        // The bytes were appended just above, so the new size is their 1-based index: the first
        // BLOB gets 1. It overwrites whatever the item carried in these four bytes.
        StoreLE<int32_t>(slot + 5, static_cast<int32_t>(params.Blobs.size()));
    }
    return count;
}

}  // namespace ostrim
