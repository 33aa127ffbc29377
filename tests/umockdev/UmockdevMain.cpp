// The test program's entry: it runs itself again under umockdev's preload, which must be in place
// from the start for the emulated sysfs, device nodes and uevents to reach libusb in this process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

constexpr const char* kReexecMarker = "OVREL_UMOCKDEV_REEXEC";
constexpr const char* kPreload = "libumockdev-preload.so.0";

void AppendOption(const char* variable, const char* option)
{
    const char* current = std::getenv(variable);
    std::string value = current != nullptr && *current != '\0' ? std::string(current) + ":" + option : option;
    setenv(variable, value.c_str(), 1);
}

} // namespace

int main(int argc, char** argv)
{
#ifdef OVREL_HAVE_UMOCKDEV
    if (std::getenv(kReexecMarker) == nullptr) {
        setenv(kReexecMarker, "1", 1);
        // The real libusb is the one under test.
        unsetenv("OVREL_LIBUSB_FILE");
        const char* current = std::getenv("LD_PRELOAD");
        std::string preload = current != nullptr && *current != '\0' ? std::string(current) + ":" + kPreload : kPreload;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        // A sanitizer runtime is no longer first among the libraries once the preload is: only the
        // address sanitizer checks that, and it works all the same.
        AppendOption("ASAN_OPTIONS", "verify_asan_link_order=0");
#ifdef OVREL_UMOCKDEV_TSAN_SUPPRESSIONS
        AppendOption("TSAN_OPTIONS", "suppressions=" OVREL_UMOCKDEV_TSAN_SUPPRESSIONS);
#endif
        execv("/proc/self/exe", argv);
        // Without the exec the tests skip: the preload is not in this process.
    }
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
