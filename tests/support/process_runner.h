// Runs a built executable with arguments and extra environment settings, capturing its standard output,
// standard error and exit status (end-to-end tests of the command-line tools).
#ifndef QARVI_TESTS_SUPPORT_PROCESS_RUNNER_H
#define QARVI_TESTS_SUPPORT_PROCESS_RUNNER_H

#include <string>
#include <utility>
#include <vector>

namespace fixture {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
};

// `environment` entries are NAME=VALUE set on top of the test's own environment, or NAME alone to unset.
// Before them the child gets a private home in the test's scratch directory (private_home_settings), so
// it writes nothing into the home of whoever runs the suite. It runs in `working_directory` when one is
// given, else in the scratch directory, so that no result depends on where the test binary started.
ProcessResult run_process(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment = {},
                          const std::string& working_directory = {});

// The environment run_process gives a child, as NAME=VALUE texts: this process's own, the private home,
// then `changes`. For tests that start a child themselves.
std::vector<std::string> child_environment(const std::vector<std::string>& changes = {});

// The ziruzed executable of this build tree.
std::string ziruzed_path();

// A fresh empty directory under the build tree, named after the running test.
std::string scratch_directory();

}  // namespace fixture

#endif
