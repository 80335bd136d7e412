/* What every execution engine calls below itself: run-time ERROR values with one call-stack frame per
 * active routine, the PUBLIC and STATIC cell tables, the run-time type of a value and typed stores into
 * variable cells, and the ordering of values. The VM, the IR executor, the tree interpreter and the
 * built-in routines all use these; they depend on nothing above the runtime.
 *
 * Ownership: operands passed by pointer are borrowed. Functions that take a YLValue by value take it
 * over (cell_assign). Every ERROR value, text and table entry returned belongs to the caller (texts are
 * freed with free()). These routines keep no state. Exhaustion of memory ends the process ("fatal: "
 * line). */
#ifndef QARVI_RUNTIME_ENGINE_RUNTIME_H
#define QARVI_RUNTIME_ENGINE_RUNTIME_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "runtime/source_location.h"
#include "runtime/types.h"
#include "runtime/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Call-stack view ------------------------------------------------------------------------------ */

/* What the error builder reads of one engine frame. Every engine embeds one in each of its frames and
 * links it to its caller's; the innermost link stands for the engine state's current frame chain. */
typedef struct YLCallStackLink {
  const char* routine_name;             /* borrowed; NULL prints as "<routine>" */
  YLSourceLocation call_site;           /* where the caller made the call */
  const struct YLCallStackLink* parent; /* the caller's frame, NULL for the outermost */
} YLCallStackLink;

/* ---- PUBLIC and STATIC cell tables ------------------------------------------------------------------ */

/* One entry: owner NULL for PUBLIC, the declaring routine's qualified name for STATIC. */
typedef struct YLPersistentCell {
  char* owner;         /* owned, or NULL */
  char* name;          /* owned, "" when the declaration carried none */
  YLRuntimeCell* cell; /* one reference owned by the table */
} YLPersistentCell;

/* Entries in insertion order; an empty table gets capacity 8 and a full one doubles. */
typedef struct YLPersistentCellTable {
  YLPersistentCell* entries;
  uint64_t count;
  uint64_t capacity;
} YLPersistentCellTable;

/* The entry for (owner, name), both compared ignoring ASCII case, created holding NULL with the
 * declared type when missing (an existing entry keeps its type). Returns a pointer into the table,
 * valid until the table grows; NULL only for a NULL table. */
YLPersistentCell* persistent_get_or_add(YLPersistentCellTable* table, const char* owner, const char* name,
                                        YLTypeKind declared_type);

/* The declared type of a variable from its type name: ANY for NULL, "" and "<error>", OBJECT for a name
 * that is no type (a class), else yl_type_from_name of it. */
YLTypeKind normalized_declared_type(const char* type_name);

/* ---- Run-time errors, typed cells and ordering ------------------------------------------------------ */

/* A new heap text (free()) with the printf-style formatting; a formatting failure gives a copy of
 * "runtime error". */
char* format_message(const char* format, va_list arguments);

/* A new ERROR value with the code, the formatted message, the location and one call-stack frame per
 * link from `stack` outwards (none when `stack` is NULL): the innermost frame at `location`, each
 * caller at the call site of the frame inside it. */
YLValue make_runtime_error(const YLCallStackLink* stack, const char* code, YLSourceLocation location,
                           const char* format, ...) __attribute__((format(printf, 4, 5)));

/* True when the value may be stored in a variable of the declared type. The caller handles <error>,
 * UNKNOWN and ANY (which accept everything) before calling. */
bool runtime_type_assignable(YLTypeKind declared_type, const YLValue* value);

/* Stores `value` (taken over in every case) into the cell after checking the cell's declared type.
 * True on success (the old value released). On failure the value is released, the cell keeps its old
 * value, and *error_out (when given) receives "YLR3003" (no cell) or "YLR3004" (wrong type). */
bool cell_assign(const YLCallStackLink* stack, YLRuntimeCell* cell, YLValue value, const char* variable_name,
                 YLValue* error_out, YLSourceLocation location);

/* True and *order -1, 0 or 1 when the values are comparable (numbers, DECIMAL with INTEGER or DECIMAL,
 * texts of the three text kinds); false, *order untouched, otherwise or for a NULL operand. A NaN
 * orders equal to everything numeric it meets. */
bool compare_values(const YLValue* left, const YLValue* right, int* order);

#ifdef __cplusplus
}

namespace qarvi::runtime {

/* Frees every entry's texts, drops every cell reference, frees the array and zeroes the table. */
void persistent_table_free(YLPersistentCellTable* table);

/* make_runtime_error with the message's arguments in a va_list. */
YLValue make_runtime_errorv(const YLCallStackLink* stack, const char* code, YLSourceLocation location,
                            const char* format, va_list arguments);

/* The static type of a value for the run-time checks (NULL pointer: NULL; ERROR: OBJECT; native
 * resources by their family, ANY when none claims it; kinds above 13: ANY). */
YLTypeKind runtime_static_type(const YLValue* value);

}  // namespace qarvi::runtime

static_assert(sizeof(YLPersistentCell) == 24, "YLPersistentCell layout");
#endif

#endif
