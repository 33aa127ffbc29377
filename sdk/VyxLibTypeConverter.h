// Conversion between the protocol's typed values and property records and the public values,
// ranges and small records. Static functions without state: any thread may call them.
#pragma once

#include "Ambrel/AmbrelError.h"
#include "Ambrel/PropertyValue.h"
#include "Ambrel/ValueRecords.h"

#include "VyxDeviceControlProtocol.h"
#include "VyxValue.h"

#include <string>

class VyxLibTypeConverter {
public:
    VyxLibTypeConverter() = delete;

    // Makes the protocol value for a property of protocol type target. Failures are recorded
    // under "ToVyxValue": -25 for a text above 255 bytes, -6 for a floating area, colour or range
    // the target cannot hold (out then has type target), -21 for a tag without a protocol form.
    static Ovrel::Ambrel::ErrorCode ToVyxValue(const Ovrel::Ambrel::PropertyValue& value, Ovrel::Vyx::VyxValue& out,
                                               Ovrel::Vyx::EnumValueType target);
    // Sets out's tag and the member that holds the value; the other members stay. A type without a
    // public form gives tag None and -21, recorded under "FromVyxValue".
    static Ovrel::Ambrel::ErrorCode FromVyxValue(const Ovrel::Vyx::VyxValue& value, Ovrel::Ambrel::PropertyValue& out);
    // The value and its display text: the camera's own, or one made for points, areas,
    // rectangles, colours and ranges. With skipUntyped a value of type 0 leaves out unchanged.
    static Ovrel::Ambrel::ErrorCode FromVyxPropertyValue(const Ovrel::Vyx::DeviceControl::PropertyValue& record,
                                                         Ovrel::Ambrel::PropertyValue& out, bool skipUntyped);
    // Not valid (code 0) when either limit is untyped; else both limits converted.
    static Ovrel::Ambrel::ErrorCode FromVyxRange(const Ovrel::Vyx::DeviceControl::PropertyValue& min,
                                                 const Ovrel::Vyx::DeviceControl::PropertyValue& max,
                                                 Ovrel::Ambrel::PropertyRange& out);

    // 0 gives 5; 10, 11 and 20 stay; any other level is traced and gives 0.
    static int ToUserLevel(Ovrel::Vyx::DeviceControlProtocol::EnumPropertyUserLevel level);
    // The text without its trailing NULs.
    static std::string WithoutZeroPostfix(std::string text);

    static Ovrel::Vyx::VyxRect<int> ToVyxRect(const Ovrel::Ambrel::ValueRect& rect);
    static Ovrel::Vyx::VyxPoint<int> ToVyxPoint(const Ovrel::Ambrel::ValuePoint& point);
    static Ovrel::Ambrel::ValueRect ToValueRect(const Ovrel::Vyx::VyxRect<int>& rect);
    static Ovrel::Ambrel::ValueRect ToValueRect(const Ovrel::Vyx::VyxRect<unsigned>& rect);

    // The record of a value of the matching protocol type; any other type is traced (level 1)
    // and gives all zero.
    static Ovrel::Ambrel::ValueRect ToValueRect(const Ovrel::Vyx::VyxValue& value);           // 38
    static Ovrel::Ambrel::ValuePoint ToValuePoint(const Ovrel::Vyx::VyxValue& value);         // 30
    static Ovrel::Ambrel::ValueArea ToValueArea(const Ovrel::Vyx::VyxValue& value);           // 34
    static Ovrel::Ambrel::ValueAreaFloat ToValueAreaFloat(const Ovrel::Vyx::VyxValue& value); // 36
    static Ovrel::Ambrel::ValueRange ToValueRange(const Ovrel::Vyx::VyxValue& value);         // 70, 71
    static Ovrel::Ambrel::ValueRangeFloat ToValueRangeFloat(const Ovrel::Vyx::VyxValue& value); // 72, 73
    // 53 (alpha 1.0); 54 is traced (level 4) and read as well.
    static Ovrel::Ambrel::ValueColorFloat ToValueColorFloat(const Ovrel::Vyx::VyxValue& value);
    static Ovrel::Ambrel::ValueColorFloat ToValueColorFloat(const Ovrel::Vyx::VyxColorRGB<float>& color);
};
