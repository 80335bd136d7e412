/* The planner of decoded code: decides, once per decoded function, what lets the dispatch loop do less
 * work without changing anything a program can observe.
 *
 * - The return rule: how a normal completion's value meets the declared result type (kept as it is,
 *   replaced by NULL, or checked), and the value kinds it keeps without a check.
 * - Direct registers: when every register is defined by one instruction and read by at most one later
 *   instruction of the same block (what the compiler emits), the counted-use protocol reduces to
 *   "store at the definition, release after the reading instruction". Each op is then marked with the
 *   reads it releases and whether its result is dropped unread. Any other use refuses the plan for the
 *   whole function: a register read twice, read in another block or before its definition, defined
 *   twice, out of range, or an operand list that is missing. A register loaded from a slot is released
 *   as still held by the frame while the slot's cell holds the same body (yl_value_release_held).
 * - A constant result: a function without parameters whose entry block is `const; return` of it.
 * - Append links (direct registers only): each `binary "+"` whose sum, maybe through further appends
 *   of constant or loaded texts, goes straight back into the slot its first text was loaded from (see
 *   AppendLink), so that the loop can grow that text in place.
 * - Fused groups (direct registers only): runs of instructions that one dispatch executes when their
 *   operands fit (see FusedBinary, CallGroup and fused_groups.def); their opcodes are matched against
 *   the group's pattern in the table (fits_pattern), what their registers and slots must be here. The
 *   op starting a group gets the group's code in `run`, every op keeps its own `code` to fall back on.
 *
 * Ownership: each routine works on the FunctionCode it is given (decode_function calls them in this
 * order); nothing is kept. C++ only. */
#ifndef QARVI_VM_CODE_PLANNER_H
#define QARVI_VM_CODE_PLANNER_H

#include "vm/function_code.h"

namespace qarvi::vm {

/* Sets return_rule, return_type and kept_result_kinds from the function's kind and return type. */
void plan_return_rule(FunctionCode* code);

/* Sets direct_registers and, when it holds, each op's release flags (kReleaseReads bits, kDropResult),
 * the slot each register is loaded from (loaded_from) and the append links. */
void plan_direct_registers(FunctionCode* code);

/* Sets returns_constant (the entry op must be set). */
void plan_constant_result(FunctionCode* code);

/* Marks the fused groups of a function with direct registers (their temporaries are then read by the
 * group alone, so skipping them changes nothing the code can see), and the other load.slot ops of a
 * slot the function has, which the fast path then runs without checking the slot. */
void plan_fused_groups(FunctionCode* code);

}  // namespace qarvi::vm

#endif
