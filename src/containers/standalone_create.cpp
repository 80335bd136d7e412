/* Writing standalone executables: the inputs checked (the bundle opened and verified), launcher and
 * bundle copied into a private temporary sibling of the output while they are hashed, the footer
 * appended, the file flushed to the device, given its modes and renamed over the output, which is then
 * verified as a reader would. */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "containers/archive_internal.h"
#include "containers/standalone.h"
#include "containers/standalone_internal.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"

using namespace qarvi::containers;

namespace {

// A null pointer and an empty string both count as a missing path; the null test comes first so
// that text[0] is never read through null.
bool nonempty(const char* text) {
  return text != nullptr && text[0] != '\0';
}

// Compares the paths as text. The nonempty tests run first, so strcmp never receives null; every
// pair is checked because the inputs are read while the output is being produced.
bool distinct_paths(const char* launcher, const char* bundle, const char* output) {
  return nonempty(launcher) && nonempty(bundle) && nonempty(output) && std::strcmp(launcher, bundle) != 0 &&
         std::strcmp(launcher, output) != 0 && std::strcmp(bundle, output) != 0;
}

/* The size of a regular file of at least one byte. */
bool input_size(const char* path, uint64_t* size) {
  // Zero-length files are refused too, so both recorded sizes are at least 1 and the bundle never
  // starts at offset 0 of the image.
  return yl_platform_file_size(path, size) && *size > 0;
}

/* Opens and verifies the bundle and keeps its identity; with `require_platform` it must run here. */
bool check_bundle(const char* path, bool require_platform, uint8_t identity[32], YLStandaloneError* error) {
  // Initialised before the open, because every path through the function ends by freeing this
  // record.
  YLBundleError bundle_error;
  yl_bundle_error_init(&bundle_error);
  YLBundle* bundle = yl_bundle_open(path, &bundle_error);
  // `failure` is both the message and the flag: it stays null only if the open and the
  // verification both succeed.
  const char* failure = bundle == nullptr ? "cannot open application bundle" : nullptr;
  if (bundle != nullptr && !yl_bundle_verify(bundle, nullptr, &bundle_error))
    failure = "application bundle verification failed";
  bool ok = failure == nullptr;
  if (!ok) {
    // The bundle layer's message is taken from `bundle_error` here, so this must run before the
    // record is freed below.
    ylsa_fail_with_bundle(error, 9, 0, failure, bundle_error);
  } else if (require_platform && !yl_bundle_can_run_on_current_platform(bundle)) {
    // The message quotes the target names of the bundle, so it is formatted while the bundle is
    // still open.
    ok = ylsa_fail(error, 8, 0, "bundle targets %s-%s but the launcher is %s-%s",
                   yl_bundle_target_operating_system(bundle), yl_bundle_target_architecture(bundle),
                   yl_platform_os_id(), yl_platform_arch_name());
  } else {
    // Copied out before the close below; on failure `identity` is left unwritten.
    std::memcpy(identity, yl_bundle_id(bundle), 32);
  }
  yl_bundle_close(bundle);
  yl_bundle_error_free(&bundle_error);
  return ok;
}

/* The temporary sibling the output is written to; removed unless it was renamed over the output. */
class Temporary {
 public:
  Temporary() = default;
  // Copying is disabled because two objects holding the same stream and path would close, remove
  // and free them twice.
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  // Closes first, then removes, so no handle is open on the file when its name goes. Each member
  // is null once close() or keep() has run, which turns its step into a no-op; this is what cleans
  // up after every early return of the creation.
  ~Temporary() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (path_ != nullptr) yl_platform_remove_file(path_);
    std::free(path_);
  }

  bool create(const char* output) {
    stream_ = yl_file_create_sibling_temporary(output, "qarvi-standalone", &path_);
    return stream_ != nullptr;
  }
  FILE* stream() const { return stream_; }
  const char* path() const { return path_; }
  /* Closes the stream; false when the close reports a failure. */
  bool close() {
    // The member is cleared before fclose, because fclose ends the stream even when it reports a
    // failure and the destructor must not close it a second time.
    FILE* stream = stream_;
    stream_ = nullptr;
    return std::fclose(stream) == 0;
  }
  /* The file now lives on under another name. */
  void keep() {
    // Call only after a successful rename: with a null path the destructor removes nothing, while
    // a path kept here would have it try to delete a name that is no longer this file's.
    std::free(path_);
    path_ = nullptr;
  }

 private:
  FILE* stream_ = nullptr;
  char* path_ = nullptr;
};

/* Copies exactly `size` bytes of `input` to `output`, hashing them; `copied` counts the bytes written
 * to the output so far and is the offset of a short read. */
bool copy_stream_with_hash(FILE* input, FILE* output, uint64_t size, const char* what, uint8_t digest[32],
                           uint64_t* copied, YLStandaloneError* error) {
  // The smart pointer releases the buffer on the early error returns as well.
  YlaBytes buffer(static_cast<uint8_t*>(yl_xmalloc(kYlsaChunkSize)));
  YLSha256 context;
  yl_sha256_init(&context);
  // Works in chunks of up to 65536 bytes: a size of 150000 is copied as 65536, 65536 and 18928.
  for (uint64_t done = 0; done < size;) {
    // The minimum is taken in 64 bits and narrowed afterwards, so the cast only ever sees a value
    // of at most one chunk.
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(kYlsaChunkSize, size - done));
    size_t got = std::fread(buffer.get(), 1, wanted, input);
    // The size was measured before the copy, so a file that has shrunk since ends up here. The
    // offset counts from the start of the image: with a 1000-byte launcher already copied and a
    // bundle ending after 300 bytes, it is 1300.
    if (got < wanted) {
      // errno is consulted only when the stream reports an error; reaching the end of the file
      // does not set it.
      const char* reason = std::ferror(input) ? std::strerror(errno) : "unexpected end of file";
      return ylsa_fail(error, 2, *copied + got, "cannot read %s: %s", what, reason);
    }
    if (std::fwrite(buffer.get(), 1, got, output) != got)
      return ylsa_fail(error, 2, 0, "cannot write standalone output: %s", std::strerror(errno));
    // Hashes the same buffer that was just written, so the digest describes the bytes placed in
    // the image rather than a separate reading of the input.
    yl_sha256_update(&context, buffer.get(), got);
    done += got;
    *copied += got;
  }
  // `digest` is written only here, after all `size` bytes went through; a failed copy leaves it
  // untouched.
  yl_sha256_final(&context, digest);
  return true;
}

// Each field is stored at a fixed offset instead of copying the struct, so the padding the
// compiler gives YLStandaloneFooter cannot change the file format.
void encode_footer(const YLStandaloneFooter& footer, uint8_t out[YL_STANDALONE_FOOTER_SIZE]) {
  // Clearing first gives bytes 20-23 and 28-31, which no store below covers, a defined value of
  // zero.
  std::memset(out, 0, YL_STANDALONE_FOOTER_SIZE);
  std::memcpy(out, footer.magic, 8);
  yla_store_u16(out + 8, footer.format_major);
  yla_store_u16(out + 10, footer.format_minor);
  yla_store_u32(out + 12, footer.footer_size);
  yla_store_u32(out + 16, footer.flags);
  yla_store_u16(out + 24, footer.vm_abi_major);
  yla_store_u16(out + 26, footer.vm_abi_minor);
  yla_store_u64(out + 32, footer.launcher_size);
  yla_store_u64(out + 40, footer.bundle_offset);
  yla_store_u64(out + 48, footer.bundle_size);
  // Three 32-byte values follow one another at 56, 88 and 120, so the last one ends at byte 152.
  std::memcpy(out + 56, footer.launcher_sha256, 32);
  std::memcpy(out + 88, footer.bundle_sha256, 32);
  std::memcpy(out + 120, footer.bundle_id, 32);
}

/* Launcher, bundle and footer into the temporary file, flushed to the device and closed. */
bool write_image(const char* launcher, const char* bundle, Temporary* temporary, YLStandaloneFooter* footer,
                 YLStandaloneError* error) {
  YlsaFile launcher_file(yl_platform_fopen(launcher, "rb"));
  // The bundle is opened only if the launcher was, so the single null test below covers both files
  // and errno still belongs to the open that failed.
  YlsaFile bundle_file(launcher_file != nullptr ? yl_platform_fopen(bundle, "rb") : nullptr);
  if (bundle_file == nullptr)
    return ylsa_fail(error, 2, 0, "cannot open standalone input: %s", std::strerror(errno));
  FILE* out = temporary->stream();
  uint64_t copied = 0;
  // The order of the two copies fixes the layout: launcher at offset 0, bundle directly after it,
  // as bundle_offset says. Both share `copied`, and each stores its digest straight into the
  // footer.
  if (!copy_stream_with_hash(launcher_file.get(), out, footer->launcher_size, "launcher",
                             footer->launcher_sha256, &copied, error) ||
      !copy_stream_with_hash(bundle_file.get(), out, footer->bundle_size, "application bundle",
                             footer->bundle_sha256, &copied, error)) {
    return false;
  }
  uint8_t bytes[YL_STANDALONE_FOOTER_SIZE];
  // Encoded only now because the copies above fill in the two digests.
  encode_footer(*footer, bytes);
  if (std::fwrite(bytes, 1, sizeof bytes, out) != sizeof bytes)
    return ylsa_fail(error, 2, copied, "cannot write standalone footer: %s", std::strerror(errno));
  // Needs the open stream, so it precedes the close, and it precedes the rename done by install(),
  // so the output name does not come to stand for data still waiting to be written.
  if (!yl_file_flush_durable(out))
    return ylsa_fail(error, 2, 0, "cannot flush standalone output: %s", std::strerror(errno));
  if (!temporary->close())
    return ylsa_fail(error, 2, 0, "cannot close standalone output: %s", std::strerror(errno));
  return true;
}

/* The launcher's permissions plus execute wherever read is allowed, then the rename over `output`. */
bool install(const char* launcher, const char* output, Temporary* temporary, YLStandaloneError* error) {
  // The modes are copied before execute is added; in the other order the copy would overwrite the
  // added bits.
  if (!yl_platform_copy_file_mode(launcher, temporary->path()))
    return ylsa_fail(error, 2, 0, "cannot copy launcher permissions to standalone output");
  if (!yl_platform_make_executable(temporary->path()))
    return ylsa_fail(error, 2, 0, "cannot mark standalone output executable");
  // All mode changes were made under the temporary name, so the file appears at `output` already
  // complete. If the rename fails, the temporary still owns its path and removes it.
  if (!yl_platform_atomic_replace(temporary->path(), output))
    return ylsa_fail(error, 2, 0, "cannot atomically replace '%s': %s", output, std::strerror(errno));
  temporary->keep();
  return true;
}

}  // namespace

// Checks run from cheap to costly (arguments, sizes, bundle verification), and nothing is created
// on disk until all of them pass.
extern "C" bool yl_standalone_create(const char* launcher, const char* bundle, const char* output,
                                     const YLStandaloneCreateOptions* options, YLStandaloneError* error) {
  YLStandaloneCreateOptions defaults;
  yl_standalone_create_options_init(&defaults);
  if (options == nullptr) options = &defaults;
  // Tested before any other option is read, since a caller's smaller structure may not contain
  // those fields.
  if (options->struct_size < YL_STANDALONE_CREATE_OPTIONS_STRUCT_SIZE)
    return ylsa_fail(error, 1, 0, "standalone creation options structure is too small");
  if (!distinct_paths(launcher, bundle, output))
    return ylsa_fail(error, 1, 0, "distinct launcher, bundle, and output paths are required");

  // Value-initialised, so the digests and the identity are zero until the bundle check and the
  // copies fill them.
  YLStandaloneFooter footer{};
  std::memcpy(footer.magic, YL_STANDALONE_MAGIC, 8);
  footer.format_major = YL_STANDALONE_FORMAT_MAJOR;
  footer.format_minor = YL_STANDALONE_FORMAT_MINOR;
  footer.footer_size = YL_STANDALONE_FOOTER_SIZE;
  footer.flags =
      YL_STANDALONE_FLAG_REQUIRED | (options->verify_launcher ? YL_STANDALONE_FLAG_VERIFY_LAUNCHER : 0);
  footer.vm_abi_major = YL_STANDALONE_VM_ABI_MAJOR;
  footer.vm_abi_minor = YL_STANDALONE_VM_ABI_MINOR;
  // The size measured here is also the exact number of bytes copied later and the basis of
  // bundle_offset.
  if (!input_size(launcher, &footer.launcher_size))
    return ylsa_fail(error, 2, 0, "launcher does not exist or is not a regular file: %s", launcher);
  if (!input_size(bundle, &footer.bundle_size))
    return ylsa_fail(error, 2, 0, "application bundle does not exist or is not a regular file: %s", bundle);
  if (footer.launcher_size > YL_STANDALONE_MAX_LAUNCHER_BYTES ||
      footer.bundle_size > YL_STANDALONE_MAX_BUNDLE_BYTES)
    return ylsa_fail(error, 6, 0, "launcher or bundle exceeds the standalone image size limit");
  footer.bundle_offset = footer.launcher_size;
  // A launcher that is itself an image would bring its own bundle and footer along as part of the
  // launcher bytes.
  if (yl_standalone_is_image(launcher))
    return ylsa_fail(error, 1, 0, "launcher '%s' already contains an embedded application", launcher);
  if (!check_bundle(bundle, options->require_platform != 0, footer.bundle_id, error)) return false;

  // Must precede the temporary file, which is created in the same directory as the output.
  if (!yl_platform_create_directories(yla_directory_part(output).c_str()))
    return ylsa_fail(error, 2, 0, "cannot create standalone output directory for '%s'", output);
  // Declared outside the two steps below so that its destructor covers a failure in either of
  // them.
  Temporary temporary;
  if (!temporary.create(output)) {
    // Saved at once, because later calls may change errno before it has been used for both the
    // status and the message.
    int cause = errno;
    return ylsa_fail(error, cause == ENAMETOOLONG ? 6 : 2, 0,
                     "cannot create secure temporary output beside '%s': %s", output, std::strerror(cause));
  }
  // install() runs only after write_image() has flushed and closed the file; until its rename,
  // whatever is at `output` stays as it was.
  if (!write_image(launcher, bundle, &temporary, &footer, error) ||
      !install(launcher, output, &temporary, error))
    return false;
  if (!yl_standalone_verify(output, nullptr, nullptr, error)) {
    // After keep() the temporary no longer cleans up, so an output that fails verification has to
    // be removed explicitly.
    yl_platform_remove_file(output);
    return false;
  }
  return true;
}
