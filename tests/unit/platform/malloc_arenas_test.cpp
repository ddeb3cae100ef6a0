// The cap on malloc arenas and the operator's setting.

#include "platform/base/malloc_arenas.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif

int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")); ++p) ++n;
  std::free(text);
  return n;
}

// In a child of its own (this process may hold arenas already): sets or clears the operator's
// MALLOC_ARENA_MAX, caps at two, then has eight threads allocate at the same time and gives
// back how many arenas that took.
int ArenasInChild(const char* operator_setting) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (operator_setting) {
      setenv("MALLOC_ARENA_MAX", operator_setting, 1);
    } else {
      unsetenv("MALLOC_ARENA_MAX");
    }
    unsetenv("GLIBC_TUNABLES");
    platform::CapMallocArenas(2);
    std::barrier all_hold(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        std::vector<char> held(1000);
        all_hold.arrive_and_wait();
      });
    }
    for (auto& t : threads) t.join();
    _exit(Arenas());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MallocArenas, CapHoldsForThreadsStartedAfterIt) {
  if (!kGlibcMalloc) GTEST_SKIP() << "the sanitizers bring their own malloc";
  EXPECT_EQ(ArenasInChild(nullptr), 2);
}

TEST(MallocArenas, OperatorsSettingWins) {
  if (!kGlibcMalloc) GTEST_SKIP() << "the sanitizers bring their own malloc";
  // Set after glibc read its environment, so no limit applies at all: one arena per thread.
  EXPECT_EQ(ArenasInChild("3"), 9);
}

}  // namespace
