# The check of the installed headers (QelCheckHeaders.cmake) over the installed headers with
# one more header each: one that declares only what links (declarations of every kind the
# check reads, all defined in the header) must pass, and each of the others, which declares
# something libqel.so does not export, must be refused with a line naming it.
#   cmake -DBUILD_DIR=<build> -DLIBDIR=<lib> -DINCLUDEDIR=<include> -DWORK_DIR=<scratch folder>
#         -DTOOL=<qel_header_declarations> -DCXX_COMPILER=<c++> -DCHECK=<QelCheckHeaders.cmake>
#         [-DSANITIZE=...] -P CheckHeadersCases.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/QelCheckCases.cmake)

# Each case: its name, what the check's output must hold ("" for a pass), and the text of
# include/bad/QelBad.h (after "#pragma once").
set(cases 0)
function(case name expected text)
  math(EXPR index "${cases} + 1")
  set(cases ${index} PARENT_SCOPE)
  set(name_${index} "${name}" PARENT_SCOPE)
  set(expected_${index} "${expected}" PARENT_SCOPE)
  set(text_${index} "${text}" PARENT_SCOPE)
endfunction()

case("every kind of declaration, all defined in the header" "" [=[
#include "platform/QelExport.h"
#include <string>
struct json_object;
typedef struct QelFixture *QelFixtureRef;
QEL_C_BEGIN
static inline int qelFixtureTwice(int x) { return 2 * x; }
QEL_C_END
inline int qelFixtureSize(int x) { return x; }
inline int qelFixtureSize(const std::string &text, int extra = 2) { return (int)text.size() + extra; }
inline struct json_object *qelFixtureJson(QelFixtureRef) { return nullptr; }
namespace qel::fixture {
enum class Kind { A, B };
struct Point {
    int x, y;
    static constexpr int origin = 0;
    int sum() const { return x + y; }
    int sum(int z) const { return x + y + z; }
    Point operator+(Point other) const { return {x + other.x, y + other.y}; }
    int area() const { return x * y; }
    Point &operator=(const Point &other) = default;
};
inline bool operator==(Point a, Point b) { return a.x == b.x && a.y == b.y; }
inline Kind kindOf(Point p) { return p.x ? Kind::A : Kind::B; }
inline void (*callback)(int) = nullptr;
constexpr int limits[2] = {1, 2};
class Holder {
public:
    explicit Holder(int value = 1) : value(value) {}
    Holder(const Point &p, const char *name) : value(p.x + (name ? 1 : 0)) {}
    ~Holder() {}
    int get() const { return value; }
    struct Inner {
        static int count() { return 3; }
    };

protected:
    int twice() const { return 2 * value; }

private:
    int hidden();
    int value;
};
template <typename T>
T identity(T t) { return t; }
}  // namespace qel::fixture
]=])

case("a C function the library does not have" "bad/QelBad.h:5 declares QelNotInTheLibrary, which libqel.so does not export" [=[
#include "platform/QelExport.h"
#include <stdint.h>
QEL_C_BEGIN
void QelNotInTheLibrary(void);
QEL_C_END
]=])

case("a global the library does not have" "bad/QelBad.h:4 declares qelNotAGlobal, which libqel.so does not export" [=[
#include "platform/QelExport.h"
QEL_C_BEGIN
extern int qelNotAGlobal;
QEL_C_END
]=])

case("a C++ helper the library hides" "bad/QelBad.h:4 declares qel::dispatchNow, which libqel.so does not export" [=[
#include <stdint.h>
namespace qel {
uint64_t dispatchNow();
}
]=])

case("an overloaded C++ helper the library hides" "declares qel::dispatchRetain, which libqel.so does not export" [=[
namespace qel {
class DispatchObject;
class DispatchGroup;
void dispatchRetain(DispatchObject *object);
void dispatchRetain(DispatchGroup *group);
}
]=])

case("a class whose constructor the library hides" "declares QelGlContextScope::QelGlContextScope, which libqel.so does not export" [=[
class QelGlContextScope {
public:
    QelGlContextScope();
    ~QelGlContextScope();
};
]=])

case("a member function the library hides" "bad/QelBad.h:5 declares QelWireMessage::hasType, which libqel.so does not export" [=[
class QelWireMessage {
public:
    QelWireMessage() = default;
    bool hasType() const;
};
]=])

case("an inline function calling what the library hides" "QelGlContext_isCurrentThreadInside is called from code the headers define" [=[
inline bool qelFixtureInsideGl()
{
    bool QelGlContext_isCurrentThreadInside();
    return QelGlContext_isCurrentThreadInside();
}
]=])

case("a class with virtual functions" "qel::fixture::Shape has virtual functions" [=[
namespace qel::fixture {
class Shape {
public:
    virtual ~Shape() {}
    virtual int corners() const { return 0; }
};
}
]=])

# The installed headers, once, for every case to copy.
set(installed ${WORK_DIR}/installed)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${installed}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "installing the build failed:\n${err}")
endif()

set(failures "")
foreach(index RANGE 1 ${cases})
  set(name "${name_${index}}")
  set(expected "${expected_${index}}")
  set(tree ${WORK_DIR}/${index})
  file(COPY ${installed}/${INCLUDEDIR}/ DESTINATION ${tree}/include)
  file(WRITE ${tree}/include/bad/QelBad.h "#pragma once\n${text_${index}}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DINCLUDE_DIR=${tree}/include -DLIB_DIR=${installed}/${LIBDIR}
      -DTOOL=${TOOL} -DCXX_COMPILER=${CXX_COMPILER} -DWORK_DIR=${tree}/check -DSANITIZE=${SANITIZE} -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  qel_judge_case("${name}" "${expected}" "${result}" "${out}" failures)
endforeach()

if(failures)
  string(REPLACE ";" "\n\n" text "${failures}")
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "Header check: ${cases} cases, each passed or refused as it should be")
