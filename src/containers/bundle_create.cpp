/* Creating application bundles from module files, packages, resource and native files (the manifest
 * derived from the options, the service guard added for autostart resources, direct or provider
 * signatures) and attaching a signature to an existing bundle. */
#include "containers/bundle_create.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "containers/archive_internal.h"
#include "containers/bundle_internal.h"
#include "containers/package.h"
#include "containers/package_internal.h"
#include "program/bytecode_module.h"
#include "program/semver.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

using namespace qarvi::containers;

namespace {

// Builds an application bundle in two stages: it gathers entries and metadata in a plan, then
// writes the archive from it. yl_bundle_create checks the options, after which one Creation takes
// in modules, packages, resources, the service guard and native files. Every module name passes
// through add_module_name, which updates the name set, the capability mask and the entry-module
// flag. The manifest is derived from those totals, so it comes after the last module. Writing then
// produces an unsigned or directly signed archive, or asks a provider for the signature;
// yl_bundle_attach_signature instead starts from a finished archive.
constexpr const char* kServiceGuardVersion = "1.11.0";

// The releasers tie handles of the C interfaces to unique_ptr, so the early returns below free
// what is open. unique_ptr calls its deleter only for a non-null pointer, and a failed load needs
// no special treatment.
struct ModuleReleaser {
  void operator()(YLBytecodeModule* module) const { yl_bytecode_module_free(module); }
};
using ModulePtr = std::unique_ptr<YLBytecodeModule, ModuleReleaser>;

struct PackageCloser {
  void operator()(YLPackage* package) const { yl_package_close(package); }
};
using PackagePtr = std::unique_ptr<YLPackage, PackageCloser>;

struct ArchiveReleaser {
  void operator()(YLArchive* archive) const { yl_archive_free(archive); }
};
using ArchivePtr = std::unique_ptr<YLArchive, ArchiveReleaser>;

bool is_gui(const YLBundleCreateOptions& options) {
  return ylb_equals(options.application_kind, "gui");
}

bool is_web_gui(const YLBundleCreateOptions& options) {
  return ylb_equals(options.application_kind, "web-gui");
}

YlbWebTexts web_texts(const YLBundleCreateOptions& o) {
  // The values are matched by position and are all texts, so swapping two would still compile and
  // hand ylb_web_texts_valid the wrong one.
  return {o.web_entry_resource, o.web_runtime_resource, o.web_style_resource,     o.web_bridge_module,
          o.web_bridge_routine, o.web_bridge_version,   o.web_launch_mode,        o.web_main_form,
          o.web_main_resource,  o.web_slots_module,     o.web_form_bridge_version};
}

// NULL is acceptable for an empty array; with a count above 0 it is refused here, before the loops
// index into it.
bool array_given(const void* array, size_t count) {
  return count == 0 || array != nullptr;
}

bool options_valid(const YLBundleCreateOptions* o) {
  // The size is tested right after NULL because a caller with a smaller structure may not have the
  // later fields at all. A larger size passes. At least one module or package is required in the
  // end.
  return o != nullptr && o->struct_size >= YL_BUNDLE_CREATE_OPTIONS_STRUCT_SIZE &&
         ylb_nonempty(o->application_name) && yl_semver_is_valid(o->application_version) &&
         ylb_nonempty(o->entry_module) && ylb_nonempty(o->entry_routine) &&
         ylb_valid_kind(o->application_kind) && ylb_valid_operating_system(o->target_os) &&
         ylb_valid_architecture(o->target_arch) && array_given(o->modules, o->module_count) &&
         array_given(o->packages, o->package_count) && array_given(o->resources, o->resource_count) &&
         array_given(o->native_files, o->native_file_count) && o->module_count + o->package_count > 0;
}

/* The option checks made before any file is read. */
bool check_options(const YLBundleCreateOptions* options, YLBundleError* error) {
  if (!options_valid(options))
    return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT, "invalid application-bundle creation options");
  // Binding the reference has to wait until options_valid has ruled out NULL.
  const YLBundleCreateOptions& o = *options;
  // One abstract half is enough: linux with "any" counts as abstract just like "portable" with
  // x86_64.
  bool abstract_target = ylb_equals(o.target_os, "portable") || ylb_equals(o.target_arch, "any");
  if (is_gui(o) && abstract_target) {
    return ylb_fail(
        error, YL_BUNDLE_INVALID_ARGUMENT,
        "native GUI application bundles require a concrete operating-system and architecture target");
  }
  // Native files are stored under a directory named after the target, so they need a concrete one.
  // Without such files, a console or web-gui bundle may keep an abstract target.
  if (!is_gui(o) && o.native_file_count > 0 && abstract_target) {
    return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT,
                    "portable/any application targets cannot contain native payload files");
  }
  if (is_gui(o) &&
      !ylb_gui_texts_valid(o.gui_main_form, o.gui_main_resource, o.gui_descriptor_resource, o.gui_backend)) {
    return ylb_fail(
        error, YL_BUNDLE_INVALID_ARGUMENT,
        "GUI application bundles require main form, form resource, descriptor resource, and a valid "
        "backend");
  }
  // yl_bundle_create_options_init already supplies the bridge version and launch mode, leaving the
  // entry and runtime resources as what a caller must add for a bundle without forms.
  if (is_web_gui(o) && !ylb_web_texts_valid(web_texts(o))) {
    return ylb_fail(
        error, YL_BUNDLE_INVALID_ARGUMENT,
        "web-gui bundles require valid web resources, bridge version 1.0, browser launch mode, a "
        "complete optional raw bridge, and complete form-runtime metadata when a compiled form is "
        "supplied");
  }
  // The size, not the pointer, says whether a direct signature was given, and Creation::write uses
  // the same test.
  if (o.signature_size != 0 && o.signing_provider != nullptr) {
    return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT,
                    "direct signature and signing provider are mutually exclusive");
  }
  return true;
}

/* Everything one creation collects before the archive is written. */
class Creation {
 public:
  // Keeps a reference to the options, which must therefore outlive this object. The native
  // directory is fixed once here: linux and x86_64 give "native/linux-x86_64/".
  explicit Creation(const YLBundleCreateOptions& options)
      : options_(options),
        native_directory_(std::string("native/") + options.target_os + "-" + options.target_arch + "/") {}

  // The order of these calls matters in two places. The service guard looks at the resource paths
  // and at the module names taken so far, so it follows modules, packages and resources; the entry
  // check and the manifest need the complete set of modules.
  bool add_modules(YLBundleError* error);
  bool add_packages(YLBundleError* error);
  bool add_resources(YLBundleError* error);
  bool add_service_guard(YLBundleError* error);
  bool add_native_files(YLBundleError* error);
  bool check_entry_module(YLBundleError* error) const;
  void add_manifest();
  bool write(const char* output_path, YLBundleError* error) const;

 private:
  /* Counts a module name: unique ignoring ASCII case; the entry module when it names it. */
  bool add_module_name(const char* name, YLCapabilityMask capabilities, YLBundleError* error);
  bool add_package_entries(const YLPackage* package, const YLBundlePackageSpec& item, YLBundleError* error);
  bool carries_service_resource() const;
  bool write_provider_signed(const char* output_path, YLBundleError* error) const;

  const YLBundleCreateOptions& options_;
  const std::string native_directory_;
  // An entry is given either bytes in memory or the path of a source file. Bytes are passed as
  // pointers, so their owners have to stay alive until the archive is written.
  YlaBuildPlan plan_;
  // Shared by modules, packages and the guard, so a clash between a module file and a package is
  // found too.
  YlbModuleNames names_;
  // Full archive paths of the resources named in the options. Package resources are not listed,
  // since they are stored under "packages/" and cannot take the place of a path with special
  // meaning.
  std::vector<std::string> resource_paths_;
  std::vector<PackagePtr> packages_;  // open until written: their entries are copied from them
  YLCapabilityMask capabilities_ = 0;
  bool entry_found_ = false;
};

bool Creation::add_module_name(const char* name, YLCapabilityMask capabilities, YLBundleError* error) {
  // Runs before the other two updates, so a rejected duplicate leaves the mask and the flag as
  // they were.
  if (!names_.add(name)) {
    return ylb_fail(error, YL_BUNDLE_INVALID_MODULE,
                    "module '%s' appears more than once in the application bundle", name);
  }
  // The bundle needs the union of what its modules need: masks 1 and 5 combine to 5, masks 1 and 4
  // also to 5.
  capabilities_ |= capabilities;
  // Once true it stays true, whatever modules follow.
  entry_found_ = entry_found_ || yl_ascii_iequal(name, options_.entry_module);
  return true;
}

bool Creation::add_modules(YLBundleError* error) {
  for (size_t i = 0; i < options_.module_count; ++i) {
    const YLBundleModuleSpec& item = options_.modules[i];
    if (item.struct_size < YL_BUNDLE_MODULE_SPEC_STRUCT_SIZE || !ylb_nonempty(item.path))
      return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT, "invalid module specification at index %zu", i);
    YLBytecodeError bytecode_error;
    yl_bytecode_error_init(&bytecode_error);
    // Loads the module to prove that it is valid bytecode and to learn its name and capabilities.
    // The object is dropped at the end of the iteration; the plan gets the file's path.
    ModulePtr module(yl_bytecode_load_file(item.path, nullptr, &bytecode_error));
    if (module == nullptr) {
      // Formats the loader's message into the bundle error, so it has to come before the record
      // holding that message is freed.
      ylb_fail_at(error, YL_BUNDLE_INVALID_MODULE, bytecode_error.offset, "cannot load module '%s': %s",
                  item.path, bytecode_error.message != nullptr ? bytecode_error.message : "invalid bytecode");
      yl_bytecode_error_free(&bytecode_error);
      return false;
    }
    yl_bytecode_error_free(&bytecode_error);
    const char* name = yl_bytecode_module_name(module.get());
    if (!add_module_name(name, yl_bytecode_module_required_capabilities(module.get()), error)) return false;
    // The stored path follows from the name inside the bytecode and not from the file name. The
    // name is borrowed from the module, which is still alive here.
    plan_.add_entry(ylp_module_entry_path(name), YL_ARCHIVE_ENTRY_MODULE, nullptr, 0, item.path);
  }
  return true;
}

// Copies selected entries of a package under new paths that contain its module name, which keeps
// equally named files of two packages apart. Resources and native files are taken only if the
// specification asks for them, and entries that match no case are passed over without an error.
bool Creation::add_package_entries(const YLPackage* package, const YLBundlePackageSpec& item,
                                   YLBundleError* error) {
  const char* module_name = yl_package_module_name(package);
  bool module_found = false;
  for (size_t i = 0; i < yl_package_entry_count(package); ++i) {
    YLPackageEntryInfo info;
    yl_package_entry_at(package, i, &info);
    uint64_t size = 0;
    // Points into the open package, which is why add_packages keeps the package after this call.
    const uint8_t* data = yl_package_entry_data(package, i, &size);
    std::string_view path(info.path);
    if (info.kind == YL_ARCHIVE_ENTRY_MODULE) {
      plan_.add_entry(ylp_module_entry_path(module_name), YL_ARCHIVE_ENTRY_MODULE, data, size, nullptr);
      module_found = true;
    } else if (info.kind == YL_ARCHIVE_ENTRY_RESOURCE && item.include_resources &&
               ylb_starts_with(path, "resources/")) {
      // For a module named Foo, "resources/a.txt" becomes "packages/Foo/resources/a.txt".
      plan_.add_entry(std::string("packages/") + module_name + "/" + info.path, YL_ARCHIVE_ENTRY_RESOURCE,
                      data, size, nullptr);
    } else if (info.kind == YL_ARCHIVE_ENTRY_NATIVE && item.include_native_files &&
               path.size() > native_directory_.size() && ylb_starts_with(path, native_directory_)) {
      // Puts the module name after the target directory: "native/linux-x86_64/a.so" of Foo becomes
      // "native/linux-x86_64/Foo/a.so". Files for other targets fail the prefix test and stay out,
      // and the strict length test rules out an empty remainder.
      plan_.add_entry(
          native_directory_ + module_name + "/" + std::string(path.substr(native_directory_.size())),
          YL_ARCHIVE_ENTRY_NATIVE, data, size, nullptr);
    }
  }
  // The right side is evaluated only if no module was seen, and then it records the error and
  // yields false.
  return module_found ||
         ylb_fail(error, YL_BUNDLE_INVALID_MODULE, "package '%s' contains no bytecode module", item.path);
}

bool Creation::add_packages(YLBundleError* error) {
  for (size_t i = 0; i < options_.package_count; ++i) {
    const YLBundlePackageSpec& item = options_.packages[i];
    if (item.struct_size < YL_BUNDLE_PACKAGE_SPEC_STRUCT_SIZE || !ylb_nonempty(item.path))
      return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT, "invalid package specification at index %zu", i);
    YLPackageError package_error;
    yl_package_error_init(&package_error);
    PackagePtr package(yl_package_open(item.path, &package_error));
    if (package == nullptr) {
      ylb_fail_at(error, YL_BUNDLE_INVALID_MODULE, package_error.offset, "cannot load package '%s': %s",
                  item.path, package_error.message != nullptr ? package_error.message : "invalid package");
      yl_package_error_free(&package_error);
      return false;
    }
    yl_package_error_free(&package_error);
    // The name is claimed first, so a package whose module is already present fails before any of
    // its entries reach the plan.
    if (!add_module_name(yl_package_module_name(package.get()),
                         yl_package_required_capabilities(package.get()), error) ||
        !add_package_entries(package.get(), item, error)) {
      return false;
    }
    // Hands ownership to the list. Growth of the vector moves the smart pointers, not the
    // packages, so data pointers already in the plan stay valid.
    packages_.push_back(std::move(package));
  }
  return true;
}

bool Creation::add_resources(YLBundleError* error) {
  for (size_t i = 0; i < options_.resource_count; ++i) {
    const YLBundleFileSpec& item = options_.resources[i];
    if (item.struct_size < YL_BUNDLE_FILE_SPEC_STRUCT_SIZE || !ylb_nonempty(item.source_path) ||
        item.bundle_path == nullptr || !yl_archive_valid_relative_path(item.bundle_path)) {
      return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT, "invalid application resource at index %zu", i);
    }
    // The given path is relative to "resources/": "web/index.html" is stored as
    // "resources/web/index.html". The web options must name a resource by that full form, because
    // ylb_web_resource_path expects the prefix.
    resource_paths_.push_back(std::string("resources/") + item.bundle_path);
    plan_.add_entry(resource_paths_.back(), YL_ARCHIVE_ENTRY_RESOURCE, nullptr, 0, item.source_path);
  }
  return true;
}

bool Creation::carries_service_resource() const {
  for (const std::string& path : resource_paths_) {
    // The comparison is exact, including case, so a path such as
    // "resources/service/Autostart.conf" does not bring in the guard.
    if (path == YL_BUNDLE_SERVICE_AUTOSTART_PATH) return true;
  }
  return false;
}

/* The guard image has exactly the properties hosts rely on. */
bool service_guard_valid(const YLBytecodeModule* guard) {
  YLBytecodeImport import{};
  // The chain stops at the first mismatch, which makes its order matter: NULL is excluded before
  // the module is queried, and the import count is confirmed before import 0 is fetched and its
  // fields are read. Rebuilding the guard with another version, ABI or import means changing these
  // tests with it.
  return guard != nullptr && ylb_equals(yl_bytecode_module_name(guard), YL_BUNDLE_SERVICE_GUARD_MODULE) &&
         ylb_equals(yl_bytecode_module_version(guard), kServiceGuardVersion) &&
         yl_bytecode_module_vm_abi_major(guard) == 1 && yl_bytecode_module_vm_abi_minor(guard) == 11 &&
         yl_bytecode_module_required_capabilities(guard) == 0 &&
         yl_bytecode_module_function_count(guard) == 1 && yl_bytecode_module_class_count(guard) == 0 &&
         yl_bytecode_module_export_count(guard) == 0 && yl_bytecode_module_import_count(guard) == 1 &&
         yl_bytecode_module_import_at(guard, 0, &import) && ylb_equals(import.module_name, "qarvi.core") &&
         ylb_equals(import.symbol, yl_builtin_definition_for_id(YL_BUILTIN_ID_APPARGUMENTS)->name) &&
         ylb_equals(import.local_name, "ReservedServiceAbiRequirement") &&
         import.kind == YL_MODULE_SYMBOL_BUILTIN && import.optional == 0;
}

bool Creation::add_service_guard(YLBundleError* error) {
  // Without the autostart resource there is nothing to enforce, and the bundle gets no extra
  // module.
  if (!carries_service_resource()) return true;
  // Tested separately although add_module_name would also refuse the duplicate, so the message can
  // say that the name is reserved. Letter case makes no difference here either.
  if (names_.contains(YL_BUNDLE_SERVICE_GUARD_MODULE)) {
    return ylb_fail(error, YL_BUNDLE_INVALID_MODULE,
                    "module '%s' is reserved for service/autostart.conf ABI enforcement",
                    YL_BUNDLE_SERVICE_GUARD_MODULE);
  }
  // No error record is passed, so a failed load shows up as NULL, which service_guard_valid
  // rejects.
  ModulePtr guard(yl_bytecode_load_memory(qarvi_service_abi_guard_bytecode, YL_BUNDLE_SERVICE_GUARD_SIZE,
                                          "<qarvi-service-abi-1.11>", nullptr, nullptr));
  if (!service_guard_valid(guard.get()))
    return ylb_fail(error, YL_BUNDLE_INVALID_MODULE, "the built-in service ABI 1.11 guard is invalid");
  // Counts the guard like any other module, so it appears in the module count. Its capabilities
  // are 0, as just verified, and the mask does not change.
  if (!add_module_name(YL_BUNDLE_SERVICE_GUARD_MODULE, 0, error)) return false;
  // The plan is given the built-in array and not the loaded object, which is freed when this
  // method returns.
  plan_.add_entry(ylp_module_entry_path(YL_BUNDLE_SERVICE_GUARD_MODULE), YL_ARCHIVE_ENTRY_MODULE,
                  qarvi_service_abi_guard_bytecode, YL_BUNDLE_SERVICE_GUARD_SIZE, nullptr);
  return true;
}

bool Creation::add_native_files(YLBundleError* error) {
  for (size_t i = 0; i < options_.native_file_count; ++i) {
    const YLBundleFileSpec& item = options_.native_files[i];
    if (item.struct_size < YL_BUNDLE_FILE_SPEC_STRUCT_SIZE || !ylb_nonempty(item.source_path) ||
        item.bundle_path == nullptr || !yl_archive_valid_relative_path(item.bundle_path)) {
      return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT, "invalid application native file at index %zu", i);
    }
    // With a linux and x86_64 target, "a.so" is stored as "native/linux-x86_64/a.so". An entry
    // under "native/" also makes yl_bundle_is_portable answer false, so the finished bundle is
    // tied to its target.
    plan_.add_entry(native_directory_ + item.bundle_path, YL_ARCHIVE_ENTRY_NATIVE, nullptr, 0,
                    item.source_path);
  }
  return true;
}

bool Creation::check_entry_module(YLBundleError* error) const {
  // Meaningful only after the last module was added, since the flag may be set by a module file, a
  // package or the guard.
  return entry_found_ ||
         ylb_fail(error, YL_BUNDLE_INVALID_MODULE,
                  "entry module '%s' is not present in the application bundle", options_.entry_module);
}

void Creation::add_manifest() {
  const YLBundleCreateOptions& o = options_;
  bool gui = is_gui(o);
  bool web = is_web_gui(o);
  // Looking at the main form is enough because check_options accepted the form texts only as a
  // complete set or not at all.
  bool web_forms = web && ylb_nonempty(o.web_main_form);
  auto flag = [](uint8_t value) { return std::string(value ? "true" : "false"); };
  plan_.add_field("application.entry", o.entry_routine);
  plan_.add_field("application.entry-module", o.entry_module);
  plan_.add_field("application.kind", o.application_kind);
  plan_.add_field("application.name", o.application_name);
  plan_.add_field("application.version", o.application_version);
  plan_.add_field("archive.kind", "application");
  // A web-gui bundle with a compiled form gets 1.3, one without gets 1.2, and console and gui
  // bundles get 1.1.
  plan_.add_field("archive.version", web_forms ? "1.3" : web ? "1.2" : "1.1");
  // Counts distinct module names from all sources: two module files, one package and the guard
  // give 4.
  plan_.add_field("module.count", std::to_string(names_.count()));
  // Written as a decimal number. The GUI bit is added for gui and web-gui bundles even if none of
  // the modules asks for it.
  plan_.add_field("required.capabilities",
                  std::to_string(capabilities_ | (gui || web ? YL_CAPABILITY_GUI : 0)));
  plan_.add_field("target.arch", o.target_arch);
  plan_.add_field("target.os", o.target_os);
  if (gui) {
    plan_.add_field("gui.backend", o.gui_backend);
    plan_.add_field("gui.descriptor-resource", o.gui_descriptor_resource);
    plan_.add_field("gui.main-form", o.gui_main_form);
    plan_.add_field("gui.main-resource", o.gui_main_resource);
    plan_.add_field("gui.headless-fallback", flag(o.gui_headless_fallback));
    plan_.add_field("gui.trace-events", flag(o.gui_trace_events));
  }
  if (!web) return;
  plan_.add_field("web.bridge-version", o.web_bridge_version);
  plan_.add_field("web.entry-resource", o.web_entry_resource);
  plan_.add_field("web.runtime-resource", o.web_runtime_resource);
  plan_.add_field("web.launch-mode", o.web_launch_mode);
  plan_.add_field("web.open-browser", flag(o.web_open_browser));
  plan_.add_field("web.exit-on-disconnect", flag(o.web_exit_on_disconnect));
  // An absent style is left out instead of being stored empty; the accessor returns an empty text
  // in either case.
  if (ylb_nonempty(o.web_style_resource)) plan_.add_field("web.style-resource", o.web_style_resource);
  // The module stands for the pair, since the option check refused a bridge module without its
  // routine.
  if (ylb_nonempty(o.web_bridge_module)) {
    plan_.add_field("web.bridge-module", o.web_bridge_module);
    plan_.add_field("web.bridge-routine", o.web_bridge_routine);
  }
  if (web_forms) {
    plan_.add_field("web.main-form", o.web_main_form);
    plan_.add_field("web.main-resource", o.web_main_resource);
    plan_.add_field("web.slots-module", o.web_slots_module);
    plan_.add_field("web.form-bridge-version", o.web_form_bridge_version);
  }
}

/* Builds the unsigned bundle to learn its signing identity, has it signed, and writes the signed bundle
 * from the very image that was signed. */
bool Creation::write_provider_signed(const char* output_path, YLBundleError* error) const {
  // Checked before anything is built, because both texts are passed to the provider and stored
  // with the signature.
  if (!ylb_nonempty(options_.signature_algorithm) || !ylb_nonempty(options_.signer)) {
    return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT,
                    "a bundle signing provider requires algorithm and signer name");
  }
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  // Built without a signature and kept open to the end of the method. Building a second time from
  // the source files could pick up a file changed in between, and the signature would then belong
  // to different content.
  ArchivePtr unsigned_archive(yla_open_unsigned(plan_.recipe(YL_ARCHIVE_KIND_APPLICATION, nullptr),
                                                "<unsigned-application>", &archive_error));
  bool written = false;
  std::vector<uint8_t> signature;
  std::string failure;
  // The three branches report through different channels: the archive error for building and
  // rewriting, and a plain text for the provider. The result stays false unless the last step
  // succeeds.
  if (unsigned_archive == nullptr) {
    ylb_fail_archive(error, archive_error);
  } else if (!yla_sign_with_provider(options_.signing_provider, unsigned_archive->signing_id,
                                     options_.signature_algorithm, options_.signer,
                                     options_.provider_user_data, &signature, &failure)) {
    ylb_fail(error, YL_BUNDLE_INVALID_SIGNATURE, "bundle signing provider failed: %s", failure.c_str());
  } else {
    // Holds pointers into the signature vector, which therefore must not change or go away before
    // the rewrite is done.
    YLArchiveSignatureSpec signed_spec{options_.signature_algorithm, options_.signer, signature.data(),
                                       signature.size()};
    written = yl_archive_rewrite_signature(unsigned_archive.get(), &signed_spec, output_path, &archive_error);
    if (!written) ylb_fail_archive(error, archive_error);
  }
  yl_archive_error_free(&archive_error);
  return written;
}

bool Creation::write(const char* output_path, YLBundleError* error) const {
  // The provider route comes first; check_options has already refused a direct signature beside
  // it, so none is dropped here.
  if (options_.signing_provider != nullptr) return write_provider_signed(output_path, error);
  // Declared outside the condition below because the recipe receives its address and is used until
  // the file is written.
  YLArchiveSignatureSpec direct{options_.signature_algorithm, options_.signer, options_.signature,
                                options_.signature_size};
  // A signature size of 0 passes no signature, and the bundle is written unsigned even when an
  // algorithm or signer is set.
  YLArchiveBuildSpec recipe =
      plan_.recipe(YL_ARCHIVE_KIND_APPLICATION, options_.signature_size != 0 ? &direct : nullptr);
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  bool written = yl_archive_write_file(&recipe, output_path, &archive_error);
  if (!written) ylb_fail_archive(error, archive_error);
  yl_archive_error_free(&archive_error);
  return written;
}

}  // namespace

extern "C" {

// Gives a new structure working defaults for a Linux console application. The name, version, entry
// module and at least one module or package still have to be set, or options_valid refuses it. The
// default texts are literals, so they must not be freed.
void yl_bundle_create_options_init(YLBundleCreateOptions* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->struct_size = YL_BUNDLE_CREATE_OPTIONS_STRUCT_SIZE;
  options->entry_routine = "Main";
  options->target_os = "linux";
  options->target_arch = "x86_64";
  options->application_kind = "console";
  options->gui_backend = "auto";
  options->web_bridge_version = "1.0";
  options->web_launch_mode = "browser";
  // These two switches start as on; the zeroed headless-fallback and event-tracing switches start
  // as off.
  options->web_open_browser = 1;
  options->web_exit_on_disconnect = 1;
}

bool yl_bundle_create(const YLBundleCreateOptions* options, const char* output_path, YLBundleError* error) {
  if (!ylb_nonempty(output_path))
    return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT, "application-bundle output path is required");
  if (!check_options(options, error)) return false;
  Creation creation(*options);
  // Evaluation stops at the first failing step, so the error describes that step and nothing has
  // been written to the output path yet.
  if (!creation.add_modules(error) || !creation.add_packages(error) || !creation.add_resources(error) ||
      !creation.add_service_guard(error) || !creation.add_native_files(error) ||
      !creation.check_entry_module(error)) {
    return false;
  }
  creation.add_manifest();
  // The Creation is still alive during this call, which keeps the packages open while their
  // entries are copied.
  return creation.write(output_path, error);
}

bool yl_bundle_attach_signature(const char* input_path, const char* output_path, const char* algorithm,
                                const char* signer, const uint8_t* signature, size_t signature_size,
                                YLBundleError* error) {
  if (input_path == nullptr || output_path == nullptr || !ylb_nonempty(algorithm) || !ylb_nonempty(signer) ||
      signature == nullptr || signature_size == 0) {
    return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT,
                    "input, output, algorithm, signer and signature are required");
  }
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  // Opens the input as an application archive, without going through yl_bundle_open, so the
  // manifest rules are not applied again by this function itself.
  ArchivePtr archive(yl_archive_open_file(input_path, YL_ARCHIVE_KIND_APPLICATION, &archive_error));
  YLArchiveSignatureSpec signing{algorithm, signer, signature, signature_size};
  // The rewrite runs only on an opened archive. Both steps share one error record, so the report
  // below covers whichever of them failed.
  bool written = archive != nullptr &&
                 yl_archive_rewrite_signature(archive.get(), &signing, output_path, &archive_error);
  if (!written) ylb_fail_archive(error, archive_error);
  yl_archive_error_free(&archive_error);
  return written;
}

}  // extern "C"
