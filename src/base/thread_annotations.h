// Lock contracts the compiler checks: clang's -Wthread-safety analysis reads
// these attributes; other compilers see nothing. Mark a member guarded by a
// Mutex with GUARDED_BY(mu_), a function that must be called with it held
// with REQUIRES(mu_), one that takes it itself with EXCLUDES(mu_).
#pragma once

#if defined(__clang__)
#define TAVRO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TAVRO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TAVRO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TAVRO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TAVRO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TAVRO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) TAVRO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVRO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TAVRO_THREAD_ATTRIBUTE(no_thread_safety_analysis)
