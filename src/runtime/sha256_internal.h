/* Inside the SHA-256 component: the block-compression engines and the context operations over an
 * explicitly chosen engine. Not a public header; the public functions pick the fastest engine the CPU
 * offers, and tests use these declarations to check each engine on its own. */
#ifndef QARVI_RUNTIME_SHA256_INTERNAL_H
#define QARVI_RUNTIME_SHA256_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "runtime/sha256.h"

namespace ylsha {

// The 64 round constants, 16-byte aligned so that the vector engine loads them four at a time.
alignas(16) extern const uint32_t kRoundConstants[64];

// Compresses `block_count` consecutive 64-byte blocks into `state`.
using CompressFn = void (*)(uint32_t state[8], const uint8_t* blocks, size_t block_count);

// Plain C++ engine; runs on every CPU.
void compress_portable(uint32_t state[8], const uint8_t* blocks, size_t block_count);

// True when this CPU has the SHA extensions (and the SSE levels the engine needs).
bool hardware_supported();

// Engine on the x86 SHA extensions; only to be called when hardware_supported() is true.
void compress_hardware(uint32_t state[8], const uint8_t* blocks, size_t block_count);

// The engine the public functions use: the hardware one where supported, else the portable one.
CompressFn default_engine();

// yl_sha256_update and yl_sha256_final over the given engine (same contracts).
void update_with(YLSha256* context, const void* data, size_t length, CompressFn compress);
void final_with(YLSha256* context, uint8_t digest[32], CompressFn compress);

}  // namespace ylsha

#endif
