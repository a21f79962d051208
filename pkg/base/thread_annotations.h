// Macros that state locking contracts in declarations, so that clang's
// thread-safety analysis (-Wthread-safety) checks them: which mutex guards a
// member, which lock a function needs or must not hold, which functions take
// and release a lock. Other compilers see nothing. Header only; it holds no
// state.
//
// Mutexes that the analysis knows are base::Mutex and base::SharedMutex
// (pkg/base/mutex.h); std::mutex is invisible to it. Abseil's headers
// (through gRPC's) define some of the same names, with the same meaning;
// whichever comes first is kept.
#pragma once

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

// On a type: objects of it are locks ("mutex" in the analysis' messages).
#ifndef CAPABILITY
#define CAPABILITY(x) CORVANE_THREAD_ANNOTATION(capability(x))
#endif
// On a type: an object that holds a lock from construction to destruction.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
#endif

// On a member: read and written only with the lock held (reads may share it).
#ifndef GUARDED_BY
#define GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(guarded_by(x))
#endif
// On a pointer member: what it points to is guarded; the pointer is not.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// On a function: the caller holds the lock (exclusively, or at least shared).
#ifndef REQUIRES
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) CORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
// On a function: the caller must not hold the lock (the function takes it).
#ifndef EXCLUDES
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// On a function: it takes or releases the lock and returns that way.
#ifndef ACQUIRE
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) CORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) CORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
// On a function: it takes the lock only when it returns the given value.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
// On a function: it fails (ends the process) unless the lock is held.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(assert_capability(x))
#endif

// On a function: the analysis skips its body. Each use says why.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
