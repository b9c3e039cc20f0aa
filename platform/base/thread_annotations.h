// Thread-safety annotations over clang's attributes: which lock guards a member, which locks a
// function needs held or not held, which a function takes or gives back. clang checks them with
// -Wthread-safety (the `include_directions` ctest's sibling, `thread_safety`, builds with it);
// other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TOVAKI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVAKI_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) TOVAKI_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY TOVAKI_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(lock) TOVAKI_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer member points at is read and written only with the lock held.
#define PT_GUARDED_BY(lock) TOVAKI_THREAD_ANNOTATION(pt_guarded_by(lock))
// This lock is taken before the other ones when both are held.
#define ACQUIRED_BEFORE(...) TOVAKI_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the locks.
#define REQUIRES(...) TOVAKI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them).
#define EXCLUDES(...) TOVAKI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the locks and returns holding them.
#define ACQUIRE(...) TOVAKI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function takes the locks when it returns `result`.
#define TRY_ACQUIRE(...) TOVAKI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function gives the locks back.
#define RELEASE(...) TOVAKI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) TOVAKI_THREAD_ANNOTATION(lock_returned(lock))
// The function is not checked: its locking is beyond what the analysis follows. Say why.
#define NO_THREAD_SAFETY_ANALYSIS TOVAKI_THREAD_ANNOTATION(no_thread_safety_analysis)
