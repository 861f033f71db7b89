// Random filters over random records of the fake table: wherever a checked, prepared tree
// compiles to a plan, the plan gives what the general evaluator gives, the value, its shape,
// its NULL flag and any error code alike.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine_error.h"
#include "expression_folding.h"
#include "filter_text.h"
#include "flat_test_table.h"

namespace {

using namespace ostrim;
using namespace ostrim::exptest;

const FlatLayout& Layout() {
    static const FlatLayout layout;
    return layout;
}

}  // namespace

// The first byte chooses the locale, the case option and whether booleans are expanded;
// the record's bytes come next, then the filter's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t recordSize = Layout().RecordSize();
    if (size < 1 + recordSize) return 0;
    const uint8_t mode = data[0];
    const std::vector<uint8_t> record(data + 1, data + 1 + recordSize);
    const std::string_view text(reinterpret_cast<const char*>(data + 1 + recordSize),
                                size - 1 - recordSize);
    FlatReader reader(Layout());
    FakeCursor cursor;
    FakeBinder binder(cursor);
    const EngineLocale locale = (mode & 1) ? EngineLocale{1031, 0} : kAnsiStandard;
    ExpressionTree prepared;
    try {
        ExpressionTree tree =
            ParseAndCheckFilter(text, &binder, {OSTRIM_INVALIDFILTER, {}, "t"},
                                {.ExpandBooleans = (mode & 2) == 0, .BooleanRoot = false});
        prepared = PrepareExpression(*tree, &reader, {.CaseInsensitive = (mode & 4) != 0}, locale);
    } catch (const EOSTRIMEngineError&) {
        return 0;
    }
    std::unique_ptr<FilterPlan> plan = FilterPlan::Compile(*prepared, reader, locale);
    if (!plan) return 0;
    // Twice over the record, and once over an all-NULL one in between: a plan keeps nothing
    // of one record for the next.
    const std::vector<uint8_t> nulls(recordSize, 0);
    for (const std::vector<uint8_t>* row : {&record, &nulls, &record}) {
        const EvaluationOutcome general =
            EvaluationOutcome::OfGeneral(*prepared, row->data(), reader, locale);
        if (!(EvaluationOutcome::OfPlan(*plan, row->data()) == general)) __builtin_trap();
    }
    return 0;
}
