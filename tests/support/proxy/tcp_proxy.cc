/*
 * Relays bytes between accepted clients and a loopback server on a single thread, with the current
 * mode deciding when each chunk goes out. Each pass of the loop copies the mode, sends what is
 * due, drops dead connections and polls, then accepts and reads under the mode as it stands by
 * then. Callers change the mode under a mutex and write to a pipe that wakes the poll, while the
 * connections themselves stay with the loop thread. The destructor joins that thread before it
 * closes them.
 */
#include "tests/support/proxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <vector>

#include "tests/support/net/loopback.h"

namespace support {

using Clock = std::chrono::steady_clock;

namespace {

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with a TCP reset instead of an orderly end.
void Abort(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Bytes from one read; `sent` marks where to resume after a partial send.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  size_t sent = 0;
};

// One direction of a connection.
struct Flow {
  // Borrowed from the Conn, which owns both descriptors.
  int from = -1, to = -1;
  // In the order read. Only the front is tested for being due, so a shortened delay cannot let
  // later bytes overtake earlier ones.
  std::deque<Chunk> pending;
  bool eof = false;  // `from` ended; shut `to` down once everything went out
  bool shut = false;
};

struct Conn {
  int client = -1, server = -1;
  Flow up, down;  // client to server, server to client
  bool dead = false;
};

}  // namespace

struct TcpProxy::State {
  std::mutex mu;
  Mode mode = Mode::Pass;
  std::chrono::milliseconds delay{0};
  // A list keeps its elements in place, so pointers held across the poll survive the connections
  // that accept adds.
  std::list<Conn> conns;  // used by the loop thread only
};

utils::Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(int target_port) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->state_ = std::make_unique<State>();
  p->target_port_ = target_port;
  p->listen_fd_ = ListenLoopback(64, p->port_);
  if (p->listen_fd_ < 0) return utils::Fail(utils::Errorf("proxy listen: {}", strerror(errno)));
  NonBlocking(p->listen_fd_);
  if (pipe2(p->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return utils::Fail(utils::Errorf("proxy pipe: {}", strerror(errno)));
  // Started last, once every field the loop reads is set; on the earlier failures the destructor
  // finds no thread to join.
  p->thread_ = std::thread([raw = p.get()] { raw->Loop(); });
  return p;
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  // Wakes the poll, which could otherwise sleep up to 200 ms before seeing `stop_`.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (state_) {
    for (auto& c : state_->conns) {
      if (c.client >= 0) close(c.client);
      if (c.server >= 0) close(c.server);
    }
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void TcpProxy::Set(Mode mode, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(state_->mu);
    state_->mode = mode;
    state_->delay = delay;
  }
  (void)!write(wake_[1], "x", 1);
}

void TcpProxy::Loop() {
  auto& conns = state_->conns;
  char buf[64 * 1024];
  while (!stop_) {
    Mode mode;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(state_->mu);
      mode = state_->mode;
      delay = state_->delay;
    }
    const auto now = Clock::now();
    if (mode == Mode::Reset) {
      for (auto& c : conns) {
        Abort(c.client);
        Abort(c.server);
        // Marks them closed, so the sweep below does not close numbers that may already be in use
        // again.
        c.client = c.server = -1;
        c.dead = true;
      }
    }
    // Deliver what is due (nothing while black-holed).
    for (auto& c : conns) {
      for (Flow* f : {&c.up, &c.down}) {
        if (c.dead || mode == Mode::BlackHole) break;
        while (!f->pending.empty() && f->pending.front().due <= now) {
          auto& ch = f->pending.front();
          ssize_t n = send(f->to, ch.bytes.data() + ch.sent, ch.bytes.size() - ch.sent, MSG_NOSIGNAL);
          if (n < 0) {
            // A full socket is no error: the chunk stays in front and POLLOUT is asked for below.
            if (errno != EAGAIN) c.dead = true;
            break;
          }
          ch.sent += size_t(n);
          if (ch.sent < ch.bytes.size()) break;
          f->pending.pop_front();
        }
        // The end of input follows the last byte, so a black hole holds it back too.
        if (f->eof && f->pending.empty() && !f->shut) {
          shutdown(f->to, SHUT_WR);
          f->shut = true;
        }
      }
      if (c.up.shut && c.down.shut) c.dead = true;
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if (!it->dead) {
        ++it;
        continue;
      }
      if (it->client >= 0) close(it->client);
      if (it->server >= 0) close(it->server);
      it = conns.erase(it);
      --open_;
    }

    // Wait for input, room to send, or the next due chunk.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<std::pair<Conn*, Flow*>> owners;
    int timeout = 200;
    for (auto& c : conns) {
      for (Flow* f : {&c.up, &c.down}) {
        // An ended input would stay readable forever and make the poll spin.
        short ev = f->eof ? 0 : POLLIN;
        if (!f->pending.empty() && mode != Mode::BlackHole) {
          auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(f->pending.front().due - now).count();
          if (wait <= 0) {
            fds.push_back({f->to, POLLOUT, 0});
            // No flow to read: this entry only ends the wait, and the next pass does the sending.
            owners.emplace_back(&c, nullptr);
          } else {
            // The count is cut to whole milliseconds, so one is added: 149.6 ms left counts as 149
            // and waits 150.
            timeout = std::min<int>(timeout, int(wait) + 1);
          }
        }
        if (ev) {
          fds.push_back({f->from, ev, 0});
          owners.emplace_back(&c, f);
        }
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // The mode may have changed while waiting: what was read from now on follows the new one.
    {
      std::lock_guard lock(state_->mu);
      mode = state_->mode;
      delay = state_->delay;
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int cl = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cl < 0) break;
        ++accepted_;
        bool reset;
        {
          // Asked again for each connection, as the mode can change while the queue is being
          // emptied.
          std::lock_guard lock(state_->mu);
          reset = state_->mode == Mode::Reset;
        }
        if (reset) {
          Abort(cl);
          continue;
        }
        // Loopback connects complete at once (or are refused at once).
        int sv = DialLoopback(target_port_);
        if (sv < 0) {
          Abort(cl);
          continue;
        }
        NonBlocking(sv);
        Conn& c = conns.emplace_back();
        c.client = cl;
        c.server = sv;
        c.up.from = cl;
        c.up.to = sv;
        c.down.from = sv;
        c.down.to = cl;
        ++open_;
      }
    }
    const auto read_at = Clock::now();
    for (size_t i = 2; i < fds.size(); ++i) {
      auto [c, f] = owners[i - 2];
      // An earlier entry of this same loop may have aborted the connection, leaving its
      // descriptors closed.
      if (!f || !fds[i].revents || c->dead) continue;
      ssize_t n = recv(f->from, buf, sizeof buf, 0);
      if (n > 0) {
        // Only Delay puts the due time off. What is read in a black hole is due at once and goes
        // out as soon as the mode allows.
        f->pending.push_back({read_at + (mode == Mode::Delay ? delay : std::chrono::milliseconds(0)),
                              std::string(buf, size_t(n))});
      } else if (n == 0) {
        f->eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        // One end was reset: pass the reset on.
        Abort(c->client);
        Abort(c->server);
        c->client = c->server = -1;
        c->dead = true;
      }
    }
  }
}

}  // namespace support
