// The process-wide network thread: one io_context that serves the sockets of
// every conversation, alive while any conversation holds it.
#include "net_context.h"

#include <mutex>
#include <system_error>

namespace convsdk {

namespace {

std::mutex g_net_mutex;
std::weak_ptr<NetContext>* g_net_context = nullptr;  // never freed: outlives exit

}  // namespace

std::shared_ptr<NetContext> NetContext::Acquire() {
  std::lock_guard<std::mutex> lock(g_net_mutex);
  if (g_net_context == nullptr) g_net_context = new std::weak_ptr<NetContext>();
  std::shared_ptr<NetContext> context = g_net_context->lock();
  if (context) return context;
  try {
    context.reset(new NetContext());
    context->thread_ = std::thread([raw = context.get()] { raw->Run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  *g_net_context = context;
  return context;
}

NetContext::NetContext() : work_(io_.get_executor()) {}

NetContext::~NetContext() {
  // Every socket is closed by now; what is left are handlers finishing with
  // operation_aborted. Run them to the end, then stop.
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

void NetContext::Run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A handler threw: the others must still run. Handlers are written not
      // to throw; this is a last guard for the thread's life.
    }
  }
}

}  // namespace convsdk
