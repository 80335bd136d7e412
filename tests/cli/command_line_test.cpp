// End-to-end tests of the ziruzed command line: the built executable runs on fixture bytecode files
// and its standard output, standard error and exit status are compared with what is expected.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program/bytecode_module.h"
#include "program/bytecode_disasm.h"
#include "program/bytecode_writer.h"
#include "program/ir_builder.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::Export;
using fixture::Import;
using fixture::ModuleSpec;
using fixture::ProcessResult;
using fixture::run_process;

const std::string kVersion = "ziruzed 1.1.0 (Linux x86_64, built with GCC)\n";
const std::string kVmUnavailable =
    "ziruzed: running bytecode needs the virtual machine, which is not available in this build\n";

ProcessResult ziruzed(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
  return run_process(fixture::ziruzed_path(), arguments, environment);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the module of `spec` (one routine per function export) as a bytecode file.
std::string write_module(const std::string& path, const ModuleSpec& spec) {
  fixture::ModulePtr module = fixture::make_module(spec);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  EXPECT_TRUE(yl_bytecode_write_file(module.get(), path.c_str(), &error)) << (error.message ? error.message : "");
  yl_bytecode_error_free(&error);
  return path;
}

std::string usage_text() { return read_file(std::string(QARVI_SOURCE_DIR) + "/tests/cli/expected/usage.txt"); }

TEST(CommandLine, OptionsAndUsage) {
  std::string usage = usage_text();
  ASSERT_EQ(usage.rfind(kVersion, 0), 0u);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, kVersion, ""},
      {{"--about"}, 0, "ziruzed is made by the Qarvi language project.\n", ""},
      {{"frobnicate", "x.qbc"}, 2, "", usage},
      {{"link", "only-entry"}, 2, "", usage},
      {{"link-entry", "app", "Main"}, 2, "", usage},
      {{"--Help"}, 1, "", "bytecode:0: error YLB5003: "},  // commands are case-sensitive: a file name
  };
  for (const Case& c : cases) {
    ProcessResult r = ziruzed(c.arguments);
    std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << label;
    if (c.status != 1) {
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
}

TEST(CommandLine, CommandsOfSubsystemsNotBuiltFailClearly) {
  std::string dir = fixture::scratch_directory();
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"app.qapp"}, "ziruzed: application bundles are not available in this build\n"},
      {{"verify", "app.qapp"}, "ziruzed: application bundles are not available in this build\n"},
      {{"--bundle", "app.bin"}, "ziruzed: application bundles are not available in this build\n"},
      {{"web", "app.qapp"}, "ziruzed: the web GUI host is not available in this build\n"},
      {{"app.qapp", "--port", "8080"}, "ziruzed: the web GUI host is not available in this build\n"},
      {{"serve", "app.qapp"}, "ziruzed: the backend server is not available in this build\n"},
      {{"gui", "form.qres", "a.qbc"}, "ziruzed: the native GUI is not available in this build\n"},
      {{"--engine"}, "ziruzed: the virtual machine is not available in this build\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = ziruzed(c.arguments);
    EXPECT_EQ(r.status, 1) << c.arguments[0];
    EXPECT_EQ(r.out, "") << c.arguments[0];
    EXPECT_EQ(r.err, c.err) << c.arguments[0];
  }
}

TEST(CommandLine, VerifyInfoAndDisassemble) {
  std::string dir = fixture::scratch_directory();
  std::string path = write_module(dir + "/shapes.qbc",
                                  ModuleSpec{"shapes", "2.0.1", 0, {{"Area", YL_MODULE_SYMBOL_FUNCTION}},
                                             {{"util", "Round"}, {"util", "Floor", YL_MODULE_SYMBOL_FUNCTION, "", true}}});
  fixture::ModulePtr module(yl_bytecode_load_file(path.c_str(), nullptr, nullptr));
  ASSERT_NE(module, nullptr);
  char id[65];
  yl_bytecode_module_id_hex(module.get(), id);
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "Bytecode verification OK: %s (module shapes 2.0.1, id %.16s, format 1.3, YVM ABI 1.%u, %zu bytes, "
                "CRC-32 %08x, 1 function, 0 classes, 2 imports, 1 export)\n",
                path.c_str(), id, yl_bytecode_module_vm_abi_minor(module.get()),
                static_cast<size_t>(yl_bytecode_module_image_size(module.get())),
                yl_bytecode_module_checksum(module.get()));
  for (const char* command : {"verify", "--verify", "info"}) {
    ProcessResult r = ziruzed({command, path});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out, expected) << command;
    EXPECT_EQ(r.err, "") << command;
  }
  std::string listing = fixture::capture([&](FILE* stream) { yl_bytecode_disassemble(module.get(), stream); });
  for (const char* command : {"disasm", "disassemble", "--disassemble"}) {
    ProcessResult r = ziruzed({command, path});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out, listing) << command;
  }
}

TEST(CommandLine, DamagedFileGivesTheChecksumErrorLine) {
  std::string dir = fixture::scratch_directory();
  std::string path = write_module(dir + "/damaged.qbc", ModuleSpec{"damaged", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}});
  std::string image = read_file(path);
  image[image.size() - 1] ^= 0x40;  // a payload byte
  std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
  for (const char* command : {"verify", "disasm"}) {
    ProcessResult r = ziruzed({command, path});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error YLB"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("CRC"), std::string::npos) << r.err;
  }
}

TEST(CommandLine, LinkCheckDumpsTheLinkedSet) {
  std::string dir = fixture::scratch_directory();
  std::string lib = write_module(dir + "/lib.qbc", ModuleSpec{"lib", "1.4.0", 0, {{"Area", YL_MODULE_SYMBOL_FUNCTION}}});
  std::string app = write_module(dir + "/app.qbc", ModuleSpec{"app", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}},
                                                              {{"lib", "Area", YL_MODULE_SYMBOL_FUNCTION, "^1.2"}}});
  ProcessResult r = ziruzed({"link-check", app, lib});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Qarvi module linker: 2 modules, 322 bindings, state=linked\n");
  EXPECT_NE(r.out.find("  import app:Area -> resolved\n"), std::string::npos) << r.out;
  EXPECT_EQ(ziruzed({"--link-only", app, lib}).out, r.out);

  ProcessResult unresolved = ziruzed({"link-check", app});
  EXPECT_EQ(unresolved.status, 1);
  EXPECT_EQ(unresolved.err, "linker: error YLL6005: module 'app' cannot resolve required function import lib::Area\n");
  ProcessResult missing = ziruzed({"link-check", dir + "/none.qbc"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("error YLB5003"), std::string::npos) << missing.err;
}

TEST(CommandLine, SiblingModulesAreFoundBesideTheMainFile) {
  std::string dir = fixture::scratch_directory();
  ModuleSpec main{"app", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}, {{"app.util", "Round"}}};
  std::string app = write_module(dir + "/app.qbc", main);
  ProcessResult missing = ziruzed({app});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ziruzed: error YLL6005: required module 'app.util' imported by 'app' was not found\n"
                         "ziruzed: expected sibling bytecode file: " + dir + "/app_util.qbc\n"
                         "ziruzed: legacy fallback also checked: " + dir + "/app_util.ybc\n"
                         "ziruzed: build/restore the complete project, use 'ziruzed link', or execute a .qapp bundle\n");

  // The legacy extension is the fallback; linking succeeds and only the VM is missing.
  write_module(dir + "/app_util.ybc", ModuleSpec{"app.util", "1.0.0", 0, {{"Round", YL_MODULE_SYMBOL_FUNCTION}}});
  ProcessResult legacy = ziruzed({app});
  EXPECT_EQ(legacy.err, kVmUnavailable);
  EXPECT_EQ(legacy.status, 1);

  // A sibling that declares another module is refused.
  write_module(dir + "/app_util.qbc", ModuleSpec{"Tools", "1.0.0", 0, {{"Round", YL_MODULE_SYMBOL_FUNCTION}}});
  ProcessResult wrong = ziruzed({app});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "ziruzed: sibling bytecode '" + dir + "/app_util.qbc' declares module 'Tools', but 'app.util' was expected\n");
}

TEST(CommandLine, OptionalSiblingsMayBeMissing) {
  std::string dir = fixture::scratch_directory();
  std::string app = write_module(dir + "/app.qbc", ModuleSpec{"app", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}},
                                                              {{"extras", "Shine", YL_MODULE_SYMBOL_FUNCTION, "", true}}});
  ProcessResult r = ziruzed({app});
  EXPECT_EQ(r.err, kVmUnavailable);
  EXPECT_EQ(r.status, 1);
}

// A chain m0 -> m1 -> ... where module i imports module i + 1.
void write_chain(const std::string& dir, int length) {
  for (int i = 0; i <= length; ++i) {
    ModuleSpec spec{"m" + std::to_string(i), "1.0.0", 0, {{"F", YL_MODULE_SYMBOL_FUNCTION}}};
    if (i < length) spec.imports.push_back(Import{"m" + std::to_string(i + 1), "F"});
    write_module(dir + "/m" + std::to_string(i) + ".qbc", spec);
  }
}

TEST(CommandLine, SiblingChainDepthLimit) {
  std::string dir = fixture::scratch_directory();
  write_chain(dir, 256);
  ProcessResult deep_enough = ziruzed({dir + "/m0.qbc"});
  EXPECT_EQ(deep_enough.err, kVmUnavailable);

  write_chain(dir, 257);
  ProcessResult too_deep = ziruzed({dir + "/m0.qbc"});
  EXPECT_EQ(too_deep.status, 1);
  EXPECT_EQ(too_deep.err, "ziruzed: automatic sibling-module dependency depth exceeds 256\n");
}

TEST(CommandLine, ExecutionLimitsFromTheEnvironment) {
  std::string dir = fixture::scratch_directory();
  std::string app = write_module(dir + "/app.qbc", ModuleSpec{"app", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}});
  const std::string steps_error = "error: QARVI_MAX_STEPS must be 0 (unlimited) or a positive integer\n";
  const std::string depth_error = "error: QARVI_MAX_CALL_DEPTH must be a positive integer\n";
  struct Case {
    std::vector<std::string> environment;
    int status;
    std::string err;
  } cases[] = {
      {{"QARVI_MAX_STEPS", "YLANG_MAX_STEPS"}, 1, kVmUnavailable},
      {{"QARVI_MAX_STEPS="}, 1, kVmUnavailable},
      {{"QARVI_MAX_STEPS=0"}, 1, kVmUnavailable},
      {{"QARVI_MAX_STEPS=1000"}, 1, kVmUnavailable},
      {{"QARVI_MAX_STEPS=18446744073709551615"}, 1, kVmUnavailable},
      {{"QARVI_MAX_STEPS=+5"}, 2, steps_error},
      {{"QARVI_MAX_STEPS= 5"}, 2, steps_error},
      {{"QARVI_MAX_STEPS=5 "}, 2, steps_error},
      {{"QARVI_MAX_STEPS=-5"}, 2, steps_error},
      {{"QARVI_MAX_STEPS=5x"}, 2, steps_error},
      {{"QARVI_MAX_STEPS=18446744073709551616"}, 2, steps_error},
      {{"QARVI_MAX_STEPS", "YLANG_MAX_STEPS=abc"}, 2, steps_error},   // the legacy name speaks when unset
      {{"QARVI_MAX_STEPS=", "YLANG_MAX_STEPS=abc"}, 1, kVmUnavailable},  // but not when set empty
      {{"QARVI_MAX_CALL_DEPTH=0"}, 2, depth_error},
      {{"QARVI_MAX_CALL_DEPTH=100000"}, 1, kVmUnavailable},
      {{"QARVI_MAX_CALL_DEPTH", "YLANG_MAX_CALL_DEPTH=x"}, 2, depth_error},
      {{"QARVI_MAX_STEPS=bad", "QARVI_MAX_CALL_DEPTH=0"}, 2, steps_error},  // steps are read first
  };
  for (const Case& c : cases) {
    std::vector<std::string> environment = {"QARVI_MAX_STEPS", "YLANG_MAX_STEPS", "QARVI_MAX_CALL_DEPTH",
                                            "YLANG_MAX_CALL_DEPTH"};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    ProcessResult r = ziruzed({app}, environment);
    EXPECT_EQ(r.status, c.status) << c.environment.back();
    EXPECT_EQ(r.err, c.err) << c.environment.back();
  }
}

}  // namespace
