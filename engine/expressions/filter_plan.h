// A checked, prepared tree compiled once into a flat program over typed slots, for a filter
// run over record after record: column values are read where they stand in the record, at
// the fixed places the reader gives, and nothing is allocated, copied or cleared per record.
// The program does what the general evaluator does, in the same order and with the same
// operator code wherever it is not specialised, so answers, NULLs and errors stay the same;
// a tree it does not cover is left to the general evaluator.
//
// Externally synchronised: one plan (one filter evaluator) per thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_locale.h"
#include "evaluator.h"
#include "exp_token.h"
#include "expression_services.h"
#include "operator_eval.h"

namespace ostrim {

class FilterPlan {
  public:
    // Deeper trees (a long flat chain) and bigger programs are left to the general
    // evaluator, which walks chains in a loop; compiling them would recurse too deep.
    static constexpr int kMaxDepth = 200;
    static constexpr size_t kMaxInstructions = 4096;

    // The plan of tree over the reader's records, or null when the tree holds anything the
    // plan does not do (functions, sub-selects, parameters, columns without a fixed place,
    // operand shapes outside its rules). The tree and reader must outlive the plan, and the
    // tree must not change while it lives.
    static std::unique_ptr<FilterPlan> Compile(const TExpToken& tree, ColumnValueReader& reader,
                                               EngineLocale locale);

    ~FilterPlan();
    FilterPlan(const FilterPlan&) = delete;
    FilterPlan& operator=(const FilterPlan&) = delete;

    // The tree's value over record: the bytes, shape and NULL flag the general evaluator's
    // result node would hold. Valid until the next run.
    const TOperandValue& Run(const uint8_t* record);
    // What ExpressionEvaluator::Holds answers.
    bool Holds(const uint8_t* record);
    // The first of count records laid stride bytes apart from records for which Holds is
    // true, count when none: the records asked in turn, as many calls of Holds would ask
    // them, so an error comes from the same record.
    size_t FirstHolding(const uint8_t* records, size_t stride, size_t count);

    size_t InstructionCount() const noexcept;

    // The compiled program; its compiler lives beside it.
    struct Program;

  private:
    explicit FilterPlan(std::unique_ptr<Program> program);
    std::unique_ptr<Program> program_;
};

// A filter's evaluator for one tree: the plan when the tree compiles to one, else the
// reusable general evaluator. The tree and reader must outlive it, unchanged.
class FilterEvaluator {
  public:
    FilterEvaluator(const TExpToken& tree, ColumnValueReader* reader, EngineLocale locale);
    ~FilterEvaluator();
    FilterEvaluator(const FilterEvaluator&) = delete;
    FilterEvaluator& operator=(const FilterEvaluator&) = delete;

    bool Holds(const uint8_t* record) {
        return plan_ ? plan_->Holds(record) : general_.Holds(tree_, record);
    }
    bool Planned() const noexcept { return plan_ != nullptr; }

  private:
    const TExpToken& tree_;
    std::unique_ptr<FilterPlan> plan_;
    ExpressionEvaluator general_;
};

}  // namespace ostrim
