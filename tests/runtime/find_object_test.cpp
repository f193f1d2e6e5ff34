// The stand-in for _dl_find_object (src/runtime/find_object.cpp), which the
// unwinder uses on a C library before 2.35, answers as the C library's own.
#include "runtime/find_object.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace marlowkest::testing {
namespace {

// Without an initialiser this lands in the zero-filled part of the data segment, which has no
// bytes in the file, while the next variable does. The two probe different parts of one object's
// mapping.
int zeroed_data;
int initialised_data = 1;

void* address(std::uintptr_t value) { return reinterpret_cast<void*>(value); }

// Puts the same address to both functions. The fields are compared only after a result of 0, since
// any other result means no object was found and there is nothing to describe. A failed ASSERT
// returns from this helper alone, so the caller goes on to its next address.
void expectSameAnswer(const std::string& what, void* at) {
  SCOPED_TRACE(what);
  dl_find_object expected{};
  dl_find_object found{};
  const int expected_result = ::_dl_find_object(at, &expected);
  ASSERT_EQ(runtime::FindObject(at, &found), expected_result);
  if (expected_result != 0) return;
  EXPECT_EQ(found.dlfo_flags, expected.dlfo_flags);
  EXPECT_EQ(found.dlfo_map_start, expected.dlfo_map_start);
  EXPECT_EQ(found.dlfo_map_end, expected.dlfo_map_end);
  EXPECT_EQ(found.dlfo_link_map, expected.dlfo_link_map);
  EXPECT_EQ(found.dlfo_eh_frame, expected.dlfo_eh_frame);
}

TEST(FindObjectTest, AnswersAsTheCLibrary) {
  auto heap = std::make_unique<int>(0);
  int on_stack = 0;
  // No row states an expected answer, because the C library's result decides it. getauxval gives 0
  // for an entry the kernel did not supply, which turns that row into another null address.
  const std::vector<std::pair<std::string, void*>> cases = {
      {"this test's code", reinterpret_cast<void*>(&expectSameAnswer)},
      {"this test's data", &initialised_data},
      {"this test's zeroed data", &zeroed_data},
      {"the C library's code", dlsym(RTLD_DEFAULT, "write")},
      {"the C++ runtime's data", const_cast<std::type_info*>(&typeid(int))},
      {"the loader's first page", address(getauxval(AT_BASE))},
      {"the kernel's vDSO", address(getauxval(AT_SYSINFO_EHDR))},
      {"the heap", heap.get()},
      {"the stack", &on_stack},
      {"no address", nullptr},
  };
  for (const auto& [what, at] : cases) {
    expectSameAnswer(what, at);
    // The edges of the object's mapping, and past them.
    dl_find_object object{};
    // An address in no object, such as null, has no edges to try.
    if (::_dl_find_object(at, &object) != 0) continue;
    const auto start = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
    const auto end = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
    expectSameAnswer(what + ", first byte", address(start));
    expectSameAnswer(what + ", last byte", address(end - 1));
    // dlfo_map_end is one past the mapping, so end - 1 is the last address inside it and end the
    // first outside. Another object may begin there, so only agreement is required.
    expectSameAnswer(what + ", just after", address(end));
    expectSameAnswer(what + ", just before", address(start - 1));
  }
}

}  // namespace
}  // namespace marlowkest::testing
