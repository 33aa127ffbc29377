// Shared pieces of the live view tests: LVIM bytes put into pool buffers as the data channel delivers
// them, and the check of a thrown ModuleError.
#pragma once

#include "VirtualCameraLiveView.h"

#include "BufferPool.h"
#include "VyxAgent.h"
#include "VyxDataTransfer.h"

#include "OvrelUniversalError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Packages files the way the live-view agent hands them up: in a pool buffer, from offset 0.
class LvimPackager {
public:
    ImageReceivePackage Package(const std::vector<uint8_t>& bytes, u32 dataId = 7)
    {
        ImageReceivePackage package;
        package.dataId = dataId;
        package.fileName = "frame.lvim";
        package.buffer = m_pool.GetBuffer(u32(bytes.size()), {});
        if (!bytes.empty())
            std::memcpy(package.buffer.Get(), bytes.data(), bytes.size());
        package.size = u32(bytes.size());
        return package;
    }
    ImageReceivePackage Package(const LvimFile& file) { return Package(EncodeLvim(file)); }

private:
    Allocator m_allocator;
    BufferPool m_pool{&m_allocator, 4, 0};
};

// The ModuleError that call throws, with its id and extra text; a failure when it throws none.
inline ::testing::AssertionResult ThrowsModuleError(const std::function<void()>& call, Universal::ModuleErrorId id,
                                                    const std::wstring& extraText)
{
    try {
        call();
    } catch (const Universal::ModuleError& error) {
        const Universal::STR_NoThrow<wchar_t> extra = error.GetExtraText();
        const std::wstring text = extra.IsNull() ? std::wstring() : std::wstring(extra.CStr());
        if (error.GetModuleErrorId() == id && text == extraText)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw 0x" << std::hex << error.GetModuleErrorId();
    }
    return ::testing::AssertionFailure() << "threw nothing";
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
