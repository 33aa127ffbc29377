// Callback objects: abstract call interfaces with 0 to 3 arguments, objects binding a free function
// or an object's member function, and owning handles (FunctionPointerN) that keep a private copy.
#pragma once

#include <cstdlib>
#include <typeinfo>
#include <utility>

namespace Ovrel {
namespace Universal {

namespace Detail {
// Posts the assertion report of a call through a callback object that binds nothing (defined with
// the log bus). Returns false when the process is to be ended, as for every failed assertion.
bool AssertCallbackBound(const wchar_t* expression, const wchar_t* file, unsigned line);
} // namespace Detail

// A direct call of a callback object that binds nothing is a defect: it is reported as a failed
// assertion and ends the process. Handles never get that far: an empty handle calls nothing.
#define OVREL_FUNPTR_ASSERT_BOUND(condition, expression)                                      \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            if (!::Ovrel::Universal::Detail::AssertCallbackBound(expression, L"" __FILE__,    \
                                                                 __LINE__))                   \
                std::abort();                                                                 \
            return R();                                                                       \
        }                                                                                     \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Abstract call interfaces. Objects are immutable after construction; Copy gives a new heap copy
// owned by the caller; Compare tells whether the other object binds the same target.

template <class R>
class FunctionInterface0 {
public:
    virtual ~FunctionInterface0() = default;
    virtual R operator()() const = 0;
    virtual bool IsNull() const = 0;
    virtual bool Compare(const FunctionInterface0& other) const = 0;
    virtual FunctionInterface0* Copy() const = 0;
};

template <class R, class A1>
class FunctionInterface1 {
public:
    virtual ~FunctionInterface1() = default;
    virtual R operator()(A1 a1) const = 0;
    virtual bool IsNull() const = 0;
    virtual bool Compare(const FunctionInterface1& other) const = 0;
    virtual FunctionInterface1* Copy() const = 0;
};

template <class R, class A1, class A2>
class FunctionInterface2 {
public:
    virtual ~FunctionInterface2() = default;
    virtual R operator()(A1 a1, A2 a2) const = 0;
    virtual bool IsNull() const = 0;
    virtual bool Compare(const FunctionInterface2& other) const = 0;
    virtual FunctionInterface2* Copy() const = 0;
};

template <class R, class A1, class A2, class A3>
class FunctionInterface3 {
public:
    virtual ~FunctionInterface3() = default;
    virtual R operator()(A1 a1, A2 a2, A3 a3) const = 0;
    virtual bool IsNull() const = 0;
    virtual bool Compare(const FunctionInterface3& other) const = 0;
    virtual FunctionInterface3* Copy() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Callback objects bound to a free function. Two compare equal when they are of the same type and
// hold the same function pointer.

template <class R>
class PointerFunctionObject0 : public FunctionInterface0<R> {
public:
    using Function = R (*)();
    explicit PointerFunctionObject0(Function function) : m_pFunction(function) {}
    R operator()() const override
    {
        OVREL_FUNPTR_ASSERT_BOUND(m_pFunction != nullptr, L"m_pFunction != NULL");
        return m_pFunction();
    }
    bool IsNull() const override { return m_pFunction == nullptr; }
    bool Compare(const FunctionInterface0<R>& other) const override
    {
        return typeid(*this) == typeid(other) &&
               static_cast<const PointerFunctionObject0&>(other).m_pFunction == m_pFunction;
    }
    FunctionInterface0<R>* Copy() const override { return new PointerFunctionObject0(m_pFunction); }

private:
    Function m_pFunction;
};

template <class R, class A1>
class PointerFunctionObject1 : public FunctionInterface1<R, A1> {
public:
    using Function = R (*)(A1);
    explicit PointerFunctionObject1(Function function) : m_pFunction(function) {}
    R operator()(A1 a1) const override
    {
        OVREL_FUNPTR_ASSERT_BOUND(m_pFunction != nullptr, L"m_pFunction != NULL");
        return m_pFunction(std::forward<A1>(a1));
    }
    bool IsNull() const override { return m_pFunction == nullptr; }
    bool Compare(const FunctionInterface1<R, A1>& other) const override
    {
        return typeid(*this) == typeid(other) &&
               static_cast<const PointerFunctionObject1&>(other).m_pFunction == m_pFunction;
    }
    FunctionInterface1<R, A1>* Copy() const override { return new PointerFunctionObject1(m_pFunction); }

private:
    Function m_pFunction;
};

template <class R, class A1, class A2>
class PointerFunctionObject2 : public FunctionInterface2<R, A1, A2> {
public:
    using Function = R (*)(A1, A2);
    explicit PointerFunctionObject2(Function function) : m_pFunction(function) {}
    R operator()(A1 a1, A2 a2) const override
    {
        OVREL_FUNPTR_ASSERT_BOUND(m_pFunction != nullptr, L"m_pFunction != NULL");
        return m_pFunction(std::forward<A1>(a1), std::forward<A2>(a2));
    }
    bool IsNull() const override { return m_pFunction == nullptr; }
    bool Compare(const FunctionInterface2<R, A1, A2>& other) const override
    {
        return typeid(*this) == typeid(other) &&
               static_cast<const PointerFunctionObject2&>(other).m_pFunction == m_pFunction;
    }
    FunctionInterface2<R, A1, A2>* Copy() const override
    {
        return new PointerFunctionObject2(m_pFunction);
    }

private:
    Function m_pFunction;
};

template <class R, class A1, class A2, class A3>
class PointerFunctionObject3 : public FunctionInterface3<R, A1, A2, A3> {
public:
    using Function = R (*)(A1, A2, A3);
    explicit PointerFunctionObject3(Function function) : m_pFunction(function) {}
    R operator()(A1 a1, A2 a2, A3 a3) const override
    {
        OVREL_FUNPTR_ASSERT_BOUND(m_pFunction != nullptr, L"m_pFunction != NULL");
        return m_pFunction(std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
    }
    bool IsNull() const override { return m_pFunction == nullptr; }
    bool Compare(const FunctionInterface3<R, A1, A2, A3>& other) const override
    {
        return typeid(*this) == typeid(other) &&
               static_cast<const PointerFunctionObject3&>(other).m_pFunction == m_pFunction;
    }
    FunctionInterface3<R, A1, A2, A3>* Copy() const override
    {
        return new PointerFunctionObject3(m_pFunction);
    }

private:
    Function m_pFunction;
};

// ---------------------------------------------------------------------------------------------
// Callback objects bound to an object (not owned) and one of its member functions (virtual ones
// allowed). Two compare equal when they are of the same type (same bound class and signature),
// bind the same member function and the same object. Whoever registers one must remove it, or
// stop the thread that calls it, before the bound object goes.

template <class C, class R>
class MemberFunctionObject0 : public FunctionInterface0<R> {
public:
    using Member = R (C::*)();
    MemberFunctionObject0(C* object, Member member) : m_pObject(object), m_pMember(member) {}
    R operator()() const override
    {
        OVREL_FUNPTR_ASSERT_BOUND(m_pObject != nullptr, L"m_pObject != NULL");
        OVREL_FUNPTR_ASSERT_BOUND(m_pMember != nullptr, L"m_pMember != NULL");
        return (m_pObject->*m_pMember)();
    }
    bool IsNull() const override { return m_pObject == nullptr || m_pMember == nullptr; }
    bool Compare(const FunctionInterface0<R>& other) const override
    {
        if (typeid(*this) != typeid(other))
            return false;
        const auto& o = static_cast<const MemberFunctionObject0&>(other);
        return o.m_pMember == m_pMember && o.m_pObject == m_pObject;
    }
    FunctionInterface0<R>* Copy() const override { return new MemberFunctionObject0(m_pObject, m_pMember); }

private:
    C* m_pObject;
    Member m_pMember;
};

template <class C, class R, class A1>
class MemberFunctionObject1 : public FunctionInterface1<R, A1> {
public:
    using Member = R (C::*)(A1);
    MemberFunctionObject1(C* object, Member member) : m_pObject(object), m_pMember(member) {}
    R operator()(A1 a1) const override
    {
        OVREL_FUNPTR_ASSERT_BOUND(m_pObject != nullptr, L"m_pObject != NULL");
        OVREL_FUNPTR_ASSERT_BOUND(m_pMember != nullptr, L"m_pMember != NULL");
        return (m_pObject->*m_pMember)(std::forward<A1>(a1));
    }
    bool IsNull() const override { return m_pObject == nullptr || m_pMember == nullptr; }
    bool Compare(const FunctionInterface1<R, A1>& other) const override
    {
        if (typeid(*this) != typeid(other))
            return false;
        const auto& o = static_cast<const MemberFunctionObject1&>(other);
        return o.m_pMember == m_pMember && o.m_pObject == m_pObject;
    }
    FunctionInterface1<R, A1>* Copy() const override
    {
        return new MemberFunctionObject1(m_pObject, m_pMember);
    }

private:
    C* m_pObject;
    Member m_pMember;
};

template <class C, class R, class A1, class A2>
class MemberFunctionObject2 : public FunctionInterface2<R, A1, A2> {
public:
    using Member = R (C::*)(A1, A2);
    MemberFunctionObject2(C* object, Member member) : m_pObject(object), m_pMember(member) {}
    R operator()(A1 a1, A2 a2) const override
    {
        OVREL_FUNPTR_ASSERT_BOUND(m_pObject != nullptr, L"m_pObject != NULL");
        OVREL_FUNPTR_ASSERT_BOUND(m_pMember != nullptr, L"m_pMember != NULL");
        return (m_pObject->*m_pMember)(std::forward<A1>(a1), std::forward<A2>(a2));
    }
    bool IsNull() const override { return m_pObject == nullptr || m_pMember == nullptr; }
    bool Compare(const FunctionInterface2<R, A1, A2>& other) const override
    {
        if (typeid(*this) != typeid(other))
            return false;
        const auto& o = static_cast<const MemberFunctionObject2&>(other);
        return o.m_pMember == m_pMember && o.m_pObject == m_pObject;
    }
    FunctionInterface2<R, A1, A2>* Copy() const override
    {
        return new MemberFunctionObject2(m_pObject, m_pMember);
    }

private:
    C* m_pObject;
    Member m_pMember;
};

template <class C, class R, class A1, class A2, class A3>
class MemberFunctionObject3 : public FunctionInterface3<R, A1, A2, A3> {
public:
    using Member = R (C::*)(A1, A2, A3);
    MemberFunctionObject3(C* object, Member member) : m_pObject(object), m_pMember(member) {}
    R operator()(A1 a1, A2 a2, A3 a3) const override
    {
        OVREL_FUNPTR_ASSERT_BOUND(m_pObject != nullptr, L"m_pObject != NULL");
        OVREL_FUNPTR_ASSERT_BOUND(m_pMember != nullptr, L"m_pMember != NULL");
        return (m_pObject->*m_pMember)(std::forward<A1>(a1), std::forward<A2>(a2),
                                       std::forward<A3>(a3));
    }
    bool IsNull() const override { return m_pObject == nullptr || m_pMember == nullptr; }
    bool Compare(const FunctionInterface3<R, A1, A2, A3>& other) const override
    {
        if (typeid(*this) != typeid(other))
            return false;
        const auto& o = static_cast<const MemberFunctionObject3&>(other);
        return o.m_pMember == m_pMember && o.m_pObject == m_pObject;
    }
    FunctionInterface3<R, A1, A2, A3>* Copy() const override
    {
        return new MemberFunctionObject3(m_pObject, m_pMember);
    }

private:
    C* m_pObject;
    Member m_pMember;
};

#undef OVREL_FUNPTR_ASSERT_BOUND

// ---------------------------------------------------------------------------------------------
// Owning handles. A handle keeps its own copy of a callback object (none for a null or unbound
// one) and deletes it when it goes. Calling an empty handle calls nothing and returns a
// value-initialised R. Copies are made with ordinary allocation (std::bad_alloc may leave a
// constructor or assignment). A handle carries no lock: it is used by one owner.

namespace Detail {
// The copy that a handle keeps of a callback object: none when it is null or binds nothing.
template <class Interface>
Interface* CopyBound(const Interface* object)
{
    return (object == nullptr || object->IsNull()) ? nullptr : object->Copy();
}

// Shared by the handles of every argument count: ownership, copying, IsNull and equality.
template <class Interface>
class FunctionHandleBase {
public:
    bool IsNull() const { return m_pFunObj == nullptr || m_pFunObj->IsNull(); }
    // The same handle, or both empty, or both hold objects that Compare equal.
    bool operator==(const FunctionHandleBase& other) const
    {
        if (this == &other)
            return true;
        if (IsNull() || other.IsNull())
            return IsNull() && other.IsNull();
        return m_pFunObj->Compare(*other.m_pFunObj);
    }
    bool operator!=(const FunctionHandleBase& other) const { return !(*this == other); }
    // The held object, or null.
    const Interface* GetFunctionObject() const { return m_pFunObj; }

protected:
    FunctionHandleBase() : m_pFunObj(nullptr) {}
    explicit FunctionHandleBase(const Interface* object) : m_pFunObj(CopyBound(object)) {}
    FunctionHandleBase(const FunctionHandleBase& other) : m_pFunObj(CopyBound(other.m_pFunObj)) {}
    FunctionHandleBase(FunctionHandleBase&& other) noexcept : m_pFunObj(other.m_pFunObj)
    {
        other.m_pFunObj = nullptr;
    }
    ~FunctionHandleBase() { delete m_pFunObj; }

    void Assign(const Interface* object)
    {
        if (object == m_pFunObj)
            return;
        Interface* fresh = CopyBound(object);
        delete m_pFunObj;
        m_pFunObj = fresh;
    }
    void AssignMove(FunctionHandleBase& other) noexcept
    {
        if (&other == this)
            return;
        delete m_pFunObj;
        m_pFunObj = other.m_pFunObj;
        other.m_pFunObj = nullptr;
    }

    Interface* m_pFunObj;
};
} // namespace Detail

template <class R>
class FunctionPointer0 : public Detail::FunctionHandleBase<FunctionInterface0<R>> {
    using Base = Detail::FunctionHandleBase<FunctionInterface0<R>>;

public:
    using Interface = FunctionInterface0<R>;
    FunctionPointer0() = default;
    FunctionPointer0(const Interface& object) : Base(&object) {}
    FunctionPointer0(const Interface* object) : Base(object) {}
    FunctionPointer0(const FunctionPointer0& other) = default;
    FunctionPointer0(FunctionPointer0&& other) noexcept = default;
    FunctionPointer0& operator=(const FunctionPointer0& other)
    {
        this->Assign(other.m_pFunObj);
        return *this;
    }
    FunctionPointer0& operator=(FunctionPointer0&& other) noexcept
    {
        this->AssignMove(other);
        return *this;
    }
    R operator()() const
    {
        if (this->IsNull())
            return R();
        return (*this->m_pFunObj)();
    }
};

template <class R, class A1>
class FunctionPointer1 : public Detail::FunctionHandleBase<FunctionInterface1<R, A1>> {
    using Base = Detail::FunctionHandleBase<FunctionInterface1<R, A1>>;

public:
    using Interface = FunctionInterface1<R, A1>;
    FunctionPointer1() = default;
    FunctionPointer1(const Interface& object) : Base(&object) {}
    FunctionPointer1(const Interface* object) : Base(object) {}
    FunctionPointer1(const FunctionPointer1& other) = default;
    FunctionPointer1(FunctionPointer1&& other) noexcept = default;
    FunctionPointer1& operator=(const FunctionPointer1& other)
    {
        this->Assign(other.m_pFunObj);
        return *this;
    }
    FunctionPointer1& operator=(FunctionPointer1&& other) noexcept
    {
        this->AssignMove(other);
        return *this;
    }
    R operator()(A1 a1) const
    {
        if (this->IsNull())
            return R();
        return (*this->m_pFunObj)(std::forward<A1>(a1));
    }
};

template <class R, class A1, class A2>
class FunctionPointer2 : public Detail::FunctionHandleBase<FunctionInterface2<R, A1, A2>> {
    using Base = Detail::FunctionHandleBase<FunctionInterface2<R, A1, A2>>;

public:
    using Interface = FunctionInterface2<R, A1, A2>;
    FunctionPointer2() = default;
    FunctionPointer2(const Interface& object) : Base(&object) {}
    FunctionPointer2(const Interface* object) : Base(object) {}
    FunctionPointer2(const FunctionPointer2& other) = default;
    FunctionPointer2(FunctionPointer2&& other) noexcept = default;
    FunctionPointer2& operator=(const FunctionPointer2& other)
    {
        this->Assign(other.m_pFunObj);
        return *this;
    }
    FunctionPointer2& operator=(FunctionPointer2&& other) noexcept
    {
        this->AssignMove(other);
        return *this;
    }
    R operator()(A1 a1, A2 a2) const
    {
        if (this->IsNull())
            return R();
        return (*this->m_pFunObj)(std::forward<A1>(a1), std::forward<A2>(a2));
    }
};

template <class R, class A1, class A2, class A3>
class FunctionPointer3 : public Detail::FunctionHandleBase<FunctionInterface3<R, A1, A2, A3>> {
    using Base = Detail::FunctionHandleBase<FunctionInterface3<R, A1, A2, A3>>;

public:
    using Interface = FunctionInterface3<R, A1, A2, A3>;
    FunctionPointer3() = default;
    FunctionPointer3(const Interface& object) : Base(&object) {}
    FunctionPointer3(const Interface* object) : Base(object) {}
    FunctionPointer3(const FunctionPointer3& other) = default;
    FunctionPointer3(FunctionPointer3&& other) noexcept = default;
    FunctionPointer3& operator=(const FunctionPointer3& other)
    {
        this->Assign(other.m_pFunObj);
        return *this;
    }
    FunctionPointer3& operator=(FunctionPointer3&& other) noexcept
    {
        this->AssignMove(other);
        return *this;
    }
    R operator()(A1 a1, A2 a2, A3 a3) const
    {
        if (this->IsNull())
            return R();
        return (*this->m_pFunObj)(std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
    }
};

// ---------------------------------------------------------------------------------------------
// The handle over a function signature (a thread body is FunctionPointer<void(Platform::Thread_Cpp&,
// void*)>): the counted handle of the same signature, constructible from it and from a callback
// object with the counted handle's copy rule.

template <class Signature>
class FunctionPointer;

template <class R>
class FunctionPointer<R()> : public FunctionPointer0<R> {
public:
    using FunctionPointer0<R>::FunctionPointer0;
    FunctionPointer() = default;
    FunctionPointer(const FunctionPointer0<R>& other) : FunctionPointer0<R>(other) {}
};

template <class R, class A1>
class FunctionPointer<R(A1)> : public FunctionPointer1<R, A1> {
public:
    using FunctionPointer1<R, A1>::FunctionPointer1;
    FunctionPointer() = default;
    FunctionPointer(const FunctionPointer1<R, A1>& other) : FunctionPointer1<R, A1>(other) {}
};

template <class R, class A1, class A2>
class FunctionPointer<R(A1, A2)> : public FunctionPointer2<R, A1, A2> {
public:
    using FunctionPointer2<R, A1, A2>::FunctionPointer2;
    FunctionPointer() = default;
    FunctionPointer(const FunctionPointer2<R, A1, A2>& other) : FunctionPointer2<R, A1, A2>(other) {}
};

template <class R, class A1, class A2, class A3>
class FunctionPointer<R(A1, A2, A3)> : public FunctionPointer3<R, A1, A2, A3> {
public:
    using FunctionPointer3<R, A1, A2, A3>::FunctionPointer3;
    FunctionPointer() = default;
    FunctionPointer(const FunctionPointer3<R, A1, A2, A3>& other)
        : FunctionPointer3<R, A1, A2, A3>(other)
    {
    }
};

} // namespace Universal
} // namespace Ovrel
