// Lock rules the compiler checks: clang's thread-safety attributes
// (-Wthread-safety), empty for other compilers. The port lock is the only lock
// the driver takes; asynPortDriver is its capability, so a member of a port
// driver reads
//   int mCount KX_GUARDED_BY(this);        // protected by the port lock
//   void publish() KX_REQUIRES(this);      // called with the port lock held
// and asynPortLock is the one way to hold it for a scope.
#pragma once

#if defined(__clang__)
#define KX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KX_THREAD_ATTRIBUTE(x)
#endif

#define KX_CAPABILITY(name) KX_THREAD_ATTRIBUTE(capability(name))
#define KX_SCOPED_CAPABILITY KX_THREAD_ATTRIBUTE(scoped_lockable)
#define KX_GUARDED_BY(lock) KX_THREAD_ATTRIBUTE(guarded_by(lock))
#define KX_PT_GUARDED_BY(lock) KX_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define KX_REQUIRES(...) KX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define KX_EXCLUDES(...) KX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define KX_ACQUIRE(...) KX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define KX_RELEASE(...) KX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow; each use
// says why.
#define KX_NO_THREAD_SAFETY_ANALYSIS KX_THREAD_ATTRIBUTE(no_thread_safety_analysis)
