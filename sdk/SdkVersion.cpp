// The SDK's version and the texts that identify its build. Kept apart because the build date
// changes this one unit on every build.
#include "Ambrel/SdkLifecycle.h"

#include "AmbrelCGuard.h"

#include <cstddef>

#ifndef AMBREL_BUILD_HASH
#define AMBREL_BUILD_HASH "00000000"
#endif

using Ovrel::Ambrel::ErrorCode;

namespace Ovrel {
namespace AmbrelC {

Ambrel::Version GetSdkVersion()
{
    return GuardedCall(
        "GetSdkVersion", [] { return Ambrel::Version{3, 1, 8}; }, [](ErrorCode) { return Ambrel::Version{3, 1, 8}; });
}

namespace {

const char kBuildDate[] = __DATE__ " " __TIME__;
const char kBuildHash[] = AMBREL_BUILD_HASH;
#if defined(__clang__)
const char kBuildCompiler[] = "clang " __clang_version__;
#else
const char kBuildCompiler[] = "gcc " __VERSION__;
#endif

template <std::size_t N>
const char* ConstantText(const char* func, const char (&text)[N])
{
    return GuardedCall(
        func, [&] { return static_cast<const char*>(text); }, [&](ErrorCode) { return static_cast<const char*>(text); });
}

} // namespace

const char* GetSdkBuildDate()
{
    return ConstantText("GetSdkBuildDate", kBuildDate);
}

const char* GetSdkBuildHash()
{
    return ConstantText("GetSdkBuildHash", kBuildHash);
}

const char* GetSdkBuildCompiler()
{
    return ConstantText("GetSdkBuildCompiler", kBuildCompiler);
}

} // namespace AmbrelC
} // namespace Ovrel
