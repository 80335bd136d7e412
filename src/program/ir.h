/* The canonical intermediate representation (IR): the one in-memory form of an executable module,
 * its table of 47 opcodes, and the small accessors and lookups over it.
 *
 * Ownership: a module owns its whole tree. Every text (span file names included) is a separate heap
 * copy owned by the record holding it, every array is owned by its parent, all of it allocated through
 * the toolchain allocators (yl_xmalloc family, so plain free() releases it); yl_ir_module_free releases
 * everything. Lookups return borrowed pointers into the module and never copy. To build records use
 * program/ir_builder.h; decoders that fill tables themselves use yl_ir_table_reserve or exact sizes.
 * The listing (yl_ir_print) is in program/ir_print.h, the verifier in program/ir_verify.h. */
#ifndef QARVI_PROGRAM_IR_H
#define QARVI_PROGRAM_IR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/source_location.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Marks an absent reference in every 32-bit reference field ("none"). */
#define YL_IR_NONE 0xFFFFFFFFu

/* The only IR format. */
#define YL_IR_FORMAT_VERSION 1u

/* Canonical flag bits of the opcodes. */
#define YL_IR_FLAG_TERMINATOR 1u        /* ends a block */
#define YL_IR_FLAG_MAY_FAIL 2u          /* may raise a run-time error */
#define YL_IR_FLAG_DEFINES_RESULT 4u    /* defines `result` */
#define YL_IR_FLAG_TRANSFERS_CONTROL 8u /* leaves the block by a jump, return or unwind */

/* Bit 0 of YLIrFunction.flags; no other bit is valid. */
#define YL_IR_FUNCTION_FLAG_ASYNC 1u

typedef enum YLIrOpcode {
#define YL_IR_ROLE(kind, name)
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) YL_IR_OP_##id,
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
  YL_IR_OPCODE_COUNT /* 47 */
} YLIrOpcode;

typedef enum YLIrFunctionKind {
  YL_IR_FUNCTION_KIND_FUNCTION = 0,
  YL_IR_FUNCTION_KIND_PROCEDURE = 1,
  YL_IR_FUNCTION_KIND_METHOD = 2,
  YL_IR_FUNCTION_KIND_CLOSURE = 3,
  YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER = 4
} YLIrFunctionKind;

typedef enum YLIrStorage {
  YL_IR_STORAGE_PARAMETER = 0,
  YL_IR_STORAGE_LOCAL = 1,
  YL_IR_STORAGE_PRIVATE = 2,
  YL_IR_STORAGE_PUBLIC = 3,
  YL_IR_STORAGE_STATIC = 4,
  YL_IR_STORAGE_CATCH = 5,
  YL_IR_STORAGE_RECEIVER = 6,
  YL_IR_STORAGE_CAPTURE = 7,
  YL_IR_STORAGE_TEMPORARY = 8
} YLIrStorage;

/* One row of YL_IR_OPCODE_INFO. */
typedef struct YLIrOpcodeInfo {
  const char* name;
  uint32_t flags;
} YLIrOpcodeInfo;

/* {name, canonical flag word} of every opcode, indexed by opcode. */
extern const YLIrOpcodeInfo YL_IR_OPCODE_INFO[YL_IR_OPCODE_COUNT];

/* A spanned piece of source text. `location.path` is owned by the record holding the span ("<source>"
 * when the source had none); line and column count from 1; `length` is at least 1. */
typedef struct YLSourceSpan {
  YLSourceLocation location;
  uint64_t length;
} YLSourceSpan;

typedef struct YLIrInstruction {
  uint32_t opcode;       /* YLIrOpcode */
  uint32_t flags;        /* always the opcode's canonical flag word */
  uint32_t result;       /* value defined, or YL_IR_NONE; present exactly with DEFINES_RESULT */
  uint32_t a, b, c;      /* references whose role depends on the opcode, or YL_IR_NONE */
  int64_t integer_value; /* "const.integer" */
  double number_value;   /* "const.number" */
  bool logical_value;    /* "const.logical"; for "iter.init" true means key/value pairs */
  char* text;            /* literal, global, member, method, operator, built-in, class, import or
                            module name, or a context description; NULL for none */
  char* text2;           /* native function name of "call.native"; NULL for none */
  uint32_t* operands;    /* value ids (capture slot ids for "make.closure"), exactly operand_count */
  uint64_t operand_count;
  YLSourceSpan span;
} YLIrInstruction;

typedef struct YLIrBlock {
  uint32_t id; /* equal to its index */
  char* name;  /* label "." id, at most 127 characters */
  YLIrInstruction* instructions;
  uint64_t instruction_count;
  uint64_t instruction_capacity;
} YLIrBlock;

/* A named variable cell of a function. */
typedef struct YLIrSlot {
  uint32_t id;      /* equal to its index */
  uint32_t storage; /* YLIrStorage */
  char* name;       /* unique within the function ignoring ASCII case */
  char* type_name;  /* declared type, "ANY" when none */
  YLSourceSpan span;
} YLIrSlot;

typedef struct YLIrFunction {
  uint32_t id;            /* equal to its index */
  uint32_t kind;          /* YLIrFunctionKind */
  uint32_t flags;         /* YL_IR_FUNCTION_FLAG_ASYNC only */
  uint32_t receiver_slot; /* slot of storage receiver, or YL_IR_NONE */
  char* name;             /* own name, "<function>" when the builder had none */
  char* qualified_name;   /* listing/trace name ("Class.method" for methods and initializers) */
  char* owner_class;      /* class of a method or property initializer, "" otherwise */
  char* return_type;      /* declared result type, "ANY" when none */
  YLSourceSpan span;
  YLIrSlot* slots; /* parameters first, then captures, then the rest */
  uint64_t slot_count;
  uint64_t slot_capacity;
  uint64_t parameter_count;
  uint64_t capture_count;
  YLIrBlock* blocks;
  uint64_t block_count;
  uint64_t block_capacity;
  uint32_t entry_block;    /* YL_IR_NONE until the first block exists */
  uint32_t register_count; /* values are 0 .. register_count - 1 */
  uint32_t iterator_count; /* iterator registers of "iter.init" / "iter.next" */
} YLIrFunction;

typedef struct YLIrProperty {
  char* name;
  char* type_name;
  uint32_t initializer; /* property-initializer function id, or YL_IR_NONE */
  YLSourceSpan span;
} YLIrProperty;

typedef struct YLIrMethod {
  char* name;
  uint32_t function_id; /* function of kind method whose owner_class names the class */
  YLSourceSpan span;
} YLIrMethod;

typedef struct YLIrClass {
  uint32_t id; /* equal to its index */
  char* name;
  char* base_name; /* base class in the same module, "" when none */
  YLSourceSpan span;
  YLIrProperty* properties; /* declaration order */
  uint64_t property_count;
  uint64_t property_capacity;
  YLIrMethod* methods; /* declaration order */
  uint64_t method_count;
  uint64_t method_capacity;
} YLIrClass;

typedef struct YLIrModule {
  uint32_t format_version; /* YL_IR_FORMAT_VERSION */
  char* source_name;
  uint64_t import_count; /* "call.import" / "new.import.object" indexes are below it */
  YLIrFunction* functions;
  uint64_t function_count;
  uint64_t function_capacity;
  YLIrClass* classes;
  uint64_t class_count;
  uint64_t class_capacity;
  char** global_names; /* parallel to global_types: PUBLIC variables of the module */
  char** global_types;
  uint64_t global_count;
  uint64_t global_capacity;
} YLIrModule;

/* The opcode's name; "<invalid-opcode>" above 46. */
const char* yl_ir_opcode_name(uint32_t opcode);

/* The opcode's canonical flag word; 0 above 46. */
uint32_t yl_ir_opcode_flags(uint32_t opcode);

/* "function", "procedure", "method", "closure", "property-initializer"; "<invalid-function-kind>". */
const char* yl_ir_function_kind_name(uint32_t kind);

/* "parameter" .. "temporary" for storage 0 to 8; "<invalid-storage>" otherwise. */
const char* yl_ir_storage_name(uint32_t storage);

/* Frees every text, array and record of the module, then the module. NULL is ignored. */
void yl_ir_module_free(YLIrModule* module);

/* `format_version`; 0 for NULL. */
uint32_t yl_ir_module_format_version(const YLIrModule* module);

/* `source_name`, or "<source>" when the module or its name is NULL. */
const char* yl_ir_module_source_name(const YLIrModule* module);

/* Table sizes; 0 for NULL. */
uint64_t yl_ir_module_function_count(const YLIrModule* module);
uint64_t yl_ir_module_class_count(const YLIrModule* module);

/* The record at index `id`; NULL when the module is NULL or the id is not below the count. */
YLIrFunction* yl_ir_function_by_id(const YLIrModule* module, uint32_t id);
YLIrClass* yl_ir_class_by_id(const YLIrModule* module, uint32_t id);

/* First function in id order of kind function or procedure whose name equals `name` ignoring ASCII
 * case (methods, closures and initializers are never found); NULL for NULL arguments or no match. */
YLIrFunction* yl_ir_find_function(const YLIrModule* module, const char* name);

/* First class in id order whose name equals `name` ignoring ASCII case; NULL otherwise. */
YLIrClass* yl_ir_find_class(const YLIrModule* module, const char* name);

/* Finds `method_name` on the class named `class_name` or along its base chain (ending after class
 * count + 1 classes on a cyclic chain). Stores the declaring class into `out_class` (optional; set to
 * NULL first) and returns the method's function, or NULL. */
YLIrFunction* yl_ir_find_method(const YLIrModule* module, const char* class_name, const char* method_name,
                                YLIrClass** out_class);

/* The growth rule of every IR table: makes room for `needed` elements of `element_size` bytes in the
 * array `*items` of capacity `*capacity`. An empty table gets 8, a full one doubles until `needed`
 * fits; the grown space is zeroed. Ends the process (status 2) with "fatal: IR collection size
 * overflow" when the capacity would pass INT64_MAX, "fatal: IR allocation size overflow" when the byte
 * size does not fit 64 bits, or the allocator's message when memory is exhausted. */
void yl_ir_table_reserve(void** items, uint64_t* capacity, uint64_t needed, size_t element_size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(YL_IR_OPCODE_COUNT == 47, "the IR has 47 opcodes");
static_assert(YL_IR_OP_AWAIT == 46, "opcode numbering");
static_assert(sizeof(YLSourceSpan) == 32, "YLSourceSpan layout");
#endif

#endif
