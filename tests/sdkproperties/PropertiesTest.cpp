// The adapter's properties against a whole virtual camera: which user levels are listed, read,
// written and reported with the hidden mode off and on, the pseudo-property that switches it, the
// specification of each kind of property, and writes the camera accepts or its agent refuses.
#include "PropertiesTestSupport.h"

#include <algorithm>

namespace SdkPropertiesTest {
namespace {

using Ovrel::Ambrel::PropertySpecification;
using Ovrel::Ambrel::PropertyValue;
using Ovrel::Ambrel::PropertyValueType;
using Ovrel::Vyx::Testing::Ch2Property;
using Ovrel::Vyx::Testing::Ch2Value;
using Ovrel::Vyx::Testing::MakeProperty;
using Ovrel::Vyx::Testing::MakeScenarioProperties;

// Properties are read, written and listed through the adapter, and the results are compared with
// what the virtual camera holds, receives and reports. The first tests use a camera with one
// property per user level and switch the hidden mode by writing the pseudo-property; the later
// ones look at error codes, specifications and writes. A failing call leaves a code and a text
// that TakeLastError fetches, so it has to be asked before the next adapter call. Events are
// awaited before values are read, because changes arrive from the camera asynchronously.
constexpr unsigned kPseudo = VyxLibTransport::kSdkCameraPropertyZuZadadir;
// A level-0 property whose event, sent last, shows that everything before it was handled.
constexpr unsigned kSentinel = 0x3100;

// One row drives the camera's table, the expected events and the expected result codes, so a new
// level is added in a single place, apart from the request counts at the end of the table test.
struct LevelRow {
    unsigned level;
    bool ordinary; // listed, read, written and reported also with the hidden mode off
};
// Levels 11 and 20 stand on the two sides of the visibility limit. Three rows are ordinary and
// five exist in all; the number of set requests awaited below has to follow when a row is added.
const LevelRow kLevels[] = {{0, true}, {10, true}, {11, true}, {20, false}, {30, false}};

// Level 20 becomes 0x3014. User levels are stored in eight bits, so the ids end at 0x30FF at most
// and cannot meet the sentinel at 0x3100.
unsigned IdOfLevel(unsigned level)
{
    return 0x3000 + level;
}

// One writable UInt32 property per user level of the table, the sentinel, and a camera property
// that carries the pseudo-property's id.
WholeCameraOptions LevelCamera()
{
    WholeCameraOptions options;
    for (const LevelRow& row : kLevels) {
        // The start value is the level plus one, so level 20 starts at 21. The test later sets 100
        // plus the level, here 120, which makes it a real change for every row.
        Ch2Property property = MakeProperty(IdOfLevel(row.level), Ch2Value::U32(row.level + 1),
                                            "Level " + std::to_string(row.level));
        property.userLevel = static_cast<uint8_t>(row.level);
        options.channel2.properties.push_back(property);
    }
    options.channel2.properties.push_back(MakeProperty(kSentinel, Ch2Value::U32(0), "Sentinel"));
    // The 77 would give it away if a read of the pseudo id went to the camera, since the adapter's
    // own answer is 0.
    options.channel2.properties.push_back(MakeProperty(kPseudo, Ch2Value::U32(77), "Shadowed"));
    return options;
}

bool Contains(const std::vector<unsigned>& ids, unsigned id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The parameter is the hidden mode, so the same checks run once with it off and once with it on.
class HiddenModeTable : public PropertiesTest, public ::testing::WithParamInterface<bool> {};

// Events, the id list, reads and writes are checked against the same rule: a property is visible
// if its row is ordinary or the hidden mode is on. An invisible one fails with PropertyNotFound,
// as if it did not exist.
TEST_P(HiddenModeTable, UserLevelsAreListedReadWrittenAndReportedAsTheModeAllows)
{
    const bool hidden = GetParam();
    const int camId = OpenCamera(LevelCamera());
    // With the mode off nothing is written, so that run also shows that a newly opened camera
    // starts with it off.
    if (hidden) {
        ASSERT_EQ(Adapter().SetProperty(camId, kPseudo, PropertyValue(1u)), ErrorCode::Success);
    }

    // Camera-side changes of every level, then the sentinel: only visible ones become events, in order.
    for (const LevelRow& row : kLevels)
        ASSERT_EQ(mCamera->Channel2().ChangeState(IdOfLevel(row.level), Ch2Value::U32(100 + row.level)),
                  Ovrel::Vyx::Testing::LinkResult::Ok);
    // The sentinel is visible in both modes. Its event therefore ends the wait even if the changes
    // just before it, those of levels 20 and 30, post nothing.
    ASSERT_EQ(mCamera->Channel2().ChangeState(kSentinel, Ch2Value::U32(1)), Ovrel::Vyx::Testing::LinkResult::Ok);
    // With the mode off this becomes 12288, 12298, 12299 and then 12544 for the sentinel; with it
    // on, 12308 and 12318 come before the sentinel.
    std::vector<std::string> expectedEvents;
    for (const LevelRow& row : kLevels) {
        if (row.ordinary || hidden)
            expectedEvents.push_back("PropertyValueChange " + std::to_string(IdOfLevel(row.level)));
    }
    expectedEvents.push_back("PropertyValueChange " + std::to_string(kSentinel));
    // This is also the point from which the new values are known to have arrived; the reads in the
    // loop below rely on it.
    EXPECT_EQ(PropertyEventsUpTo(kSentinel), expectedEvents);

    // The list starts with an id that no property has, so an implementation that only appends
    // would be noticed.
    std::vector<unsigned> ids{12345};
    ASSERT_EQ(Adapter().GetPropertyIds(camId, ids), ErrorCode::Success);
    EXPECT_FALSE(Contains(ids, 12345u)) << "the list is emptied first";
    EXPECT_FALSE(Contains(ids, kPseudo)) << "a camera property under the pseudo id can never be reached";
    for (const LevelRow& row : kLevels) {
        SCOPED_TRACE("user level " + std::to_string(row.level));
        const unsigned id = IdOfLevel(row.level);
        const bool visible = row.ordinary || hidden;
        EXPECT_EQ(Contains(ids, id), visible);
        PropertyValue value;
        EXPECT_EQ(Adapter().GetProperty(camId, id, value), visible ? ErrorCode::Success : ErrorCode::PropertyNotFound);
        if (visible) {
            // Level 10 reads 110, the value changed on the camera, and no longer its start value
            // of 11.
            EXPECT_EQ(value.IntegerAsU32(), 100 + row.level);
        } else {
            // The texts for a failed read and a failed write differ slightly, so a message taken
            // from the wrong call would not match.
            EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::PropertyNotFound, "Could not find property with provided id"}));
        }
        EXPECT_EQ(Adapter().SetProperty(camId, id, PropertyValue(7u)),
                  visible ? ErrorCode::Success : ErrorCode::PropertyNotFound);
        if (!visible) {
            EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::PropertyNotFound, "Could not find the provided property Id"}));
        }
    }
    // The visible ones went to the camera.
    EXPECT_TRUE(mCamera->Channel2().WaitForRequests(Ovrel::Vyx::Testing::kTypeSetPropValue, hidden ? 5u : 3u,
                                                    kBoundMs));
}

// The generator names the runs Off and On in place of the default index.
INSTANTIATE_TEST_SUITE_P(Mode, HiddenModeTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// Reading the pseudo-property tells nothing about the mode, since it gives 0 even while the mode
// is on. The test therefore probes the mode through a property of level 20, which can be read only
// when it is on.
TEST_F(PropertiesTest, ThePseudoPropertyReadsZeroAndOnlyUnsignedValuesSwitchTheMode)
{
    const int camId = OpenCamera(LevelCamera());
    const unsigned serviceId = IdOfLevel(20);
    // With the mode off this read fails and sets the last error itself, so the error of a write
    // has to be taken before the probe runs.
    auto modeIsOn = [&] {
        PropertyValue value;
        return Adapter().GetProperty(camId, serviceId, value) == ErrorCode::Success;
    };

    // The rows run in order on one camera, and onAfter depends on the rows before; moving a row
    // changes what the later ones have to expect.
    struct Write {
        const char* what;
        PropertyValue value;
        ErrorCode code;
        bool onAfter;
    };
    PropertyValue text("1");
    // The refused integers stand where obeying them would show: Int32 0 comes while the mode is on
    // and Int32 1 while it is off. Any positive unsigned value switches on, as 5 does, but
    // 0x8000000000000000 is -9223372036854775808 when read as signed and so switches off.
    const Write writes[] = {
        {"UInt32 1", PropertyValue(1u), ErrorCode::Success, true},
        {"Int32 0 is refused", PropertyValue(0), ErrorCode::PropertyNotFound, true},
        {"UInt32 0", PropertyValue(0u), ErrorCode::Success, false},
        {"Int32 1 is refused", PropertyValue(1), ErrorCode::PropertyNotFound, false},
        {"a text is refused", text, ErrorCode::PropertyNotFound, false},
        {"UInt64 5", PropertyValue(5ul), ErrorCode::Success, true},
        {"UInt64 with the top bit reads as negative", PropertyValue(0x8000000000000000ul), ErrorCode::Success, false},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.what);
        EXPECT_EQ(Adapter().SetProperty(camId, kPseudo, write.value), write.code);
        if (write.code != ErrorCode::Success) {
            // A refused write sets the code but leaves the text empty, unlike a write to an
            // ordinary property that cannot be found.
            EXPECT_EQ(TakeLastError(), (LastError{write.code, ""}));
        }
        EXPECT_EQ(modeIsOn(), write.onAfter);

        // The value and display text are filled beforehand, so the checks below show that the read
        // replaces both and does not merely leave a zero in place.
        PropertyValue read(99u);
        read.mDisplayText = "stale";
        ASSERT_EQ(Adapter().GetProperty(camId, kPseudo, read), ErrorCode::Success);
        EXPECT_EQ(read.mType, PropertyValueType::UInt32);
        EXPECT_EQ(read.IntegerAsU64(), 0u);
        EXPECT_EQ(read.mDisplayText, "");
    }

    PropertyValue value;
    EXPECT_EQ(Adapter().GetSdkCameraProperty(camId, 0x1001, value), ErrorCode::PropertyNotFound);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::PropertyNotFound, "Property Id not found"}));
    EXPECT_EQ(Adapter().SetSdkCameraProperty(camId, 0x1001, PropertyValue(1u)), ErrorCode::PropertyNotFound);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::PropertyNotFound, ""}));
    // The next id belongs to no open camera. The pseudo-property is kept per camera, so it needs
    // an open one although the camera itself never sees the write.
    EXPECT_EQ(Adapter().SetSdkCameraProperty(camId + 1, kPseudo, PropertyValue(1u)), ErrorCode::CameraNotOpen);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::CameraNotOpen, "The camera is not open"}));
    EXPECT_EQ(Adapter().SetProperty(camId + 1, kPseudo, PropertyValue(1u)), ErrorCode::CameraNotOpen);
}

// A read tells the two cases apart by code, PropertyNotFoundOnCamera for an absent id and
// PropertyNotFound for a hidden one, while the text is the same. A write reports an absent id with
// PropertyNotFound, so a caller cannot use it to tell them apart.
TEST_F(PropertiesTest, AnAbsentPropertyAndAHiddenOneFailWithTheirOwnCodes)
{
    const int camId = OpenCamera();
    PropertyValue value;
    EXPECT_EQ(Adapter().GetProperty(camId, 0xBAD, value), ErrorCode::PropertyNotFoundOnCamera);
    EXPECT_EQ(TakeLastError(),
              (LastError{ErrorCode::PropertyNotFoundOnCamera, "Could not find property with provided id"}));
    // 0x1006 is of user level 20.
    PropertySpecification spec;
    // This is the overload that fills a specification; it follows the same visibility rule as the
    // one that reads a value.
    EXPECT_EQ(Adapter().GetProperty(camId, 0x1006, spec), ErrorCode::PropertyNotFound);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::PropertyNotFound, "Could not find property with provided id"}));
    EXPECT_EQ(Adapter().SetProperty(camId, 0xBAD, PropertyValue(1u)), ErrorCode::PropertyNotFound);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::PropertyNotFound, "Could not find the provided property Id"}));

    std::vector<unsigned> ids;
    EXPECT_EQ(Adapter().GetPropertyIds(camId + 1, ids), ErrorCode::CameraNotOpen);
    EXPECT_EQ(Adapter().GetProperty(camId + 1, 0x1001, value), ErrorCode::CameraNotOpen);
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::CameraNotOpen, "The camera is not open"}));
}

// What a specification read makes of each kind of descriptor and state.
TEST_F(PropertiesTest, TheSpecificationOfEachKindOfProperty)
{
    WholeCameraOptions options;
    options.channel2.properties = MakeScenarioProperties();
    // The length is given because a plain literal would end at its first zero character: six
    // letters and two zeros make 8. The specification has to come back without the padding, as the
    // last row below expects.
    Ch2Property padded = MakeProperty(0x3200, Ch2Value::U32(1), std::string("Padded\0\0", 8));
    padded.group = std::string("Group\0", 6);
    padded.unit = std::string("mm\0\0\0", 5);
    padded.description = std::string("Text\0", 5);
    options.channel2.properties.push_back(padded);
    const int camId = OpenCamera(options);

    // The five flags are filled by position in the rows, so their order here has to stay as it is.
    struct Row {
        unsigned id;
        bool readOnly, enabled, selectOnly, hex, refresh;
        int userLevel;
        const char *name, *group, *unit, *description;
    };
    // The flags are spread so that each is set away from its usual value in some row: select-only
    // in 0x1002, read-only in 0x1004, disabled in 0x1007, hexadecimal and refresh in 0x1008. No
    // level is above 11, so the hidden mode can stay off.
    const Row rows[] = {
        {0x1001, false, true, false, false, false, 5, "Exposure index", "Exposure", "ISO", "Sensitivity of the sensor"},
        {0x1002, false, true, true, false, false, 10, "White balance", "Colour", "", ""},
        {0x1004, true, true, false, false, false, 11, "Battery level", "Power", "%", ""},
        {0x1007, false, false, false, false, false, 5, "Flash", "", "", ""},
        {0x1008, false, true, false, true, true, 5, "Register", "", "", "A raw register"},
        {0x3200, false, true, false, false, false, 5, "Padded", "Group", "mm", "Text"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new specification for each row keeps fields of the previous property from hiding one
        // that was not filled.
        PropertySpecification spec;
        ASSERT_EQ(Adapter().GetProperty(camId, row.id, spec), ErrorCode::Success) << Ovrel::AmbrelC::GetErrorMessage();
        EXPECT_EQ(spec.mId, row.id);
        EXPECT_EQ(spec.mReadOnly, row.readOnly);
        EXPECT_EQ(spec.mEnabled, row.enabled);
        EXPECT_EQ(spec.mSelectOnly, row.selectOnly);
        EXPECT_EQ(spec.mDisplayAsHex, row.hex);
        EXPECT_EQ(spec.mRefreshRequired, row.refresh);
        EXPECT_EQ(spec.mUserLevel, row.userLevel);
        EXPECT_EQ(spec.mName, row.name);
        EXPECT_EQ(spec.mGroup, row.group);
        EXPECT_EQ(spec.mUnit, row.unit);
        EXPECT_EQ(spec.mDescription, row.description);
    }

    // Current and default values and the range.
    PropertySpecification iso;
    iso.mValueList.push_back(PropertyValue("kept"));
    ASSERT_EQ(Adapter().GetProperty(camId, 0x1001, iso), ErrorCode::Success);
    // The current value 200 and the default 100 differ, so an exchange of the two would show.
    EXPECT_EQ(iso.mValue.IntegerAsU32(), 200u);
    EXPECT_EQ(iso.mValue.mDisplayText, "ISO 200");
    EXPECT_EQ(iso.mDefaultValue.IntegerAsU32(), 100u);
    EXPECT_TRUE(iso.mRange.mValid);
    EXPECT_EQ(iso.mRange.mMin.IntegerAsU32(), 100u);
    EXPECT_EQ(iso.mRange.mMax.IntegerAsU32(), 6400u);
    ASSERT_EQ(iso.mValueList.size(), 1u) << "a descriptor without a value list leaves the caller's list";
    EXPECT_EQ(iso.mValueList[0].mText, "kept");

    // The value list replaces the caller's, in the camera's order, with the camera's texts.
    PropertySpecification wb;
    wb.mValueList.push_back(PropertyValue("replaced"));
    ASSERT_EQ(Adapter().GetProperty(camId, 0x1002, wb), ErrorCode::Success);
    EXPECT_FALSE(wb.mRange.mValid);
    ASSERT_EQ(wb.mValueList.size(), 4u);
    const char* const texts[] = {"Auto", "Daylight", "Cloudy", "Tungsten"};
    for (unsigned i = 0; i < 4; ++i) {
        // The camera's values count from 1, so index 0 is 1 with the text Auto and index 3 is 4
        // with Tungsten.
        EXPECT_EQ(wb.mValueList[i].IntegerAsU32(), i + 1);
        EXPECT_EQ(wb.mValueList[i].mDisplayText, texts[i]);
    }
    EXPECT_EQ(wb.mValue.IntegerAsU32(), 2u);
    EXPECT_EQ(wb.mDefaultValue.IntegerAsU32(), 1u);

    PropertySpecification reg;
    ASSERT_EQ(Adapter().GetProperty(camId, 0x1008, reg), ErrorCode::Success);
    EXPECT_EQ(reg.mDisplayIndex, 3u);
    // The top bit is set in this value, so it shows that the number passes through all 32 bits
    // unsigned.
    EXPECT_EQ(reg.mValue.IntegerAsU32(), 0xDEADBEEFu);
}

// Success from SetProperty means that the write was accepted, not that the value has changed; the
// change is reported later by an event. The three refused writes fail in the call itself, at
// different stages and with different codes.
TEST_F(PropertiesTest, AnAcceptedWriteIsAnsweredByAValueChangeAndARefusedOneFailsAtOnce)
{
    WholeCameraOptions options;
    options.channel2.properties = MakeScenarioProperties();
    Ch2Property locked = MakeProperty(0x3300, Ch2Value::U32(1), "Locked");
    // The read-only bit is added to the flags that MakeProperty set, so the other state of the
    // property stays as it was.
    locked.stateFlags |= Ovrel::Vyx::Testing::kCh2StateReadOnly;
    options.channel2.properties.push_back(locked);
    const int camId = OpenCamera(options);

    ASSERT_EQ(Adapter().SetProperty(camId, 0x1003, PropertyValue(5)), ErrorCode::Success);
    // The read below has to wait for this event, as the adapter could still hold the old value
    // before it.
    EXPECT_EQ(DescribeWithId(NextEvent([](const NotificationEventPtr& e) { return e->IsPropertyEvent(); })),
              "PropertyValueChange " + std::to_string(0x1003));
    PropertyValue value;
    ASSERT_EQ(Adapter().GetProperty(camId, 0x1003, value), ErrorCode::Success);
    EXPECT_EQ(value.IntegerAsI32(), 5);
    // The camera's own table is checked too, so a value that changed only on the adapter's side
    // would not pass.
    EXPECT_EQ(mCamera->Channel2().FindProperty(0x1003)->value, Ch2Value::I32(5));

    // Read-only: the agent queues nothing.
    EXPECT_EQ(Adapter().SetProperty(camId, 0x3300, PropertyValue(2u)), ErrorCode::PropertySetFailed);
    // One text covers several reasons, so the caller learns that the write was refused but not
    // why.
    EXPECT_EQ(TakeLastError(),
              (LastError{ErrorCode::PropertySetFailed,
                         "Property was not set because it might not exist, is read only, disabled, etc."}));
    // A value without a protocol form: the converter's code under the adapter's text.
    EXPECT_EQ(Adapter().SetProperty(camId, 0x1003, PropertyValue(1ul)), ErrorCode::PropertyConversionFailed);
    EXPECT_EQ(TakeLastError(),
              (LastError{ErrorCode::PropertyConversionFailed,
                         "Failed to convert the new property value into internal representation"}));
    // A value of another type reaches the agent, which refuses it by throwing.
    EXPECT_EQ(Adapter().SetProperty(camId, 0x1003, PropertyValue("text")), ErrorCode::InternalError);
    // The exception does not leave the adapter; the caller sees it as InternalError with a general
    // text.
    EXPECT_EQ(TakeLastError(), (LastError{ErrorCode::InternalError, "Error while setting property"}));
    // Of the four writes in this test only the first reached the camera; the refused ones must not
    // send a request.
    EXPECT_EQ(mCamera->Channel2().CountRequests(Ovrel::Vyx::Testing::kTypeSetPropValue), 1u);
}

} // namespace
} // namespace SdkPropertiesTest
