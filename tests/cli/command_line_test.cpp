// End-to-end tests of the ziruzed command line: the built executable runs on fixture bytecode files
// and its standard output, standard error and exit status are compared with what is expected.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program/bytecode_disasm.h"
#include "program/bytecode_module.h"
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

// Runs the built executable as a child process and checks what it prints and returns. Tests put
// input into a scratch directory, either as modules written straight from a ModuleSpec or as
// sources put through qasm or qarvic, then hand the paths to ziruzed() and compare the
// ProcessResult. Many tests are tables of cases run by one loop, with a label in each failure
// message to tell the cases apart. Some tests run in steps that add or overwrite files in the same
// directory, so their order matters.
const std::string kVersion = "ziruzed 1.1.0 (Linux x86_64, built with GCC)\n";

// An environment entry NAME=value sets a variable, NAME= sets it to empty, and a bare NAME removes
// it. The limit and trace tests depend on the difference between the last two.
ProcessResult ziruzed(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {}) {
  return run_process(fixture::ziruzed_path(), arguments, environment);
}

// Reads in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string and no error; run_programs relies on this for expected-output files that do not exist.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the module of `module_spec` (one routine per function export) as a bytecode file.
std::string write_module(const std::string& path, const ModuleSpec& module_spec) {
  fixture::ModulePtr module = fixture::make_module(module_spec);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
  // write the path is still returned, so the caller goes on and is likely to report further
  // failures.
  EXPECT_TRUE(yl_bytecode_write_file(module.get(), path.c_str(), &error))
      << (error.message ? error.message : "");
  // Must come after the check above, whose failure message reads error.message.
  yl_bytecode_error_free(&error);
  return path;
}

std::string usage_text() {
  return read_file(std::string(QARVI_SOURCE_DIR) + "/tests/cli/expected/usage.txt");
}

TEST(CommandLine, OptionsAndUsage) {
  std::string usage = usage_text();
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the usage text opens with the version line. A version change therefore has to be made both in
  // kVersion and in usage.txt.
  ASSERT_EQ(usage.rfind(kVersion, 0), 0u);
  // Wrong usage exits with 2 and puts the usage text on standard error, while a request for help
  // prints the same text on standard output and exits with 0. For status 1, err holds just the
  // start of the expected message.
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
    // Compares only as many characters as the case expects. An empty expectation would pass here
    // whatever was printed, which is why the full comparison below is needed for every status but
    // 1.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << label;
    if (c.status != 1) {
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
}

// The gui subcommand reads its options and opens the form resource, reporting every form error, before
// the native GUI runtime takes over: without a display the automatic backend is unavailable, and the
// headless one refuses this form's DatePicker.
TEST(CommandLine, GuiOpensTheFormResourceFirst) {
  std::string dir = fixture::scratch_directory();
  std::string good = dir + "/order.qres";
  // The form resource comes from a separate Python writer, so the reader in ziruzed is checked
  // against bytes that its own project tools did not produce in this run.
  ProcessResult made = run_process(
      "/usr/bin/python3", {std::string(QARVI_SOURCE_DIR) + "/tests/forms/independent_qres_writer.py", good});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string image = read_file(good);
  // Flips the lowest bit of one payload byte and leaves the stored checksum as it was. The
  // expected message names byte 56, not byte 120, so the position does not point at the damage.
  image[120] = static_cast<char>(image[120] ^ 1);
  std::string corrupt = dir + "/corrupt.qres";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any child process opens it.
  std::ofstream(corrupt, std::ios::binary) << image;
  const std::string gui_usage =
      "Usage:\n"
      "  ziruzed gui [--backend auto|x11|cocoa|headless] [--trace] <form.qres> <module1.qbc> [module2.qbc "
      "...]\n"
      "\n"
      "The form's compiled slotsModule selects the persistent YVM session.\n"
      "Native events invoke the prelinked slots from the supplied module set.\n";
  const std::string unavailable = "gui: error YLG8004: requested GUI backend 'auto' is unavailable\n";
  const std::string date_picker =
      "gui: error YLG8008: DatePicker requires the browser web-gui backend; retained native GUI is "
      "unsupported\n";
  std::string slots =
      write_module(dir + "/slots.qbc",
                   ModuleSpec{"shop.slots", "1.0.0", 0, {{"OnSubmit", YL_MODULE_SYMBOL_FUNCTION}}, {}});
  std::string other =
      write_module(dir + "/other.qbc",
                   ModuleSpec{"shop.other", "1.0.0", 0, {{"OnCustomer", YL_MODULE_SYMBOL_FUNCTION}}, {}});
  // Imports from a module 'absent' that no case supplies, so the form and the bytecode both load
  // and the failure comes from the linker.
  std::string needy =
      write_module(dir + "/needy.qbc", ModuleSpec{"needy", "1.0.0", 0, {}, {{"absent", "Call"}}});
  // The cases follow the order of the checks: arguments and backend name (status 2), then form,
  // modules, linking, execution limits and finally the backend itself (all status 1). Each case
  // has to pass the earlier checks to reach its own. A bad limit gives 1 here, but 2 when a
  // program is run directly. An unknown option such as --frobnicate is taken as the form's file
  // name, and 'macos' is reported as 'cocoa'.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
    std::vector<std::string> environment = {};
  } cases[] = {
      {{"gui", good}, 2, gui_usage},
      {{"gui", "--trace", good}, 2, gui_usage},
      {{"gui", "--backend"}, 2, gui_usage},
      {{"gui", "--backend", "wayland", good, slots}, 2, "ziruzed gui: unknown backend 'wayland'\n"},
      {{"gui", "--backend=X11", good, slots}, 2, "ziruzed gui: unknown backend 'X11'\n"},
      {{"gui", "missing.qres", slots},
       1,
       "error YLF7002 at byte 0: cannot open 'missing.qres': No such file or directory\n"},
      {{"gui", "--frobnicate", slots},
       1,
       "error YLF7002 at byte 0: cannot open '--frobnicate': No such file or directory\n"},
      {{"gui", corrupt, slots}, 1, "error YLF7202 at byte 56: form resource payload CRC-32 mismatch\n"},
      {{"gui", good, "missing.qbc"}, 1, "bytecode:0: error YLB5003: "},
      {{"gui", good, needy}, 1, "linker: error "},
      {{"gui", good, slots},
       1,
       "error: QARVI_MAX_STEPS must be 0 (unlimited) or a positive integer\n",
       {"QARVI_MAX_STEPS=12x"}},
      {{"gui", good, slots},
       1,
       "error: QARVI_MAX_CALL_DEPTH must be a positive integer\n",
       {"QARVI_MAX_CALL_DEPTH=0"}},
      {{"gui", good, slots}, 1, unavailable, {"QARVI_MAX_STEPS=0"}},
      {{"gui", "--backend", "x11", "--headless-fallback", good, slots, other}, 1, date_picker},
      {{"--gui", "--backend=macos", good, slots},
       1,
       "gui: error YLG8004: requested GUI backend 'cocoa' is unavailable\n"},
      {{"--gui-headless", good, slots}, 1, date_picker},
  };
  for (const Case& c : cases) {
    ProcessResult r = ziruzed(c.arguments, c.environment);
    std::string label;
    for (const std::string& argument : c.arguments) label += argument + " ";
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << label;
    // An expected text that ends in a newline is the whole of standard error; one without it is
    // just a prefix, used where the rest of the message is left open. Every case needs a non-empty
    // err, since back() on an empty string is undefined.
    if (c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
}

TEST(CommandLine, VerifyInfoAndDisassemble) {
  std::string dir = fixture::scratch_directory();
  std::string path =
      write_module(dir + "/shapes.qbc",
                   ModuleSpec{"shapes",
                              "2.0.1",
                              0,
                              {{"Area", YL_MODULE_SYMBOL_FUNCTION}},
                              {{"util", "Round"}, {"util", "Floor", YL_MODULE_SYMBOL_FUNCTION, "", true}}});
  // Loads the module back from disk, so the id, size and checksum expected below belong to the
  // very file that ziruzed reads.
  fixture::ModulePtr module(yl_bytecode_load_file(path.c_str(), nullptr, nullptr));
  ASSERT_NE(module, nullptr);
  char id[65];
  yl_bytecode_module_id_hex(module.get(), id);
  char expected[512];
  // The id is cut to its first 16 characters by %.16s. The optional import counts like the
  // required one, hence 2 imports. The whole line has to fit in 512 bytes, or snprintf cuts it and
  // the comparison fails.
  std::snprintf(
      expected, sizeof expected,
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
  // The same module is disassembled inside the test process, so the command is held to the
  // library's listing and not to a stored text. A change in the listing format does not break this
  // test.
  std::string listing =
      fixture::capture([&](FILE* stream) { yl_bytecode_disassemble(module.get(), stream); });
  for (const char* command : {"disasm", "disassemble", "--disassemble"}) {
    ProcessResult r = ziruzed({command, path});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out, listing) << command;
  }
}

TEST(CommandLine, DamagedFileGivesTheChecksumErrorLine) {
  std::string dir = fixture::scratch_directory();
  std::string path = write_module(dir + "/damaged.qbc",
                                  ModuleSpec{"damaged", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}});
  std::string image = read_file(path);
  // Changes a single bit in the last byte and keeps the file's length, so the checksum is what has
  // to catch it, not a size check.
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

// The import asks for ^1.2 and lib declares 1.4.0, so the version range is met and the import
// resolves. The same app linked without lib then shows the error for a required import.
TEST(CommandLine, LinkCheckDumpsTheLinkedSet) {
  std::string dir = fixture::scratch_directory();
  std::string lib =
      write_module(dir + "/lib.qbc", ModuleSpec{"lib", "1.4.0", 0, {{"Area", YL_MODULE_SYMBOL_FUNCTION}}});
  std::string app =
      write_module(dir + "/app.qbc", ModuleSpec{"app",
                                                "1.0.0",
                                                0,
                                                {{"Main", YL_MODULE_SYMBOL_FUNCTION}},
                                                {{"lib", "Area", YL_MODULE_SYMBOL_FUNCTION, "^1.2"}}});
  ProcessResult r = ziruzed({"link-check", app, lib});
  // Takes the first line with its newline. If there were no newline, npos + 1 would wrap to 0 and
  // give an empty string, so the comparison would fail as it should. The binding count is part of
  // the expected text and has to follow any change in what the linker binds.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "Qarvi module linker: 2 modules, 322 bindings, state=linked\n");
  EXPECT_NE(r.out.find("  import app:Area -> resolved\n"), std::string::npos) << r.out;
  EXPECT_EQ(ziruzed({"--link-only", app, lib}).out, r.out);

  ProcessResult unresolved = ziruzed({"link-check", app});
  EXPECT_EQ(unresolved.status, 1);
  EXPECT_EQ(unresolved.err,
            "linker: error YLL6005: module 'app' cannot resolve required function import lib::Area\n");
  ProcessResult missing = ziruzed({"link-check", dir + "/none.qbc"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("error YLB5003"), std::string::npos) << missing.err;
}

// The dot in 'app.util' becomes an underscore in the file name, and .qbc is looked for before
// .ybc. The three runs share one directory: first no sibling exists, then just the .ybc file, then
// both.
TEST(CommandLine, SiblingModulesAreFoundBesideTheMainFile) {
  std::string dir = fixture::scratch_directory();
  ModuleSpec main{"app", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}, {{"app.util", "Round"}}};
  std::string app = write_module(dir + "/app.qbc", main);
  ProcessResult missing = ziruzed({app});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      missing.err,
      "ziruzed: error YLL6005: required module 'app.util' imported by 'app' was not found\n"
      "ziruzed: expected sibling bytecode file: " +
          dir +
          "/app_util.qbc\n"
          "ziruzed: legacy fallback also checked: " +
          dir +
          "/app_util.ybc\n"
          "ziruzed: build/restore the complete project, use 'ziruzed link', or execute a .qapp bundle\n");

  // The legacy extension is the fallback.
  write_module(dir + "/app_util.ybc",
               ModuleSpec{"app.util", "1.0.0", 0, {{"Round", YL_MODULE_SYMBOL_FUNCTION}}});
  ProcessResult legacy = ziruzed({app});
  EXPECT_EQ(legacy.err, "");
  EXPECT_EQ(legacy.status, 0);

  // A sibling that declares another module is refused.
  write_module(dir + "/app_util.qbc",
               ModuleSpec{"Tools", "1.0.0", 0, {{"Round", YL_MODULE_SYMBOL_FUNCTION}}});
  // The valid .ybc file from the step before is still there. The error shows that .qbc takes
  // precedence and that a wrong module name in it does not lead on to the fallback.
  ProcessResult wrong = ziruzed({app});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "ziruzed: sibling bytecode '" + dir +
                           "/app_util.qbc' declares module 'Tools', but 'app.util' was expected\n");
}

// The final true in the import marks it optional. No extras file is written, yet the program
// starts and ends with status 0, unlike the required import in the test above.
TEST(CommandLine, OptionalSiblingsMayBeMissing) {
  std::string dir = fixture::scratch_directory();
  std::string app =
      write_module(dir + "/app.qbc", ModuleSpec{"app",
                                                "1.0.0",
                                                0,
                                                {{"Main", YL_MODULE_SYMBOL_FUNCTION}},
                                                {{"extras", "Shine", YL_MODULE_SYMBOL_FUNCTION, "", true}}});
  ProcessResult r = ziruzed({app});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A chain m0 -> m1 -> ... where module i imports module i + 1.
void write_chain(const std::string& dir, int length) {
  // The bound is inclusive, so length counts the imports and not the modules: a length of 256
  // writes 257 files, m0 to m256.
  for (int i = 0; i <= length; ++i) {
    ModuleSpec module_spec{"m" + std::to_string(i),
                           "1.0.0",
                           0,
                           {{"Main", YL_MODULE_SYMBOL_FUNCTION}, {"F", YL_MODULE_SYMBOL_FUNCTION}}};
    // The last module gets no import, which ends the chain. Without this condition it would ask
    // for a file that is not written, and the run would fail for that reason instead of the depth.
    if (i < length) module_spec.imports.push_back(Import{"m" + std::to_string(i + 1), "F"});
    write_module(dir + "/m" + std::to_string(i) + ".qbc", module_spec);
  }
}

// With m0 at depth 0, m256 sits at depth 256 and is still accepted. The second call overwrites the
// same files, so m256 now imports m257, which lies one level too deep.
TEST(CommandLine, SiblingChainDepthLimit) {
  std::string dir = fixture::scratch_directory();
  write_chain(dir, 256);
  ProcessResult deep_enough = ziruzed({dir + "/m0.qbc"});
  EXPECT_EQ(deep_enough.err, "");
  EXPECT_EQ(deep_enough.status, 0);

  write_chain(dir, 257);
  ProcessResult too_deep = ziruzed({dir + "/m0.qbc"});
  EXPECT_EQ(too_deep.status, 1);
  EXPECT_EQ(too_deep.err, "ziruzed: automatic sibling-module dependency depth exceeds 256\n");
}

TEST(CommandLine, ExecutionLimitsFromTheEnvironment) {
  std::string dir = fixture::scratch_directory();
  std::string app =
      write_module(dir + "/app.qbc", ModuleSpec{"app", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}});
  const std::string steps_error = "error: QARVI_MAX_STEPS must be 0 (unlimited) or a positive integer\n";
  const std::string depth_error = "error: QARVI_MAX_CALL_DEPTH must be a positive integer\n";
  // The values probe the number parser at its edges: 18446744073709551615 is the largest 64-bit
  // unsigned value and is accepted, while one more overflows and is refused. Signs, spaces and
  // trailing letters are refused too. The call depth differs from the step count in that 0 is an
  // error.
  struct Case {
    std::vector<std::string> environment;
    int status;
    std::string err;
  } cases[] = {
      {{"QARVI_MAX_STEPS", "YLANG_MAX_STEPS"}, 0, ""},
      {{"QARVI_MAX_STEPS="}, 0, ""},
      {{"QARVI_MAX_STEPS=0"}, 0, ""},
      {{"QARVI_MAX_STEPS=1000"}, 0, ""},
      {{"QARVI_MAX_STEPS=18446744073709551615"}, 0, ""},
      {{"QARVI_MAX_STEPS=+5"}, 2, steps_error},
      {{"QARVI_MAX_STEPS= 5"}, 2, steps_error},
      {{"QARVI_MAX_STEPS=5 "}, 2, steps_error},
      {{"QARVI_MAX_STEPS=-5"}, 2, steps_error},
      {{"QARVI_MAX_STEPS=5x"}, 2, steps_error},
      {{"QARVI_MAX_STEPS=18446744073709551616"}, 2, steps_error},
      {{"QARVI_MAX_STEPS", "YLANG_MAX_STEPS=abc"}, 2, steps_error},  // the legacy name speaks when unset
      {{"QARVI_MAX_STEPS=", "YLANG_MAX_STEPS=abc"}, 0, ""},          // but not when set empty
      {{"QARVI_MAX_CALL_DEPTH=0"}, 2, depth_error},
      {{"QARVI_MAX_CALL_DEPTH=100000"}, 0, ""},
      {{"QARVI_MAX_CALL_DEPTH", "YLANG_MAX_CALL_DEPTH=x"}, 2, depth_error},
      {{"QARVI_MAX_STEPS=bad", "QARVI_MAX_CALL_DEPTH=0"}, 2, steps_error},  // steps are read first
  };
  for (const Case& c : cases) {
    // Starts by removing all these variables, so settings of whoever runs the suite cannot change
    // a result. The case's own entries are appended after them and have to win over the removals.
    std::vector<std::string> environment = {"QARVI_TRACE_CALLS",    "YLANG_TRACE_CALLS",
                                            "QARVI_MAX_STEPS",      "YLANG_MAX_STEPS",
                                            "QARVI_MAX_CALL_DEPTH", "YLANG_MAX_CALL_DEPTH"};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    ProcessResult r = ziruzed({app}, environment);
    // The last entry serves as the label, so no case may have an empty environment list.
    EXPECT_EQ(r.status, c.status) << c.environment.back();
    EXPECT_EQ(r.err, c.err) << c.environment.back();
  }
}

}  // namespace

namespace {

// Programs whose tasks run on the worker pool (names starting "tasks_" or "sync_") run in a test of their
// own, which the TSan build runs too.
bool runs_tasks(const std::string& name) {
  return name.rfind("tasks_", 0) == 0 || name.rfind("sync_", 0) == 0;
}

// Every program in tests/cli/programs/ (NAME.qasm assembled with qasm, NAME.qarvi compiled with qarvic)
// that `select` accepts runs with ziruzed; NAME.out, NAME.err and NAME.status hold what it must print and
// return (a missing file means empty, or 0). Answers how many ran.
int run_programs(bool (*select)(const std::string& name)) {
  std::string programs = std::string(QARVI_SOURCE_DIR) + "/tests/cli/programs";
  std::string dir = fixture::scratch_directory();
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(programs)) {
    std::string extension = entry.path().extension().string();
    // The expected .out, .err and .status files lie in the same folder and are passed over here.
    if (extension != ".qasm" && extension != ".qarvi") continue;
    std::string name = entry.path().stem().string();
    if (!select(name)) continue;
    std::string qbc = dir + "/" + name + ".qbc";
    // Compiled from inside the folder, so locations in error messages name the file alone.
    std::vector<std::string> arguments = {"-o", qbc, entry.path().filename().string()};
    // qarvic wants its build command in front of the options, while qasm takes the options
    // directly.
    if (extension == ".qarvi") arguments.insert(arguments.begin(), "build");
    ProcessResult assembled =
        run_process(std::string(QARVI_BINARY_DIR) + (extension == ".qasm" ? "/qasm" : "/qarvic"), arguments,
                    {}, programs);
    EXPECT_EQ(assembled.status, 0) << name << ": " << assembled.err;
    // A program that does not build is already reported as a failure. It is left out of the count,
    // and the others still run.
    if (assembled.status != 0) continue;
    std::string base = programs + "/" + name;
    std::string status_text = read_file(base + ".status");
    // Run in the folder too, where the programs that read files find them.
    ProcessResult r = run_process(fixture::ziruzed_path(), {qbc},
                                  {"QARVI_TRACE_CALLS", "QARVI_MAX_STEPS", "QARVI_MAX_CALL_DEPTH"}, programs);
    // stoi accepts the newline that usually ends a text file, but throws if a status file does not
    // start with a number.
    EXPECT_EQ(r.status, status_text.empty() ? 0 : std::stoi(status_text)) << name;
    EXPECT_EQ(r.out, read_file(base + ".out")) << name;
    EXPECT_EQ(r.err, read_file(base + ".err")) << name;
    ++count;
  }
  return count;
}

// Selects exactly the names that the next test leaves out, so between them every program runs
// once. The check for more than 0 keeps the test from passing when the folder is empty or nothing
// is selected.
TEST(CommandLine, ProgramsRunWithTheirOutputAndStatus) {
  EXPECT_GT(run_programs([](const std::string& name) { return !runs_tasks(name); }), 0);
}

TEST(CommandLineThreadTest, ProgramsWithTasksRunWithTheirOutputAndStatus) {
  EXPECT_GT(run_programs(runs_tasks), 0);
}

}  // namespace

namespace {

// Assembles app and lib anew into a scratch directory for each test. Since lib.qbc lies beside
// app.qbc, app can be run alone and find it as a sibling, or both files can be given to the link
// commands.
class LinkedPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fixture::scratch_directory();
    for (const char* name : {"app", "lib"}) {
      std::string source = std::string(QARVI_SOURCE_DIR) + "/tests/cli/linked/" + name + ".qasm";
      ProcessResult r =
          run_process(std::string(QARVI_BINARY_DIR) + "/qasm", {"-o", dir + "/" + name + ".qbc", source});
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with modules
      // that were not assembled.
      ASSERT_EQ(r.status, 0) << r.err;
    }
    app = dir + "/app.qbc";
    lib = dir + "/lib.qbc";
  }
  std::string dir, app, lib;
};

TEST_F(LinkedPrograms, RunThroughSiblingsAndTheLinkCommands) {
  // All routes to Main have to end with the same status, 42. The case with 'APP' and the files in
  // reverse order shows that the entry module is found whatever its letter case or position.
  // link-entry starts another routine, which prints a line and returns 3.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{app}, 42, "", ""},
      {{"link", "app", app, lib}, 42, "", ""},
      {{"--link", "APP", lib, app}, 42, "", ""},
      {{"link-entry", "app", "Other", app, lib}, 3, "other entry\n", ""},
      {{"link-entry", "app", "Nope", app, lib},
       1,
       "",
       "app:1:1: error YLR3023: entry routine 'Nope' was not found in module 'app'\n"},
      {{"link", "ghost", app, lib}, 1, "", "ghost:1:1: error YLR3023: linked entry module was not found\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = ziruzed(c.arguments, {"QARVI_TRACE_CALLS", "QARVI_MAX_STEPS", "QARVI_MAX_CALL_DEPTH"});
    EXPECT_EQ(r.status, c.status) << c.arguments[0];
    EXPECT_EQ(r.out, c.out) << c.arguments[0];
    EXPECT_EQ(r.err, c.err) << c.arguments[0];
  }
}

TEST_F(LinkedPrograms, CallTracesAndProfile) {
  ProcessResult traced = ziruzed({app}, {"QARVI_TRACE_CALLS=On"});
  EXPECT_EQ(traced.status, 42);
  EXPECT_EQ(traced.err,
            "[yvm-dispatch] enter app::Main depth=1\n"
            "[yvm-dispatch] enter lib::Twice depth=2\n"
            "[yvm-dispatch] leave lib::Twice depth=2 flow=return\n"
            "[yvm-dispatch] leave app::Main depth=1 flow=return\n");
  // Values that are not recognised, such as 2 or 'enabled', leave tracing off without any error
  // message, unlike the limits, where a bad value stops the run.
  for (const char* off : {"QARVI_TRACE_CALLS=0", "QARVI_TRACE_CALLS=2", "QARVI_TRACE_CALLS=enabled"}) {
    EXPECT_EQ(ziruzed({app}, {off}).err, "") << off;
  }
  // The legacy name speaks only while the primary one is unset.
  EXPECT_NE(ziruzed({app}, {"QARVI_TRACE_CALLS", "YLANG_TRACE_CALLS=yes"}).err, "");
  EXPECT_EQ(ziruzed({app}, {"QARVI_TRACE_CALLS=", "YLANG_TRACE_CALLS=yes"}).err, "");

  ProcessResult profiled = ziruzed({"profile", app}, {"QARVI_TRACE_CALLS"});
  EXPECT_EQ(profiled.status, 42);
  std::string first_line = profiled.err.substr(0, profiled.err.find('\n') + 1);
  // The elapsed time differs from run to run, so the line is cut just before it and only the
  // repeatable counters are compared.
  std::string without_time = first_line.substr(0, first_line.find(" elapsed-ns="));
  EXPECT_EQ(without_time,
            "YVM profile: engine=dedicated-bytecode-dispatch modules=1 instructions=7 calls=2 returns=2 "
            "max-depth=2 "
            "errors=0");
  // The pairs are opcode=count, and the counts add up to the instruction total above: 2 + 1 + 1 +
  // 1 + 2 = 7. A change to app.qasm, lib.qasm or the instructions they become alters both texts.
  EXPECT_EQ(profiled.err.substr(first_line.size()), "YVM opcode counts: 3=2 7=1 12=1 23=1 38=2\n");
}

// The profile above counts 7 instructions for this program. A limit of 7 is therefore just enough,
// which shows that a run may use its full limit, while 3 stops it partway.
TEST_F(LinkedPrograms, StepLimitFromTheEnvironment) {
  ProcessResult limited = ziruzed({app}, {"QARVI_MAX_STEPS=3", "QARVI_TRACE_CALLS"});
  EXPECT_EQ(limited.status, 1);
  EXPECT_NE(limited.err.find("error YLR3007"), std::string::npos) << limited.err;
  ProcessResult enough = ziruzed({app}, {"QARVI_MAX_STEPS=7", "QARVI_TRACE_CALLS"});
  EXPECT_EQ(enough.status, 42) << enough.err;
}

TEST(CommandLine, PrintToAFullDeviceFails) {
  std::string dir = fixture::scratch_directory();
  std::string qbc = dir + "/print_values.qbc";
  ASSERT_EQ(run_process(std::string(QARVI_BINARY_DIR) + "/qasm",
                        {"-o", qbc, std::string(QARVI_SOURCE_DIR) + "/tests/cli/programs/print_values.qasm"})
                .status,
            0);
  // Every write to /dev/full fails as if the disk were full. The shell is there only to redirect
  // the output, and exec replaces it, so the status is that of ziruzed. The paths travel as $0 and
  // $1, so they need no quoting of their own.
  ProcessResult r =
      run_process("/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", fixture::ziruzed_path(), qbc});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("console output failed"), std::string::npos) << r.err;
}

// A program run by a test works in the test's own folder and keeps its state in a home of its own there,
// wherever the suite was started and whoever runs it.
TEST(CommandLine, TestedProgramsRunInTheTestsFolderWithAHomeOfTheirOwn) {
  const std::string dir = fixture::scratch_directory();
  const std::string home = dir + "/.private/home";
  ProcessResult shell = run_process(
      "/bin/sh", {"-c", "pwd -P; echo \"$HOME\"; echo \"$XDG_DATA_HOME\"; echo \"$QARVI_APP_DATA_HOME\""});
  // pwd -P resolves symbolic links, so the directory has to be made canonical for the comparison.
  // The other three lines are variables printed as they were set, and use the plain path.
  EXPECT_EQ(shell.out, std::filesystem::canonical(dir).string() + "\n" + home + "\n" + home +
                           "/.local/share\n" + dir + "/.private/app-data\n");

  std::ofstream(dir + "/state.qarvi") << "FUNCTION Main()\n  ? APPDATADIR(\"probe\")\n  RETURN 0\nENDFUNC\n";
  // Neither the source nor the output is given a directory. Finding state.qbc in dir on the next
  // line thus also shows that the compiler ran in the test's folder.
  ASSERT_EQ(run_process(std::string(QARVI_BINARY_DIR) + "/qarvic", {"build", "state.qarvi"}).status, 0);
  // With QARVI_APP_DATA_HOME removed, the program has to fall back to .local/share under the
  // private home, and not to the real home of the user running the suite.
  ProcessResult state = ziruzed({dir + "/state.qbc"}, {"QARVI_APP_DATA_HOME"});
  EXPECT_EQ(state.out, home + "/.local/share/probe\n") << state.err;
}

}  // namespace

namespace {

// The examples that `make demo` shows keep working.
TEST(CommandLine, ExamplesRun) {
  std::string examples = std::string(QARVI_BINARY_DIR) + "/examples/";
  // Only status and standard output are compared. The 'error' example is expected to fail with 1
  // and print nothing there; its message on standard error is not checked.
  struct Case {
    const char* name;
    int status;
    const char* out;
  } cases[] = {
      {"hello", 0, "Hello from Qarvi!\n"},
      {"arithmetic", 0, "42 1.75 3\n0.3 3.333333333333333333\n"},
      {"loop", 55, "55\n"},
      {"error", 1, ""},
      {"greet", 0, "Welcome, newcomer\n"},
      {"fizzbuzz", 0, "1\n2\nFizz\n4\nBuzz\nFizz\n7\n8\nFizz\nBuzz\n11\nFizz\n13\n14\nFizzBuzz\nsum 2318\n"},
      {"arguments", 0, "arguments: 0\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = ziruzed({examples + c.name + ".qbc"}, {"QARVI_TRACE_CALLS", "QARVI_MAX_STEPS"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  // and the bundles built of them
  EXPECT_EQ(ziruzed({examples + "greet.qapp"}, {"QARVI_TRACE_CALLS", "QARVI_MAX_STEPS"}).out,
            "Welcome, newcomer\n");
  // What follows the bundle's path goes to the program, not to ziruzed. No shell is involved, so
  // 'two words' arrives as one argument and the count is 2.
  ProcessResult arguments =
      ziruzed({examples + "arguments.qapp", "one", "two words"}, {"QARVI_TRACE_CALLS", "QARVI_MAX_STEPS"});
  EXPECT_EQ(arguments.status, 0) << arguments.err;
  EXPECT_EQ(arguments.out, "arguments: 2\n- one\n- two words\n");
}

}  // namespace
