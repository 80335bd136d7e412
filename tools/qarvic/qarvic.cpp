// qarvic: the Qarvi compiler command, a thin front over the driver's compile paths.
//
//   qarvic tokens|tree|check|model|ir|verify|disasm FILE.qarvi   print one stage's result
//   qarvic run FILE.qarvi                                        compile and run on the VM
//   qarvic run-ir|interpret FILE.qarvi                           run on the direct engines
//   qarvic build [-o OUT.qbc] [--name NAME --version VERSION] FILE.qarvi
//
// Exit status: 0 success (or the program's own status for the run commands), 1 a source that cannot
// be read, compiled, written or run, 2 usage errors and refused limit settings.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/compile_driver.h"
#include "cli/driver.h"

namespace {

struct Command {
  const char* name;
  int mode;
};

constexpr Command kStageCommands[] = {
    {"tokens", YL_DRIVER_SOURCE_TOKENS}, {"tree", YL_DRIVER_SOURCE_TREE},
    {"check", YL_DRIVER_SOURCE_CHECK},   {"model", YL_DRIVER_SOURCE_MODEL},
    {"ir", YL_DRIVER_SOURCE_IR},         {"verify", YL_DRIVER_SOURCE_VERIFY_IR},
    {"run-ir", YL_DRIVER_SOURCE_RUN_IR}, {"disasm", YL_DRIVER_SOURCE_DISASSEMBLE},
    {"run", YL_DRIVER_SOURCE_RUN_VM},    {"interpret", YL_DRIVER_SOURCE_INTERPRET},
};

constexpr const char* kUsage =
    "usage: qarvic COMMAND FILE.qarvi\n"
    "  tokens     print the token listing\n"
    "  tree       print the syntax tree\n"
    "  check      run the semantic analysis\n"
    "  model      print the semantic model\n"
    "  ir         print the verified IR listing\n"
    "  verify     lower to IR and verify it\n"
    "  disasm     compile to bytecode and print the disassembly\n"
    "  run        compile to bytecode and run Main on the VM\n"
    "  run-ir     run on the IR executor\n"
    "  interpret  run on the tree interpreter\n"
    "  build [-o OUT.qbc] [--name NAME --version VERSION] FILE.qarvi\n"
    "             write a bytecode module (OUT defaults to FILE with the extension .qbc)\n"
    "qarvic --help | --version\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::string default_output(const std::string& input) {
  size_t slash = input.find_last_of('/');
  size_t dot = input.find_last_of('.');
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_extension ? input.substr(0, dot) : input) + ".qbc";
}

// build [-o OUT] [--name NAME] [--version VERSION] FILE, options in any order before FILE.
int build(int argc, char** argv) {
  const char* output = nullptr;
  const char* name = nullptr;
  const char* version = nullptr;
  const char* input = nullptr;
  for (int i = 0; i < argc; ++i) {
    const char* argument = argv[i];
    const char** value = std::strcmp(argument, "-o") == 0          ? &output
                         : std::strcmp(argument, "--name") == 0    ? &name
                         : std::strcmp(argument, "--version") == 0 ? &version
                                                                   : nullptr;
    if (value != nullptr) {
      if (i + 1 >= argc) return usage();
      *value = argv[++i];
    } else if (input == nullptr && argument[0] != '-') {
      input = argument;
    } else {
      return usage();
    }
  }
  if (input == nullptr) return usage();
  std::string target = output != nullptr ? std::string(output) : default_output(input);
  if (name == nullptr && version == nullptr) return yl_driver_emit_bytecode(input, target.c_str());
  return yl_driver_emit_bytecode_module(input, target.c_str(), name, version);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    yl_driver_print_version(stdout, "qarvic");
    return 0;
  }
  if (argc < 3) return usage();
  if (std::strcmp(argv[1], "build") == 0) return build(argc - 2, argv + 2);
  if (argc != 3) return usage();
  for (const Command& command : kStageCommands) {
    if (std::strcmp(argv[1], command.name) == 0) return yl_driver_process_file(command.mode, argv[2]);
  }
  return usage();
}
