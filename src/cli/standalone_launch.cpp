// Standalone executables on the command line: the run of the embedded bundle and the information and
// verification lines.
#include "cli/standalone_launch.h"

#include <cstdio>

#include "cli/bundle_launch.h"
#include "containers/standalone.h"
#include "runtime/owned_record.h"
#include "runtime/sha256.h"

namespace qarvi::cli {

namespace {

/* Writes 32 bytes as 64 lowercase hexadecimal digits and a NUL into `text` (65 bytes). */
void hex_encode(const uint8_t* bytes, char* text) {
  // The size argument is 2 * 32 + 1 = 65, matching the buffers print_info declares; a shorter
  // `text` would be overrun.
  yl_hex_encode(bytes, YL_SHA256_DIGEST_SIZE, text, 2 * YL_SHA256_DIGEST_SIZE + 1);
}

/* A standalone error record that frees itself. */
using StandaloneError =
    qarvi::OwnedRecord<YLStandaloneError, yl_standalone_error_init, yl_standalone_error_free>;

// Draws on two sources: the application's names and target come from accessors on `bundle`, which
// must still be open, while sizes, versions and digests come from `info`, which the open call has
// to have filled.
void print_info(const YLBundle* bundle, const YLStandaloneInfo& info) {
  char launcher_sha256[65];
  char bundle_sha256[65];
  char bundle_id[65];
  hex_encode(info.launcher_sha256, launcher_sha256);
  hex_encode(info.bundle_sha256, bundle_sha256);
  hex_encode(info.bundle_id, bundle_id);
  std::printf("Qarvi standalone application %s %s\n", yl_bundle_application_name(bundle),
              yl_bundle_application_version(bundle));
  std::printf("  kind: %s\n", yl_bundle_application_kind(bundle));
  std::printf("  entry: %s::%s\n", yl_bundle_entry_module(bundle), yl_bundle_entry_routine(bundle));
  std::printf("  target: %s-%s\n", yl_bundle_target_operating_system(bundle),
              yl_bundle_target_architecture(bundle));
  std::printf("  format: %u.%u\n", info.format_major, info.format_minor);
  std::printf("  required YVM ABI: %u.%u\n", info.vm_abi_major, info.vm_abi_minor);
  // The size fields are cast because %llu takes exactly an unsigned long long, whatever type the
  // field has.
  std::printf("  launcher bytes: %llu\n", static_cast<unsigned long long>(info.launcher_size));
  std::printf("  bundle offset: %llu\n", static_cast<unsigned long long>(info.bundle_offset));
  std::printf("  bundle bytes: %llu\n", static_cast<unsigned long long>(info.bundle_size));
  std::printf("  total bytes: %llu\n", static_cast<unsigned long long>(info.total_size));
  std::printf("  verify launcher: %s\n",
              (info.flags & YL_STANDALONE_FLAG_VERIFY_LAUNCHER) != 0 ? "yes" : "no");
  std::printf("  launcher sha256: %s\n", launcher_sha256);
  std::printf("  bundle sha256: %s\n", bundle_sha256);
  std::printf("  bundle id: %s\n", bundle_id);
}

}  // namespace

// Opens the embedded bundle, hands it to process_loaded_bundle and returns the status from there
// unchanged. A bundle that does not open gives 1 before anything runs.
int standalone_run_bundle(const char* path) {
  StandaloneError error;
  YLBundle* bundle = yl_standalone_open_bundle(path, nullptr, &error.record);
  if (bundle == nullptr) {
    yl_standalone_error_print(&error.record, stderr);
    return 1;
  }
  // Unlike StandaloneError this record has no destructor, so it is initialised and freed by hand
  // around the run.
  YLBundleError bundle_error;
  yl_bundle_error_init(&bundle_error);
  // The status is kept in a local so that the error record and the bundle can be released before
  // returning.
  int status = process_loaded_bundle(bundle, true, false, &bundle_error);
  yl_bundle_error_free(&bundle_error);
  yl_bundle_close(bundle);
  return status;
}

// Passes `info` to the open call, so one call yields both the bundle handle and the image's
// figures.
int standalone_info(const char* path) {
  StandaloneError error;
  YLStandaloneInfo info;
  yl_standalone_info_init(&info);
  YLBundle* bundle = yl_standalone_open_bundle(path, &info, &error.record);
  if (bundle == nullptr) {
    yl_standalone_error_print(&error.record, stderr);
    return 1;
  }
  // Must come before the close, since print_info reads the names through the open bundle.
  print_info(bundle, info);
  yl_bundle_close(bundle);
  return 0;
}

// Receives no bundle handle, so there is nothing to close here; the error record frees itself on
// both returns.
int standalone_verify(const char* path) {
  StandaloneError error;
  YLStandaloneInfo info;
  yl_standalone_info_init(&info);
  if (!yl_standalone_verify(path, nullptr, &info, &error.record)) {
    yl_standalone_error_print(&error.record, stderr);
    return 1;
  }
  std::printf("Standalone verification OK: launcher %llu bytes, bundle %llu bytes\n",
              static_cast<unsigned long long>(info.launcher_size),
              static_cast<unsigned long long>(info.bundle_size));
  return 0;
}

}  // namespace qarvi::cli
