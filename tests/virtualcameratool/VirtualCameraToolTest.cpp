// The standalone virtual camera started as a process of its own: it announces where it listens,
// serves the demo camera to the host's camera object (properties, a JPEG capture of a few MB, live
// view frames), stops on SIGTERM or after its time, and refuses wrong arguments. The example program
// run against it saves a capture under the last component of the camera's name only.
#include "../camera/CameraTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// A program (by default the standalone camera) as a child process with its standard output and
// error read through pipes. The child is killed and reaped when the object goes, whatever the test did.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& arguments, const char* program = AMBREL_VIRTUAL_CAMERA_PROGRAM)
    {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw VirtualCameraError{"pipe failed"};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        if (rc != 0)
            m_pid = -1;
    }

    ~ToolProcess()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    bool Started() const { return m_pid > 0; }
    void Signal(int signal) const { ::kill(m_pid, signal); }

    // The next line of standard output, waiting at most the bound; empty at the end or on time-out.
    std::string ReadLine(std::chrono::milliseconds bound = kBound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const std::size_t end = m_outText.find('\n', m_consumed);
            if (end != std::string::npos) {
                const std::string line = m_outText.substr(m_consumed, end - m_consumed);
                m_consumed = end + 1;
                return line;
            }
            if (!ReadSome(deadline))
                return std::string();
        }
    }

    // Waits at most the bound for the process to end (its output pipes close) and gives its exit
    // status as waitpid reports it; -1 when it did not end in time.
    int WaitForExit(std::chrono::milliseconds bound = kBound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (ReadSome(deadline)) {
        }
        if (!m_outClosed || !m_errClosed)
            return -1;
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_reaped = true;
        return status;
    }

    const std::string& Output() const { return m_outText; }
    const std::string& Errors() const { return m_errText; }

private:
    // Reads what either pipe has, waiting until the deadline; false once both are closed or the
    // deadline passed without anything to read.
    bool ReadSome(std::chrono::steady_clock::time_point deadline)
    {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (m_outClosed && m_errClosed)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (::poll(fds, 2, int(left.count())) <= 0)
            return false;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if ((i == 0 ? m_outClosed : m_errClosed) || fds[i].revents == 0)
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0)
                (i == 0 ? m_outClosed : m_errClosed) = true;
            else
                (i == 0 ? m_outText : m_errText).append(buffer, std::size_t(got));
        }
        return true;
    }

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_out = -1;
    int m_err = -1;
    bool m_outClosed = false;
    bool m_errClosed = false;
    std::string m_outText;
    std::string m_errText;
    std::size_t m_consumed = 0;
};

// The address of the announcement line, host order; 0 when the line is not the announcement.
uint32_t AnnouncedAddress(const std::string& line)
{
    static const std::regex announcement(R"(^ambrel-virtual-camera: .+ \(.+\) listening on (127\.[0-9.]+):7381$)");
    std::smatch match;
    in_addr address{};
    if (!std::regex_match(line, match, announcement) || inet_pton(AF_INET, match[1].str().c_str(), &address) != 1)
        return 0;
    return ntohl(address.s_addr);
}

std::string AddressText(uint32_t address)
{
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &raw, text, sizeof text) ? text : "";
}

constexpr char kCode[] = "demo code";
constexpr u32 kWhiteBalance = 0x1002; // the demo's settable value-list property

TEST(VirtualCameraToolTest, ServesTheDemoCameraUntilSigterm)
{
    ToolProcess tool({"--code", kCode});
    ASSERT_TRUE(tool.Started());
    const uint32_t address = AnnouncedAddress(tool.ReadLine());
    ASSERT_NE(address, 0u) << tool.Output() << tool.Errors();
    {
        HeldPackages images;
        HeldPackages frames;
        Camera host(Transport::DeviceMoniker(Transport::TcpMoniker("demo", "localhost", address, u16(kCameraPort), 5)),
                    FastCameraSettings());
        host.SetAuthenticationCode(kCode);
        ASSERT_EQ(host.Initialize(true), Platform::kIoResult_Success);
        ASSERT_EQ(host.Open(), Platform::kIoResult_Success);
        host.SetImageReceiver(images.Receiver());
        host.SetLiveViewImageReceiver(frames.Receiver());
        host.StartDeviceControl();
        host.StartImageEnumeration();

        // Properties of the many kinds an application can read, the value list among them.
        ASSERT_TRUE(WaitUntil([&] { return host.HasProperty(kWhiteBalance); }));
        EXPECT_GE(host.GetPropertyIds().size(), 20u);
        DeviceControl::PropertyDescriptor whiteBalance;
        ASSERT_TRUE(host.GetPropertyDescriptor(kWhiteBalance, whiteBalance));
        EXPECT_GE(whiteBalance.enumValues.size(), 2u);

        // A capture arrives as a JPEG of a few MB.
        host.StartTransfer();
        ASSERT_TRUE(host.TriggerCapture());
        ASSERT_TRUE(images.WaitFor(1));
        const std::vector<ImageReceivePackage> captured = images.Take();
        const ImageReceivePackage& image = captured[0];
        EXPECT_GE(image.size, 1u << 20);
        EXPECT_LE(image.size, 16u << 20);
        ASSERT_GE(image.size, 4u);
        const uint8_t* bytes = image.buffer.Get();
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF}));
        EXPECT_EQ(std::vector<uint8_t>(bytes + image.size - 2, bytes + image.size), (std::vector<uint8_t>{0xFF, 0xD9}));
        EXPECT_NE(image.fileName.find(".JPG"), std::string::npos) << image.fileName;

        // Live view streams LVIM frames at the camera's own pace once it runs.
        host.StartLiveView();
        ASSERT_TRUE(frames.WaitFor(2));
        for (const ImageReceivePackage& frame : frames.Take()) {
            ASSERT_GE(frame.size, 4u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.buffer.Get()), 4), "LVIM");
        }
        host.StopLiveView();
        host.StopTransfer();
        host.Close();
    }
    tool.Signal(SIGTERM);
    const int status = tool.WaitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << tool.Errors();
    EXPECT_NE(tool.Output().find("ambrel-virtual-camera: stopped\n"), std::string::npos);
    EXPECT_EQ(tool.Output().find(kCode), std::string::npos) << "the code is never printed";
}

TEST(VirtualCameraToolTest, StopsOnSigintAndAfterItsTime)
{
    struct Row {
        std::vector<std::string> arguments;
        int signal; // 0: none, the time runs out
    };
    const std::vector<Row> rows = {
        {{"--code", kCode}, SIGINT},
        {{"--code", kCode, "--seconds", "0.05"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.signal);
        ToolProcess tool(row.arguments);
        ASSERT_TRUE(tool.Started());
        ASSERT_NE(AnnouncedAddress(tool.ReadLine()), 0u) << tool.Errors();
        if (row.signal != 0)
            tool.Signal(row.signal);
        const int status = tool.WaitForExit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << tool.Errors();
        EXPECT_EQ(tool.ReadLine(), "ambrel-virtual-camera: stopped");
    }
}

TEST(VirtualCameraToolTest, RefusesWrongArgumentsBeforeListening)
{
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--code"},
        {"--address", "127.0.0.9"},
        {"--code", kCode, "--address", "192.168.1.20"},
        {"--code", kCode, "--address", "127.0.0"},
        {"--code", kCode, "--seconds", "0"},
        {"--code", kCode, "--seconds", "soon"},
        {"--code", kCode, "--port", "7381"},
    };
    for (const std::vector<std::string>& arguments : rows) {
        SCOPED_TRACE(arguments.empty() ? std::string("(none)") : arguments.back());
        ToolProcess tool(arguments);
        ASSERT_TRUE(tool.Started());
        const int status = tool.WaitForExit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_TRUE(tool.Output().empty()) << tool.Output();
        EXPECT_NE(tool.Errors().find("usage: ambrel-virtual-camera"), std::string::npos) << tool.Errors();
    }
}

// The camera names its capture as it likes; the example writes only into its output folder, under
// the name's last component, with a name of its own for an empty, "." or ".." one.
TEST(VirtualCameraToolTest, TheExampleSavesACaptureUnderTheLastComponentOfItsNameOnly)
{
    struct Row {
        std::string cameraName;
        std::string savedAs;
    };
    const std::vector<Row> rows = {
        {"../escape.JPG", "escape.JPG"},
        {"DCIM/100CAM/IMG_0007.JPG", "IMG_0007.JPG"},
        {"folder\\back.JPG", "back.JPG"},
        {"photos/..", "captured-image"},
        {"", "captured-image"},
    };
    const std::filesystem::path base =
        std::filesystem::path(::testing::TempDir()) / ("ambrel-example-names-" + std::to_string(::getpid()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cameraName);
        std::filesystem::remove_all(base);
        const std::filesystem::path output = base / "out" / "images";
        ToolProcess camera({"--code", kCode, "--capture-name", row.cameraName});
        ASSERT_TRUE(camera.Started());
        const uint32_t address = AnnouncedAddress(camera.ReadLine());
        ASSERT_NE(address, 0u) << camera.Errors();

        ToolProcess example({AddressText(address), kCode, output.string(), "1"}, AMBREL_EXAMPLE_PROGRAM);
        ASSERT_TRUE(example.Started());
        // The example's own waits are bounded; a capture of a few MB on a loaded machine is the slowest.
        const int status = example.WaitForExit(std::chrono::seconds(60));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << example.Errors();

        std::vector<std::string> saved;
        for (const auto& entry : std::filesystem::directory_iterator(output))
            saved.push_back(entry.path().filename().string());
        EXPECT_EQ(saved, std::vector<std::string>{row.savedAs});
        std::vector<std::string> beside;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
            if (entry.path().parent_path() != output)
                beside.push_back(entry.path().lexically_relative(base).string());
        }
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"out", "out/images"})) << "nothing is written outside the folder";

        camera.Signal(SIGTERM);
        EXPECT_NE(camera.WaitForExit(), -1);
    }
    std::filesystem::remove_all(base);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
