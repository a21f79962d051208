// Macros that state locking contracts in declarations, so that clang's
// thread-safety analysis (-Wthread-safety) checks them: which mutex guards a
// member, which lock a function needs or must not hold, which functions take
// and release a lock. Other compilers see nothing. Header only; it holds no
// state.
//
// Mutexes that the analysis knows are base::Mutex and base::SharedMutex
// (pkg/base/mutex.h); std::mutex is invisible to it.
#pragma once

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

// On a type: objects of it are locks ("mutex" in the analysis' messages).
#define CAPABILITY(x) CORVANE_THREAD_ANNOTATION(capability(x))
// On a type: an object that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)

// On a member: read and written only with the lock held (reads may share it).
#define GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded; the pointer is not.
#define PT_GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or releases the lock and returns that way.
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it takes the lock only when it returns the given value.
#define TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it fails (ends the process) unless the lock is held.
#define ASSERT_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(assert_capability(x))

// On a function: the analysis skips its body. Each use says why.
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
