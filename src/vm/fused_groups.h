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

/* The row of the group named `name`, or nullptr. */
constexpr const FusedGroupRow* fused_group_named(std::string_view name) {
  for (const FusedGroupRow& row : kFusedGroups)
    if (name == row.name) return &row;
  return nullptr;
}

}  // namespace qarvi::vm

#endif
