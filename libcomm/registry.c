/* Backend registry: one record per medium, filled by the backends' load-time
 * constructors. The table is zeroed static storage, so constructor order does
 * not matter. */
#include "libcomm/backend.h"

static const libcomm_serial_backend* serial_backend;
static const libcomm_usb_backend* usb_backend;
static const libcomm_ftdi_backend* ftdi_backend;
static const libcomm_bt_backend* bt_backend;

void libcomm_register_serial_backend(const libcomm_serial_backend* backend)
{
    __atomic_store_n(&serial_backend, backend, __ATOMIC_RELEASE);
}

void libcomm_register_usb_backend(const libcomm_usb_backend* backend)
{
    __atomic_store_n(&usb_backend, backend, __ATOMIC_RELEASE);
}

void libcomm_register_ftdi_backend(const libcomm_ftdi_backend* backend)
{
    __atomic_store_n(&ftdi_backend, backend, __ATOMIC_RELEASE);
}

void libcomm_register_bt_backend(const libcomm_bt_backend* backend)
{
    __atomic_store_n(&bt_backend, backend, __ATOMIC_RELEASE);
}

const libcomm_serial_backend* libcomm_serial_backend_get(void)
{
    return __atomic_load_n(&serial_backend, __ATOMIC_ACQUIRE);
}

const libcomm_usb_backend* libcomm_usb_backend_get(void)
{
    return __atomic_load_n(&usb_backend, __ATOMIC_ACQUIRE);
}

const libcomm_ftdi_backend* libcomm_ftdi_backend_get(void)
{
    return __atomic_load_n(&ftdi_backend, __ATOMIC_ACQUIRE);
}

const libcomm_bt_backend* libcomm_bt_backend_get(void)
{
    return __atomic_load_n(&bt_backend, __ATOMIC_ACQUIRE);
}
