// What the engine's hot code asks of the compiler beyond the language:
// functions inlined where a call would cost more than their work, loops
// unrolled so that their vectors stay in registers, and regions of a file
// compiled for an instruction set that the package's baseline lacks (the
// kernel files, whose functions run only where the CPU has that set). Every
// such request is written here, once. Nothing here includes R.
#pragma once

#if defined(__GNUC__)
#define DRAVELKIN_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define DRAVELKIN_ALWAYS_INLINE inline
#endif

// Keeps a function's rarer body out of its caller's hot code: the walk's
// per-value function stays small where most values take no such branch.
#if defined(__GNUC__)
#define DRAVELKIN_NOINLINE __attribute__((noinline))
#else
#define DRAVELKIN_NOINLINE
#endif

// Starts a function on a 64-byte line. The walk's recursion runs in a few
// small functions, and where they began 32 bytes into a line, a change to
// another file that moved them ran a list nested 1000 deep 12% slower
// (Zen 3): aligned, their speed no longer depends on what is linked before.
#if defined(__GNUC__)
#define DRAVELKIN_LINE_ALIGNED __attribute__((aligned(64)))
#else
#define DRAVELKIN_LINE_ALIGNED
#endif

// A hint to fetch the cache line at `address`; never a read, so an
// address past the end of a run, or none at all, is harmless.
#if defined(__GNUC__)
#define DRAVELKIN_PREFETCH(address) __builtin_prefetch(address)
#else
#define DRAVELKIN_PREFETCH(address) ((void)(address))
#endif

#define DRAVELKIN_PRAGMA(text) _Pragma(#text)

// Unrolls the loop that follows whole (GCC and clang both read this form).
#define DRAVELKIN_UNROLL_16 DRAVELKIN_PRAGMA(GCC unroll 16)

// Everything between BEGIN and END is compiled for instruction set `isa`
// (a string, as the compiler's target attribute names it: "avx2").
#if defined(__clang__)
#define DRAVELKIN_TARGET_BEGIN(isa) \
  DRAVELKIN_PRAGMA(                 \
      clang attribute push(__attribute__((target(isa))), apply_to = function))
#define DRAVELKIN_TARGET_END DRAVELKIN_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define DRAVELKIN_TARGET_BEGIN(isa) \
  DRAVELKIN_PRAGMA(GCC push_options) DRAVELKIN_PRAGMA(GCC target(isa))
#define DRAVELKIN_TARGET_END DRAVELKIN_PRAGMA(GCC pop_options)
#else
#define DRAVELKIN_TARGET_BEGIN(isa)
#define DRAVELKIN_TARGET_END
#endif
