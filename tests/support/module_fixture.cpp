/*
 * Builds bytecode modules in memory from a ModuleSpec and compares text with golden files.
 * make_module generates stub functions through the IR builder and passes the finished IR to
 * encode, which translates the spec into the writer's C structs, produces the module and frees the
 * IR. The C structs borrow their strings and arrays from the spec and from local vectors, so these
 * must stay unchanged until the writer returns.
 */
#include "support/module_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "program/bytecode_writer.h"
#include "program/ir_builder.h"

namespace fixture {

ModulePtr encode(YLIrModule* ir, const ModuleSpec& module_spec) {
  ir->import_count = module_spec.imports.size();
  std::vector<YLBytecodeImportSpec> imports;
  for (const Import& i : module_spec.imports) {
    // The loop variable is a reference, so these pointers lead into module_spec itself; iterating
    // by value would leave them dangling after each round.
    imports.push_back(YLBytecodeImportSpec{YL_BYTECODE_IMPORT_SPEC_STRUCT_SIZE, i.module.c_str(),
                                           i.constraint.c_str(), i.symbol.c_str(), i.local_name.c_str(),
                                           i.kind, static_cast<uint8_t>(i.optional)});
  }
  std::vector<YLBytecodeExportSpec> exports;
  for (const Export& e : module_spec.exports) {
    exports.push_back(YLBytecodeExportSpec{YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE, e.symbol.c_str(),
                                           e.target.c_str(), e.kind});
  }
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.module_name = module_spec.name.c_str();
  options.module_version = module_spec.version.c_str();
  options.required_capabilities = module_spec.capabilities;
  options.imports = imports.data();
  options.import_count = imports.size();
  options.exports = exports.data();
  options.export_count = exports.size();
  options.metadata_declared = 1;
  // An empty signature leaves the signing fields as the init call set them; otherwise the bytes go
  // in as given, with a fixed algorithm and signer name.
  if (!module_spec.signature.empty()) {
    options.signature_algorithm = "ed25519";
    options.signer_name = "tester";
    options.signature = reinterpret_cast<const uint8_t*>(module_spec.signature.data());
    options.signature_size = module_spec.signature.size();
  }
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module = yl_bytecode_from_ir(ir, &options, nullptr, &error);
  // The message belongs to the error record, so it is read before the record is freed.
  EXPECT_NE(module, nullptr) << module_spec.name << ": " << (error.message ? error.message : "");
  yl_bytecode_error_free(&error);
  // Reached whether or not encoding succeeded, so callers must not use or free the IR afterwards.
  yl_ir_module_free(ir);
  return ModulePtr(module);
}

void expect_golden(const std::string& relative_path, const std::string& actual) {
  std::string path = std::string(QARVI_SOURCE_DIR) + "/" + relative_path;
  const char* update = std::getenv("QARVI_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the file; "0", "true" or an empty value still compares.
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // Stops here when the file cannot be opened, rather than comparing against empty text.
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << path;
}

ModulePtr make_module(const ModuleSpec& module_spec) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, (module_spec.name + ".qarvi").c_str());
  for (const Export& e : module_spec.exports) {
    // Exports of other kinds get no stub here but still reach the export table, since encode walks
    // the whole list.
    if (e.kind != YL_MODULE_SYMBOL_FUNCTION && e.kind != YL_MODULE_SYMBOL_PROCEDURE) continue;
    uint32_t kind =
        e.kind == YL_MODULE_SYMBOL_PROCEDURE ? YL_IR_FUNCTION_KIND_PROCEDURE : YL_IR_FUNCTION_KIND_FUNCTION;
    uint32_t f = yl_ir_add_function(&b, kind, e.symbol.c_str(), "ANY");
    uint32_t bb = yl_ir_add_block(&b, f, "entry");
    yl_ir_emit_return(&b, f, bb, yl_ir_emit_const_null(&b, f, bb));
  }
  EXPECT_EQ(b.error, nullptr) << b.error;
  return encode(yl_ir_builder_finish(&b), module_spec);
}

}  // namespace fixture
