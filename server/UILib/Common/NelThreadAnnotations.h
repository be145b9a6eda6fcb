// Clang's thread-safety annotations: the compiler checks that the guarded
// data is touched only with its lock held (the Clang tree of CI builds with
// -Wthread-safety as an error). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define NEL_TSA(x) __attribute__((x))
#else
#define NEL_TSA(x)
#endif

#define NEL_CAPABILITY(name) NEL_TSA(capability(name))
#define NEL_SCOPED_CAPABILITY NEL_TSA(scoped_lockable)
#define NEL_GUARDED_BY(lock) NEL_TSA(guarded_by(lock))
#define NEL_PT_GUARDED_BY(lock) NEL_TSA(pt_guarded_by(lock))
#define NEL_REQUIRES(...) NEL_TSA(requires_capability(__VA_ARGS__))
#define NEL_REQUIRES_SHARED(...) NEL_TSA(requires_shared_capability(__VA_ARGS__))
#define NEL_ACQUIRE(...) NEL_TSA(acquire_capability(__VA_ARGS__))
#define NEL_ACQUIRE_SHARED(...) NEL_TSA(acquire_shared_capability(__VA_ARGS__))
#define NEL_RELEASE(...) NEL_TSA(release_capability(__VA_ARGS__))
#define NEL_RELEASE_SHARED(...) NEL_TSA(release_shared_capability(__VA_ARGS__))
#define NEL_RELEASE_GENERIC(...) NEL_TSA(release_generic_capability(__VA_ARGS__))
#define NEL_TRY_ACQUIRE(...) NEL_TSA(try_acquire_capability(__VA_ARGS__))
#define NEL_TRY_ACQUIRE_SHARED(...) NEL_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define NEL_EXCLUDES(...) NEL_TSA(locks_excluded(__VA_ARGS__))
#define NEL_NO_THREAD_SAFETY_ANALYSIS NEL_TSA(no_thread_safety_analysis)
