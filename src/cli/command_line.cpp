// The command line of ziruzed: usage texts and the dispatch of commands.
#include "cli/command_line.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "builtins/library/first_run.h"
#include "cli/bundle_launch.h"
#include "cli/driver.h"
#include "cli/gui_cli.h"
#include "cli/serve_command.h"
#include "cli/standalone_launch.h"
#include "cli/web_command.h"
#include "containers/bundle.h"
#include "containers/standalone.h"
#include "forms/form_resource.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "runtime/diagnostics.h"
#include "runtime/platform.h"
#include "runtime/value.h"
#include "vm/linked_run.h"
#include "vm/vm.h"

namespace qarvi::cli {

namespace {

// Chooses one command from the arguments and returns its exit status. ziruzed_cli_main prepares
// the process and then asks whether its own file is a standalone image; if so, run_standalone
// takes over and the normal commands are out of reach. Otherwise the argument count leads to
// run_single_argument or run_command, which passes the three-argument forms it has not handled to
// run_two_arguments. Bundles go on to bundle launch, bytecode files to the driver, and the link
// commands through link_files to a dump or to run_linked. The order of the tests is part of the
// behaviour, since one command line can match several.
constexpr const char* kAbout = "ziruzed is made by the Qarvi language project.";

constexpr const char* kUsage =
    "\n"
    "Qarvi Virtual Machine and application host\n"
    "\n"
    "Global options:\n"
    "  --version              Print version information\n"
    "  --about                Print company information\n"
    "\n"
    "Execution:\n"
    "  ziruzed <file.qbc>\n"
    "  ziruzed <application.qapp>\n"
    "  ziruzed web <application.qapp> [--no-browser ...]\n"
    "  ziruzed serve <application.qbc|application.qapp> [--config server.conf]\n"
    "  ziruzed gui [--backend auto|headless|x11|cocoa] <form.qres> <modules...>\n"
    "\n"
    "Inspection:\n"
    "  ziruzed verify <file.qbc|application.qapp|standalone>\n"
    "  ziruzed info <application.qapp|standalone>\n"
    "  ziruzed disasm <file.qbc>\n"
    "  ziruzed profile <file.qbc>\n"
    "\n"
    "Linking:\n"
    "  ziruzed link <entry-module> <module1.qbc> [module2.qbc ...]\n"
    "  ziruzed link-entry <entry-module> <routine> <module1.qbc> [...]\n"
    "  ziruzed link-check <module1.qbc> [module2.qbc ...]\n"
    "\n"
    "Compatibility aliases:\n"
    "  --verify, --disassemble, --profile, --bundle, --verify-bundle,\n"
    "  --bundle-info, --link, --link-entry, --link-only, --gui-headless\n"
    "\n"
    "A ziruzed executable is also the launcher image used by\n"
    "'qarvic build --standalone'. The normal ziruzed binary has no embedded\n"
    "application; generated application executables detect and run their\n"
    "embedded .qapp automatically.\n";

constexpr const char* kStandaloneUsage =
    "Qarvi standalone application\n"
    "\n"
    "Usage:\n"
    "  application\n"
    "  application --standalone-info\n"
    "  application --standalone-verify\n";

// Size of the path buffer on ziruzed_cli_main's stack, terminator included; a longer argv[0] is
// refused by find_own_path.
constexpr size_t kOwnPathSize = 16384;

// Any of these beside a bundle path sends the command line to the web front end. They are compared
// as whole arguments, so "--port 8080" is recognised but "--port=8080" is not.
constexpr const char* kWebOptions[] = {"--no-browser", "--no-url",       "--port",
                                       "--timeout-ms", "--keep-running", "--trace"};

bool is(const char* text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (std::strcmp(text, word) == 0) return true;
  }
  return false;
}

// Callers pair the stream with the status: requested help goes to standard output with 0, a usage
// error to standard error with 2.
int print_usage(FILE* stream, int status) {
  yl_driver_print_version(stream, "ziruzed");
  std::fputs(kUsage, stream);
  return status;
}

int print_version() {
  yl_driver_print_version(stdout, "ziruzed");
  return 0;
}

int print_about() {
  std::printf("%s\n", kAbout);
  return 0;
}

// The two flags are collected independently, so the order does not matter: "--no-browser app.qapp"
// and "app.qapp --no-browser" both match. One without the other does not.
bool is_web_command_line(int argc, char** argv) {
  bool bundle = false;
  bool web_option = false;
  for (int i = 1; i < argc; ++i) {
    bundle = bundle || path_is_application_bundle(argv[i]);
    for (const char* option : kWebOptions) web_option = web_option || std::strcmp(argv[i], option) == 0;
  }
  return bundle && web_option;
}

// Runs `routine` of `entry_module` across a linked set on a new VM with the environment's limits.
int run_linked(const YLVmLinker* linker, const char* entry_module, const char* routine) {
  // Initialised before the limits call, which overwrites two fields and uses the error stream set
  // here.
  YLVmConfig config;
  yl_vm_config_init(&config);
  if (!yl_application_execution_limits(&config.step_limit, &config.call_depth_limit, config.error_stream))
    return 2;
  YLRuntimeStatus create_status = YL_RUNTIME_OK;
  YLVm* vm = yl_vm_create(&config, &create_status);
  if (vm == nullptr) {
    std::fprintf(stderr, "ziruzed: cannot create VM: %s\n", yl_runtime_status_name(create_status));
    return 1;
  }
  YLVmExecutionResult result{};
  yl_vm_execute_linked(&result, vm, linker, entry_module, routine);
  int status = result.exit_code;
  if (!result.success) {
    // A failed run carries its reason in the result value: either a runtime error, printed as
    // such, or another value, printed as text. Both are read before the result is freed below.
    const YLRuntimeError* error = yl_value_as_error(&result.value);
    if (error != nullptr) {
      yl_runtime_error_print(error, nullptr, stderr);
    } else {
      char* text = yl_value_to_string(&result.value);
      // The conversion may yield NULL or an empty string; both print as "runtime error".
      std::fprintf(stderr, "ziruzed: execution failed: %s\n",
                   text != nullptr && text[0] ? text : "runtime error");
      yl_value_string_free(text);
    }
    // Replaces whatever exit code the failed run left, so a failure cannot be reported as 0.
    status = 1;
  }
  yl_vm_execution_result_free(&result);
  yl_vm_destroy(vm);
  return status;
}

// A linker holding the bytecode files argv[first] to argv[argc - 1], linked; NULL after the error of the
// layer that failed has been printed.
YLVmLinker* link_files(int first, int argc, char** argv) {
  YLVmLinkError error;
  yl_vm_link_error_init(&error);
  YLVmLinkerConfig config;
  yl_vm_linker_config_init(&config);
  YLVmLinker* linker = yl_vm_linker_create(&config, &error);
  // Carries success through all the steps: once false, the loop stops, the link step is skipped
  // and the clean-up below runs.
  bool linked = linker != nullptr;
  for (int i = first; linked && i < argc; ++i) {
    YLBytecodeModule* module = yl_driver_load_bytecode_file(argv[i]);
    linked = module != nullptr && yl_vm_linker_add_module(linker, module, &error) == YL_VM_LINK_OK;
    // Freed after each round, whether or not it was added, so the linker may not rely on this
    // module object afterwards. After a failed load the pointer is NULL here.
    yl_bytecode_module_free(module);
  }
  linked = linked && yl_vm_linker_link(linker, &error) == YL_VM_LINK_OK;
  if (!linked) {
    yl_vm_link_error_print(&error, stderr);
    // Also reached with a NULL linker when creation itself failed. Clearing the pointer afterwards
    // is what tells link_modules about the failure.
    yl_vm_linker_destroy(linker);
    linker = nullptr;
  }
  yl_vm_link_error_free(&error);
  return linker;
}

// The three link commands: load every module from argv[first], link, then dump, or run `routine` of
// `entry_module`.
int link_modules(int first, int argc, char** argv, const char* entry_module, const char* routine) {
  // `first` is the index after the command and its names: 2 for link-check, 3 for link, 4 for
  // link-entry.
  if (first >= argc) {
    std::fputs("ziruzed: no bytecode modules were supplied\n", stderr);
    return 2;
  }
  YLVmLinker* linker = link_files(first, argc, argv);
  if (linker == nullptr) return 1;
  int status = 0;
  // A null entry module selects the dump; `routine` is not used then.
  if (entry_module == nullptr) {
    yl_vm_linker_dump(linker, stdout);
  } else {
    status = run_linked(linker, entry_module, routine);
  }
  yl_vm_linker_destroy(linker);
  return status;
}

// ---- The gui subcommand ----

// "ziruzed gui [options] <form.qres> <modules...>": reads the options and runs the form; "--gui-headless"
// (`headless`) starts from the headless backend with the headless fallback on.
int run_gui_command(int argc, char** argv, bool headless) {
  // Kept as an int because the parser reports an unknown name as a negative number; it is cast to
  // the enum only after that check.
  int backend = headless ? YL_GUI_BACKEND_HEADLESS : YL_GUI_BACKEND_AUTO;
  bool fallback = headless;
  bool trace = false;
  int i = 2;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const char* option = argv[i];
    const char* name = nullptr;
    // As the last argument "--backend" has no value to take, so it matches no branch and ends the
    // option loop.
    if (std::strcmp(option, "--backend") == 0 && i + 1 < argc) {
      name = argv[++i];
    } else if (std::strncmp(option, "--backend=", 10) == 0) {
      name = option + 10;
    } else if (std::strcmp(option, "--trace") == 0) {
      trace = true;
    } else if (std::strcmp(option, "--headless-fallback") == 0) {
      fallback = true;
    } else {
      break;  // an unrecognised option is taken as the form resource
    }
    // Runs only for a round that named a backend. The last name given wins, and it also replaces
    // the headless start value of "--gui-headless", while the fallback stays on.
    if (name != nullptr && (backend = yl_gui_cli_parse_backend(name)) < 0) {
      std::fprintf(stderr, "ziruzed gui: unknown backend '%s'\n", name);
      return 2;
    }
  }
  // A form and at least one module must remain. For "ziruzed gui --trace f.qres a.qbc" argc is 5
  // and i ends at 3: argv[3] is the form, and one module follows from argv + 4.
  if (argc - i < 2) {
    yl_gui_cli_print_usage(stderr, "ziruzed gui");
    return 2;
  }
  return yl_gui_cli_run(argv[i], argc - i - 1, argv + i + 1, static_cast<YLGuiBackend>(backend), fallback,
                        trace);
}

// A console bundle given program arguments (argv[2] on), which APPARGUMENTS hands to the program.
int run_bundle_with_arguments(const char* path, int argc, char** argv) {
  // Opened here and not through process_bundle, because the bundle's kind has to be known before
  // the arguments are accepted.
  YLBundleError error;
  yl_bundle_error_init(&error);
  YLBundle* bundle = yl_bundle_open(path, &error);
  int status = 1;
  if (bundle == nullptr) {
    yl_bundle_error_print(&error, stderr);
  } else if (yl_bundle_is_gui_application(bundle) || yl_bundle_is_web_gui_application(bundle)) {
    std::fputs("ziruzed: application arguments are supported for console .qapp applications\n", stderr);
    // Status 2, since the command line is at fault and not the bundle.
    status = 2;
  } else if (!qarvi_first_run_set_arguments(argc - 2, argv + 2)) {
    std::fputs("ziruzed: application arguments exceed supported limits\n", stderr);
    status = 2;
  } else {
    status = process_loaded_bundle(bundle, true, false, &error);
  }
  // Reached on every path, including a failed open, where the bundle is NULL.
  yl_bundle_close(bundle);
  yl_bundle_error_free(&error);
  return status;
}

int run_single_argument(const char* argument) {
  if (is(argument, {"--help", "-h"})) return print_usage(stdout, 0);
  if (is(argument, {"--version"})) return print_version();
  if (is(argument, {"--about"})) return print_about();
  if (is(argument, {"--engine", "engine"})) {
    std::printf("%s\n", yl_vm_engine_name());
    return 0;
  }
  if (is(argument, {"web"}) || is(argument, {"serve"})) {
    // Gives the front end the same shape as run_command does: the command word as argv[0], here
    // with nothing after it, and a closing null.
    char* command_argv[] = {const_cast<char*>(argument), nullptr};
    return is(argument, {"web"}) ? yl_web_cli_main(1, command_argv) : qarvi_backend_cli_main(1, command_argv);
  }
  if (path_is_application_bundle(argument)) return process_bundle(argument, true, false);
  // Whatever matched nothing above is taken as a bytecode file, so a mistyped option is reported
  // by the driver as a file and not as a usage error.
  return yl_driver_process_bytecode_file(YL_DRIVER_MODE_EXECUTE, argument);
}

int run_two_arguments(const char* command, const char* file, int argc, char** argv) {
  if (is(command, {"verify", "--verify"})) {
    // The name decides before the content here, while "info" below asks in the opposite order: a
    // standalone image named "x.qapp" is verified as a bundle but described as a standalone.
    if (path_is_application_bundle(file)) return process_bundle(file, false, false);
    if (yl_standalone_is_image(file)) return standalone_verify(file);
    return yl_driver_process_bytecode_file(YL_DRIVER_MODE_VERIFY, file);
  }
  if (is(command, {"disasm", "disassemble", "--disassemble"})) {
    return yl_driver_process_bytecode_file(YL_DRIVER_MODE_DISASSEMBLE, file);
  }
  if (is(command, {"profile", "--profile"})) return yl_driver_execute_bytecode_file(file, true);
  if (is(command, {"info"})) {
    if (yl_standalone_is_image(file)) return standalone_info(file);
    if (path_is_application_bundle(file)) return process_bundle(file, false, true);
    // A bytecode file has no description of its own, so "info" verifies it.
    return yl_driver_process_bytecode_file(YL_DRIVER_MODE_VERIFY, file);
  }
  // The three "--bundle" forms do not test the suffix, so they open a bundle under any file name.
  if (is(command, {"--bundle"})) return process_bundle(file, true, false);
  if (is(command, {"--verify-bundle"})) return process_bundle(file, false, false);
  if (is(command, {"--bundle-info"})) return process_bundle(file, false, true);
  // With one operand no module can follow the form, so the result is status 2: usually the gui
  // usage text, or the message for an unknown "--backend=" name.
  if (is(command, {"gui", "--gui", "--gui-headless"}))
    return run_gui_command(argc, argv, is(command, {"--gui-headless"}));
  if (is(command, {"link-check", "--link-only"})) return link_modules(2, argc, argv, nullptr, nullptr);
  return print_usage(stderr, 2);
}

int run_command(int argc, char** argv) {
  const char* command = argv[1];
  // Drops the program name so that the command word becomes argv[0]. Tested before the web-option
  // search, which would otherwise match "web app.qapp --no-browser" and pass the command line on
  // unshifted.
  if (is(command, {"web"})) return yl_web_cli_main(argc - 1, argv + 1);
  if (is(command, {"serve"})) return qarvi_backend_cli_main(argc - 1, argv + 1);
  // A bundle path and a web option anywhere: the whole command line goes to the web front end.
  if (is_web_command_line(argc, argv)) return yl_web_cli_main(argc, argv);
  // With a bundle first, everything after it belongs to the program, even a word that is also a
  // command here.
  if (path_is_application_bundle(command)) return run_bundle_with_arguments(command, argc, argv);
  // Takes all remaining three-argument lines, so the tests below see at least four arguments.
  if (argc == 3) return run_two_arguments(command, argv[2], argc, argv);
  if (is(command, {"gui", "--gui", "--gui-headless"}))
    return run_gui_command(argc, argv, is(command, {"--gui-headless"}));
  if (is(command, {"link-check", "--link-only"})) return link_modules(2, argc, argv, nullptr, nullptr);
  // The smallest form is "link M a.qbc" with argc 4. link-entry needs one more for its routine;
  // with argc 4 it ends in the usage text.
  if (argc >= 4 && is(command, {"link", "--link"})) return link_modules(3, argc, argv, argv[2], "Main");
  if (argc >= 5 && is(command, {"link-entry", "--link-entry"}))
    return link_modules(4, argc, argv, argv[2], argv[3]);
  return print_usage(stderr, 2);
}

// ---- Standalone mode ----

int refuse_application_arguments() {
  std::fputs("ziruzed: application arguments are not exposed to Qarvi yet\n", stderr);
  return 2;
}

// The executable's own path from the system, else argv[0] when it fits.
bool find_own_path(const char* argv0, char (&path)[kOwnPathSize]) {
  if (yl_platform_executable_path(path, sizeof path)) return true;
  // The length must stay below the buffer size, leaving room for the NUL that strcpy writes: 16383
  // bytes fit, 16384 do not.
  if (argv0 == nullptr || argv0[0] == '\0' || std::strlen(argv0) >= sizeof path) return false;
  std::strcpy(path, argv0);
  return true;
}

// An executable carrying an application runs it and answers only its five options.
int run_standalone(const char* own_path, int argc, char** argv) {
  // The embedded application starts only when there are no arguments at all.
  if (argc == 1) return standalone_run_bundle(own_path);
  if (argc == 2) {
    const char* option = argv[1];
    if (is(option, {"--help", "-h"})) {
      std::fputs(kStandaloneUsage, stdout);
      return 0;
    }
    if (is(option, {"--version"})) return print_version();
    if (is(option, {"--about"})) return print_about();
    if (is(option, {"--standalone-info"})) return standalone_info(own_path);
    if (is(option, {"--standalone-verify"})) return standalone_verify(own_path);
  }
  // Reached by an unknown single option and by two or more arguments, even when the first of them
  // is a known option.
  return refuse_application_arguments();
}

}  // namespace

// Judges the name alone; the file is not opened and need not exist. For "a.qapp" (6 bytes) the
// suffix starts at index 1; the bare name ".qapp" also counts.
bool path_is_application_bundle(const char* path) {
  if (path == nullptr) return false;
  size_t length = std::strlen(path);
  if (length < 5) return false;
  const char* suffix = path + length - 5;
  return std::strcmp(suffix, ".qapp") == 0 || std::strcmp(suffix, ".yapp") == 0;
}

}  // namespace qarvi::cli

extern "C" int ziruzed_cli_main(int argc, char** argv) {
  using namespace qarvi::cli;
  yl_platform_process_initialize();
  yl_form_resource_services_install();
  // Starts with an empty program argument list, which stays in force for each run except that of
  // run_bundle_with_arguments.
  if (!qarvi_first_run_set_arguments(0, nullptr)) return 2;
  char own_path[kOwnPathSize];
  // Without argv[0] only the system can name the executable, so find_own_path is not used here.
  if (argc <= 0) {
    bool standalone =
        yl_platform_executable_path(own_path, sizeof own_path) && yl_standalone_is_image(own_path);
    return standalone ? refuse_application_arguments() : print_usage(stderr, 2);
  }
  // Comes before any command is read, so in a standalone executable words such as "web" or
  // "verify" are refused as application arguments. When no own path can be found, the program
  // behaves as the plain ziruzed.
  if (find_own_path(argv[0], own_path) && yl_standalone_is_image(own_path))
    return run_standalone(own_path, argc, argv);
  if (argc == 1) return print_usage(stderr, 2);
  if (argc == 2) return run_single_argument(argv[1]);
  return run_command(argc, argv);
}
