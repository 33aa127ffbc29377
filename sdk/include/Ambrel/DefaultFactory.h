// The library's own object factory with its strings and vectors. The factory's set of live strings
// is guarded, so strings may be made and handed back on any thread; a vector is used by one thread.
#pragma once

#include "Ambrel/AbiObjects.h"
#include "Ambrel/Export.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Ovrel {
namespace AmbrelC {

// A string of a factory (or of none); the text is held by the std::string base.
class AMBREL_API String : public IString, public std::string {
public:
    explicit String(ObjectFactory* factory = nullptr);
    ~String() override;

    bool AssignData(const char* data, unsigned length) override;
    const char* Data() const override;
    unsigned Size() const override;
    // Hands the string to its factory's DeleteString; without a factory it does nothing.
    void Delete() override;

    // Strings made by DefaultFactory::NewString and not yet destroyed.
    static std::atomic<int> mCreationCount;

private:
    ObjectFactory* mFactory;
};

// A vector of plain records; Clear and Delete release nothing inside the elements.
template <typename T>
class AMBREL_API VectorSimple : public IVector<T> {
public:
    VectorSimple();
    ~VectorSimple() override;

    void Clear() override;
    bool Reserve(unsigned count) override;
    bool Add(T& element) override;
    unsigned Size() const override;
    T* Get(int index) override;
    bool GetRef(int index, T& out) override;
    void Delete() override;

    // Vectors of this element type alive now.
    static std::atomic<int> mCreationCount;

protected:
    std::vector<T> mElements;
};

// A vector whose Clear and Delete hand back every string inside its elements (and null them) before
// emptying it; the vector object itself stays, for its owner to destroy.
template <typename T>
class AMBREL_API Vector : public VectorSimple<T> {
public:
    void Clear() override;
    void Delete() override;
};

extern template class VectorSimple<PropertyValue>;
extern template class VectorSimple<CameraSpecification>;
extern template class Vector<PropertyValue>;
extern template class Vector<CameraSpecification>;

// The factory the library registers when the public class interface opens the SDK.
class AMBREL_API DefaultFactory : public ObjectFactory {
public:
    DefaultFactory();
    ~DefaultFactory() override;

    IString* NewString() override;
    bool DeleteString(IString* string) override;
    IVector<PropertyValue>* NewPropertyValueList() override;
    // Traces (level 2) each string never handed back, then destroys the factory; the strings stay.
    void Delete() override;

private:
    std::mutex mMutex;
    std::set<IString*> mStrings;
};

} // namespace AmbrelC
} // namespace Ovrel
