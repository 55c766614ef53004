// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a member, which a function must hold or must not hold. They
// expand to clang attributes under clang and to nothing elsewhere; they own
// nothing and cost nothing at run time. cmake's DRAVIK_THREAD_SAFETY turns the
// check on. Prefixed, because Abseil (pulled in by gRPC) defines the bare names.
#pragma once

#if defined(__clang__)
#define DRAVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DRAVIK_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks, named `x` in the messages ("mutex").
#define DRAVIK_CAPABILITY(x) DRAVIK_THREAD_ANNOTATION(capability(x))
// On a class: an RAII guard that holds a lock from construction to destruction.
#define DRAVIK_SCOPED_CAPABILITY DRAVIK_THREAD_ANNOTATION(scoped_lockable)

// On a member: read or written only with `x` held (reads: at least shared).
#define DRAVIK_GUARDED_BY(x) DRAVIK_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded by `x`.
#define DRAVIK_PT_GUARDED_BY(x) DRAVIK_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller holds these (exclusively / at least shared).
#define DRAVIK_REQUIRES(...) DRAVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DRAVIK_REQUIRES_SHARED(...) DRAVIK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold these (the function takes them).
#define DRAVIK_EXCLUDES(...) DRAVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or lets go of these (no argument: `this`, or for a
// guard the lock it holds).
#define DRAVIK_ACQUIRE(...) DRAVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DRAVIK_RELEASE(...) DRAVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DRAVIK_ACQUIRE_SHARED(...) DRAVIK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define DRAVIK_RELEASE_SHARED(...) DRAVIK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Lets go of a lock however it is held: a guard's destructor over a shared hold.
#define DRAVIK_RELEASE_GENERIC(...) DRAVIK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function returning bool: its first argument is the value returned when
// it took the lock; the others are the locks (none: `this`).
#define DRAVIK_TRY_ACQUIRE(...) DRAVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define DRAVIK_TRY_ACQUIRE_SHARED(...) DRAVIK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: from here on the analysis takes the lock as held (not checked).
#define DRAVIK_ASSERT_CAPABILITY(x) DRAVIK_THREAD_ANNOTATION(assert_capability(x))

// On a function: not checked. Only where the analysis cannot follow the
// locking, with a comment saying why.
#define DRAVIK_NO_THREAD_SAFETY_ANALYSIS DRAVIK_THREAD_ANNOTATION(no_thread_safety_analysis)
