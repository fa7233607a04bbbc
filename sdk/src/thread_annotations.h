// Clang thread-safety attributes, empty for compilers without the analysis.
#ifndef CONVSDK_SRC_THREAD_ANNOTATIONS_H_
#define CONVSDK_SRC_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
// Lets lock rules written on fields and functions be checked by Clang at compile time. Under other
// compilers the macros below expand to nothing, so an annotation never changes what the program
// does at run time.
#define CONVSDK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define CONVSDK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) CONVSDK_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY CONVSDK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) CONVSDK_THREAD_ATTRIBUTE(guarded_by(x))
// Guards the object pointed to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) CONVSDK_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRE(...) CONVSDK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CONVSDK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define REQUIRES(...) CONVSDK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CONVSDK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CONVSDK_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // CONVSDK_SRC_THREAD_ANNOTATIONS_H_
