// Every program that compiles, of the compiler's corpus and of the command-line programs, runs on the two
// direct engines, the IR executor (driver mode 6) and the tree interpreter (driver mode 9), with the
// output, error text and exit status it has on the VM (driver mode 8, the driver's bytecode run path),
// but for the differences listed below, each with its reason. A few programs run again under the limit
// and trace settings of the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cli/compile_driver.h"
#include "engines/support/driver_run.h"

namespace {

namespace fs = std::filesystem;

// What an engine writes in place of the VM's text, and why: every match of `pattern` (an ECMAScript
// regular expression) in the VM's output and error text becomes `replacement`.
struct Difference {
  const char* program; /* file name, or "*" for every program */
  const char* setting; /* the environment setting of the run, or NULL for every run */
  const char* pattern;
  const char* replacement;
  const char* reason;
};

// A run whose outcome on an engine departs from the VM's beyond single texts: the engine's expected output,
// error text and status are kept in tests/engines/outcomes/NAME.out, NAME.err and NAME.status.
struct OwnOutcome {
  const char* program;
  const char* setting; /* NULL: the run without settings */
  const char* name;
  const char* reason;
};

const Difference kIrDifferences[] = {
    {"lang_errors.qarvi", nullptr, "value is not a YVM code block", "value is not a canonical IR code block",
     "calling a value that is no code block names the engine's own kind of code block"},
    {"classes.qarvi", nullptr, "entry routine 'Main' was not found in bytecode module 'classes'",
     "entry routine 'Main' was not found",
     "the IR executor runs IR without bytecode metadata, so its missing-entry error names no module"},
    {"*", "QARVI_TRACE_CALLS=1", R"(\[yvm-dispatch\] )", "[qarvi-ir] ",
     "each engine writes its call-trace lines under its own prefix"},
};

const Difference kTreeDifferences[] = {
    {"classes.qarvi", nullptr, "entry routine 'Main' was not found in bytecode module 'classes'",
     "entry routine 'Main' was not found",
     "the tree interpreter runs a syntax tree without bytecode metadata, so its missing-entry error names no "
     "module"},
    {"lang_errors.qarvi", nullptr, "function 'Typed' returned STRING but declares INTEGER",
     "FUNCTION 'Typed' must return INTEGER, received STRING",
     "the tree interpreter checks a routine's result against its declared type in words of its own"},
    {"lang_errors.qarvi", nullptr, "IF condition must evaluate to LOGICAL", "IF requires LOGICAL",
     "a condition that is not LOGICAL is named by the word of its branch"},
    {"lang_errors.qarvi", nullptr, "DO WHILE condition must evaluate to LOGICAL",
     "DO WHILE condition requires LOGICAL", "a loop condition that is not LOGICAL is named by its loop"},
    {"lang_errors.qarvi", nullptr,
     R"((AND|OR) (left|right) operand must evaluate to LOGICAL, received (\w+))",
     "operator $1 requires LOGICAL operands, $2 operand is $3",
     "AND and OR check their operands in words of their own"},
    {"lang_errors.qarvi", nullptr, "operator NOT requires a LOGICAL operand", "operator NOT requires LOGICAL",
     "the unary operators are the tree interpreter's own, with their own messages"},
    {"lang_errors.qarvi", nullptr, R"(class '(\w+)' has no method named '(\w+)')",
     "class '$1' has no property or method named '$2'",
     "a method that the object's class lacks is looked for as a member holding a code block, whose read "
     "fails"},
    {"lang_errors.qarvi", nullptr, "call -> YLR3015: value is not a YVM code block",
     "call -> YLR3015: value 's' has type STRING and is not callable",
     "a named call of a variable that holds no code block names the variable and its kind"},
    {"*", nullptr, R"(at [\w.$]*\$closure\d+ \()", "at <routine> (",
     "a code block's frame has no name: the tree interpreter names a frame by its declaration, and a code "
     "block declares none"},
    {"*", nullptr, R"(at \w+\.(\w+) \()", "at $1 (",
     "a method's frame is named by its declaration, the method's own name without its class"},
    {"lang_repeated_calls.qarvi", nullptr,
     "text argument -> YLR3004: cannot assign STRING to INTEGER variable 'n'",
     "text argument -> YLR3004: argument 1 for 'Twice' must be INTEGER, received STRING",
     "argument types are checked at the call site, before the routine's frame exists"},
    {"lang_repeated_calls.qarvi", nullptr,
     "NUMBER argument -> YLR3004: cannot assign NUMBER to INTEGER variable 'n'",
     "NUMBER argument -> YLR3004: argument 1 for 'Twice' must be INTEGER, received NUMBER",
     "argument types are checked at the call site, before the routine's frame exists"},
    {"lang_repeated_calls.qarvi", nullptr,
     "method argument -> YLR3004: cannot assign STRING to INTEGER variable 'n'",
     "method argument -> YLR3004: argument 1 for 'Add' must be INTEGER, received STRING",
     "argument types are checked at the call site, before the method's frame exists"},
    {"lang_reused_frames.qarvi", nullptr, "cannot assign INTEGER to STRING variable 'suffix'",
     "argument 1 for 'Tag' must be STRING, received INTEGER",
     "argument types are checked at the call site, before the routine's frame exists"},
    {"lang_repeated_calls.qarvi", nullptr, "call depth limit of 256 was exceeded",
     "call depth limit of 256 was exceeded while invoking 'Endless'",
     "the depth error names the routine that could not be entered"},
    {"lang_routines.qarvi", "QARVI_MAX_CALL_DEPTH=3", "call depth limit of 3 was exceeded",
     "call depth limit of 3 was exceeded while invoking 'Factorial'",
     "the depth error names the routine that could not be entered"},
    {"lang_repeated_calls.qarvi", nullptr,
     R"(code block '[^']*' expects (\d+) (arguments?) but received (\d+))",
     "CODEBLOCK expects $1 $2, received $3", "a code block's arity error names no routine"},
    {"form_controls_table_columns.qarvi", nullptr,
     "an unknown method -> YLR3014: MAP has no callable member named 'Sort'",
     "an unknown method -> QFC5201: TableView Columns must be an ARRAY of STRING values",
     "a method the control does not answer is read as a member first, and a TableView checks its Columns "
     "before every member read"},
    {"*", nullptr, R"(MAP has no callable member named '(\w+)')", "member '$1' is not callable",
     "a method call on a MAP reads the member and calls what it holds; a missing member reads as NULL, which "
     "is not callable"},
    {"lang_counted_loops.qarvi", nullptr, R"(INTEGER overflow in operator \+)",
     "INTEGER overflow in FOR increment",
     "an INTEGER loop variable that would overflow at the loop's increment is named by the loop"},
    {"*", "QARVI_TRACE_CALLS=1", R"(\[yvm-dispatch\] (enter|leave) [\w.$]*\$closure\d+ [^\n]*\n)", "",
     "code-block calls write no trace lines"},
    {"*", "QARVI_TRACE_CALLS=1", R"(\[yvm-dispatch\] (enter|leave) [\w.]*\$property\$\w+ [^\n]*\n)", "",
     "a property's initial value is evaluated in the frame of the code that runs NEW, not as a routine"},
    {"*", "QARVI_TRACE_CALLS=1", R"(\[yvm-dispatch\] enter (\w+\.)?(\w+) depth=(\d+))",
     "trace: enter $2 (depth=$3)",
     "the tree interpreter writes its trace lines in its own form, naming a method without its class"},
    {"*", "QARVI_TRACE_CALLS=1", R"(\[yvm-dispatch\] leave (\w+\.)?(\w+) depth=(\d+) flow=return)",
     "trace: leave $2 (depth=$3, ok)",
     "the tree interpreter writes its trace lines in its own form, naming a method without its class"},
    {"*", "QARVI_TRACE_CALLS=1", R"(\[yvm-dispatch\] leave (\w+\.)?(\w+) depth=(\d+) flow=throw)",
     "trace: leave $2 (depth=$3, error)",
     "the tree interpreter writes its trace lines in its own form, naming a method without its class"},
};

const OwnOutcome kTreeOutcomes[] = {
    {"lang_classes.qarvi", nullptr, "tree_lang_classes",
     "a bare name is a variable of the frame or a PUBLIC one, never a property of THIS, so `Count = Count + "
     "n` "
     "in a method fails"},
    {"lang_classes.qarvi", "QARVI_TRACE_CALLS=1", "tree_lang_classes_trace",
     "a bare name is a variable of the frame or a PUBLIC one, never a property of THIS (and methods trace "
     "under their own names)"},
    {"lang_try.qarvi", "QARVI_MAX_STEPS=89", "tree_lang_try_steps",
     "the tree interpreter counts a step per statement, expression node and loop round, so the limit ends "
     "the "
     "run elsewhere"},
    {"lang_closures.qarvi", "QARVI_MAX_STEPS=144", "tree_lang_closures_steps",
     "the tree interpreter counts a step per statement, expression node and loop round, so the limit ends "
     "the "
     "run elsewhere"},
};

struct Engine {
  const char* name;
  int mode;
  std::span<const Difference> differences;
  std::span<const OwnOutcome> outcomes;
};

const Engine kEngines[] = {
    {"IR executor", YL_DRIVER_SOURCE_RUN_IR, kIrDifferences, {}},
    {"tree interpreter", YL_DRIVER_SOURCE_INTERPRET, kTreeDifferences, kTreeOutcomes},
};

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
    {"lang_closures.qarvi", "QARVI_TRACE_CALLS=1"},    {"uncaught_in_method.qarvi", "QARVI_TRACE_CALLS=1"},
};

using Outcome = enginetest::DriverOutcome;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text with every path into the source tree made relative to it.
std::string relative_paths(std::string text) {
  const std::string root = std::string(QARVI_SOURCE_DIR) + "/";
  for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
    text.erase(at, root.size());
  return text;
}

// A driver run; paths in the texts relative to the source tree.
Outcome process(int mode, const std::string& path) {
  Outcome outcome = enginetest::run_driver(mode, path);
  outcome.out = relative_paths(outcome.out);
  outcome.err = relative_paths(outcome.err);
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

// Holds the working directory at `folder` for a scope, so that a program finds the files it reads beside
// itself wherever the test binary was started.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(saved_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path saved_;
};

// Replaces every match of `pattern` in `text`; the number of matches.
size_t replace_all(std::string& text, const std::regex& pattern, const char* replacement) {
  const auto matches =
      std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
  if (matches > 0) text = std::regex_replace(text, pattern, replacement);
  return static_cast<size_t>(matches);
}

// A listed program (or "*") and setting (NULL: every run) match the run.
bool applies(const char* program, const char* setting, const std::string& name, const char* run_setting) {
  const bool program_matches = std::string(program) == "*" || name == program;
  const bool setting_matches =
      setting == nullptr || (run_setting != nullptr && std::string(setting) == run_setting);
  return program_matches && setting_matches;
}

// Programs that cannot run alike, and why: both direct engines run an ASYNC routine to its end at its call
// and wrap the outcome in a TASK that is already complete, so a program whose tasks wait for one another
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
  // Runs the program on the VM and on every direct engine under `setting` and compares, the listed
  // differences applied.
  void compare(const fs::path& program, const char* setting) {
    Environment environment(setting);
    InFolder in_folder(program.parent_path());
    const std::string name = program.filename().string();
    const Outcome vm = process(YL_DRIVER_SOURCE_RUN_VM, program.string());
    for (size_t e = 0; e < std::size(kEngines); ++e) {
      const Engine& engine = kEngines[e];
      const std::string label =
          name + (setting != nullptr ? std::string(" with ") + setting : "") + " on the " + engine.name;
      const Outcome ran = process(engine.mode, program.string());
      Outcome expected = vm;
      if (!own_outcome(e, name, setting, &expected)) apply_differences(e, name, setting, &expected);
      EXPECT_EQ(ran.status, expected.status) << label;
      EXPECT_EQ(ran.out, expected.out) << label;
      EXPECT_EQ(ran.err, expected.err) << label;
    }
  }

  // The engine's own expected outcome of the run, when it has one.
  bool own_outcome(size_t e, const std::string& name, const char* setting, Outcome* expected) {
    const std::span<const OwnOutcome> outcomes = kEngines[e].outcomes;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const OwnOutcome& own = outcomes[i];
      const bool same_setting = own.setting == nullptr
                                    ? setting == nullptr
                                    : setting != nullptr && std::string(own.setting) == setting;
      if (name != own.program || !same_setting) continue;
      const fs::path base = fs::path(QARVI_SOURCE_DIR) / "tests/engines/outcomes" / own.name;
      expected->out = read_file(base.string() + ".out");
      expected->err = read_file(base.string() + ".err");
      expected->status = std::stoi(read_file(base.string() + ".status"));
      ++seen_outcomes_[e][i];
      return true;
    }
    return false;
  }

  void apply_differences(size_t e, const std::string& name, const char* setting, Outcome* expected) {
    const std::span<const Difference> differences = kEngines[e].differences;
    for (size_t i = 0; i < differences.size(); ++i) {
      const Difference& d = differences[i];
      if (!applies(d.program, d.setting, name, setting)) continue;
      const std::regex pattern(d.pattern);
      seen_[e][i] += replace_all(expected->out, pattern, d.replacement) +
                     replace_all(expected->err, pattern, d.replacement);
    }
  }

  std::vector<size_t> seen_[std::size(kEngines)];
  std::vector<size_t> seen_outcomes_[std::size(kEngines)];
};

TEST_F(EnginePrograms, RunAlikeOnTheVmAndTheDirectEngines) {
  for (size_t e = 0; e < std::size(kEngines); ++e) {
    seen_[e].assign(kEngines[e].differences.size(), 0);
    seen_outcomes_[e].assign(kEngines[e].outcomes.size(), 0);
  }
  const std::vector<fs::path> programs = compiled_programs();
  ASSERT_FALSE(programs.empty());
  for (const fs::path& program : programs) compare(program, nullptr);
  for (const SettingRun& run : kSettingRuns)
    compare(fs::path(QARVI_SOURCE_DIR) / "tests/cli/programs" / run.program, run.setting);
  // a listed difference that no run shows is stale
  for (size_t e = 0; e < std::size(kEngines); ++e) {
    for (size_t i = 0; i < kEngines[e].differences.size(); ++i)
      EXPECT_GT(seen_[e][i], 0u) << kEngines[e].name << ", " << kEngines[e].differences[i].program << ": "
                                 << kEngines[e].differences[i].reason;
    for (size_t i = 0; i < kEngines[e].outcomes.size(); ++i)
      EXPECT_GT(seen_outcomes_[e][i], 0u) << kEngines[e].name << ", " << kEngines[e].outcomes[i].name;
  }
  for (const Apart& apart : kApart)
    EXPECT_TRUE(fs::exists(fs::path(QARVI_SOURCE_DIR) / "tests/cli/programs" / apart.program))
        << apart.program;
}

}  // namespace
