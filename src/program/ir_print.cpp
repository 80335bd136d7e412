/* The IR listing. Each opcode's operand text comes from the printed-form column of the opcode table
 * (program/ir_opcodes.def), interpreted by print_form below. */
#include "program/ir_print.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Writes an IR module as indented text, going from the header line through globals and classes to
// functions, in table order. Module strings that are quoted go through print_escaped, and ids
// inside operand text go through print_reference. This array keeps only the form column of the
// opcode table, one pattern per row; print_instruction picks the row by opcode value and
// print_form expands it from the instruction's fields. No state is kept between calls, so the
// stream receives the text strictly in call order.
constexpr const char* kOpcodeForms[YL_IR_OPCODE_COUNT] = {
#define YL_IR_ROLE(kind, name)
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) form,
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
};

// Writes a quoted string with control characters escaped, so that one string stays on one line of
// the listing. A null pointer ends the loop at once and prints as an empty pair of quotes.
void print_escaped(FILE* out, const char* text) {
  std::fputc('"', out);
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    // Without the unsigned cast, bytes from 128 up could be negative where char is signed and
    // would pass the test for values below 32. With it, UTF-8 sequences go out unchanged.
    auto byte = static_cast<unsigned char>(*p);
    switch (byte) {
      case '\r':
        std::fputs("\\r", out);
        break;
      case '\t':
        std::fputs("\\t", out);
        break;
      case '\n':
        std::fputs("\\n", out);
        break;
      case '"':
        std::fputs("\\\"", out);
        break;
      case '\\':
        std::fputs("\\\\", out);
        break;
      default:
        if (byte < 32) {
          std::fprintf(out, "\\u%04x", byte);
        } else {
          std::fputc(byte, out);
        }
    }
  }
  std::fputc('"', out);
}

// A value ("%"), slot ("$") or block ("bb") reference; "<none>" for an absent one.
void print_reference(FILE* out, const char* prefix, uint32_t id) {
  if (id == YL_IR_NONE) {
    std::fputs("<none>", out);
  } else {
    std::fprintf(out, "%s%" PRIu32, prefix, id);
  }
}

void print_reference_list(FILE* out, const char* prefix, const YLIrInstruction& instruction) {
  for (uint64_t i = 0; i < instruction.operand_count; ++i) {
    if (i > 0) std::fputs(", ", out);
    print_reference(out, prefix, instruction.operands != nullptr ? instruction.operands[i] : YL_IR_NONE);
  }
}

// Any name other than 'A' or 'B' yields field c, so callers first establish that the letter is one
// of the three, by is_field or by a case label.
uint32_t field(const YLIrInstruction& instruction, char name) {
  return name == 'A' ? instruction.a : name == 'B' ? instruction.b : instruction.c;
}

bool is_field(char c) {
  return c == 'A' || c == 'B' || c == 'C';
}

// Interprets a printed-form pattern (the notation is described in ir_opcodes.def).
void print_form(FILE* out, std::string_view form, const YLIrInstruction& instruction) {
  size_t i = 0;
  // The substring is cut short at the end of the pattern, so a token that no longer fits compares
  // unequal and nothing past the end is read.
  auto next_is = [&](std::string_view token) { return form.substr(i, token.size()) == token; };
  // Longer tokens are tried before single letters, because "T2" would otherwise print as the text
  // followed by a literal 2, and the P in "OPS" would be taken for the pairs/values letter. For
  // "%A, %B" with a = 3 and b = 7 the output is "%3, %7".
  while (i < form.size()) {
    char c = form[i];
    // The sigil counts as a reference only when a field letter follows; otherwise it falls through
    // to the default case and is printed as itself.
    if ((c == '%' || c == '$') && i + 1 < form.size() && is_field(form[i + 1])) {
      print_reference(out, c == '%' ? "%" : "$", field(instruction, form[i + 1]));
      i += 2;
    } else if (next_is("bb") && i + 2 < form.size() && is_field(form[i + 2])) {
      print_reference(out, "bb", field(instruction, form[i + 2]));
      i += 3;
    } else if (next_is("SLOTS")) {
      print_reference_list(out, "$", instruction);
      i += 5;
    } else if (next_is("OPS")) {
      print_reference_list(out, "%", instruction);
      i += 3;
    } else if (next_is("T2")) {
      print_escaped(out, instruction.text2);
      i += 2;
    } else {
      switch (c) {
        case 'A':
        case 'B':
        case 'C':
          std::fprintf(out, "%" PRIu32, field(instruction, c));
          break;
        case 'T':
          print_escaped(out, instruction.text);
          break;
        case 'M':
          // Unlike 'T', this text is written without quotes or escapes, and a null prints nothing
          // at all.
          if (instruction.text != nullptr) std::fputs(instruction.text, out);
          break;
        case 'L':
          std::fputs(instruction.logical_value ? "true" : "false", out);
          break;
        case 'I':
          std::fprintf(out, "%" PRId64, instruction.integer_value);
          break;
        case 'N':
          // Seventeen significant digits are enough to recover the same double on reading; 0.1
          // therefore prints as 0.10000000000000001.
          std::fprintf(out, "%.17g", instruction.number_value);
          break;
        case 'P':
          std::fputs(instruction.logical_value ? "pairs" : "values", out);
          break;
        default:
          // Anything unclaimed is literal text. The capitals handled above are expanded wherever
          // they occur, so literal words in a pattern have to avoid them.
          std::fputc(c, out);
      }
      ++i;
    }
  }
}

// Nothing is written between the opcode name and its form, so the pattern itself has to bring the
// separating space, as the fallback text for unknown operands does.
void print_instruction(FILE* out, const YLIrInstruction& instruction) {
  std::fputs("    ", out);
  if (instruction.result != YL_IR_NONE) std::fprintf(out, "%%%" PRIu32 " = ", instruction.result);
  std::fputs(yl_ir_opcode_name(instruction.opcode), out);
  // Modules may be printed unverified, so the opcode is checked against the table size before it
  // is used as an index.
  if (instruction.opcode < YL_IR_OPCODE_COUNT) {
    print_form(out, kOpcodeForms[instruction.opcode], instruction);
  } else {
    std::fputs(" <unknown operands>", out);
  }
  const YLSourceLocation& at = instruction.span.location;
  std::fprintf(out, "    ; %s:%" PRIu32 ":%" PRIu32 "\n", at.path != nullptr ? at.path : "<source>",
               static_cast<uint32_t>(at.line), static_cast<uint32_t>(at.column));
}

const char* or_empty(const char* text) {
  return text != nullptr ? text : "";
}

void print_globals(FILE* out, const YLIrModule& module) {
  // With no globals the whole block is left out, whereas a function prints its slots block even
  // when it is empty.
  if (module.global_count == 0) return;
  std::fputs("\nglobals {\n", out);
  for (uint64_t i = 0; i < module.global_count; ++i) {
    std::fputs("  global ", out);
    print_escaped(out, module.global_names != nullptr ? module.global_names[i] : nullptr);
    std::fprintf(out, " : %s\n", module.global_types != nullptr ? or_empty(module.global_types[i]) : "");
  }
  std::fputs("}\n", out);
}

void print_class(FILE* out, const YLIrClass& klass) {
  std::fprintf(out, "\nclass @%" PRIu32 " %s", klass.id, or_empty(klass.name));
  // Null and empty base names both mean that no extends clause is printed.
  if (klass.base_name != nullptr && klass.base_name[0] != '\0')
    std::fprintf(out, " extends %s", klass.base_name);
  std::fputs(" {\n", out);
  for (uint64_t i = 0; i < klass.property_count; ++i) {
    const YLIrProperty& property = klass.properties[i];
    std::fprintf(out, "  property %s : %s", or_empty(property.name), or_empty(property.type_name));
    // The number after @ is a function id, the same notation print_function uses in its header
    // line, so an initializer or method can be looked up by searching for it.
    if (property.initializer != YL_IR_NONE) std::fprintf(out, " initializer @%" PRIu32, property.initializer);
    std::fputc('\n', out);
  }
  for (uint64_t i = 0; i < klass.method_count; ++i) {
    const YLIrMethod& method = klass.methods[i];
    std::fprintf(out, "  method %s -> @%" PRIu32 "\n", or_empty(method.name), method.function_id);
  }
  std::fputs("}\n", out);
}

void print_function(FILE* out, const YLIrFunction& function) {
  std::fprintf(out, "\n%s @%" PRIu32 " %s -> %s {\n", yl_ir_function_kind_name(function.kind), function.id,
               or_empty(function.qualified_name), or_empty(function.return_type));
  std::fputs("  slots {\n", out);
  for (uint64_t i = 0; i < function.slot_count; ++i) {
    const YLIrSlot& slot = function.slots[i];
    std::fprintf(out, "    $%" PRIu32 " %s : %s [%s]\n", slot.id, or_empty(slot.name),
                 or_empty(slot.type_name), yl_ir_storage_name(slot.storage));
  }
  std::fputs("  }\n", out);
  std::fprintf(out, "  registers %" PRIu32 "\n", function.register_count);
  std::fprintf(out, "  iterators %" PRIu32 "\n", function.iterator_count);
  for (uint64_t i = 0; i < function.block_count; ++i) {
    const YLIrBlock& block = function.blocks[i];
    // The label joins id and name, for example "bb0.entry:", while references to the block print
    // only the "bb0" part.
    std::fprintf(out, "  bb%" PRIu32 ".%s:\n", block.id, block.name != nullptr ? block.name : "block");
    for (uint64_t j = 0; j < block.instruction_count; ++j) print_instruction(out, block.instructions[j]);
  }
  std::fputs("}\n", out);
}

}  // namespace

extern "C" void yl_ir_print(const YLIrModule* module, FILE* stream) {
  FILE* out = stream != nullptr ? stream : stdout;
  if (module == nullptr) {
    std::fputs("<null-ir-module>\n", out);
    return;
  }
  std::fputs("module ", out);
  // A null source name prints as an empty quoted string, so the header line keeps its shape.
  print_escaped(out, module->source_name);
  std::fprintf(out, " ir-version %" PRIu32 " imports %" PRIu64 "\n", module->format_version,
               module->import_count);
  print_globals(out, *module);
  for (uint64_t i = 0; i < module->class_count; ++i) print_class(out, module->classes[i]);
  for (uint64_t i = 0; i < module->function_count; ++i) print_function(out, module->functions[i]);
}
