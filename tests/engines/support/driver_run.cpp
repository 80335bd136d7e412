// Runs a source file through the command-line driver with standard output and error captured.
#include "engines/support/driver_run.h"

#include <unistd.h>

#include <cstdio>

#include "cli/compile_driver.h"

namespace enginetest {

namespace {

// Rewinding is needed because the writer went through a duplicated descriptor that shares this
// file's offset, which is left at the end. Closing also deletes the temporary file.
std::string read_stream(FILE* stream) {
  std::string text;
  std::rewind(stream);
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  std::fclose(stream);
  return text;
}

}  // namespace

DriverOutcome run_driver(int mode, const std::string& path) {
  // Text already buffered must reach the real streams now, or it would land in the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  dup2(fileno(out), STDOUT_FILENO);
  dup2(fileno(err), STDERR_FILENO);
  DriverOutcome outcome;
  outcome.status = yl_driver_process_file(mode, path.c_str());
  // Flushed while the descriptors still point at the temporary files; after the restore, buffered
  // driver output would escape the capture.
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

}  // namespace enginetest
