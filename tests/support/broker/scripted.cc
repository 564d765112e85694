/*
 * Answers MQTT clients from a single thread. Serve polls a wake pipe, the listening socket and the
 * open connections, gathers bytes per connection, and lets Handle cut whole packets off the front
 * and reply. Tests read the results from other threads, so the counters are atomic and filters_ is
 * guarded by mu_. mode_ and refused_ are set before the thread starts and stay unchanged, so they
 * need no lock.
 */
#include "tests/support/broker/scripted.h"

#include "tests/support/net/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace support {
namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a closed peer from
// ending the test process with SIGPIPE; on an error the rest is dropped.
void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

utils::Result<std::unique_ptr<ScriptedBroker>> ScriptedBroker::Start(Mode mode, std::set<std::string> refused) {
  std::unique_ptr<ScriptedBroker> b(new ScriptedBroker());
  b->mode_ = mode;
  b->refused_ = std::move(refused);
  b->listen_fd_ = ListenLoopback(16, b->port_);
  if (b->listen_fd_ < 0) return utils::Fail(utils::Errorf("listen: {}", std::strerror(errno)));
  if (pipe2(b->wake_, O_CLOEXEC) != 0) return utils::Fail(utils::Errorf("pipe: {}", std::strerror(errno)));
  b->thread_ = std::thread([p = b.get()] { p->Serve(); });
  return b;
}

ScriptedBroker::~ScriptedBroker() {
  // One byte makes the pipe readable, which ends Serve's endless poll. The descriptors are closed
  // only after the join, since the thread polls them until then. After a failed Start, some are
  // still -1 and no thread is joinable.
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::string> ScriptedBroker::Filters() const {
  std::lock_guard lock(mu_);
  return filters_;
}

void ScriptedBroker::Serve() {
  std::map<int, std::string> conns;  // fd -> unread bytes
  for (;;) {
    // Rebuilt each round: slot 0 is the pipe, slot 1 the listener, and connections start at 2. One
    // accepted below is polled from the next round on.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, buf] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns[fd];
        ++connections_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors set revents too. recv then returns 0 or less, and the connection is
      // closed.
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char data[4096];
      ssize_t n = recv(fd, data, sizeof data, 0);
      bool keep = n > 0;
      if (keep) {
        conns[fd].append(data, static_cast<size_t>(n));
        keep = Handle(fd, conns[fd]);
      }
      if (!keep) {
        close(fd);
        conns.erase(fd);
      }
    }
  }
  for (const auto& [fd, buf] : conns) close(fd);
}

bool ScriptedBroker::Handle(int fd, std::string& buf) {
  for (;;) {
    // Fixed header: type, then the remaining length as a base-128 varint.
    if (buf.size() < 2) return true;
    size_t len = 0, pos = 1;
    for (int shift = 0;; shift += 7, ++pos) {
      if (pos >= buf.size()) return true;
      auto b = static_cast<unsigned char>(buf[pos]);
      // Seven bits per byte, lowest first. The bytes 0xC1 0x02 give 0x41 + (2 << 7) = 65 + 256 =
      // 321.
      len |= static_cast<size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      if (shift > 21) return false;
    }
    ++pos;
    // An incomplete packet leaves `buf` untouched, and its header is parsed again when more bytes
    // arrive.
    if (buf.size() < pos + len) return true;
    auto type = static_cast<unsigned char>(buf[0]) >> 4;
    std::string body = buf.substr(pos, len);
    buf.erase(0, pos + len);
    // Silent mode still consumes packets, but records neither filters nor disconnects.
    if (mode_ == Mode::Silent) continue;
    switch (type) {
      case 1: {  // CONNECT
        const int code = connack_code_.load();
        // The explicit length is needed because the literal contains a zero byte, which would
        // otherwise end the string. `code` was loaded once, so the byte sent and the decision to
        // close agree.
        SendAll(fd, std::string("\x20\x02\x00", 3) + static_cast<char>(code));
        if (code != 0) return false;
        break;
      }
      case 8: {  // SUBSCRIBE: packet id, then (filter, qos) pairs
        if (body.size() < 2) return false;
        std::string codes;
        size_t p = 2;
        while (p + 2 <= body.size()) {
          size_t flen = (static_cast<unsigned char>(body[p]) << 8) | static_cast<unsigned char>(body[p + 1]);
          std::string filter = body.substr(p + 2, flen);
          // Skips the two length bytes, the filter and its QoS byte. For "a/b" at p = 2 this gives
          // 2 + 2 + 3 + 1 = 8.
          p += 2 + flen + 1;
          {
            std::lock_guard lock(mu_);
            filters_.push_back(filter);
          }
          codes.push_back(refused_.count(filter) ? '\x80' : '\x00');
        }
        std::string ack;
        ack.push_back('\x90');
        // The remaining length covers the two packet id bytes and one code per filter, so three
        // filters give 5. The id is copied from the request so that the client can match the
        // answer.
        ack.push_back(static_cast<char>(2 + codes.size()));
        ack.append(body, 0, 2);
        ack.append(codes);
        SendAll(fd, ack);
        break;
      }
      case 12:  // PINGREQ
        SendAll(fd, std::string("\xd0\x00", 2));
        break;
      case 14:  // DISCONNECT
        ++disconnects_;
        return false;
      default:
        break;
    }
  }
}

}  // namespace support
