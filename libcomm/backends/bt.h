/* Bluetooth address texts of the BLTH backend. */
#ifndef LIBCOMM_BACKENDS_BT_H
#define LIBCOMM_BACKENDS_BT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when address is six pairs of hexadecimal digits (either case) joined by ':'. */
int libcomm_bt_address_valid(const char* address);

/* Writes the 48-bit address, most significant byte first, as "12:34:56:78:9A:BC"
   into out (18 bytes with its NUL). */
void libcomm_bt_format_address(uint64_t address, char* out);

#ifdef __cplusplus
}
#endif

#endif
