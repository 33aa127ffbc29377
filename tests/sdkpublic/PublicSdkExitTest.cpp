// The SDK that the class interface opened closes when the process exits, in a child process: with
// a camera open and a thread waiting for events the exit neither hangs nor crashes, the waiter is
// woken, and libusb is still loaded when the close has run.
#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/SdkLifecycle.h"

#include "../sdkadapter/AdapterTestSupport.h"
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
// Lives until after the exit-time close, which it answers.
Ovrel::Vyx::Testing::WholeCamera* gCamera = nullptr;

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
    // Its threads are joined only now, after the close it had to answer.
    delete gCamera;
    gCamera = nullptr;
}

[[noreturn]] void OpenWaitAndExit()
{
    std::atexit(&ReportAfterTheExitTimeClose);
    VyxLibTransport::SetCameraSettings(Ovrel::Vyx::Testing::FastCameraSettings());
    Ambrel::EnsureOpen();
    gCamera = new Ovrel::Vyx::Testing::WholeCamera();
    int camId = 0;
    const std::string address = gCamera->Moniker().GetTcpMoniker().GetAddressText();
    if (AmbrelC::OpenIpCamera(camId, address.c_str(), gCamera->Options().authenticationCode.c_str(), 5) !=
        Ambrel::ErrorCode::Success) {
        std::fprintf(stderr, "the camera did not open: %s\n", AmbrelC::GetErrorMessage());
        std::exit(1);
    }
    unsigned listenerId = 0;
    AmbrelC::RegisterListener(listenerId);
    std::thread waiter([listenerId] {
        Ambrel::ErrorCode code;
        AmbrelC::WaitForNotification(listenerId, code, 0);
        gWaiterWoken = true;
    });
    std::shared_ptr<NotificationQueue> queue;
    {
        std::lock_guard<std::recursive_mutex> lock(OpenedSdk().GetMutex());
        queue = OpenedSdk().GetListeners().at(listenerId);
    }
    Vyx::Testing::WaitUntil([&] { return queue->HasWaiter(); });
    waiter.detach();
    std::exit(0);
}

TEST(PublicSdkExitTest, ExitClosesTheSdkWithACameraOpenAndAThreadWaiting)
{
    if (std::getenv("OVREL_LIBUSB_FILE") == nullptr) {
        GTEST_SKIP() << "needs the fake libusb named by OVREL_LIBUSB_FILE";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OpenWaitAndExit(), testing::ExitedWithCode(0), "closed: yes, waiter woken, libusb still loaded");
}

} // namespace
