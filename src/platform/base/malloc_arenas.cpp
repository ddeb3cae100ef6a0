/*
 * Limits how many arenas glibc's malloc may create, unless the environment already names that
 * setting; with other C libraries it does nothing.
 */
#include "platform/base/malloc_arenas.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void CapMallocArenas(int arenas) {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES");
      t && std::strstr(t, "glibc.malloc.arena_max")) {
    return;
  }
  mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

}  // namespace platform
