/* Connection strings: the parser, the USB pair parser and the formatters. */
#include "libcomm/libcomm.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Plain decimal digits in lo..hi, read without overflow. */
static int parse_number(const char* text, long long lo, long long hi, int* out)
{
    if (!text || !text[0])
        return -1;
    long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
        /* Checked after every digit, so value never exceeds hi before the next multiplication.
           With hi 65535, "70000" reaches 7000, then 70000, and is refused. */
        if (value > hi)
            return -1;
    }
    if (value < lo)
        return -1;
    *out = (int)value;
    return 0;
}

/* Four dotted decimal parts of one to three digits, each at most 255. */
static int parse_ipv4(const char* text, int* first)
{
    if (!text)
        return -1;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        int digits = 0, value = 0;
        while (*p >= '0' && *p <= '9') {
            /* Stopping at the fourth digit keeps value at 999 or less; the test against 255
               follows once the part is complete. */
            if (++digits > 3)
                return -1;
            value = value * 10 + (*p++ - '0');
        }
        if (digits == 0 || value > 255)
            return -1;
        /* The first part is handed back so that the multicast branch can check its range without
           parsing again. */
        if (part == 0 && first)
            *first = value;
        if (part < 3 && *p++ != '.')
            return -1;
    }
    return *p == '\0' ? 0 : -1;
}

int libcomm_ipv4_valid(const char* text)
{
    return parse_ipv4(text, NULL) == 0;
}

/* The value of one hexadecimal digit in either case, or -1, also for the terminator. */
static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Accepts six pairs of hexadecimal digits joined by colons, 17 characters in all. Positions 2, 5,
   8, 11 and 14 are the ones where i % 3 is 2. */
static int bt_address_ok(const char* a)
{
    if (strlen(a) != 17)
        return 0;
    for (int i = 0; i < 17; ++i) {
        if (i % 3 == 2 ? a[i] != ':' : hex_value(a[i]) < 0)
            return 0;
    }
    return 1;
}

/* A hexadecimal number 1..0xFFFF starting at *p and ending at stop. */
static int parse_hex_id(const char** p, char stop, uint32_t* out)
{
    const char* s = *p;
    /* Refuses an empty number, and also a leading sign, blank or "x". */
    if (hex_value(*s) < 0)
        return -1;
    uint32_t value = 0;
    while (*s && *s != stop) {
        int v = hex_value(*s++);
        if (v < 0)
            return -1;
        value = value * 16 + (uint32_t)v;
        if (value > 0xFFFF)
            return -1;
    }
    /* On success *p is left on the stop character, not after it; the caller steps over it. Zero is
       refused as an id. */
    if (*s != stop || value == 0)
        return -1;
    *out = value;
    *p = s;
    return 0;
}

/* Accepts "USBU/serial/vid/pid", "USBF/serial/vid/pid" and "USBF/serial". The short form leaves
   vid and pid at 0, which the full form can't produce, so zero ids tell the two apart. */
int libcomm_parse_usb_conn(const char* conn, libcomm_usb_pair* out)
{
    if (!conn || !out || strnlen(conn, 128) >= 128)
        return -1;
    int usbu = strncmp(conn, "USBU/", 5) == 0;
    if (!usbu && strncmp(conn, "USBF/", 5) != 0)
        return -1;
    const char* rest = conn + 5;
    const char* slash = strchr(rest, '/');
    libcomm_usb_pair pair;
    /* Zeroing first also terminates the serial, because memcpy copies only its characters. */
    memset(&pair, 0, sizeof pair);
    if (slash) {
        size_t n = (size_t)(slash - rest);
        if (n < 1 || n > 63)
            return -1;
        memcpy(pair.serial, rest, n);
        const char* p = slash + 1;
        if (parse_hex_id(&p, '/', &pair.vid) != 0)
            return -1;
        /* Steps over the slash; the pid must then run to the end of the string, so a further field
           is an error. */
        ++p;
        if (parse_hex_id(&p, '\0', &pair.pid) != 0)
            return -1;
    } else {
        size_t n = strlen(rest);
        /* Without ids only USBF is allowed. */
        if (n < 1 || n > 63 || usbu)
            return -1;
        memcpy(pair.serial, rest, n);
    }
    *out = pair;
    return 0;
}

/* Checks the six fields shared by USRT and USBS: port or serial, baud, data bits, stop bits,
   parity, flow. It stores the five numbers in p. */
static int parse_line(libcomm_parsed* p)
{
    if (p->field_count != 6 || !p->fields[0][0] || strlen(p->fields[0]) >= 64)
        return -1;
    if (parse_number(p->fields[1], 1, 2147483647, &p->baud) != 0 ||
        parse_number(p->fields[2], 5, 8, &p->data_bits) != 0 || parse_number(p->fields[3], 1, 2, &p->stop_bits) != 0 ||
        parse_number(p->fields[4], 0, 2, &p->parity) != 0 || parse_number(p->fields[5], 0, 1, &p->flow) != 0)
        return -1;
    return 0;
}

/* Splits the text after the tag at slashes, then checks the fields by tag. All work is done on a
   local copy, so *out is untouched when the result is -1. The formatters run their own output
   through this function, so a rule changed here changes what they can produce. */
int libcomm_parse(const char* conn, libcomm_parsed* out)
{
    if (!conn || !out)
        return -1;
    size_t length = strnlen(conn, 128);
    /* The shortest input is a four-character tag, a slash and one more character; the longest is
       127 characters. */
    if (length < 6 || length > 127 || conn[4] != '/')
        return -1;
    libcomm_parsed p;
    memset(&p, 0, sizeof p);
    memcpy(p.tag, conn, 4);
    strcpy(p.rest, conn + 5);
    /* Defaults for optional fields: -1 means no receive buffer was given, and a multicast string
       without a ttl gets 1. */
    p.receive_buffer = -1;
    p.ttl = 1;

    const char* cursor = p.rest;
    int usrt = strcmp(p.tag, "USRT") == 0;
    /* Parentheses let a port name contain slashes: "USRT/(/dev/ttyS0)/9600/8/1/0/0" has
       "/dev/ttyS0" as its first field. Other tags give parentheses no meaning. */
    int parenthesised = usrt && p.rest[0] == '(';
    if (parenthesised) {
        const char* close = strchr(p.rest, ')');
        if (!close || close[1] != '/')
            return -1;
        size_t n = (size_t)(close - p.rest - 1);
        if (n == 0 || n >= 96 || memchr(p.rest + 1, '(', n))
            return -1;
        memcpy(p.fields[0], p.rest + 1, n);
        p.field_count = 1;
        /* Skips ")/" so the loop below continues with the baud rate as field 1. */
        cursor = close + 2;
    }
    while (*cursor) {
        /* Seven fields are the most the loop stores; text left over after them is an error. */
        if (p.field_count == 7)
            return -1;
        const char* slash = strchr(cursor, '/');
        size_t n = slash ? (size_t)(slash - cursor) : strlen(cursor);
        /* Empty fields are refused for every tag, so two slashes in a row fail. */
        if (n == 0)
            return -1;
        memcpy(p.fields[p.field_count++], cursor, n);
        if (!slash)
            break;
        cursor = slash + 1;
        if (!*cursor)
            return -1; /* a slash at the very end */
    }
    if (parenthesised && !*cursor && p.field_count == 1)
        return -1;

    const char* t = p.tag;
    /* Stays -1 when no branch below knows the tag. */
    int ok = -1;
    if (strcmp(t, "USBU") == 0 || strcmp(t, "USBF") == 0) {
        libcomm_usb_pair pair;
        /* The USB forms are checked again from the full string; the pair itself is dropped, as
           only its validity matters here. */
        ok = libcomm_parse_usb_conn(conn, &pair);
    } else if (usrt || strcmp(t, "USBS") == 0) {
        ok = parse_line(&p);
        /* A bare USRT port must be "COM" with a number from 1 to 65535; other names need the
           parenthesised form. */
        if (ok == 0 && usrt && !parenthesised) {
            int number;
            if (strncmp(p.fields[0], "COM", 3) != 0 || parse_number(p.fields[0] + 3, 1, 65535, &number) != 0)
                ok = -1;
        }
    } else if (strcmp(t, "NETW") == 0 || strcmp(t, "LSTN") == 0) {
        int netw = t[0] == 'N';
        /* NETW takes host, port, timeout and an optional receive buffer; LSTN takes only address
           and port. */
        int fields_ok = netw ? (p.field_count == 3 || p.field_count == 4) : p.field_count == 2;
        ok = fields_ok && parse_ipv4(p.fields[0], NULL) == 0 && parse_number(p.fields[1], 1, 65535, &p.port) == 0 &&
                     (!netw || parse_number(p.fields[2], 0, 2147483647, &p.timeout_ms) == 0) &&
                     (p.field_count < 4 || parse_number(p.fields[3], 0, 2147483647, &p.receive_buffer) == 0)
                 ? 0
                 : -1;
    } else if (strcmp(t, "BCST") == 0) {
        /* A port, then optionally an IPv4 address. */
        ok = (p.field_count == 1 || p.field_count == 2) && parse_number(p.fields[0], 1, 65535, &p.port) == 0 &&
                     (p.field_count < 2 || parse_ipv4(p.fields[1], NULL) == 0)
                 ? 0
                 : -1;
    } else if (strcmp(t, "MCST") == 0) {
        int first = 0;
        ok = (p.field_count == 2 || p.field_count == 3) && parse_ipv4(p.fields[0], &first) == 0 && first >= 224 &&
                     first <= 239 && parse_number(p.fields[1], 1, 65535, &p.port) == 0 &&
                     (p.field_count < 3 || parse_number(p.fields[2], 1, 255, &p.ttl) == 0)
                 ? 0
                 : -1;
    } else if (strcmp(t, "BLTH") == 0) {
        /* Fields not present are empty strings after the memset, so this is 0 for a short input,
           which the count test refuses anyway. */
        size_t pin = strlen(p.fields[2]);
        /* The fields are address, channel, pin and timeout, optionally followed by class of device
           and name. Those last two come together: five fields are refused. */
        ok = (p.field_count == 4 || p.field_count == 6) && bt_address_ok(p.fields[0]) &&
                     parse_number(p.fields[1], 1, 30, &p.channel) == 0 && pin >= 1 && pin <= 16 &&
                     parse_number(p.fields[3], 0, 2147483647, &p.timeout_ms) == 0 &&
                     (p.field_count == 4 ||
                      (parse_number(p.fields[4], 0, 16777215, &p.class_of_device) == 0 && strlen(p.fields[5]) <= 63))
                 ? 0
                 : -1;
    }
    if (ok != 0)
        return -1;
    *out = p;
    return 0;
}

/* ---- formatters ---------------------------------------------------------- */

static int fail(char* out)
{
    if (out)
        out[0] = '\0';
    return -1;
}

/* The common end of the formatters: print into a local buffer, parse the result, and copy it only
   if it's valid. On failure out becomes an empty string. out needs room for up to 128 bytes,
   including the terminator. */
int libcomm_format_string(char* out, const char* format, ...)
{
    if (!out)
        return -1;
    char work[128];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(work, sizeof work, format, args);
    va_end(args);
    libcomm_parsed parsed;
    /* vsnprintf returns the length it wanted, so 128 or more means the text was cut. */
    if (n < 0 || n >= 128 || libcomm_parse(work, &parsed) != 0)
        return fail(out);
    memcpy(out, work, (size_t)n + 1);
    return 0;
}

/* Only the first four characters of tag count, here and in the printed text. With serial "A1", vid
   0x1234 and pid 0xAB, the USBU result is "USBU/A1/1234/00ab". */
int libcomm_format_usb(char* out, const char* tag, const char* serial, unsigned vid, unsigned pid)
{
    if (!out)
        return -1;
    if (!tag || (strncmp(tag, "USBU", 4) != 0 && strncmp(tag, "USBF", 4) != 0) || !serial || !serial[0] ||
        strnlen(serial, 64) > 63 || strchr(serial, '/') || vid > 0xFFFF || pid > 0xFFFF)
        return fail(out);
    if (vid && pid)
        return libcomm_format_string(out, "%.4s/%s/%.4x/%.4x", tag, serial, vid, pid);
    /* Both ids zero selects the short form, which only USBF has; a single zero id fails for either
       tag. */
    if (!vid && !pid && strncmp(tag, "USBF", 4) == 0)
        return libcomm_format_string(out, "USBF/%s", serial);
    return fail(out);
}

int libcomm_format_usbs(char* out, const char* serial, int baud, int data_bits, int stop_bits, int parity, int flow)
{
    if (!serial)
        return fail(out);
    return libcomm_format_string(out, "%s/%s/%d/%d/%d/%d/%d", "USBS", serial, baud, data_bits, stop_bits, parity, flow);
}

/* Writes the bare COM form. Port number 0 gives "COM0", which the parser refuses. */
int libcomm_format_serial_com(char* out, int port_number, int baud, int data_bits, int stop_bits, int parity, int flow)
{
    return libcomm_format_string(out, "%s/COM%d/%d/%d/%d/%d/%d", "USRT", (int)(uint16_t)port_number, baud, data_bits,
                                 stop_bits, parity, flow);
}

int libcomm_format_serial(char* out, const char* port_name, int baud, int data_bits, int stop_bits, int parity,
                          int flow)
{
    /* Matches the parser's limit of 63 characters for a port name. */
    if (!port_name || strnlen(port_name, 64) >= 64)
        return fail(out);
    return libcomm_format_string(out, "%s/(%s)/%d/%d/%d/%d/%d", "USRT", port_name, baud, data_bits, stop_bits, parity,
                                 flow);
}

int libcomm_format_net_short(char* out, const char* host, int port, int timeout_ms)
{
    /* The timeout is printed as unsigned, so a negative one is refused before the conversion. */
    if (!host || timeout_ms < 0)
        return fail(out);
    return libcomm_format_string(out, "NETW/%s/%u/%u", host, (unsigned)(uint16_t)port, (unsigned)timeout_ms);
}

int libcomm_format_net(char* out, const char* host, int port, int timeout_ms, int receive_buffer)
{
    if (!host || timeout_ms < 0)
        return fail(out);
    /* A negative size means none was given: the field is left out, and parsing the string yields
       -1 again. */
    if (receive_buffer < 0)
        return libcomm_format_net_short(out, host, port, timeout_ms);
    return libcomm_format_string(out, "NETW/%s/%u/%u/%d", host, (unsigned)(uint16_t)port, (unsigned)timeout_ms,
                                 receive_buffer);
}

int libcomm_format_listen(char* out, const char* bind_address, int port)
{
    /* No address means listening on all IPv4 interfaces; the parser wouldn't accept an empty
       field. */
    if (!bind_address || !bind_address[0])
        bind_address = "0.0.0.0";
    return libcomm_format_string(out, "LSTN/%s/%u", bind_address, (unsigned)(uint16_t)port);
}

int libcomm_format_broadcast(char* out, int port, const char* address)
{
    if (address && address[0])
        return libcomm_format_string(out, "BCST/%u/%s", (unsigned)(uint16_t)port, address);
    return libcomm_format_string(out, "BCST/%u", (unsigned)(uint16_t)port);
}

int libcomm_format_multicast(char* out, const char* group, int port, int ttl)
{
    if (!group)
        return fail(out);
    /* A ttl of 0 is taken as not given and becomes 1, the parser's own default. */
    return libcomm_format_string(out, "MCST/%s/%u/%d", group, (unsigned)(uint16_t)port, ttl == 0 ? 1 : ttl);
}

int libcomm_format_bt(char* out, const char* address, const char* name, int class_of_device, int channel,
                      const char* pin, int timeout_ms)
{
    if (!address || !pin)
        return fail(out);
    /* An empty name would be an empty field, which the parser refuses. libcomm_display_name
       recognises this placeholder and shows the address instead. */
    if (!name || !name[0])
        name = "Unknown";
    /* The field order differs from the parameter order: channel, pin and timeout come before class
       and name. */
    return libcomm_format_string(out, "%s/%s/%d/%s/%d/%d/%s", "BLTH", address, channel, pin, timeout_ms,
                                 class_of_device, name);
}

/* Replaces channel, pin and timeout in a six-field BLTH string, keeping address, class and name.
   conn must have room for the longer result, up to 128 bytes. */
int libcomm_bt_retarget(char* conn, int channel, const char* pin, int timeout_ms)
{
    libcomm_parsed p;
    if (!conn || !pin || libcomm_parse(conn, &p) != 0 || strcmp(p.tag, "BLTH") != 0 || p.field_count != 6)
        return -1;
    /* Formats into a separate buffer because a failed format empties its output; this way conn
       keeps its old text on failure. */
    char work[128];
    if (libcomm_format_string(work, "BLTH/%s/%d/%s/%d/%s/%s", p.fields[0], channel, pin, timeout_ms, p.fields[4],
                              p.fields[5]) != 0)
        return -1;
    strcpy(conn, work);
    return 0;
}

/* Picks the part of a connection string to show to a user, without validating the rest. The result
   is empty when there is no slash or the string is too long. */
void libcomm_display_name(const char* conn, char* out)
{
    if (!out)
        return;
    out[0] = '\0';
    if (!conn || strnlen(conn, 128) >= 128)
        return;
    const char* first = strchr(conn, '/');
    if (!first)
        return;
    if (strncmp(conn, "BLTH", 4) == 0) {
        int slashes = 0;
        for (const char* c = conn; *c; ++c)
            slashes += *c == '/';
        const char* last = strrchr(conn, '/');
        /* Six slashes mean the form with class and name, whose last field is the name. Otherwise
           the address is shown by the code below. */
        if (slashes == 6 && strcmp(last + 1, "Unknown") != 0) {
            strcpy(out, last + 1);
            return;
        }
    }
    const char* start = first + 1;
    const char* end;
    if (*start == '(') {
        ++start;
        end = strchr(start, ')');
    } else {
        end = strchr(start, '/');
    }
    /* Without an end mark the rest of the string is taken, as in "USBF/A1", which shows "A1". */
    size_t n = end ? (size_t)(end - start) : strlen(start);
    if (n >= 128)
        return;
    memcpy(out, start, n);
    out[n] = '\0';
}
