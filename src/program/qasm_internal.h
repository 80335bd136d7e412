/* Helpers shared by the qasm parser and printer: the tokens of the opcode table's printed forms and
 * the quoting rule of names. */
#ifndef QARVI_PROGRAM_QASM_INTERNAL_H
#define QARVI_PROGRAM_QASM_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "program/ir.h"

namespace qarvi::program {

enum class QasmTokenKind {
  kLiteral,   /* one character as written */
  kValueRef,  /* %X */
  kSlotRef,   /* $X */
  kBlockRef,  /* bbX */
  kNumber,    /* X as a plain unsigned number */
  kValueList, /* OPS */
  kSlotList,  /* SLOTS */
  kText,      /* T, escaped */
  kText2,     /* T2, escaped */
  kRawText,   /* M, unescaped in the listing */
  kLogical,   /* L */
  kInteger,   /* I */
  kDouble,    /* N */
  kPairs,     /* P */
};

struct QasmToken {
  QasmTokenKind kind;
  char field; /* 'A', 'B' or 'C' for references and numbers; the character for literals */
};

/* The printed form of an opcode (below 47) split into tokens, as the listing interprets it. */
const std::vector<QasmToken>& qasm_form_tokens(uint32_t opcode);

/* Fields of an instruction that its printed form shows. */
struct QasmCoverage {
  bool a = false, b = false, c = false, text = false, text2 = false, logical = false, integer = false,
       number = false, operands = false;
};
QasmCoverage qasm_form_coverage(uint32_t opcode);

/* True when `name` can be written without quotes: nonempty, no blank, control byte, 0x7F or one of
 * " ; { } ( ) , [ ], and not ":" or "->". */
bool qasm_is_bare_name(std::string_view name);

/* `text` in double quotes with the listing's escapes. */
std::string qasm_quote(std::string_view text);

/* Storage names by number (the listing's names). */
const char* qasm_storage_name(uint32_t storage);

}  // namespace qarvi::program

#endif
