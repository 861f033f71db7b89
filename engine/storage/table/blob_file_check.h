// The texts with which verifying and repairing a BLOB file reports its findings. The
// routines themselves are members of TBlobFile (blob_file.h). A finding about one value's
// chain is followed by the physical record number, and in a repair by ", error fixed".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrim::blob_findings {

inline constexpr std::string_view kBlocksNotAligned =
    "BLOB blocks not aligned on even block size boundaries";
inline constexpr std::string_view kBlockCountWrong = "Physical BLOB block count not correct";
inline constexpr std::string_view kFreePointerInvalid = "Invalid free BLOB block pointer in header";
inline constexpr std::string_view kFixedSuffix = ", error fixed";

inline constexpr std::string_view kInvalidOffset =
    "Invalid BLOB offset in BLOB file for physical record # ";
inline constexpr std::string_view kSizeMismatch =
    "BLOB size mismatch in BLOB file for physical record # ";
inline constexpr std::string_view kInvalidBlockSize =
    "Invalid block size in BLOB file for physical record # ";
inline constexpr std::string_view kInvalidPointer =
    "Invalid intra-block pointer in BLOB file for physical record # ";
inline constexpr std::string_view kRecursivePointer =
    "Recursive intra-block pointer in BLOB file for physical record # ";

// A file-level finding as reported: the text, with the suffix in a repair.
std::string FileFindingText(std::string_view finding, bool verifyOnly);
// A chain finding as reported: the text, the record number, the suffix in a repair.
std::string ChainFindingText(std::string_view finding, int32_t recordNumber, bool verifyOnly);

}  // namespace ostrim::blob_findings
