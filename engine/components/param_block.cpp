/*
 * Packs a parameter list into the descriptors, value block and BLOB table that a statement is
 * given. The constructor makes two passes: the first settles each type and size and refuses what
 * cannot fit, the second writes descriptor and value at a running offset. Both rely on the same
 * stored sizes, since TParam::GetData writes into its slot without being told the slot's length.
 */
#include "param_block.h"

#include <algorithm>
#include <cstring>

#include "db_messages.h"
#include "field_type_map.h"
#include "little_endian.h"

namespace ostrim {

namespace {
constexpr uint8_t kBlobType = 3;
constexpr uint8_t kStringType = 1;
constexpr uint8_t kBcdType = 8;
constexpr uint8_t kBcdDecimals = 4;

bool IsStringParam(TFieldType t) noexcept {
    return t == TFieldType::ftString || t == TFieldType::ftFixedChar;
}
size_t TextLength(const TParam& p) {
    return IsStringParam(p.DataType) ? p.AsString().size() : 0;
}
}  // namespace

uint8_t GetParamFieldType(const TParam& param) {
    return GetParamFieldType(param.DataType, TextLength(param));
}

// The cap keeps an oversized length from wrapping in 16 bits: 65,546 would turn into 10 and pass,
// whereas 65,535 still fails the constructor's limit of 255.
uint16_t GetParamFieldSize(const TParam& param) {
    if (GetParamFieldType(param) == kBlobType) return 8;
    return uint16_t(std::min(param.GetDataSize(), int(UINT16_MAX)));
}

TParamBlock::TParamBlock(const TParams& params) {
    const size_t count = size_t(params.Count());
    if (count > kMaxQueryParams) DatabaseError(msg::TooManyParams);
    // Every type and size is known before the block is written.
    std::vector<uint8_t> types(count);
    std::vector<size_t> sizes(count);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const TParam& p = params.Items(int(i));
        types[i] = GetParamFieldType(p);
        if (types[i] == 0) DatabaseError(msg::NoParamValue, p.Name);
        sizes[i] = GetParamFieldSize(p);
        if (sizes[i] > kMaxParamValueSize) DatabaseError(msg::ParamValueTooLong, p.Name);
        total += sizes[i] + 1;
    }
    if (total > kMaxParamBlockSize) DatabaseError(msg::ParamsTooLong);

    block_.Descriptors.resize(count);
    // A zero flag means NULL, so the loop below can leave a parameter early and it reads as NULL.
    block_.Values.assign(total, 0);
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        const TParam& p = params.Items(int(i));
        FieldDescriptor& d = block_.Descriptors[i];
        d.SetFieldNumber(uint16_t(i + 1));
        d.SetName(p.Name);
        d.SetDataType(types[i]);
        if (types[i] == kBlobType) d.SetSubType(EngineTypeOf(p.DataType).SubType);
        d.SetPhysicalSize(uint8_t(sizes[i]));
        if (types[i] == kBcdType) d.SetPhysicalDecimals(kBcdDecimals);
        d.SetOffset(uint16_t(offset));
        uint8_t* flag = block_.Values.data() + offset;
        uint8_t* value = flag + 1;
        // Moved on before the early exits below, so a NULL keeps its slot. With sizes 4 and 8 the
        // flags sit at 0 and 5, and the next offset is 14.
        offset += sizes[i] + 1;
        if (p.IsNull()) continue;
        if (types[i] == kBlobType) {
            const std::string text = p.AsString();
            // The bytes go in first, so the table's size is already this entry's 1-based index.
            block_.Blobs.emplace_back(text.begin(), text.end());
            StoreLE<int32_t>(value, int32_t(text.size()));
            StoreLE<int32_t>(value + 4, int32_t(block_.Blobs.size()));
            *flag = 1;
            continue;
        }
        p.GetData(value);
        if (types[i] == kStringType) {
            // Trailing blanks go; the zero moves back, and nothing left is NULL.
            size_t n = strnlen(reinterpret_cast<const char*>(value), sizes[i]);
            while (n > 0 && value[n - 1] == ' ') value[--n] = 0;
            if (n == 0) continue;
        }
        *flag = 1;
    }
}

}  // namespace ostrim
