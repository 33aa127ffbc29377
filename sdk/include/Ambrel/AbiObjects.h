// The objects through which texts and lists cross the C-level interface (the object factory,
// strings, vectors) and the plain C-level records that hold them. Records and vectors are not
// synchronised: each is used by one thread at a time.
#pragma once

#include "Ambrel/ErrorCode.h"
#include "Ambrel/Export.h"
#include "Ambrel/PropertyValue.h"
#include "Ambrel/TetherConnection.h"
#include "Ambrel/ValueRecords.h"

#include <cstdint>

namespace Ovrel {
namespace AmbrelC {

using ErrorCode = Ambrel::ErrorCode;

class ObjectFactory;

// A text owned by the factory that made it; handed back with Delete. A string that a C-level call
// puts into a record for the caller (camera names, property texts) is the caller's to hand back once
// read: a record only points at its strings, and only the library's Vector (DefaultFactory.h)
// hands back those of its elements when it is cleared.
class AMBREL_API IString {
public:
    // Replaces the text by exactly length bytes; false (and an empty text) for null data, length 0
    // or no memory.
    virtual bool AssignData(const char* data, unsigned length) = 0;
    // NUL-terminated; may hold embedded NULs within Size.
    virtual const char* Data() const = 0;
    virtual unsigned Size() const = 0;
    // Hands the string back to its factory, which destroys it.
    virtual void Delete() = 0;
    virtual ~IString();
};

// A list of plain records copied byte for byte. No operation throws.
template <typename T>
class IVector {
public:
    virtual void Clear() = 0;
    virtual bool Reserve(unsigned count) = 0;
    virtual bool Add(T& element) = 0;
    virtual unsigned Size() const = 0;
    // Null when the index is negative or not below Size.
    virtual T* Get(int index) = 0;
    // Copies the element into out; false and out untouched when the index is out of range.
    virtual bool GetRef(int index, T& out) = 0;
    virtual void Delete() = 0;
    virtual ~IVector() = default;
};

// A property value at the C-level boundary: the members of Ambrel::PropertyValue in their order,
// the two texts as strings of the registered factory (null when absent, not owned by the record).
struct AMBREL_API PropertyValue {
    Ambrel::PropertyValueType mType = Ambrel::PropertyValueType::None;
    std::int64_t mInteger = 0;
    double mFloat = 0.0;
    IString* mText = nullptr;
    Ambrel::ValuePoint mPoint;
    Ambrel::ValueColorFloat mColor;
    Ambrel::ValueArea mArea;
    Ambrel::ValueAreaFloat mAreaFloat;
    Ambrel::ValueRect mRect;
    Ambrel::ValueRange mRange;
    Ambrel::ValueRangeFloat mRangeFloat;
    IString* mDisplayText = nullptr;

    // Same tag and equal value (floating areas and ranges within 0.001); tags without a comparison
    // (Time and the unnamed ones included) trace at level 2 and answer false. Any thread.
    bool IsEqualTo(const PropertyValue& other) const;
};

struct AMBREL_API PropertyRange {
    bool mValid = false;
    PropertyValue mMin;
    PropertyValue mMax;

    // For integer tags and Float64: whether value lies within min and max (inclusive), returning 0
    // without recording. Other tags: inside false and -38 recorded under "IsInRange". Any thread.
    ErrorCode IsInRange(const PropertyValue& value, bool& inside) const;
};

struct AMBREL_API PropertySpecification {
    std::uint32_t mId = 0xFFFFFFFFu;
    PropertyValue mValue;
    IString* mName = nullptr;
    IString* mGroup = nullptr;
    bool mReadOnly = false;
    bool mEnabled = true;
    std::int32_t mUserLevel = 0;
    bool mSelectOnly = false;
    bool mDisplayAsHex = false;
    bool mRefreshRequired = false;
    IString* mUnit = nullptr;
    IString* mDescription = nullptr;
    std::uint32_t mDisplayIndex = 0;
    PropertyValue mDefaultValue;
    PropertyRange mRange;
    IVector<PropertyValue>* mValueList = nullptr;
};

// One entry of the camera list.
struct AMBREL_API CameraSpecification {
    Ambrel::TetherConnection mConnection = Ambrel::TetherConnection::None;
    IString* mName = nullptr;
    IString* mSerialNumber = nullptr;
    IString* mAddress = nullptr; // dotted IPv4 text of a network camera, empty for USB
    bool mOpen = false;          // open in this process
};

// Makes the strings and lists that the library hands over; an application may supply its own.
class AMBREL_API ObjectFactory {
public:
    // A new empty string owned by this factory, or null.
    virtual IString* NewString() = 0;
    // Takes a string back and destroys it; null is fine.
    virtual bool DeleteString(IString* string) = 0;
    // A new empty list, or null.
    virtual IVector<PropertyValue>* NewPropertyValueList() = 0;
    // The factory disposes of itself.
    virtual void Delete() = 0;
    virtual ~ObjectFactory();
};

} // namespace AmbrelC
} // namespace Ovrel
