// A connection as its conversation sees it. A conversation outlives its
// connections (protocol version 2) and talks to whichever is attached.
#ifndef ZORVIK_SERVICE_LINK_H_
#define ZORVIK_SERVICE_LINK_H_

#include <functional>

#include "dialog/replay_log.h"

namespace zorvik {

class Link {
 public:
  virtual ~Link() = default;
  // Thread-safe: each posts to the connection's own strand, in call order.
  virtual void Write(bool text, SharedBytes data) = 0;
  // No more frames after those written; close with `ws_code` (1000 after
  // `stopped`: the client closes first, if in time).
  virtual void Finish(int ws_code) = 0;
  // Closes at once, without telling the conversation (another connection
  // took its place, or the session ended).
  virtual void Drop() = 0;
  // Runs `fn` on the connection's strand, where InputWaiting may be asked.
  virtual void Post(std::function<void()> fn) = 0;
  // Only on the connection's strand: bytes from the client not yet handed on.
  virtual bool InputWaiting() = 0;
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_LINK_H_
