// Tests of the libusb loader: which file it loads, its refusals, repeated attempts after a failure,
// concurrent first requests, and that the library stays loaded through static destruction.
// Each test sets "OVREL_LIBUSB_FILE" before the process's first load, so it needs a process of its own
// (as ctest runs every test).
#include "UsbTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace Ovrel {
namespace Platform {
namespace LibUsb {
namespace Test {
namespace {

using Universal::kLogMsgType_InternalError;

constexpr const char* kRealLibusb = "libusb-1.0.so.0";

#define SKIP_UNLESS_NOT_LOADED_YET()                                                                    \
    do {                                                                                                \
        if (Internal::is_library_loaded())                                                              \
            GTEST_SKIP() << "libusb was loaded earlier in this process; run this test in a process of " \
                            "its own";                                                                  \
    } while (0)

#define SKIP_UNLESS_REAL_LIBUSB()                                                       \
    do {                                                                                \
        if (!RealLibusbAvailable())                                                     \
            GTEST_SKIP() << "the real libusb (" << kRealLibusb << ") is not installed"; \
    } while (0)

bool RealLibusbAvailable()
{
    void* handle = dlopen(kRealLibusb, RTLD_LAZY);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

std::string FakeFile()
{
    const char* file = std::getenv("OVREL_LIBUSB_FILE");
    return file != nullptr ? file : "";
}

// The fake variant that lacks some entry points, next to the fake itself.
std::string VariantFile(const std::string& variant)
{
    const std::string fake = FakeFile();
    const std::string::size_type slash = fake.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : fake.substr(0, slash);
    return directory + "/libovrel_fakeusb_" + variant + ".so";
}

std::string RealPath(const char* path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? resolved : "";
}

// The file that holds the function.
std::string FileOf(const void* function)
{
    Dl_info info;
    if (dladdr(function, &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

// The text of the loader's error; fails the test when it throws nothing else.
std::string LoadFailureText()
{
    try {
        get_library();
    } catch (const Universal::StdExceptionError& error) {
        EXPECT_EQ(error.GetSource(), 3u);
        EXPECT_EQ(error.GetExtraText().IsNull(), true);
        return ToUtf8(error.GetText(false));
    } catch (...) {
        ADD_FAILURE() << "the loader threw something else than a StdExceptionError";
        return "";
    }
    ADD_FAILURE() << "the load did not fail";
    return "";
}

TEST(LibUsbLoaderTest, LoadsTheFileTheVariableNamesOnce)
{
    SKIP_UNLESS_NOT_LOADED_YET();
    ASSERT_FALSE(FakeFile().empty()) << "ctest sets OVREL_LIBUSB_FILE to the fake libusb";
    const Library& library = get_library();
    EXPECT_TRUE(Internal::is_library_loaded());
    EXPECT_EQ(&get_library(), &library);
    EXPECT_NE(library.handle, nullptr);
    EXPECT_EQ(RealPath(FileOf(reinterpret_cast<const void*>(library.init)).c_str()), RealPath(FakeFile().c_str()));
    EXPECT_EQ(RealPath(FileOf(reinterpret_cast<const void*>(library.free_transfer)).c_str()),
              RealPath(FakeFile().c_str()));
    EXPECT_EQ(library.fill_bulk_transfer, &fill_bulk_transfer);
    const void* const entries[] = {
        reinterpret_cast<const void*>(library.get_port_number),
        reinterpret_cast<const void*>(library.get_device_speed),
        reinterpret_cast<const void*>(library.hotplug_register_callback),
        reinterpret_cast<const void*>(library.handle_events_timeout_completed),
    };
    for (const void* entry : entries)
        EXPECT_NE(entry, nullptr);
}

TEST(LibUsbLoaderTest, AWrongPathFailsNamingItAndIsTriedAgainLater)
{
    SKIP_UNLESS_NOT_LOADED_YET();
    const std::string fake = FakeFile();
    const std::string wrong = "/nonexistent/ovrel/libusb-missing.so.0";
    ASSERT_EQ(setenv("OVREL_LIBUSB_FILE", wrong.c_str(), 1), 0);
    LogCapture capture;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(LoadFailureText(), "Failed to load dynamic library: " + wrong);
        EXPECT_FALSE(Internal::is_library_loaded());
        // Each attempt is reported, at the loader's own place.
        EXPECT_EQ(capture.CountType(kLogMsgType_InternalError), static_cast<std::size_t>(attempt)) << capture.Dump();
        EXPECT_EQ(capture.Count(std::wstring(L"Failed to load dynamic library: ") +
                                Universal::ToWideString(wrong.c_str(), Universal::kTextEncoding_Utf8).CStr()),
                  static_cast<std::size_t>(attempt));
        EXPECT_EQ(capture.Count(L"Source/USB/OvrelPlatformUsb_LibUsbWrapper"), static_cast<std::size_t>(attempt))
            << capture.Dump();
    }
    // No fall-back to the default file.
    EXPECT_EQ(dlopen(kRealLibusb, RTLD_LAZY | RTLD_NOLOAD), nullptr);

    // A later request tries the whole load again.
    ASSERT_EQ(setenv("OVREL_LIBUSB_FILE", fake.c_str(), 1), 0);
    EXPECT_NO_THROW(get_library());
    EXPECT_TRUE(Internal::is_library_loaded());
}

// Every entry point is required, also the two that nothing calls; the first missing one in the table's
// order is named, and nothing is kept.
TEST(LibUsbLoaderTest, ALibraryLackingAnEntryPointIsRefused)
{
    SKIP_UNLESS_NOT_LOADED_YET();
    const std::string fake = FakeFile();
    const char* const names[] = {
        "libusb_init", "libusb_exit", "libusb_get_device_list", "libusb_free_device_list", "libusb_ref_device",
        "libusb_unref_device", "libusb_open", "libusb_close", "libusb_claim_interface", "libusb_release_interface",
        "libusb_set_interface_alt_setting", "libusb_set_configuration", "libusb_get_bus_number",
        "libusb_get_port_number", "libusb_get_device_address", "libusb_get_device_speed",
        "libusb_get_device_descriptor", "libusb_get_active_config_descriptor", "libusb_get_config_descriptor",
        "libusb_get_string_descriptor_ascii", "libusb_free_config_descriptor",
        "libusb_handle_events_timeout_completed", "libusb_hotplug_register_callback",
        "libusb_hotplug_deregister_callback", "libusb_alloc_transfer", "libusb_submit_transfer",
        "libusb_cancel_transfer", "libusb_free_transfer",
    };
    struct Case {
        std::string variant;
        std::string missing;
    };
    std::vector<Case> cases;
    for (const char* name : names)
        cases.push_back({std::string("without_") + name, name});
    // A libusb built without hotplug lacks both hotplug functions; the first is named.
    cases.push_back({"nohotplug", "libusb_hotplug_register_callback"});

    LogCapture capture;
    std::size_t reports = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        const std::string file = VariantFile(c.variant);
        ASSERT_EQ(access(file.c_str(), R_OK), 0) << file << " is missing";
        ASSERT_EQ(setenv("OVREL_LIBUSB_FILE", file.c_str(), 1), 0);
        EXPECT_EQ(LoadFailureText(), "Could not load symbol " + c.missing);
        EXPECT_FALSE(Internal::is_library_loaded());
        ++reports;
        EXPECT_EQ(capture.CountType(kLogMsgType_InternalError), reports);
        EXPECT_EQ(capture.Count(L"Include/USB/OvrelPlatformUsb_LibUsbWrapper"), reports) << capture.Dump();
    }

    ASSERT_EQ(setenv("OVREL_LIBUSB_FILE", fake.c_str(), 1), 0);
    EXPECT_NO_THROW(get_library());
}

// An empty value would make dlopen answer the main program, which exports no libusb.
TEST(LibUsbLoaderTest, AnEmptyValueCountsAsUnset)
{
    SKIP_UNLESS_NOT_LOADED_YET();
    SKIP_UNLESS_REAL_LIBUSB();
    ASSERT_EQ(setenv("OVREL_LIBUSB_FILE", "", 1), 0);
    const Library& library = get_library();
    EXPECT_NE(FileOf(reinterpret_cast<const void*>(library.init)).find("libusb-1.0.so"), std::string::npos);
}

TEST(LibUsbLoaderTest, WithoutTheVariableTheDefaultFileIsLoaded)
{
    SKIP_UNLESS_NOT_LOADED_YET();
    SKIP_UNLESS_REAL_LIBUSB();
    ASSERT_EQ(unsetenv("OVREL_LIBUSB_FILE"), 0);
    const Library& library = get_library();
    EXPECT_NE(FileOf(reinterpret_cast<const void*>(library.init)).find("libusb-1.0.so"), std::string::npos);
    EXPECT_NE(dlopen(kRealLibusb, RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(LibUsbLoaderTest, ConcurrentFirstRequestsShareOneLoad)
{
    SKIP_UNLESS_NOT_LOADED_YET();
    LogCapture capture;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<const Library*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            seen[i] = &get_library();
        });
    }
    while (ready.load() < kThreads)
        std::this_thread::yield();
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    for (const Library* library : seen)
        EXPECT_EQ(library, seen[0]);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(capture.Lines().size(), 0u) << capture.Dump();
}

// Code that runs at process exit may still call libusb (the SDK's own shutdown does), so the library is
// never unloaded. The guard below is built before the first load and so is destroyed after anything the
// loader could have registered for exit; should libusb be gone by then, the process exits with a code
// of its own and the test fails.
class ExitTimeUser {
public:
    ~ExitTimeUser()
    {
        void* handle = dlopen(kRealLibusb, RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr)
            _exit(86);
        dlclose(handle);
        // A real call into libusb: a context made and exited.
        Context::get_or_create();
    }
};

TEST(LibUsbLoaderTest, StaysLoadedThroughStaticDestruction)
{
    SKIP_UNLESS_NOT_LOADED_YET();
    SKIP_UNLESS_REAL_LIBUSB();
    ASSERT_EQ(setenv("OVREL_LIBUSB_FILE", kRealLibusb, 1), 0);
    static ExitTimeUser user;
    std::shared_ptr<Context> context = Context::get_or_create();
    EXPECT_NE(context->get(), nullptr);
}

} // namespace
} // namespace Test
} // namespace LibUsb
} // namespace Platform
} // namespace Ovrel
