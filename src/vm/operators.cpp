/* VM operators, indexing and iteration over borrowed operands. */
#include "vm/operators.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/platform.h"
#include "vm/frame.h"

namespace {

using Completion = YLVmCompletion;

// A null operator text is read as the empty string, so the comparisons in the decoders and the %s
// in the error messages get a valid pointer. The empty string matches no operator and decodes to
// unsupported.
const char* text_or_empty(const char* text) {
  return text != nullptr ? text : "";
}
const char* kind_name(const YLValue* value) {
  return yl_value_kind_name(value->kind);
}

// These three kinds are the only ones that arithmetic, unary plus and FOR bounds accept. A LOGICAL
// is not numeric here, so adding one to an INTEGER is a YLR3004 error.
bool is_numeric(const YLValue* value) {
  return value->kind == YL_VALUE_INTEGER || value->kind == YL_VALUE_NUMBER || value->kind == YL_VALUE_DECIMAL;
}

Completion ok(YLValue value) {
  return yl_vm_completion_normal(value);
}

// The format attribute lets the compiler check the arguments against the format text. The cold and
// noinline attributes keep error building out of the code of the operators that call it.
Completion fail(const YLCallStackLink* stack, const char* code, YLSourceLocation location, const char* format,
                ...) __attribute__((format(printf, 4, 5), cold, noinline));

// Turns a code and a printf-style message into an ERROR value carrying the call stack, wrapped as
// an error completion. Callers return it directly, so whatever they still own must be released
// before or after the call.
Completion fail(const YLCallStackLink* stack, const char* code, YLSourceLocation location, const char* format,
                ...) {
  va_list arguments;
  va_start(arguments, format);
  YLValue error = qarvi::runtime::make_runtime_errorv(stack, code, location, format, arguments);
  va_end(arguments);
  return yl_vm_completion_error(error);
}

/* A NUMBER result: never NaN or infinite, and a zero of either sign is +0.0. */
Completion number_result(const YLCallStackLink* stack, double result, const char* text,
                         YLSourceLocation location) {
  // Two finite operands can still leave the range: 1e308 * 10 gives infinity and ends here as
  // YLR3006.
  if (!std::isfinite(result))
    return fail(stack, "YLR3006", location, "numeric result of operator %s is outside the supported range",
                text);
  // The comparison with 0.0 is also true for -0.0, which is how a negative zero gets replaced, for
  // example the product of 0.0 and -5.0.
  return ok(yl_value_number(result == 0.0 ? 0.0 : result));
}

// Callers must have dealt with DECIMAL first, because every kind other than INTEGER is read
// through the NUMBER member. An INTEGER above 2^53 in magnitude may be rounded by the conversion.
double as_double(const YLValue* value) {
  return value->kind == YL_VALUE_INTEGER ? static_cast<double>(value->as.integer) : value->as.number;
}

// Like as_double, this expects INTEGER or NUMBER only. A divisor of -0.0 counts as zero because it
// compares equal to 0.0.
bool is_zero_divisor(const YLValue* value) {
  return value->kind == YL_VALUE_INTEGER ? value->as.integer == 0 : value->as.number == 0.0;
}

// Reached only when both operands are STRING, since binary_general checks the kinds first.
[[gnu::noinline]] Completion concatenate(const YLCallStackLink* stack, const YLValue* left,
                                         const YLValue* right, YLSourceLocation location) {
  const size_t left_length = yl_value_string_length(left);
  const size_t right_length = yl_value_string_length(right);
  // The limit is tested by subtraction because adding the two lengths first could wrap around to a
  // small number and pass the check.
  if (left_length > SIZE_MAX - right_length)
    return fail(stack, "YLR3006", location, "string concatenation is too large");
  return ok(yl_value_string_concat(left, right));
}

// The default stands for the remainder: arithmetic is called with the four operators listed here
// and the remainder, and with no others.
char decimal_operator_char(YLVmBinaryOperator op) {
  switch (op) {
    case YL_VM_BINARY_ADD:
      return '+';
    case YL_VM_BINARY_SUBTRACT:
      return '-';
    case YL_VM_BINARY_MULTIPLY:
      return '*';
    case YL_VM_BINARY_DIVIDE:
      return '/';
    default:
      return '%';
  }
}

// The DECIMAL library answers true with a result, or false with a message that explains the
// failure. The message is heap memory owned by this function, so each path that has one frees it.
Completion decimal_arithmetic(const YLCallStackLink* stack, YLVmBinaryOperator op, const YLValue* left,
                              const YLValue* right, YLSourceLocation location) {
  YLValue result = yl_value_null();
  char* message = nullptr;
  if (yl_decimal_binary(left, right, decimal_operator_char(op), &result, &message)) {
    std::free(message);
    return ok(result);
  }
  if (message == nullptr) return fail(stack, "YLR3006", location, "invalid DECIMAL arithmetic");
  // The error code depends on the wording of the library's message: one containing "zero" becomes
  // YLR3005, the code for division by zero, and others become YLR3006. Changing those texts can
  // therefore change the code a program receives.
  const char* code = std::strstr(message, "zero") != nullptr ? "YLR3005" : "YLR3006";
  // The message goes through "%s" so that a percent sign in it is not taken as a format. It can be
  // freed only after the error has been built from it.
  Completion failure = fail(stack, code, location, "%s", message);
  std::free(message);
  return failure;
}

// Handles add, subtract, multiply and remainder on two INTEGER values, reporting overflow instead
// of wrapping. Division never arrives here, because arithmetic computes it in floating point.
Completion integer_arithmetic(const YLCallStackLink* stack, YLVmBinaryOperator op, const char* text,
                              int64_t a, int64_t b, YLSourceLocation location) {
  int64_t result = 0;
  bool overflow = false;
  switch (op) {
    case YL_VM_BINARY_ADD:
      overflow = __builtin_add_overflow(a, b, &result);
      break;
    case YL_VM_BINARY_SUBTRACT:
      overflow = __builtin_sub_overflow(a, b, &result);
      break;
    case YL_VM_BINARY_MULTIPLY:
      overflow = __builtin_mul_overflow(a, b, &result);
      break;
    default:
      // Dividing by -1 leaves no remainder, and answering 0 directly avoids INT64_MIN % -1, whose
      // quotient does not fit and which is undefined in C++. Otherwise the remainder takes the
      // sign of the left operand: -7 % 3 is -1.
      result = b == -1 ? 0 : a % b;
      break; /* remainder; the divisor is not zero here */
  }
  if (overflow) return fail(stack, "YLR3006", location, "INTEGER overflow in operator %s", text);
  return ok(yl_value_integer(result));
}

// Sorts numeric operands in a fixed order: DECIMAL first, then the zero divisor check, then pure
// INTEGER work, and floating point for the rest. The later steps rely on the earlier ones, since
// as_double and is_zero_divisor cannot read a DECIMAL.
[[gnu::noinline]] Completion arithmetic(const YLCallStackLink* stack, YLVmBinaryOperator op, const char* text,
                                        const YLValue* left, const YLValue* right,
                                        YLSourceLocation location) {
  if (!is_numeric(left) || !is_numeric(right))
    return fail(stack, "YLR3004", location,
                "operator %s requires numeric operands (or two STRING values for +); received %s and %s",
                text, kind_name(left), kind_name(right));
  const bool left_decimal = left->kind == YL_VALUE_DECIMAL;
  const bool right_decimal = right->kind == YL_VALUE_DECIMAL;
  if (left_decimal || right_decimal) {
    // An INTEGER may join a DECIMAL, but a NUMBER may not, so the program has to choose the
    // conversion itself.
    if (left->kind == YL_VALUE_NUMBER || right->kind == YL_VALUE_NUMBER)
      return fail(stack, "YLR3004", location,
                  "DECIMAL and binary NUMBER values cannot be mixed; convert explicitly");
    return decimal_arithmetic(stack, op, left, right, location);
  }
  // This check comes before the INTEGER branch, where a remainder by zero would be undefined
  // behaviour. It also gives NUMBER division by zero its own error instead of the range error an
  // infinite result would cause.
  if ((op == YL_VM_BINARY_DIVIDE || op == YL_VM_BINARY_REMAINDER) && is_zero_divisor(right))
    return fail(stack, "YLR3005", location, "%s by zero", op == YL_VM_BINARY_DIVIDE ? "division" : "modulo");
  // Division is left out, so two INTEGER operands are divided as doubles and give a NUMBER: 7 / 2
  // is 3.5, and 6 / 3 is also a NUMBER.
  if (left->kind == YL_VALUE_INTEGER && right->kind == YL_VALUE_INTEGER && op != YL_VM_BINARY_DIVIDE)
    return integer_arithmetic(stack, op, text, left->as.integer, right->as.integer, location);
  const double a = as_double(left);
  const double b = as_double(right);
  switch (op) {
    case YL_VM_BINARY_ADD:
      return number_result(stack, a + b, text, location);
    case YL_VM_BINARY_SUBTRACT:
      return number_result(stack, a - b, text, location);
    case YL_VM_BINARY_MULTIPLY:
      return number_result(stack, a * b, text, location);
    case YL_VM_BINARY_DIVIDE:
      return number_result(stack, a / b, text, location);
    default:
      // fmod follows the sign of the left operand, as the INTEGER remainder does: -7.5 and 2 give
      // -1.5.
      return number_result(stack, std::fmod(a, b), text, location);
  }
}

bool mixes_number_and_decimal(const YLValue* left, const YLValue* right) {
  return (left->kind == YL_VALUE_NUMBER && right->kind == YL_VALUE_DECIMAL) ||
         (left->kind == YL_VALUE_DECIMAL && right->kind == YL_VALUE_NUMBER);
}

// Only a NUMBER paired with a DECIMAL is an error here; other pairs of kinds, equal or not, are
// left to yl_value_equal.
[[gnu::noinline]] Completion equality(const YLCallStackLink* stack, bool negate, const YLValue* left,
                                      const YLValue* right, YLSourceLocation location) {
  if (mixes_number_and_decimal(left, right))
    return fail(stack, "YLR3004", location,
                "DECIMAL and binary NUMBER values cannot be compared without explicit conversion");
  // Comparing with negate flips the answer for the not-equal operators: equal values give true,
  // and true != true is false.
  return ok(yl_value_logical(yl_value_equal(left, right) != negate));
}

// Reduces the four ordering operators to the sign of one three-way comparison. When compare_values
// cannot order the two values, order is not used and the error names both kinds.
[[gnu::noinline]] Completion ordering(const YLCallStackLink* stack, YLVmBinaryOperator op, const char* text,
                                      const YLValue* left, const YLValue* right, YLSourceLocation location) {
  int order = 0;
  if (!compare_values(left, right, &order))
    return fail(stack, "YLR3004", location, "operator %s cannot compare %s and %s", text, kind_name(left),
                kind_name(right));
  switch (op) {
    case YL_VM_BINARY_LESS:
      return ok(yl_value_logical(order < 0));
    case YL_VM_BINARY_LESS_EQUAL:
      return ok(yl_value_logical(order <= 0));
    case YL_VM_BINARY_GREATER:
      return ok(yl_value_logical(order > 0));
    // Only greater-or-equal is left at this point, because binary_general sends just the four
    // ordering operators here.
    default:
      return ok(yl_value_logical(order >= 0));
  }
}

Completion unary_minus(const YLCallStackLink* stack, const YLValue* operand, YLSourceLocation location) {
  switch (operand->kind) {
    case YL_VALUE_INTEGER:
      // INT64_MIN has no positive counterpart: its negation would be 9223372036854775808, one more
      // than the largest INTEGER.
      if (operand->as.integer == INT64_MIN)
        return fail(stack, "YLR3006", location, "INTEGER overflow in unary -");
      return ok(yl_value_integer(-operand->as.integer));
    case YL_VALUE_NUMBER: {
      const double x = operand->as.number;
      if (!std::isfinite(x))
        return fail(stack, "YLR3006", location, "numeric result of unary - is outside the supported range");
      // Negating 0.0 would give -0.0, so zero is answered as +0.0, in line with number_result.
      return ok(yl_value_number(x == 0.0 ? 0.0 : -x));
    }
    case YL_VALUE_DECIMAL: {
      YLValue result = yl_value_null();
      if (yl_decimal_negate(operand, &result)) return ok(result);
      break;
    }
    default:
      break;
  }
  return fail(stack, "YLR3004", location, "unary - requires a numeric operand, received %s",
              kind_name(operand));
}

// The index is reported as the program wrote it, counted from one, not as the zero-based position
// used for access. For an empty ARRAY the range reads 1..0.
Completion array_range_error(const YLCallStackLink* stack, int64_t index, size_t count,
                             YLSourceLocation location) {
  return fail(stack, "YLR3013", location, "ARRAY index %ld is outside the valid range 1..%zu",
              static_cast<long>(index), count);
}

// Copies the items up front, so entries added, removed or replaced in the collection during the
// loop do not change what is visited. The iterator must be empty on entry, because its pointers
// are overwritten without being freed and its position is not reset here.
bool snapshot(YLVmIterator* iterator, const YLValue* collection, bool with_keys) {
  const bool is_array = collection->kind == YL_VALUE_ARRAY;
  const size_t count = is_array ? yl_array_count(collection) : yl_map_count(collection);
  iterator->with_keys = with_keys ? 1 : 0;
  iterator->count = count;
  // An empty collection allocates nothing. The pointers stay null and the count 0, so the first
  // iterator_next_item answers false.
  if (count > 0) {
    iterator->values = static_cast<YLValue*>(yl_xcalloc(count, sizeof(YLValue)));
    if (with_keys) iterator->keys = static_cast<YLValue*>(yl_xcalloc(count, sizeof(YLValue)));
  }
  for (size_t i = 0; i < count; ++i) {
    if (is_array) {
      iterator->values[i] = yl_value_copy(*yl_array_at(collection, i));
      // ARRAY keys count from one to match indexing: the item at position 0 gets key 1, so a key
      // from the loop can be used directly as an index.
      if (with_keys) iterator->keys[i] = yl_value_integer(static_cast<int64_t>(i + 1));
    } else {
      const YLMapEntry* entry = yl_map_entry_at(collection, i);
      iterator->values[i] = yl_value_copy(entry->value);
      if (with_keys) iterator->keys[i] = yl_value_copy(entry->key);
    }
  }
  iterator->active = 1;
  return true;
}

/* INTEGER and NUMBER operands whose result cannot fail, answered without touching the error paths;
 * false sends the operation to the general rules (which also produce every error). */
[[gnu::always_inline]] inline bool fast_binary(YLVmBinaryOperator op, const YLValue* left,
                                               const YLValue* right, Completion* out) {
  if (left->kind == YL_VALUE_INTEGER && right->kind == YL_VALUE_INTEGER) {
    int64_t answer = 0;
    YLValueKind kind = YL_VALUE_NULL;
    // The helper answers whether it could handle the operator and these operands, and sets kind to
    // tell an arithmetic result from a comparison. On false, *out is left unset.
    if (!yl_vm_integer_binary(op, left->as.integer, right->as.integer, &answer, &kind)) return false;
    *out = ok(kind == YL_VALUE_INTEGER ? yl_value_integer(answer) : yl_value_logical(answer != 0));
    return true;
  }
  // Both operands must be NUMBER. A mix of INTEGER and NUMBER falls through to the final false and
  // is converted by the general arithmetic.
  if (left->kind == YL_VALUE_NUMBER && right->kind == YL_VALUE_NUMBER) {
    const double a = left->as.number;
    const double b = right->as.number;
    double result = 0.0;
    switch (op) {
      case YL_VM_BINARY_ADD:
        result = a + b;
        break;
      case YL_VM_BINARY_SUBTRACT:
        result = a - b;
        break;
      case YL_VM_BINARY_MULTIPLY:
        result = a * b;
        break;
      case YL_VM_BINARY_LESS:
        *out = ok(yl_value_logical(a < b));
        return true;
      // The negated form differs from a <= b only when an operand is NaN: it then answers true,
      // where a <= b would be false. Greater-or-equal below works the same way.
      case YL_VM_BINARY_LESS_EQUAL:
        *out = ok(yl_value_logical(!(a > b)));
        return true;
      case YL_VM_BINARY_GREATER:
        *out = ok(yl_value_logical(a > b));
        return true;
      case YL_VM_BINARY_GREATER_EQUAL:
        *out = ok(yl_value_logical(!(a < b)));
        return true;
      // Division and remainder need the zero check, and equality has its own rules, so these are
      // left to binary_general.
      default:
        return false;
    }
    // A result out of range is not reported here. Answering false makes the general path repeat
    // the operation and build the YLR3006 error.
    if (!std::isfinite(result)) return false;
    *out = ok(yl_value_number(result == 0.0 ? 0.0 : result));
    return true;
  }
  return false;
}

// The decoded operator alone decides what is done; the text serves only for error messages, so the
// two must belong together.
Completion unary_decoded(const YLCallStackLink* stack, YLVmUnaryOperator op, const char* text,
                         const YLValue* operand, YLSourceLocation location) {
  const char* t = text_or_empty(text);
  switch (op) {
    case YL_VM_UNARY_NOT:
      // There is no conversion to LOGICAL: NOT applied to the INTEGER 0 is an error, not true.
      if (operand->kind == YL_VALUE_LOGICAL) return ok(yl_value_logical(operand->as.logical == 0));
      return fail(stack, "YLR3004", location, "operator %s requires a LOGICAL operand, received %s", t,
                  kind_name(operand));
    case YL_VM_UNARY_PLUS:
      // The operand is borrowed, so plus answers a copy that the caller can own. DECIMAL is
      // accepted as well.
      if (is_numeric(operand)) return ok(yl_value_copy(*operand));
      return fail(stack, "YLR3004", location, "unary + requires a numeric operand, received %s",
                  kind_name(operand));
    case YL_VM_UNARY_MINUS:
      return unary_minus(stack, operand, location);
    default:
      return fail(stack, "YLR3009", location, "unsupported unary operator '%s'", t);
  }
}

/* Every binary case but the fast ones (which it answers the same way). */
Completion binary_general(const YLCallStackLink* stack, YLVmBinaryOperator op, const char* text,
                          const YLValue* left, const YLValue* right, YLSourceLocation location) {
  const char* t = text_or_empty(text);
  switch (op) {
    // Plus joins text only when both sides are STRING. A STRING with an INTEGER goes on to
    // arithmetic, whose YLR3004 message names both kinds.
    case YL_VM_BINARY_ADD:
      if (left->kind == YL_VALUE_STRING && right->kind == YL_VALUE_STRING)
        return concatenate(stack, left, right, location);
      return arithmetic(stack, op, t, left, right, location);
    case YL_VM_BINARY_SUBTRACT:
    case YL_VM_BINARY_MULTIPLY:
    case YL_VM_BINARY_DIVIDE:
    case YL_VM_BINARY_REMAINDER:
      return arithmetic(stack, op, t, left, right, location);
    case YL_VM_BINARY_EQUAL:
    case YL_VM_BINARY_NOT_EQUAL:
      return equality(stack, op == YL_VM_BINARY_NOT_EQUAL, left, right, location);
    case YL_VM_BINARY_LESS:
    case YL_VM_BINARY_LESS_EQUAL:
    case YL_VM_BINARY_GREATER:
    case YL_VM_BINARY_GREATER_EQUAL:
      return ordering(stack, op, t, left, right, location);
    default:
      return fail(stack, "YLR3009", location, "unsupported binary operator '%s'", t);
  }
}

}  // namespace

extern "C" {

// Only the word forms ignore case; the symbols must match exactly. Unknown or null text gives the
// unsupported value, which becomes an error when the operator is evaluated, not here.
YLVmUnaryOperator yl_vm_unary_operator_decode(const char* text) {
  const char* t = text_or_empty(text);
  if (yl_ascii_iequal(t, "NOT") || yl_ascii_iequal(t, ".NOT.")) return YL_VM_UNARY_NOT;
  if (std::strcmp(t, "+") == 0) return YL_VM_UNARY_PLUS;
  if (std::strcmp(t, "-") == 0) return YL_VM_UNARY_MINUS;
  return YL_VM_UNARY_UNSUPPORTED;
}

YLVmBinaryOperator yl_vm_binary_operator_decode(const char* text) {
  struct Row {
    const char* text;
    YLVmBinaryOperator op;
  };
  // Several spellings share one operator: = and == both test equality, while !=, <> and # all test
  // inequality. A new spelling needs only a row here, because evaluation works on the decoded
  // value.
  static constexpr Row kRows[] = {
      {"+", YL_VM_BINARY_ADD},       {"-", YL_VM_BINARY_SUBTRACT},       {"*", YL_VM_BINARY_MULTIPLY},
      {"/", YL_VM_BINARY_DIVIDE},    {"%", YL_VM_BINARY_REMAINDER},      {"=", YL_VM_BINARY_EQUAL},
      {"==", YL_VM_BINARY_EQUAL},    {"!=", YL_VM_BINARY_NOT_EQUAL},     {"<>", YL_VM_BINARY_NOT_EQUAL},
      {"#", YL_VM_BINARY_NOT_EQUAL}, {"<", YL_VM_BINARY_LESS},           {"<=", YL_VM_BINARY_LESS_EQUAL},
      {">", YL_VM_BINARY_GREATER},   {">=", YL_VM_BINARY_GREATER_EQUAL},
  };
  const char* t = text_or_empty(text);
  for (const Row& row : kRows)
    if (std::strcmp(t, row.text) == 0) return row.op;
  return YL_VM_BINARY_UNSUPPORTED;
}

}  // extern "C"

namespace qarvi::vm {

// The functions taking a core differ from their _with_stack counterparts only in getting the call
// stack from the core, so the rules for both live in one place.
YLVmCompletion evaluate_unary_decoded(const YLVmEngineCore* core, YLVmUnaryOperator op, const char* text,
                                      const YLValue* operand, YLSourceLocation location) {
  return unary_decoded(yl_vm_core_stack(core), op, text, operand, location);
}

YLVmCompletion evaluate_binary_decoded(const YLVmEngineCore* core, YLVmBinaryOperator op, const char* text,
                                       const YLValue* left, const YLValue* right, YLSourceLocation location) {
  Completion fast;
  // The completion is filled only when fast_binary answers true. The call stack is fetched after
  // that, so simple INTEGER and NUMBER operations never ask for it.
  if (fast_binary(op, left, right, &fast)) return fast;
  return binary_general(yl_vm_core_stack(core), op, text, left, right, location);
}

YLVmCompletion evaluate_unary_value(const YLVmEngineCore* core, const char* op_text, const YLValue* operand,
                                    YLSourceLocation location) {
  return unary_decoded(yl_vm_core_stack(core), yl_vm_unary_operator_decode(op_text), op_text, operand,
                       location);
}

// Decodes the operator text on each call, walking the table row by row. A caller that evaluates
// the same operator repeatedly can decode once and use evaluate_binary_decoded.
YLVmCompletion evaluate_binary_values(const YLVmEngineCore* core, const char* op_text, const YLValue* left,
                                      const YLValue* right, YLSourceLocation location) {
  return evaluate_binary_decoded(core, yl_vm_binary_operator_decode(op_text), op_text, left, right, location);
}

YLVmCompletion index_get_value(const YLVmEngineCore* core, const YLValue* container, const YLValue* index,
                               YLSourceLocation location) {
  return index_get_with_stack(yl_vm_core_stack(core), container, index, location);
}

YLVmCompletion index_set_value(const YLVmEngineCore* core, const YLValue* container, const YLValue* index,
                               const YLValue* value, YLSourceLocation location) {
  return index_set_with_stack(yl_vm_core_stack(core), container, index, value, location);
}

YLVmCompletion for_test_value(const YLVmEngineCore* core, const YLValue* counter, const YLValue* end,
                              const YLValue* step, YLSourceLocation location) {
  return for_test_with_stack(yl_vm_core_stack(core), counter, end, step, location);
}

YLVmCompletion for_increment_value(const YLVmEngineCore* core, const YLValue* counter, const YLValue* step,
                                   YLSourceLocation location) {
  return for_increment_with_stack(yl_vm_core_stack(core), counter, step, location);
}

bool iterator_initialize(const YLVmEngineCore* core, YLVmIterator* iterator, const YLValue* collection,
                         bool with_keys, YLValue* error_slot, YLSourceLocation location) {
  return iterator_initialize_with_stack(yl_vm_core_stack(core), iterator, collection, with_keys, error_slot,
                                        location);
}

YLVmCompletion evaluate_unary_with_stack(const YLCallStackLink* stack, YLVmUnaryOperator op, const char* text,
                                         const YLValue* operand, YLSourceLocation location) {
  return unary_decoded(stack, op, text, operand, location);
}

YLVmCompletion evaluate_binary_with_stack(const YLCallStackLink* stack, YLVmBinaryOperator op,
                                          const char* text, const YLValue* left, const YLValue* right,
                                          YLSourceLocation location) {
  Completion fast;
  if (fast_binary(op, left, right, &fast)) return fast;
  return binary_general(stack, op, text, left, right, location);
}

// Reads one element and answers a copy, leaving the container unchanged. An ARRAY index outside
// the range is an error, whereas a missing MAP key is not.
YLVmCompletion index_get_with_stack(const YLCallStackLink* stack, const YLValue* container,
                                    const YLValue* index, YLSourceLocation location) {
  if (container->kind == YL_VALUE_ARRAY) {
    // The kind is tested before the integer is read. Rejecting values below 1 here also makes the
    // unsigned conversion and the subtraction of 1 below correct.
    if (index->kind != YL_VALUE_INTEGER || index->as.integer < 1)
      return fail(stack, "YLR3013", location, "ARRAY index must be a one-based INTEGER, received %s",
                  kind_name(index));
    const size_t count = yl_array_count(container);
    const auto position = static_cast<uint64_t>(index->as.integer);
    // With three elements, index 3 passes and reads position 2, while index 4 is a range error.
    if (position > count) return array_range_error(stack, index->as.integer, count, location);
    return ok(yl_value_copy(*yl_array_at(container, position - 1)));
  }
  if (container->kind == YL_VALUE_MAP) {
    const YLValue* found = yl_map_get(container, index);
    // A missing key answers NULL, so this read alone cannot tell it from a key that stores NULL.
    return ok(found != nullptr ? yl_value_copy(*found) : yl_value_null());
  }
  return fail(stack, "YLR3013", location, "indexing requires ARRAY or MAP, received %s",
              kind_name(container));
}

YLVmCompletion index_set_with_stack(const YLCallStackLink* stack, const YLValue* container,
                                    const YLValue* index, const YLValue* value, YLSourceLocation location) {
  // The setters need a target that is not const. Since the local value refers to the same body,
  // the change shows in the caller's container, and it must not be released here because it holds
  // no reference of its own.
  YLValue target = *container; /* the same body; no reference is added */
  if (target.kind == YL_VALUE_ARRAY) {
    if (index->kind != YL_VALUE_INTEGER || index->as.integer < 1)
      return fail(stack, "YLR3013", location, "ARRAY assignment index must be a one-based INTEGER");
    const size_t count = yl_array_count(&target);
    const auto position = static_cast<uint64_t>(index->as.integer);
    // The range is tested first, so no copy of the value is made for a bad index. Assignment
    // cannot extend an ARRAY: with three elements, index 4 fails.
    if (position > count || !yl_array_set(&target, position - 1, yl_value_copy(*value)))
      return array_range_error(stack, index->as.integer, count, location);
    return ok(yl_value_null());
  }
  if (target.kind == YL_VALUE_MAP) {
    if (!yl_map_set(&target, yl_value_copy(*index), yl_value_copy(*value)))
      return fail(stack, "YLR3013", location, "MAP assignment failed");
    return ok(yl_value_null());
  }
  return fail(stack, "YLR3013", location, "indexed assignment requires ARRAY or MAP, received %s",
              kind_name(container));
}

// Answers whether the loop body should run for the current counter. The end value is included, and
// the sign of the step decides which side of it counts as finished.
YLVmCompletion for_test_with_stack(const YLCallStackLink* stack, const YLValue* counter, const YLValue* end,
                                   const YLValue* step, YLSourceLocation location) {
  if (!is_numeric(counter) || !is_numeric(end) || !is_numeric(step))
    return fail(stack, "YLR3004", location, "FOR start, end, and step values must be numeric");
  const bool any_decimal =
      counter->kind == YL_VALUE_DECIMAL || end->kind == YL_VALUE_DECIMAL || step->kind == YL_VALUE_DECIMAL;
  if (any_decimal) {
    // Applies the arithmetic rule to all three values at once, so a DECIMAL counter with a NUMBER
    // step is refused at the test, before any increment.
    if (counter->kind == YL_VALUE_NUMBER || end->kind == YL_VALUE_NUMBER || step->kind == YL_VALUE_NUMBER)
      return fail(stack, "YLR3004", location,
                  "DECIMAL FOR loops cannot mix DECIMAL with binary NUMBER values");
    const YLValue zero = yl_value_integer(0);
    bool compared = false;
    const int step_sign = yl_decimal_compare(step, &zero, &compared);
    // The compared flag is examined before the sign, because the sign means nothing if the
    // comparison failed. A zero step would never move the counter towards the end.
    if (!compared || step_sign == 0) return fail(stack, "YLR3005", location, "FOR STEP cannot be zero");
    const int order = yl_decimal_compare(counter, end, &compared);
    if (!compared) return fail(stack, "YLR3004", location, "invalid DECIMAL values in FOR loop");
    return ok(yl_value_logical(step_sign > 0 ? order <= 0 : order >= 0));
  }
  // The conversion is used only to find the sign of the step; counter and end go to compare_values
  // as they are.
  const double step_value = as_double(step);
  if (step_value == 0.0) return fail(stack, "YLR3005", location, "FOR STEP cannot be zero");
  int order = 0;
  if (!compare_values(counter, end, &order))
    return fail(stack, "YLR3004", location, "incompatible values in FOR loop");
  // With step -2 from 5 to 1, the counters 5, 3 and 1 pass because their order is not negative,
  // and -1 ends the loop.
  return ok(yl_value_logical(step_value > 0.0 ? order <= 0 : order >= 0));
}

// Adds the step by the ordinary rules of plus, so running past the largest INTEGER is the usual
// YLR3006 overflow error.
YLVmCompletion for_increment_with_stack(const YLCallStackLink* stack, const YLValue* counter,
                                        const YLValue* step, YLSourceLocation location) {
  Completion sum;
  if (!fast_binary(YL_VM_BINARY_ADD, counter, step, &sum))
    sum = binary_general(stack, YL_VM_BINARY_ADD, "+", counter, step, location);
  // A step too small for the counter's precision is lost in rounding: 9007199254740992.0 + 1.0
  // gives 9007199254740992.0 again. The loop would then never reach its end, so this is reported
  // as an error.
  if (sum.status == YL_VM_COMPLETION_NORMAL && sum.value.kind == YL_VALUE_NUMBER &&
      counter->kind == YL_VALUE_NUMBER && sum.value.as.number == counter->as.number) {
    yl_value_release(&sum.value);
    return fail(stack, "YLR3006", location, "invalid NUMBER increment in FOR loop");
  }
  return sum;
}

// Prepares an iterator for a new loop, reusing one from an earlier loop if needed. On failure it
// stays empty, and the ERROR value is stored only when the caller gave a slot for it.
bool iterator_initialize_with_stack(const YLCallStackLink* stack, YLVmIterator* iterator,
                                    const YLValue* collection, bool with_keys, YLValue* error_slot,
                                    YLSourceLocation location) {
  // This releases whatever the iterator held, so it must be zero-initialized or already used
  // before, never raw memory. The collection must not point into the iterator's own values, which
  // are gone after this line.
  iterator_clear(iterator);
  if (collection == nullptr || (collection->kind != YL_VALUE_ARRAY && collection->kind != YL_VALUE_MAP)) {
    if (error_slot != nullptr)
      *error_slot =
          make_runtime_error(stack, "YLR3013", location, "FOR EACH requires ARRAY or MAP, received %s",
                             collection != nullptr ? kind_name(collection) : "no value");
    return false;
  }
  return snapshot(iterator, collection, with_keys);
}

// The pointers handed out are borrowed from the iterator and hold until it is cleared or
// initialized again. Once the items run out, further calls keep answering false.
bool iterator_next_item(YLVmIterator* iterator, const YLValue** key, const YLValue** value) {
  if (iterator == nullptr || !iterator->active || iterator->position >= iterator->count) return false;
  const uint64_t i = iterator->position++;
  // When the iterator was prepared without keys, the caller's key pointer is set to null rather
  // than left with its old value.
  if (key != nullptr) *key = iterator->keys != nullptr ? &iterator->keys[i] : nullptr;
  if (value != nullptr) *value = &iterator->values[i];
  return true;
}

// Releases the copies made by snapshot and then the arrays that held them. The iterator ends up
// empty, so clearing it a second time has no effect.
void iterator_clear(YLVmIterator* iterator) {
  if (iterator == nullptr) return;
  for (uint64_t i = 0; i < iterator->count; ++i) {
    // Keys exist only when the loop asked for them, so each array is tested on its own.
    if (iterator->keys != nullptr) yl_value_release(&iterator->keys[i]);
    if (iterator->values != nullptr) yl_value_release(&iterator->values[i]);
  }
  std::free(iterator->keys);
  std::free(iterator->values);
  *iterator = YLVmIterator{};
}

}  // namespace qarvi::vm
