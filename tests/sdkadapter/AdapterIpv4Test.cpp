// Opening a network camera by the IPv4 text the application gives: the first four dot-separated
// numbers anywhere in it, each at most 255, name the camera; anything else opens nothing.
#include "AdapterTestSupport.h"

#include "../sdk/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::SdkEventType;
using Ovrel::Ambrel::TetherConnection;

TEST_F(AdapterTest, TheFirstFourDottedNumbersOfTheTextNameTheCamera)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    const std::string address = AddressOf(camera); // 127.0.0.N
    const std::string last = address.substr(address.rfind('.') + 1);
    const std::string opening[] = {
        address,
        "  " + address + "  ",
        address + ":7381",
        "camera at " + address + " today",
        "x" + address,
        "127.0.0.00" + last,   // leading zeros
        address + ".99",       // a fifth number is text after the four
        "v1 " + address,       // a lone number before them is no start
    };
    TraceCapture trace;
    AmbrelError::mTraceLevel = 2; // successes too
    for (const std::string& text : opening) {
        SCOPED_TRACE(text);
        int camId = 0;
        ASSERT_EQ(Adapter().OpenIpCamera(camId, text.c_str(), camera.Options().authenticationCode.c_str(), 5),
                  ErrorCode::Success)
            << TakeLastError().text;
        const NotificationEventPtr opened = WaitForEvent(SdkEventType::SdkCameraOpened, camId);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->CamInfo().connection, TetherConnection::Network);
        EXPECT_EQ(opened->CamInfo().ipAddress, address);
        EXPECT_EQ(opened->CamInfo().name, "IpCamera");
        EXPECT_EQ(opened->CamInfo().serialNumber, "");
        ASSERT_EQ(Adapter().CloseCamera(camId), ErrorCode::Success);
    }
    // The numbers are traced, the authentication code never.
    bool octetTraced = false;
    for (const TraceLine& line : trace.Take()) {
        EXPECT_EQ(line.text.find(camera.Options().authenticationCode), std::string::npos) << line.text;
        octetTraced = octetTraced || line.text.find("octet") != std::string::npos;
    }
    EXPECT_TRUE(octetTraced);
}

TEST_F(AdapterTest, TextsWithoutFourNumbersUpTo255OpenNothing)
{
    const std::string longRun(30000, '7');
    const char* const null = nullptr;
    const std::vector<std::string> texts = {
        "",
        "camera",
        "127.0.0",
        "127.0.0.",
        "127..0.0.1",
        "127.0.0.300",          // not read as 44
        "127.256.0.1",
        "1127.0.0.1",           // the search starts at the first digit of a run: 1127
        "127.0.0.99999999999999999999999",
        longRun + ".0.0.1",     // a run of any length is judged on its digits
        "1.2.3." + longRun,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        int camId = 0;
        EXPECT_EQ(Adapter().OpenIpCamera(camId, text.c_str(), "", 1), ErrorCode::InvalidIpAddress);
        EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InvalidIpAddress, "Provided IP is not a valid IPv4 address"}));
        EXPECT_EQ(camId, 0);
    }
    int camId = 0;
    EXPECT_EQ(Adapter().OpenIpCamera(camId, null, "", 1), ErrorCode::InvalidIpAddress);

    EXPECT_EQ(Drain().size(), 0u) << "nothing was opened";
    int next = 0;
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    ASSERT_EQ(Open(camera, next), ErrorCode::Success) << TakeLastError().text;
    EXPECT_EQ(next, 1) << "no refused text used an id";
}

} // namespace
} // namespace AdapterTesting
