// The disassembly text, compared with golden files.
#include "program/bytecode_disasm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "program/bytecode_module.h"
#include "program/support/bytecode_fixtures.h"

namespace {

using namespace bctest;

// Captures the listing in memory. The stream allocates the buffer, and this function has to free
// it after copying the text.
std::string disassembly(const YLBytecodeModule* module) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&buffer, &length);
  yl_bytecode_disassemble(module, stream);
  // The buffer and length are only dependable after a flush or close, so the stream is closed
  // before they are read.
  std::fclose(stream);
  std::string text(buffer, length);
  std::free(buffer);
  return text;
}

// Compares with golden/<name>; QARVI_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
  std::string path = std::string(QARVI_SOURCE_DIR) + "/tests/program/golden/" + name;
  // The temporary stream is closed at the end of this statement, so in update mode the read below
  // sees the complete new text.
  if (std::getenv("QARVI_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << actual;
  std::ifstream file(path);
  ASSERT_TRUE(file) << "missing golden file " << path;
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

// Name, version, capability and import are all set so that the optional header lines and the
// tables appear in the golden text.
TEST(BytecodeDisassembly, ModuleWithClassesClosuresTryAndImports) {
  IrPtr ir = make_sample_module();
  std::vector<YLBytecodeImportSpec> imports = sample_imports();
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.module_name = "app";
  options.module_version = "1.4.0";
  options.required_capabilities = YL_CAPABILITY_FILE_READ;
  options.imports = imports.data();
  options.import_count = 1;
  Bytes image = encode(ir.get(), &options);
  Error error;
  ModulePtr module(yl_bytecode_load_memory(image.data(), image.size(), "app.qbc", nullptr, &error));
  ASSERT_TRUE(module) << error.text();
  expect_golden("sample.disasm", disassembly(module.get()));
}

// With no table to print, the blank separator lines remain, and the exact spacing is part of the
// text format.
TEST(BytecodeDisassembly, ModuleWithoutTablesHasTwoEmptyLinesBeforeTheListing) {
  IrPtr ir = make_tiny_module();
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.metadata_declared = 1;
  Error error;
  ModulePtr module(yl_bytecode_from_ir(ir.get(), &options, nullptr, &error));
  ASSERT_TRUE(module);
  std::string text = disassembly(module.get());
  // The match runs from the flags line to the module line, so one blank line more or less fails.
  // Bit 0x2 in the flags shows that the module was verified.
  EXPECT_NE(text.find("; flags: 0x00000003\n\n\nmodule \"tiny.qv\" ir-version 1 imports 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("; import table"), std::string::npos);
  EXPECT_EQ(text.find("; export table"), std::string::npos);
  EXPECT_NE(text.find("; signature: none\n"), std::string::npos);
  // A null module yields a placeholder line, so the caller needs no check of its own.
  EXPECT_EQ(disassembly(nullptr), "<invalid Qarvi bytecode module>\n");
}

}  // namespace
