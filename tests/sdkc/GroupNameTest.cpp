// The rewriting of the camera's group texts: the same result as the regular-expression search that
// defines it, on a table of short texts, and a group as long as the camera can send one, which the
// regular-expression engine cannot take without running out of stack.
#include "Ambrel/AmbrelCCameras.h"

#include "GroupNameReference.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace C = Ovrel::AmbrelC;
using Ovrel::Vyx::Testing::GroupNameByRegex;

std::string Rewritten(std::string group)
{
    C::replaceGroupName(group);
    return group;
}

TEST(GroupName, RewritesAsTheRegularExpressionSearchDoes)
{
    const char* const texts[] = {
        "",
        "Image",
        "{1}Exposure",
        "{1}Exposure\\{12}Metering Mode",
        "{1}Exposure\\\\{12}Metering Mode", // a second backslash stays outside the matches
        "{1}Exposure{2}Focus",
        "prefix {7}Name suffix.",
        "{}Empty digits",
        "{12}",
        "{12}\\",
        "{x}Letters",
        "{1 }Space",
        "{{1}Nested open",
        "{1}{2}Second only",
        "{1}a-b/c_d 9\t\n",
        "{1}Dots.are.not.names",
        "{123456789012345678901234567890}Long number",
        "{1}Name\\\\",
        "}{1}Close first",
        "{1}Caf\xc3\xa9 bytes",
        "{1}Trailing{",
        "{1}Trailing{2",
        "{1}Trailing{2}",
        "\\{1}Leading backslash",
        "{1}\v\f\r white",
    };
    for (const char* text : texts) {
        EXPECT_EQ(Rewritten(text), GroupNameByRegex(text)) << "group text: \"" << text << "\"";
    }
}

TEST(GroupName, TheExamplesOfTheCamerasGroupTexts)
{
    EXPECT_EQ(Rewritten("{1}Exposure\\{12}Metering Mode"), "Exposure::Metering Mode");
    EXPECT_EQ(Rewritten("Exposure"), "Exposure");
    EXPECT_EQ(Rewritten(""), "");
}

// The camera's group text is up to 65,535 bytes long (a 16-bit size). The search must neither
// recurse per character nor take time beyond linear; a run under the address sanitizer with its
// smaller stack shows the first, the test's time-out the second.
TEST(GroupName, AGroupOfTheLargestSizeTheCameraCanSend)
{
    const std::size_t kLargest = 65535;
    std::string one = "{1}" + std::string(kLargest - 3, 'a');
    ASSERT_EQ(one.size(), kLargest);
    EXPECT_EQ(Rewritten(one), std::string(kLargest - 3, 'a'));

    // Many short groups, and many openings that never complete.
    std::string many;
    while (many.size() + 6 <= kLargest)
        many += "{9}ab\\";
    const std::string rewritten = Rewritten(many);
    EXPECT_EQ(rewritten.size(), (many.size() / 6) * 4 - 2);
    EXPECT_EQ(rewritten.substr(0, 6), "ab::ab");

    const std::string unfinished(kLargest, '{');
    EXPECT_EQ(Rewritten(unfinished), unfinished);
    std::string digits = "{" + std::string(kLargest - 1, '7');
    EXPECT_EQ(Rewritten(digits), digits);
}

} // namespace
