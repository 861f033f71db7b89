// Random bytes through the stream reader: every input ends in a tree or a coded engine
// error, and a tree that was read writes back to a stream that reads to the same tree.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine_error.h"
#include "expression_stream.h"

namespace {

using namespace ostrim;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExpressionTree tree;
    size_t read = 0;
    try {
        read = ReadExpressionTree(std::span<const uint8_t>(data, size), tree);
    } catch (const EOSTRIMEngineError& e) {
        if (e.ErrorCode() != OSTRIM_REMOTEUNKNOWN || tree) __builtin_trap();
        return 0;
    }
    if (read > size || (size > 0 && !tree)) __builtin_trap();
    if (!tree) return 0;

    std::vector<uint8_t> first;
    const size_t written = WriteExpressionTree(tree.Get(), first);
    ExpressionTree again;
    if (ReadExpressionTree(first, again) != written || !SameExpression(tree.Get(), again.Get()))
        __builtin_trap();
    std::vector<uint8_t> second;
    WriteExpressionTree(again.Get(), second);
    if (second != first) __builtin_trap();

    std::vector<uint8_t> old;
    try {
        WriteExpressionTreeOld(tree.Get(), old);
    } catch (const EOSTRIMEngineError& e) {
        if (e.ErrorCode() != OSTRIM_INVALIDFILTER) __builtin_trap();
    }
    std::vector<uint8_t> after;
    WriteExpressionTree(tree.Get(), after);
    if (after != first) __builtin_trap();  // the old form leaves the tree alone
    return 0;
}
