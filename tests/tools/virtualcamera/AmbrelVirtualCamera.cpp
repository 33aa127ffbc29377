// ambrel-virtual-camera: the test suite's virtual camera as a process of its own, so that a separate
// application (the example) can open it over TCP on a loopback address.
//
//     ambrel-virtual-camera --code TEXT [--address 127.0.0.N] [--seconds N] [--capture-name TEXT]
//
// Without --address it takes a free 127.0.0.N as the tests do. Once it listens it prints one line,
// "ambrel-virtual-camera: <name> (<serial>) listening on <address>:7381", and serves until SIGINT or
// SIGTERM, or until --seconds have passed; then it prints "ambrel-virtual-camera: stopped" and
// exits 0. Wrong arguments exit 2, a camera that cannot listen 1. The code is never printed.
// --capture-name gives every capture that file name as the camera sends it (for the tests of how an
// application treats a camera's names).
#include "DemoScenario.h"

#include <arpa/inet.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace Ovrel::Vyx::Testing;

constexpr int kUsageError = 2;
constexpr double kMaxSeconds = 1e6;

struct Arguments {
    std::string code;
    bool haveCode = false;
    uint32_t address = 0; // host order; 0: a free loopback address
    std::optional<double> seconds;
    std::optional<std::string> captureName;
};

int Usage(const char* problem)
{
    std::fprintf(stderr,
                 "ambrel-virtual-camera: %s\n"
                 "usage: ambrel-virtual-camera --code TEXT [--address 127.0.0.N] [--seconds N]"
                 " [--capture-name TEXT]\n",
                 problem);
    return kUsageError;
}

// Only loopback addresses: the camera accepts whoever connects, so it is never offered to a network.
bool ParseAddress(const char* text, uint32_t& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return (address >> 24) == 127;
}

bool ParseSeconds(const char* text, double& seconds)
{
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(seconds) && seconds > 0 &&
           seconds <= kMaxSeconds;
}

// 0 when the arguments are complete, else the exit code of the refusal (already reported).
int Parse(int argc, char** argv, Arguments& arguments)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option != "--code" && option != "--address" && option != "--seconds" && option != "--capture-name")
            return Usage(("unknown argument " + option).c_str());
        if (i + 1 >= argc)
            return Usage((option + " needs a value").c_str());
        const char* value = argv[++i];
        if (option == "--code") {
            arguments.code = value;
            arguments.haveCode = true;
        } else if (option == "--capture-name") {
            arguments.captureName = std::string(value);
        } else if (option == "--address") {
            if (!ParseAddress(value, arguments.address))
                return Usage("--address must be a dotted IPv4 loopback address (127.x.x.x)");
        } else {
            double seconds = 0;
            if (!ParseSeconds(value, seconds))
                return Usage("--seconds must be a number above 0");
            arguments.seconds = seconds;
        }
    }
    if (!arguments.haveCode)
        return Usage("--code is required");
    return 0;
}

std::string AddressText(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Waits for SIGINT or SIGTERM, or until the time has passed. The signals are blocked in every thread,
// so that they stay pending for this wait instead of ending the process.
void WaitForStop(const sigset_t& stopSignals, const std::optional<double>& seconds)
{
    if (!seconds) {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const double whole = std::floor(*seconds);
    deadline.tv_sec += time_t(whole);
    deadline.tv_nsec += long((*seconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            return;
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (sigtimedwait(&stopSignals, nullptr, &left) >= 0)
            return;
        // EAGAIN: the time is up (checked above); EINTR: another signal; either way look again.
    }
}

} // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    if (const int refused = Parse(argc, argv, arguments))
        return refused;

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A host that goes away while the camera writes must not end the camera.
    signal(SIGPIPE, SIG_IGN);

    try {
        WholeCamera camera(DemoCameraOptions(arguments.code, arguments.address, arguments.captureName));
        camera.Channel5().StartStreaming();
        const Scenario& scenario = camera.Camera().GetScenario();
        std::printf("ambrel-virtual-camera: %s (%s) listening on %s:%u\n", scenario.name.c_str(),
                    scenario.serialNumber.c_str(), AddressText(camera.ListenAddress()).c_str(), unsigned(kCameraPort));
        std::fflush(stdout);
        WaitForStop(stopSignals, arguments.seconds);
        camera.Channel5().StopStreaming();
    } catch (const VirtualCameraError& error) {
        std::fprintf(stderr, "ambrel-virtual-camera: %s\n", error.text.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ambrel-virtual-camera: %s\n", error.what());
        return 1;
    }
    std::printf("ambrel-virtual-camera: stopped\n");
    std::fflush(stdout);
    return 0;
}
