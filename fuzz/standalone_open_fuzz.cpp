// Fuzzes the inspection and verified opening of standalone images held in memory: any bytes must give an
// opened bundle that agrees with its footer, or a refusal with a status, a YLSA code and a message. The
// first input byte picks the form of the rest:
// - low bit clear: the image as it is;
// - low bit set: a layout the harness completes, so that mutations get past the digests to the embedded
//   bundle, its identity and the single footer fields. Bytes 1 and 2 hold the launcher length
//   (little-endian), byte 3 a footer offset and byte 4 a value XORed into the footer there (0 changes
//   nothing); the launcher and the bundle follow. The footer gets the correct sizes and digests, the
//   identity found in the bundle's archive header, and flags 2 plus bit 1 of the first byte.
// Both the verification (no platform check) and the opening (with it) are run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "containers/bundle.h"
#include "containers/standalone.h"
#include "containers/standalone_internal.h"
#include "runtime/sha256.h"

using namespace qarvi::containers;

namespace {

constexpr size_t kFooterSize = YL_STANDALONE_FOOTER_SIZE;
constexpr size_t kArchiveIdentityOffset = 64;

void store(uint8_t* p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

/* The layout of the low-bit-set form, completed with its footer. */
std::vector<uint8_t> complete(const uint8_t* data, size_t size) {
  if (size < 5) return {};
  size_t launcher = data[1] | static_cast<size_t>(data[2]) << 8;
  const uint8_t* body = data + 5;
  size_t body_size = size - 5;
  if (launcher > body_size) launcher = body_size;
  size_t bundle = body_size - launcher;
  std::vector<uint8_t> image(body, body + body_size);
  image.resize(body_size + kFooterSize);
  uint8_t* footer = image.data() + body_size;
  std::memcpy(footer, YL_STANDALONE_MAGIC, 8);
  store(footer + 8, YL_STANDALONE_FORMAT_MAJOR, 2);
  store(footer + 12, kFooterSize, 4);
  store(footer + 16, YL_STANDALONE_FLAG_REQUIRED | ((data[0] >> 1) & 1), 4);
  store(footer + 24, YL_STANDALONE_VM_ABI_MAJOR, 2);
  store(footer + 26, YL_STANDALONE_VM_ABI_MINOR, 2);
  store(footer + 32, launcher, 8);
  store(footer + 40, launcher, 8);
  store(footer + 48, bundle, 8);
  yl_sha256(body, launcher, footer + 56);
  yl_sha256(body + launcher, bundle, footer + 88);
  if (bundle >= kArchiveIdentityOffset + 32)
    std::memcpy(footer + 120, body + launcher + kArchiveIdentityOffset, 32);
  footer[data[3] % kFooterSize] ^= data[4];
  return image;
}

void check(const std::vector<uint8_t>& image, bool require_platform) {
  YLStandaloneInfo info;
  yl_standalone_info_init(&info);
  YLStandaloneError error;
  yl_standalone_error_init(&error);
  YLBundle* bundle =
      ylsa_open_memory_image(image.data(), image.size(), "fuzz-app", require_platform, &info, &error);
  if (bundle == nullptr) {
    if (error.status == 0 || error.status > 9 || std::strncmp(error.code, "YLSA92", 6) != 0 ||
        error.message == nullptr) {
      std::abort();
    }
  } else {
    if (error.status != 0 || info.total_size != image.size() ||
        info.launcher_size + info.bundle_size + kFooterSize != image.size() ||
        info.bundle_offset != info.launcher_size ||
        info.bundle_end != info.launcher_size + info.bundle_size ||
        std::memcmp(yl_bundle_id(bundle), info.bundle_id, 32) != 0 ||
        (require_platform && !yl_bundle_can_run_on_current_platform(bundle))) {
      std::abort();
    }
    yl_bundle_close(bundle);
  }
  yl_standalone_error_free(&error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> image =
      (data[0] & 1) != 0 ? complete(data, size) : std::vector<uint8_t>(data + 1, data + size);
  check(image, false);
  check(image, true);
  return 0;
}
