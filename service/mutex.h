// A mutex and its scoped lock with clang's thread-safety annotations, so that
// -Wthread-safety checks which data each lock guards.
#ifndef ZORVIK_SERVICE_MUTEX_H_
#define ZORVIK_SERVICE_MUTEX_H_

#include <mutex>

#if defined(__clang__)
// Gives the service a mutex and a scoped lock that clang's static analysis can follow. The macros
// become attributes under clang and nothing elsewhere, so they never change what the code does at
// run time.
#define ZSVC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZSVC_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZSVC_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZSVC_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZSVC_THREAD_ANNOTATION(guarded_by(x))
// For a function that expects its caller to hold the lock already.
#define REQUIRES(...) ZSVC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZSVC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZSVC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace zorvik {

// Not recursive, as std::mutex is not: a thread that holds it must not call Lock again.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex for the life of the object, so early returns release it too; the mutex must
// outlive it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_MUTEX_H_
