// A python3 test peer as a child process: started with its standard output on a pipe, waited on until
// it prints "PORT <n>" (the port it listens on, chosen at run time), stopped by its process id.
#ifndef QARVI_TESTS_DATABASE_SUPPORT_PEER_PROCESS_H
#define QARVI_TESTS_DATABASE_SUPPORT_PEER_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// Runs `command` (argv[0] found on PATH). The child's id, or -1 when it cannot start; *port is the port
// it reported within `milliseconds`, else 0.
pid_t start_peer_process(const std::vector<std::string>& command, int milliseconds, uint16_t* port);

// Runs `command` to its end with its standard output discarded: the exit status, or -1.
int run_peer_command(const std::vector<std::string>& command);

// Ends the child with SIGTERM and reaps it; -1 is ignored.
void stop_peer_process(pid_t pid);

}  // namespace fixture

#endif
