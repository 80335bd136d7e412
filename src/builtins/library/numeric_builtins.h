/* What the scalar math and array statistics families share: the one status table and error-record rule
 * of both (their records have the same layout), kind names for messages, and the reading of a DECIMAL as
 * a binary floating-point number. Not a public header: the families' own headers are.
 *
 * Ownership: messages are stored on the process heap in the caller's record; nothing else allocates. */
#ifndef QARVI_BUILTINS_LIBRARY_NUMERIC_BUILTINS_H
#define QARVI_BUILTINS_LIBRARY_NUMERIC_BUILTINS_H

#include <cstdarg>
#include <cstdint>

#include "runtime/value.h"

namespace qarvi_numeric {

// The statuses of both families (QarviMathStatus and QarviStatisticsStatus have these numbers).
enum Status : uint32_t {
  kOk = 0,
  kInvalidArgument = 1,
  kTypeError = 2,
  kDomainError = 3,
  kRangeError = 4,
  kOutOfMemory = 5,
};

// The fields of an error record, borrowed from the family's own record type.
struct ErrorFields {
  uint32_t* status;
  char* code; /* 16 bytes */
  char** message;
};

// Frees the previous message, stores status and code and formats the message. When the message cannot
// be allocated the record says OUT_OF_MEMORY "YLR3016" with no message. Returns the status stored
// (`status` itself when `fields` has no record).
uint32_t store_error(const ErrorFields& fields, uint32_t status, const char* code, const char* format,
                     va_list arguments);

// "OK" ... "OUT_OF_MEMORY"; "UNKNOWN" for other numbers.
const char* status_name(uint32_t status);

// The value's kind name for "received %s" messages; "no value" for NULL.
const char* kind_label(const YLValue* value);

// INTEGER, NUMBER or DECIMAL.
bool is_numeric(const YLValue* value);

// An INTEGER or a finite NUMBER as a long double, which holds every INTEGER and every double exactly, so
// that comparisons between the two kinds are exact. False for other kinds and non-finite NUMBERs.
bool exact_binary(const YLValue& value, long double* out);

// A DECIMAL's text read back as a double / long double: true when the whole text was read without a
// range error (overflow or underflow) into a finite value.
bool decimal_to_binary(const YLValue* decimal, double* out);
bool decimal_to_binary(const YLValue* decimal, long double* out);

}  // namespace qarvi_numeric

#endif
