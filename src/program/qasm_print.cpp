/* The qasm printer: the IR listing's layout with the metadata header in front and every field the
 * listing leaves out written as attributes, so yl_qasm_parse rebuilds the same module. */
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "program/bytecode_module.h"
#include "program/qasm.h"
#include "program/qasm_internal.h"

using namespace qarvi::program;

namespace {

// Writes a loaded module as qasm text in one forward pass: metadata header, module line, globals,
// classes, then functions with their slots, blocks and instructions. A field whose value the
// parser would infer, or that holds its default, is mostly left out, and a differing value is
// written as an attribute. For an instruction, the opcode's token list drives the printed form,
// and the opcode's coverage then decides which remaining fields follow in braces. Text goes
// straight to the stream, so the order of the calls is the order of the output.
std::string_view view(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// An empty or null name does not count as bare, so it comes out as a pair of quotes and the token
// keeps its place on the line.
std::string name_token(const char* text) {
  std::string_view name = view(text);
  return qasm_is_bare_name(name) ? std::string(name) : qasm_quote(name);
}

std::string reference(const char* prefix, uint32_t id) {
  return id == YL_IR_NONE ? std::string("<none>") : prefix + std::to_string(id);
}

class Printer {
 public:
  // Dereferences module.ir, so the caller must have checked it for null, as yl_qasm_print does.
  // keep_spans_ only chooses the text of the .spans line; the span comments are written either
  // way.
  Printer(const YLBytecodeModule& module, FILE* out)
      : module_(module),
        ir_(*module.ir),
        out_(out),
        keep_spans_((module.flags & YL_BYTECODE_FLAG_SOURCE_SPANS) != 0) {}

  // Classes come before functions, so the @ids in their method and initializer lines point forward
  // to functions printed later.
  void print() {
    print_metadata();
    // This import count is the IR's own field, separate from the module's import_count that drives
    // the .import lines, so it is written out and not derived from them.
    std::fprintf(out_, "module %s ir-version %u imports %" PRIu64 "\n",
                 qasm_quote(view(ir_.source_name)).c_str(), ir_.format_version, ir_.import_count);
    print_globals();
    for (uint64_t i = 0; i < ir_.class_count; ++i) print_class(ir_.classes[i]);
    for (uint64_t i = 0; i < ir_.function_count; ++i) print_function(ir_.functions[i]);
  }

 private:
  void print_metadata() {
    std::fprintf(out_, ".name %s\n", qasm_quote(view(module_.name)).c_str());
    std::fprintf(out_, ".version %s\n", qasm_quote(view(module_.version)).c_str());
    // Padded to sixteen hex digits, the full width of the 64-bit mask: a mask of 5 prints as
    // 0x0000000000000005.
    std::fprintf(out_, ".capabilities 0x%016" PRIx64 "\n", module_.required_capabilities);
    std::fprintf(out_, ".spans %s\n", keep_spans_ ? "on" : "off");
    for (uint64_t i = 0; i < module_.import_count; ++i) {
      const YLBytecodeImport& record = module_.imports[i];
      std::fprintf(out_, ".import %s %s %s as %s", yl_bytecode_symbol_kind_name(record.kind),
                   qasm_quote(view(record.module_name)).c_str(), qasm_quote(view(record.symbol)).c_str(),
                   qasm_quote(view(record.local_name)).c_str());
      // A null constraint and an empty one read the same through view, and both leave the
      // attribute out.
      if (!view(record.version_constraint).empty()) {
        std::fprintf(out_, " version %s", qasm_quote(view(record.version_constraint)).c_str());
      }
      std::fputs(record.optional ? " optional\n" : "\n", out_);
    }
    // The loop below writes nothing for zero exports, so an empty list is stated with a line of
    // its own.
    if (module_.export_count == 0) std::fputs(".exports none\n", out_);
    for (uint64_t i = 0; i < module_.export_count; ++i) {
      const YLBytecodeExport& record = module_.exports[i];
      std::fprintf(out_, ".export %s %s -> %s\n", yl_bytecode_symbol_kind_name(record.kind),
                   qasm_quote(view(record.symbol)).c_str(), qasm_quote(view(record.target_name)).c_str());
    }
    // Any one of the three parts is enough to print the line. All three are then written, empty
    // ones as empty quotes, so that each keeps its position.
    if (module_.signature_size > 0 || !view(module_.signature_algorithm).empty() ||
        !view(module_.signer_name).empty()) {
      std::fprintf(out_, ".signature %s %s \"", qasm_quote(view(module_.signature_algorithm)).c_str(),
                   qasm_quote(view(module_.signer_name)).c_str());
      // Two digits per byte, with a leading zero where needed, keep the byte borders clear: the
      // bytes 0x0a 0xff print as 0aff.
      for (uint64_t i = 0; i < module_.signature_size; ++i) std::fprintf(out_, "%02x", module_.signature[i]);
      std::fputs("\"\n", out_);
    }
  }

  /* The span comment every record line ends with. */
  void span(const YLSourceSpan& span) {
    std::string_view path = view(span.location.path);
    std::string path_token = qasm_is_bare_name(path) && path.find(':') == std::string_view::npos
                                 ? std::string(path)
                                 : qasm_quote(path);
    std::fprintf(out_, "    ; %s:%" PRIu32 ":%" PRIu32, path_token.c_str(),
                 static_cast<uint32_t>(span.location.line), static_cast<uint32_t>(span.location.column));
    // Offset 0 and length 1 are the values left unwritten. A length of 0 therefore does appear, as
    // does any other length but 1.
    if (span.location.offset != 0) std::fprintf(out_, " offset %" PRIu64, span.location.offset);
    if (span.length != 1) std::fprintf(out_, " length %" PRIu64, span.length);
    // The newline is written here, so callers must not end the line themselves and must write
    // everything else on it first.
    std::fputc('\n', out_);
  }

  void print_globals() {
    if (ir_.global_count == 0) return;
    std::fputs("\nglobals {\n", out_);
    for (uint64_t i = 0; i < ir_.global_count; ++i) {
      // global_names and global_types are parallel arrays read at the same index. The name is
      // quoted in every case, the type only when it needs it.
      std::fprintf(out_, "  global %s : %s\n", qasm_quote(view(ir_.global_names[i])).c_str(),
                   name_token(ir_.global_types[i]).c_str());
    }
    std::fputs("}\n", out_);
  }

  void print_class(const YLIrClass& record) {
    std::fprintf(out_, "\nclass @%" PRIu32 " %s", record.id, name_token(record.name).c_str());
    if (!view(record.base_name).empty())
      std::fprintf(out_, " extends %s", name_token(record.base_name).c_str());
    std::fputs(" {", out_);
    // Also finishes the line that the opening brace is on.
    span(record.span);
    for (uint64_t i = 0; i < record.property_count; ++i) {
      const YLIrProperty& property = record.properties[i];
      std::fprintf(out_, "  property %s : %s", name_token(property.name).c_str(),
                   name_token(property.type_name).c_str());
      // The initializer is the id of a function; YL_IR_NONE means the property has none.
      if (property.initializer != YL_IR_NONE)
        std::fprintf(out_, " initializer @%" PRIu32, property.initializer);
      span(property.span);
    }
    for (uint64_t i = 0; i < record.method_count; ++i) {
      const YLIrMethod& method = record.methods[i];
      std::fprintf(out_, "  method %s -> @%" PRIu32, name_token(method.name).c_str(), method.function_id);
      span(method.span);
    }
    std::fputs("}\n", out_);
  }

  /* Attributes for the function fields whose value differs from what the parser infers. */
  void function_attributes(const YLIrFunction& function) {
    // Only these two kinds have their qualified name split into owner and name. For the others the
    // whole qualified name is the inferred name and the inferred owner is empty.
    bool member = function.kind == YL_IR_FUNCTION_KIND_METHOD ||
                  function.kind == YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER;
    std::string_view qualified = view(function.qualified_name);
    // Splits at the last dot, so a method with the qualified name A.B.run is inferred to have the
    // owner A.B and the name run. Without a dot the owner is inferred as empty.
    size_t dot = member ? qualified.rfind('.') : std::string_view::npos;
    std::string_view inferred_name = dot == std::string_view::npos ? qualified : qualified.substr(dot + 1);
    std::string_view inferred_owner =
        dot == std::string_view::npos ? std::string_view() : qualified.substr(0, dot);
    if (view(function.name) != inferred_name)
      std::fprintf(out_, " name %s", name_token(function.name).c_str());
    if (view(function.owner_class) != inferred_owner) {
      std::fprintf(out_, " owner %s", qasm_quote(view(function.owner_class)).c_str());
    }
    // The word is used only when async is the sole flag. Any other nonzero combination, even one
    // that includes async, is written as one hex number so that no bit is lost.
    if (function.flags == YL_IR_FUNCTION_FLAG_ASYNC) {
      std::fputs(" async", out_);
    } else if (function.flags != 0) {
      std::fprintf(out_, " flags 0x%x", function.flags);
    }
    // The inferred parameter count is the length of the unbroken run of parameter slots at the
    // start; a parameter slot after another kind is not counted.
    uint64_t parameters = 0;
    while (parameters < function.slot_count && function.slots[parameters].storage == YL_IR_STORAGE_PARAMETER)
      ++parameters;
    if (function.parameter_count != parameters)
      std::fprintf(out_, " params %" PRIu64, function.parameter_count);
    // The capture run is counted from the stored parameter_count, not from the inferred one. With
    // parameter_count 2 and a single capture in slot 2, captures_end stops at 3 and the inferred
    // count is 3 - 2 = 1.
    uint64_t captures_end = function.parameter_count;
    while (captures_end < function.slot_count &&
           function.slots[captures_end].storage == YL_IR_STORAGE_CAPTURE) {
      ++captures_end;
    }
    uint64_t captures = captures_end > function.parameter_count ? captures_end - function.parameter_count : 0;
    if (function.capture_count != captures) std::fprintf(out_, " captures %" PRIu64, function.capture_count);
    uint32_t receiver = YL_IR_NONE;
    for (uint64_t i = 0; i < function.slot_count && receiver == YL_IR_NONE; ++i) {
      if (function.slots[i].storage == YL_IR_STORAGE_RECEIVER) receiver = static_cast<uint32_t>(i);
    }
    if (function.receiver_slot != receiver)
      std::fprintf(out_, " receiver %s", reference("$", function.receiver_slot).c_str());
    // Block 0 is the inferred entry, or none when the function has no blocks.
    uint32_t entry = function.block_count > 0 ? 0 : YL_IR_NONE;
    if (function.entry_block != entry)
      std::fprintf(out_, " entry %s", reference("bb", function.entry_block).c_str());
  }

  void print_function(const YLIrFunction& function) {
    std::fprintf(out_, "\n%s @%" PRIu32 " %s -> %s", yl_ir_function_kind_name(function.kind), function.id,
                 name_token(function.qualified_name).c_str(), name_token(function.return_type).c_str());
    function_attributes(function);
    std::fputs(" {", out_);
    span(function.span);
    // The slots section is written even when it is empty, unlike the globals section.
    std::fputs("  slots {\n", out_);
    for (uint64_t i = 0; i < function.slot_count; ++i) {
      const YLIrSlot& slot = function.slots[i];
      std::fprintf(out_, "    $%" PRIu32 " %s : %s [%s]", slot.id, name_token(slot.name).c_str(),
                   name_token(slot.type_name).c_str(), yl_ir_storage_name(slot.storage));
      span(slot.span);
    }
    std::fputs("  }\n", out_);
    std::fprintf(out_, "  registers %" PRIu32 "\n  iterators %" PRIu32 "\n", function.register_count,
                 function.iterator_count);
    for (uint64_t i = 0; i < function.block_count; ++i) {
      const YLIrBlock& block = function.blocks[i];
      std::string_view name = view(block.name);
      // The bareness test comes first because it refuses an empty name, and front must not be
      // called on an empty view.
      bool bare = qasm_is_bare_name(name) && name.front() != '"';
      // The temporary strings live until the end of the whole fprintf call, so the c_str pointers
      // stay valid while it reads them.
      std::fprintf(out_, "  bb%" PRIu32 ".%s:\n", block.id,
                   bare ? std::string(name).c_str() : qasm_quote(name).c_str());
      for (uint64_t j = 0; j < block.instruction_count; ++j) print_instruction(block.instructions[j]);
    }
    std::fputs("}\n", out_);
  }

  // Writes the opcode's printed form token by token. Fields that the form has no token for are
  // left to print_extras, so the two must agree on what the form shows.
  void print_form(const YLIrInstruction& instruction) {
    // Any letter other than A or B selects field c.
    auto field = [&](char name) {
      return name == 'A' ? instruction.a : name == 'B' ? instruction.b : instruction.c;
    };
    // The separator goes before each operand but the first: operands 1 and 2 with prefix "%" give
    // "%1, %2", and an empty list writes nothing.
    auto list = [&](const char* prefix) {
      for (uint64_t i = 0; i < instruction.operand_count; ++i) {
        if (i > 0) std::fputs(", ", out_);
        std::fputs(reference(prefix, instruction.operands[i]).c_str(), out_);
      }
    };
    for (const QasmToken& token : qasm_form_tokens(instruction.opcode)) {
      switch (token.kind) {
        case QasmTokenKind::kLiteral:
          std::fputc(token.field, out_);
          break;
        case QasmTokenKind::kValueRef:
          std::fputs(reference("%", field(token.field)).c_str(), out_);
          break;
        case QasmTokenKind::kSlotRef:
          std::fputs(reference("$", field(token.field)).c_str(), out_);
          break;
        case QasmTokenKind::kBlockRef:
          std::fputs(reference("bb", field(token.field)).c_str(), out_);
          break;
        case QasmTokenKind::kNumber:
          std::fprintf(out_, "%" PRIu32, field(token.field));
          break;
        case QasmTokenKind::kValueList:
          list("%");
          break;
        case QasmTokenKind::kSlotList:
          list("$");
          break;
        case QasmTokenKind::kText:
          std::fputs(qasm_quote(view(instruction.text)).c_str(), out_);
          break;
        case QasmTokenKind::kText2:
          std::fputs(qasm_quote(view(instruction.text2)).c_str(), out_);
          break;
        case QasmTokenKind::kRawText: {
          std::string_view text = view(instruction.text);
          // Raw text is written as it stands only if it can be read back as one bare token; empty
          // text and text with blanks fall back to quotes.
          bool bare = qasm_is_bare_name(text) && text.front() != '"';
          std::fputs(bare ? std::string(text).c_str() : qasm_quote(text).c_str(), out_);
          break;
        }
        case QasmTokenKind::kLogical:
          std::fputs(instruction.logical_value ? "true" : "false", out_);
          break;
        case QasmTokenKind::kInteger:
          std::fprintf(out_, "%" PRId64, instruction.integer_value);
          break;
        case QasmTokenKind::kDouble:
          // Seventeen significant digits are enough to restore any finite IEEE double. Values that
          // still do not come back bit for bit get a number attribute from print_extras.
          std::fprintf(out_, "%.17g", instruction.number_value);
          break;
        case QasmTokenKind::kPairs:
          // This form reuses logical_value to choose between the two words; it has no field of its
          // own.
          std::fputs(instruction.logical_value ? "pairs" : "values", out_);
          break;
      }
    }
  }

  // Compares bits and not values, because a NaN never equals itself and its payload can be lost in
  // decimal text. Negative zero prints as -0 and keeps its sign.
  static bool number_round_trips(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    double parsed = std::strtod(text, nullptr);
    return std::memcmp(&parsed, &value, sizeof value) == 0;
  }

  /* Fields the printed form does not show, written when they differ from their defaults. */
  void print_extras(const YLIrInstruction& instruction) {
    QasmCoverage covered = qasm_form_coverage(instruction.opcode);
    std::string extras;
    auto add = [&](const std::string& entry) { extras += (extras.empty() ? "" : ", ") + entry; };
    // The default of a, b and c is YL_IR_NONE and not 0, so a hidden field that holds 0 is
    // written, for example as a=0.
    auto add_field = [&](const char* key, bool shown, uint32_t value) {
      if (!shown && value != YL_IR_NONE) add(std::string(key) + "=" + std::to_string(value));
    };
    add_field("a", covered.a, instruction.a);
    add_field("b", covered.b, instruction.b);
    add_field("c", covered.c, instruction.c);
    if (!covered.integer && instruction.integer_value != 0)
      add("integer=" + std::to_string(instruction.integer_value));
    // The bit pattern is tested because -0.0 equals 0.0 as a value. With its sign bit set it is
    // not taken for the default and prints as number=0x8000000000000000.
    uint64_t bits;
    std::memcpy(&bits, &instruction.number_value, sizeof bits);
    // A number that the form shows but decimal text cannot restore appears twice on the line: in
    // decimal in the form, and here as exact bits.
    if ((!covered.number && bits != 0) || (covered.number && !number_round_trips(instruction.number_value))) {
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%016" PRIx64, bits);
      add(std::string("number=") + hex);
    }
    if (!covered.logical && instruction.logical_value) add("logical=true");
    if (!covered.text && !view(instruction.text).empty()) add("text=" + qasm_quote(view(instruction.text)));
    if (!covered.text2 && !view(instruction.text2).empty())
      add("text2=" + qasm_quote(view(instruction.text2)));
    if (!covered.operands && instruction.operand_count > 0) {
      std::string operands;
      for (uint64_t i = 0; i < instruction.operand_count; ++i) {
        operands += (i > 0 ? ", " : "") + reference("", instruction.operands[i]);
      }
      add("operands=[" + operands + "]");
    }
    // The braces are left out when there is nothing to add. The text passes through %s, so a
    // percent sign in it is not read as a format.
    if (!extras.empty()) std::fprintf(out_, " {%s}", extras.c_str());
  }

  // The order is fixed: result, opcode name, form, extras, span. No blank is written after the
  // name, so any gap has to come from the form's own literal tokens. The span must be last because
  // it ends the line.
  void print_instruction(const YLIrInstruction& instruction) {
    std::fputs("    ", out_);
    if (instruction.result != YL_IR_NONE) std::fprintf(out_, "%%%" PRIu32 " = ", instruction.result);
    std::fputs(yl_ir_opcode_name(instruction.opcode), out_);
    print_form(instruction);
    print_extras(instruction);
    span(instruction.span);
  }

  // Both references borrow from the caller's module, which must outlive the printer.
  const YLBytecodeModule& module_;
  const YLIrModule& ir_;
  FILE* out_;
  bool keep_spans_;
};

}  // namespace

// The null checks must come before the Printer is built, since its constructor dereferences the
// IR. The stream stays open and belongs to the caller.
extern "C" bool yl_qasm_print(const YLBytecodeModule* module, FILE* stream) {
  if (module == nullptr || module->ir == nullptr) return false;
  Printer(*module, stream != nullptr ? stream : stdout).print();
  return true;
}
