// The driver's compile paths: capability inference, module metadata, in-memory sources, emitting
// bytecode, and qarvic end to end (every stage command, and compiled programs run by ziruzed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cli/compile_driver.h"
#include "program/bytecode_module.h"
#include "support/process_runner.h"

namespace {

namespace fs = std::filesystem;

// --- Capability inference -------------------------------------------------------------------------

struct CapabilityCase {
  // Passed to the driver as written, so mixed-case names here test that letter case does not
  // matter.
  const char* name;
  YLCapabilityMask bits;
};

// Tests are listed by the case's name, not by the bytes of the record.
void PrintTo(const CapabilityCase& c, std::ostream* out) {
  *out << c.name;
}

class DriverCapabilities : public testing::TestWithParam<CapabilityCase> {};

TEST_P(DriverCapabilities, BuiltinNameGivesItsBits) {
  EXPECT_EQ(yl_driver_capabilities_for_builtin(GetParam().name), GetParam().bits) << GetParam().name;
}

// The values are unions of bits: OPEN is 0x3, the 0x1 of READ with the 0x2 of WRITE, and
// APPDATADIR adds 0x100 to that. Names must match as a whole, so READER gets nothing although it
// begins with READ. The tests are numbered, as the empty name of the last case could not be a test
// name.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverCapabilities,
    testing::Values(CapabilityCase{"APPDATADIR", 0x103}, CapabilityCase{"AppLock", 0x103},
                    CapabilityCase{"PRIVATEWRITE", 0x2}, CapabilityCase{"privateread", 0x1},
                    CapabilityCase{"OPEN", 0x3}, CapabilityCase{"SQLITEOPEN", 0x3},
                    CapabilityCase{"READ", 0x1}, CapabilityCase{"READLINE", 0x1},
                    CapabilityCase{"REGEXMATCH", 0x1}, CapabilityCase{"REGEXFIND", 0x1},
                    CapabilityCase{"RegexFindAll", 0x1}, CapabilityCase{"REGEXREPLACE", 0x1},
                    CapabilityCase{"REGEXSPLIT", 0x1}, CapabilityCase{"QARVIFIND", 0x1},
                    CapabilityCase{"WRITE", 0x2}, CapabilityCase{"APPEND", 0x2},
                    CapabilityCase{"POSTGRESOPEN", 0x84}, CapabilityCase{"URLGET", 0x4},
                    CapabilityCase{"urlpost", 0x4}, CapabilityCase{"URLREQUEST", 0x4},
                    CapabilityCase{"WSCLIENT", 0x4}, CapabilityCase{"TOTP", 0x200}, CapabilityCase{"LEN", 0},
                    CapabilityCase{"READER", 0}, CapabilityCase{"", 0}));

// Kept out of the table, because PrintTo streams the name and a null string cannot be streamed.
TEST(DriverCapabilities, NullNameGivesNothing) {
  EXPECT_EQ(yl_driver_capabilities_for_builtin(nullptr), 0u);
}

// Captures what the driver writes to standard error during one call.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself and not just the stderr stream, so direct writes to the
  // descriptor are caught too. dup keeps the real target for restore(). The flush comes before
  // dup2, so that text buffered earlier still goes to the real standard error.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
    std::fflush(stderr);
    dup2(fileno(file_), 2);
  }
  // Puts standard error back even when text() was not called, for example after a failed ASSERT.
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture and returns what was gathered. Whatever is written to standard error
  // afterwards goes to the real one, so call this after the last call under test.
  std::string text() {
    restore();
    // Writing left the file position at the end; without going back the loop would read nothing.
    std::rewind(file_);
    std::string out;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  // May run twice, from text() and from the destructor. The first call sets saved_ to -1, so the
  // second does not touch a descriptor number that may meanwhile belong to another file.
  void restore() {
    if (saved_ < 0) return;
    // Must come before dup2: text still in the buffer would otherwise land on the real standard
    // error and be lost to the test.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

// Compiles one source from memory and keeps both outcomes: the module, or null, and whatever was
// printed. It owns the module. A null module_name or version leaves the choice to the source, as
// the metadata tests below show.
struct Compiled {
  YLBytecodeModule* module = nullptr;
  std::string errors;
  Compiled(const std::string& source, const char* name = "mem.qarvi", const char* module_name = nullptr,
           const char* version = nullptr) {
    StderrCapture capture;
    module = yl_driver_compile_module_memory(name, source.data(), source.size(), module_name, version);
    // Read here, since standard error is put back at the end of the constructor; messages printed
    // later are not part of errors.
    errors = capture.text();
  }
  ~Compiled() { yl_bytecode_module_free(module); }
};

TEST(DriverCapabilities, ModuleRequiresTheUnionOfItsCallsAndBuiltinImports) {
  Compiled calls(
      "FUNCTION Main()\n  LOCAL a, b\n  a = URLGET(\"http://127.0.0.1/\")\n  b = APPDATADIR(\"demo\")\n"
      "  RETURN 0\nENDFUNC\n");
  ASSERT_NE(calls.module, nullptr) << calls.errors;
  // 0x107 is the 0x4 of URLGET joined with the 0x103 of APPDATADIR. The program is only compiled,
  // so no request is made.
  EXPECT_EQ(yl_bytecode_module_required_capabilities(calls.module), 0x107u);

  // MakeCode is never called: the import alone brings in the 0x200, looked up by the builtin's own
  // name TOTP and not by its alias.
  Compiled imported(
      "MODULE app\nIMPORT BUILTIN TOTP AS MakeCode FROM core\nFUNCTION Main()\n  RETURN 0\nENDFUNC\n");
  ASSERT_NE(imported.module, nullptr) << imported.errors;
  EXPECT_EQ(yl_bytecode_module_required_capabilities(imported.module), 0x200u);

  Compiled none("FUNCTION Main()\n  RETURN LEN(\"x\")\nENDFUNC\n");
  ASSERT_NE(none.module, nullptr) << none.errors;
  EXPECT_EQ(yl_bytecode_module_required_capabilities(none.module), 0u);
}

// --- Module metadata ------------------------------------------------------------------------------

TEST(DriverMetadata, UnnamedSourceExportsItsRoutinesAndKeepsTheDefaultVersion) {
  Compiled run("FUNCTION Main()\n  RETURN 0\nENDFUNC\nPROCEDURE Helper\nENDPROC\n", "tool.qarvi");
  ASSERT_NE(run.module, nullptr) << run.errors;
  EXPECT_STREQ(yl_bytecode_module_version(run.module), "0.0.0");
  // Without a MODULE line every routine is exported, procedures as well as functions: Main and
  // Helper make two.
  EXPECT_EQ(yl_bytecode_module_export_count(run.module), 2u);
}

TEST(DriverMetadata, NamedModuleCarriesDeclaredNameVersionImportsAndExactlyItsExports) {
  const std::string source =
      "MODULE shop.orders VERSION \"2.1.0\"\nIMPORT OPTIONAL FUNCTION Tax AS SalesTax FROM shop.tax VERSION "
      "\"^1.2.0\"\n"
      "EXPORT FUNCTION Total AS GrandTotal\n"
      "FUNCTION Total(x)\n  RETURN SalesTax(x)\nENDFUNC\nFUNCTION Hidden()\n  RETURN 1\nENDFUNC\n";
  Compiled run(source);
  ASSERT_NE(run.module, nullptr) << run.errors;
  EXPECT_STREQ(yl_bytecode_module_name(run.module), "shop.orders");
  EXPECT_STREQ(yl_bytecode_module_version(run.module), "2.1.0");
  ASSERT_EQ(yl_bytecode_module_import_count(run.module), 1u);
  YLBytecodeImport import{};
  // The import is read into the caller's struct, and its fields mean something only when the call
  // returns true.
  ASSERT_TRUE(yl_bytecode_module_import_at(run.module, 0, &import));
  EXPECT_STREQ(import.module_name, "shop.tax");
  EXPECT_STREQ(import.version_constraint, "^1.2.0");
  // The symbol is the name in the other module, while local_name is the one this source calls it
  // by.
  EXPECT_STREQ(import.symbol, "Tax");
  EXPECT_STREQ(import.local_name, "SalesTax");
  EXPECT_EQ(import.kind, uint32_t{YL_MODULE_SYMBOL_FUNCTION});
  EXPECT_EQ(import.optional, 1);
  // Just Total, which has an EXPORT line; Hidden stays inside.
  EXPECT_EQ(yl_bytecode_module_export_count(run.module), 1u);

  // A name and version given by the caller win over those in the MODULE line.
  Compiled overridden(source, "mem.qarvi", "other.name", "3.0.1");
  ASSERT_NE(overridden.module, nullptr) << overridden.errors;
  EXPECT_STREQ(yl_bytecode_module_name(overridden.module), "other.name");
  EXPECT_STREQ(yl_bytecode_module_version(overridden.module), "3.0.1");
}

// The counterpart of the unnamed source above: once there is a MODULE line, routines are exported
// by EXPORT alone, so even Main is not.
TEST(DriverMetadata, NamedModuleWithoutExportsExportsNothing) {
  Compiled run("MODULE quiet\nFUNCTION Main()\n  RETURN 0\nENDFUNC\n");
  ASSERT_NE(run.module, nullptr) << run.errors;
  EXPECT_EQ(yl_bytecode_module_export_count(run.module), 0u);
}

// --- In-memory sources ----------------------------------------------------------------------------

TEST(DriverMemory, RefusesBadSourcesBeforeAnyStage) {
  const char with_nul[] = "FUNCTION Main()\n\0 RETURN 0\nENDFUNC\n";
  {
    // Each group has its own scope, so that its capture is over before the next one starts.
    StderrCapture capture;
    // The size leaves out the terminator of the array, so the NUL that is found is the one inside
    // the text.
    EXPECT_EQ(yl_driver_compile_module_memory("nul.qarvi", with_nul, sizeof with_nul - 1, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(capture.text(), "nul.qarvi: error: source contains an embedded NUL byte\n");
  }
  {
    StderrCapture capture;
    // An empty name and a null text get the same message, without a source name in front. The null
    // text is refused even with size 0, so it does not pass as an empty program.
    EXPECT_EQ(yl_driver_compile_module_memory("", "x", 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(yl_driver_compile_module_memory("a.qarvi", nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(capture.text(),
              "error: invalid in-memory module source\nerror: invalid in-memory module source\n");
  }
  {
    StderrCapture capture;
    // The text really has one byte. The size must be refused before anything is read or allocated
    // by it, or the driver would run past the end of "x".
    EXPECT_EQ(yl_driver_compile_module_memory("big.qarvi", "x", SIZE_MAX, nullptr, nullptr), nullptr);
    EXPECT_EQ(capture.text(), "big.qarvi: error: source is too large\n");
  }
}

TEST(DriverMemory, PrintsDiagnosticsWithTheSourceExcerpt) {
  Compiled run("FUNCTION Main()\n  RETURN 99999999999999999999\nENDFUNC\n", "big.qarvi");
  EXPECT_EQ(run.module, nullptr);
  // The column and the caret agree: two spaces and "RETURN " fill nine columns, so the number
  // starts at column 10 and the underline below it does too.
  EXPECT_EQ(run.errors,
            "big.qarvi:2:10: error YLI4003: invalid INTEGER literal '99999999999999999999'\n"
            " 2 |   RETURN 99999999999999999999\n"
            "   |          ^~~~~~~~~~~~~~~~~~~~\n");
}

TEST(DriverMemory, SourceLoweringErrorsNameTheSource) {
  Compiled locked("LOCK m\n", "locks.qarvi");
  EXPECT_EQ(locked.module, nullptr);
  // Errors from rewriting the source have no line and column after the name; where there is a
  // line, it is in the message itself.
  EXPECT_EQ(locked.errors, "locks.qarvi: error QSY4101: LOCK opened at line 1 is missing ENDLOCK\n");
  Compiled threads("WAIT FOR nobody\n", "threads.qarvi");
  EXPECT_EQ(threads.module, nullptr);
  EXPECT_EQ(threads.errors, "threads.qarvi: error QTH4101: unknown thread 'nobody' in WAIT FOR\n");
  // Diagnostics of later stages refer to the rewritten text.
  Compiled rewritten("PROCEDURE Main\n  LOCK m\n  ENDLOCK\nENDPROC\n", "late.qarvi");
  EXPECT_EQ(rewritten.module, nullptr);
  EXPECT_EQ(rewritten.errors,
            "late.qarvi:3:27: error YL2003: undefined variable 'm'\n"
            " 3 |   __qarvi_mutex_guard_1 = m\n"
            "   |                           ^\n");
}

// Valid and refused sources are compiled with a stream and with null while standard error is
// watched, so any message that strays there fails the test.
TEST(DriverMemory, WritesMessagesToTheGivenStreamOrNowhere) {
  const std::string bad = "FUNCTION Main()\n  RETURN 99999999999999999999\nENDFUNC\n";
  const std::string good = "FUNCTION Main()\n  RETURN 0\nENDFUNC\n";
  FILE* messages = std::tmpfile();
  ASSERT_NE(messages, nullptr);
  StderrCapture capture;
  // This call and the next write to the same stream, so the expected text below holds both
  // messages one after the other.
  EXPECT_EQ(
      yl_driver_compile_module_memory_to(messages, "big.qarvi", bad.data(), bad.size(), nullptr, nullptr),
      nullptr);
  EXPECT_EQ(yl_driver_compile_module_memory_to(messages, "", "x", 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(
      yl_driver_compile_module_memory_to(nullptr, "big.qarvi", bad.data(), bad.size(), nullptr, nullptr),
      nullptr);
  EXPECT_EQ(yl_driver_compile_module_memory_to(nullptr, "big.qarvi", "x", SIZE_MAX, nullptr, nullptr),
            nullptr);
  YLBytecodeModule* module =
      yl_driver_compile_module_memory_to(nullptr, "good.qarvi", good.data(), good.size(), nullptr, nullptr);
  // Doing without messages must not stop a good source from compiling.
  EXPECT_NE(module, nullptr);
  yl_bytecode_module_free(module);
  EXPECT_EQ(capture.text(), "");
  // The stream is at its end after the writes and has to go back to the start before it is read.
  std::rewind(messages);
  std::string written;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, messages)) > 0) written.append(buffer, n);
  std::fclose(messages);
  EXPECT_EQ(written,
            "big.qarvi:2:10: error YLI4003: invalid INTEGER literal '99999999999999999999'\n"
            " 2 |   RETURN 99999999999999999999\n"
            "   |          ^~~~~~~~~~~~~~~~~~~~\n"
            "error: invalid in-memory module source\n");
}

// --- qarvic and emitting --------------------------------------------------------------------------

std::string qarvic_path() {
  return std::string(QARVI_BINARY_DIR) + "/qarvic";
}

// Writes the text unchanged and returns the full path. The temporary stream is closed at the end
// of its statement, so a process started afterwards sees the whole file. Using a name again in the
// same folder replaces the file.
std::string write_source(const std::string& name, const std::string& text) {
  std::string path = fixture::scratch_directory() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(DriverEmit, EmptyNameOrVersionIsAUsageErrorAndWritesNothing) {
  std::string source = write_source("a.qarvi", "FUNCTION Main()\n  RETURN 0\nENDFUNC\n");
  std::string output = fixture::scratch_directory() + "/a.qbc";
  StderrCapture capture;
  // 2 is the status for wrong usage, the same that qarvic exits with; a source that does not
  // compile gives 1.
  EXPECT_EQ(yl_driver_emit_bytecode_module(source.c_str(), output.c_str(), "app", ""), 2);
  EXPECT_EQ(capture.text(), "error: module name and version must not be empty\n");
  EXPECT_FALSE(fs::exists(output));
}

TEST(DriverEmit, QarvicBuildWritesALoadableModule) {
  std::string source =
      write_source("shop.qarvi", "FUNCTION Main()\n  RETURN 7\nENDFUNC\nPROCEDURE Extra\nENDPROC\n");
  std::string output = fixture::scratch_directory() + "/out.qbc";
  fixture::ProcessResult built = fixture::run_process(
      qarvic_path(), {"build", "-o", output, "--name", "shop", "--version", "1.2.3", source});
  ASSERT_EQ(built.status, 0) << built.err;
  // Procedures are counted as functions: Main and Extra make two.
  EXPECT_EQ(built.out, "Bytecode emitted: " + output + " (2 functions, 0 classes)\n");
  // Loading the file back shows that the name and version from the command line were stored in it,
  // not merely accepted.
  YLBytecodeModule* module = yl_bytecode_load_file(output.c_str(), nullptr, nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(yl_bytecode_module_name(module), "shop");
  EXPECT_STREQ(yl_bytecode_module_version(module), "1.2.3");
  yl_bytecode_module_free(module);

  // A source that does not parse must leave no output file behind, not even an empty one.
  fixture::ProcessResult broken = fixture::run_process(
      qarvic_path(), {"build", "-o", output + ".bad", write_source("bad.qarvi", "FUNCTION Main(\n")});
  EXPECT_EQ(broken.status, 1);
  EXPECT_FALSE(fs::exists(output + ".bad"));
}

struct StageCase {
  const char* name;
  const char* command;
  // Written to stage.qarvi by the test.
  const char* source;
  // For the commands that run a program this is the value Main returned, such as 5; a compile or
  // runtime error gives 1.
  int status;
  const char* out;  // exact standard output, or NULL to skip
  const char* err;  // a text standard error must contain ("" for empty)
};

// Tests are listed by the case's name, not by the bytes of the record.
void PrintTo(const StageCase& c, std::ostream* out) {
  *out << c.name;
}

// An @ in the expected output stands for the path of the source, which is not known until the test
// runs. The same small programs go through run, run-ir and interpret, which must agree on output
// and status. In the thread case Twice(21) delivers 42 through r, and that becomes the exit
// status. In the lock case m.Locked is true inside the block and false after it.
const StageCase kStageCases[] = {
    {"CheckCountsOneWarning", "check", "PROCEDURE Main\n  IF .T.\n    ? 1\n  ENDIF\nENDPROC\n", 0,
     "Semantic check OK: @ (1 warning)\n", "warning YLW2101"},
    {"CheckWithoutWarnings", "check", "PROCEDURE Main\nENDPROC\n", 0, "Semantic check OK: @ (0 warnings)\n",
     ""},
    {"VerifyCountsFunctionsAndClasses", "verify", "CLASS C\nENDCLASS\nPROCEDURE Main\nENDPROC\n", 0,
     "IR verification OK: @ (1 function, 1 class)\n", ""},
    {"TokensWithLexicalError", "tokens", "? $\n", 1, nullptr, "error YL1001"},
    {"TreeOfBrokenSourceFails", "tree", "FUNCTION (\n", 1, "", "error YL1101"},
    {"AnalysisErrorStopsIr", "ir", "FUNCTION Main()\n  RETURN nope\nENDFUNC\n", 1, "", "error YL2003"},
    {"RunPrintsAndReturnsStatus", "run", "FUNCTION Main()\n  ? \"hi\", 1 + 2\n  RETURN 5\nENDFUNC\n", 5,
     "hi 3\n", ""},
    {"RunReportsRuntimeErrors", "run", "FUNCTION Main()\n  LOCAL z\n  z = 0\n  RETURN 1 / z\nENDFUNC\n", 1,
     "", "Call stack:"},
    {"RunIrPrintsAndReturnsStatus", "run-ir", "FUNCTION Main()\n  ? \"hi\", 1 + 2\n  RETURN 5\nENDFUNC\n", 5,
     "hi 3\n", ""},
    {"RunIrReportsRuntimeErrors", "run-ir", "FUNCTION Main()\n  LOCAL z\n  z = 0\n  RETURN 1 / z\nENDFUNC\n",
     1, "", "error YLR3005: division by zero"},
    {"RunIrOfASourceThatDoesNotCompile", "run-ir", "FUNCTION Main()\n  RETURN nope\nENDFUNC\n", 1, "",
     "error YL2003"},
    {"InterpretPrintsAndReturnsStatus", "interpret",
     "FUNCTION Main()\n  ? \"hi\", 1 + 2\n  RETURN 5\nENDFUNC\n", 5, "hi 3\n", ""},
    {"InterpretReportsRuntimeErrors", "interpret",
     "FUNCTION Main()\n  LOCAL z\n  z = 0\n  RETURN 1 / z\nENDFUNC\n", 1, "",
     "error YLR3005: division by zero"},
    {"InterpretPrintsWarningsFirst", "interpret", "PROCEDURE Main\n  IF .T.\n    ? 1\n  ENDIF\nENDPROC\n", 0,
     "1\n", "warning YLW2101"},
    // A source that a lowering rewrote runs on the VM whatever engine was asked for.
    {"InterpretRunsALockedSourceOnTheVm", "interpret",
     "PROCEDURE Main\n  LOCAL m\n  m = MUTEX()\n  LOCK m\n    ? m.Locked\n  ENDLOCK\n  ? m.Locked\nENDPROC\n",
     0, ".T.\n.F.\n", ""},
    {"RunIrRunsNamedThreadsOnTheVm", "run-ir",
     "FUNCTION Twice(n)\n  RETURN 2 * n\nENDFUNC\nFUNCTION Main()\n  LOCAL r\n  RUN Twice(21) AS t : r\n"
     "  WAIT FOR t\n  RETURN r\nENDFUNC\n",
     42, "", ""},
    {"LockLoweringErrorStopsTheCompile", "tokens", "x = 1\nLOCK m\n", 1, "",
     ": error QSY4101: LOCK opened at line 2 is missing ENDLOCK\n"},
    {"ThreadLoweringErrorStopsTheCompile", "check", "PROCEDURE Main\n  RUN Work AS t\nENDPROC\n", 1, "",
     ": error QTH4101: RUN target must be a simple procedure or function call\n"},
};

class QarvicStages : public testing::TestWithParam<StageCase> {};

TEST_P(QarvicStages, PrintsAndExitsAsTheModeSays) {
  const StageCase& c = GetParam();
  std::string path = write_source("stage.qarvi", c.source);
  fixture::ProcessResult result = fixture::run_process(qarvic_path(), {c.command, path});
  EXPECT_EQ(result.status, c.status) << result.err;
  if (c.out != nullptr) {
    std::string expected = c.out;
    size_t at = expected.find('@');
    // Replaces the first @ only, so an expected output can name the path once.
    if (at != std::string::npos) expected.replace(at, 1, path);
    EXPECT_EQ(result.out, expected);
  }
  // An empty expectation is compared for equality, because searching for "" succeeds in any text
  // and would let unexpected messages pass.
  if (c.err[0] == '\0') {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, QarvicStages, testing::ValuesIn(kStageCases),
                         [](const testing::TestParamInfo<StageCase>& info) { return info.param.name; });

TEST(QarvicStages, SourceFileWithANulByteIsRefused) {
  std::string path = fixture::scratch_directory() + "/nul.qarvi";
  // The explicit length is needed: built from the pointer alone, the string would end at the NUL
  // after the first line, and the file would not contain one.
  std::ofstream(path, std::ios::binary) << std::string("PROCEDURE Main\n\0? 1\nENDPROC\n", 26);
  fixture::ProcessResult result = fixture::run_process(qarvic_path(), {"check", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, path + ": error: source contains an embedded NUL byte\n");
}

TEST(QarvicStages, UsageErrorsExitWithTwo) {
  EXPECT_EQ(fixture::run_process(qarvic_path(), {}).status, 2);
  EXPECT_EQ(fixture::run_process(qarvic_path(), {"bogus", "x.qarvi"}).status, 2);
  EXPECT_EQ(fixture::run_process(qarvic_path(), {"build", "-o"}).status, 2);
  // The command line is in order here and the source cannot be read, so this is a failure with 1
  // and not wrong usage.
  EXPECT_EQ(fixture::run_process(qarvic_path(), {"check", "/nonexistent/x.qarvi"}).status, 1);
}

// What is wrong with a module build is said plainly, and nothing is written. qarvic runs in the folder
// of the source, so the paths in the messages are those given.
TEST(QarvicBuild, RefusedModuleBuildsSayWhyAndWriteNothing) {
  const std::string dir = fixture::scratch_directory();
  write_source("m.qarvi", "FUNCTION Main()\n  RETURN 0\nENDFUNC\n");
  // A plain file where "file/m.qbc" needs a folder, to get the "is not a folder" message instead
  // of "does not exist".
  std::ofstream(dir + "/file") << "not a folder";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    // The whole message without its line break, which the comparison adds; a second message would
    // fail the test.
    std::string err;
  } cases[] = {
      {{"-o", "sub/dir/m.qbc", "m.qarvi"},
       1,
       "error: cannot write 'sub/dir/m.qbc': folder 'sub/dir' does not exist"},
      {{"-o", "file/m.qbc", "m.qarvi"}, 1, "error: cannot write 'file/m.qbc': 'file' is not a folder"},
      {{"--name", "m", "--version", "notsemver", "m.qarvi"},
       2,
       "error: invalid module version 'notsemver'; expected MAJOR.MINOR.PATCH, such as 1.0.0"},
      {{"--name", "m", "m.qarvi"},
       2,
       "error: --name needs --version too: a named module has a version, such as --version 1.0.0"},
      {{"--version", "1.0.0", "m.qarvi"},
       2,
       "error: --version needs --name too: it is the version of the module that --name names"},
      {{"--name", "", "--version", "1.0.0", "m.qarvi"},
       2,
       "error: module name and version must not be empty"},
      {{"--entry", "m", "m.qarvi"},
       2,
       "error: --entry, --kind, --capabilities, --launcher, --form and the web files belong to a --bundle "
       "or --standalone build"},
      {{"m.qarvi", "m.qarvi"},
       2,
       "error: a module is built from one source; several make an application (--bundle or --standalone)"},
  };
  // The reference is not const because the command word is put in front of each case's own
  // arguments.
  for (Case& c : cases) {
    c.arguments.insert(c.arguments.begin(), "build");
    fixture::ProcessResult r = fixture::run_process(qarvic_path(), c.arguments);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
    // Checked after each case, so a failure names the build that wrote the file. It is the place a
    // build of m.qarvi without -o would write to.
    EXPECT_FALSE(fs::exists(dir + "/m.qbc")) << c.err;
  }
  std::set<std::string> left;  // the runner's own hidden files aside
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.') left.insert(name);
  }
  // Comparing the complete set also catches a folder "sub" made on the way or a half-written file
  // under another name.
  EXPECT_EQ(left, (std::set<std::string>{"file", "m.qarvi"}));
}

// A source that imports another module cannot be run alone; the run says how to run it with the module.
TEST(QarvicBuild, RunningASourceThatImportsSaysHowToRunItWithItsModules) {
  const std::string dir = fixture::scratch_directory();
  write_source(
      "main.qarvi",
      "MODULE main\nIMPORT FUNCTION Twice FROM main.util\nFUNCTION Main()\n  RETURN Twice(21)\nENDFUNC\n");
  write_source("main_util.qarvi",
               "MODULE main.util\nEXPORT FUNCTION Twice\nFUNCTION Twice(n)\n  RETURN 2 * n\nENDFUNC\n");
  // The note comes last in the output, whatever the engine printed before it, so the loop below
  // compares only the tail.
  const std::string note =
      "note: a run of one source does not link the module 'main.util' that it imports: build each module "
      "with "
      "'qarvic build' and run the entry module's .qbc with 'ziruzed', which links the modules beside it\n";
  for (const char* command : {"run", "run-ir", "interpret"}) {
    fixture::ProcessResult r = fixture::run_process(qarvic_path(), {command, "main.qarvi"});
    EXPECT_EQ(r.status, 1) << command;
    // Must stop the test: with a shorter text the subtraction below would wrap around, and substr
    // would throw.
    ASSERT_GE(r.err.size(), note.size()) << command;
    EXPECT_EQ(r.err.substr(r.err.size() - note.size()), note) << command << ": " << r.err;
  }
  // The note does not replace the actual error, which is still reported.
  EXPECT_NE(fixture::run_process(qarvic_path(), {"run", "main.qarvi"})
                .err.find("error YLR3024: import 'Twice' requires execution through a linked module set\n"),
            std::string::npos);
  // As the note says.
  for (const char* source : {"main.qarvi", "main_util.qarvi"})
    ASSERT_EQ(fixture::run_process(qarvic_path(), {"build", source}).status, 0) << source;
  // The builds had no -o, so the modules lie beside their sources, and ziruzed is given the entry
  // module alone. It has to find main.util there itself.
  fixture::ProcessResult linked = fixture::run_process(fixture::ziruzed_path(), {dir + "/main.qbc"});
  // Main returns Twice(21), so 42 shows that the imported function really ran.
  EXPECT_EQ(linked.status, 42) << linked.err;
  // A run that fails for another reason while its imports are optional says nothing more.
  write_source("optional.qarvi",
               "IMPORT OPTIONAL FUNCTION Twice FROM main.util\nFUNCTION Main()\n  RETURN 1 / 0\nENDFUNC\n");
  // The run fails with the division 1 / 0, and the import is optional, so advice about linking
  // would mislead.
  EXPECT_EQ(fixture::run_process(qarvic_path(), {"run", "optional.qarvi"}).err.find("note:"),
            std::string::npos);
}

// --- End to end: compiled by qarvic, run by ziruzed -----------------------------------------------

struct ProgramCase {
  const char* name;
  const char* source;
  // What Main returns, expected from ziruzed and from qarvic run alike.
  int status;
  const char* out;
};

// Tests are listed by the case's name, not by the bytes of the record.
void PrintTo(const ProgramCase& c, std::ostream* out) {
  *out << c.name;
}

// In Loops the sum 1+3+5+7+9 is 25, and taking off 3 while it is above 20 gives 22 and then 19. In
// ConditionsAndCalls AND binds tighter than OR: for 0 the part n = 0 alone makes the condition
// true, while the other grouping would print "skip". In TryAndExit the EXIT at 3 still runs
// FINALLY and leaves i at 3, so 1 / (i - 3) divides by zero and is caught.
const ProgramCase kPrograms[] = {
    {"Loops",
     "FUNCTION Main()\n  LOCAL i, total, k, v\n  total = 0\n  FOR i = 1 TO 9 STEP 2\n    total = total + i\n "
     " NEXT\n"
     "  DO WHILE total > 20\n    total = total - 3\n  ENDDO\n  FOR EACH k, v IN {\"a\": 1, \"b\": 2}\n    ? "
     "k, v\n  NEXT\n"
     "  ? total\n  RETURN total\nENDFUNC\n",
     19, "a 1\nb 2\n19\n"},
    {"ConditionsAndCalls",
     "FUNCTION Classify(n AS INTEGER) AS STRING\n  DO CASE\n  CASE n < 0\n    RETURN \"negative\"\n  CASE n "
     "= 0\n"
     "    RETURN \"zero\"\n  OTHERWISE\n    RETURN \"positive\"\n  ENDCASE\nENDFUNC\n"
     "FUNCTION Main()\n  LOCAL n\n  FOR EACH n IN [-2, 0, 5]\n    IF n > 1 AND n < 10 OR n = 0\n      ? n, "
     "Classify(n)\n"
     "    ELSE\n      ? \"skip\", Classify(n)\n    ENDIF\n  NEXT\n  RETURN 0\nENDFUNC\n",
     0, "skip negative\n0 zero\n5 positive\n"},
    {"TryAndExit",
     "FUNCTION Main()\n  LOCAL i\n  FOR i = 1 TO 5\n    TRY\n      IF i = 3\n        EXIT\n      ENDIF\n    "
     "FINALLY\n"
     "      ? \"finally\", i\n    ENDTRY\n  NEXT\n  TRY\n    ? 1 / (i - 3)\n  CATCH e\n    ? \"caught\"\n  "
     "ENDTRY\n"
     "  RETURN i\nENDFUNC\n",
     3, "finally 1\nfinally 2\nfinally 3\ncaught\n"},
};

class QarvicEndToEnd : public testing::TestWithParam<ProgramCase> {};

// Takes each program down both paths, built to a file and run by ziruzed, then run directly by
// qarvic. Both are held to the same expectation, so a difference between them fails on the side
// that is wrong.
TEST_P(QarvicEndToEnd, ZiruzedRunsTheCompiledModule) {
  const ProgramCase& c = GetParam();
  std::string source = write_source("program.qarvi", c.source);
  std::string output = fixture::scratch_directory() + "/program.qbc";
  fixture::ProcessResult built = fixture::run_process(qarvic_path(), {"build", "-o", output, source});
  // Stops here when the build failed, as there would be no module for ziruzed to run.
  ASSERT_EQ(built.status, 0) << built.err;
  fixture::ProcessResult ran = fixture::run_process(fixture::ziruzed_path(), {output});
  EXPECT_EQ(ran.status, c.status) << ran.err;
  EXPECT_EQ(ran.out, c.out) << ran.err;
  fixture::ProcessResult direct = fixture::run_process(qarvic_path(), {"run", source});
  EXPECT_EQ(direct.status, c.status) << direct.err;
  EXPECT_EQ(direct.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, QarvicEndToEnd, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

}  // namespace
