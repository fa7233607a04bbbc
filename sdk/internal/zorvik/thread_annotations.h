// Clang thread-safety attributes, empty for compilers without the analysis.
#ifndef ZORVIK_THREAD_ANNOTATIONS_H_
#define ZORVIK_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
// The annotation macros below all expand through ZORVIK_THREAD_ATTRIBUTE, so this one switch
// decides whether clang sees them or they vanish. They emit no code: clang reads them at compile
// time, when its -Wthread-safety warnings are on, to check which locks are held.
#define ZORVIK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZORVIK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ZORVIK_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ZORVIK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ZORVIK_THREAD_ATTRIBUTE(guarded_by(x))
// Covers the data a pointer points to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) ZORVIK_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRE(...) ZORVIK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZORVIK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define REQUIRES(...) ZORVIK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZORVIK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZORVIK_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // ZORVIK_THREAD_ANNOTATIONS_H_
