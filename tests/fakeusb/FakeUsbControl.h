/* FakeUsbControl.h: control interface of the libusb stand-in that the USB tests load through OVREL_LIBUSB_FILE.
   Tests put cameras on its simulated bus, plug and unplug them, inject faults and read leak counters. */
#ifndef OVREL_TESTS_FAKEUSB_CONTROL_H
#define OVREL_TESTS_FAKEUSB_CONTROL_H

/*
 * The stand-in is a shared object that exports the libusb-1.0 entry points the platform layer resolves
 * plus the fakeusb_* functions below. Tests never link it: they reach these functions through the
 * object the process has loaded already (or loads now), with fakeusb_control_load(); dlopen of the same
 * file answers the same object, so the test and the library under test share one simulated bus.
 *
 * Model: cameras sit on buses with an address each; a camera has one configuration (value 1) with
 * interface 0 (one alternate setting) carrying the endpoints given in its FakeUsbCamera record, a
 * device descriptor, and string descriptors by index. Every libusb context sees every plugged camera as
 * one libusb_device; unplugging detaches it (handles on it answer LIBUSB_ERROR_NO_DEVICE for good, also
 * after a replug, which gives the camera a new address and new libusb_device objects).
 *
 * Bulk data: each endpoint is a FIFO of submitted transfers. OUT transfers hand their bytes to the camera:
 * to its handler when one is set (on the camera's own device thread, in order), else to a byte stream the
 * test reads with fakeusb_read_out(). IN transfers take the packets queued with fakeusb_queue_in(), as a
 * host controller does: a transfer ends when its buffer is full or a packet shorter than the endpoint's
 * maximum packet size (a zero-length packet included) arrives; a packet larger than the room left is an
 * overflow. Completions, like hotplug callbacks, are only ever called from
 * libusb_handle_events_timeout_completed() (or its siblings) on the context that owns the transfer.
 * Hotplug callbacks are called without the stand-in's lock, as the real library calls them: a
 * deregistration does not wait for a call in progress, and a callback chosen for an event just before
 * its deregistration is still called with its user data.
 *
 * Thread context: every fakeusb_* function may be called from any thread, including a handler; none of them
 * calls back into the test except fakeusb_set_handler's handler (device thread), the hotplug gate and the
 * libusb callbacks (event-handling thread).
 *
 * Misuse that the real library punishes with undefined behaviour (freeing a transfer in flight, closing a
 * handle or exiting a context with transfers in flight, unreferencing a dead device, unknown pointers) is
 * reported on stderr and aborts the process, unless fakeusb_set_misuse_aborts(0) was called; it is
 * counted either way.
 */

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKEUSB_MAX_ENDPOINTS 30

/* One endpoint descriptor of interface 0. */
typedef struct FakeUsbEndpoint {
    unsigned char address;          /* bit 7 set: IN (device to host) */
    unsigned char transfer_type;    /* LIBUSB_TRANSFER_TYPE_BULK, _INTERRUPT, ... (bmAttributes & 3) */
    unsigned short max_packet_size; /* wMaxPacketSize */
} FakeUsbEndpoint;

/* A camera as it appears on the bus. Strings are copied when the camera is added. */
typedef struct FakeUsbCamera {
    unsigned short vendor_id;
    unsigned short product_id;
    unsigned short bcd_device;
    unsigned char device_class;     /* bDeviceClass, also matched by hotplug class filters */
    unsigned char interface_class;  /* bInterfaceClass of interface 0 */
    unsigned char bus_number;       /* 0 means 1 */
    unsigned char port_number;
    unsigned char device_address;   /* address at the first plug; 0 takes the next free one */
    const char* manufacturer;       /* UTF-8, string index 1; NULL: iManufacturer 0 */
    const char* product;            /* string index 2; NULL: iProduct 0 */
    const char* serial_number;      /* string index 3; NULL: iSerialNumber 0 */
    int endpoint_count;
    FakeUsbEndpoint endpoints[FAKEUSB_MAX_ENDPOINTS];
} FakeUsbCamera;

/* Calls that fakeusb_set_fault can make fail. The first four are global (camera 0); the others are per
   camera, or for every camera without a fault of its own when given for camera 0. */
enum FakeUsbCall {
    FAKEUSB_CALL_INIT,                  /* libusb_init answers the error */
    FAKEUSB_CALL_GET_DEVICE_LIST,       /* libusb_get_device_list answers the error */
    FAKEUSB_CALL_HOTPLUG_REGISTER,      /* libusb_hotplug_register_callback answers the error */
    FAKEUSB_CALL_ALLOC_TRANSFER,        /* libusb_alloc_transfer answers NULL (any non-zero value) */
    FAKEUSB_CALL_OPEN,                  /* e.g. LIBUSB_ERROR_ACCESS: no permission for the device node */
    FAKEUSB_CALL_CLAIM_INTERFACE,
    FAKEUSB_CALL_RELEASE_INTERFACE,
    FAKEUSB_CALL_SET_ALT_SETTING,
    FAKEUSB_CALL_SET_CONFIGURATION,
    FAKEUSB_CALL_GET_STRING_DESCRIPTOR,
    FAKEUSB_CALL_GET_CONFIG_DESCRIPTOR, /* active and by index */
    FAKEUSB_CALL_SUBMIT_TRANSFER,
    FAKEUSB_CALL_CANCEL_TRANSFER,       /* the cancel answers the error and the transfer stays in flight */
    FAKEUSB_CALL_COUNT
};

/* Fault value for the per-camera calls: the camera is unplugged just as that call begins (once; the
   fault clears itself), so the call itself meets a device that has gone. */
#define FAKEUSB_FAULT_UNPLUG 1

/* Outcomes that fakeusb_script_transfer assigns to the next transfers submitted on an endpoint. */
enum FakeUsbOutcome {
    FAKEUSB_OUTCOME_FULL,     /* ordinary behaviour (what unscripted transfers get) */
    FAKEUSB_OUTCOME_SHORT,    /* OUT only: the device takes only `value` bytes, status COMPLETED */
    FAKEUSB_OUTCOME_WITHHOLD, /* the device never answers: pending until cancelled or unplugged; it
                                 holds back the transfers queued behind it on the same endpoint */
    FAKEUSB_OUTCOME_STATUS    /* completes at once, no data, with status `value` (libusb_transfer_status:
                                 LIBUSB_TRANSFER_STALL, _ERROR, _OVERFLOW, _NO_DEVICE, _TIMED_OUT ...) */
};

/* Flags of fakeusb_queue_in. */
#define FAKEUSB_IN_ZLP 1 /* end the data with a zero-length packet when its length is a multiple of the
                            maximum packet size (data of length 0 is always one zero-length packet) */

/* Events the handler's on_event receives, in order with the OUT data. */
enum FakeUsbEvent {
    FAKEUSB_EVENT_PLUGGED,
    FAKEUSB_EVENT_UNPLUGGED,
    FAKEUSB_EVENT_INTERFACE_CLAIMED,  /* interface 0 claimed by a host handle */
    FAKEUSB_EVENT_INTERFACE_RELEASED  /* released, or its handle closed */
};

/* The device side of a camera. Both functions run on the camera's device thread, never on a libusb
   thread, never under the stand-in's lock; they may call any fakeusb_* function (fakeusb_queue_in to
   answer). OUT data of each transfer arrives in one on_out call, in submission order; a zero-length
   packet arrives as length 0 (data may then be NULL). */
typedef struct FakeUsbHandler {
    void (*on_out)(void* user, int camera, unsigned char endpoint, const unsigned char* data, size_t length);
    void (*on_event)(void* user, int camera, int event); /* may be NULL */
    void* user;
} FakeUsbHandler;

/* Live objects, for leak checks. */
typedef struct FakeUsbCounters {
    int contexts;            /* initialised and not exited (the default context counts once) */
    int devices;             /* libusb_device objects with references left (a context's own list counts) */
    int device_lists;        /* lists from libusb_get_device_list not freed */
    int handles;             /* open device handles */
    int transfers;           /* allocated and not freed */
    int transfers_in_flight; /* submitted and not yet completed through event handling */
    int config_descriptors;  /* not freed */
    int hotplug_callbacks;   /* registered and not deregistered */
} FakeUsbCounters;

typedef struct FakeUsbEndpointStats {
    long long submitted;     /* transfers ever submitted on this endpoint */
    int queued;              /* submitted transfers the device has not finished */
    int last_length;         /* length of the last submitted transfer */
    size_t in_bytes_waiting; /* IN data queued and not yet taken by a transfer */
    size_t out_bytes_unread; /* OUT data received and not yet read with fakeusb_read_out */
} FakeUsbEndpointStats;

/* Fills a record with a camera that the tests' defaults describe: ids 0x1234/0x5678, bus 1, three strings,
   bulk endpoint pairs 1 to 3 with 512-byte packets. */
static inline void fakeusb_camera_defaults(FakeUsbCamera* camera)
{
    int n;
    memset(camera, 0, sizeof *camera);
    camera->vendor_id = 0x1234;
    camera->product_id = 0x5678;
    camera->bcd_device = 0x0100;
    camera->interface_class = 0xFF;
    camera->bus_number = 1;
    camera->port_number = 1;
    camera->manufacturer = "Test Manufacturer";
    camera->product = "Test Camera";
    camera->serial_number = "000000000001";
    camera->endpoint_count = 6;
    for (n = 0; n < 3; ++n) {
        camera->endpoints[2 * n].address = (unsigned char)(n + 1);
        camera->endpoints[2 * n].transfer_type = 2; /* bulk */
        camera->endpoints[2 * n].max_packet_size = 512;
        camera->endpoints[2 * n + 1].address = (unsigned char)(0x80 | (n + 1));
        camera->endpoints[2 * n + 1].transfer_type = 2;
        camera->endpoints[2 * n + 1].max_packet_size = 512;
    }
}

/* Results: 0 or a count on success, a negative libusb error code (LIBUSB_ERROR_NOT_FOUND for an unknown
   camera or endpoint, LIBUSB_ERROR_INVALID_PARAM for bad arguments) on failure. */

/* Adds a camera (plugged at once when `plugged` is non-zero); answers its id, from 1. */
int fakeusb_add_camera(const FakeUsbCamera* camera, int plugged);
/* Plugs a camera in (LIBUSB_ERROR_BUSY when it is plugged): new address, hotplug arrivals queued. */
int fakeusb_plug(int camera);
/* Unplugs a camera (LIBUSB_ERROR_NO_DEVICE when it is not plugged): its transfers in flight complete with
   LIBUSB_TRANSFER_NO_DEVICE, queued IN data is dropped, hotplug departures are queued. */
int fakeusb_unplug(int camera);
/* Unplugs (when plugged) and plugs again. */
int fakeusb_replug(int camera);
/* The camera's current bus address, LIBUSB_ERROR_NO_DEVICE when unplugged. */
int fakeusb_device_address(int camera);
/* Sets (text not NULL, UTF-8) or removes string descriptor `index` (1 to 255); reading a missing index
   stalls (LIBUSB_ERROR_PIPE). The descriptor's string indexes stay as they are. */
int fakeusb_set_string(int camera, int index, const char* text);
/* Makes `call` answer `error` (a negative libusb code, or FAKEUSB_FAULT_UNPLUG) until set back to 0. */
int fakeusb_set_fault(int camera, int call, int error);
/* When on, cancelling a transfer of an unplugged camera answers LIBUSB_ERROR_NO_DEVICE and the transfer
   completes with LIBUSB_TRANSFER_NO_DEVICE; when off (the default) the cancel succeeds and the transfer
   completes with LIBUSB_TRANSFER_CANCELLED. */
void fakeusb_set_cancel_fails_when_unplugged(int on);
/* Appends an outcome for the next transfer submitted on the endpoint (one entry per transfer, in order). */
int fakeusb_script_transfer(int camera, unsigned char endpoint, int outcome, int value);
/* Halts the endpoint (on non-zero) or lets it serve again (0): while halted, every transfer on it, queued or
   submitted later, completes at once with LIBUSB_TRANSFER_STALL and no data, ahead of any script entry;
   IN data stays queued for after the halt. */
int fakeusb_set_halt(int camera, unsigned char endpoint, int on);
/* The camera sends `length` bytes on an IN endpoint, split into packets of the maximum packet size. */
int fakeusb_queue_in(int camera, unsigned char endpoint, const void* data, size_t length, int flags);
/* Takes up to `size` bytes the host wrote to an OUT endpoint (without a handler), waiting up to
   timeout_ms for the first byte; answers the count, 0 when nothing came. */
int fakeusb_read_out(int camera, unsigned char endpoint, void* buffer, size_t size, int timeout_ms);
/* Waits up to timeout_ms until at least `count` transfers are queued on the endpoint; answers the number
   queued, or LIBUSB_ERROR_TIMEOUT. */
int fakeusb_wait_queued(int camera, unsigned char endpoint, int count, int timeout_ms);
int fakeusb_endpoint_stats(int camera, unsigned char endpoint, FakeUsbEndpointStats* stats);
/* Sets the camera's handler (copied), or removes it (NULL). Removing waits for a handler call running
   on another thread; OUT data still waiting for the handler goes to the fakeusb_read_out streams. */
int fakeusb_set_handler(int camera, const FakeUsbHandler* handler);
/* Holds open the moment that the real library leaves between choosing a hotplug callback for an event and
   calling it, both without its lock, so that a test can deregister in between: when set, gate(user) runs on
   the event-handling thread, with the stand-in's lock released, after each choice and just before the call.
   The call follows whatever happened meanwhile, as it does in the real library. NULL removes it. */
void fakeusb_set_hotplug_gate(void (*gate)(void* user), void* user);
void fakeusb_counters(FakeUsbCounters* counters);
void fakeusb_set_misuse_aborts(int on);
int fakeusb_misuse_count(void);
/* Copies the text of the last misuse (empty when none); answers its length. */
int fakeusb_last_misuse(char* buffer, size_t size);
/* Unplugs and forgets every camera and clears every fault, script and switch. Objects the host holds
   stay valid (and counted). */
void fakeusb_reset(void);

/* The control functions as a table, resolved from the loaded stand-in. */
#define FAKEUSB_CONTROL_FUNCTIONS(X) \
    X(add_camera) X(plug) X(unplug) X(replug) X(device_address) X(set_string) X(set_fault) \
    X(set_cancel_fails_when_unplugged) X(script_transfer) X(queue_in) X(read_out) X(wait_queued) \
    X(endpoint_stats) X(set_handler) X(set_hotplug_gate) X(counters) X(set_misuse_aborts) X(misuse_count) X(last_misuse) \
    X(reset) X(set_halt)

#define FAKEUSB_CONTROL_MEMBER(name) __typeof__(&fakeusb_##name) name;
typedef struct FakeUsbControl {
    FAKEUSB_CONTROL_FUNCTIONS(FAKEUSB_CONTROL_MEMBER)
} FakeUsbControl;
#undef FAKEUSB_CONTROL_MEMBER

#ifdef __cplusplus
}
#endif

#include <dlfcn.h>
#include <stdlib.h>

/* Resolves the control functions from the stand-in at `path`, or at OVREL_LIBUSB_FILE when path is NULL,
   loading it with the flags the platform loader uses if it is not loaded yet. The object stays loaded.
   Answers 0, or -1 when the file cannot be loaded or lacks a function (api is then cleared). */
static inline int fakeusb_control_load(FakeUsbControl* api, const char* path)
{
    void* handle;
    void* symbol;
    memset(api, 0, sizeof *api);
    if (path == NULL)
        path = getenv("OVREL_LIBUSB_FILE");
    if (path == NULL || *path == '\0')
        return -1;
    handle = dlopen(path, RTLD_LAZY);
    if (handle == NULL)
        return -1;
    /* Copied rather than cast: ISO C has no conversion from an object pointer to a function pointer. */
#define FAKEUSB_CONTROL_RESOLVE(name)                                                   \
    symbol = dlsym(handle, "fakeusb_" #name);                                           \
    if (symbol == NULL) {                                                               \
        memset(api, 0, sizeof *api);                                                    \
        return -1;                                                                      \
    }                                                                                   \
    memcpy(&api->name, &symbol, sizeof symbol);
    FAKEUSB_CONTROL_FUNCTIONS(FAKEUSB_CONTROL_RESOLVE)
#undef FAKEUSB_CONTROL_RESOLVE
    return 0;
}

#ifdef __cplusplus
/* The table for the stand-in named by OVREL_LIBUSB_FILE, resolved once per process; NULL when it cannot be
   loaded. */
static inline const FakeUsbControl* fakeusb_control(void)
{
    static const struct Loaded {
        FakeUsbControl api;
        int result;
        Loaded() : api(), result(fakeusb_control_load(&api, NULL)) {}
    } loaded;
    return loaded.result == 0 ? &loaded.api : NULL;
}
#endif

#endif
