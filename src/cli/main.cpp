// Process entry of ziruzed.
#include "cli/command_line.h"

int main(int argc, char** argv) {
  return ziruzed_cli_main(argc, argv);
}
