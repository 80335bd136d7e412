/* The operand roles of the IR opcodes, taken from program/ir_opcodes.def: what each of an
 * instruction's fields a, b and c refers to (a value, a slot, a block, a function, ...) and what its
 * operand list holds. The verifier checks instructions by them, and whatever needs to know which fields
 * are register reads or references to relocate or resolve asks them instead of listing opcodes.
 *
 * Ownership: constant tables; nothing is allocated. C++ only. */
#ifndef QARVI_PROGRAM_IR_ROLES_H
#define QARVI_PROGRAM_IR_ROLES_H

#include <cstdint>

#include "program/ir.h"

namespace qarvi::ir {

/* What a field refers to (the kinds of ir_opcodes.def). */
enum class Role : uint8_t {
  NONE,
  VALUE,
  SLOT,
  OPTIONAL_SLOT,
  BLOCK,
  OPTIONAL_BLOCK,
  FUNCTION,
  CLASS,
  IMPORT,
  ITERATOR,
  DEPTH
};

/* What the operand list holds: nothing, values read and checked, capture slots, or values read by the
 * definition analysis but not checked. */
enum class OperandList : uint8_t { NONE, VALUES, SLOTS, READ };

struct FieldRole {
  Role kind;
  const char* name; /* as verifier messages name the field */
};

struct OpcodeRoles {
  FieldRole a, b, c;
  OperandList operands;
};

inline constexpr OpcodeRoles kOpcodeRoles[YL_IR_OPCODE_COUNT] = {
#define YL_IR_ROLE(kind, name) \
  FieldRole {                  \
    Role::kind, name           \
  }
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) OpcodeRoles{a, b, c, OperandList::ops},
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
};

/* The roles of an opcode past the table: none. */
inline constexpr OpcodeRoles kNoRoles{
    {Role::NONE, ""}, {Role::NONE, ""}, {Role::NONE, ""}, OperandList::NONE};

/* The roles of `opcode` (kNoRoles past the table). */
constexpr const OpcodeRoles& opcode_roles(uint32_t opcode) {
  return opcode < YL_IR_OPCODE_COUNT ? kOpcodeRoles[opcode] : kNoRoles;
}

}  // namespace qarvi::ir

#endif
