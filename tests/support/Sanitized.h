#pragma once
#include <cstdlib>
#include <string>

// Large trees, soak loops and many restarts run smaller under the
// sanitizers, which make each step several times slower; the plain build
// runs them at full size.
namespace telu::test {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A child's own sanitizer options are added to the ones this program runs
// with, never put in their place: the test runner's (a preloaded library
// allowed beside the runtime) must hold in every child too.
inline std::string WithInheritedSanitizerOptions(const std::string& entry) {
  static const std::string kName = "ASAN_OPTIONS=";
  const char* inherited = std::getenv("ASAN_OPTIONS");
  if (entry.rfind(kName, 0) != 0 || inherited == nullptr || *inherited == '\0') return entry;
  return kName + inherited + ":" + entry.substr(kName.size());
}

}  // namespace telu::test
