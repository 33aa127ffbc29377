// libusb-1.0 loaded at run time (never linked) with its process-wide function table, and a thin object
// layer over it: shared context and event thread, devices, descriptors, bulk transfers and hotplug.
#pragma once

#include "OvrelPlatformSync.h"
#include "OvrelPlatformThread.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalString.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ovrel {
namespace Platform {

namespace Usb {

// Describes why libusb could not be loaded (the file did not open, or it lacks an entry point). It is
// never thrown itself: the loader wraps it into a Universal::StdExceptionError.
class LinkException : public std::runtime_error {
public:
    explicit LinkException(const std::string& text) : std::runtime_error(text) {}
};

} // namespace Usb

namespace LibUsb {

// ---------------------------------------------------------------------------------------------
// Function table

// Fills a libusb transfer record for a bulk transfer, exactly as libusb's inline bulk-fill helper does
// (libusb publishes that helper only inline, so it cannot be looked up).
void fill_bulk_transfer(libusb_transfer* transfer, libusb_device_handle* handle, unsigned char endpoint,
                        unsigned char* buffer, int length, libusb_transfer_cb_fn callback, void* userData,
                        unsigned int timeout);

using FillBulkTransferFunction = decltype(&fill_bulk_transfer);

// Every entry point the USB code calls, resolved from the loaded libusb. Read-only once loaded; callers
// use the entries directly.
struct Library {
    decltype(&::libusb_init) init;
    decltype(&::libusb_exit) exit;
    decltype(&::libusb_get_device_list) get_device_list;
    decltype(&::libusb_free_device_list) free_device_list;
    decltype(&::libusb_ref_device) ref_device;
    decltype(&::libusb_unref_device) unref_device;
    decltype(&::libusb_open) open;
    decltype(&::libusb_close) close;
    decltype(&::libusb_claim_interface) claim_interface;
    decltype(&::libusb_release_interface) release_interface;
    decltype(&::libusb_set_interface_alt_setting) set_interface_alt_setting;
    decltype(&::libusb_set_configuration) set_configuration;
    decltype(&::libusb_get_bus_number) get_bus_number;
    decltype(&::libusb_get_port_number) get_port_number;
    decltype(&::libusb_get_device_address) get_device_address;
    decltype(&::libusb_get_device_speed) get_device_speed;
    decltype(&::libusb_get_device_descriptor) get_device_descriptor;
    decltype(&::libusb_get_active_config_descriptor) get_active_config_descriptor;
    decltype(&::libusb_get_config_descriptor) get_config_descriptor;
    decltype(&::libusb_get_string_descriptor_ascii) get_string_descriptor_ascii;
    decltype(&::libusb_free_config_descriptor) free_config_descriptor;
    decltype(&::libusb_handle_events_timeout_completed) handle_events_timeout_completed;
    decltype(&::libusb_hotplug_register_callback) hotplug_register_callback;
    decltype(&::libusb_hotplug_deregister_callback) hotplug_deregister_callback;
    decltype(&::libusb_alloc_transfer) alloc_transfer;
    decltype(&::libusb_submit_transfer) submit_transfer;
    decltype(&::libusb_cancel_transfer) cancel_transfer;
    decltype(&::libusb_free_transfer) free_transfer;
    FillBulkTransferFunction fill_bulk_transfer;
    void* handle; // from dlopen
};

// The process-wide table, loading libusb on the first call: the file named by the environment variable
// "OVREL_LIBUSB_FILE" (an empty value counts as unset), else "libusb-1.0.so.0". A failed load is
// reported as an internal error and thrown as a Universal::StdExceptionError ("Failed to load dynamic
// library: <file>" or "Could not load symbol <name>"); nothing is kept, so the next call tries again.
// Once loaded, the library stays loaded for the life of the process (also through static destruction,
// so that code running at exit can still call it). Any thread.
const Library& get_library();

// ---------------------------------------------------------------------------------------------
// Time-outs

// The durations of the wrappers, process-wide. The product's defaults are those below; tests shorten
// them. Any thread; a change applies to waits and passes that begin afterwards.
struct Timing {
    u32 m_transferWaitSliceMs = 10000; // slices of a wait for a transfer that libusb still holds
    u32 m_eventThreadStopMs = 1000;    // first, limited wait for the event thread to end
    u32 m_eventPassUs = 100000;        // time-out of one event-handling pass
};
Timing get_timing();
void set_timing(const Timing& timing);

// ---------------------------------------------------------------------------------------------
// Errors

// A libusb failure: source 99, "LibUsb error", the libusb code (as an unsigned 32-bit code, so -4 reads
// 4294967292), the code's name as text and the extra text given at construction.
class Error : public Universal::UniversalError {
public:
    Error(int code, const wchar_t* extraText);

    Universal::STR_NoThrow<wchar_t> GetText(bool forDisplay) const override;
    unsigned GetSource() const override;
    Universal::STR_NoThrow<wchar_t> GetSourceName() const override;
    unsigned GetCode() const override;

    // The signed libusb code.
    int get_error_code() const { return m_code; }

    // The text for a libusb code ("Unknown libusb error code" for codes libusb does not define).
    static const wchar_t* get_code_text(int code);

private:
    int m_code;
};

// Logs the error as an error line (with the formatted message as lead when format is neither null nor
// empty), then throws a copy of it.
[[noreturn]] void ThrowError(const Error& error, const wchar_t* format = nullptr, ...);

// ---------------------------------------------------------------------------------------------
// Context and event thread

class EventHandler;

// The process's libusb context. Whoever needs libusb holds it through std::shared_ptr; the process
// keeps only a weak reference, so the context is exited when its last holder goes and a new one is
// initialised by the next request.
class Context {
public:
    // The current context, initialised when none lives. Throws the loader's Universal::StdExceptionError
    // when libusb cannot be loaded, and Error (libusb's code, "Failed to initialize libusb") when
    // libusb_init fails. Any thread.
    static std::shared_ptr<Context> get_or_create();

    explicit Context(libusb_context* context);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    libusb_context* get() const { return m_context; }

private:
    friend class EventHandler;

    libusb_context* m_context;
    std::weak_ptr<EventHandler> m_eventHandler; // guarded by the event handlers' process-wide mutex
};

// The thread "USB event handler loop" that handles a context's events; transfer completions and hotplug
// callbacks run on it. Held through std::shared_ptr by open devices, registered hotplug callbacks and
// transfers; the context keeps only a weak reference. The last holder stops and joins the thread, so
// it must not be dropped on the event thread itself.
class EventHandler {
public:
    // The context's running handler, created (and its thread started) when none lives. Any thread.
    static std::shared_ptr<EventHandler> get_or_create(const std::shared_ptr<Context>& context);

    explicit EventHandler(std::shared_ptr<Context> context);
    // Sets the stop event, waits up to the event-thread stop time, then without limit.
    ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    const std::shared_ptr<Context>& get_context() const { return m_context; }
    // The calling thread is this handler's event thread.
    bool is_event_thread() { return m_thread.IsCurrentThread(); }
    Thread_Cpp& get_thread() { return m_thread; }

private:
    void thread_main(Thread_Cpp& thread, void* param);

    std::shared_ptr<Context> m_context;
    Thread_Cpp m_thread;
};

// ---------------------------------------------------------------------------------------------
// Descriptors

// A configuration descriptor, freed with libusb_free_config_descriptor when the last handle goes.
using ConfigDescriptor = std::shared_ptr<const libusb_config_descriptor>;

// One alternate setting of an interface; keeps its configuration descriptor alive.
struct InterfaceDescriptor {
    ConfigDescriptor m_config;
    const libusb_interface_descriptor* m_descriptor = nullptr;

    const libusb_interface_descriptor* operator->() const { return m_descriptor; }
};

// One endpoint of an interface setting; keeps its configuration descriptor alive.
struct EndpointDescriptor {
    ConfigDescriptor m_config;
    const libusb_endpoint_descriptor* m_descriptor = nullptr;

    const libusb_endpoint_descriptor* operator->() const { return m_descriptor; }
};

// Alternate setting altIndex of interface interfaceIndex. Throws Error -2 for a negative alternate index
// or one not below the interface's number of settings ("Invalid index(es) was used when asking for
// interface descriptor"), and for an interface index outside the configuration ("Invalid interface index
// was used when asking for alternate settings"); the negative alternate index is tested first.
InterfaceDescriptor get_interface_descriptor(const ConfigDescriptor& config, int interfaceIndex, int altIndex);
// One handle per endpoint of the setting, in descriptor order.
std::vector<EndpointDescriptor> get_endpoint_descriptors(const InterfaceDescriptor& interfaceDescriptor);

// ---------------------------------------------------------------------------------------------
// Devices

class Transfer;

// One libusb device, referenced for the object's whole life. Open, close, claim, release and the
// setting calls are serialised by the device mutex; descriptor and string reads are not. Any thread,
// but not the event thread for open, close and the last release (they may join it).
class Device {
public:
    // Takes a libusb reference and reads the device descriptor.
    Device(std::shared_ptr<Context> context, libusb_device* device);
    // Closes the device when open, then drops the libusb reference.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // True when open (also when it already was); false when libusb reports the device gone (-4).
    // Other failures throw Error (code, "Failed to open USB device").
    bool open();
    // Waits for transfers that libusb still holds (cancelling them first), releases every claimed
    // interface (failures only logged), closes the handle and drops the event thread. Nothing when closed.
    void close();
    bool is_open() const { return m_handle.load() != nullptr; }

    // True when claimed (also when it already was); false when the device is gone.
    bool claim_interface(int interfaceNumber);
    // True when released; false when the device is gone. An unclaimed interface throws Error -2.
    bool release_interface(int interfaceNumber);
    // Releases every claimed interface in ascending order; failures are logged and skipped.
    void release_all_claimed_interfaces();
    void set_interface_alt_setting(int interfaceNumber, int altSetting);
    void set_configuration(int configuration);

    // The string descriptor of that index as ASCII: "Unknown (Usb device is not open)" when closed, an
    // empty string for index 0 (the device has no such string). A libusb failure throws Error.
    std::string get_string_descriptor(u8 index);
    // The active configuration's descriptor.
    ConfigDescriptor get_active_config_descriptor();
    // The descriptors of every configuration, by index.
    std::vector<ConfigDescriptor> get_config_descriptors();

    libusb_device* get_device() const { return m_device; }
    libusb_device_handle* get_handle() const { return m_handle.load(); }
    const libusb_device_descriptor& get_descriptor() const { return m_descriptor; }
    const std::shared_ptr<Context>& get_context() const { return m_context; }

private:
    friend class Transfer;

    // Transfers that libusb holds (submitted and not yet completed), for close and for each transfer's
    // own lifetime; guarded by m_transferMutex.
    void add_transfer_in_flight(Transfer* transfer);
    void remove_transfer_in_flight(Transfer* transfer);
    bool is_transfer_in_flight(Transfer* transfer);
    // Waits until libusb no longer holds the transfer; false when the time passed first.
    bool wait_transfer_released(Transfer* transfer, u32 timeoutMs);
    void cancel_and_wait_transfers_in_flight();

    libusb_device* m_device;
    std::shared_ptr<Context> m_context;
    std::shared_ptr<EventHandler> m_eventHandler; // while open
    Mutex_Cpp m_mutex;
    std::atomic<libusb_device_handle*> m_handle{nullptr};
    libusb_device_descriptor m_descriptor;
    std::set<int> m_claimedInterfaces;

    std::mutex m_transferMutex;
    std::condition_variable m_transferReleased;
    // A few at a time: a vector, whose room once grown serves every later transfer without allocating.
    std::vector<Transfer*> m_transfersInFlight;
};

// Every attached device for which the filter returns true (all when the filter is empty), in libusb's
// order. A negative count from libusb throws Error ("Failed to enumerate USB devices, no devices found").
std::list<std::shared_ptr<Device>> get_device_list(const std::shared_ptr<Context>& context,
                                                   const std::function<bool(Device&)>& filter);

// ---------------------------------------------------------------------------------------------
// Transfers

// One asynchronous libusb transfer on an open device. The owner submits and cancels it (on its own
// threads, one at a time) and waits on its completion event; completion runs on the event thread. The
// record is freed only when libusb does not hold it: never submitted, its last submission refused, or
// its completion callback has run, whatever the status. Destroying a transfer that libusb still holds
// cancels it and waits for its completion, in slices with a warning after each (so never destroy one on
// the event thread). The transfer keeps the event thread running while it lives.
class Transfer {
public:
    virtual ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // True when submitted; false when the device is gone (-4). A pending transfer throws Error -99;
    // another failure throws Error (code, "Failed to submit USB transfer"). After a refused or failed
    // submission the transfer still counts as pending and its event stays reset.
    virtual bool submit();
    // Cancels a pending transfer (libusb_cancel_transfer; a failure throws Error (code, "Failed to cancel
    // USB transfer")). Its completion still arrives, with status cancelled, while libusb holds it.
    void cancel();

    // Set by submission, cleared by completion.
    bool is_pending() const { return m_pending.load(); }
    // libusb holds the record: submitted and its completion callback has not yet run. Only then does a
    // completion (and the completion event) still come.
    bool is_in_flight();
    // Waits until libusb no longer holds the record; false when the time passed first.
    bool wait_until_released(u32 timeoutMs);
    // Reset by submission, set by completion.
    EventCondition_Cpp& get_completion_event() { return m_completionEvent; }
    // Status and actual length of the last completion; read them after the completion event.
    libusb_transfer* get_transfer() const { return m_transfer; }
    libusb_transfer_status get_status() const { return m_transfer->status; }
    int get_actual_length() const { return m_transfer->actual_length; }
    const std::shared_ptr<Device>& get_device() const { return m_device; }

protected:
    explicit Transfer(std::shared_ptr<Device> device);

    // On the event thread: clears pending and sets the completion event.
    virtual void on_complete();
    // Fills the record as a bulk transfer of this object.
    void fill_bulk(unsigned char endpoint, unsigned char* buffer, u32 length);
    // Cancels and waits while libusb holds the record. The most derived destructor runs it first, so
    // that a completion never reaches an object that is being taken apart.
    void release_from_libusb();

private:
    static void LIBUSB_CALL completion_callback(libusb_transfer* transfer);

    std::shared_ptr<Device> m_device;
    std::shared_ptr<EventHandler> m_eventHandler; // completions need the event thread while the transfer lives
    libusb_transfer* m_transfer;
    std::atomic<bool> m_pending{false};
    EventCondition_Cpp m_completionEvent;
};

// A bulk-IN transfer into a zero-filled buffer of its own, read out in pieces with read_data.
class BulkReadTransfer final : public Transfer {
public:
    // An OUT endpoint address throws Error -2 ("Cannot create a BulkReadTransfer on an OUT endpoint").
    BulkReadTransfer(std::shared_ptr<Device> device, u8 endpoint, u32 size);
    ~BulkReadTransfer() override;

    // Copies up to maximum of the received bytes not read out yet; answers the count.
    int read_data(void* destination, int maximum);
    u32 get_read_offset() const { return m_readOffset; }
    u32 get_size() const { return static_cast<u32>(m_buffer.size()); }

protected:
    // Also sets the read offset back to 0.
    void on_complete() override;

private:
    std::vector<unsigned char> m_buffer;
    u32 m_readOffset;
};

// A bulk-OUT transfer that sends the caller's buffer in place; the caller keeps it alive until the
// transfer has completed or is destroyed.
class BulkWriteTransfer final : public Transfer {
public:
    // An IN endpoint address throws Error -2 ("Cannot create a BulkWriteTransfer on an IN endpoint").
    BulkWriteTransfer(std::shared_ptr<Device> device, u8 endpoint, const void* data, u32 length);
    ~BulkWriteTransfer() override;
};

// ---------------------------------------------------------------------------------------------
// Hotplug

// The record that libusb's calls of one registration reach (defined with the wrapper's code).
struct HotplugDispatch;

// Calls its callback (on the event thread, with nothing) for every arrival and departure of any USB
// device while registered. Registration and deregistration run on the owner's threads; the owner
// deregisters before the object goes.
//
// libusb may still call a callback that is being deregistered, even after its deregistration has
// returned (it calls without its own lock and does not wait), so libusb is never given this object's
// address: it is given the number of a dispatch record that a process-wide table holds while the
// registration lives. A call that finds no record does nothing; deregistration takes the record out of
// the table and then waits for the calls that are already inside it.
class HotplugCallback {
public:
    HotplugCallback(std::function<void()> callback, std::shared_ptr<Context> context);
    // Deregisters when the owner did not. Not on the event thread (the last reference to it may join it).
    ~HotplugCallback();
    HotplugCallback(const HotplugCallback&) = delete;
    HotplugCallback& operator=(const HotplugCallback&) = delete;

    // Replaces the context reference (holders refresh it with Context::get_or_create before use).
    void set_context(std::shared_ptr<Context> context);
    std::shared_ptr<Context> get_context();

    // Registers for arrivals and departures of every device (devices already present are not reported)
    // and keeps the event thread; nothing when registered. A failure throws Error (code, "Failed to
    // register USB hotplug callback in "). Without a context, the current one is taken.
    void register_callback();
    // Deregisters and drops the event thread (which may stop and join it). Once it returns, no call of
    // the callback runs on another thread and none starts: it waits for calls in progress, also when the
    // callback had already deregistered itself. Called from inside the callback itself, it returns
    // without waiting for that call, and keeps the event thread's reference until a deregistration on
    // another thread or the object's end (a thread cannot join itself).
    void deregister_callback();
    bool is_registered();

private:
    static int LIBUSB_CALL hotplug_callback(libusb_context* context, libusb_device* device,
                                            libusb_hotplug_event event, void* userData);

    Mutex_Cpp m_mutex;
    std::function<void()> m_callback;
    std::shared_ptr<Context> m_context;
    std::shared_ptr<EventHandler> m_eventHandler; // while registered, or after deregistering on its thread
    libusb_hotplug_callback_handle m_handle;     // 0 while not registered
    bool m_registered;
    // The latest registration's record; kept after deregistration, so that a later one still waits for
    // a call in which the callback deregistered itself.
    std::shared_ptr<HotplugDispatch> m_dispatch;
};

namespace Internal {
// The table has been loaded in this process. For tests, which must set "OVREL_LIBUSB_FILE" first.
bool is_library_loaded();
// Called on the event thread between a transfer's end and its release by the completion callback,
// so that tests can hold that moment open. Null (the default) calls nothing.
void set_completion_hook_for_test(void (*hook)());
} // namespace Internal

} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
