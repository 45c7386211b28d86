/* Seams of the FTDI backend that tests reach directly. */
#ifndef LIBCOMM_BACKENDS_FTDI_H
#define LIBCOMM_BACKENDS_FTDI_H

#ifdef __cplusplus
extern "C" {
#endif

/* The file name D2XX is loaded from ("libftd2xx.so" unless set); only takes
   effect before the first FTDI listing or open of the process. */
void libcomm_ftdi_set_library(const char* name);

/* The EEPROM checksum over words 0..62 of a 128-byte little-endian image. */
unsigned libcomm_ftdi_checksum(const void* image);

#ifdef __cplusplus
}
#endif

#endif
