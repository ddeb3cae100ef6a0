#pragma once

namespace platform {

// Caps glibc's malloc arenas at `arenas` for the rest of the process, unless the operator set
// MALLOC_ARENA_MAX or glibc.malloc.arena_max in GLIBC_TUNABLES (theirs holds). By default glibc
// gives each new thread an arena of its own, up to eight per core, and freed memory stays in
// the arena that had it: a charge run's workers each keep a few hundred KB of free pages, more
// the more companies pass through them. Only a thread created after the call is affected, so
// call it first in main. A no-op where malloc is not glibc's (the sanitizers' builds).
void CapMallocArenas(int arenas);

}  // namespace platform
