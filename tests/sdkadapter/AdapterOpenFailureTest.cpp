// Opens that fail through the adapter: a refusal while the camera's agents start, after the camera
// was given its id, leaves nothing open, listed or connected and posts nothing; a failure before
// that gives no id at all.
#include "AdapterTestSupport.h"

#include "Ambrel/DefaultFactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AdapterTesting {
namespace {

using Ovrel::Ambrel::SdkEventType;
using Ovrel::Vyx::Testing::CameraChannelState;
using Ovrel::Vyx::Testing::Journal;
using Ovrel::Vyx::Testing::kCameraPort;
using Ovrel::Vyx::Testing::OpenRefusal;
using Ovrel::Vyx::Testing::OpenRefusalKind;

struct RefusalCase {
    const char* name;
    bool wrongCode;         // open with a code the camera does not expect
    bool refuseChannel2;    // the camera refuses channel 2 for its connection limit
    ErrorCode code;
    const char* text;
};

class AdapterOpenRefused : public AdapterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AdapterOpenRefused, ARefusalAfterTheIdLeavesNothingOpenPostsNothingAndSpendsTheId)
{
    const RefusalCase& c = GetParam();
    WholeCameraOptions options;
    // Without the live-view channels nothing refuses the code before the channel-2 agent starts.
    options.omittedChannels = {5};
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp, options);
    if (c.refuseChannel2)
        camera.Camera().RefuseOpen(2, 0, OpenRefusal{OpenRefusalKind::Status, 5, -1});

    int camId = 0;
    ASSERT_EQ(Open(camera, camId, c.wrongCode ? "not the code" : nullptr), c.code);
    EXPECT_EQ(TakeLastError(), (LastError{c.code, c.text}));
    EXPECT_EQ(camId, 0) << "the caller's id is written only when the open succeeds";
    EXPECT_FALSE(Adapter().IsOpen(1));
    Ovrel::AmbrelC::RegisterDefaultFactory();
    Ovrel::AmbrelC::Vector<Ovrel::AmbrelC::CameraSpecification> listed;
    ASSERT_EQ(Adapter().List(listed), ErrorCode::Success);
    EXPECT_EQ(listed.Size(), 0u);
    listed.Clear();
    // The camera's side sees the host's connection go away.
    EXPECT_TRUE(camera.Camera().WaitFor(
        [](const Journal& journal) {
            const auto pipe = journal.pipes.find(kCameraPort);
            return pipe != journal.pipes.end() && !pipe->second.attached;
        },
        kBound));

    camera.Camera().ClearRefusals();
    int next = 0;
    ASSERT_EQ(Open(camera, next), ErrorCode::Success) << TakeLastError().text;
    EXPECT_EQ(next, 2) << "the failed open spent id 1";

    ASSERT_EQ(Ovrel::AmbrelC::CloseSdk(true), ErrorCode::Success);
    Drain();
    std::vector<std::string> seen;
    for (const NotificationEventPtr& event : History()) {
        if (event->CamId() > 0)
            seen.push_back(Describe(event));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"SdkCameraOpened 2"}));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AdapterOpenRefused,
    ::testing::Values(RefusalCase{"WrongCode", true, false, ErrorCode::AuthenticationFailed,
                                  "Camera rejected connection: Authentication code missing or incorrect."},
                      RefusalCase{"ConnectionLimitOnChannel2", false, true, ErrorCode::ConnectionLimitReached,
                                  "Camera rejected connection: Limit of open connections reached."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(AdapterTest, AFailureBeforeTheIdGivesNoIdAway)
{
    WholeCamera& camera = AddCamera(WholeCameraLink::Tcp);
    // Nothing listens on the address: the connect is refused while the camera initialises.
    const std::string address = AddressOf(camera);
    mCameras.clear();
    int camId = 0;
    EXPECT_EQ(Adapter().OpenIpCamera(camId, address.c_str(), "", 5), ErrorCode::CameraConnectionRefused);
    EXPECT_EQ(camId, 0);

    WholeCamera& present = AddCamera(WholeCameraLink::Tcp);
    ASSERT_EQ(Open(present, camId), ErrorCode::Success) << TakeLastError().text;
    EXPECT_EQ(camId, 1);
}

} // namespace
} // namespace AdapterTesting
