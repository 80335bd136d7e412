/* CRC-32 of ISO-HDLC (reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final complement),
 * the checksum of bytecode payloads.
 *
 * Pure functions over the caller's bytes: nothing is allocated or kept, any number of threads may call
 * them at once. */
#ifndef QARVI_PROGRAM_CRC32_H
#define QARVI_PROGRAM_CRC32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The CRC-32 of `size` bytes of `data` (NULL data with size 0 gives 0, the CRC of no bytes). */
uint32_t yl_crc32(const void* data, size_t size);

/* Continues a CRC-32: `crc` is the value returned for the bytes before (0 to start), so
 * yl_crc32_update(yl_crc32(a, n), b, m) equals the CRC of a followed by b. */
uint32_t yl_crc32_update(uint32_t crc, const void* data, size_t size);

/* The same value computed one bit at a time, eight steps per byte, without a table: the reference the
 * table-driven version is checked against. */
uint32_t yl_crc32_bitwise(const void* data, size_t size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
