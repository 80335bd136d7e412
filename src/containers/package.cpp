/* Packages: the error record, opening with the metadata rules, the module cross-check, verification
 * against a policy, and the accessors of metadata, entries and native files. */
#include "containers/package.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "containers/archive_internal.h"
#include "containers/package_internal.h"
#include "program/bytecode_module.h"
#include "program/semver.h"
#include "runtime/platform.h"

using namespace qarvi::containers;

namespace {

// Opens an archive as a package, checks it and gives read access to its content. Both open
// functions hand the archive to package_of, which checks the metadata and then loads the module
// once to compare it with that metadata. yl_package_verify applies a policy and repeats the module
// check, and the accessors read from the archive, which the package owns until yl_package_close.
// Failures pass through set_error_v, which fills the caller's record with a status, offset, code
// and owned message. This table is indexed by status, so its order has to match the status
// numbers.
constexpr const char* kStatusNames[] = {"ok",
                                        "invalid argument",
                                        "I/O error",
                                        "bad package format",
                                        "unsupported package version",
                                        "corrupt package",
                                        "package limit exceeded",
                                        "package identity mismatch",
                                        "invalid package module",
                                        "package signature required",
                                        "invalid package signature",
                                        "package capability denied",
                                        "package not found",
                                        "package cache error"};
// Computed from the table, so the bound in yl_package_status_name follows when a name is added.
constexpr uint32_t kStatusCount = sizeof kStatusNames / sizeof kStatusNames[0];

// Compared exactly, including case. No name here contains a dash, which is what lets
// native_matches split a platform directory at its first dash.
constexpr const char* kOperatingSystems[] = {"linux", "macos", "windows"};
constexpr const char* kArchitectures[] = {"x86_64", "arm64"};
constexpr std::string_view kNativePrefix = "native/";

// The 0 tells the compiler to check the format string alone, as the arguments of a va_list cannot
// be checked.
void set_error_v(YLPackageError* error, uint32_t status, uint64_t offset, const char* code,
                 const char* format, va_list arguments) __attribute__((format(printf, 5, 0)));
// Replaces what the record held, and does nothing for a null record. The old message is freed and
// the old code cleared before the new ones are written, so neither `code` nor the format arguments
// may point into the same record.
void set_error_v(YLPackageError* error, uint32_t status, uint64_t offset, const char* code,
                 const char* format, va_list arguments) {
  if (error == nullptr) return;
  // The size marks a record that was initialised, and only then is its message pointer taken as
  // something to free. A record with another size is filled without freeing.
  if (error->struct_size == YL_PACKAGE_ERROR_STRUCT_SIZE) std::free(error->message);
  error->struct_size = YL_PACKAGE_ERROR_STRUCT_SIZE;
  error->status = status;
  error->offset = offset;
  std::memset(error->code, 0, sizeof error->code);
  // Copies at most one byte less than the field holds. Together with the memset above this leaves
  // the code terminated, with a longer one cut off.
  std::strncpy(error->code, code, sizeof error->code - 1);
  error->message = yla_format_message("package error", format, arguments);
}

void set_error(YLPackageError* error, uint32_t status, uint64_t offset, const char* code, const char* format,
               ...) __attribute__((format(printf, 5, 6)));
void set_error(YLPackageError* error, uint32_t status, uint64_t offset, const char* code, const char* format,
               ...) {
  va_list arguments;
  va_start(arguments, format);
  set_error_v(error, status, offset, code, format, arguments);
  va_end(arguments);
}

/* "YLPKG8NNN": the code this layer gives a status. */
struct StatusCode {
  // Status 5 gives "YLPKG8005", nine characters and a terminator.
  explicit StatusCode(uint32_t status) { std::snprintf(text, sizeof text, "YLPKG%u", 8000 + status); }
  char text[16];
};

uint32_t status_of_category(uint32_t category) {
  // Indexed by archive error category, yielding a package status: category 7 becomes 6, the
  // exceeded limit, and category 10 becomes 12, not found. Category 0 and values beyond the table
  // become 5, corrupt, so a failed archive call is not reported as ok.
  static constexpr uint32_t kStatuses[] = {5, 1, 2, 3, 4, 5, 5, 6, 7, 10, 12};
  return category < sizeof kStatuses / sizeof kStatuses[0] ? kStatuses[category] : 5;
}

bool equals(const char* text, const char* expected) {
  // Missing metadata compares unequal, so an absent key fails a rule without a separate null test.
  return text != nullptr && std::strcmp(text, expected) == 0;
}

const char* allowed_name(const char* text, const char* const* names, size_t count) {
  for (size_t i = 0; text != nullptr && i < count; ++i) {
    // Returns the table's own string and not the caller's, so the result stays valid for the life
    // of the program and can be stored in records handed out.
    if (std::strcmp(text, names[i]) == 0) return names[i];
  }
  return nullptr;
}

const char* text_or_empty(const char* text) {
  return text != nullptr ? text : "";
}

const char* metadata_text(const YLPackage* package, const char* key) {
  // A null package and an absent key both give an empty string, which lets callers compare or
  // print the result without a null test.
  return package != nullptr ? text_or_empty(yl_archive_metadata_get(package->archive, key)) : "";
}

/* The nine metadata rules of an opened package (description and license are free). */
bool metadata_canonical(const YLArchive* archive, YLCapabilityMask* capabilities) {
  auto get = [archive](const char* key) { return yl_archive_metadata_get(archive, key); };
  const char* module_name = get("module.name");
  const char* module_version = get("module.version");
  const char* package_name = get("package.name");
  const char* package_version = get("package.version");
  // The order matters, because each && guards what follows: the names pass ylp_nonempty and the
  // versions yl_semver_is_valid before strcmp touches them. The capability mask is written as a
  // side effect of its rule, so it may already be set when a later rule fails.
  return equals(get("archive.kind"), "package") && equals(get("archive.version"), "1.0") &&
         yla_parse_u64(get("module.capabilities"), capabilities) && ylp_hex_id_valid(get("module.id")) &&
         ylp_nonempty(module_name) && yl_archive_valid_relative_path(get("module.path")) &&
         yl_semver_is_valid(module_version) && ylp_nonempty(package_name) &&
         std::strcmp(package_name, module_name) == 0 && yl_semver_is_valid(package_version) &&
         std::strcmp(package_version, module_version) == 0;
}

struct PackageCloser {
  // Closing also frees the archive, so a PackagePtr covers both during construction.
  void operator()(YLPackage* package) const { yl_package_close(package); }
};
using PackagePtr = std::unique_ptr<YLPackage, PackageCloser>;

const YLArchiveEntry* entry_of(const YLPackage* package, size_t index) {
  // The common bounds check of the entry functions; an empty archive has no valid index, not even
  // 0.
  if (package == nullptr || package->archive == nullptr || index >= package->archive->entry_count)
    return nullptr;
  return &package->archive->entries[index];
}

/* Whether an entry is a native file of the platform; its relative path through `relative`. */
bool native_matches(const YLArchiveEntry& entry, std::string_view os, std::string_view arch,
                    const char** relative) {
  std::string_view path(entry.path);
  // The kind and the directory both have to fit: a native entry stored outside "native/" is not
  // matched, nor is another kind of entry stored inside it.
  if (entry.kind != YL_ARCHIVE_ENTRY_NATIVE || path.substr(0, kNativePrefix.size()) != kNativePrefix)
    return false;
  path.remove_prefix(kNativePrefix.size());
  size_t dash = path.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  // The search starts after the dash, so the architecture is what lies between the two marks. An
  // empty architecture, a missing slash and a path with nothing after the slash are all refused.
  size_t slash = path.find('/', dash + 1);
  if (slash == dash + 1 || slash == std::string_view::npos || slash + 1 == path.size()) return false;
  // `relative` is written only after this test, so a caller's pointer is untouched on a mismatch.
  // It points into entry.path and ends at that string's own terminator, because the view covers
  // the path to its end.
  if (path.substr(0, dash) != os || path.substr(dash + 1, slash - dash - 1) != arch) return false;
  *relative = path.data() + slash + 1;
  return true;
}

}  // namespace

/* ---- Shared helpers ---- */

namespace qarvi::containers {

bool ylp_fail(YLPackageError* error, uint32_t status, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The StatusCode temporary lives until the end of this statement, which is long enough because
  // set_error_v copies the text into the record.
  set_error_v(error, status, 0, StatusCode(status).text, format, arguments);
  va_end(arguments);
  return false;
}

bool ylp_fail_at(YLPackageError* error, uint32_t status, uint64_t offset, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  set_error_v(error, status, offset, StatusCode(status).text, format, arguments);
  va_end(arguments);
  return false;
}

bool ylp_fail_archive(YLPackageError* error, const YLArchiveError& archive_error) {
  // Keeps the archive layer's own code when there is one, so the more precise origin of the
  // failure reaches the caller.
  const char* code = archive_error.code[0] != '\0' ? archive_error.code : "YLPKG8005";
  const char* message = archive_error.message != nullptr ? archive_error.message : "archive error";
  // The message goes through "%s" because it is finished text and may contain percent signs. It is
  // formatted into new memory, so the caller can free archive_error afterwards.
  set_error(error, status_of_category(archive_error.category), archive_error.offset, code, "%s", message);
  return false;
}

const char* ylp_operating_system(const char* text) {
  return allowed_name(text, kOperatingSystems, std::size(kOperatingSystems));
}

const char* ylp_architecture(const char* text) {
  return allowed_name(text, kArchitectures, std::size(kArchitectures));
}

std::string ylp_module_entry_path(const char* name) {
  // Builds the entry path of a module: "my.mod-1" becomes "modules/my_mod-1.qbc". The name must
  // not be null. Distinct names can map to the same path, as "a.b" and "a_b" do, so the path
  // cannot be turned back into the name.
  std::string path = "modules/";
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    // Spelled out as ASCII ranges, so the result does not depend on the locale. The test works on
    // bytes, so a character of two bytes in UTF-8 becomes two underscores.
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    path += kept ? c : '_';
  }
  return path + ".qbc";
}

bool ylp_hex_id_valid(const char* text) {
  // 64 digits are the 32 bytes of an identity in hexadecimal.
  if (text == nullptr || std::strlen(text) != 64) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    // Both cases are accepted here, but yl_package_load_module later compares the identity with
    // strcmp, where case counts.
    bool hex = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace qarvi::containers

/* ---- Records ---- */

const char* yl_package_status_name(uint32_t status) {
  // The status is unsigned, so this one comparison covers every value outside the table.
  return status < kStatusCount ? kStatusNames[status] : "unknown package status";
}

void yl_package_error_init(YLPackageError* error) {
  // Does not free an earlier message. A record that may hold one needs yl_package_error_free
  // instead.
  if (error == nullptr) return;
  *error = YLPackageError{};
  error->struct_size = YL_PACKAGE_ERROR_STRUCT_SIZE;
}

void yl_package_error_free(YLPackageError* error) {
  if (error == nullptr) return;
  // The record is cleared right after, so freeing twice is harmless. That also sets struct_size to
  // 0, and set_error_v fills such a record as if it were new.
  std::free(error->message);
  *error = YLPackageError{};
}

void yl_package_error_print(const YLPackageError* error, FILE* stream) {
  // A record with status 0 prints nothing, so this can be called without first testing for an
  // error.
  if (error == nullptr || error->status == 0) return;
  if (stream == nullptr) stream = stderr;
  std::fprintf(stream, "package: error %s", error->code[0] != '\0' ? error->code : "YLPKG8000");
  // Offset 0 stands for no position, which is what ylp_fail stores. A full line reads "package:
  // error YLPKG8005 at byte 12: " followed by the message.
  if (error->offset != 0)
    std::fprintf(stream, " at byte %llu", static_cast<unsigned long long>(error->offset));
  std::fprintf(stream, ": %s\n",
               error->message != nullptr ? error->message : yl_package_status_name(error->status));
}

void yl_package_create_options_init(YLPackageCreateOptions* options) {
  if (options == nullptr) return;
  *options = YLPackageCreateOptions{};
  options->struct_size = YL_PACKAGE_CREATE_OPTIONS_STRUCT_SIZE;
}

void yl_package_verify_policy_init(YLPackageVerifyPolicy* policy) {
  if (policy == nullptr) return;
  *policy = YLPackageVerifyPolicy{};
  policy->struct_size = YL_PACKAGE_VERIFY_POLICY_STRUCT_SIZE;
  // All bits set, so no required capability is refused until a caller narrows the mask.
  policy->allowed_capabilities = ~YLCapabilityMask{0};
}

/* ---- Opening, loading and verifying ---- */

namespace {

/* The package of an opened archive (taken over): canonical metadata and a module that loads. */
YLPackage* package_of(YLArchive* archive, YLPackageError* error) {
  // The archive is attached to the package at once, so each early return below closes both through
  // PackageCloser and the caller must not free the archive after a failure. The memory comes from
  // calloc to match the std::free in yl_package_close.
  PackagePtr package(static_cast<YLPackage*>(yl_xcalloc(1, sizeof(YLPackage))));
  package->archive = archive;
  // Also fills required_capabilities, which the module check further down compares with the module
  // itself.
  if (!metadata_canonical(archive, &package->required_capabilities)) {
    ylp_fail(error, YL_PACKAGE_CORRUPT, "package metadata is missing, inconsistent, or non-canonical");
    return nullptr;
  }
  const char* module_path = yl_archive_metadata_get(archive, "module.path");
  const YLArchiveEntry* module_entry = yl_archive_find_entry(archive, module_path);
  // The path was checked for form only, so it may still name no entry, or an entry of another
  // kind.
  if (module_entry == nullptr || module_entry->kind != YL_ARCHIVE_ENTRY_MODULE) {
    ylp_fail(error, YL_PACKAGE_INVALID_MODULE, "package bytecode entry '%s' is missing", module_path);
    return nullptr;
  }
  package->module_index = static_cast<size_t>(module_entry - archive->entries);
  // Needs module_index and required_capabilities to be set already. It is called for its checks
  // alone, and the module is freed again; a caller that wants the module loads it anew.
  YLBytecodeModule* module = yl_package_load_module(package.get(), error);
  if (module == nullptr) return nullptr;
  yl_bytecode_module_free(module);
  // Gives the package up to the caller, who then has to call yl_package_close.
  return package.release();
}

/* The package of an archive, or NULL with the archive's error passed on. */
YLPackage* package_or_failure(YLArchive* archive, YLArchiveError* archive_error, YLPackageError* error) {
  // The archive error is translated before it is freed, and it is freed on success as well, so
  // neither open function has to clean up after this call.
  if (archive == nullptr) ylp_fail_archive(error, *archive_error);
  yl_archive_error_free(archive_error);
  return archive != nullptr ? package_of(archive, error) : nullptr;
}

}  // namespace

YLPackage* yl_package_open(const char* path, YLPackageError* error) {
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  YLArchive* archive = yl_archive_open_file(path, YL_ARCHIVE_KIND_PACKAGE, &archive_error);
  return package_or_failure(archive, &archive_error, error);
}

namespace qarvi::containers {

YLPackage* ylp_package_open_descriptor(int descriptor, const char* path, YLPackageError* error) {
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  YlaBytes bytes;
  size_t size = 0;
  YLArchive* archive = nullptr;
  // When reading fails, the archive stays null and package_or_failure reports the read error in
  // the same way as a failed open.
  if (yla_read_descriptor_bytes(descriptor, path, &bytes, &size, &archive_error)) {
    // Taken before the call because the order in which arguments are evaluated is not fixed: once
    // `bytes` has been moved from, get() would no longer return the image.
    const uint8_t* image = bytes.get();
    archive = yla_open(image, size, std::move(bytes), path, YL_ARCHIVE_KIND_PACKAGE, &archive_error);
  }
  return package_or_failure(archive, &archive_error, error);
}

}  // namespace qarvi::containers

void yl_package_close(YLPackage* package) {
  if (package == nullptr) return;
  // The archive has to go first, as its pointer is stored in the package. Pointers returned by the
  // accessors lead into that archive and must not be used afterwards.
  yl_archive_free(package->archive);
  std::free(package);
}

YLBytecodeModule* yl_package_load_module(const YLPackage* package, YLPackageError* error) {
  // The index is read only from a non-null package; entry_of then turns a null package into the
  // argument error below.
  const YLArchiveEntry* entry = entry_of(package, package != nullptr ? package->module_index : 0);
  if (entry == nullptr) {
    ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "valid package is required");
    return nullptr;
  }
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  YLBytecodeModule* module = yl_bytecode_load_memory(entry->data, static_cast<size_t>(entry->size),
                                                     package->archive->origin, &options, &bytecode_error);
  if (module == nullptr) {
    // The offset is the bytecode loader's own, counted within the module data it was given and not
    // within the package.
    ylp_fail_at(error, YL_PACKAGE_INVALID_MODULE, bytecode_error.offset, "package bytecode is invalid: %s",
                bytecode_error.message != nullptr ? bytecode_error.message : "bytecode error");
    yl_bytecode_error_free(&bytecode_error);
    return nullptr;
  }
  yl_bytecode_error_free(&bytecode_error);
  // 64 hexadecimal digits and the terminator.
  char module_id[65];
  yl_bytecode_module_id_hex(module, module_id);
  // Ties the metadata to the module actually contained: name, version, identity and capabilities
  // all have to agree. Without this a package could state fewer capabilities than its module
  // requires, and the policy test in yl_package_verify would judge the wrong mask.
  bool matches =
      std::strcmp(yl_bytecode_module_name(module), metadata_text(package, "module.name")) == 0 &&
      std::strcmp(yl_bytecode_module_version(module), metadata_text(package, "module.version")) == 0 &&
      std::strcmp(module_id, metadata_text(package, "module.id")) == 0 &&
      yl_bytecode_module_required_capabilities(module) == package->required_capabilities;
  if (!matches) {
    // The module loaded correctly but is not handed out, so it has to be freed here. On success it
    // belongs to the caller.
    yl_bytecode_module_free(module);
    ylp_fail(error, YL_PACKAGE_INVALID_MODULE,
             "package metadata does not match the contained bytecode module");
    return nullptr;
  }
  return module;
}

bool yl_package_verify(const YLPackage* package, const YLPackageVerifyPolicy* policy, YLPackageError* error) {
  YLPackageVerifyPolicy defaults;
  yl_package_verify_policy_init(&defaults);
  if (package == nullptr ||
      (policy != nullptr && policy->struct_size < YL_PACKAGE_VERIFY_POLICY_STRUCT_SIZE)) {
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "valid package and verification policy are required");
  }
  // The policy is read only through this pointer from here on, so a null policy behaves exactly
  // like a freshly initialised one.
  if (policy == nullptr) policy = &defaults;
  // Leaves the bits that are required but not allowed: required 0b0110 with allowed 0b0010 leaves
  // 0b0100, so the package is denied.
  if ((package->required_capabilities & ~policy->allowed_capabilities) != 0) {
    return ylp_fail(error, YL_PACKAGE_CAPABILITY_DENIED,
                    "package requires capabilities outside the allowed policy mask");
  }
  const YLArchive* archive = package->archive;
  // Skipped only for an unsigned package whose policy does not require a signature. Inside, the
  // test for a missing signature can therefore fail only when the policy asked for one.
  if (policy->require_signature || yl_package_is_signed(package)) {
    if (!yl_package_is_signed(package)) {
      return ylp_fail(error, YL_PACKAGE_SIGNATURE_REQUIRED, "package signature is required by policy");
    }
    if (policy->require_trust && policy->trust_provider == nullptr) {
      return ylp_fail(error, YL_PACKAGE_INVALID_SIGNATURE,
                      "signature verification was requested without a trust provider");
    }
    // A provider that is set gets asked about any signed package, and its refusal counts even when
    // require_trust is clear. With neither a provider nor require_trust, the signature is not
    // examined.
    if (policy->trust_provider != nullptr) {
      char reason[YL_PACKAGE_PROVIDER_MESSAGE_SIZE] = {};
      bool trusted = policy->trust_provider(package, archive->signing_id, archive->signature_algorithm,
                                            archive->signer_name, archive->signature,
                                            static_cast<size_t>(archive->signature_size), policy->user_data,
                                            reason, sizeof reason);
      // Forces a terminator in case the provider filled the whole buffer.
      reason[sizeof reason - 1] = '\0';
      if (!trusted) {
        return ylp_fail(error, YL_PACKAGE_INVALID_SIGNATURE, "package signature is not trusted: %s",
                        reason[0] != '\0' ? reason : "trust provider rejected it");
      }
    }
  }
  // Runs after the policy checks, so a denied package is rejected without parsing its bytecode
  // again. The module serves only as a check and is freed.
  YLBytecodeModule* module = yl_package_load_module(package, error);
  if (module == nullptr) return false;
  yl_bytecode_module_free(module);
  return true;
}

/* ---- Accessors ---- */

const char* yl_package_origin(const YLPackage* package) {
  return package != nullptr ? package->archive->origin : "";
}
const char* yl_package_name(const YLPackage* package) {
  return metadata_text(package, "package.name");
}
const char* yl_package_version(const YLPackage* package) {
  return metadata_text(package, "package.version");
}
const char* yl_package_description(const YLPackage* package) {
  return metadata_text(package, "package.description");
}
const char* yl_package_license(const YLPackage* package) {
  return metadata_text(package, "package.license");
}
const char* yl_package_module_name(const YLPackage* package) {
  return metadata_text(package, "module.name");
}
const char* yl_package_module_version(const YLPackage* package) {
  return metadata_text(package, "module.version");
}
YLCapabilityMask yl_package_required_capabilities(const YLPackage* package) {
  return package != nullptr ? package->required_capabilities : 0;
}
const uint8_t* yl_package_id(const YLPackage* package) {
  return package != nullptr ? package->archive->archive_id : nullptr;
}
const uint8_t* yl_package_signing_id(const YLPackage* package) {
  return package != nullptr ? package->archive->signing_id : nullptr;
}
void yl_package_id_hex(const YLPackage* package, char* out) {
  // A null package is passed on as a null archive, leaving that case to the archive function.
  yl_archive_id_hex(package != nullptr ? package->archive : nullptr, out);
}
void yl_package_signing_id_hex(const YLPackage* package, char* out) {
  yl_archive_signing_id_hex(package != nullptr ? package->archive : nullptr, out);
}
bool yl_package_is_signed(const YLPackage* package) {
  // The flag decides, not the signature pointer, and a null package counts as unsigned.
  // yl_package_verify and yl_package_signature both rely on this.
  return package != nullptr && (package->archive->flags & YL_ARCHIVE_FLAG_SIGNED) != 0;
}
const char* yl_package_signature_algorithm(const YLPackage* package) {
  return package != nullptr ? text_or_empty(package->archive->signature_algorithm) : "";
}
const char* yl_package_signer_name(const YLPackage* package) {
  return package != nullptr ? text_or_empty(package->archive->signer_name) : "";
}
const uint8_t* yl_package_signature(const YLPackage* package, uint64_t* out_length) {
  // True only for a non-null package, so the later uses of `package` need no test of their own. An
  // unsigned package gives length 0 and a null pointer.
  bool is_signed = yl_package_is_signed(package);
  if (out_length != nullptr) *out_length = is_signed ? package->archive->signature_size : 0;
  return is_signed ? package->archive->signature : nullptr;
}

/* ---- Entries ---- */

size_t yl_package_entry_count(const YLPackage* package) {
  return package != nullptr ? package->archive->entry_count : 0;
}

bool yl_package_entry_at(const YLPackage* package, size_t index, YLPackageEntryInfo* info) {
  // Cleared before anything is checked, so after a failure the caller finds an empty record and no
  // leftovers from an earlier call.
  if (info != nullptr) *info = YLPackageEntryInfo{};
  const YLArchiveEntry* entry = entry_of(package, index);
  if (entry == nullptr || info == nullptr) return false;
  // The path and hash are not copied; they stay valid until the package is closed.
  info->path = entry->path;
  info->kind = entry->kind;
  info->size = entry->size;
  info->sha256 = entry->sha256;
  return true;
}

const uint8_t* yl_package_entry_data(const YLPackage* package, size_t index, uint64_t* out_size) {
  const YLArchiveEntry* entry = entry_of(package, index);
  // Set on failure as well. An entry without content has size 0 too, so the size alone does not
  // tell an invalid index from an empty entry.
  if (out_size != nullptr) *out_size = entry != nullptr ? entry->size : 0;
  return entry != nullptr ? entry->data : nullptr;
}

bool yl_package_extract_entry(const YLPackage* package, size_t index, const char* destination,
                              YLPackageError* error) {
  const YLArchiveEntry* entry = entry_of(package, index);
  // Checked first because the line that extracts reads package->archive, and a non-null entry
  // proves that the package is not null.
  if (entry == nullptr)
    return ylp_fail(error, YL_PACKAGE_INVALID_ARGUMENT, "valid package entry index is required");
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  bool extracted = yl_archive_extract_entry(package->archive, entry, destination, &archive_error);
  // Has to come before the free below, since the message still belongs to archive_error.
  if (!extracted) ylp_fail_archive(error, archive_error);
  yl_archive_error_free(&archive_error);
  return extracted;
}

/* ---- Native files ---- */

size_t yl_package_native_count(const YLPackage* package, const char* os, const char* arch) {
  const char* os_name = ylp_operating_system(os);
  const char* arch_name = ylp_architecture(arch);
  // An operating system or architecture outside the two tables counts as having no files, with no
  // separate error.
  if (package == nullptr || os_name == nullptr || arch_name == nullptr) return 0;
  size_t count = 0;
  const char* relative = nullptr;
  for (size_t i = 0; i < package->archive->entry_count; ++i) {
    // Uses the same test and the same order as yl_package_native_at, so the indexes from 0 up to
    // one less than this count are valid there.
    if (native_matches(package->archive->entries[i], os_name, arch_name, &relative)) ++count;
  }
  return count;
}

bool yl_package_native_at(const YLPackage* package, const char* os, const char* arch, size_t index,
                          YLPackageNativeFile* file) {
  // These are the static names of the tables, so the record filled below does not depend on the
  // caller's strings. Its paths do depend on the package staying open.
  const char* os_name = ylp_operating_system(os);
  const char* arch_name = ylp_architecture(arch);
  if (package == nullptr || file == nullptr || os_name == nullptr || arch_name == nullptr) return false;
  for (size_t i = 0; i < package->archive->entry_count; ++i) {
    const YLArchiveEntry& entry = package->archive->entries[i];
    const char* relative = nullptr;
    // Because || stops early, index goes down only on a match and so counts matching files, not
    // entries. With index 2, the first two matches see 2 and 1 and are skipped, and the third sees
    // 0 and is taken.
    if (!native_matches(entry, os_name, arch_name, &relative) || index-- != 0) continue;
    *file = YLPackageNativeFile{entry.path, os_name, arch_name, relative, entry.size};
    return true;
  }
  // There were fewer matches than the index asked for; `file` has not been written.
  return false;
}
