/* UDP backend for broadcast and multicast, and the one-shot datagram send. */
#define _GNU_SOURCE
#include "libcomm/backends/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Sends and receives whole IPv4 datagrams for a broadcast address or a multicast group.
   libcomm_udp_set_target stores a checked target, udp_connect turns it into a bound socket plus a
   list of destinations, and udp_write sends one copy of the datagram per list entry. For waiting,
   udp_arm sets the interest, udp_wait stores the outcome in last_ready, and udp_test reads it from
   there. libcomm_send_datagram runs create, target, open, write and destroy in one call on a state
   of its own, with an unbound socket. */
typedef struct destination {
    struct sockaddr_in to;
    uint32_t interface_address; /* network order; 0 = the system chooses */
} destination;

typedef struct udp_state {
    int handle;
    int mode; /* LIBCOMM_UDP_BROADCAST or LIBCOMM_UDP_MULTICAST */
    int port;
    int ttl;
    int scope; /* LIBCOMM_SCOPE_ANY or LIBCOMM_SCOPE_LOOPBACK */
    /* Set by udp_arm and used by the next udp_wait; 0 makes that wait return at once. */
    int interest;
    int last_ready;
    char address[64];
    /* -1 while no socket is open. udp_open_socket stores the descriptor here before it configures
       it, so closing after a failure falls to its caller. */
    int fd;
    libcomm_signal abort;
    /* Guards last_source, which udp_read replaces and udp_source_info copies out. */
    pthread_mutex_t source_lock;
    libcomm_source last_source;
    /* Owned array, grown one entry at a time by add_destination and freed in udp_destroy. */
    destination* destinations;
    int destination_count;
} udp_state;

/* Acquires memory, signal and mutex in that order, and each failure releases what came before it.
   *state is written only on success. */
static int udp_create(void** state)
{
    udp_state* u = calloc(1, sizeof *u);
    if (!u)
        return -1;
    /* calloc leaves 0 here, which is a valid descriptor number; without -1, destroying a state
       that never connected would close descriptor 0. */
    u->fd = -1;
    if (libcomm_signal_init(&u->abort) != 0) {
        free(u);
        return -1;
    }
    if (pthread_mutex_init(&u->source_lock, NULL) != 0) {
        libcomm_signal_close(&u->abort);
        free(u);
        return -1;
    }
    *state = u;
    return 0;
}

/* Clears the caller's pointer at the end, so a second call with the same pointer returns early. */
static void udp_destroy(void** state)
{
    udp_state* u = *state;
    if (!u)
        return;
    if (u->fd >= 0)
        close(u->fd);
    libcomm_signal_close(&u->abort);
    pthread_mutex_destroy(&u->source_lock);
    free(u->destinations);
    free(u);
    *state = NULL;
}

static int multicast_group(const char* text)
{
    int first = atoi(text);
    return libcomm_ipv4_valid(text) && first >= 224 && first <= 239;
}

/* Checks everything before it stores anything, so a refused call leaves the earlier target whole.
   An empty address is accepted for broadcast only and means every usable interface; loopback scope
   needs multicast. */
int libcomm_udp_set_target(void* state, int handle, int mode, const char* address, int port, int ttl, int scope)
{
    udp_state* u = state;
    if (!u || !address || strnlen(address, 64) >= 64 || port > 65535 || port < 0 || ttl >= 256 || ttl < 0 ||
        (mode != LIBCOMM_UDP_BROADCAST && mode != LIBCOMM_UDP_MULTICAST) ||
        (scope != LIBCOMM_SCOPE_ANY && scope != LIBCOMM_SCOPE_LOOPBACK) ||
        (scope == LIBCOMM_SCOPE_LOOPBACK && mode != LIBCOMM_UDP_MULTICAST))
        return -1;
    if (mode == LIBCOMM_UDP_MULTICAST && !multicast_group(address))
        return -1;
    if (mode == LIBCOMM_UDP_BROADCAST && address[0] && !libcomm_ipv4_valid(address))
        return -1;
    u->handle = handle;
    u->mode = mode;
    /* The strnlen test above leaves at most 63 characters, so the text and its NUL fit the 64
       bytes. */
    strcpy(u->address, address);
    u->port = port;
    u->ttl = ttl;
    u->scope = scope;
    return 0;
}

static int add_destination(udp_state* u, struct in_addr address, uint32_t interface_address)
{
    for (int i = 0; i < u->destination_count; ++i)
        if (u->destinations[i].to.sin_addr.s_addr == address.s_addr &&
            u->destinations[i].interface_address == interface_address)
            return 0;
    /* The result goes into a separate pointer because a failed realloc leaves the old array
       allocated; u still owns it then, and udp_destroy frees it. */
    destination* grown = realloc(u->destinations, sizeof *grown * (size_t)(u->destination_count + 1));
    if (!grown)
        return -1;
    u->destinations = grown;
    destination* d = &grown[u->destination_count++];
    memset(d, 0, sizeof *d);
    d->to.sin_family = AF_INET;
    d->to.sin_port = htons((uint16_t)u->port);
    d->to.sin_addr = address;
    d->interface_address = interface_address;
    return 0;
}

static int usable_address(const struct ifaddrs* ifa, int need_mask)
{
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(ifa->ifa_flags & IFF_UP))
        return 0;
    if (need_mask && !ifa->ifa_netmask)
        return 0;
    uint32_t a = ntohl(((const struct sockaddr_in*)ifa->ifa_addr)->sin_addr.s_addr);
    return a != 0 && (a >> 24) != 127;
}

/* Opens the socket; bind = 0 for the one-shot send. */
static int udp_open_socket(udp_state* u, int bind_port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    u->fd = fd;
    int on = 1;
    /* Has to come before bind(): it lets several sockets on this machine share the port and each
       receive the group's or the broadcast datagrams. */
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return -1;
    if (bind_port) {
        struct sockaddr_in at;
        memset(&at, 0, sizeof at);
        at.sin_family = AF_INET;
        at.sin_port = htons((uint16_t)u->port);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        /* Bound to the group, a loopback link takes no datagram sent to this machine's
         * own addresses, and without IP_MULTICAST_ALL only the groups it joined on lo. */
        if (u->scope == LIBCOMM_SCOPE_LOOPBACK) {
            int off = 0;
            if (inet_pton(AF_INET, u->address, &at.sin_addr) != 1 ||
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
                return -1;
        }
        if (bind(fd, (struct sockaddr*)&at, sizeof at) != 0)
            return -1;
    }
    struct ifaddrs* list = NULL;
    if (u->mode == LIBCOMM_UDP_MULTICAST) {
        unsigned char ttl = (unsigned char)u->ttl;
        /* With loop on, datagrams sent to the group also reach members on this machine. */
        unsigned char loop = 1;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        struct in_addr group;
        if (inet_pton(AF_INET, u->address, &group) != 1)
            return -1;
        /* Loopback too, so that loopback-only peers on this machine hear and are heard. */
        struct in_addr loopback = {htonl(INADDR_LOOPBACK)};
        /* Counts the memberships that hold, so the join on a system-chosen interface further down
           runs only when there are none. */
        int joined = 0;
        if (bind_port) {
            struct ip_mreq m = {group, loopback};
            /* EADDRINUSE means this socket is already in the group on that interface, so it counts
               as joined. */
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
                ++joined;
            else if (u->scope == LIBCOMM_SCOPE_LOOPBACK)
                return -1;
        }
        if (add_destination(u, group, loopback.s_addr) != 0)
            return -1;
        /* Loopback scope ends with this one destination; no other interface is joined or sent to. */
        if (u->scope == LIBCOMM_SCOPE_LOOPBACK)
            return 0;
        if (getifaddrs(&list) != 0)
            return -1;
        for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
            if (!usable_address(ifa, 0))
                continue;
            struct in_addr local = ((struct sockaddr_in*)ifa->ifa_addr)->sin_addr;
            if (bind_port) {
                struct ip_mreq m = {group, local};
                /* An interface with two addresses fails the second join with EADDRINUSE and still
                   counts. Other failures are passed over, so one unsuitable interface does not
                   stop the rest. */
                if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
                    ++joined;
            }
            if (add_destination(u, group, local.s_addr) != 0) {
                freeifaddrs(list);
                return -1;
            }
        }
        freeifaddrs(list);
        if (bind_port && !joined) {
            struct ip_mreq m;
            m.imr_multiaddr = group;
            /* INADDR_ANY leaves the choice of interface to the kernel. */
            m.imr_interface.s_addr = htonl(INADDR_ANY);
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
                return -1;
        }
        if (u->destination_count == 0 && add_destination(u, group, 0) != 0)
            return -1;
        return 0;
    }
    /* Without SO_BROADCAST the kernel refuses a send to a broadcast address with EACCES. */
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (u->address[0] && strcmp(u->address, "255.255.255.255") != 0) {
        struct in_addr to;
        if (inet_pton(AF_INET, u->address, &to) != 1)
            return -1;
        return add_destination(u, to, 0);
    }
    if (getifaddrs(&list) != 0)
        return -1;
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!usable_address(ifa, 1))
            continue;
        uint32_t a = ((struct sockaddr_in*)ifa->ifa_addr)->sin_addr.s_addr;
        uint32_t m = ((struct sockaddr_in*)ifa->ifa_netmask)->sin_addr.s_addr;
        struct in_addr directed = {a | ~m};
        if (add_destination(u, directed, 0) != 0) {
            freeifaddrs(list);
            return -1;
        }
    }
    freeifaddrs(list);
    /* No usable interface was listed, so the limited broadcast address is the one destination
       left. */
    if (u->destination_count == 0) {
        struct in_addr all = {htonl(INADDR_BROADCAST)};
        return add_destination(u, all, 0);
    }
    return 0;
}

/* Opens the socket bound to the target's port. On failure the half-configured descriptor is closed
   and fd goes back to -1, which udp_read and udp_wait take as no socket. */
static int udp_connect(void* state)
{
    udp_state* u = state;
    if (libcomm_signal_is_set(&u->abort))
        return LIBCOMM_CLOSED;
    if (udp_open_socket(u, 1) != 0) {
        if (u->fd >= 0)
            close(u->fd);
        u->fd = -1;
        return -1;
    }
    return 0;
}

/* Sets the signal that udp_connect checks first and that send_one and udp_wait pass to their
   readiness wait. */
static int udp_abort(void* state)
{
    return libcomm_signal_set(&((udp_state*)state)->abort);
}

/* Takes at most one datagram and does not block. *size is the buffer's capacity on entry and the
   byte count on return, 0 for every outcome but success. */
static int udp_read(void* state, unsigned char* buffer, int* size)
{
    udp_state* u = state;
    if (!size || !buffer || *size < 0 || u->fd < 0)
        return -1;
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    /* MSG_TRUNC reports the datagram's real length even when it did not fit. */
    ssize_t n = recvfrom(u->fd, buffer, (size_t)*size, MSG_TRUNC | MSG_DONTWAIT, (struct sockaddr*)&from, &len);
    if (n < 0) {
        *size = 0;
        int e = errno;
        /* These leave the socket usable: nothing is queued, a signal came in, or an ICMP error
           answers an earlier send. */
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == ECONNREFUSED)
            return LIBCOMM_READ_NOTHING;
        return -1;
    }
    libcomm_source source;
    memset(&source, 0, sizeof source);
    if (!inet_ntop(AF_INET, &from.sin_addr, source.address, sizeof source.address)) {
        *size = 0;
        return -1;
    }
    source.port = ntohs(from.sin_port);
    /* With room for 512 bytes and a datagram of 1400, n is 1400 and the buffer holds the first
       512: held becomes 512, received -1, and the caller gets LIBCOMM_READ_TOO_LARGE with *size 0. */
    int truncated = n > *size;
    if (truncated) {
        source.received = -1;
        source.held = (uint32_t)*size;
        source.truncated = 1;
    } else {
        source.received = (int32_t)n;
        source.held = (uint32_t)n;
    }
    /* The record is built outside the lock and stored for a cut datagram too, so udp_source_info
       can still name its sender. */
    pthread_mutex_lock(&u->source_lock);
    u->last_source = source;
    pthread_mutex_unlock(&u->source_lock);
    if (truncated) {
        *size = 0;
        return LIBCOMM_READ_TOO_LARGE;
    }
    *size = (int)n;
    return 0;
}

/* Waits for writability and sends the whole datagram: 0 sent, -1 error, or the time or
 * the socket ran out (LIBCOMM_TIMEOUT, LIBCOMM_CLOSED). */
static int send_one(udp_state* u, const struct sockaddr_in* to, const void* data, int length, int64_t deadline)
{
    for (;;) {
        if (u->fd < 0)
            return LIBCOMM_CLOSED;
        int ready = libcomm_net_wait_ready(u->fd, &u->abort, LIBCOMM_READY_WRITE, deadline);
        if (ready == LIBCOMM_READY_CLOSED)
            return LIBCOMM_CLOSED;
        /* Neither closed nor writable means the deadline passed during the wait. */
        if (!(ready & LIBCOMM_READY_WRITE))
            return LIBCOMM_TIMEOUT;
        ssize_t n = sendto(u->fd, data, (size_t)length, MSG_NOSIGNAL | MSG_DONTWAIT, (const struct sockaddr*)to,
                           sizeof *to);
        /* An empty datagram is valid: length 0 is sent and matches n == 0. */
        if (n == length)
            return 0;
        if (n >= 0)
            return -1;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS)
            return -1;
        /* Keeps a socket that reports writable but still refuses the send from looping past the
           deadline. */
        if (libcomm_now_ms() >= deadline)
            return LIBCOMM_TIMEOUT;
    }
}

/* Sends the datagram to the destinations in list order. *sent becomes length once one copy went
   out; it is not a sum over the copies. */
static int udp_write(void* state, const void* data, int length, int* sent, int budget_ms)
{
    udp_state* u = state;
    if (sent)
        *sent = 0;
    if (length < 0 || length > LIBCOMM_DATAGRAM_MAX || (!data && length != 0) || budget_ms < 0 ||
        u->destination_count == 0)
        return -1;
    /* One deadline covers the whole list: a budget of 1000 ms with three destinations is 1000 ms
       in total. */
    int64_t deadline = libcomm_now_ms() + budget_ms;
    int delivered = 0, errors = 0, ended = 0;
    for (int i = 0; i < u->destination_count; ++i) {
        const destination* d = &u->destinations[i];
        if (d->interface_address) {
            /* IP_MULTICAST_IF is a setting of the socket, not of one send, so it is set again for
               each entry. Broadcast entries hold 0 here and follow the routing table. */
            struct in_addr via = {d->interface_address};
            if (setsockopt(u->fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
                ++errors;
                continue;
            }
        }
        int r = send_one(u, &d->to, data, length, deadline);
        if (r == 0) {
            ++delivered;
        } else if (r == -1) {
            /* An error concerns this destination only, so the loop goes on; a passed deadline or a
               closed socket would meet the remaining ones as well and ends it. */
            ++errors;
        } else {
            ended = r;
            break;
        }
    }
    if (delivered && sent)
        *sent = length;
    /* With three destinations of which one fails, delivered is 2 and the result is
       LIBCOMM_PARTIAL. */
    if (delivered == u->destination_count)
        return 0;
    if (delivered)
        return LIBCOMM_PARTIAL;
    /* Nothing went: an error before the time or the socket ran out decides. */
    return ended && !errors ? ended : -1;
}

/* Sends to the one address in the record and ignores the destination list, so a record from
   udp_source_info can be answered directly. The result of send_one is passed on unchanged. */
static int udp_send_to(void* state, const libcomm_source* destination_record, const void* data, int length, int* sent,
                       int budget_ms)
{
    udp_state* u = state;
    if (sent)
        *sent = 0;
    /* memchr makes sure that the text ends inside its array before libcomm_ipv4_valid reads it as
       a string. */
    if (!destination_record || !memchr(destination_record->address, '\0', sizeof destination_record->address) ||
        !libcomm_ipv4_valid(destination_record->address) || destination_record->port < 1 ||
        destination_record->port > 65535 || length < 0 || length > LIBCOMM_DATAGRAM_MAX || (!data && length != 0) ||
        budget_ms < 0)
        return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)destination_record->port);
    inet_pton(AF_INET, destination_record->address, &to.sin_addr);
    int r = send_one(u, &to, data, length, libcomm_now_ms() + budget_ms);
    if (r == 0 && sent)
        *sent = length;
    return r;
}

/* Does not look at the socket: it filters what the last udp_wait stored. */
static int udp_test(void* state, int mask, int* pipe)
{
    if (pipe)
        *pipe = 0;
    return mask & ((udp_state*)state)->last_ready;
}

static int udp_arm(void* state, int interest)
{
    ((udp_state*)state)->interest = interest;
    return 0;
}

/* Returns 0 for a passed deadline and a closed socket too; the outcome is in last_ready, to be
   read with udp_test. */
static int udp_wait(void** state, int flag, int wait_ms)
{
    if (flag != 1 || !state || !*state || wait_ms < 0)
        return -1;
    udp_state* u = *state;
    int64_t deadline = libcomm_now_ms() + wait_ms;
    if (u->fd < 0)
        u->last_ready = LIBCOMM_READY_CLOSED;
    else if (u->interest == 0)
        u->last_ready = 0;
    else
        u->last_ready = libcomm_net_wait_ready(u->fd, &u->abort, u->interest, deadline);
    return 0;
}

static int udp_source_info(void* state, libcomm_source* out)
{
    udp_state* u = state;
    if (!out)
        return -1;
    pthread_mutex_lock(&u->source_lock);
    *out = u->last_source;
    pthread_mutex_unlock(&u->source_lock);
    /* The address stays empty until udp_read has taken a datagram, so -1 means there is no source
       yet. */
    return out->address[0] ? 0 : -1;
}

const libcomm_backend_ops libcomm_udp_ops = {
    .create = udp_create,
    .destroy = udp_destroy,
    .connect = udp_connect,
    .abort = udp_abort,
    .read = udp_read,
    .write = udp_write,
    .test = udp_test,
    .arm = udp_arm,
    .wait = udp_wait,
    .source_info = udp_source_info,
    .send_to = udp_send_to,
};

/* Sends one datagram within 1000 ms. A null address stands for an empty one, which only broadcast
   accepts. The socket is not bound, so the kernel picks the source port and no group is joined. */
int libcomm_send_datagram(int mode, const char* address, int port, const void* data, int length, int ttl)
{
    if (port <= 0)
        return -1;
    void* state = NULL;
    if (udp_create(&state) != 0)
        return -1;
    int result = -1;
    udp_state* u = state;
    /* If the target or the socket fails, result stays -1, and udp_destroy closes whatever was
       opened. */
    if (libcomm_udp_set_target(state, 0, mode, address ? address : "", port, ttl, LIBCOMM_SCOPE_ANY) == 0 &&
        udp_open_socket(u, 0) == 0) {
        int sent = 0;
        result = udp_write(state, data, length, &sent, 1000);
    }
    udp_destroy(&state);
    return result;
}
