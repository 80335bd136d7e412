/* Creating packages from a bytecode file (metadata derived from the module, resource and native
 * entries, direct or provider signatures) and attaching a signature to an existing package. */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "containers/archive.h"
#include "containers/archive_internal.h"
#include "containers/package.h"
#include "containers/package_internal.h"
#include "program/bytecode_module.h"
#include "program/semver.h"
#include "runtime/platform.h"

using namespace qarvi::containers;

namespace {

// Lets ModulePtr free the loaded module on each early return of yl_package_create. unique_ptr does
// not call its deleter for a null pointer, so a failed load needs no special case.
struct ModuleReleaser {
  void operator()(YLBytecodeModule* module) const { yl_bytecode_module_free(module); }
};
using ModulePtr = std::unique_ptr<YLBytecodeModule, ModuleReleaser>;

// Same scheme for archives: the handle stays alive through signing or rewriting and is released
// when its function returns, on success and failure alike.
struct ArchiveReleaser {
  void operator()(YLArchive* archive) const { yl_archive_free(archive); }
};
using ArchivePtr = std::unique_ptr<YLArchive, ArchiveReleaser>;

// Derives the identity fields from the loaded module, so a caller cannot give the package a name
// or version that differs from its bytecode. Only the description and license come from the
// options. The names are added in ascending order, which shows where a new field belongs.
void add_metadata(const YLBytecodeModule* module, const YLPackageCreateOptions& options, YlaBuildPlan* plan) {
  // Room for 64 hex digits and the terminating NUL.
  char module_id[65];
  yl_bytecode_module_id_hex(module, module_id);
  const char* name = yl_bytecode_module_name(module);
  const char* version = yl_bytecode_module_version(module);
  plan->add_field("archive.kind", "package");
  plan->add_field("archive.version", "1.0");
  plan->add_field("module.capabilities", std::to_string(yl_bytecode_module_required_capabilities(module)));
  plan->add_field("module.id", module_id);
  plan->add_field("module.name", name);
  plan->add_field("module.path", ylp_module_entry_path(name));
  plan->add_field("module.version", version);
  // A null description or license becomes an empty field instead of being left out, so the set of
  // field names is the same for every package created here.
  plan->add_field("package.description", options.description != nullptr ? options.description : "");
  plan->add_field("package.license", options.license != nullptr ? options.license : "");
  plan->add_field("package.name", name);
  plan->add_field("package.version", version);
}

// Adds the module first, then resources, then native files. On a bad specification it returns
// false with the error set and leaves the plan partly filled, so the caller must drop the plan.
bool add_entries(const YLBytecodeModule* module, const YLPackageCreateOptions& options, YlaBuildPlan* plan,
                 YLPackageError* error) {
  size_t total = 0;
  // A null list is accepted as long as its count is zero. The sum serves only as a range check and
  // includes one for the module entry: 3 resources and 2 native files give 6 entries.
  if ((options.resource_count > 0 && options.resources == nullptr) ||
      (options.native_count > 0 && options.natives == nullptr) ||
      __builtin_add_overflow(options.resource_count, options.native_count, &total) ||
      __builtin_add_overflow(total, size_t{1}, &total)) {
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "invalid package resource or native-file list");
  }
  // The module's bytes as loaded: the package then holds exactly the module its metadata describes.
  plan->add_entry(ylp_module_entry_path(yl_bytecode_module_name(module)), YL_ARCHIVE_ENTRY_MODULE,
                  module->image, module->image_size, nullptr);
  for (size_t i = 0; i < options.resource_count; ++i) {
    const YLPackageResourceSpec& resource = options.resources[i];
    // The size is tested first because || stops at the first true operand: the fields of a record
    // that is too small are then not read.
    if (resource.struct_size < YL_PACKAGE_RESOURCE_SPEC_STRUCT_SIZE || !ylp_nonempty(resource.source_path) ||
        !ylp_nonempty(resource.target)) {
      return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "invalid resource specification at index %zu", i);
    }
    // The target is checked before the prefix is put in front of it, so the path the caller
    // supplied is judged by itself. A target "img/a.png" then becomes "resources/img/a.png".
    if (!yl_archive_valid_relative_path(resource.target)) {
      return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "invalid package resource target '%s'",
                      resource.target);
    }
    plan->add_entry(std::string("resources/") + resource.target, YL_ARCHIVE_ENTRY_RESOURCE, nullptr, 0,
                    resource.source_path);
  }
  for (size_t i = 0; i < options.native_count; ++i) {
    const YLPackageNativeSpec& native = options.natives[i];
    if (native.struct_size < YL_PACKAGE_NATIVE_SPEC_STRUCT_SIZE || !ylp_nonempty(native.source_path) ||
        !ylp_nonempty(native.path) || ylp_operating_system(native.os) == nullptr ||
        ylp_architecture(native.arch) == nullptr || !yl_archive_valid_relative_path(native.path)) {
      return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "invalid native-file specification at index %zu",
                      i);
    }
    // The caller's own os and arch texts form the folder name; the lookups above only decide
    // whether they are accepted. For example, os "linux", arch "x86_64" and path "a.so" would give
    // "native/linux-x86_64/a.so".
    plan->add_entry(std::string("native/") + native.os + "-" + native.arch + "/" + native.path,
                    YL_ARCHIVE_ENTRY_NATIVE, nullptr, 0, native.source_path);
  }
  return true;
}

/* Builds the unsigned package to learn its signing identity, has it signed, and writes the signed
 * package from the very image that was signed. */
bool write_provider_signed(const YlaBuildPlan& plan, const YLPackageCreateOptions& options,
                           const char* output_path, YLPackageError* error) {
  // Checked before anything is built, so the provider is not called without the algorithm and
  // signer name that the signed package has to carry.
  if (!ylp_nonempty(options.signature_algorithm) || !ylp_nonempty(options.signer_name)) {
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT,
                    "a signing provider requires an algorithm and signer name");
  }
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  ArchivePtr unsigned_archive(
      yla_open_unsigned(plan.recipe(YL_ARCHIVE_KIND_PACKAGE, nullptr), "<unsigned-package>", &archive_error));
  bool written = false;
  std::vector<uint8_t> signature;
  std::string failure;
  // Opening, signing and rewriting each have their own failure report, but all branches meet at
  // the single release of archive_error below.
  if (unsigned_archive == nullptr) {
    ylp_fail_archive(error, archive_error);
  } else if (!yla_sign_with_provider(options.signing_provider, unsigned_archive->signing_id,
                                     options.signature_algorithm, options.signer_name, options.user_data,
                                     &signature, &failure)) {
    ylp_fail(error, YL_PACKAGE_INVALID_SIGNATURE, "signing provider failed: %s", failure.c_str());
  } else {
    // The specification only points into the signature vector, which must stay unchanged until the
    // rewrite returns.
    YLArchiveSignatureSpec signed_spec{options.signature_algorithm, options.signer_name, signature.data(),
                                       signature.size()};
    written = yl_archive_rewrite_signature(unsigned_archive.get(), &signed_spec, output_path, &archive_error);
    if (!written) ylp_fail_archive(error, archive_error);
  }
  yl_archive_error_free(&archive_error);
  return written;
}

bool write_archive(const YLArchiveBuildSpec& recipe, const char* output_path, YLPackageError* error) {
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  bool written = yl_archive_write_file(&recipe, output_path, &archive_error);
  // The archive error is carried over into the package error before it is freed; the reverse order
  // would read released data.
  if (!written) ylp_fail_archive(error, archive_error);
  yl_archive_error_free(&archive_error);
  return written;
}

}  // namespace

// Works in stages: check arguments, load the module, fill the plan, then write by one of two
// routes, through the provider or directly. The output path is not used until the plan is
// complete, so a rejected specification leaves the output untouched.
bool yl_package_create(const char* bytecode_path, const char* output_path,
                       const YLPackageCreateOptions* options, YLPackageError* error) {
  YLPackageCreateOptions defaults;
  yl_package_create_options_init(&defaults);
  if (!ylp_nonempty(bytecode_path) || !ylp_nonempty(output_path) ||
      (options != nullptr && options->struct_size < YL_PACKAGE_CREATE_OPTIONS_STRUCT_SIZE)) {
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT,
                    "bytecode path, output path and a valid options structure are required");
  }
  // From here on options is not null, which the later dereferences rely on.
  if (options == nullptr) options = &defaults;
  if (options->signature_size != 0 && options->signing_provider != nullptr) {
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT,
                    "direct signature bytes and a signing provider are mutually exclusive");
  }
  YLBytecodeLoadOptions load_options;
  yl_bytecode_load_options_init(&load_options);
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  ModulePtr module(yl_bytecode_load_file(bytecode_path, &load_options, &bytecode_error));
  if (module == nullptr) {
    // The message and offset belong to bytecode_error, so they are reported before it is freed.
    ylp_fail_at(error, YL_PACKAGE_INVALID_MODULE, bytecode_error.offset,
                "cannot load package bytecode '%s': %s", bytecode_path,
                bytecode_error.message != nullptr ? bytecode_error.message : "invalid bytecode");
    yl_bytecode_error_free(&bytecode_error);
    return false;
  }
  yl_bytecode_error_free(&bytecode_error);
  // The name becomes part of the module's entry path and both values become package metadata, so
  // they are checked before the plan is filled.
  if (!ylp_nonempty(module->name) || !yl_semver_is_valid(module->version)) {
    return ylp_fail(error, YL_PACKAGE_INVALID_MODULE,
                    "package bytecode requires a named module and strict version");
  }
  // Declared after module and therefore destroyed before it, so the image pointer given to the
  // plan stays valid for the plan's whole life.
  YlaBuildPlan plan;
  add_metadata(module.get(), *options, &plan);
  if (!add_entries(module.get(), *options, &plan, error)) return false;
  if (options->signing_provider != nullptr) return write_provider_signed(plan, *options, output_path, error);
  YLArchiveSignatureSpec direct{options->signature_algorithm, options->signer_name, options->signature,
                                options->signature_size};
  // The size alone decides whether a direct signature is used: with size 0 the recipe gets a null
  // signature and the package is unsigned. The recipe may point at direct, which must outlive the
  // write.
  YLArchiveBuildSpec recipe =
      plan.recipe(YL_ARCHIVE_KIND_PACKAGE, options->signature_size != 0 ? &direct : nullptr);
  return write_archive(recipe, output_path, error);
}

bool yl_package_attach_signature(const char* input_path, const char* output_path, const char* algorithm,
                                 const char* signer, uint64_t signature_size, const uint8_t* signature,
                                 YLPackageError* error) {
  if (input_path == nullptr || output_path == nullptr || !ylp_nonempty(algorithm) || !ylp_nonempty(signer) ||
      signature_size == 0 || signature == nullptr) {
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT,
                    "input, output, algorithm, signer and signature bytes are required");
  }
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  ArchivePtr archive(yl_archive_open_file(input_path, YL_ARCHIVE_KIND_PACKAGE, &archive_error));
  YLArchiveSignatureSpec signing{algorithm, signer, signature, signature_size};
  // The rewrite runs only if the archive opened, so archive_error describes whichever step failed
  // and one report covers both.
  bool written = archive != nullptr &&
                 yl_archive_rewrite_signature(archive.get(), &signing, output_path, &archive_error);
  if (!written) ylp_fail_archive(error, archive_error);
  yl_archive_error_free(&archive_error);
  return written;
}
