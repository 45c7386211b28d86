// Rates outside the termios speed table, through the kernel's termios2 interface. It lives
// apart because its header cannot share a translation unit with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

extern "C" int libcomm_serial_set_rate(int fd, int baud)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(baud);
    t.c_ospeed = static_cast<speed_t>(baud);
    return ioctl(fd, TCSETS2, &t) == 0 ? 0 : -1;
}

extern "C" int libcomm_serial_get_rate(int fd, int* input, int* output)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    *input = static_cast<int>(t.c_ispeed);
    *output = static_cast<int>(t.c_ospeed);
    return 0;
}
