// The D2XX entry points the FTDI backend resolves at run time, declared from their
// documented calling forms. Statuses are 0 on success; counts are 32-bit.
#ifndef LIBCOMM_BACKENDS_FTDI_D2XX_H
#define LIBCOMM_BACKENDS_FTDI_D2XX_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t d2xx_status;
typedef void* d2xx_handle;

/* One entry of the device list. */
typedef struct d2xx_node {
    uint32_t flags;
    uint32_t type;
    uint32_t id; /* vendor id << 16 | product id */
    uint32_t location;
    char serial[16];
    char description[64];
    d2xx_handle handle;
} d2xx_node;

/* What the notification call takes on Linux: the library signals the condition. */
typedef struct d2xx_event {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int value;
} d2xx_event;

enum { D2XX_OPEN_BY_LOCATION = 4, D2XX_EVENT_RXCHAR = 1, D2XX_FLOW_RTS_CTS = 0x0100 };

typedef struct d2xx_api {
    d2xx_status (*get_device_info)(d2xx_handle, uint32_t* type, uint32_t* id, char* serial, char* description,
                                   void* reserved);
    d2xx_status (*open_ex)(void* argument, uint32_t flags, d2xx_handle* out);
    d2xx_status (*close)(d2xx_handle);
    d2xx_status (*read)(d2xx_handle, void* buffer, uint32_t length, uint32_t* got);
    d2xx_status (*write)(d2xx_handle, const void* buffer, uint32_t length, uint32_t* written);
    d2xx_status (*set_event_notification)(d2xx_handle, uint32_t mask, void* event);
    d2xx_status (*get_status)(d2xx_handle, uint32_t* rx, uint32_t* tx, uint32_t* events);
    d2xx_status (*create_device_info_list)(uint32_t* count);
    d2xx_status (*get_device_info_list)(d2xx_node* nodes, uint32_t* count);
    void* get_device_info_detail; /* optional, not called */
    d2xx_status (*read_ee)(d2xx_handle, uint32_t word, uint16_t* value);
    d2xx_status (*write_ee)(d2xx_handle, uint32_t word, uint16_t value);
    void* purge; /* optional, not called */
    d2xx_status (*get_queue_status)(d2xx_handle, uint32_t* rx);
    d2xx_status (*set_timeouts)(d2xx_handle, uint32_t read_ms, uint32_t write_ms);
    void* erase_ee; /* optional, not called */
    d2xx_status (*set_baud_rate)(d2xx_handle, uint32_t baud);
    d2xx_status (*set_data_characteristics)(d2xx_handle, uint8_t bits, uint8_t stop, uint8_t parity);
    d2xx_status (*set_flow_control)(d2xx_handle, uint16_t flow, uint8_t xon, uint8_t xoff);
} d2xx_api;

#ifdef __cplusplus
}
#endif

#endif
