// Callback objects and their owning handles: binding, comparison, copies and empty handles.

#include "LogCapture.h"
#include "OvrelUniversalFunPtr_Template.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace Ovrel {
namespace Universal {
namespace {

// Exercises callback objects, which bind an object and a member function or a free function, and
// the handles that own a copy of such an object. A callback object is called, compared and copied
// through its interface, and a handle passes its calls on to the copy it holds. The two differ
// when nothing is bound: an empty handle returns a default value, while a direct call of the
// object fails an assertion. The classes and functions here give results that show which target
// ran.
class Target {
public:
  virtual ~Target() = default;
  int Add(int a, int b) { return a + b + m_bias; }
  int Multiply(int a, int b) { return a * b; }
  virtual int Describe(int a, int b) { return a - b; }
  void Touch() { ++m_touched; }
  std::string Name(const std::string& prefix) { return prefix + "target"; }
  long Sum3(int a, long b, short c) { return a + b + c; }
  int m_bias = 0;
  int m_touched = 0;
};

class DerivedTarget : public Target {
public:
  int Describe(int a, int b) override { return 100 + a - b; }
};

// Has an Add with the same signature as Target's, so in the comparison only the bound class tells
// them apart.
class OtherClass {
public:
  int Add(int a, int b) { return a + b; }
};

using AddObject = MemberFunctionObject2<Target, int, int, int>;
using AddHandle = FunctionPointer2<int, int, int>;

// The extra 1000 sets this result apart from that of the members: 2 and 3 give 1005.
int FreeAdd(int a, int b) {
  return a + b + 1000;
}
int FreeSub(int a, int b) {
  return a - b;
}

TEST(CallbackObjectTest, CallsTheBoundTarget) {
  Target target;
  target.m_bias = 1;
  // 2 + 3 plus the bias of 1 is 6, so the call really used the bound object.
  EXPECT_EQ(6, AddObject(&target, &Target::Add)(2, 3));
  DerivedTarget derived;
  // 100 + 5 - 2 is 103. The base version would give 3.
  EXPECT_EQ(103, AddObject(&derived, &Target::Describe)(5, 2)); // virtual members dispatch
  EXPECT_EQ(1005, (PointerFunctionObject2<int, int, int>(&FreeAdd)(2, 3)));

  MemberFunctionObject0<Target, void> touch(&target, &Target::Touch);
  touch();
  EXPECT_EQ(1, target.m_touched);
  MemberFunctionObject1<Target, std::string, const std::string&> name(&target, &Target::Name);
  EXPECT_EQ("mytarget", name("my"));
  MemberFunctionObject3<Target, long, int, long, short> sum(&target, &Target::Sum3);
  EXPECT_EQ(6, sum(1, 2, 3));
}

TEST(CallbackObjectTest, IsNull) {
  Target target;
  // Either half missing, the object or the member, makes the callback null.
  EXPECT_TRUE(AddObject(nullptr, &Target::Add).IsNull());
  EXPECT_TRUE(AddObject(&target, nullptr).IsNull());
  EXPECT_FALSE(AddObject(&target, &Target::Add).IsNull());
  EXPECT_TRUE((PointerFunctionObject2<int, int, int>(nullptr).IsNull()));

  const AddHandle handle(AddObject(nullptr, &Target::Add));
  EXPECT_TRUE(handle.IsNull());
  // The handle doesn't keep a copy of an object that binds nothing. It is empty, just like a
  // default handle.
  EXPECT_EQ(nullptr, handle.GetFunctionObject());
}

TEST(CallbackObjectTest, Compare) {
  Target a;
  Target b;
  const AddObject bound(&a, &Target::Add);
  struct Case {
    const char* name;
    // The table holds references, so each compared object is a named local that outlives it.
    const FunctionInterface2<int, int, int>& other;
    bool equal;
  };
  const AddObject same(&a, &Target::Add);
  const AddObject otherObject(&b, &Target::Add);
  const AddObject otherMember(&a, &Target::Multiply);
  const MemberFunctionObject2<OtherClass, int, int, int> otherClass(nullptr, &OtherClass::Add);
  const PointerFunctionObject2<int, int, int> function(&FreeAdd);
  const AddObject nullMember(&a, nullptr);
  const Case cases[] = {
      {"same object and member", same, true},
      {"other object", otherObject, false},
      {"other member", otherMember, false},
      {"other bound class", otherClass, false},
      {"free function", function, false},
      {"null member", nullMember, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, bound.Compare(c.other)) << c.name;
    // Checked in both directions, since the two sides can be of different classes and the result
    // must not depend on which one is asked.
    EXPECT_EQ(c.equal, c.other.Compare(bound)) << c.name;
  }
  // Being null doesn't rule out equality: the same object with the same null member still matches.
  EXPECT_TRUE(nullMember.Compare(AddObject(&a, nullptr)));
  EXPECT_TRUE(function.Compare(PointerFunctionObject2<int, int, int>(&FreeAdd)));
  EXPECT_FALSE(function.Compare(PointerFunctionObject2<int, int, int>(&FreeSub)));

  // Copy hands over a new object that the caller must delete, hence the unique_ptr.
  std::unique_ptr<FunctionInterface2<int, int, int>> copy(bound.Copy());
  EXPECT_TRUE(copy->Compare(bound));
  EXPECT_EQ(5, (*copy)(2, 3));
}

TEST(FunctionHandleTest, CopiesAreIndependent) {
  Target target;
  AddHandle original{AddObject(&target, &Target::Add)};
  {
    AddHandle copy(original);
    EXPECT_TRUE(copy == original);
    // Equal handles still hold separate objects. If they shared one, the end of this block would
    // destroy the object that original goes on using.
    EXPECT_NE(copy.GetFunctionObject(), original.GetFunctionObject());
    EXPECT_EQ(7, copy(3, 4));
  }
  EXPECT_EQ(7, original(3, 4)); // destroying the copy left the original's object alone

  AddHandle assigned;
  assigned = original;
  EXPECT_TRUE(assigned == original);
  // Self-assignment must not lose the held object: the call below still gives 4 + 5 = 9.
  assigned = assigned;
  EXPECT_EQ(9, assigned(4, 5));
  assigned = AddHandle();
  EXPECT_TRUE(assigned.IsNull());
  EXPECT_FALSE(assigned == original);
  // Two empty handles are equal, but an empty one never equals the bound one above.
  EXPECT_TRUE(assigned == AddHandle());

  Target other;
  EXPECT_FALSE(original == AddHandle(AddObject(&other, &Target::Add)));
  EXPECT_TRUE(original == AddHandle(AddObject(&target, &Target::Add)));
  // A handle can also be built from a pointer, and a null pointer gives an empty handle.
  const AddObject* pointer = nullptr;
  EXPECT_TRUE(AddHandle(pointer).IsNull());
}

// An empty handle calls nothing and gives a value-initialised result; nothing is logged.
TEST(FunctionHandleTest, CallingAnEmptyHandleCallsNothing) {
  LogCapture capture;
  EXPECT_EQ(0, AddHandle()(1, 2));
  // The handle is already empty here, so the call doesn't reach the object's own assertion, unlike
  // the direct calls in the death test below.
  EXPECT_EQ(0, AddHandle(AddObject(nullptr, &Target::Add))(1, 2));
  FunctionPointer0<void>()();
  EXPECT_EQ(std::string(), (FunctionPointer1<std::string, const std::string&>()("x")));
  EXPECT_EQ(nullptr, (FunctionPointer3<int*, int, int, int>()(1, 2, 3)));
  EXPECT_EQ(0.0, (FunctionPointer<double(int)>()(1)));
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

// A direct call of an object that binds nothing is a defect: the assertion report, then the end.
void PrintToStderr(EnumLogMsgType, const wchar_t* line) {
  // EXPECT_DEATH matches its pattern against stderr, so the log line has to go there and be
  // flushed before the process ends.
  std::fputws(line, stderr);
  std::fflush(stderr);
}

TEST(CallbackObjectDeathTest, DirectCallOfAnUnboundObjectAsserts) {
  // EXPECT_DEATH runs the statement in a child process, so the handler added here doesn't stay
  // registered for the other tests.
  const auto call = [](const FunctionInterface2<int, int, int>& object) {
    LogMsgManager::AddHandler(PointerFunctionObject2<void, EnumLogMsgType, const wchar_t*>(&PrintToStderr));
    object(1, 2);
  };
  Target target;
  // The three patterns name the missing part, so each check must fail on its own assertion:
  // object, member or function.
  EXPECT_DEATH(call(AddObject(nullptr, &Target::Add)), "Assertion failed: m_pObject != NULL");
  EXPECT_DEATH(call(AddObject(&target, nullptr)), "Assertion failed: m_pMember != NULL");
  EXPECT_DEATH(call(PointerFunctionObject2<int, int, int>(nullptr)), "Assertion failed: m_pFunction != NULL");
}

TEST(FunctionHandleTest, SignatureFormAndOtherArities) {
  Target target;
  const FunctionPointer2<int, int, int> counted{AddObject(&target, &Target::Add)};
  // The counted form and the signature form convert into each other's type and still compare
  // equal, so the bound target is carried over.
  const FunctionPointer<int(int, int)> fromCounted = counted;
  const FunctionPointer<int(int, int)> fromObject = AddObject(&target, &Target::Multiply);
  EXPECT_EQ(5, fromCounted(2, 3));
  EXPECT_EQ(6, fromObject(2, 3));
  EXPECT_TRUE(fromCounted == counted);

  FunctionPointer0<void> touch{MemberFunctionObject0<Target, void>(&target, &Target::Touch)};
  touch();
  const FunctionPointer<void()> touchAgain = touch;
  touchAgain();
  // One touch through each handle: the handles hold separate callback objects, but both point to
  // the same Target.
  EXPECT_EQ(2, target.m_touched);
  // Three different parameter types pass through the signature form: 1 + 4 + 5 is 10.
  const FunctionPointer<long(int, long, short)> sum =
      MemberFunctionObject3<Target, long, int, long, short>(&target, &Target::Sum3);
  EXPECT_EQ(10, sum(1, 4, 5));
}

} // namespace
} // namespace Universal
} // namespace Ovrel
