/* VM operators, indexing and iteration: the value operations behind the unary, binary, index.get,
 * index.set, for.test, for.increment and iter.init instructions, and the FOR EACH snapshot iterator.
 *
 * Ownership: operands are borrowed; no operation releases them or keeps a reference, except that
 * index_set_value stores new references to its index and value and iterator_initialize takes
 * references for its snapshot. A successful YLVmCompletion hands its value to the caller; a failed one
 * holds a new ERROR value located at the given location with the engine's call stack. Operator texts
 * are decoded once (yl_vm_*_operator_decode) and the decoded forms are what the dispatch loop runs. */
#ifndef QARVI_VM_OPERATORS_H
#define QARVI_VM_OPERATORS_H

#include <stdbool.h>
#include <stdint.h>

#include "runtime/source_location.h"
#include "runtime/value.h"
#include "vm/engine_services.h"

extern "C" {

struct YLVmEngineCore;

/* Decoded unary operators; UNSUPPORTED covers every other text. */
typedef uint32_t YLVmUnaryOperator;
enum {
  YL_VM_UNARY_UNSUPPORTED = 0,
  YL_VM_UNARY_NOT = 1, /* "NOT" or ".NOT.", any ASCII case */
  YL_VM_UNARY_PLUS = 2,
  YL_VM_UNARY_MINUS = 3
};

/* Decoded binary operators (exact texts); UNSUPPORTED covers every other text, "AND" and "OR" too. */
typedef uint32_t YLVmBinaryOperator;
enum {
  YL_VM_BINARY_UNSUPPORTED = 0,
  YL_VM_BINARY_ADD = 1,           /* "+" */
  YL_VM_BINARY_SUBTRACT = 2,      /* "-" */
  YL_VM_BINARY_MULTIPLY = 3,      /* "*" */
  YL_VM_BINARY_DIVIDE = 4,        /* "/" */
  YL_VM_BINARY_REMAINDER = 5,     /* "%" */
  YL_VM_BINARY_EQUAL = 6,         /* "=", "==" */
  YL_VM_BINARY_NOT_EQUAL = 7,     /* "!=", "<>", "#" */
  YL_VM_BINARY_LESS = 8,          /* "<" */
  YL_VM_BINARY_LESS_EQUAL = 9,    /* "<=" */
  YL_VM_BINARY_GREATER = 10,      /* ">" */
  YL_VM_BINARY_GREATER_EQUAL = 11 /* ">=" */
};

/* The INTEGER cases of a binary operator that cannot fail: +, - and * (false on overflow), % (false for
 * a divisor of 0) and the six comparisons, answered as an INTEGER or a LOGICAL kind; false for every
 * other operator. */
__attribute__((always_inline)) static inline bool yl_vm_integer_binary(YLVmBinaryOperator op, int64_t x,
                                                                       int64_t y, int64_t* answer,
                                                                       YLValueKind* kind) {
  *kind = YL_VALUE_LOGICAL;
  switch (op) {
    case YL_VM_BINARY_ADD:
      *kind = YL_VALUE_INTEGER;
      return !__builtin_add_overflow(x, y, answer);
    case YL_VM_BINARY_SUBTRACT:
      *kind = YL_VALUE_INTEGER;
      return !__builtin_sub_overflow(x, y, answer);
    case YL_VM_BINARY_MULTIPLY:
      *kind = YL_VALUE_INTEGER;
      return !__builtin_mul_overflow(x, y, answer);
    case YL_VM_BINARY_REMAINDER:
      *kind = YL_VALUE_INTEGER;
      *answer = y == -1 ? 0 : y != 0 ? x % y : 0; /* INT64_MIN % -1 has no C answer; it is 0 */
      return y != 0;
    case YL_VM_BINARY_EQUAL:
      *answer = x == y;
      return true;
    case YL_VM_BINARY_NOT_EQUAL:
      *answer = x != y;
      return true;
    case YL_VM_BINARY_LESS:
      *answer = x < y;
      return true;
    case YL_VM_BINARY_LESS_EQUAL:
      *answer = x <= y;
      return true;
    case YL_VM_BINARY_GREATER:
      *answer = x > y;
      return true;
    case YL_VM_BINARY_GREATER_EQUAL:
      *answer = x >= y;
      return true;
    default:
      return false;
  }
}

/* The decoded form of an operator text (NULL counts as ""). Pure; called once per instruction when a
 * module is prepared for running. */
YLVmUnaryOperator yl_vm_unary_operator_decode(const char* text);
YLVmBinaryOperator yl_vm_binary_operator_decode(const char* text);

}  // extern "C"

namespace qarvi::vm {

/* The unary and binary operations. `text` is the operator as written in the instruction (it appears
 * in error messages); `op` must be its decoded form. `core` gives the call stack of errors (NULL: no
 * frames). INTEGER and NUMBER arithmetic, comparisons and LOGICAL results allocate nothing. */
YLVmCompletion evaluate_unary_decoded(const struct YLVmEngineCore* core, YLVmUnaryOperator op,
                                      const char* text, const YLValue* operand, YLSourceLocation location);
YLVmCompletion evaluate_binary_decoded(const struct YLVmEngineCore* core, YLVmBinaryOperator op,
                                       const char* text, const YLValue* left, const YLValue* right,
                                       YLSourceLocation location);

/* The same, decoding `op_text` on every call (for callers that run an operator once). */
YLVmCompletion evaluate_unary_value(const struct YLVmEngineCore* core, const char* op_text,
                                    const YLValue* operand, YLSourceLocation location);
YLVmCompletion evaluate_binary_values(const struct YLVmEngineCore* core, const char* op_text,
                                      const YLValue* left, const YLValue* right, YLSourceLocation location);

/* container[index]: a new reference to the ARRAY element (one-based) or MAP value (NULL when the key
 * is absent). */
YLVmCompletion index_get_value(const struct YLVmEngineCore* core, const YLValue* container,
                               const YLValue* index, YLSourceLocation location);

/* container[index] = value, changing the container's body in place; result NULL. ARRAY positions
 * must exist already. On failure the container is unchanged. */
YLVmCompletion index_set_value(const struct YLVmEngineCore* core, const YLValue* container,
                               const YLValue* index, const YLValue* value, YLSourceLocation location);

/* LOGICAL true while a FOR loop with these counter, end and step values continues. */
YLVmCompletion for_test_value(const struct YLVmEngineCore* core, const YLValue* counter, const YLValue* end,
                              const YLValue* step, YLSourceLocation location);

/* counter + step for the next FOR round; fails with "invalid NUMBER increment in FOR loop" when a NUMBER
 * counter would not change. */
YLVmCompletion for_increment_value(const struct YLVmEngineCore* core, const YLValue* counter,
                                   const YLValue* step, YLSourceLocation location);

/* ---- Without a VM core ---------------------------------------------------------------------------- */

/* The operations above for engines that run without a VM core (the IR executor): the same rules, errors
 * and results, with `stack` as the call stack of errors (NULL: no frames). `op` is the decoded `text`. */
YLVmCompletion evaluate_unary_with_stack(const YLCallStackLink* stack, YLVmUnaryOperator op, const char* text,
                                         const YLValue* operand, YLSourceLocation location);
YLVmCompletion evaluate_binary_with_stack(const YLCallStackLink* stack, YLVmBinaryOperator op,
                                          const char* text, const YLValue* left, const YLValue* right,
                                          YLSourceLocation location);
YLVmCompletion index_get_with_stack(const YLCallStackLink* stack, const YLValue* container,
                                    const YLValue* index, YLSourceLocation location);
YLVmCompletion index_set_with_stack(const YLCallStackLink* stack, const YLValue* container,
                                    const YLValue* index, const YLValue* value, YLSourceLocation location);
YLVmCompletion for_test_with_stack(const YLCallStackLink* stack, const YLValue* counter, const YLValue* end,
                                   const YLValue* step, YLSourceLocation location);
YLVmCompletion for_increment_with_stack(const YLCallStackLink* stack, const YLValue* counter,
                                        const YLValue* step, YLSourceLocation location);

}  // namespace qarvi::vm

/* ---- FOR EACH ------------------------------------------------------------------------------------- */

/* The snapshot iterator of one iterator register; all zero is the cleared, inactive state. The arrays
 * and every value in them belong to the iterator. */
typedef struct YLVmIterator {
  uint8_t active;    /* 1 once iterator_initialize succeeded */
  uint8_t with_keys; /* 1 when the loop asked for key/value pairs */
  uint8_t reserved[6];
  YLValue* keys;   /* count entries when with_keys and count > 0, else NULL */
  YLValue* values; /* count entries when count > 0, else NULL */
  uint64_t count;
  uint64_t position; /* next entry to hand out */
} YLVmIterator;

namespace qarvi::vm {

/* Clears the iterator, then snapshots an ARRAY (keys 1, 2, ...) or MAP (keys in insertion order).
 * False for any other collection (NULL pointer: "no value"), the ERROR value then going to
 * *error_slot when given; the iterator stays cleared. */
bool iterator_initialize(const struct YLVmEngineCore* core, YLVmIterator* iterator, const YLValue* collection,
                         bool with_keys, YLValue* error_slot, YLSourceLocation location);

/* iterator_initialize with `stack` as the call stack of its error (see "Without a VM core"). */
bool iterator_initialize_with_stack(const YLCallStackLink* stack, YLVmIterator* iterator,
                                    const YLValue* collection, bool with_keys, YLValue* error_slot,
                                    YLSourceLocation location);

/* Hands out the next snapshot entry as borrowed pointers (key NULL without keys) and advances; false
 * when the iterator is inactive or exhausted. */
bool iterator_next_item(YLVmIterator* iterator, const YLValue** key, const YLValue** value);

/* Releases every snapshot value, frees the arrays and zeroes the record. NULL is ignored. */
void iterator_clear(YLVmIterator* iterator);

}  // namespace qarvi::vm

static_assert(sizeof(YLVmIterator) == 40, "YLVmIterator layout");

#endif
