/* The command line's side of standalone executables: running the embedded bundle of an image, and the
 * information and verification lines that `--standalone-info`, `--standalone-verify`, `info` and
 * `verify` print for one.
 *
 * Every function returns a process exit status (0 success or the program's own status, 1 a failure, 2 a
 * refused limit setting) and prints its own lines: results on standard output, diagnostics on standard
 * error. */
#ifndef QARVI_CLI_STANDALONE_LAUNCH_H
#define QARVI_CLI_STANDALONE_LAUNCH_H

namespace qarvi::cli {

/* Opens the embedded bundle of the image at `path` with every check (the target platform included) and
 * runs it as bundle launch runs a bundle. */
int standalone_run_bundle(const char* path);

/* Opens the embedded bundle as standalone_run_bundle does and describes the application and the image. */
int standalone_info(const char* path);

/* Verifies the image without the platform check and prints the verification line. */
int standalone_verify(const char* path);

}  // namespace qarvi::cli

#endif
