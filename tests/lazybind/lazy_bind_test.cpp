// Functions bound on first call: the first call arrives with every argument intact (registers,
// vector registers, the stack, a variadic call's vector count), many threads making it at once
// all arrive, and a library or function that is missing ends the process naming it.
// Each case runs in a fresh process (the death-test child re-runs this program), because only
// the first call of a process goes through the binder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern "C" {
double vemo_lazy_testlib_mix(int a, double b, long c, double d, int e, double f, long g, double h,
                             int i, double j, long k, double l, int m, double n, long o, double p,
                             int q, double r);
double vemo_lazy_testlib_sum(int count, ...);
double vemo_lazy_testlib_absent(int);
}

namespace {

// The same sum as the library's, computed here.
double expected_mix(int s) {
  double sum = 0;
  for (int i = 1; i <= 18; ++i) sum += i * (s + i + (i % 2 == 0 ? 0.25 : 0));
  return sum;
}

double call_mix(int s) {
  return vemo_lazy_testlib_mix(s + 1, s + 2.25, s + 3, s + 4.25, s + 5, s + 6.25, s + 7, s + 8.25,
                               s + 9, s + 10.25, s + 11, s + 12.25, s + 13, s + 14.25, s + 15,
                               s + 16.25, s + 17, s + 18.25);
}

void load_test_library() {
  // Loaded by its path: the binder then finds it under its run-time name.
  if (!::dlopen(VEMO_LAZY_TESTLIB, RTLD_NOW | RTLD_LOCAL)) {
    std::fprintf(stderr, "cannot load the test library: %s\n", ::dlerror());
    std::exit(2);
  }
}

class LazyBind : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LazyBind, FirstCallKeepsRegisterStackAndVariadicArguments) {
  EXPECT_EXIT(
      {
        load_test_library();
        // The variadic call first: it is the one that binds, with %al and %xmm0-7 in use.
        const double sum = vemo_lazy_testlib_sum(9, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5);
        const double mix = call_mix(0);
        const bool ok = sum == 1.5 + 5.0 + 10.5 + 18.0 + 27.5 + 39.0 + 52.5 + 68.0 + 85.5 &&
                        mix == expected_mix(0) && call_mix(100) == expected_mix(100);
        std::fprintf(stderr, "sum %.17g mix %.17g\n", sum, mix);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LazyBind, ManyThreadsMakingTheFirstCallAtOnceAllArrive) {
  EXPECT_EXIT(
      {
        load_test_library();
        constexpr int kThreads = 16;
        std::barrier start(kThreads);
        std::vector<int> wrong(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 50; ++round)
              if (call_mix(t * 1000 + round) != expected_mix(t * 1000 + round)) ++wrong[t];
          });
        for (auto& thread : threads) thread.join();
        int failures = 0;
        for (int w : wrong) failures += w;
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LazyBind, MissingLibraryEndsTheProcessNamingIt) {
  EXPECT_DEATH(call_mix(0), "vemo: cannot load libvemo_lazy_testlib\\.so \\(libvemo_lazy_testlib\\.so\\): ");
}

TEST_F(LazyBind, MissingFunctionEndsTheProcessNamingIt) {
  EXPECT_DEATH(
      {
        load_test_library();
        vemo_lazy_testlib_absent(1);
      },
      "vemo: cannot find vemo_lazy_testlib_absent \\(libvemo_lazy_testlib\\.so\\): ");
}

}  // namespace
