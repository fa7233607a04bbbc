// A zorvik-service Server started on a loopback port the system picks, for
// the tests that talk to it over real sockets, and a bounded wait.
#ifndef ZORVIK_TESTS_SERVICE_TEST_SERVER_H_
#define ZORVIK_TESTS_SERVICE_TEST_SERVER_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "net/server.h"

namespace zorvik {
namespace wstest {

// Port 0, two network threads, the one key, a short close wait.
inline ServerConfig LoopbackConfig(const char* key) {
  ServerConfig config;
  config.port = 0;
  config.threads = 2;
  EXPECT_TRUE(config.keys.Add(key).ok());
  config.close_wait_ms = 500;
  return config;
}

inline std::unique_ptr<Server> StartServer(ServerConfig config) {
  Status status;
  std::unique_ptr<Server> server = Server::Create(std::move(config), &status);
  EXPECT_TRUE(status.ok()) << status.message();
  if (server) server->Start();
  return server;
}

// Polls `done` until it holds; false after `limit` (far above what a
// sanitizer or emulated run needs for what the tests wait on).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace wstest
}  // namespace zorvik

#endif  // ZORVIK_TESTS_SERVICE_TEST_SERVER_H_
