// Test fixture: encodes IR built with the IR builder into a loaded bytecode module with the given
// metadata (name, version, capabilities, imports, exports, signature).
#ifndef QARVI_TESTS_SUPPORT_MODULE_FIXTURE_H
#define QARVI_TESTS_SUPPORT_MODULE_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "program/bytecode_module.h"
#include "program/ir.h"
#include "program/linker.h"

namespace fixture {

struct Export {
  std::string symbol;
  uint32_t kind;            // YLModuleSymbolKind
  std::string target = {};  // empty: the symbol
};

struct Import {
  std::string module;
  std::string symbol;
  uint32_t kind = YL_MODULE_SYMBOL_FUNCTION;
  std::string constraint = {};
  bool optional = false;
  std::string local_name = {};
};

struct ModuleSpec {
  std::string name;
  std::string version = "1.0.0";
  uint64_t capabilities = 0;
  std::vector<Export> exports{};
  std::vector<Import> imports{};
  std::string signature{};  // empty: unsigned
};

struct ModuleDeleter {
  void operator()(YLBytecodeModule* m) const { yl_bytecode_module_free(m); }
};
using ModulePtr = std::unique_ptr<YLBytecodeModule, ModuleDeleter>;

struct LinkerDeleter {
  void operator()(YLVmLinker* l) const { yl_vm_linker_destroy(l); }
};
using LinkerPtr = std::unique_ptr<YLVmLinker, LinkerDeleter>;

// Encodes `ir` (taken over and freed) with the metadata of `module_spec`; the import count of the IR is set
// from the module_spec. Fails the current test and returns NULL when the writer refuses.
ModulePtr encode(YLIrModule* ir, const ModuleSpec& module_spec);

// A module with one function or procedure per function/procedure export, each returning NULL.
ModulePtr make_module(const ModuleSpec& module_spec);

// Compares `actual` with the file at `relative_path` below the source tree. With QARVI_UPDATE_GOLDEN=1 in
// the environment the file is rewritten instead (review the difference before committing it).
void expect_golden(const std::string& relative_path, const std::string& actual);

// Everything `write` prints to a stream, as a string.
template <typename Write>
std::string capture(Write write);

}  // namespace fixture

#include <cstdio>
#include <cstdlib>

template <typename Write>
std::string fixture::capture(Write write) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  write(stream);
  std::fclose(stream);
  std::string out(text, size);
  std::free(text);
  return out;
}

#endif
