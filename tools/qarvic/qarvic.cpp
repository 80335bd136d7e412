// qarvic: the Qarvi compiler command, a thin front over the driver's compile paths.
//
//   qarvic tokens|tree|check|model|ir|verify|disasm FILE.qarvi   print one stage's result
//   qarvic run FILE.qarvi                                        compile and run on the VM
//   qarvic run-ir|interpret FILE.qarvi                           run on the direct engines
//   qarvic build [-o OUT.qbc] [--name NAME --version VERSION] FILE.qarvi     write one module
//   qarvic build --bundle OUT.qapp | --standalone OUT [options] FILE.qarvi...  write an application
//   qarvic form [-o OUT.qres] [--module OUT.qbc] FORM.qform SLOTS.qarvi     compile a form and its slots
//   qarvic form-variables SLOTS.qarvi FORM.qform...              update the managed blocks of slots
//
// Exit status: 0 success (or the program's own status for the run commands), 1 a source that cannot
// be read, compiled, written or run, 2 usage errors and refused limit settings.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/application_build.h"
#include "cli/compile_driver.h"
#include "cli/driver.h"
#include "cli/form_build.h"

namespace {

// One row of the single-file command table. main compares name with the first argument and hands
// mode to the driver, so these commands share one call and differ only in that number.
struct Command {
  const char* name;
  int mode;
};

// Commands that take exactly one file and nothing else. A new one needs a row here and a line in
// kUsage, since the help text is not derived from this table. Names are matched whole, so "run"
// and "run-ir" do not collide and the row order is free.
constexpr Command kStageCommands[] = {
    {"tokens", YL_DRIVER_SOURCE_TOKENS}, {"tree", YL_DRIVER_SOURCE_TREE},
    {"check", YL_DRIVER_SOURCE_CHECK},   {"model", YL_DRIVER_SOURCE_MODEL},
    {"ir", YL_DRIVER_SOURCE_IR},         {"verify", YL_DRIVER_SOURCE_VERIFY_IR},
    {"run-ir", YL_DRIVER_SOURCE_RUN_IR}, {"disasm", YL_DRIVER_SOURCE_DISASSEMBLE},
    {"run", YL_DRIVER_SOURCE_RUN_VM},    {"interpret", YL_DRIVER_SOURCE_INTERPRET},
};

// Shared by the error path, which writes it to stderr, and by --help, which writes it to stdout.
// It is printed with fputs, so a percent sign in it would need no escaping.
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
    "  build [--bundle OUT.qapp] [--standalone OUT] [--name NAME] [--version VERSION]\n"
    "        [--entry MODULE[::ROUTINE]] [--kind console|gui|web-gui] [--form FORM.qform]\n"
    "        [--web-entry PAGE --web-runtime SCRIPT [--web-style CSS]] [--capabilities LIST]\n"
    "        [--launcher ZIRUZED] FILE.qarvi...\n"
    "             write an application of the sources' modules as a bundle, a standalone executable\n"
    "             or both (name and version default to the entry module's, the entry to the first\n"
    "             source's module and Main, the launcher to the ziruzed beside qarvic); gui and\n"
    "             web-gui applications carry their main form (--form), bound to its slots module\n"
    "             among the sources, and a web-gui one its page, form runtime and style sheet\n"
    "             (without --web-entry and --web-runtime, the project's own page and script)\n"
    "  form [-o OUT.qres] [--module OUT.qbc] FORM.qform SLOTS.qarvi\n"
    "             bind the form's events to its slots module and write the compiled form and the\n"
    "             module (OUT defaults to each input with the extension .qres or .qbc)\n"
    "  form-variables SLOTS.qarvi FORM.qform...\n"
    "             bring the managed widget-variable and database blocks of the slots source in step\n"
    "             with its forms (the file is rewritten only when its text changes)\n"
    "qarvic --help | --version\n";

// Returns the usage status so that callers can end with "return usage();".
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Swaps the extension of the last path component for ".qbc", or appends it when there is none:
// "src/app.qarvi" gives "src/app.qbc".
std::string default_output(const std::string& input) {
  size_t slash = input.find_last_of('/');
  size_t dot = input.find_last_of('.');
  // A dot counts only past the first character after the last slash. In "a.b/main" the dot at 1
  // precedes the slash at 3, so the result is "a.b/main.qbc" rather than "a.qbc"; in "src/.app"
  // the dot at 4 directly follows the slash at 3, so the name is kept whole and becomes
  // "src/.app.qbc".
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_extension ? input.substr(0, dot) : input) + ".qbc";
}

// The options of build, each followed by its value, in any order among the sources.
struct BuildOptions {
  // Null in these fields means the option was not given, which parse_build relies on to detect
  // repeats. An empty string still counts as given. The pointers refer to argv and own nothing.
  const char* output = nullptr;
  const char* name = nullptr;
  const char* version = nullptr;
  const char* bundle = nullptr;
  const char* standalone = nullptr;
  const char* entry = nullptr;
  const char* kind = nullptr;
  const char* capabilities = nullptr;
  const char* launcher = nullptr;
  const char* form = nullptr;
  const char* web_entry = nullptr;
  const char* web_runtime = nullptr;
  const char* web_style = nullptr;
  // Kept in command-line order, which matters because an application's default entry comes from
  // the first source.
  std::vector<const char*> sources;

  // Returns the address of the field an option fills, or null for an unknown option, so the parser
  // can both test the field and store into it without a branch per option. The match is exact:
  // "--name=x" is not recognised as "--name".
  const char** slot(const char* option) {
    struct Row {
      const char* option;
      const char* BuildOptions::*field;
    };
    // Pointers to members let one static table serve every BuildOptions object. A new option needs
    // a field and a row here.
    static constexpr Row kRows[] = {
        {"-o", &BuildOptions::output},
        {"--name", &BuildOptions::name},
        {"--version", &BuildOptions::version},
        {"--bundle", &BuildOptions::bundle},
        {"--standalone", &BuildOptions::standalone},
        {"--entry", &BuildOptions::entry},
        {"--kind", &BuildOptions::kind},
        {"--capabilities", &BuildOptions::capabilities},
        {"--launcher", &BuildOptions::launcher},
        {"--form", &BuildOptions::form},
        {"--web-entry", &BuildOptions::web_entry},
        {"--web-runtime", &BuildOptions::web_runtime},
        {"--web-style", &BuildOptions::web_style},
    };
    for (const Row& row : kRows) {
      if (std::strcmp(option, row.option) == 0) return &(this->*row.field);
    }
    return nullptr;
  }
};

// Prints "error: MESSAGE"; usage status.
int refuse(const std::string& message) {
  // The message goes through "%s" because it can contain text from the command line, where a
  // percent sign must not act as a format directive.
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 2;
}

// Why the arguments are not a build command line, or "" when they are one.
std::string parse_build(int argc, char** argv, BuildOptions* options) {
  // The arguments start after the word "build", so index 0 is already an option or a source. On an
  // error the options may be partly filled, and build drops them.
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument[0] != '-') {
      options->sources.push_back(argv[i]);
      continue;
    }
    // The argument after an option is taken as its value whatever it looks like, even with a
    // leading dash. For "-o out.qbc a.qarvi" the store moves i from 0 to 1, and the next round
    // sees the source at 2.
    const char** value = options->slot(argv[i]);
    if (value == nullptr) return "unknown build option '" + argument + "'";
    if (i + 1 >= argc) return argument + " needs a value";
    if (*value != nullptr) return argument + " is given twice";
    *value = argv[++i];
  }
  return options->sources.empty() ? "build needs a source file" : "";
}

// One source into one module file.
int build_module(const BuildOptions& options) {
  // Reached only without --bundle and --standalone, so an option that has meaning only for an
  // application is refused rather than silently ignored.
  for (const char* option : {options.entry, options.kind, options.capabilities, options.launcher,
                             options.form, options.web_entry, options.web_runtime, options.web_style}) {
    if (option != nullptr)
      return refuse(
          "--entry, --kind, --capabilities, --launcher, --form and the web files belong to a --bundle or "
          "--standalone build");
  }
  if (options.sources.size() != 1)
    return refuse(
        "a module is built from one source; several make an application (--bundle or --standalone)");
  // Together with the next check this leaves name and version both set or both null, so testing
  // name alone is enough to choose the driver call below.
  if (options.name != nullptr && options.version == nullptr)
    return refuse("--name needs --version too: a named module has a version, such as --version 1.0.0");
  if (options.version != nullptr && options.name == nullptr)
    return refuse("--version needs --name too: it is the version of the module that --name names");
  const char* input = options.sources.front();
  std::string target = options.output != nullptr ? std::string(options.output) : default_output(input);
  if (options.name == nullptr) return yl_driver_emit_bytecode(input, target.c_str());
  return yl_driver_emit_bytecode_module(input, target.c_str(), options.name, options.version);
}

// The sources into a bundle, a standalone executable or both.
int build_application(const BuildOptions& options) {
  if (options.output != nullptr)
    return refuse("-o names a module file; an application build writes what --bundle and --standalone name");
  // Value-initialisation zeroes the struct, so a field not assigned below reaches the driver as
  // zero or null.
  YLDriverApplicationBuild build{};
  build.bundle_output = options.bundle;
  build.standalone_output = options.standalone;
  build.launcher = options.launcher;
  build.application_name = options.name;
  build.application_version = options.version;
  build.entry = options.entry;
  build.kind = options.kind;
  build.capabilities = options.capabilities;
  // Borrowed from the vector inside options, which stays alive and unchanged for the whole driver
  // call.
  build.sources = options.sources.data();
  build.source_count = options.sources.size();
  build.form = options.form;
  build.web_entry = options.web_entry;
  build.web_runtime = options.web_runtime;
  build.web_style = options.web_style;
  return yl_driver_build_application(&build);
}

// Splits the work by output: naming a bundle or a standalone file selects an application,
// otherwise one module is written.
int build(int argc, char** argv) {
  BuildOptions options;
  const std::string problem = parse_build(argc, argv, &options);
  if (!problem.empty()) {
    // A malformed command line gets the error and then the full usage text; combinations refused
    // later print only their error line. Both end with status 2.
    refuse(problem);
    return usage();
  }
  if (options.bundle == nullptr && options.standalone == nullptr) return build_module(options);
  return build_application(options);
}

// form [-o OUT.qres] [--module OUT.qbc] FORM.qform SLOTS.qarvi
int form(int argc, char** argv) {
  const char* resource = nullptr;
  const char* module = nullptr;
  std::vector<const char*> inputs;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    // Points at the local the option fills, or is null for anything else, which then has to be an
    // input.
    const char** value = argument == "-o" ? &resource : argument == "--module" ? &module : nullptr;
    if (value == nullptr) {
      if (argument[0] == '-') return refuse("unknown form option '" + argument + "'");
      inputs.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) return refuse(argument + " needs a value");
    if (*value != nullptr) return refuse(argument + " is given twice");
    *value = argv[++i];
  }
  // The two inputs are told apart by position alone: the form first, then its slots source.
  if (inputs.size() != 2) return refuse("form needs the form source and its slots source");
  return yl_driver_compile_form(inputs[0], inputs[1], resource, module);
}

}  // namespace

int main(int argc, char** argv) {
  // Requiring argc == 2 keeps these flags apart from the "--version VERSION" option of build.
  // Requested help goes to stdout with status 0, unlike the usage error.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    yl_driver_print_version(stdout, "qarvic");
    return 0;
  }
  // From here on argv[2] exists, which the calls below depend on. A bare "qarvic build" therefore
  // prints the usage.
  if (argc < 3) return usage();
  // Skips the program and command names: "qarvic build -o a.qbc a.qarvi" has argc 5 and passes 3
  // arguments.
  if (std::strcmp(argv[1], "build") == 0) return build(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "form") == 0) return form(argc - 2, argv + 2);
  // argv[2] is the slots source and the rest are forms. With argc at least 3 the count cannot go
  // negative; it is 0 when no form is named.
  if (std::strcmp(argv[1], "form-variables") == 0)
    return yl_driver_update_form_variables(argv[2], argv + 3, static_cast<size_t>(argc - 3));
  // Has to follow the commands above, which accept more arguments; the table commands take one
  // file only.
  if (argc != 3) return usage();
  for (const Command& command : kStageCommands) {
    // The driver's result becomes the exit status; for the run commands it can be the program's
    // own.
    if (std::strcmp(argv[1], command.name) == 0) return yl_driver_process_file(command.mode, argv[2]);
  }
  return usage();
}
