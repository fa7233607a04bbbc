// Forwarding and faults for one proxied connection.
#include "fault_proxy_connection.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <utility>

namespace zorviktest {

namespace asio = boost::asio;

// Relays bytes between an accepted client socket and a connection it opens to the target, and
// breaks that relay when a fault rule says so. Pump drives each pipe: it looks at the pipe's flags
// and starts a read, a write or a half close, and the completions OnRead and OnWrite call it
// again. Arm installs a rule, Pump spends its byte budget, and Fire turns it into a cut, a reset,
// a stall or a blackhole. state_ only moves forward, and Finish is where it ends. Handlers keep
// the object alive through shared_from_this, so a shared_ptr must own it before Start.
ProxyConnection::ProxyConnection(tcp::socket client, tcp::endpoint target,
                                 const FaultProxy::Options& options, Hooks hooks)
    : client_(std::move(client)),
      server_(client_.get_executor()),
      target_(std::move(target)),
      drain_limit_(options.drain_limit),
      hooks_(std::move(hooks)),
      up_{Direction::kClientToServer, &client_, &server_, std::vector<char>(options.buffer_bytes)},
      down_{Direction::kServerToClient, &server_, &client_,
            std::vector<char>(options.buffer_bytes)},
      rule_timer_(client_.get_executor()),
      stall_timer_(client_.get_executor()),
      drain_timer_(client_.get_executor()) {}

void ProxyConnection::Start(std::optional<FaultRule> rule) {
  waiting_rule_ = std::move(rule);
  server_.async_connect(target_, [self = shared_from_this()](const error_code& ec) {
    self->OnConnect(ec);
  });
}

void ProxyConnection::Apply(const FaultRule& rule) {
  // Before the connect completes, a new rule overwrites the one given to Start, so only the latest
  // is armed. While draining or done, the rule is dropped.
  if (state_ == State::kConnecting) {
    waiting_rule_ = rule;
  } else if (state_ == State::kForwarding) {
    Arm(rule);
  }
}

void ProxyConnection::Stop() {
  // A draining connection has already had its cut, so it is still reported as kCut. Once done,
  // Finish ignores the call.
  Finish(state_ == State::kDraining ? ConnectionEnd::kCut : ConnectionEnd::kStopped);
}

void ProxyConnection::OnConnect(const error_code& ec) {
  if (state_ != State::kConnecting) return;
  if (ec) {
    Reset(ConnectionEnd::kUnreachable);
    return;
  }
  state_ = State::kForwarding;
  error_code ignored;
  // Small writes go out at once, so byte counts line up with what the peers see.
  client_.set_option(tcp::no_delay(true), ignored);
  server_.set_option(tcp::no_delay(true), ignored);
  if (waiting_rule_) {
    FaultRule rule = *waiting_rule_;
    waiting_rule_.reset();
    Arm(rule);  // pumps both pipes
  } else {
    Pump(up_);
    Pump(down_);
  }
}

void ProxyConnection::Pump(Pipe& pipe) {
  // While forwarding, a pipe reads or writes but never both, because both use the same buffer.
  // Extra calls to Pump therefore do nothing until the operation under way completes.
  if (state_ != State::kForwarding || pipe.reading || pipe.writing) return;
  // Checked before stalled_, since a blackhole sets both flags and must keep reading so that the
  // sender is not held up.
  if (dropping_) {
    if (!pipe.eof) StartRead(pipe);
    return;
  }
  if (stalled_) return;  // what was read stays held; the rest waits in the kernel
  if (pipe.held > 0) {
    size_t bytes = pipe.held;
    if (Counts(pipe)) {
      // With 5000 bytes held and a budget of 1000, only 1000 are written and 4000 stay held. The
      // budget is charged when the write starts, so two pipes sharing a kEither rule cannot spend
      // the same bytes twice.
      bytes = std::min<uint64_t>(bytes, budget_);
      if (bytes == 0) return;  // the rule fires once the writes under way are done
      budget_ -= bytes;
    }
    pipe.writing = true;
    asio::async_write(*pipe.to, asio::buffer(pipe.buffer.data() + pipe.offset, bytes),
                      [self = shared_from_this(), &pipe](const error_code& ec, size_t n) {
                        self->OnWrite(pipe, ec, n);
                      });
    return;
  }
  // Reached only with nothing held, so the peer gets the end of the stream after the last byte.
  if (pipe.eof) {
    if (!pipe.shut) {
      pipe.shut = true;
      error_code ignored;
      pipe.to->shutdown(tcp::socket::shutdown_send, ignored);
      if (up_.shut && down_.shut) Finish(ConnectionEnd::kClosed);
    }
    return;
  }
  StartRead(pipe);
}

void ProxyConnection::StartRead(Pipe& pipe) {
  pipe.reading = true;
  pipe.from->async_read_some(asio::buffer(pipe.buffer),
                             [self = shared_from_this(), &pipe](const error_code& ec, size_t n) {
                               self->OnRead(pipe, ec, n);
                             });
}

void ProxyConnection::OnRead(Pipe& pipe, const error_code& ec, size_t bytes) {
  pipe.reading = false;
  if (state_ == State::kDone) return;
  if (state_ == State::kDraining) {
    if (ec) {
      // While draining, an error counts as the end just like a clean close, so a peer that resets
      // cannot keep the drain going.
      pipe.eof = true;
      if (up_.eof && down_.eof) Finish(ConnectionEnd::kCut);
    } else {
      DrainRead(pipe);
    }
    return;
  }
  if (ec) {
    if (ec == asio::error::eof) {
      pipe.eof = true;
      Pump(pipe);
    } else {
      Finish(ConnectionEnd::kPeerError);
    }
    return;
  }
  if (!dropping_) {
    pipe.offset = 0;
    pipe.held = bytes;
  }
  Pump(pipe);
}

void ProxyConnection::OnWrite(Pipe& pipe, const error_code& ec, size_t bytes) {
  pipe.writing = false;
  if (state_ != State::kForwarding) return;
  if (ec) {
    Finish(ConnectionEnd::kPeerError);
    return;
  }
  pipe.offset += bytes;
  pipe.held -= bytes;
  // Covers a write that was under way when a blackhole began: whatever it left in the buffer must
  // not go out later.
  if (dropping_) pipe.held = 0;
  hooks_.forwarded(pipe.direction, bytes);
  FireWhenDue();
  Pump(pipe);
  // A pipe held back by a spent budget goes on if a new rule lifted it.
  Pump(&pipe == &up_ ? down_ : up_);
}

void ProxyConnection::Arm(const FaultRule& rule) {
  rule_ = rule;
  // Cancelling does not recall a timer handler that is already queued with success. The changed
  // generation makes such a handler return without firing the new rule.
  ++rule_generation_;
  rule_timer_.cancel();
  budget_ = rule.after_bytes.value_or(0);
  if (rule.after_time) {
    rule_timer_.expires_after(*rule.after_time);
    rule_timer_.async_wait([self = shared_from_this(), generation = rule_generation_](
                               const error_code& ec) {
      if (ec || self->state_ != State::kForwarding || !self->rule_ ||
          generation != self->rule_generation_) {
        return;
      }
      self->Fire();
    });
  }
  // Comes before the pumps, so a rule with neither a byte count nor a time fires before another
  // read or write starts.
  FireWhenDue();
  Pump(up_);
  Pump(down_);
}

bool ProxyConnection::Counts(const Pipe& pipe) const {
  return rule_ && rule_->after_bytes &&
         (rule_->direction == Direction::kEither || rule_->direction == pipe.direction);
}

void ProxyConnection::FireWhenDue() {
  if (!rule_ || state_ != State::kForwarding) return;
  if (!rule_->after_bytes) {
    if (!rule_->after_time) Fire();  // at once
    return;
  }
  // The budget reaches zero when the last counted write starts, not when it ends. Firing waits for
  // that write, or the allowed bytes might not all get out.
  bool writing = (up_.writing && Counts(up_)) || (down_.writing && Counts(down_));
  if (budget_ == 0 && !writing) Fire();
}

void ProxyConnection::Fire() {
  FaultRule rule = *rule_;
  // Cleared before the action runs, so a later FireWhenDue cannot fire the same rule twice.
  rule_.reset();
  ++rule_generation_;
  rule_timer_.cancel();
  hooks_.fault_fired();
  switch (rule.action) {
    case FaultAction::kClose:
      Cut();
      break;
    case FaultAction::kReset:
      Reset(ConnectionEnd::kReset);
      break;
    case FaultAction::kStall:
      BeginStall(rule.stall_for, false);
      break;
    case FaultAction::kBlackhole:
      BeginStall(rule.stall_for, true);
      break;
  }
}

// Both sides get a FIN after what was already written; the proxy then reads
// and drops until each side has closed too, since closing a socket with
// unread data would send a reset instead.
void ProxyConnection::Cut() {
  state_ = State::kDraining;
  error_code ignored;
  client_.shutdown(tcp::socket::shutdown_send, ignored);
  server_.shutdown(tcp::socket::shutdown_send, ignored);
  up_.held = down_.held = 0;
  // Bounds the drain for a peer that never closes its side.
  drain_timer_.expires_after(drain_limit_);
  drain_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec && self->state_ == State::kDraining) self->Finish(ConnectionEnd::kCut);
  });
  DrainRead(up_);
  DrainRead(down_);
  // If both sides had ended before the cut, DrainRead starts nothing and no handler would come to
  // finish the connection.
  if (up_.eof && down_.eof) Finish(ConnectionEnd::kCut);
}

void ProxyConnection::DrainRead(Pipe& pipe) {
  if (pipe.reading || pipe.eof) return;
  pipe.reading = true;
  pipe.from->async_read_some(asio::buffer(pipe.buffer),
                             [self = shared_from_this(), &pipe](const error_code& ec, size_t n) {
                               self->OnRead(pipe, ec, n);
                             });
}

void ProxyConnection::Reset(ConnectionEnd end) {
  error_code ignored;
  for (tcp::socket* socket : {&client_, &server_}) {
    // A zero linger time makes the close in Finish send a reset and discard unsent data, so it has
    // to be set first.
    if (socket->is_open()) socket->set_option(asio::socket_base::linger(true, 0), ignored);
  }
  Finish(end);
}

void ProxyConnection::BeginStall(std::chrono::milliseconds duration, bool drop) {
  stalled_ = true;
  dropping_ = drop;
  if (drop) {
    // Writes under way finish; nothing else read so far goes out.
    for (Pipe* pipe : {&up_, &down_}) {
      if (!pipe->writing) pipe->held = 0;
    }
  }
  stall_timer_.expires_after(duration);
  stall_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec && self->state_ == State::kForwarding) self->EndStall();
  });
  Pump(up_);
  Pump(down_);
}

void ProxyConnection::EndStall() {
  if (dropping_) {
    // Bytes were dropped, so resuming would give the peers a stream with a gap in it.
    Reset(ConnectionEnd::kReset);
    return;
  }
  stalled_ = false;
  Pump(up_);
  Pump(down_);
}

void ProxyConnection::Finish(ConnectionEnd end) {
  if (state_ == State::kDone) return;
  // Set before the sockets close, so the handlers that the close aborts find kDone and return
  // without touching the connection.
  state_ = State::kDone;
  rule_timer_.cancel();
  stall_timer_.cancel();
  drain_timer_.cancel();
  error_code ignored;
  client_.close(ignored);
  server_.close(ignored);
  hooks_.ended(end);
}

}  // namespace zorviktest
