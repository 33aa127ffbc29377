// The SDK that the class interface opened closes when the process exits, in a child process: with
// a thread waiting for events the exit neither hangs nor crashes, the waiter is woken, and libusb
// is still loaded when the close has run.
#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/SdkLifecycle.h"

#include "../sdk/SdkTestSupport.h"
#include "TestWaits.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace Ovrel;

namespace {

std::atomic<bool> gWaiterWoken{false};

// Runs after the SDK object's destruction: registered before the object was built.
void ReportAfterTheExitTimeClose()
{
    const bool woken = Vyx::Testing::WaitUntil([] { return gWaiterWoken.load(); });
    const char* file = std::getenv("OVREL_LIBUSB_FILE");
    void* handle = file != nullptr ? dlopen(file, RTLD_NOW | RTLD_NOLOAD) : nullptr;
    std::fprintf(stderr, "closed: %s, waiter %s, libusb %s\n", AmbrelC::IsSdkOpen() ? "no" : "yes",
                 woken ? "woken" : "still waiting", handle != nullptr ? "still loaded" : "gone");
    if (handle != nullptr) {
        dlclose(handle);
    }
}

[[noreturn]] void OpenWaitAndExit()
{
    std::atexit(&ReportAfterTheExitTimeClose);
    Ambrel::EnsureOpen();
    std::shared_ptr<NotificationQueue> queue = AddCatchAllListener(OpenedSdk());
    std::thread waiter([queue] {
        queue->WaitForNotification(0);
        gWaiterWoken = true;
    });
    Vyx::Testing::WaitUntil([&] { return queue->HasWaiter(); });
    waiter.detach();
    std::exit(0);
}

TEST(PublicSdkExitTest, ExitClosesTheSdkWithAThreadWaiting)
{
    if (std::getenv("OVREL_LIBUSB_FILE") == nullptr) {
        GTEST_SKIP() << "needs the fake libusb named by OVREL_LIBUSB_FILE";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OpenWaitAndExit(), testing::ExitedWithCode(0), "closed: yes, waiter woken, libusb still loaded");
}

} // namespace
