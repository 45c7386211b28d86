/* The network backends: the TCP client (NETW, and the clients a listener
 * accepts), UDP broadcast and multicast (BCST, MCST) and the listener's socket
 * calls (LSTN). The runtime drives them directly, without a registration record. */
#ifndef LIBCOMM_BACKENDS_NET_H
#define LIBCOMM_BACKENDS_NET_H

#include "libcomm/backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The mode of a UDP connection or one-shot send. */
enum { LIBCOMM_UDP_BROADCAST = 0, LIBCOMM_UDP_MULTICAST = 1 };

#define LIBCOMM_DATAGRAM_MAX 65507 /* the largest UDP payload over IPv4 */

extern const libcomm_backend_ops libcomm_tcp_ops;
extern const libcomm_backend_ops libcomm_udp_ops;

int libcomm_tcp_set_target(void* state, int handle, const char* host, int port, int timeout_ms);
int libcomm_tcp_set_receive_buffer(void* state, int bytes);
int libcomm_tcp_receive_buffer_of(void* state);
int libcomm_tcp_adopt_socket(void* state, int handle, int socket);

/* scope: LIBCOMM_SCOPE_ANY or LIBCOMM_SCOPE_LOOPBACK (a multicast group heard and
 * spoken on this machine only). */
int libcomm_udp_set_target(void* state, int handle, int mode, const char* address, int port, int ttl, int scope);
int libcomm_send_datagram(int mode, const char* address, int port, const void* data, int length, int ttl);

int libcomm_net_listen_socket(const char* bind_address, int port);
int libcomm_net_accept(int socket);
void libcomm_net_close_socket(int socket);
int libcomm_net_local_port(int socket);

#ifdef __cplusplus
}
#endif

#endif
