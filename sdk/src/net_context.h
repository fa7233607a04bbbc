// The process-wide network thread: one io_context that serves the sockets of
// every conversation, alive while any conversation holds it.
#ifndef CONVSDK_SRC_NET_CONTEXT_H_
#define CONVSDK_SRC_NET_CONTEXT_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>

namespace convsdk {

class NetContext {
 public:
  // The running context, started on first use; null when the thread cannot
  // be started. The last holder's release stops and joins the thread, so it
  // must never be released on the network thread itself. The join is
  // bounded: host name lookups, which cannot be cancelled, are no work of
  // the context (see the transport).
  static std::shared_ptr<NetContext> Acquire();

  ~NetContext();
  NetContext(const NetContext&) = delete;
  NetContext& operator=(const NetContext&) = delete;

  boost::asio::io_context& io() { return io_; }
  bool OnNetworkThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  NetContext();
  void Run();

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace convsdk

#endif  // CONVSDK_SRC_NET_CONTEXT_H_
