// Runs a source file through the command-line driver in one of its run modes, in this process, with
// standard output and error captured.
#ifndef QARVI_TESTS_ENGINES_SUPPORT_DRIVER_RUN_H
#define QARVI_TESTS_ENGINES_SUPPORT_DRIVER_RUN_H

#include <string>

namespace enginetest {

struct DriverOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// yl_driver_process_file(mode, path) with its standard output and error.
DriverOutcome run_driver(int mode, const std::string& path);

}  // namespace enginetest

#endif
