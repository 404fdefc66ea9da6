// Exhausted memory: one line naming the size that was asked for, then abort.
// Each case runs in a death test's child under a small address-space limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/allocation.hpp"

namespace ctl::common {
namespace {

// A sanitizer's allocator answers a failed allocation with its own report, and
// its shadow memory does not fit a small address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kMiB = std::size_t{1} << 20;

void limit_address_space(std::size_t bytes) {
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_AS, &limit);
}

TEST(AllocationDeathTest, NamesTheSizeAskedForAndAborts) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator reports exhausted memory itself";
#ifdef CTL_TESTS_UNDER_EMULATOR
  GTEST_SKIP() << "under an emulator an address-space limit binds the emulator too";
#endif
  // Forked, not started anew: an emulated test program cannot exec itself.
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* name;
    std::size_t size;
    bool grow;  // grow a block that is already there, rather than a new one
  } cases[] = {
      {"a new block", 3000 * kMiB + 7, false},
      {"a block grown", 2048 * kMiB, true},
      {"more than any address space", SIZE_MAX - 15, false},
  };
  for (const auto& c : cases) {
    const std::string line = "^memory allocation of " + std::to_string(c.size) + " bytes failed\n$";
    EXPECT_EXIT(
        {
          void* block = c.grow ? common::checked_realloc(nullptr, 4096) : nullptr;
          limit_address_space(1024 * kMiB);
          common::checked_realloc(block, c.size);
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), line)
        << c.name;
  }
}

TEST(Allocation, ASizeOfZeroIsABlockAllTheSame) {
  // realloc of a block to 0 bytes may free it and give null, which would read
  // as exhausted memory.
  for (void* block : {static_cast<void*>(nullptr), std::malloc(16)}) {
    void* resized = common::checked_realloc(block, 0);
    EXPECT_NE(resized, nullptr);
    std::free(resized);
  }
}

}  // namespace
}  // namespace ctl::common
