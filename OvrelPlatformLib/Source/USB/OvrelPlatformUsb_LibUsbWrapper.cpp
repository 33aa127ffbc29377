// libusb loaded at run time, and the object layer over it: context, event thread, devices,
// descriptors, bulk transfers and hotplug.
#include "OvrelPlatformUsb_LibUsbWrapper.h"

#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <dlfcn.h>
#include <sys/time.h>

namespace Ovrel {
namespace Platform {
namespace LibUsb {

namespace {

constexpr const char* kDefaultLibraryFile = "libusb-1.0.so.0";
constexpr const char* kLibraryFileVariable = "OVREL_LIBUSB_FILE";
constexpr int kStringDescriptorBufferSize = 512;

// ---- Process-wide state. None of it is ever destroyed: code that runs at process exit (the SDK's own
// shutdown among it) may still reach libusb, its context and its event thread. ----

struct LoaderState {
    std::mutex m_mutex; // plain: loading never recurses
    std::atomic<const Library*> m_library{nullptr};
};

LoaderState& GetLoaderState()
{
    static LoaderState* state = new LoaderState;
    return *state;
}

struct ContextState {
    Mutex_Cpp m_mutex; // recursive
    std::weak_ptr<Context> m_current;
};

ContextState& GetContextState()
{
    static ContextState* state = new ContextState;
    return *state;
}

Mutex_Cpp& GetEventHandlerMutex()
{
    static Mutex_Cpp* mutex = new Mutex_Cpp;
    return *mutex;
}

struct TimingState {
    std::atomic<u32> m_transferWaitSliceMs{Timing().m_transferWaitSliceMs};
    std::atomic<u32> m_eventThreadStopMs{Timing().m_eventThreadStopMs};
    std::atomic<u32> m_eventPassUs{Timing().m_eventPassUs};
};

TimingState& GetTimingState()
{
    static TimingState* state = new TimingState;
    return *state;
}

// ---- Loading ----

// The file to load: the variable's value as it stands, or the default when it is unset or empty (an
// empty name would make dlopen answer the main program). secure_getenv ignores the variable in
// privileged (set-user-id) processes, so it cannot make them load a library of the caller's choice.
std::string GetLibraryFileName()
{
    const char* value = secure_getenv(kLibraryFileVariable);
    if (value == nullptr || *value == '\0')
        return kDefaultLibraryFile;
    return value;
}

[[noreturn]] void ThrowLinkFailure(const std::string& text, const wchar_t* file, unsigned line)
{
    const Usb::LinkException exception(text);
    Universal::ThrowInternalError(Universal::StdExceptionError(exception),
                                  Universal::SourceLocation(file, line, L""), nullptr);
}

template <class Function>
void Resolve(void* handle, const char* name, Function& entry)
{
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        ThrowLinkFailure(std::string("Could not load symbol ") + name,
                         L"OvrelPlatformLib/Include/USB/OvrelPlatformUsb_LibUsbWrapper", __LINE__);
    }
    entry = reinterpret_cast<Function>(symbol);
}

void LoadLibrary(Library& library)
{
    const std::string file = GetLibraryFileName();
    void* handle = dlopen(file.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        ThrowLinkFailure("Failed to load dynamic library: " + file,
                         L"OvrelPlatformLib/Source/USB/OvrelPlatformUsb_LibUsbWrapper", __LINE__);
    }
    try {
        // In this order: the first missing name is the one reported.
        Resolve(handle, "libusb_init", library.init);
        Resolve(handle, "libusb_exit", library.exit);
        Resolve(handle, "libusb_get_device_list", library.get_device_list);
        Resolve(handle, "libusb_free_device_list", library.free_device_list);
        Resolve(handle, "libusb_ref_device", library.ref_device);
        Resolve(handle, "libusb_unref_device", library.unref_device);
        Resolve(handle, "libusb_open", library.open);
        Resolve(handle, "libusb_close", library.close);
        Resolve(handle, "libusb_claim_interface", library.claim_interface);
        Resolve(handle, "libusb_release_interface", library.release_interface);
        Resolve(handle, "libusb_set_interface_alt_setting", library.set_interface_alt_setting);
        Resolve(handle, "libusb_set_configuration", library.set_configuration);
        Resolve(handle, "libusb_get_bus_number", library.get_bus_number);
        Resolve(handle, "libusb_get_port_number", library.get_port_number);
        Resolve(handle, "libusb_get_device_address", library.get_device_address);
        Resolve(handle, "libusb_get_device_speed", library.get_device_speed);
        Resolve(handle, "libusb_get_device_descriptor", library.get_device_descriptor);
        Resolve(handle, "libusb_get_active_config_descriptor", library.get_active_config_descriptor);
        Resolve(handle, "libusb_get_config_descriptor", library.get_config_descriptor);
        Resolve(handle, "libusb_get_string_descriptor_ascii", library.get_string_descriptor_ascii);
        Resolve(handle, "libusb_free_config_descriptor", library.free_config_descriptor);
        Resolve(handle, "libusb_handle_events_timeout_completed", library.handle_events_timeout_completed);
        Resolve(handle, "libusb_hotplug_register_callback", library.hotplug_register_callback);
        Resolve(handle, "libusb_hotplug_deregister_callback", library.hotplug_deregister_callback);
        Resolve(handle, "libusb_alloc_transfer", library.alloc_transfer);
        Resolve(handle, "libusb_submit_transfer", library.submit_transfer);
        Resolve(handle, "libusb_cancel_transfer", library.cancel_transfer);
        Resolve(handle, "libusb_free_transfer", library.free_transfer);
    } catch (...) {
        // Nothing of this library was called yet, so closing it again is safe.
        dlclose(handle);
        throw;
    }
    library.fill_bulk_transfer = &fill_bulk_transfer;
    library.handle = handle;
}

// ---- Error helpers ----

[[noreturn]] void Fail(int code, const wchar_t* text)
{
    ThrowError(Error(code, text));
}

// ---- Time helpers ----

bool WaitForCondition(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, u32 timeoutMs,
                      const std::function<bool()>& done)
{
    if (timeoutMs == kInfiniteTimeout) {
        condition.wait(lock, done);
        return true;
    }
    return condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Function table

void fill_bulk_transfer(libusb_transfer* transfer, libusb_device_handle* handle, unsigned char endpoint,
                        unsigned char* buffer, int length, libusb_transfer_cb_fn callback, void* userData,
                        unsigned int timeout)
{
    transfer->dev_handle = handle;
    transfer->endpoint = endpoint;
    transfer->type = LIBUSB_TRANSFER_TYPE_BULK;
    transfer->timeout = timeout;
    transfer->buffer = buffer;
    transfer->length = length;
    transfer->user_data = userData;
    transfer->callback = callback;
}

const Library& get_library()
{
    LoaderState& state = GetLoaderState();
    const Library* library = state.m_library.load(std::memory_order_acquire);
    if (library != nullptr)
        return *library;

    std::lock_guard<std::mutex> lock(state.m_mutex);
    library = state.m_library.load(std::memory_order_acquire);
    if (library != nullptr)
        return *library;

    std::unique_ptr<Library> fresh(new Library());
    LoadLibrary(*fresh);
    // Kept for the rest of the process, never unloaded.
    library = fresh.release();
    state.m_library.store(library, std::memory_order_release);
    return *library;
}

namespace {
std::atomic<void (*)()> g_completionHookForTest{nullptr};
} // namespace

void Internal::set_completion_hook_for_test(void (*hook)())
{
    g_completionHookForTest.store(hook);
}

bool Internal::is_library_loaded()
{
    return GetLoaderState().m_library.load(std::memory_order_acquire) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Time-outs

Timing get_timing()
{
    TimingState& state = GetTimingState();
    Timing timing;
    timing.m_transferWaitSliceMs = state.m_transferWaitSliceMs.load();
    timing.m_eventThreadStopMs = state.m_eventThreadStopMs.load();
    timing.m_eventPassUs = state.m_eventPassUs.load();
    return timing;
}

void set_timing(const Timing& timing)
{
    TimingState& state = GetTimingState();
    state.m_transferWaitSliceMs.store(timing.m_transferWaitSliceMs);
    state.m_eventThreadStopMs.store(timing.m_eventThreadStopMs);
    state.m_eventPassUs.store(timing.m_eventPassUs);
}

// ---------------------------------------------------------------------------------------------
// Errors

Error::Error(int code, const wchar_t* extraText) : UniversalError(extraText), m_code(code) {}

const wchar_t* Error::get_code_text(int code)
{
    switch (code) {
    case 0:
        return L"LIBUSB_SUCCESS (no error!!!)";
    case -1:
        return L"LIBUSB_ERROR_IO";
    case -2:
        return L"LIBUSB_ERROR_INVALID_PARAM";
    case -3:
        return L"LIBUSB_ERROR_ACCESS";
    case -4:
        return L"LIBUSB_ERROR_NO_DEVICE";
    case -5:
        return L"LIBUSB_ERROR_NOT_FOUND";
    case -6:
        return L"LIBUSB_ERROR_BUSY";
    case -7:
        return L"LIBUSB_ERROR_TIMEOUT";
    case -8:
        return L"LIBUSB_ERROR_OVERFLOW";
    case -9:
        return L"LIBUSB_ERROR_PIPE";
    case -10:
        return L"LIBUSB_ERROR_INTERRUPTED";
    case -11:
        return L"LIBUSB_ERROR_NO_MEM";
    case -12:
        return L"LIBUSB_ERROR_NOT_SUPPORTED";
    case -99:
        return L"LIBUSB_ERROR_OTHER";
    default:
        return L"Unknown libusb error code";
    }
}

Universal::STR_NoThrow<wchar_t> Error::GetText(bool /*forDisplay*/) const
{
    return Universal::STR_NoThrow<wchar_t>(get_code_text(m_code));
}

unsigned Error::GetSource() const
{
    return 99;
}

Universal::STR_NoThrow<wchar_t> Error::GetSourceName() const
{
    return Universal::STR_NoThrow<wchar_t>(L"LibUsb error");
}

unsigned Error::GetCode() const
{
    return static_cast<unsigned>(m_code);
}

void ThrowError(const Error& error, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const Universal::STR_NoThrow<wchar_t> lead = Universal::Detail::ThrowError::FormatSiteMessage(format, args);
    va_end(args);
    Universal::Detail::ThrowError::LogAndThrow(Universal::Detail::ThrowError::ErrorCopyTemplate<Error>(error),
                                               lead.IsEmpty() ? nullptr : lead.CStr());
}

// ---------------------------------------------------------------------------------------------
// Context and event thread

std::shared_ptr<Context> Context::get_or_create()
{
    ContextState& state = GetContextState();
    ScopedLock lock(state.m_mutex);
    std::shared_ptr<Context> context = state.m_current.lock();
    if (context)
        return context;

    const Library& library = get_library();
    libusb_context* raw = nullptr;
    const int result = library.init(&raw);
    if (result != 0)
        Fail(result, L"Failed to initialize libusb");
    try {
        context = std::make_shared<Context>(raw);
    } catch (...) {
        library.exit(raw);
        throw;
    }
    state.m_current = context;
    return context;
}

Context::Context(libusb_context* context) : m_context(context) {}

Context::~Context()
{
    get_library().exit(m_context);
}

std::shared_ptr<EventHandler> EventHandler::get_or_create(const std::shared_ptr<Context>& context)
{
    ScopedLock lock(GetEventHandlerMutex());
    std::shared_ptr<EventHandler> handler = context->m_eventHandler.lock();
    if (handler)
        return handler;
    handler = std::make_shared<EventHandler>(context);
    context->m_eventHandler = handler;
    return handler;
}

EventHandler::EventHandler(std::shared_ptr<Context> context)
    : m_context(std::move(context)), m_thread(L"USB event handler loop")
{
    const ThreadFunction body{
        Universal::MemberFunctionObject2<EventHandler, void, Thread_Cpp&, void*>(this, &EventHandler::thread_main)};
    // Returns once the thread runs.
    m_thread.Create(body, nullptr, kInfiniteTimeout);
}

EventHandler::~EventHandler()
{
    m_thread.GetStopEvent()->Set();
    m_thread.WaitForExit(get_timing().m_eventThreadStopMs);
    // The thread object's own teardown waits without limit for a pass still running.
}

void EventHandler::thread_main(Thread_Cpp& thread, void* /*param*/)
{
    thread.GetStartedEvent()->Set();
    const Library& library = get_library();
    while (!thread.IsStopRequested()) {
        const u32 passUs = get_timing().m_eventPassUs;
        timeval timeout;
        timeout.tv_sec = static_cast<time_t>(passUs / 1000000u);
        timeout.tv_usec = static_cast<suseconds_t>(passUs % 1000000u);
        int completed = 0;
        library.handle_events_timeout_completed(m_context->get(), &timeout, &completed);
    }
}

// ---------------------------------------------------------------------------------------------
// Descriptors

InterfaceDescriptor get_interface_descriptor(const ConfigDescriptor& config, int interfaceIndex, int altIndex)
{
    if (altIndex < 0)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Invalid index(es) was used when asking for interface descriptor");
    if (!config || interfaceIndex < 0 || interfaceIndex >= static_cast<int>(config->bNumInterfaces) ||
        config->interface == nullptr) {
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Invalid interface index was used when asking for alternate settings");
    }
    const libusb_interface& usbInterface = config->interface[interfaceIndex];
    if (altIndex >= usbInterface.num_altsetting || usbInterface.altsetting == nullptr)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Invalid index(es) was used when asking for interface descriptor");
    InterfaceDescriptor result;
    result.m_config = config;
    result.m_descriptor = &usbInterface.altsetting[altIndex];
    return result;
}

std::vector<EndpointDescriptor> get_endpoint_descriptors(const InterfaceDescriptor& interfaceDescriptor)
{
    std::vector<EndpointDescriptor> endpoints;
    const libusb_interface_descriptor* descriptor = interfaceDescriptor.m_descriptor;
    if (descriptor == nullptr || descriptor->endpoint == nullptr)
        return endpoints;
    endpoints.reserve(descriptor->bNumEndpoints);
    for (unsigned i = 0; i < descriptor->bNumEndpoints; ++i) {
        EndpointDescriptor endpoint;
        endpoint.m_config = interfaceDescriptor.m_config;
        endpoint.m_descriptor = &descriptor->endpoint[i];
        endpoints.push_back(std::move(endpoint));
    }
    return endpoints;
}

namespace {

// Shared with libusb's free function as deleter (which the shared pointer also calls should it fail
// to allocate its own bookkeeping).
ConfigDescriptor MakeConfigDescriptor(libusb_config_descriptor* descriptor)
{
    const auto freeDescriptor = get_library().free_config_descriptor;
    return ConfigDescriptor(descriptor, [freeDescriptor](const libusb_config_descriptor* held) {
        freeDescriptor(const_cast<libusb_config_descriptor*>(held));
    });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Devices

Device::Device(std::shared_ptr<Context> context, libusb_device* device)
    : m_device(device), m_context(std::move(context))
{
    std::memset(&m_descriptor, 0, sizeof m_descriptor);
    const Library& library = get_library();
    library.ref_device(m_device);
    library.get_device_descriptor(m_device, &m_descriptor);
}

Device::~Device()
{
    try {
        close();
    } catch (...) {
        // close logs what fails; the reference is dropped whatever happened.
    }
    get_library().unref_device(m_device);
}

bool Device::open()
{
    ScopedLock lock(m_mutex);
    if (m_handle.load() != nullptr)
        return true;
    const Library& library = get_library();
    libusb_device_handle* handle = nullptr;
    const int result = library.open(m_device, &handle);
    if (result == LIBUSB_ERROR_NO_DEVICE)
        return false;
    if (result != 0)
        Fail(result, L"Failed to open USB device");
    try {
        m_eventHandler = EventHandler::get_or_create(m_context);
    } catch (...) {
        library.close(handle);
        throw;
    }
    m_handle.store(handle);
    return true;
}

void Device::close()
{
    ScopedLock lock(m_mutex);
    libusb_device_handle* handle = m_handle.load();
    if (handle == nullptr)
        return;
    // libusb must not see the handle closed under a transfer it still holds.
    cancel_and_wait_transfers_in_flight();
    release_all_claimed_interfaces();
    get_library().close(handle);
    m_handle.store(nullptr);
    m_eventHandler.reset();
}

bool Device::claim_interface(int interfaceNumber)
{
    ScopedLock lock(m_mutex);
    if (m_claimedInterfaces.count(interfaceNumber) != 0)
        return true;
    libusb_device_handle* handle = m_handle.load();
    if (handle == nullptr)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Cannot claim an interface of a USB device that is not open");
    const int result = get_library().claim_interface(handle, interfaceNumber);
    if (result == 0) {
        m_claimedInterfaces.insert(interfaceNumber);
        return true;
    }
    if (result == LIBUSB_ERROR_NO_DEVICE)
        return false;
    Fail(result, L"Failed to claim USB interface");
}

bool Device::release_interface(int interfaceNumber)
{
    ScopedLock lock(m_mutex);
    if (m_claimedInterfaces.count(interfaceNumber) == 0)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Cannot release interface that hasn't been claimed");
    m_claimedInterfaces.erase(interfaceNumber);
    // Interfaces are only recorded while open, so the handle is there.
    const int result = get_library().release_interface(m_handle.load(), interfaceNumber);
    if (result == 0)
        return true;
    if (result == LIBUSB_ERROR_NO_DEVICE)
        return false;
    Fail(result, L"Failed to release USB interface");
}

void Device::release_all_claimed_interfaces()
{
    ScopedLock lock(m_mutex);
    libusb_device_handle* handle = m_handle.load();
    if (handle != nullptr) {
        const Library& library = get_library();
        for (int interfaceNumber : m_claimedInterfaces) {
            const int result = library.release_interface(handle, interfaceNumber);
            if (result != 0) {
                Universal::LogWarning(
                    L"LibUsb::Device::release_all_claimed_interfaces failed with error %d on interface %d", result,
                    interfaceNumber);
            }
        }
    }
    m_claimedInterfaces.clear();
}

void Device::set_interface_alt_setting(int interfaceNumber, int altSetting)
{
    ScopedLock lock(m_mutex);
    libusb_device_handle* handle = m_handle.load();
    if (handle == nullptr)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Cannot select an alternate setting of a USB device that is not open");
    const int result = get_library().set_interface_alt_setting(handle, interfaceNumber, altSetting);
    if (result != 0)
        Fail(result, L"Failed to set USB interface alternate setting");
}

void Device::set_configuration(int configuration)
{
    ScopedLock lock(m_mutex);
    libusb_device_handle* handle = m_handle.load();
    if (handle == nullptr)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Cannot select a configuration of a USB device that is not open");
    const int result = get_library().set_configuration(handle, configuration);
    if (result != 0)
        Fail(result, L"Failed to set USB configuration");
}

std::string Device::get_string_descriptor(u8 index)
{
    libusb_device_handle* handle = m_handle.load();
    if (handle == nullptr)
        return "Unknown (Usb device is not open)";
    // Index 0 names no string (libusb would answer an error for it).
    if (index == 0)
        return std::string();
    unsigned char buffer[kStringDescriptorBufferSize];
    const int result = get_library().get_string_descriptor_ascii(handle, index, buffer, kStringDescriptorBufferSize);
    if (result < 0)
        Fail(result, L"Failed to read USB device's string descriptor");
    return std::string(reinterpret_cast<const char*>(buffer),
                       static_cast<std::size_t>(std::min(result, kStringDescriptorBufferSize)));
}

ConfigDescriptor Device::get_active_config_descriptor()
{
    libusb_config_descriptor* descriptor = nullptr;
    const int result = get_library().get_active_config_descriptor(m_device, &descriptor);
    if (result != 0)
        Fail(result, L"Failed to get descriptor for active USB Device configuration");
    return MakeConfigDescriptor(descriptor);
}

std::vector<ConfigDescriptor> Device::get_config_descriptors()
{
    std::vector<ConfigDescriptor> descriptors;
    const Library& library = get_library();
    for (unsigned index = 0; index < m_descriptor.bNumConfigurations; ++index) {
        libusb_config_descriptor* descriptor = nullptr;
        const int result = library.get_config_descriptor(m_device, static_cast<uint8_t>(index), &descriptor);
        if (result != 0)
            Fail(result, L"Failed to get USB configuration descriptor");
        descriptors.push_back(MakeConfigDescriptor(descriptor));
    }
    return descriptors;
}

void Device::add_transfer_in_flight(Transfer* transfer)
{
    std::lock_guard<std::mutex> lock(m_transferMutex);
    if (std::find(m_transfersInFlight.begin(), m_transfersInFlight.end(), transfer) == m_transfersInFlight.end())
        m_transfersInFlight.push_back(transfer);
}

void Device::remove_transfer_in_flight(Transfer* transfer)
{
    // Notified under the lock: a waiter may destroy the transfer and this device as soon as it
    // can take the lock again.
    std::lock_guard<std::mutex> lock(m_transferMutex);
    m_transfersInFlight.erase(std::remove(m_transfersInFlight.begin(), m_transfersInFlight.end(), transfer),
                              m_transfersInFlight.end());
    m_transferReleased.notify_all();
}

bool Device::is_transfer_in_flight(Transfer* transfer)
{
    std::lock_guard<std::mutex> lock(m_transferMutex);
    return std::find(m_transfersInFlight.begin(), m_transfersInFlight.end(), transfer) != m_transfersInFlight.end();
}

bool Device::wait_transfer_released(Transfer* transfer, u32 timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_transferMutex);
    return WaitForCondition(lock, m_transferReleased, timeoutMs,
                            [this, transfer]() {
        return std::find(m_transfersInFlight.begin(), m_transfersInFlight.end(), transfer) == m_transfersInFlight.end();
    });
}

void Device::cancel_and_wait_transfers_in_flight()
{
    std::unique_lock<std::mutex> lock(m_transferMutex);
    if (m_transfersInFlight.empty())
        return;
    // Records of transfers in the set stay allocated until their completion has removed them, which
    // needs this lock, so they may be cancelled under it.
    const Library& library = get_library();
    for (Transfer* transfer : m_transfersInFlight) {
        const int result = library.cancel_transfer(transfer->get_transfer());
        if (result != 0 && result != LIBUSB_ERROR_NOT_FOUND)
            Universal::LogWarning(L"USB device closing: failed to cancel a USB transfer (error %d)", result);
    }
    while (!WaitForCondition(lock, m_transferReleased, get_timing().m_transferWaitSliceMs,
                             [this]() { return m_transfersInFlight.empty(); })) {
        Universal::LogWarning(L"USB device closing: waiting for %u USB transfers held by libusb.",
                              static_cast<unsigned>(m_transfersInFlight.size()));
    }
}

std::list<std::shared_ptr<Device>> get_device_list(const std::shared_ptr<Context>& context,
                                                   const std::function<bool(Device&)>& filter)
{
    const Library& library = get_library();
    libusb_device** list = nullptr;
    const ssize_t count = library.get_device_list(context->get(), &list);
    if (count < 0)
        Fail(static_cast<int>(count), L"Failed to enumerate USB devices, no devices found");

    // The list goes back with unreferencing, so only the devices kept here stay referenced.
    struct ListGuard {
        const Library& m_library;
        libusb_device** m_list;
        ~ListGuard()
        {
            if (m_list != nullptr)
                m_library.free_device_list(m_list, 1);
        }
    } guard{library, list};

    std::list<std::shared_ptr<Device>> devices;
    if (list == nullptr)
        return devices;
    for (ssize_t i = 0; i < count && list[i] != nullptr; ++i) {
        std::shared_ptr<Device> device = std::make_shared<Device>(context, list[i]);
        if (!filter || filter(*device))
            devices.push_back(std::move(device));
    }
    return devices;
}

// ---------------------------------------------------------------------------------------------
// Transfers

Transfer::Transfer(std::shared_ptr<Device> device) : m_device(std::move(device)), m_transfer(nullptr)
{
    if (!m_device || m_device->get_handle() == nullptr)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Cannot create a USB Transfer on a USB device that is not open");
    m_eventHandler = EventHandler::get_or_create(m_device->get_context());
    m_transfer = get_library().alloc_transfer(0);
    if (m_transfer == nullptr)
        Fail(LIBUSB_ERROR_NO_MEM, L"Failed to allocate USB transfer");
}

Transfer::~Transfer()
{
    release_from_libusb();
    get_library().free_transfer(m_transfer);
}

void Transfer::release_from_libusb()
{
    if (m_transfer == nullptr || !m_device->is_transfer_in_flight(this))
        return;
    if (m_pending.load()) {
        const int result = get_library().cancel_transfer(m_transfer);
        if (result != 0 && result != LIBUSB_ERROR_NOT_FOUND)
            Universal::LogWarning(L"Failed to cancel USB transfer being released (error %d)", result);
    }
    while (!m_device->wait_transfer_released(this, get_timing().m_transferWaitSliceMs))
        Universal::LogWarning(L"USB transfer being released is still held by libusb, waiting for its completion.");
}

bool Transfer::submit()
{
    if (m_pending.load())
        Fail(LIBUSB_ERROR_OTHER, L"Cannot resubmit a USB transfer that is already pending");
    // The completion callback ends the transfer before it lets go of the record; a submission in
    // between would have its in-flight entry erased by that last step, and the record could then be
    // freed while libusb holds it. Wait for the previous completion to finish first.
    while (!m_device->wait_transfer_released(this, get_timing().m_transferWaitSliceMs))
        Universal::LogWarning(L"USB transfer being resubmitted is still held by libusb, waiting for its completion.");
    m_completionEvent.Reset();
    m_pending.store(true);
    m_transfer->actual_length = 0;
    // Recorded before the call: the completion may run on the event thread before it returns.
    m_device->add_transfer_in_flight(this);
    const int result = get_library().submit_transfer(m_transfer);
    if (result == 0)
        return true;
    // Refused: libusb does not hold it, and no completion comes.
    m_device->remove_transfer_in_flight(this);
    if (result == LIBUSB_ERROR_NO_DEVICE)
        return false;
    Fail(result, L"Failed to submit USB transfer");
}

void Transfer::cancel()
{
    if (!m_pending.load())
        return;
    const int result = get_library().cancel_transfer(m_transfer);
    if (result != 0)
        Fail(result, L"Failed to cancel USB transfer");
}

bool Transfer::is_in_flight()
{
    return m_device->is_transfer_in_flight(this);
}

bool Transfer::wait_until_released(u32 timeoutMs)
{
    return m_device->wait_transfer_released(this, timeoutMs);
}

void Transfer::on_complete()
{
    // Every status ends the transfer, a timed-out one included: libusb gives the record back with
    // the callback.
    m_pending.store(false);
    m_completionEvent.Set();
}

void Transfer::fill_bulk(unsigned char endpoint, unsigned char* buffer, u32 length)
{
    if (length > static_cast<u32>(INT_MAX))
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"USB transfer length too large");
    get_library().fill_bulk_transfer(m_transfer, m_device->get_handle(), endpoint, buffer, static_cast<int>(length),
                                     &Transfer::completion_callback, this, 0);
}

void LIBUSB_CALL Transfer::completion_callback(libusb_transfer* record)
{
    Transfer* transfer = static_cast<Transfer*>(record->user_data);
    Device* device = transfer->m_device.get();
    try {
        transfer->on_complete();
    } catch (...) {
        // Nothing may pass back into libusb.
    }
    if (void (*hook)() = g_completionHookForTest.load())
        hook();
    // The last touch: from here on the owner may free the transfer (and with it the device).
    device->remove_transfer_in_flight(transfer);
}

BulkReadTransfer::BulkReadTransfer(std::shared_ptr<Device> device, u8 endpoint, u32 size)
    : Transfer(std::move(device)), m_readOffset(0)
{
    if (size > static_cast<u32>(INT_MAX))
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"USB transfer length too large");
    m_buffer.assign(size, 0);
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Cannot create a BulkReadTransfer on an OUT endpoint");
    fill_bulk(endpoint, m_buffer.data(), size);
}

BulkReadTransfer::~BulkReadTransfer()
{
    release_from_libusb();
}

int BulkReadTransfer::read_data(void* destination, int maximum)
{
    const int actual = std::min(get_actual_length(), static_cast<int>(std::min<std::size_t>(m_buffer.size(), INT_MAX)));
    if (maximum <= 0 || actual <= 0 || static_cast<int>(m_readOffset) >= actual)
        return 0;
    const int count = std::min(maximum, actual - static_cast<int>(m_readOffset));
    std::memcpy(destination, m_buffer.data() + m_readOffset, static_cast<std::size_t>(count));
    m_readOffset += static_cast<u32>(count);
    return count;
}

void BulkReadTransfer::on_complete()
{
    m_readOffset = 0;
    Transfer::on_complete();
}

BulkWriteTransfer::BulkWriteTransfer(std::shared_ptr<Device> device, u8 endpoint, const void* data, u32 length)
    : Transfer(std::move(device))
{
    if ((endpoint & LIBUSB_ENDPOINT_IN) != 0)
        Fail(LIBUSB_ERROR_INVALID_PARAM, L"Cannot create a BulkWriteTransfer on an IN endpoint");
    // libusb only reads an OUT transfer's buffer.
    fill_bulk(endpoint, static_cast<unsigned char*>(const_cast<void*>(data)), length);
}

BulkWriteTransfer::~BulkWriteTransfer()
{
    release_from_libusb();
}

// ---------------------------------------------------------------------------------------------
// Hotplug

// What a call from libusb reaches: a copy of the owner's callback and the threads inside it.
struct HotplugDispatch {
    std::uintptr_t m_id = 0;                // what libusb was given as user data
    std::function<void()> m_callback;
    std::vector<std::thread::id> m_callers; // one entry per call in progress; guarded by the table's mutex
};

namespace {

// The registrations that libusb may call, by the number it was given as user data. Numbers are never
// reused, so a stale one finds nothing.
struct HotplugTable {
    std::mutex m_mutex;
    std::condition_variable m_callEnded;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HotplugDispatch>> m_records;
    std::uintptr_t m_nextId = 1;
};

HotplugTable& GetHotplugTable()
{
    static HotplugTable* table = new HotplugTable;
    return *table;
}

void ForgetHotplugDispatch(const HotplugDispatch& dispatch)
{
    HotplugTable& table = GetHotplugTable();
    std::lock_guard<std::mutex> lock(table.m_mutex);
    table.m_records.erase(dispatch.m_id);
}

// Returns when no thread but the calling one is inside a call of the record.
void WaitForOtherHotplugCalls(const HotplugDispatch& dispatch)
{
    HotplugTable& table = GetHotplugTable();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(table.m_mutex);
    table.m_callEnded.wait(lock, [&] {
        return std::all_of(dispatch.m_callers.begin(), dispatch.m_callers.end(),
                           [&](std::thread::id caller) { return caller == self; });
    });
}

} // namespace

HotplugCallback::HotplugCallback(std::function<void()> callback, std::shared_ptr<Context> context)
    : m_callback(std::move(callback)), m_context(std::move(context)), m_handle(0), m_registered(false)
{
}

HotplugCallback::~HotplugCallback()
{
    try {
        deregister_callback();
    } catch (...) {
        // Deregistration does not throw; nothing may leave a destructor.
    }
}

void HotplugCallback::set_context(std::shared_ptr<Context> context)
{
    ScopedLock lock(m_mutex);
    m_context = std::move(context);
}

std::shared_ptr<Context> HotplugCallback::get_context()
{
    ScopedLock lock(m_mutex);
    return m_context;
}

void HotplugCallback::register_callback()
{
    ScopedLock lock(m_mutex);
    if (m_registered)
        return;
    if (!m_context)
        m_context = Context::get_or_create();
    auto dispatch = std::make_shared<HotplugDispatch>();
    dispatch->m_callback = m_callback;
    {
        HotplugTable& table = GetHotplugTable();
        std::lock_guard<std::mutex> tableLock(table.m_mutex);
        dispatch->m_id = table.m_nextId++;
        table.m_records.emplace(dispatch->m_id, dispatch);
    }
    // No call reaches the record before libusb has the registration, so a failure only takes it out.
    libusb_hotplug_callback_handle handle = 0;
    const int result = get_library().hotplug_register_callback(
        m_context->get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &HotplugCallback::hotplug_callback,
        reinterpret_cast<void*>(dispatch->m_id), &handle);
    if (result != 0) {
        ForgetHotplugDispatch(*dispatch);
        Fail(result, L"Failed to register USB hotplug callback in ");
    }
    try {
        m_eventHandler = EventHandler::get_or_create(m_context);
    } catch (...) {
        // Without the context's event thread nothing has handled this registration's events yet.
        get_library().hotplug_deregister_callback(m_context->get(), handle);
        ForgetHotplugDispatch(*dispatch);
        throw;
    }
    m_handle = handle;
    m_dispatch = std::move(dispatch);
    m_registered = true;
}

void HotplugCallback::deregister_callback()
{
    std::shared_ptr<HotplugDispatch> dispatch;
    std::shared_ptr<EventHandler> eventHandler;
    {
        ScopedLock lock(m_mutex);
        dispatch = m_dispatch;
        if (m_registered) {
            // First out of the table: a call that starts from here on finds nothing.
            ForgetHotplugDispatch(*dispatch);
            get_library().hotplug_deregister_callback(m_context->get(), m_handle);
            m_handle = 0;
            m_registered = false;
        }
        // The event thread cannot join itself: there the reference stays for a later deregistration.
        if (m_eventHandler && !m_eventHandler->is_event_thread())
            eventHandler = std::move(m_eventHandler);
    }
    // The calls already inside end before this returns, except one on this very thread (the callback
    // deregistering itself), which would wait for itself. The object's lock is not held meanwhile, so
    // such a call may still use the object.
    if (dispatch)
        WaitForOtherHotplugCalls(*dispatch);
    // Dropping the event thread's reference may stop and join it, which waits for its pass.
    eventHandler.reset();
}

bool HotplugCallback::is_registered()
{
    ScopedLock lock(m_mutex);
    return m_registered;
}

int LIBUSB_CALL HotplugCallback::hotplug_callback(libusb_context* /*context*/, libusb_device* /*device*/,
                                                  libusb_hotplug_event event, void* userData)
{
    if (event != LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED && event != LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        return 0;
    HotplugTable& table = GetHotplugTable();
    const std::thread::id self = std::this_thread::get_id();
    std::shared_ptr<HotplugDispatch> dispatch;
    {
        std::lock_guard<std::mutex> tableLock(table.m_mutex);
        auto it = table.m_records.find(reinterpret_cast<std::uintptr_t>(userData));
        if (it == table.m_records.end())
            return 0; // deregistered after libusb chose this call: nothing of the owner is touched
        dispatch = it->second;
        dispatch->m_callers.push_back(self);
    }
    if (dispatch->m_callback) {
        try {
            dispatch->m_callback();
        } catch (...) {
            // Nothing may pass back into libusb; the owner's callback reports its own failures.
            Universal::LogError(L"USB hotplug callback failed with an exception.");
        }
    }
    {
        std::lock_guard<std::mutex> tableLock(table.m_mutex);
        auto& callers = dispatch->m_callers;
        callers.erase(std::find(callers.begin(), callers.end(), self));
        table.m_callEnded.notify_all();
    }
    // 0 keeps the registration.
    return 0;
}

} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
