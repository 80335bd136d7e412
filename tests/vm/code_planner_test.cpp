// The planner of decoded code on small functions written as qasm: the return rule and the value kinds
// it keeps as they are, direct registers with the releases they give each instruction, the fused
// groups and where they start, and the uses that refuse either plan. Modules are loaded without
// verification, so functions that break the single-use rule on purpose decode as they are.
#include "vm/code_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "program/bytecode_module.h"
#include "vm/fused_groups.h"
#include "vm/support/vm_harness.h"

namespace {

using qarvi::vm::FunctionCode;
using qarvi::vm::FusedBinary;
using qarvi::vm::Op;
using qarvi::vm::ReturnRule;

// The listing name of each IR opcode ("load.slot").
const char* const kOpcodeNames[] = {
#define YL_IR_ROLE(kind, name)
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) name,
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
};

// True when the ops from `at` on, before `end`, are the instructions of a fused group's `pattern`:
// "; " between instructions, " | " between the opcodes one may be, a trailing "+" for one or more.
bool matches_pattern(const std::vector<Op>& ops, size_t at, size_t end, const std::string& pattern) {
  // Tells whether the op at `i` has one of the names in `choices`. A position at `end` fails,
  // which keeps a pattern inside its block, and so does a code beyond the name table. For
  // "load.slot | const.integer" the bar is found at 9, the first nine characters are compared, and
  // the second name starts at 12. The comparison takes the whole name, so a mere prefix does not
  // match.
  const auto is = [&](size_t i, const std::string& choices) {
    if (i >= end || ops[i].code >= std::size(kOpcodeNames)) return false;
    for (size_t from = 0;;) {
      const size_t bar = choices.find(" | ", from);
      if (choices.compare(from, bar == std::string::npos ? std::string::npos : bar - from,
                          kOpcodeNames[ops[i].code]) == 0)
        return true;
      if (bar == std::string::npos) return false;
      from = bar + 3;
    }
  };
  // Cuts the pattern at each "; ". In "load.slot; return", 17 characters long, the first item ends
  // at 9 and the second starts at 11; no further separator is found, so std::min makes the second
  // end at 17, and `from` becomes 19, which ends the loop. An empty pattern yields one empty item,
  // which no named opcode equals.
  for (size_t from = 0; from <= pattern.size();) {
    const size_t semicolon = std::min(pattern.find("; ", from), pattern.size());
    std::string item = pattern.substr(from, semicolon - from);
    // A repeated item needs one op and then takes as many more as match, without ever giving one
    // back. An item after it that accepts the same opcode would therefore find those ops already
    // taken.
    const bool repeated = !item.empty() && item.back() == '+';
    if (repeated) item.pop_back();
    if (!is(at, item)) return false;
    ++at;
    while (repeated && is(at, item)) ++at;
    from = semicolon + 2;
  }
  // Ops left over before `end` do not matter: the pattern describes how the run begins, not the
  // whole block.
  return true;
}

// Function 0 of a module holding it alone, decoded and planned.
class Planned {
 public:
  // The caller passes only function texts, as the module header is added here. The function under
  // test must come first, since functions[0] is the one decoded; further functions, such as a
  // closure it makes, may follow. When assemble returns null, `code_` stays empty, and code() and
  // op() need it filled.
  explicit Planned(const std::string& function)
      : module_(vmtest::assemble("module \"plan.q\" ir-version 1 imports 0\n\n" + function, false)) {
    if (module_ != nullptr)
      code_ = qarvi::vm::decode_function(module_, &yl_bytecode_ir_module(module_)->functions[0]);
  }
  ~Planned() { yl_bytecode_module_free(module_); }
  Planned(const Planned&) = delete;
  Planned& operator=(const Planned&) = delete;

  const FunctionCode& code() const { return *code_; }
  // `index` counts ops from the start of the block, the same numbers groups() prints after the
  // dot. It is not checked against the end of the block.
  const Op& op(uint32_t block, uint32_t index) const { return code_->ops[code_->block_start[block] + index]; }

  // "bbB.I Name" for each op where a fused group starts, in code order (a lone load.slot's own fast
  // code is not a group). Each group must cover what its row of fused_groups.def says it does.
  std::vector<std::string> groups() const {
    std::vector<std::string> found;
    for (uint32_t b = 0; b < code_->block_start.size(); ++b) {
      // Blocks lie one after another in `ops`, so a block ends where the next one starts, and the
      // last ends with the vector.
      const size_t end = b + 1 < code_->block_start.size() ? code_->block_start[b + 1] : code_->ops.size();
      // The scan goes op by op and does not skip what a group covers, so a group planned inside
      // another would be listed too and upset the expected list.
      for (size_t i = code_->block_start[b]; i < end; ++i) {
        const Op& op = code_->ops[i];
        if (op.run == op.code || op.run == qarvi::vm::kLoadSlot) continue;
        const std::string at = "bb" + std::to_string(b) + "." + std::to_string(i - code_->block_start[b]);
        // An op that runs as neither itself, LoadSlot nor a group is listed as "?", so it shows up
        // as a difference in the test rather than being passed over.
        if (!qarvi::vm::is_fused_group(op.run)) {
          found.push_back(at + " ?");
          continue;
        }
        const qarvi::vm::FusedGroupRow& row = qarvi::vm::fused_group(op.run);
        // This is EXPECT because ASSERT returns without a value and cannot stand in a function
        // that returns one. The listing also goes on after a mismatch.
        EXPECT_TRUE(covers(i, end, row.pattern)) << at << " " << row.name << " is not " << row.pattern;
        found.push_back(at + " " + row.name);
      }
    }
    return found;
  }

 private:
  bool covers(size_t at, size_t end, const char* pattern) const {
    return matches_pattern(code_->ops, at, end, pattern);
  }

  // Owned: the destructor frees it, and since copying is deleted no second Planned can free it
  // again.
  YLBytecodeModule* module_;
  std::unique_ptr<FunctionCode> code_;
};

// A function of slots $0 x, $1 y (both ANY) and $2 n (INTEGER) with `registers` values and `blocks`.
std::string with_slots(uint32_t registers, const std::string& blocks) {
  // `blocks` is pasted in as it is, so it must be indented like a listing and end with a newline
  // before the closing brace. `registers` is the declared count and may be larger than what the
  // blocks use. Slots $0 to $2 exist; tests name a higher one when they want a slot outside the
  // table.
  return "function @0 Main -> ANY {\n  slots {\n    $0 x : ANY [local]\n    $1 y : ANY [local]\n"
         "    $2 n : INTEGER [local]\n  }\n  registers " +
         std::to_string(registers) + "\n  iterators 0\n" + blocks + "}\n";
}

// The mask holds 16 bits, so a kind has to be below 16 to survive the cast. Kind 3, for instance,
// gives 8.
constexpr uint16_t bit(YLValueKind kind) {
  return static_cast<uint16_t>(1u << kind);
}

TEST(CodePlanner, ReturnRuleFollowsTheKindAndTheDeclaredType) {
  // One bit for each kind: a count of 4 would give 15, binary 1111. Like bit(), this needs the
  // count to fit in 16 bits.
  constexpr uint16_t kEveryKind = static_cast<uint16_t>((1u << YL_VALUE_KIND_COUNT) - 1);
  // The rows show what decides the rule. A procedure gives kNull even with INTEGER declared, and a
  // function does so for void. An empty type is treated like ANY, and a name such as Point is
  // checked as an object. DATE keeps no kind at all, so its mask is 0.
  struct Case {
    const char* signature;
    ReturnRule rule;
    YLTypeKind type; /* checked against, for kCheck */
    uint16_t kept;
  } cases[] = {
      {"procedure @0 P -> INTEGER", ReturnRule::kNull, YL_TYPE_ANY, bit(YL_VALUE_NULL)},
      {"function @0 F -> \"\"", ReturnRule::kKeep, YL_TYPE_ANY, kEveryKind},
      {"function @0 F -> ANY", ReturnRule::kKeep, YL_TYPE_ANY, kEveryKind},
      {"function @0 F -> void", ReturnRule::kNull, YL_TYPE_ANY, bit(YL_VALUE_NULL)},
      {"function @0 F -> INTEGER", ReturnRule::kCheck, YL_TYPE_INTEGER, bit(YL_VALUE_INTEGER)},
      {"function @0 F -> STRING", ReturnRule::kCheck, YL_TYPE_STRING, bit(YL_VALUE_STRING)},
      {"function @0 F -> DATE", ReturnRule::kCheck, YL_TYPE_DATE, 0},
      {"function @0 F -> Point", ReturnRule::kCheck, YL_TYPE_OBJECT, bit(YL_VALUE_OBJECT)},
  };
  for (const Case& c : cases) {
    // The body is the same in each row, so a difference in the plan can come only from the
    // signature.
    Planned planned(std::string(c.signature) +
                    " {\n  slots {\n  }\n  registers 1\n  iterators 0\n  bb0.entry:\n    %0 = const.null\n"
                    "    return %0\n}\n");
    const FunctionCode& code = planned.code();
    EXPECT_EQ(code.return_rule, c.rule) << c.signature;
    // Under the other rules the row's type carries no expectation, so it is not compared.
    if (c.rule == ReturnRule::kCheck) {
      EXPECT_EQ(code.return_type, c.type) << c.signature;
    }
    EXPECT_EQ(code.kept_result_kinds, c.kept) << c.signature;
  }
}

TEST(CodePlanner, SingleUseRegistersAreDirectWithTheirReleases) {
  // The op indexes below follow the listing: 0 defines %0, 1 stores it, 3 defines %2, which is
  // never read, 4 multiplies %1 by itself, and 7 returns. %1 passes the single-use rule although
  // it is read twice, because both reads belong to one instruction.
  Planned planned(with_slots(5, R"(  bb0.entry:
    %0 = const.string "kept"
    store.slot $0, %0
    %1 = const.integer 2
    %2 = const.integer 3
    %3 = binary "*", %1, %1
    store.slot $1, %3
    %4 = load.slot $0
    return %4
)"));
  const FunctionCode& code = planned.code();
  // The flags are worked out only for direct registers, so the test stops here when the plan was
  // refused.
  ASSERT_TRUE(code.direct_registers);
  EXPECT_EQ(planned.op(0, 0).flags, 0) << "a value read later is kept";
  EXPECT_EQ(planned.op(0, 1).flags, YL_VM_READS_B) << "store.slot releases what it read";
  EXPECT_EQ(planned.op(0, 3).flags, qarvi::vm::kDropResult) << "a value no one reads is dropped";
  EXPECT_EQ(planned.op(0, 4).flags, YL_VM_READS_A | YL_VM_READS_B)
      << "one instruction may read a value twice";
  // return reads its value as operand A, while store.slot reads it as operand B; the flag names
  // the operand position, not the register number.
  EXPECT_EQ(planned.op(0, 7).flags, YL_VM_READS_A);
  // The multiplication and its store make the first group, the load of $0 and the return the
  // second.
  EXPECT_EQ(planned.groups(), (std::vector<std::string>{"bb0.4 FusedBinaryStore", "bb0.6 FusedReturn"}));
}

// The three rows differ in one condition each. Slot $1 lies within the three slots with_slots
// declares, and $7 does not. In the last row %0 is read by both the store and the return, which
// refuses direct registers, and the load then keeps its check although its slot exists.
TEST(CodePlanner, ALoneLoadOfAnExistingSlotRunsWithoutItsCheck) {
  const struct {
    const char* name;
    bool direct;
    uint32_t registers;
    const char* blocks;
    bool unchecked; /* the load.slot at bb0.0 runs as LoadSlot */
  } cases[] = {
      {"a slot of the function", true, 2,
       "  bb0.entry:\n    %0 = load.slot $1\n    store.slot $0, %0\n    %1 = const.null\n    return %1\n",
       true},
      {"a slot past the function's", true, 2,
       "  bb0.entry:\n    %0 = load.slot $7\n    store.slot $0, %0\n    %1 = const.null\n    return %1\n",
       false},
      {"without direct registers", false, 1,
       "  bb0.entry:\n    %0 = load.slot $1\n    store.slot $0, %0\n    return %0\n", false},
  };
  for (const auto& c : cases) {
    Planned planned(with_slots(c.registers, c.blocks));
    EXPECT_EQ(planned.code().direct_registers, c.direct) << c.name;
    const Op& load = planned.op(0, 0);
    // `code` stays the decoded opcode in each row; only `run` tells which form executes.
    EXPECT_EQ(load.code, YL_IR_OP_LOAD_SLOT) << c.name;
    EXPECT_EQ(load.run == qarvi::vm::kLoadSlot, c.unchecked) << c.name;
  }
}

// Each row breaks the rule that a register is defined once and read by one later instruction of
// the same block. The last row also shows the range: with one register declared, only %0 exists,
// and %7 is outside.
TEST(CodePlanner, AnyOtherUseOfARegisterRefusesDirectRegisters) {
  struct Case {
    const char* name;
    uint32_t registers;
    const char* blocks;
  } cases[] = {
      {"read by two instructions", 1,
       "  bb0.entry:\n    %0 = const.integer 1\n    store.slot $0, %0\n"
       "    return %0\n"},
      {"read in another block", 1,
       "  bb0.entry:\n    %0 = const.integer 1\n    jump bb1\n"
       "  bb1.next:\n    return %0\n"},
      {"read before its definition", 1,
       "  bb0.entry:\n    store.slot $0, %0\n    %0 = const.integer 1\n"
       "    return %0\n"},
      {"defined twice", 1,
       "  bb0.entry:\n    %0 = const.integer 1\n    %0 = const.integer 2\n    return %0\n"},
      {"read past the declared count", 1, "  bb0.entry:\n    %0 = const.integer 1\n    return %7\n"},
  };
  for (const Case& c : cases) {
    Planned planned(with_slots(c.registers, c.blocks));
    EXPECT_FALSE(planned.code().direct_registers) << c.name;
    EXPECT_TRUE(planned.groups().empty()) << c.name << ": fused groups need direct registers";
    // The refusal holds for the whole function: no op keeps a flag, not even one whose own
    // registers would have passed.
    for (const Op& op : planned.code().ops) EXPECT_EQ(op.flags, 0) << c.name;
  }
}

// Each row lists all groups of its function, including the plain endings. const.null with return
// is a FusedReturn, and so is load.slot with return, but const.integer with return is not: the
// division row ends that way and expects nothing for it.
TEST(CodePlanner, FusedGroupsStartWhereTheirRunsBegin) {
  struct Case {
    // Some rows hold near misses beside the hits. In the row on STR, op 0 starts a join, while
    // UPPER at 10 and the two-argument STR at 15 start none. The sum at 20 goes back into $0, the
    // slot its left text came from, so just the sum and its store are fused.
    const char* name;
    // Must cover the highest register number: a function that reads %21 declares 22. One too few
    // would refuse direct registers and with them all groups.
    uint32_t registers;
    // Small differences choose the group. Reading "Total" from $0 and writing it back to $0 is one
    // FusedMemberUpdate; writing it to $1 instead gives a FusedMember and a FusedMemberSet, with
    // the addition between them left alone.
    const char* blocks;
    // A group may start later than the first load. Where $9 does not exist, its load stays
    // separate and the group begins at op 1. Where %8 is read by a later store, the call group
    // begins at op 9, after that load.
    std::vector<std::string> groups;
  } cases[] = {
      {"a counting loop: the test branches, the step stores and jumps back",
       8,
       R"(  bb0.entry:
    jump bb1
  bb1.test:
    %0 = load.slot $0
    %1 = load.slot $2
    %2 = binary "<", %0, %1
    %3 = require.logical %2, "WHILE"
    branch %3, bb2, bb3
  bb2.body:
    %4 = load.slot $0
    %5 = const.integer 1
    %6 = binary "+", %4, %5
    store.slot $0, %6
    jump bb1
  bb3.after:
    %7 = const.null
    return %7
)",
       {"bb1.0 FusedBranchLess", "bb2.0 FusedAdd", "bb3.0 FusedReturn"}},
      {"a comparison defining its value, then a difference stored into a typed slot",
       6,
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = const.integer 3
    %2 = binary "=", %0, %1
    %3 = load.slot $0
    %4 = load.slot $1
    %5 = binary "-", %3, %4
    store.slot $2, %5
    return %2
)",
       {"bb0.0 FusedBinary", "bb0.3 FusedSubtract"}},
      {"index, member read, member write and a product stored",
       9,
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = const.integer 1
    %2 = index.get %0, %1
    %3 = load.slot $1
    %4 = member.get %3, "X"
    %5 = load.slot $1
    member.set %5, "Y", %2
    %6 = const.integer 2
    %7 = binary "*", %4, %6
    store.slot $0, %7
    %8 = const.null
    return %8
)",
       {"bb0.0 FusedIndex", "bb0.3 FusedMember", "bb0.5 FusedMemberSet", "bb0.8 FusedBinaryStore",
        "bb0.10 FusedReturn"}},
      {"a text appended to a slot, and two registers multiplied and stored",
       7,
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = const.string "abc"
    %2 = binary "+", %0, %1
    store.slot $0, %2
    %3 = const.integer 6
    %4 = const.integer 7
    %5 = binary "*", %3, %4
    store.slot $1, %5
    %6 = load.slot $1
    return %6
)",
       {"bb0.0 FusedAppend", "bb0.6 FusedBinaryStore", "bb0.8 FusedReturn"}},
      {"a division alone, a remainder defined, then a comparison into another slot",
       8,
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = load.slot $1
    %2 = binary "/", %0, %1
    store.slot $0, %2
    %3 = load.slot $0
    %4 = load.slot $1
    %5 = binary "%", %3, %4
    store.slot $1, %5
    %6 = const.integer 0
    return %6
)",
       {"bb0.4 FusedBinary"}},
      {"texts joined to STR of a slot, but not STR of two arguments, another built-in or an append in place",
       22,
       R"(  bb0.entry:
    %0 = const.string "k"
    %1 = load.slot $2
    %2 = call.builtin "STR"(%1)
    %3 = binary "+", %0, %2
    %4 = load.slot $1
    %5 = load.slot $2
    %6 = call.builtin "STR"(%5)
    %7 = binary "+", %4, %6
    %8 = const.string "w"
    %9 = load.slot $2
    %10 = call.builtin "UPPER"(%9)
    %11 = binary "+", %8, %10
    %12 = const.string "v"
    %13 = load.slot $2
    %14 = const.integer 4
    %15 = call.builtin "STR"(%13, %14)
    %16 = binary "+", %12, %15
    %17 = load.slot $0
    %18 = load.slot $2
    %19 = call.builtin "STR"(%18)
    %20 = binary "+", %17, %19
    store.slot $0, %20
    member.set %3, "A", %7
    member.set %11, "B", %16
    %21 = const.null
    return %21
)",
       {"bb0.0 FusedJoinDigits", "bb0.4 FusedJoinDigits", "bb0.20 FusedBinaryStore", "bb0.24 FusedReturn"}},
      {"no slot group over a slot past the slot table, only the comparison of its register",
       5,
       R"(  bb0.entry:
    %0 = load.slot $9
    %1 = load.slot $1
    %2 = binary "<", %0, %1
    %3 = require.logical %2, "IF"
    branch %3, bb1, bb1
  bb1.after:
    %4 = const.null
    return %4
)",
       {"bb0.1 FusedRegisterBranch", "bb1.0 FusedReturn"}},
      {"a property updated from itself, then a product returned",
       8,
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = member.get %0, "Total"
    %2 = load.slot $1
    %3 = binary "+", %1, %2
    %4 = load.slot $0
    member.set %4, "Total", %3
    %5 = load.slot $1
    %6 = const.integer 2
    %7 = binary "*", %5, %6
    return %7
)",
       {"bb0.0 FusedMemberUpdate", "bb0.6 FusedBinaryReturn"}},
      {"a property written to another receiver, then a product stored before a jump",
       9,
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = member.get %0, "Total"
    %2 = const.integer 1
    %3 = binary "+", %1, %2
    %4 = load.slot $1
    member.set %4, "Total", %3
    %5 = const.integer 6
    %6 = const.integer 7
    %7 = binary "*", %5, %6
    store.slot $1, %7
    jump bb1
  bb1.after:
    %8 = const.null
    return %8
)",
       {"bb0.0 FusedMember", "bb0.4 FusedMemberSet", "bb0.8 FusedBinaryStoreJump", "bb1.0 FusedReturn"}},
      {"a method and a code block called with what their loads just read",
       9,
       R"(  bb0.entry:
    %0 = load.slot $1
    %1 = load.slot $0
    %2 = call.method %1.Add(%0)
    %3 = load.slot $2
    %4 = load.slot $1
    %5 = load.slot $0
    %6 = call.dynamic %5(%4)
    %7 = binary "+", %3, %6
    store.slot $2, %7
    %8 = const.null
    return %8
)",
       {"bb0.0 FusedCallMethod", "bb0.4 FusedCallBlock", "bb0.7 FusedBinaryStore", "bb0.9 FusedReturn"}},
      {"no call group over a register read twice, a constant argument or a load read elsewhere",
       12,
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = load.slot $1
    %2 = call.method %0.Echo(%0)
    %3 = load.slot $0
    %4 = call.method %3.Echo(%3, %3)
    %5 = const.integer 1
    %6 = load.slot $0
    %7 = call.dynamic %6(%5)
    %8 = load.slot $1
    %9 = load.slot $0
    %10 = call.dynamic %9()
    store.slot $2, %8
    %11 = const.null
    return %11
)",
       {"bb0.9 FusedCallBlock", "bb0.12 FusedReturn"}},
      {"a product stored, then comparisons of each other kind that branch",
       20,
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = const.integer 2
    %2 = binary "*", %0, %1
    store.slot $1, %2
    %3 = load.slot $0
    %4 = load.slot $1
    %5 = binary "=", %3, %4
    %6 = require.logical %5, "IF"
    branch %6, bb1, bb2
  bb1.unequal:
    %7 = load.slot $0
    %8 = const.integer 1
    %9 = binary "<>", %7, %8
    %10 = require.logical %9, "IF"
    branch %10, bb2, bb3
  bb2.at.most:
    %11 = load.slot $0
    %12 = load.slot $2
    %13 = binary "<=", %11, %12
    %14 = require.logical %13, "IF"
    branch %14, bb3, bb4
  bb3.greater:
    %15 = load.slot $1
    %16 = const.integer 0
    %17 = binary ">", %15, %16
    %18 = require.logical %17, "IF"
    branch %18, bb4, bb4
  bb4.after:
    %19 = const.null
    return %19
)",
       {"bb0.0 FusedMultiply", "bb0.4 FusedBranchEqual", "bb1.0 FusedBranchNotEqual",
        "bb2.0 FusedBranchLessEqual", "bb3.0 FusedBranchGreater", "bb4.0 FusedReturn"}},
  };
  for (const Case& c : cases) {
    Planned planned(with_slots(c.registers, c.blocks));
    // The whole list is compared in order, so an extra group or a shifted start fails just like a
    // missing one.
    EXPECT_EQ(planned.groups(), c.groups) << c.name;
  }
}

TEST(CodePlanner, ACallGroupNamesTheSlotOfEachRegisterItsCallReads) {
  // The loads stand in the order $2, $0, $1, while the call reads %1, %2, %0. Following the
  // registers gives receiver $0 and arguments $1, $2. A planner that simply copied the load order
  // would give 2, 0, 1 and fail.
  Planned planned(with_slots(5, R"(  bb0.entry:
    %0 = load.slot $2
    %1 = load.slot $0
    %2 = load.slot $1
    %3 = call.method %1.Echo(%2, %0)
    %4 = const.null
    return %4
)"));
  // The group must be there before `imm.call_group` is followed, since the pointer has a meaning
  // only on an op that starts a call group.
  ASSERT_EQ(planned.groups(), (std::vector<std::string>{"bb0.0 FusedCallMethod", "bb0.4 FusedReturn"}));
  const qarvi::vm::CallGroup& group = *planned.op(0, 0).imm.call_group;
  EXPECT_EQ(group.loads, 3u);
  EXPECT_EQ(group.first_slot, 0u) << "the receiver, loaded second";
  // Stops before the indexing below when the count is wrong.
  ASSERT_EQ(group.argument_count, 2u);
  EXPECT_EQ(group.argument_slots[0], 1u);
  EXPECT_EQ(group.argument_slots[1], 2u);
}

// A call group leaves the callee the only holder of what its loads read, so it only reads slots no
// code the callee runs can assign: not a STATIC one, nor one a closure captured.
TEST(CodePlanner, ACallGroupReadsOnlySlotsItsFrameAloneAssigns) {
  // Each refused call reads $0, which alone would be fine, plus one slot that spoils it: the
  // static $1 as receiver at op 1, the static $1 as argument at op 3, and the captured $2 as
  // callee at op 8. The final call, at op 10, reads $0 alone and is the one that gets a group.
  Planned planned(R"(function @0 Main -> ANY {
  slots {
    $0 x : ANY [local]
    $1 s : ANY [static]
    $2 c : ANY [local]
  }
  registers 14
  iterators 0
  bb0.entry:
    %0 = load.slot $0
    %1 = load.slot $1
    %2 = call.method %1.Add(%0)
    %3 = load.slot $1
    %4 = load.slot $0
    %5 = call.method %4.Add(%3)
    %6 = make.closure @1 captures($2)
    %7 = load.slot $0
    %8 = load.slot $2
    %9 = call.dynamic %8(%7)
    %10 = load.slot $0
    %11 = call.dynamic %10()
    %12 = const.null
    return %12
}

closure @1 Main.$closure0 -> ANY {
  slots {
    $0 c : ANY [capture]
  }
  registers 1
  iterators 0
  bb0.entry:
    %0 = const.null
    return %0
}
)");
  EXPECT_EQ(planned.groups(), (std::vector<std::string>{"bb0.10 FusedCallBlock", "bb0.12 FusedReturn"}));
}

TEST(CodePlanner, ABranchLandsPastJumpOnlyBlocks) {
  // bb1 holds nothing but a jump to bb3, so the true side can go straight there. bb2 has real work
  // and stays the target of the false side.
  Planned planned(with_slots(6, R"(  bb0.entry:
    %0 = load.slot $0
    %1 = const.integer 10
    %2 = binary ">=", %0, %1
    %3 = require.logical %2, "IF"
    branch %3, bb1, bb2
  bb1.then:
    jump bb3
  bb2.else:
    %4 = const.null
    return %4
  bb3.after:
    %5 = load.slot $1
    return %5
)"));
  ASSERT_EQ(planned.groups(), (std::vector<std::string>{"bb0.0 FusedBranchGreaterEqual", "bb2.0 FusedReturn",
                                                        "bb3.0 FusedReturn"}));
  const FusedBinary& group = *planned.op(0, 0).imm.fused;
  EXPECT_EQ(group.tail, FusedBinary::kBranch);
  // The five ops are the load, the constant, the comparison, require.logical and the branch. The
  // one jump passed on the true side brings `reach` to 6.
  EXPECT_EQ(group.length, 5u);
  EXPECT_EQ(group.reach, 6u) << "the jump passed on the way counts as a step the group may take";
  EXPECT_EQ(group.on_true, 3u);
  EXPECT_EQ(group.true_jumps, 1);
  // The addresses are compared, not the contents: the group points at the very op in `ops` where
  // execution goes on. That vector must not be reallocated once the groups are planned.
  EXPECT_EQ(group.true_op, &planned.op(3, 0));
  EXPECT_EQ(group.on_false, 2u);
  EXPECT_EQ(group.false_jumps, 0);
  EXPECT_EQ(group.false_op, &planned.op(2, 0));
}

TEST(CodePlanner, AForLoopTestsAndStepsInOneGroupEach) {
  // The test block has three loads, for.test and the branch, five ops in all. Its true side leads
  // to bb2, which only jumps on to bb3, so `reach` is 5 + 1. The step block ends with a jump back
  // to bb1, and as bb1 starts with a load, the target stays bb1.
  Planned planned(with_slots(8, R"(  bb0.entry:
    jump bb1
  bb1.for.condition:
    %0 = load.slot $0
    %1 = load.slot $1
    %2 = load.slot $2
    %3 = for.test %0, %1, %2
    branch %3, bb2, bb4
  bb2.for.body:
    jump bb3
  bb3.for.increment:
    %4 = load.slot $0
    %5 = load.slot $2
    %6 = for.increment %4, %5
    store.slot $0, %6
    jump bb1
  bb4.for.after:
    %7 = const.null
    return %7
)"));
  ASSERT_EQ(planned.groups(),
            (std::vector<std::string>{"bb1.0 FusedForTest", "bb3.0 FusedForStep", "bb4.0 FusedReturn"}));
  const qarvi::vm::FusedFor& test = *planned.op(1, 0).imm.loop;
  EXPECT_EQ(test.reach, 6u) << "the jump-only body passed on the way counts";
  EXPECT_EQ(test.on_true, 3u);
  EXPECT_EQ(test.true_jumps, 1);
  EXPECT_EQ(test.true_op, &planned.op(3, 0));
  EXPECT_EQ(test.on_false, 4u);
  EXPECT_EQ(test.false_op, &planned.op(4, 0));
  const qarvi::vm::FusedFor& step = *planned.op(3, 0).imm.loop;
  // A step has no condition, so its single target is kept in the fields of the true side.
  EXPECT_EQ(step.on_true, 1u);
  EXPECT_EQ(step.true_op, &planned.op(1, 0)) << "the step goes on with the test";
}

// "bbB.I slot/remaining" for each op flagged as an append link, in code order.
std::vector<std::string> append_links(const Planned& planned) {
  // Walks the blocks as Planned::groups does, but looks at the flag instead of `run`, so links are
  // found whether or not their op also starts a group.
  std::vector<std::string> found;
  const FunctionCode& code = planned.code();
  for (uint32_t b = 0; b < code.block_start.size(); ++b) {
    const size_t end = b + 1 < code.block_start.size() ? code.block_start[b + 1] : code.ops.size();
    for (size_t i = code.block_start[b]; i < end; ++i) {
      const Op& op = code.ops[i];
      // `imm.append` is followed only for flagged ops; on others `imm` need not hold an append.
      if ((op.flags & qarvi::vm::kAppendLink) == 0) continue;
      found.push_back("bb" + std::to_string(b) + "." + std::to_string(i - code.block_start[b]) + " $" +
                      std::to_string(op.imm.append->slot) + "/" + std::to_string(op.imm.append->remaining));
    }
  }
  return found;
}

TEST(CodePlanner, AppendsToTheSlotTheirTextCameFromAreLinked) {
  // In the expected texts the number after the slash is the distance to the store. The first row
  // stores at op 6, so the append at op 3 has 3 left and the one at op 5 has 1. The call at op 2
  // does not break the chain, since it reads only $1.
  struct Case {
    const char* name;
    const char* blocks;
    std::vector<std::string> links;
  } cases[] = {
      {"x = x + call(y) + constant: a chain of two",
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = load.slot $1
    %2 = call.builtin "STR"(%1)
    %3 = binary "+", %0, %2
    %4 = const.string ","
    %5 = binary "+", %3, %4
    store.slot $0, %5
    %6 = const.null
    return %6
)",
       {"bb0.3 $0/3", "bb0.5 $0/1"}},
      {"x = x + y + x, x = x + constant + 1, y = x + constant: none",
       R"(  bb0.entry:
    %0 = load.slot $0
    %1 = load.slot $1
    %2 = binary "+", %0, %1
    %3 = load.slot $0
    %4 = binary "+", %2, %3
    store.slot $0, %4
    %5 = load.slot $0
    %6 = const.string "a"
    %7 = binary "+", %5, %6
    %8 = const.integer 1
    %9 = binary "+", %7, %8
    store.slot $0, %9
    %10 = load.slot $0
    %11 = const.string "x"
    %12 = binary "+", %10, %11
    store.slot $1, %12
    %13 = const.null
    return %13
)",
       {}},
  };
  for (const Case& c : cases) {
    // 14 registers fit the longest row, which goes up to %13; the shorter one leaves some unused.
    Planned planned(with_slots(14, c.blocks));
    EXPECT_EQ(append_links(planned), c.links) << c.name;
  }
}

// One function per row of fused_groups.def that plans the group: a new row without its case here fails,
// and so does a planner that stops finding a group or finds it covering other instructions than its row
// says.
TEST(CodePlanner, EveryFusedGroupIsPlannedWhereItsPatternStands) {
  // Builds the common start, a slot and a constant combined into %2. A tail therefore reads %2 and
  // numbers its own values from %3.
  const auto integers = [](const char* op, const std::string& tail) {
    return std::string("  bb0.entry:\n    %0 = load.slot $0\n    %1 = const.integer 3\n    %2 = binary \"") +
           op + "\", %0, %1\n" + tail;
  };
  const std::string stored = "    store.slot $1, %2\n    %3 = const.null\n    return %3\n";
  // Both sides go to the same block, as only the start of the group matters here. The text reads
  // %2 and defines %3 and %4, so the FusedRegisterBranch function, which appends it too, uses %5
  // and %6 for its extra values and still calls its comparison %2.
  const std::string branches =
      "    %3 = require.logical %2, \"IF\"\n    branch %3, bb1, bb1\n  bb1.after:\n    %4 = const.null\n"
      "    return %4\n";
  // Both operands come from member reads, so the addition has registers on each side and no slot
  // load right before it to start from. The group then begins at the addition itself. The text
  // ends with the store, leaving the tail to choose between a return and a jump.
  const std::string two_members =
      "  bb0.entry:\n    %0 = load.slot $0\n    %1 = member.get %0, \"X\"\n    %2 = load.slot $1\n"
      "    %3 = member.get %2, \"Y\"\n    %4 = binary \"+\", %1, %3\n    store.slot $2, %4\n";
  // The key must be spelled exactly like the row's name, as the loop below looks it up by that.
  const std::map<std::string, std::string> planned_in = {
      {"FusedBinary", integers("=", stored)},
      {"FusedAdd", integers("+", stored)},
      {"FusedSubtract", integers("-", stored)},
      {"FusedMultiply", integers("*", stored)},
      {"FusedBranchEqual", integers("=", branches)},
      {"FusedBranchNotEqual", integers("<>", branches)},
      {"FusedBranchLess", integers("<", branches)},
      {"FusedBranchLessEqual", integers("<=", branches)},
      {"FusedBranchGreater", integers(">", branches)},
      {"FusedBranchGreaterEqual", integers(">=", branches)},
      {"FusedBinaryReturn", integers("*", "    return %2\n")},
      {"FusedRegisterBranch",
       "  bb0.entry:\n    %0 = load.slot $0\n    %1 = const.integer 1\n    %5 = binary \"+\", %0, %1\n"
       "    %6 = load.slot $1\n    %2 = binary \"<\", %5, %6\n" +
           branches},
      {"FusedBinaryStore", two_members + "    %5 = const.null\n    return %5\n"},
      {"FusedBinaryStoreJump",
       two_members + "    jump bb1\n  bb1.after:\n    %5 = const.null\n    return %5\n"},
      {"FusedReturn", "  bb0.entry:\n    %0 = load.slot $0\n    return %0\n"},
      {"FusedIndex",
       "  bb0.entry:\n    %0 = load.slot $0\n    %1 = load.slot $2\n    %2 = index.get %0, %1\n    return "
       "%2\n"},
      {"FusedMember", "  bb0.entry:\n    %0 = load.slot $0\n    %1 = member.get %0, \"X\"\n    return %1\n"},
      {"FusedMemberSet",
       "  bb0.entry:\n    %0 = const.integer 1\n    %1 = load.slot $0\n    member.set %1, \"Y\", %0\n"
       "    %2 = const.null\n    return %2\n"},
      {"FusedMemberUpdate",
       "  bb0.entry:\n    %0 = load.slot $0\n    %1 = member.get %0, \"Total\"\n    %2 = const.integer 2\n"
       "    %3 = binary \"-\", %1, %2\n    %4 = load.slot $0\n    member.set %4, \"Total\", %3\n"
       "    %5 = const.null\n    return %5\n"},
      {"FusedAppend",
       "  bb0.entry:\n    %0 = load.slot $0\n    %1 = const.string \"t\"\n    %2 = binary \"+\", %0, %1\n"
       "    store.slot $0, %2\n    %3 = const.null\n    return %3\n"},
      {"FusedJoinDigits",
       "  bb0.entry:\n    %0 = load.slot $0\n    %1 = load.slot $2\n    %2 = call.builtin \"STR\"(%1)\n"
       "    %3 = binary \"+\", %0, %2\n    return %3\n"},
      {"FusedForTest",
       "  bb0.entry:\n    %0 = load.slot $0\n    %1 = load.slot $1\n    %2 = load.slot $2\n"
       "    %3 = for.test %0, %1, %2\n    branch %3, bb1, bb1\n  bb1.after:\n    %4 = const.null\n"
       "    return %4\n"},
      {"FusedForStep",
       "  bb0.entry:\n    %0 = load.slot $2\n    %1 = load.slot $1\n    %2 = for.increment %0, %1\n"
       "    store.slot $2, %2\n    jump bb1\n  bb1.after:\n    %3 = const.null\n    return %3\n"},
      {"FusedCallMethod",
       "  bb0.entry:\n    %0 = load.slot $1\n    %1 = load.slot $0\n    %2 = call.method %1.Add(%0)\n"
       "    return %2\n"},
      {"FusedCallBlock",
       "  bb0.entry:\n    %0 = load.slot $1\n    %1 = load.slot $0\n    %2 = call.dynamic %1(%0)\n    return "
       "%2\n"},
  };
  for (const qarvi::vm::FusedGroupRow& row : qarvi::vm::kFusedGroups) {
    const auto found = planned_in.find(row.name);
    if (found == planned_in.end()) {
      ADD_FAILURE() << row.name << " has no function here that plans it";
      // Goes on with the next row, so that one run reports every row lacking a function.
      continue;
    }
    // Eight registers are enough for each function here; the highest number used is %6.
    Planned planned(with_slots(8, found->second));
    const std::vector<std::string> groups = planned.groups();
    // Other groups may be planned as well, such as the FusedReturn at the end of many functions,
    // so it is enough that one entry has the name. The space in front and the match at the end
    // compare the full name: "bb0.4 FusedBinaryStore" does not count for FusedBinary. Whether the
    // covered ops fit the row's pattern was already checked inside groups().
    EXPECT_TRUE(
        std::any_of(groups.begin(), groups.end(),
                    [&](const std::string& group) { return group.ends_with(std::string(" ") + row.name); }))
        << row.name << " was not planned; the groups are " << testing::PrintToString(groups);
  }
  // The loop goes from rows to functions; this count covers the other direction.
  EXPECT_EQ(planned_in.size(), qarvi::vm::kFusedGroupCount) << "a function here plans a group no row has";
}

}  // namespace
