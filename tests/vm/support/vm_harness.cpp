/* VM test harness. */
#include "vm/support/vm_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <sstream>

#include "program/bytecode_internal.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/qasm.h"

namespace vmtest {

// Problems are reported with EXPECT, so a failure marks the test while the cleanup below still
// runs, and a null module can be returned. The caller owns the module; handing it to run passes
// that ownership on.
YLBytecodeModule* encode(YLIrBuilder* builder) {
  EXPECT_EQ(builder->error, nullptr) << builder->error;
  YLIrModule* ir = yl_ir_builder_finish(builder);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module = yl_bytecode_from_ir(ir, nullptr, nullptr, &error);
  // The failure text is read out of error, so this check has to come before
  // yl_bytecode_error_free.
  EXPECT_NE(module, nullptr) << error.code << ": " << (error.message != nullptr ? error.message : "");
  yl_bytecode_error_free(&error);
  yl_ir_module_free(ir);
  return module;
}

// Parses the text into a document, encodes the document's IR with the write options the document
// carries, and copies the image into a string. A parse failure yields an empty string.
std::string assemble_image(const std::string& qasm, bool verified) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLQasmDocument* document = yl_qasm_parse(qasm.data(), qasm.size(), "test.qasm", &diagnostics);
  EXPECT_NE(document, nullptr) << (diagnostics.count > 0 ? diagnostics.items[0].message : "");
  // Freed only after the message above was streamed, and before the early return so that both
  // paths release it.
  yl_diag_free(&diagnostics);
  if (document == nullptr) return {};
  uint8_t* image = nullptr;
  size_t size = 0;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  EXPECT_TRUE(qarvi::program::ylb_encode_image(yl_qasm_document_ir(document),
                                               yl_qasm_document_write_options(document), verified, &image,
                                               &size, &error))
      << (error.message != nullptr ? error.message : "");
  yl_bytecode_error_free(&error);
  // The IR and the write options were obtained from the document, so it has to outlive the
  // encoding call.
  yl_qasm_document_free(document);
  // An image is binary and may contain zero bytes, hence the explicit size.
  std::string bytes(reinterpret_cast<const char*>(image), size);
  std::free(image);
  return bytes;
}

// Takes the long way through image bytes and the loader, where encode builds a module straight
// from IR. One flag drives both sides: an image written without verification must also be loaded
// with verify_structure 0, or the loader could refuse it.
YLBytecodeModule* assemble(const std::string& qasm, bool verified) {
  const std::string image = assemble_image(qasm, verified);
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.verify_structure = verified ? 1 : 0;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module =
      yl_bytecode_load_memory(image.data(), image.size(), "test.qbc", &options, &error);
  EXPECT_NE(module, nullptr) << (error.message != nullptr ? error.message : "");
  yl_bytecode_error_free(&error);
  return module;
}

std::string read_all(FILE* stream) {
  std::string text;
  // Writing leaves the position at the end, so pending output is flushed and the stream rewound
  // before reading.
  std::fflush(stream);
  std::rewind(stream);
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  return text;
}

// Everything is copied out before the final free, because error points into result.value. When the
// value is not an error, code, message and stack are left as they were.
void take(Outcome& outcome, YLVmExecutionResult& result) {
  outcome.success = result.success;
  outcome.exit_code = result.exit_code;
  outcome.steps = result.steps;
  if (const YLRuntimeError* error = yl_value_as_error(&result.value); error != nullptr) {
    outcome.code = error->code;
    outcome.message = error->message != nullptr ? error->message : "";
    // Frames Add at 3:5 and Main at 9:1 give "Add@3:5 < Main@9:1".
    for (uint64_t i = 0; i < error->frame_count; ++i) {
      const YLRuntimeErrorFrame& frame = error->frames[i];
      if (i > 0) outcome.stack += " < ";
      outcome.stack += std::string(frame.routine_name != nullptr ? frame.routine_name : "?") + "@" +
                       std::to_string(frame.line) + ":" + std::to_string(frame.column);
    }
  }
  if (char* text = yl_value_to_string(&result.value); text != nullptr) {
    outcome.value = text;
    yl_value_string_free(text);
  }
  yl_vm_execution_result_free(&result);
}

namespace {

// The position of a name is its index into the entries counts, so the order must follow the tier
// numbering. The assertion below checks only how many names there are.
constexpr const char* kTierNames[] = {"RestartSlots", "RestartImmediates", "RestartRegisters",
                                      "FromRegisters", "General"};
static_assert(std::size(kTierNames) == qarvi::vm::kEntryTierCount);

/* The count `name` stands for (see missing_fast_paths), or nullptr for a name that stands for none. */
const uint64_t* count_named(const qarvi::vm::FastPathCounts& paths, const std::string& name) {
  if (name == "Constant") return &paths.constant_answers;
  for (unsigned t = 0; t < std::size(kTierNames); ++t)
    if (name == kTierNames[t]) return &paths.entries[t];
  // For "~FusedAdd" the tilde is cut off, "FusedAdd" is looked up, and the count comes from
  // fell_back instead of ran.
  const bool fell_back = name[0] == '~';
  const std::string group = fell_back ? name.substr(1) : name;
  const qarvi::vm::FusedGroupRow* row = qarvi::vm::fused_group_named(group);
  if (row == nullptr) return nullptr;
  // Group codes begin at kFirstFusedGroup but the arrays begin at 0, so the code two above the
  // first reads element 2.
  const unsigned at = row->code - qarvi::vm::kFirstFusedGroup;
  return fell_back ? &paths.fell_back[at] : &paths.ran[at];
}

}  // namespace

std::string missing_fast_paths(const Outcome& outcome, const std::string& names) {
  std::istringstream words(names);
  std::string missing;
  for (std::string name; words >> name;) {
    const uint64_t* count = count_named(outcome.paths, name);
    EXPECT_NE(count, nullptr) << "no fast path is named " << name;
    // In a build that does not count, a zero proves nothing, so no name is reported, though
    // unknown names still fail above. With 3 runs and no fallback, "FusedAdd ~FusedAdd" returns
    // "~FusedAdd".
    if (qarvi::vm::kCountsFastPaths && count != nullptr && *count == 0)
      missing += (missing.empty() ? "" : " ") + name;
  }
  return missing;
}

uint64_t groups_ran(const Outcome& outcome) {
  uint64_t total = 0;
  for (uint64_t count : outcome.paths.ran) total += count;
  return total;
}

/* Main() returns Add(Mul(3, 4), 5) through call.direct with arguments. */
YLBytecodeModule* nested_calls() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "calls.qv");
  // All three functions are added before any body, so their ids exist when Main emits its calls.
  const uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  const uint32_t add = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Add", "INTEGER");
  const uint32_t mul = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Mul", "INTEGER");
  for (const auto& [fn, op] : {std::pair{add, "+"}, std::pair{mul, "*"}}) {
    const uint32_t x = yl_ir_add_parameter(&b, fn, "x", "INTEGER");
    const uint32_t y = yl_ir_add_parameter(&b, fn, "y", "INTEGER");
    const uint32_t bb = yl_ir_add_block(&b, fn, "entry");
    const uint32_t lx = yl_ir_emit_load_slot(&b, fn, bb, x);
    const uint32_t ly = yl_ir_emit_load_slot(&b, fn, bb, y);
    yl_ir_emit_return(&b, fn, bb, yl_ir_emit_binary(&b, fn, bb, op, lx, ly));
  }
  const uint32_t bb = yl_ir_add_block(&b, main, "entry");
  const uint32_t three = yl_ir_emit_const_integer(&b, main, bb, 3);
  const uint32_t four = yl_ir_emit_const_integer(&b, main, bb, 4);
  // Mul yields 12, which goes to Add together with 5, so Main returns 17.
  const uint32_t product = yl_ir_emit_call_direct(&b, main, bb, mul, {three, four});
  const uint32_t five = yl_ir_emit_const_integer(&b, main, bb, 5);
  yl_ir_emit_return(&b, main, bb, yl_ir_emit_call_direct(&b, main, bb, add, {product, five}));
  return encode(&b);
}

Outcome run(YLBytecodeModule* module, const std::function<void(YLVmConfig&)>& configure, const char* entry) {
  Outcome outcome;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  YLVmConfig config;
  yl_vm_config_init(&config);
  config.output_stream = out;
  config.error_stream = err;
  // Called after the streams are set, so it can replace them, but output and trace are still read
  // from the two temporary files.
  if (configure) configure(config);
  YLRuntimeStatus status = 0;
  YLVm* vm = yl_vm_create(&config, &status);
  EXPECT_NE(vm, nullptr) << "status " << status;
  if (vm != nullptr) {
    YLVmExecutionResult result{};
    // Takes and drops the counts gathered before this run, so that the take after execution
    // reports this run alone.
    qarvi::vm::take_fast_path_counts();
    yl_vm_execute(&result, vm, module, entry);
    outcome.paths = qarvi::vm::take_fast_path_counts();
    take(outcome, result);
    outcome.profile.words[0] = YL_VM_PROFILE_SIZE;
    // Needs a live VM, so it comes before yl_vm_destroy.
    EXPECT_TRUE(yl_vm_profile_snapshot(vm, &outcome.profile));
    EXPECT_EQ(yl_vm_destroy(vm), 0u);
  }
  // Reading waits until the VM is gone, to include whatever was written up to then, and precedes
  // fclose, which deletes a temporary file.
  outcome.output = read_all(out);
  outcome.trace = read_all(err);
  std::fclose(out);
  std::fclose(err);
  // Freed even when no VM could be created, so a module can be passed to run only once.
  yl_bytecode_module_free(module);
  return outcome;
}

TryMain begin_try_main(YLIrBuilder* b, const char* module_name) {
  yl_ir_builder_init(b, module_name);
  TryMain m{};
  m.f = yl_ir_add_function(b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
  m.e = yl_ir_add_slot(b, m.f, "e", "ANY", YL_IR_STORAGE_CATCH);
  m.body = yl_ir_add_block(b, m.f, "body");
  m.handler = yl_ir_add_block(b, m.f, "catch");
  m.after = yl_ir_add_block(b, m.f, "after");
  // Only body receives an instruction here; the caller still has to emit the rest of body and the
  // contents of catch and after.
  yl_ir_emit_try_enter(b, m.f, m.body, m.handler, YL_IR_NONE, m.after);
  return m;
}

}  // namespace vmtest
