#pragma once
// Large trees, soak loops and many restarts run smaller under the
// sanitizers, which make each step several times slower; the plain build
// runs them at full size.
namespace telu::test {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace telu::test
