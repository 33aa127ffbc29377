// Fuzz target of the rewriting of a property's group text, which comes from the camera (up to
// 65,535 bytes).
//
// Input: the group text, byte for byte.
//
// Checked besides memory safety and the stack: the result is never longer than the text; a text
// without a "{" is left as it is; up to 512 bytes the result equals that of the regular-expression
// search that defines the rewriting (longer texts would overflow that engine's stack).

#include "FuzzSupport.h"

#include "Ambrel/AmbrelCCameras.h"

#include "GroupNameReference.h"

#include <string>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {
namespace {

void Run(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string group = text;
    AmbrelC::replaceGroupName(group);
    if (group.size() > text.size())
        Fail("a text of %zu bytes grew to %zu", text.size(), group.size());
    if (text.find('{') == std::string::npos && group != text)
        Fail("a text without an opening brace was changed");
    if (size <= 512 && group != Testing::GroupNameByRegex(text))
        Fail("the rewriting differs from the regular-expression search");
}

} // namespace
} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ovrel::Vyx::Fuzz::TrapInternalErrors();
    Ovrel::Vyx::Fuzz::Run(data, size);
    return 0;
}
