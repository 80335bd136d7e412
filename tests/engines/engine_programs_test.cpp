// Every program that compiles, of the compiler's corpus and of the command-line programs, runs on the IR
// executor (driver mode 6) with the output, error text and exit status it has on the VM (driver mode 8,
// the driver's bytecode run path), but for the differences listed below, each with its reason. A few
// programs run again under the limit and trace settings of the command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/compile_driver.h"

namespace {

namespace fs = std::filesystem;

// What the IR executor writes in place of the VM's text, and why.
struct Difference {
  const char* program; /* file name, or "*" for every program */
  const char* setting; /* the environment setting of the run, or NULL for every run */
  const char* vm_text;
  const char* ir_text;
  const char* reason;
};

const Difference kDifferences[] = {
    {"lang_errors.qarvi", nullptr, "value is not a YVM code block", "value is not a canonical IR code block",
     "calling a value that is no code block names the engine's own kind of code block"},
    {"classes.qarvi", nullptr, "entry routine 'Main' was not found in bytecode module 'classes'",
     "entry routine 'Main' was not found",
     "the IR executor runs IR without bytecode metadata, so its missing-entry error names no module"},
    {"*", "QARVI_TRACE_CALLS=1", "[yvm-dispatch] ", "[qarvi-ir] ",
     "each engine writes its call-trace lines under its own prefix"},
};

// Programs that cannot run alike, and why: the IR executor runs an ASYNC routine to its end at its call
// and wraps the outcome in a TASK that is already complete, so a program whose tasks wait for one another
// or for their caller (channels, locks held across tasks, task states while running) behaves otherwise.
// Their synchronisation values also take process-wide serial numbers, which differ between two runs in
// one process.
struct Apart {
  const char* program;
  const char* reason;
};

const Apart kApart[] = {
    {"tasks_async.qarvi", "reports task states while tasks run on pool workers"},
    {"tasks_channel.qarvi", "a task consumes what the caller sends: run at its call it waits forever"},
    {"tasks_counter.qarvi", "counts what tasks running at the same time add"},
    {"sync_lock_blocks.qarvi", "locks held by tasks while the caller waits"},
    {"tasks_named_threads.qarvi", "named threads run beside their caller"},
};

bool runs_apart(const fs::path& program) {
  for (const Apart& apart : kApart)
    if (program.filename() == apart.program) return true;
  return false;
}

// The settings the command-line runs read; every run starts with none of them.
const char* const kSettings[] = {"QARVI_TRACE_CALLS", "YLANG_TRACE_CALLS",    "QARVI_MAX_STEPS",
                                 "YLANG_MAX_STEPS",   "QARVI_MAX_CALL_DEPTH", "YLANG_MAX_CALL_DEPTH"};

// Extra runs of some programs under one environment setting each.
struct SettingRun {
  const char* program;
  const char* setting;
};

const SettingRun kSettingRuns[] = {
    {"lang_routines.qarvi", "QARVI_TRACE_CALLS=1"},    {"lang_classes.qarvi", "QARVI_TRACE_CALLS=1"},
    {"lang_try.qarvi", "QARVI_MAX_STEPS=89"},          {"lang_closures.qarvi", "QARVI_MAX_STEPS=144"},
    {"lang_routines.qarvi", "QARVI_MAX_CALL_DEPTH=3"}, {"lang_loops.qarvi", "QARVI_MAX_STEPS=nope"},
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_stream(FILE* stream) {
  std::string text;
  std::rewind(stream);
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  std::fclose(stream);
  return text;
}

// yl_driver_process_file with standard output and error captured.
Outcome process(int mode, const std::string& path) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  dup2(fileno(out), STDOUT_FILENO);
  dup2(fileno(err), STDERR_FILENO);
  Outcome outcome;
  outcome.status = yl_driver_process_file(mode, path.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  outcome.out = read_stream(out);
  outcome.err = read_stream(err);
  return outcome;
}

// Holds one environment setting ("NAME=VALUE") for a scope, every other command-line setting unset.
class Environment {
 public:
  explicit Environment(const char* setting) {
    for (const char* name : kSettings) unsetenv(name);
    if (setting == nullptr) return;
    const std::string text = setting;
    name_ = text.substr(0, text.find('='));
    setenv(name_.c_str(), text.substr(name_.size() + 1).c_str(), 1);
  }
  ~Environment() {
    if (!name_.empty()) unsetenv(name_.c_str());
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::string name_;
};

size_t replace_all(std::string& text, const std::string& from, const std::string& to) {
  size_t count = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

std::vector<fs::path> compiled_programs() {
  std::vector<fs::path> programs;
  for (const char* folder : {"/tests/compiler/corpus", "/tests/cli/programs"}) {
    for (const auto& entry : fs::directory_iterator(std::string(QARVI_SOURCE_DIR) + folder)) {
      if (entry.path().extension() != ".qarvi" || runs_apart(entry.path())) continue;
      // only what compiles: the others never reach an engine
      Environment none(nullptr);
      if (process(YL_DRIVER_SOURCE_VERIFY_IR, entry.path().string()).status == 0)
        programs.push_back(entry.path());
    }
  }
  std::sort(programs.begin(), programs.end());
  return programs;
}

class EnginePrograms : public testing::Test {
 protected:
  // Runs the program on both engines under `setting` and compares, the listed differences applied.
  void compare(const fs::path& program, const char* setting) {
    Environment environment(setting);
    const std::string name = program.filename().string();
    const std::string label = name + (setting != nullptr ? std::string(" with ") + setting : "");
    Outcome vm = process(YL_DRIVER_SOURCE_RUN_VM, program.string());
    Outcome ir = process(YL_DRIVER_SOURCE_RUN_IR, program.string());
    for (size_t i = 0; i < std::size(kDifferences); ++i) {
      const Difference& d = kDifferences[i];
      const bool program_matches = std::string(d.program) == "*" || name == d.program;
      const bool setting_matches =
          d.setting == nullptr || (setting != nullptr && std::string(setting) == d.setting);
      if (!program_matches || !setting_matches) continue;
      seen_[i] += replace_all(vm.out, d.vm_text, d.ir_text) + replace_all(vm.err, d.vm_text, d.ir_text);
    }
    EXPECT_EQ(ir.status, vm.status) << label;
    EXPECT_EQ(ir.out, vm.out) << label;
    EXPECT_EQ(ir.err, vm.err) << label;
  }

  size_t seen_[std::size(kDifferences)] = {};
};

TEST_F(EnginePrograms, RunAlikeOnTheVmAndTheIrExecutor) {
  const std::vector<fs::path> programs = compiled_programs();
  ASSERT_FALSE(programs.empty());
  for (const fs::path& program : programs) compare(program, nullptr);
  for (const SettingRun& run : kSettingRuns)
    compare(fs::path(QARVI_SOURCE_DIR) / "tests/cli/programs" / run.program, run.setting);
  // a listed difference that no run shows is stale
  for (size_t i = 0; i < std::size(kDifferences); ++i)
    EXPECT_GT(seen_[i], 0u) << kDifferences[i].program << ": " << kDifferences[i].reason;
  for (const Apart& apart : kApart)
    EXPECT_TRUE(fs::exists(fs::path(QARVI_SOURCE_DIR) / "tests/cli/programs" / apart.program))
        << apart.program;
}

}  // namespace
