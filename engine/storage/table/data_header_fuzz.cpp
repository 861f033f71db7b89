// Random bytes as a data file: the header and descriptor readers, the check made on the
// first open and the verification and repair of table repair. Every input ends in a coded
// engine error or a file whose every field lies inside its record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "data_file.h"
#include "data_header.h"
#include "data_header_check.h"
#include "engine_error.h"
#include "field_descriptor.h"
#include "file_handler.h"

namespace {

using namespace ostrim;

constexpr size_t kMaxInput = 64 * 1024;
constexpr std::string_view kName = "Memory/FUZZ.DAT";

volatile size_t sink;

void Touch(std::string_view text) {
    for (char c : text) sink = sink + static_cast<unsigned char>(c);
}

void ReadDescriptor(const FieldDescriptor& d) {
    Touch(d.Name());
    Touch(d.Description());
    Touch(d.MinValue());
    Touch(d.MaxValue());
    Touch(d.DefaultValue());
    Touch(d.OriginTable());
    Touch(d.OriginDatabase());
    sink = sink + d.Offset() + d.PhysicalSize() + GetFieldKeySize(d);
}

// The readers and checks on the bytes alone.
void CheckBytes(const uint8_t* data, size_t size) {
    uint8_t headerBytes[kDataHeaderSize] = {};
    std::copy_n(data, std::min(size, kDataHeaderSize), headerBytes);
    DataHeader header = DataHeader::FromBytes(headerBytes);
    Touch(header.Description());
    sink = sink + header.PasswordMatches("fuzz") + header.EffectiveBlobBlockSize();
    const size_t available = size > kDataHeaderSize ? (size - kDataHeaderSize) / 768 : 0;
    const size_t count = std::min<size_t>({header.FieldCount(), available, kMaxTableFields});
    std::vector<FieldDescriptor> fields;
    for (size_t i = 0; i < count; ++i)
        fields.push_back(FieldDescriptor::FromBytes(data + kDataHeaderSize + i * 768));
    for (const FieldDescriptor& d : fields) ReadDescriptor(d);
    try {
        std::vector<FieldDescriptor> copy = fields;
        CheckDataHeader(header, copy, int64_t(size), "FUZZ");
    } catch (const EOSTRIMEngineError&) {
    }
    for (const bool verifyOnly : {true, false}) {
        DataHeader h = header;
        std::vector<FieldDescriptor> copy = fields;
        size_t findings = 0;
        const THeaderVerification v =
            VerifyDataHeader(h, copy, int64_t(size), verifyOnly, [&](std::string_view text) {
                Touch(text);
                ++findings;
            });
        // Nothing found is a clean file, and a finding is never reported as clean.
        if (v.Clean != (findings == 0)) __builtin_trap();
        if (v.CutBytes < 0 || v.CutBytes > int64_t(size)) __builtin_trap();
        if (!verifyOnly && h.Version() != kTableFileVersion) __builtin_trap();
    }
}

// The same bytes opened as a table file in the in-memory store.
void CheckFile(const uint8_t* data, size_t size) {
    {
        TFileHandler writer;
        writer.SetInMemory(true);
        writer.SetFileName(kName);
        writer.CreateFile();
        if (size > 0) writer.WriteAt(0, data, int32_t(size));
    }
    TPlainTableFileOwner owner;
    TDataFile file(owner);
    file.SetInMemory(true);
    file.SetFileName(kName);
    try {
        file.Open();
    } catch (const EOSTRIMEngineError&) {
        return;
    }
    // Open lets only a layout through whose fields all lie inside the record.
    for (int p = 1; p <= file.GetFieldCount(); ++p) {
        const FieldDescriptor& d = file.GetFieldDescriptor(p);
        ReadDescriptor(d);
        if (d.TakesRecordSpace() && d.Offset() + 1u + d.PhysicalSize() > file.GetRecordSize())
            __builtin_trap();
    }
    try {
        CheckHeader(file);
    } catch (const EOSTRIMEngineError&) {
    }
    try {
        VerifyHeader(
            file, [](std::string_view text) { Touch(text); }, true);
        const int32_t records = std::min(file.GetRecordCount(), 64);
        for (int32_t n = 1; n <= records; ++n) {
            TRecord* r = nullptr;
            if (!file.GetRecord(nullptr, n, true, TReadDirection::Forward, false, r)) break;
            const uint8_t* bytes = r->GetData();
            for (uint32_t i = 0; i < file.GetRecordSize(); ++i) sink = sink + bytes[i];
            file.ReleaseRecord(r);
        }
        VerifyHeader(
            file, [](std::string_view text) { Touch(text); }, false);
    } catch (const EOSTRIMEngineError&) {
    }
    file.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    CheckBytes(data, size);
    CheckFile(data, size);
    return 0;
}
