// A bounded set of reusable instances of a library object that is not safe
// to share between threads (a cascade classifier, an OCR engine): made on
// demand up to a limit, then lent out one caller at a time.
#ifndef ZORVIK_PERCEPTION_INSTANCE_POOL_H_
#define ZORVIK_PERCEPTION_INSTANCE_POOL_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "status.h"
#include "zorvik/mutex.h"

namespace zorvik {
namespace perception {

// Thread-safe. Leases must end before the pool is destroyed.
template <typename T>
class InstancePool {
 public:
  // Makes one instance or says why it could not.
  using Factory = std::function<Status(std::unique_ptr<T>*)>;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : pool_(other.pool_), item_(std::move(other.item_)) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Reset();
        pool_ = other.pool_;
        item_ = std::move(other.item_);
        other.pool_ = nullptr;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    ~Lease() { Reset(); }
    T* get() const { return item_.get(); }
    void Reset() {
      if (pool_ != nullptr && item_) pool_->Return(std::move(item_));
      pool_ = nullptr;
    }

   private:
    friend class InstancePool;
    Lease(InstancePool* pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    InstancePool* pool_ = nullptr;
    std::unique_ptr<T> item_;
  };

  InstancePool(Factory factory, int limit) : factory_(std::move(factory)), limit_(limit) {}
  InstancePool(const InstancePool&) = delete;
  InstancePool& operator=(const InstancePool&) = delete;

  // A free instance, a new one while under the limit, or kUnavailable.
  Status Acquire(Lease* out) {
    out->Reset();
    std::unique_ptr<T> item;
    {
      MutexLock lock(&mu_);
      if (!free_.empty()) {
        item = std::move(free_.back());
        free_.pop_back();
      } else if (made_ >= limit_) {
        return Status::Error(Status::kUnavailable, "all instances busy");
      } else {
        ++made_;  // reserved; made outside the lock, it may take a while
      }
    }
    if (item) {
      *out = Lease(this, std::move(item));
      return Status::Ok();
    }
    Status status = factory_(&item);
    if (!status.ok() || !item) {
      MutexLock lock(&mu_);
      --made_;
      return status.ok() ? Status::Internal("factory made nothing") : status;
    }
    *out = Lease(this, std::move(item));
    return Status::Ok();
  }

 private:
  void Return(std::unique_ptr<T> item) {
    MutexLock lock(&mu_);
    free_.push_back(std::move(item));
  }

  const Factory factory_;
  const int limit_;
  Mutex mu_;
  int made_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<T>> free_ GUARDED_BY(mu_);
};

}  // namespace perception
}  // namespace zorvik

#endif  // ZORVIK_PERCEPTION_INSTANCE_POOL_H_
