// SHA-256 block compression on the x86 SHA extensions, and the run-time check for them. Only the
// functions marked with the target attribute use the extensions, so the rest of the library keeps
// running on CPUs without them.
#include "runtime/sha256_internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

namespace ylsha {
namespace {

constexpr unsigned kCpuidSsse3 = 1u << 9;           // leaf 1, ecx
constexpr unsigned kCpuidSse41 = 1u << 19;          // leaf 1, ecx
constexpr unsigned kCpuidShaExtensions = 1u << 29;  // leaf 7 sub-leaf 0, ebx

#define YLSHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds on the word group `group` (words 4*group .. 4*group+3). The message registers form a ring
// of four groups: while rounds run on group i, msg2 finishes group i+1 and msg1 starts group i+3.
template <int group>
YLSHA_TARGET inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i (&w)[4]) {
  __m128i msg = _mm_add_epi32(w[group & 3],
                              _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
  if constexpr (group >= 3 && group <= 14) {
    const __m128i carry = _mm_alignr_epi8(w[group & 3], w[(group - 1) & 3], 4);
    w[(group + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(group + 1) & 3], carry), w[group & 3]);
  }
  msg = _mm_shuffle_epi32(msg, 0x0e);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
  if constexpr (group >= 1 && group <= 12) {
    w[(group - 1) & 3] = _mm_sha256msg1_epu32(w[(group - 1) & 3], w[group & 3]);
  }
}

template <int... groups>
YLSHA_TARGET inline void all_rounds(__m128i& abef, __m128i& cdgh, __m128i (&w)[4],
                                    std::integer_sequence<int, groups...>) {
  (four_rounds<groups>(abef, cdgh, w), ...);
}

}  // namespace

bool hardware_supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & kCpuidSsse3) == 0 || (ecx & kCpuidSse41) == 0) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & kCpuidShaExtensions) != 0;
}

YLSHA_TARGET void compress_hardware(uint32_t state[8], const uint8_t* blocks, size_t block_count) {
  // Big-endian message words into little-endian lanes.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The round instruction wants the state as {A,B,E,F} and {C,D,G,H}, highest lane first.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (size_t i = 0; i < block_count; ++i, blocks += YL_SHA256_BLOCK_SIZE) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4];
    for (int k = 0; k < 4; ++k) {
      w[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * k)), byte_swap);
    }
    all_rounds(abef, cdgh, w, std::make_integer_sequence<int, 16>{});
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  dcba = _mm_blend_epi16(feba, dchg, 0xf0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace ylsha

#else  // not x86: only the portable engine exists

namespace ylsha {

bool hardware_supported() {
  return false;
}

// Never selected where hardware_supported() is false; falls back rather than misbehave if called.
void compress_hardware(uint32_t state[8], const uint8_t* blocks, size_t block_count) {
  compress_portable(state, blocks, block_count);
}

}  // namespace ylsha

#endif
