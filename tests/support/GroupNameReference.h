// The definition of the rewriting of a property's group text, as a regular-expression search, for
// comparing the library's scanner with it on short texts (the engine recurses per character).
#pragma once

#include <regex>
#include <string>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// The captures of all successive matches joined with "::"; a text without a match stays as it is.
inline std::string GroupNameByRegex(const std::string& group)
{
    static const std::regex expression("\\{\\d+\\}([\\w\\s\\-/]+)\\\\?", std::regex::ECMAScript);
    std::string joined;
    bool matched = false;
    for (auto it = std::sregex_iterator(group.begin(), group.end(), expression); it != std::sregex_iterator(); ++it) {
        if (matched)
            joined += "::";
        joined += (*it)[1].str();
        matched = true;
    }
    return matched ? joined : group;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
