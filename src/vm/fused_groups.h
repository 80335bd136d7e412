/* The table of fused groups (fused_groups.def) as data: for each group its code, family, pattern, guard
 * and fallback, so that the fast-path counts, the planner tests and the tools name and check the groups
 * from the one table the codes and the loop's labels come from.
 *
 * Ownership: constant data. C++ only. */
#ifndef QARVI_VM_FUSED_GROUPS_H
#define QARVI_VM_FUSED_GROUPS_H

#include <cstdint>
#include <iterator>
#include <string_view>

#include "vm/function_code.h"

namespace qarvi::vm {

/* The kind of work a fused group does; the handlers of a family stand in vm/dispatch_fused_<family>.inc. */
enum class FusedFamily : uint8_t { kArithmetic, kBranch, kLoop, kAccess, kText, kCall };

struct FusedGroupRow {
  uint8_t code; /* kName */
  FusedFamily family;
  const char* name;     /* "FusedAdd" */
  const char* pattern;  /* the instructions it always covers, in listing form (see fused_groups.def) */
  const char* guard;    /* what must hold for it to run as one dispatch */
  const char* fallback; /* what runs otherwise */
};

inline constexpr FusedGroupRow kFusedGroups[] = {
#define YL_FUSED_GROUP(name, family, pattern, guard, fallback) \
  {k##name, FusedFamily::k##family, #name, pattern, guard, fallback},
#include "vm/fused_groups.def"
#undef YL_FUSED_GROUP
};

inline constexpr unsigned kFusedGroupCount = std::size(kFusedGroups);

/* The groups' codes are the last ones, in the table's order. */
inline constexpr unsigned kFirstFusedGroup = kCodeCount - kFusedGroupCount;
static_assert(kFusedGroups[0].code == kFirstFusedGroup, "the fused groups close the decoded codes");

constexpr bool is_fused_group(unsigned code) {
  return code >= kFirstFusedGroup && code < kCodeCount;
}

/* The row of `code`, which must be a fused group's. */
constexpr const FusedGroupRow& fused_group(unsigned code) {
  return kFusedGroups[code - kFirstFusedGroup];
}

/* A row's pattern as the planner matches it: per instruction, the IR opcodes it may be (one bit each),
 * and whether it stands for one or more in a row. */
constexpr uint32_t kMostPatternInstructions = 6;
static_assert(YL_IR_OPCODE_COUNT <= 64, "an instruction's opcodes fit one mask");

struct FusedPattern {
  uint32_t length = 0;
  uint64_t opcodes[kMostPatternInstructions] = {};
  bool repeated[kMostPatternInstructions] = {};
};

namespace fused_pattern_detail {

inline constexpr std::string_view kOpcodeNames[] = {
#define YL_IR_ROLE(kind, name)
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) name,
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
};

/* The bit of the opcode listed as `name`; a name no opcode has stops the build. */
constexpr uint64_t opcode_bit(std::string_view name) {
  for (unsigned op = 0; op < std::size(kOpcodeNames); ++op)
    if (kOpcodeNames[op] == name) return uint64_t{1} << op;
  throw "a fused group's pattern names an opcode the IR does not have";
}

/* `text` up to the first `separator` (all of it when there is none), and the rest past it in *rest. */
constexpr std::string_view take(std::string_view* rest, std::string_view separator) {
  const size_t at = rest->find(separator);
  const std::string_view part = rest->substr(0, at);
  *rest = at == std::string_view::npos ? std::string_view{} : rest->substr(at + separator.size());
  return part;
}

constexpr FusedPattern compile(std::string_view text) {
  FusedPattern pattern;
  while (!text.empty()) {
    if (pattern.length == kMostPatternInstructions) throw "a fused group's pattern is too long";
    std::string_view item = take(&text, "; ");
    if (item.ends_with('+')) {
      pattern.repeated[pattern.length] = true;
      item.remove_suffix(1);
    }
    while (!item.empty()) pattern.opcodes[pattern.length] |= opcode_bit(take(&item, " | "));
    ++pattern.length;
  }
  return pattern;
}

}  // namespace fused_pattern_detail

inline constexpr FusedPattern kFusedPatterns[] = {
#define YL_FUSED_GROUP(name, family, pattern, guard, fallback) fused_pattern_detail::compile(pattern),
#include "vm/fused_groups.def"
#undef YL_FUSED_GROUP
};

/* The number of ops from `ops` on (`count` of them at most) that the pattern of the group `code` covers,
 * a repeated instruction taking as many as it can (at most `most_repeated`), or 0 when they do not fit
 * it. Only the opcodes are matched: what the registers and slots must be is the planner's to check. */
constexpr size_t fits_pattern(unsigned code, const Op* ops, size_t count,
                              size_t most_repeated = kMostPatternInstructions) {
  const FusedPattern& pattern = kFusedPatterns[code - kFirstFusedGroup];
  const auto is = [&](size_t at, uint32_t k) {
    return at < count && ops[at].code < 64 && (pattern.opcodes[k] >> ops[at].code & 1) != 0;
  };
  size_t at = 0;
  for (uint32_t k = 0; k < pattern.length; ++k) {
    if (!is(at, k)) return 0;
    const size_t first = at++;
    while (pattern.repeated[k] && at - first < most_repeated && is(at, k)) ++at;
  }
  return at;
}

/* The row of the group named `name`, or nullptr. */
constexpr const FusedGroupRow* fused_group_named(std::string_view name) {
  for (const FusedGroupRow& row : kFusedGroups)
    if (name == row.name) return &row;
  return nullptr;
}

}  // namespace qarvi::vm

#endif
