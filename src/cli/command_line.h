/* The command line of ziruzed: selects a command from the arguments and hands it to the driver, the
 * linker or the hosts; an executable whose file a standalone footer closes runs its embedded
 * application instead. Writes only to standard output and standard error and returns the process exit
 * status (0 success or the program's own status, 1 a failed file, link or run, 2 a usage error). */
#ifndef QARVI_CLI_COMMAND_LINE_H
#define QARVI_CLI_COMMAND_LINE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The whole command line; `argv[0]` is the program name. */
int ziruzed_cli_main(int argc, char** argv);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace qarvi::cli {

/* True when `path` is at least five bytes long and ends in ".qapp" or ".yapp" (exact case). */
bool path_is_application_bundle(const char* path);

}  // namespace qarvi::cli
#endif

#endif
