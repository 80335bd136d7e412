// Application builds: sources compiled into modules, written as a bundle and as a standalone executable
// through the bundle and standalone creators.
#include "cli/application_build.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/compile_driver.h"
#include "containers/bundle_create.h"
#include "containers/standalone.h"
#include "forms/form_resource.h"
#include "forms/slot_binding.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/prepared_module.h"
#include "runtime/platform.h"
#include "web/web_page.h"

namespace {

// Ties a capability's name in text to its bit in the mask. Printing and parsing both walk the one
// table of these rows, so a name that is printed can also be read back.
struct CapabilityName {
  const char* name;
  YLCapabilityMask bit;
};

// The row order is the order in which names are printed. A new capability bit needs a row here:
// without one it cannot be declared, and capability_list leaves it out of its text.
constexpr CapabilityName kCapabilityNames[] = {
    {"file-read", YL_CAPABILITY_FILE_READ},
    {"file-write", YL_CAPABILITY_FILE_WRITE},
    {"network", YL_CAPABILITY_NETWORK},
    {"gui", YL_CAPABILITY_GUI},
    {"postgresql", YL_CAPABILITY_POSTGRESQL},
    {"app-data", YL_CAPABILITY_APP_DATA},
    {"totp", YL_CAPABILITY_TOTP},
};

// "file-read, network", or "none" for an empty mask.
std::string capability_list(YLCapabilityMask mask) {
  std::string text;
  for (const CapabilityName& capability : kCapabilityNames) {
    if ((mask & capability.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += capability.name;
  }
  // An empty text also results when the mask has bits but no row names them, so "none" means that
  // no known capability was found.
  return text.empty() ? "none" : text;
}

// Names joined by commas (blanks around them allowed), or "none"; false after printing the first name
// that is not one.
bool parse_capabilities(const char* text, YLCapabilityMask* mask) {
  *mask = 0;
  std::string_view rest = text;
  // "none" counts only as the whole text. In "none, gui" it is looked up as an ordinary name and
  // refused.
  if (rest == "none") return true;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma, find gives npos and substr takes all that is left. For "gui, network" the
    // first pass takes "gui" and leaves " network", whose blank is trimmed in the second pass. An
    // empty piece, as after a trailing comma, matches no row and is refused.
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const CapabilityName* found = nullptr;
    for (const CapabilityName& capability : kCapabilityNames) {
      // The comparison is exact, so "GUI" is not accepted for "gui".
      if (name == capability.name) found = &capability;
    }
    if (found == nullptr) {
      // The name is a slice of the whole text without its own terminator, hence the printed
      // length. A mask with all bits set makes capability_list name every row of the table.
      std::fprintf(stderr, "error: unknown capability '%.*s' (known: %s)\n", static_cast<int>(name.size()),
                   name.data(), capability_list(~YLCapabilityMask{0}).c_str());
      return false;
    }
    *mask |= found->bit;
    // This must come before the prefix is removed: npos + 1 wraps to 0, so the last name would be
    // parsed again without end.
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// Sole owner of a compiled module. Moving empties the source, so when a vector of these grows, the
// moved-from elements do not free modules that the new ones hold. Copying is deleted because two
// owners would free the same module twice.
struct ModuleReference {
  YLBytecodeModule* module = nullptr;
  explicit ModuleReference(YLBytecodeModule* owned) : module(owned) {}
  ModuleReference(ModuleReference&& other) noexcept : module(other.module) { other.module = nullptr; }
  ModuleReference(const ModuleReference&) = delete;
  ModuleReference& operator=(const ModuleReference&) = delete;
  ModuleReference& operator=(ModuleReference&&) = delete;
  ~ModuleReference() { yl_bytecode_module_free(module); }
};

// Private files made beside an output for the length of a build, removed when it ends.
class Temporaries {
 public:
  Temporaries() = default;
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  // Each path string is needed to remove its file, so it is freed afterwards. This runs on success
  // and on failure alike, which lets the build return early at any step without cleaning up.
  ~Temporaries() {
    for (char* path : paths_) {
      yl_platform_remove_file(path);
      std::free(path);
    }
  }

  // A new empty file named after `beside` and `tag`, or NULL after printing why.
  const char* make(const char* beside, const char* tag) {
    char* path = nullptr;
    FILE* file = yl_file_create_sibling_temporary(beside, tag, &path);
    if (file == nullptr) {
      std::fprintf(stderr, "error: cannot create a temporary file beside '%s': %s\n", beside,
                   std::strerror(errno));
      return nullptr;
    }
    // Just the reserved name is needed from here on. The later writers are given the path, not
    // this stream.
    std::fclose(file);
    // The vector holds the pointers, not the characters, so a path returned earlier stays valid
    // when later ones are added, until this object is destroyed.
    paths_.push_back(path);
    return path;
  }

 private:
  std::vector<char*> paths_;
};

// The entry as "MODULE" or "MODULE::ROUTINE", both parts non-empty.
bool split_entry(const char* entry, std::string* module, std::string* routine) {
  const std::string_view text = entry;
  // The first "::" splits the text. "App" gives App and Main, "App::Run" gives App and Run, and
  // "A::B::C" gives A and "B::C". "App::" and "::Run" leave one part empty and are refused.
  const size_t colons = text.find("::");
  *module = std::string(text.substr(0, colons));
  *routine = colons == std::string_view::npos ? "Main" : std::string(text.substr(colons + 2));
  if (!module->empty() && !routine->empty()) return true;
  std::fprintf(stderr, "error: invalid entry '%s'; expected MODULE or MODULE::ROUTINE\n", entry);
  return false;
}

// Prints "error: MESSAGE"; false.
bool refuse(const std::string& message) {
  // The constant false result lets a check print and fail in one return statement.
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return false;
}

// Everything of the record that can be refused before a source is read; false after printing why.
bool check_record(const YLDriverApplicationBuild& build) {
  const char* bundle = build.bundle_output;
  const char* standalone = build.standalone_output;
  // At least one output is guaranteed from here on. ApplicationWriter relies on that when it picks
  // the path its temporary files are made beside.
  if (bundle == nullptr && standalone == nullptr)
    return refuse("an application build needs a bundle or a standalone output");
  // A non-zero count is also what later allows the first module to serve as the default entry.
  if (build.source_count == 0 || build.sources == nullptr) return refuse("no source files were given");
  if (bundle != nullptr && !qarvi::cli::path_is_application_bundle(bundle))
    return refuse("bundle output '" + std::string(bundle) +
                  "' must end in .qapp, which is how ziruzed knows a bundle");
  if (bundle != nullptr && standalone != nullptr && std::strcmp(bundle, standalone) == 0)
    return refuse("the bundle and the standalone executable need paths of their own");
  if (build.launcher != nullptr && standalone == nullptr)
    return refuse("a launcher is used only for a standalone output");
  if (build.application_name != nullptr && build.application_name[0] == '\0')
    return refuse("the application name must not be empty");
  if (build.application_version != nullptr &&
      !yl_driver_require_semantic_version("application version", build.application_version))
    return false;
  // A record without a kind is a console build.
  const std::string kind = build.kind != nullptr ? build.kind : "console";
  const bool web_files =
      build.web_entry != nullptr || build.web_runtime != nullptr || build.web_style != nullptr;
  if (kind == "gui" || kind == "web-gui") {
    if (build.form == nullptr)
      return refuse("a " + kind + " bundle needs its main form: name the form source with --form");
    if (kind == "gui" && web_files)
      return refuse("--web-entry, --web-runtime and --web-style belong to web-gui");
    // The two null tests differ when exactly one of the files is given. Both missing is allowed
    // and selects the project's own page in add_main_form.
    if (kind == "web-gui" && (build.web_entry == nullptr) != (build.web_runtime == nullptr))
      return refuse(
          "a web-gui bundle needs its page and its form runtime: give --web-entry and --web-runtime "
          "together, or neither for the project's own page");
    return true;
  }
  // Console builds and unknown kinds both get here, so an unknown kind combined with a form is
  // refused with this message and not with the one about the kind.
  if (build.form != nullptr || web_files)
    return refuse("--form and the web files belong to gui and web-gui bundles (--kind gui or web-gui)");
  if (kind == "console") return true;
  return refuse("unknown application kind '" + kind + "' (console, gui or web-gui)");
}

// The launcher given, or the ziruzed beside this executable; empty after printing why there is none.
std::string find_launcher(const char* given) {
  std::string launcher;
  if (given != nullptr) {
    launcher = given;
  } else {
    char own[16384];
    if (!yl_platform_executable_path(own, sizeof own)) {
      // The result of refuse is not needed here: the empty string returned next is what tells the
      // caller that no launcher was found.
      refuse("cannot find this program's own folder to take the ziruzed beside it; name it with --launcher");
      return {};
    }
    launcher = own;
    // Cuts the path after its last slash: "/opt/bin/tool" becomes "/opt/bin/" and then
    // "/opt/bin/ziruzed". Without a slash, npos + 1 is 0 and the whole name is replaced.
    launcher.erase(launcher.find_last_of('/') + 1);
    launcher += "ziruzed";
  }
  // A launcher named by the caller is tested here too, so a missing one is reported before
  // compilation starts.
  if (yl_platform_file_exists(launcher.c_str())) return launcher;
  refuse("no launcher for the standalone executable: '" + launcher +
         "' does not exist; name the ziruzed to use with --launcher");
  return {};
}

// The module whose name is `name` (ASCII case-insensitive), or NULL after listing the modules built.
const YLBytecodeModule* find_entry_module(const std::vector<ModuleReference>& modules,
                                          const std::string& name) {
  // Collects the names passed over during the search, so that after a miss it lists all the
  // modules for the message. The pointer returned on a hit is borrowed from the vector's element.
  std::string names;
  for (const ModuleReference& reference : modules) {
    if (yl_ascii_iequal(yl_bytecode_module_name(reference.module), name.c_str())) return reference.module;
    names += names.empty() ? "" : ", ";
    names += yl_bytecode_module_name(reference.module);
  }
  std::fprintf(stderr, "error: entry module '%s' is not among the modules built (%s)\n", name.c_str(),
               names.c_str());
  return nullptr;
}

// What the modules need must be what the record declares, when it declares anything.
bool check_capabilities(const YLDriverApplicationBuild& build, YLCapabilityMask declared,
                        YLCapabilityMask needed) {
  // The masks must be equal, so declaring too much fails as well: "file-read, gui" is refused when
  // the modules need just file-read. Without a declaration the needs are accepted as they are.
  if (build.capabilities == nullptr || declared == needed) return true;
  std::fprintf(stderr, "error: the declared capabilities (%s) differ from what the modules need (%s)\n",
               capability_list(declared).c_str(), capability_list(needed).c_str());
  return false;
}

// Where a gui bundle keeps its GUI descriptor: below "resources/" and in full.
constexpr const char* kDescriptorPath = "gui/application.desc";
// Must stay "resources/" followed by kDescriptorPath, because that is how add_main_form builds the
// full path of each resource. The manifest would otherwise point to a path at which no descriptor
// was stored.
constexpr const char* kDescriptorResource = "resources/gui/application.desc";

// The main form of a gui or web-gui build, loaded and bound against the source of its slots module.
class MainForm {
 public:
  MainForm() = default;
  MainForm(const MainForm&) = delete;
  MainForm& operator=(const MainForm&) = delete;
  ~MainForm() { yl_form_free(form_); }

  // False after printing why: the form does not load, its slots module is not among the modules built,
  // or a binding fails.
  bool load(const char* path, const std::vector<ModuleReference>& modules,
            const YLDriverApplicationBuild& build) {
    YLFormError error;
    yl_form_error_init(&error);
    form_ = yl_form_load_file(path, nullptr, &error);
    // Each step depends on the one before: a form that did not load has no slots module to look
    // up, and without a source there is nothing to bind. A NULL carries the failure down to
    // `bound`.
    const char* slots = form_ != nullptr ? slots_source(modules, build) : nullptr;
    bool bound = slots != nullptr && yl_form_bind_slots_file(form_, slots, &error);
    // When no module matches, slots_source has already printed its own message and has not touched
    // this record, so the status test avoids a second, empty report.
    if (!bound && error.status != YL_FORM_OK) {
      std::fprintf(stderr, "%s: ", path);
      yl_form_error_print(&error, stderr);
    }
    yl_form_error_free(&error);
    return bound;
  }
  const YLForm* form() const { return form_; }

 private:
  // The source whose module is the form's slots module, or NULL after printing that none is.
  const char* slots_source(const std::vector<ModuleReference>& modules,
                           const YLDriverApplicationBuild& build) {
    // Index i means the same in both lists. Modules are appended in source order, and the build
    // ends before this point if any source failed to compile, so there are no gaps.
    for (size_t i = 0; i < modules.size(); ++i) {
      if (yl_ascii_iequal(yl_bytecode_module_name(modules[i].module), yl_form_slots_module(form_)))
        return build.sources[i];
    }
    std::fprintf(stderr, "error: the slots module '%s' of form '%s' is not among the sources\n",
                 yl_form_slots_module(form_), yl_form_name(form_));
    return nullptr;
  }

  // Owned here. The manifest and the writer borrow the form and its names, so this object has to
  // outlive the writing of the bundle.
  YLForm* form_ = nullptr;
};

const char* plural(size_t count) {
  return count == 1 ? "" : "s";
}

// A compiled build's modules, written as module files and then as a bundle and a standalone executable.
class ApplicationWriter {
 public:
  // The build record and the modules are held by reference and the form by pointer, so all three
  // must outlive the writer. The bundle path is preferred for placing temporary files, and the
  // standalone path serves when there is no bundle output.
  ApplicationWriter(const YLDriverApplicationBuild& build, std::vector<ModuleReference>& modules,
                    const YLForm* main_form)
      : build_(build),
        modules_(modules),
        main_form_(main_form),
        beside_(build.bundle_output != nullptr ? build.bundle_output : build.standalone_output) {}

  // Status 0 or 1.
  int write(const YLBundleCreateOptions& manifest, const std::string& launcher) {
    // Works on a copy, so the pointers into this object's vectors and temporary files do not end
    // up in the caller's manifest.
    YLBundleCreateOptions options = manifest;
    std::vector<YLBundleModuleSpec> module_entries;
    for (const ModuleReference& reference : modules_) {
      const char* path = temporaries_.make(beside_, "qarvic-module");
      if (path == nullptr || !write_module(reference.module, path)) return 1;
      module_entries.push_back({YL_BUNDLE_MODULE_SPEC_STRUCT_SIZE, path});
    }
    // Taken after the loop because push_back may move the entries. The paths inside them belong to
    // temporaries_ and last as long as this writer.
    options.modules = module_entries.data();
    options.module_count = module_entries.size();
    if (main_form_ != nullptr && !add_main_form(&options)) return 1;
    // The standalone executable is made from a bundle file, so a build that asks for the
    // executable alone still creates a bundle, as a temporary file that is removed with the
    // others.
    const char* bundle =
        build_.bundle_output != nullptr ? build_.bundle_output : temporaries_.make(beside_, "qarvic-bundle");
    if (bundle == nullptr || !create_bundle(options, bundle)) return 1;
    if (build_.bundle_output != nullptr) report("Bundle written", build_.bundle_output, options);
    // Reaching this without a standalone output means that the requested bundle is complete.
    if (build_.standalone_output == nullptr) return 0;
    if (!create_standalone(launcher, bundle)) return 1;
    report("Standalone executable written", build_.standalone_output, options);
    return 0;
  }

 private:
  // The compiled main form and what names it (the GUI descriptor, or the web page and form runtime), as the
  // bundle's resources.
  bool add_main_form(YLBundleCreateOptions* options) {
    const bool web = build_.kind != nullptr && std::strcmp(build_.kind, "web-gui") == 0;
    const char* resource = temporaries_.make(beside_, "qarvic-form");
    if (resource == nullptr || !write_form(resource)) return false;
    const std::string name = yl_form_name(main_form_);
    // paths_ and resources_ grow in step, so index i describes the same resource in both. The form
    // goes in first and keeps index 0. Its bundle_path stays NULL until all the paths are known.
    paths_.push_back((web ? "web/forms/" : "forms/") + name + ".qres");
    resources_.push_back({YL_BUNDLE_FILE_SPEC_STRUCT_SIZE, resource, nullptr});
    if (web) {
      if (build_.web_entry != nullptr) {
        // The order is fixed: entry at index 1, runtime at 2 and the optional style at 3. The
        // manifest fields below are filled by these positions, so adding a file in between would
        // shift them.
        add_web_file(build_.web_entry, file_name(build_.web_entry));
        add_web_file(build_.web_runtime, file_name(build_.web_runtime));
      } else if (!add_own_page()) {
        return false;
      }
      if (build_.web_style != nullptr) add_web_file(build_.web_style, file_name(build_.web_style));
    } else {
      const char* descriptor = temporaries_.make(beside_, "qarvic-gui");
      // The descriptor repeats the application's name and version, so the manifest must already
      // hold both when this is called.
      if (descriptor == nullptr || !write_descriptor(*options, descriptor)) return false;
      paths_.push_back(kDescriptorPath);
      resources_.push_back({YL_BUNDLE_FILE_SPEC_STRUCT_SIZE, descriptor, nullptr});
    }
    // The character pointers are taken once paths_ has stopped growing. A reallocation moves the
    // strings, and a short string may keep its characters inside the moved object, which would
    // leave earlier pointers dangling.
    for (size_t i = 0; i < resources_.size(); ++i) {
      resources_[i].bundle_path = paths_[i].c_str();
      full_paths_.push_back("resources/" + paths_[i]);
    }
    options->resources = resources_.data();
    options->resource_count = resources_.size();
    options->application_kind = web ? "web-gui" : "gui";
    if (!web) {
      options->gui_main_form = yl_form_name(main_form_);
      // full_paths_ is complete by now, so these pointers stay valid while the bundle is created.
      // They point into members of the writer, not into locals.
      options->gui_main_resource = full_paths_[0].c_str();
      options->gui_descriptor_resource = kDescriptorResource;
      return true;
    }
    options->web_main_form = yl_form_name(main_form_);
    options->web_main_resource = full_paths_[0].c_str();
    options->web_slots_module = yl_form_slots_module(main_form_);
    options->web_form_bridge_version = "1.0";
    options->web_entry_resource = full_paths_[1].c_str();
    options->web_runtime_resource = full_paths_[2].c_str();
    // Index 3 exists only when a style was given, hence the test.
    if (build_.web_style != nullptr) options->web_style_resource = full_paths_[3].c_str();
    return true;
  }

  static std::string file_name(const char* path) {
    // Keeps what follows the last slash, so "site/js/app.js" is stored as "app.js". A path without
    // a slash is used whole.
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
  }

  // A web file goes in as "resources/web/" and its name.
  void add_web_file(const char* path, const std::string& name) {
    // The name is copied into paths_, while the file's own path is borrowed. It comes from the
    // build record or from temporaries_, and both outlast the creation of the bundle.
    paths_.push_back("web/" + name);
    resources_.push_back({YL_BUNDLE_FILE_SPEC_STRUCT_SIZE, path, nullptr});
  }

  // The project's own page, its entry first and its script second, from temporary copies.
  bool add_own_page() {
    // This list sets the order, whatever order page_files uses, so that the entry lands at index 1
    // and the script at index 2, as add_main_form expects.
    for (const std::string_view name : {yl_web_page::kEntryName, yl_web_page::kScriptName}) {
      const yl_web_page::PageFile* file = nullptr;
      for (const yl_web_page::PageFile& candidate : yl_web_page::page_files()) {
        if (candidate.name == name) file = &candidate;
      }
      const char* copy = temporaries_.make(beside_, "qarvic-page");
      if (copy == nullptr || file == nullptr) return false;
      YLFormError error;
      yl_form_error_init(&error);
      // The page's bytes are held in memory, whereas a bundle resource is named by a file path, so
      // they are first written to a temporary file.
      const bool written = yl_form_replace_file(copy, file->bytes.data(), file->bytes.size(), &error);
      if (!written) yl_form_error_print(&error, stderr);
      yl_form_error_free(&error);
      if (!written) return false;
      add_web_file(copy, std::string(name));
    }
    return true;
  }

  bool write_form(const char* path) const {
    // The writers here share one pattern: initialise the record, make the call, print on failure,
    // then free the record on both outcomes. Callers get a bare bool and need not report again.
    YLFormError error;
    yl_form_error_init(&error);
    const bool written = yl_form_write_resource(main_form_, path, &error);
    if (!written) yl_form_error_print(&error, stderr);
    yl_form_error_free(&error);
    return written;
  }

  // The GUI descriptor: what the manifest says of the application and its main form, once more.
  bool write_descriptor(const YLBundleCreateOptions& options, const char* path) const {
    // Indexed by a comparison with 0, so any non-zero flag reads as "true" and the index stays
    // within the two entries.
    const char* flag_text[] = {"false", "true"};
    // One "key=value" line follows another after the heading line. The backend and the two flags
    // are not set during the build, so they carry the values that yl_bundle_create_options_init
    // left in the manifest.
    const std::string text =
        std::string("YLANG-GUI-APPLICATION 1.0\napplication=") + options.application_name +
        "\nversion=" + options.application_version + "\nmain-form=" + yl_form_name(main_form_) +
        "\nslots-module=" + yl_form_slots_module(main_form_) + "\nbackend=" + options.gui_backend +
        "\nheadless-fallback=" + flag_text[options.gui_headless_fallback != 0] +
        "\ntrace-events=" + flag_text[options.gui_trace_events != 0] + "\n";
    YLFormError error;
    yl_form_error_init(&error);
    const bool written = yl_form_replace_file(path, text.data(), text.size(), &error);
    if (!written) yl_form_error_print(&error, stderr);
    yl_form_error_free(&error);
    return written;
  }

  // Needs nothing from the writer but the arguments, so it is static. A failure stops the write
  // loop before a bundle is attempted.
  static bool write_module(const YLBytecodeModule* module, const char* path) {
    YLBytecodeError error;
    yl_bytecode_error_init(&error);
    const bool written = yl_bytecode_write_file(module, path, &error);
    if (!written) yl_bytecode_error_print(&error, stderr);
    yl_bytecode_error_free(&error);
    return written;
  }

  static bool create_bundle(const YLBundleCreateOptions& options, const char* path) {
    YLBundleError error;
    yl_bundle_error_init(&error);
    const bool created = yl_bundle_create(&options, path, &error);
    if (!created) yl_bundle_error_print(&error, stderr);
    yl_bundle_error_free(&error);
    return created;
  }

  bool create_standalone(const std::string& launcher, const char* bundle) const {
    YLStandaloneError error;
    yl_standalone_error_init(&error);
    // The bundle has to be finished on disk before this call, which is why write creates it first.
    const bool created =
        yl_standalone_create(launcher.c_str(), bundle, build_.standalone_output, nullptr, &error);
    if (!created) yl_standalone_error_print(&error, stderr);
    yl_standalone_error_free(&error);
    return created;
  }

  void report(const char* what, const char* path, const YLBundleCreateOptions& options) const {
    std::printf("%s: %s (%s %s, entry %s::%s, %zu module%s)\n", what, path, options.application_name,
                options.application_version, options.entry_module, options.entry_routine, modules_.size(),
                plural(modules_.size()));
  }

  // These references and pointers own nothing. The vectors further down back the pointers placed
  // in the bundle options, so they are members and not locals of add_main_form.
  const YLDriverApplicationBuild& build_;
  std::vector<ModuleReference>& modules_;
  const YLForm* main_form_;              // a gui build's, else NULL
  const char* beside_;                   // the output the temporary files are made beside
  std::vector<std::string> paths_;       // of the resources, below "resources/"
  std::vector<std::string> full_paths_;  // the same in full
  std::vector<YLBundleFileSpec> resources_;
  // As a member it keeps the files until the writer is destroyed, after both the bundle and the
  // standalone executable have been made from them.
  Temporaries temporaries_;
};

}  // namespace

// Returns 2 when the request itself is refused, before any source is compiled, 1 when an output
// folder, a compilation, a later check or the writing fails, and 0 on success. Arguments are
// checked first and outputs written last, so a refused request leaves no output behind.
extern "C" int yl_driver_build_application(const YLDriverApplicationBuild* build) {
  if (build == nullptr) return 2;
  if (!check_record(*build)) return 2;
  std::string entry_module;
  std::string entry_routine = "Main";
  if (build->entry != nullptr && !split_entry(build->entry, &entry_module, &entry_routine)) return 2;
  YLCapabilityMask declared = 0;
  if (build->capabilities != nullptr && !parse_capabilities(build->capabilities, &declared)) return 2;
  std::string launcher;
  // The launcher is looked up just for a standalone output, and the assignment inside the
  // condition tests the result at once. A bundle alone needs none.
  if (build->standalone_output != nullptr && (launcher = find_launcher(build->launcher)).empty()) return 2;
  // Both folders are tested before compiling, so an unusable output path is reported without
  // waiting for the sources.
  for (const char* output : {build->bundle_output, build->standalone_output}) {
    if (output != nullptr && !yl_driver_require_output_folder(output)) return 1;
  }

  // Every source is compiled, so that the diagnostics of all of them show at once.
  std::vector<ModuleReference> modules;
  bool compiled = true;
  YLCapabilityMask needed = 0;
  for (size_t i = 0; i < build->source_count; ++i) {
    YLBytecodeModule* module = yl_driver_compile_module(build->sources[i], nullptr, nullptr);
    if (module == nullptr) {
      // Remembers the failure and goes on. The module list is now shorter than the source list,
      // which does no harm because the build stops right after the loop.
      compiled = false;
      continue;
    }
    // The application needs the union of what its modules need: one module with network and
    // another with gui give both bits.
    needed |= yl_bytecode_module_required_capabilities(module);
    modules.emplace_back(module);
  }
  if (!compiled) return 1;
  // Without a named entry the first source's module is used. The list cannot be empty here, since
  // at least one source was required and all of them compiled.
  if (entry_module.empty()) entry_module = yl_bytecode_module_name(modules.front().module);
  const YLBytecodeModule* entry = find_entry_module(modules, entry_module);
  if (entry == nullptr) return 1;
  if (yl_bytecode_find_function(entry, entry_routine.c_str()) == nullptr) {
    std::fprintf(stderr, "error: entry routine '%s' was not found in module '%s'\n", entry_routine.c_str(),
                 yl_bytecode_module_name(entry));
    return 1;
  }
  if (!check_capabilities(*build, declared, needed)) return 1;

  // The manifest stores plain pointers into the build record, the entry module and entry_routine.
  // Those must stay alive and unchanged until the writer has finished, which holds because they
  // belong to the caller or to this function.
  YLBundleCreateOptions manifest;
  yl_bundle_create_options_init(&manifest);
  manifest.application_name =
      build->application_name != nullptr ? build->application_name : yl_bytecode_module_name(entry);
  manifest.application_version =
      build->application_version != nullptr ? build->application_version : yl_bytecode_module_version(entry);
  manifest.entry_module = yl_bytecode_module_name(entry);
  manifest.entry_routine = entry_routine.c_str();
  MainForm main_form;
  // Runs after compilation because binding needs the list of modules. A console build skips it and
  // hands the writer a NULL form, which leaves out the form resources.
  if (build->form != nullptr && !main_form.load(build->form, modules, *build)) return 1;
  // The writer is a temporary that is destroyed at the end of this statement, after write has its
  // status, so the temporary files are gone before the function returns.
  return ApplicationWriter(*build, modules, main_form.form()).write(manifest, launcher);
}
