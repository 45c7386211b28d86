/* Serial ports over termios: the parts of the USRT backend that tests reach directly. */
#ifndef LIBCOMM_BACKENDS_SERIAL_H
#define LIBCOMM_BACKENDS_SERIAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a port path with its NUL: open refuses a longer one, so the listing leaves it out. */
#define LIBCOMM_SERIAL_PATH_SIZE 96

/* The ports of a sysfs tty class directory that have a device behind them and a
   character device under dev_dir, sorted by path. Outputs are arrays of 128-byte
   texts and may be null. 0 complete, 1 cut or a port left out, -1 failure. */
int libcomm_serial_listing_at(const char* class_dir, const char* dev_dir, char* display_names, char* paths,
                              int capacity, int* count);

/* The same over /sys/class/tty and /dev: the body of libcomm_list_serial. */
int libcomm_serial_listing(char* display_names, char* paths, int capacity, int* count);

/* Turns t into raw mode with the given line; the other bits stay as they were.
   -1 for a rate outside the termios speed table or data bits outside 5..8. */
struct termios;
int libcomm_serial_make_termios(struct termios* t, int baud, int data_bits, int stop_bits, int parity, int flow);

/* Sets (or reads back) any rate in baud on an open terminal, also one outside the
   termios speed table; 0 or -1. */
int libcomm_serial_set_rate(int fd, int baud);
int libcomm_serial_get_rate(int fd, int* input, int* output);

/* Byte-wise order in which digit runs compare by value: ttyS2 before ttyS10. */
int libcomm_natural_compare(const char* a, const char* b);

#ifdef __cplusplus
}
#endif

#endif
