// The C-level records' operations, the library's object factory, its strings and its vectors.
#include "Ambrel/AbiObjects.h"
#include "Ambrel/DefaultFactory.h"

#include "Ambrel/AmbrelError.h"

#include "AmbrelCGuard.h"
#include "ValueRecordCompare.h"

#include <cstring>
#include <exception>
#include <new>

namespace Ovrel {
namespace AmbrelC {

namespace {

using T = Ambrel::PropertyValueType;

// Runs an operation that may run out of memory; false when it did.
template <typename Operation>
bool Succeeds(Operation&& operation) noexcept
{
    // Only exceptions derived from std::exception, such as std::bad_alloc, become false; anything
    // else would end the process, because the function is noexcept.
    try {
        operation();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A null string, or one whose Data() is null, counts as empty, so a null pointer equals a string
// of length 0. The length test also keeps memcmp away from null pointers.
bool SameText(const IString* a, const IString* b)
{
    const unsigned sizeA = a != nullptr && a->Data() != nullptr ? a->Size() : 0;
    const unsigned sizeB = b != nullptr && b->Data() != nullptr ? b->Size() : 0;
    return sizeA == sizeB && (sizeA == 0 || std::memcmp(a->Data(), b->Data(), sizeA) == 0);
}

// Goes through the string's own Delete, which for a String leads back to its factory, and clears
// the caller's pointer so that a second release does nothing.
void Release(IString*& string)
{
    if (string != nullptr) {
        string->Delete();
        string = nullptr;
    }
}

void ReleaseStrings(PropertyValue& value)
{
    Release(value.mText);
    Release(value.mDisplayText);
}

void ReleaseStrings(CameraSpecification& camera)
{
    Release(camera.mName);
    Release(camera.mSerialNumber);
    Release(camera.mAddress);
}

} // namespace

IString::~IString() = default;

ObjectFactory::~ObjectFactory() = default;

namespace {

// Types must match first; nothing is converted. Float64 is compared exactly, so a NaN differs even
// from itself, while float areas and ranges go through Near.
bool Equal(const PropertyValue& a, const PropertyValue& b)
{
    if (a.mType != b.mType) {
        return false;
    }
    // Time is kept out of the integer comparison, so it ends in the default case: two equal time
    // stamps compare unequal and leave a trace.
    if (ValueRecordCompare::HoldsInteger(a.mType) && a.mType != T::Time) {
        return a.mInteger == b.mInteger;
    }
    switch (a.mType) {
    case T::Float64:
        return a.mFloat == b.mFloat;
    case T::String:
        return SameText(a.mText, b.mText);
    case T::Point:
        return ValueRecordCompare::Same(a.mPoint, b.mPoint);
    case T::AreaInt:
        return ValueRecordCompare::Same(a.mArea, b.mArea);
    case T::Rect:
        return ValueRecordCompare::Same(a.mRect, b.mRect);
    case T::RangeInt:
        return ValueRecordCompare::Same(a.mRange, b.mRange);
    case T::AreaFloat:
        return ValueRecordCompare::Near(a.mAreaFloat, b.mAreaFloat);
    case T::RangeFloat:
        return ValueRecordCompare::Near(a.mRangeFloat, b.mRangeFloat);
    case T::ColorRGB:
    case T::ColorARGB:
        return ValueRecordCompare::Same(a.mColor, b.mColor);
    default:
        // Time stamps included: no comparison is defined for them here.
        ovrel_ambrel_trace(2, "Missing equal comparator for PropertyType: %i\n", static_cast<int>(a.mType));
        return false;
    }
}

ErrorCode CheckRange(const PropertyRange& range, const PropertyValue& value, bool& inside)
{
    // The value's type alone picks the field read from both limits, so the range must be of that
    // type. Both ends count as inside: with limits 1 and 10, 10 is in and 11 is not.
    if (ValueRecordCompare::HoldsInteger(value.mType)) {
        inside = value.mInteger >= range.mMin.mInteger && value.mInteger <= range.mMax.mInteger;
        return ErrorCode::Success;
    }
    if (value.mType == T::Float64) {
        inside = value.mFloat >= range.mMin.mFloat && value.mFloat <= range.mMax.mFloat;
        return ErrorCode::Success;
    }
    inside = false;
    return AmbrelError::Error(ErrorCode::PropertyOutOfRange, "Range checks are not supported on this PropertyType",
                              "IsInRange");
}

} // namespace

bool PropertyValue::IsEqualTo(const PropertyValue& other) const
{
    return GuardedCall(
        "IsEqualTo", [&] { return Equal(*this, other); }, [](ErrorCode) { return false; });
}

ErrorCode PropertyRange::IsInRange(const PropertyValue& value, bool& inside) const
{
    return GuardedCall("IsInRange", [&] { return CheckRange(*this, value, inside); });
}

std::atomic<int> String::mCreationCount{0};

// The count is left alone here: whoever creates a String must raise mCreationCount, as NewString
// does, because the destructor lowers it.
String::String(ObjectFactory* factory) : mFactory(factory)
{
}

String::~String()
{
    --mCreationCount;
}

// False means the string is now empty, whether the input was null or empty or memory ran out; the
// old text is not kept in any of these cases.
bool String::AssignData(const char* data, unsigned length)
{
    try {
        if (data == nullptr || length == 0) {
            clear();
            return false;
        }
        assign(data, length);
        return true;
    } catch (const std::exception&) {
        clear();
        return false;
    }
}

const char* String::Data() const
{
    return c_str();
}

unsigned String::Size() const
{
    return static_cast<unsigned>(size());
}

void String::Delete()
{
    // DeleteString may destroy this object, so nothing may touch a member after the call. A string
    // without a factory stays alive.
    if (mFactory != nullptr) {
        mFactory->DeleteString(this);
    }
}

template <typename E>
std::atomic<int> VectorSimple<E>::mCreationCount{0};

template <typename E>
VectorSimple<E>::VectorSimple()
{
    ++mCreationCount;
}

template <typename E>
VectorSimple<E>::~VectorSimple()
{
    --mCreationCount;
}

template <typename E>
void VectorSimple<E>::Clear()
{
    mElements.clear();
}

template <typename E>
bool VectorSimple<E>::Reserve(unsigned count)
{
    return Succeeds([&] { mElements.reserve(count); });
}

template <typename E>
bool VectorSimple<E>::Add(E& element)
{
    return Succeeds([&] { mElements.push_back(element); });
}

template <typename E>
unsigned VectorSimple<E>::Size() const
{
    return static_cast<unsigned>(mElements.size());
}

// The pointer lasts only until Add or Reserve moves the elements or Clear drops them. Index 3 of
// three elements gives null, as does any negative index.
template <typename E>
E* VectorSimple<E>::Get(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= mElements.size()) {
        return nullptr;
    }
    return &mElements[static_cast<std::size_t>(index)];
}

template <typename E>
bool VectorSimple<E>::GetRef(int index, E& out)
{
    const E* element = Get(index);
    if (element == nullptr) {
        return false;
    }
    out = *element;
    return true;
}

template <typename E>
void VectorSimple<E>::Delete()
{
}

template <typename E>
void Vector<E>::Clear()
{
    // The records' strings are handed back while the pointers are still there; VectorSimple's
    // Clear drops the records without this step.
    for (E& element : this->mElements) {
        ReleaseStrings(element);
    }
    this->mElements.clear();
}

template <typename E>
void Vector<E>::Delete()
{
    Clear();
}

// The member bodies live in this source file, so a further element type needs its own
// instantiation here to link.
template class VectorSimple<PropertyValue>;
template class VectorSimple<CameraSpecification>;
template class Vector<PropertyValue>;
template class Vector<CameraSpecification>;

DefaultFactory::DefaultFactory() = default;

DefaultFactory::~DefaultFactory() = default;

IString* DefaultFactory::NewString()
{
    String* string = nullptr;
    try {
        string = new String(this);
        // Counted before the insertion that may throw: the handler's delete runs the destructor,
        // which lowers the count again. If new itself throws, string is still null and nothing was
        // counted.
        ++String::mCreationCount;
        std::lock_guard<std::mutex> lock(mMutex);
        mStrings.insert(string);
        return string;
    } catch (const std::exception&) {
        delete string;
        return nullptr;
    }
}

bool DefaultFactory::DeleteString(IString* string)
{
    if (string == nullptr) {
        return true;
    }
    {
        // Erasing under the lock decides who destroys: when two threads hand back the same string,
        // one erases it and goes on to the delete, the other gets false.
        std::lock_guard<std::mutex> lock(mMutex);
        // A string this factory does not hold (another factory's, or one handed back twice) is
        // not destroyed again.
        if (mStrings.erase(string) == 0) {
            return false;
        }
    }
    delete string;
    return true;
}

IVector<PropertyValue>* DefaultFactory::NewPropertyValueList()
{
    try {
        return new Vector<PropertyValue>();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void DefaultFactory::Delete()
{
    {
        // Strings still out are only reported, not destroyed, and they keep their pointer to this
        // factory, so they must be handed back before this call. The inner scope releases the lock
        // before the mutex dies with the object.
        std::lock_guard<std::mutex> lock(mMutex);
        for (IString* string : mStrings) {
            ovrel_ambrel_trace(2, "DefaultFactory: Undeleted string: \"%s\"\n", string->Data());
        }
    }
    delete this;
}

} // namespace AmbrelC
} // namespace Ovrel
