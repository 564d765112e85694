// The gateway-sim program as a person runs it: greeting, pushed commands from standard input,
// one printed line per message, clean stop on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "gateway/gateway.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulator as a child process. A drain thread empties both output pipes all the time, so a
// chatty child never blocks on a full pipe.
class SimProcess {
 public:
  SimProcess() {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The copies on 0 to 2 remain. A child that kept in[1] would hold its own standard input
      // open and never see it end.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      // Port 0 lets the system pick a free one, so the test has to learn the address from the
      // "listening on" line.
      execl(GATEWAY_SIM_BIN, GATEWAY_SIM_BIN, "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      // Reached only when exec fails. Started() is still true then, and the test fails for want of
      // the listening line.
      _exit(127);
    }
    // With the child's ends closed here, the drain thread reads end of file once the child is
    // gone.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    // The thread takes over both read ends and closes them itself.
    drain_ = std::jthread([this, out = out[0], err = err[0]](std::stop_token st) { Drain(st, out, err); });
  }
  ~SimProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) {
      drain_.request_stop();
      drain_.join();
    }
    if (in_ >= 0) close(in_);
  }

  // True only when the whole line, with the newline added here, was written.
  bool Send(const std::string& line) {
    auto s = line + "\n";
    return write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // The next line of stdout (or stderr) that contains `needle`; empty after `timeout`.
  std::string WaitLine(bool from_stderr, const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    // Lines are consumed as they are searched, including those that do not match, so calls on one
    // pipe must follow the order of its output. An unfinished line stays in the buffer until its
    // newline arrives.
    std::unique_lock l(mu_);
    auto& buf = from_stderr ? err_buf_ : out_buf_;
    std::string found;
    cv_.wait_for(l, timeout, [&] {
      for (auto pos = buf.find('\n'); pos != std::string::npos; pos = buf.find('\n')) {
        auto line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        if (line.find(needle) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Exit status after SIGTERM, or -1 when it did not end within `timeout`.
  int Terminate(std::chrono::milliseconds timeout) {
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is told apart as a shell does it: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);  // polling the child's exit, not deciding a result
    }
    return -1;
  }
  bool Started() const { return pid_ > 0; }

 private:
  void Drain(const std::stop_token& st, int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    while (!st.stop_requested() && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
      // The timeout bounds how long a stop request goes unnoticed to about 100 ms.
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[4096];
        // A hang-up also lands here; data still in the pipe is read first, and only then does read
        // return 0.
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        if (n <= 0) {
          close(fds[i].fd);
          // poll skips negative descriptors, so the other pipe can go on alone.
          fds[i].fd = -1;
          continue;
        }
        {
          std::lock_guard l(mu_);
          (i == 0 ? out_buf_ : err_buf_).append(chunk, static_cast<size_t>(n));
        }
        cv_.notify_all();
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) close(f.fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int in_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  // Text not yet taken by WaitLine, guarded by `mu_`.
  std::string out_buf_, err_buf_;
  // Declared last, so it is destroyed before the mutex, condition and buffers its thread uses.
  std::jthread drain_;
};

TEST(GatewaySim, GreetsPushesStdinCommandsPrintsAcksAndStopsOnSigterm) {
  SimProcess sim;
  ASSERT_TRUE(sim.Started());
  auto listening = sim.WaitLine(true, "listening on ");
  ASSERT_FALSE(listening.empty());
  auto address = listening.substr(listening.find("on ") + 3);
  address = address.substr(0, address.find(' '));

  auto stub = gateway::Gateway::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);  // a broken simulator fails the test, never hangs it
  ctx.AddMetadata("id", "agent-7");
  ctx.AddMetadata("token", "s3cret");
  auto stream = stub->ReceiveCommand(&ctx);
  gateway::AgentCommand cmd;
  // The greeting comes without any command having been sent, in this order.
  ASSERT_TRUE(stream->Read(&cmd));
  EXPECT_EQ(cmd.communicationstatus().status(), gateway::ComState::INITIALIZE);
  ASSERT_TRUE(stream->Read(&cmd));
  EXPECT_EQ(cmd.communicationstatus().status(), gateway::ComState::READY);

  auto opened = sim.WaitLine(false, "stream 1 opened");
  EXPECT_NE(opened.find(R"("id":"agent-7")"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("s3cret"), std::string::npos) << "the token is not printed";

  ASSERT_TRUE(sim.Send(R"(write 4 level {"on":true})"));
  ASSERT_TRUE(stream->Read(&cmd));
  EXPECT_EQ(cmd.write().id().thingid(), 4u);
  EXPECT_TRUE(cmd.write().value().struct_value().fields().at("on").bool_value());

  ASSERT_TRUE(sim.Send("action 4 reboot"));
  ASSERT_TRUE(stream->Read(&cmd));
  EXPECT_EQ(cmd.action().id().name(), "reboot");
  // The typed command names no action id, so the simulator has to supply one.
  EXPECT_FALSE(cmd.action().request().action_id().empty());

  api::Ack ack;
  ack.set_status(api::FAILURE);
  ack.set_msg("no device");
  ASSERT_TRUE(stream->Write(ack));
  // Compares the whole line, so the stream number, the status name and the quoting of the message
  // are all fixed by this test.
  EXPECT_EQ(sim.WaitLine(false, "ack "), R"(ack stream=1 status=FAILURE msg="no device")");

  // A bad line is reported on standard error and pushes nothing.
  ASSERT_TRUE(sim.Send("write 4 level {not json"));
  EXPECT_FALSE(sim.WaitLine(true, "error: bad JSON").empty());

  // The agent side keeps reading, as an agent does, so the stream's end reaches it at once.
  grpc::Status end;
  // Writes `end`, which may be read only after the join below.
  std::jthread reader([&] {
    gateway::AgentCommand more;
    while (stream->Read(&more)) {
    }
    end = stream->Finish();
  });
  auto start = Clock::now();
  EXPECT_EQ(sim.Terminate(10s), 0);
  EXPECT_LT(Clock::now() - start, 1500ms) << "stops without waiting out its grace period";
  reader.join();
  // The client sees a shutdown of the server, not its own 60 s deadline, which would give
  // DEADLINE_EXCEEDED.
  EXPECT_EQ(end.error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
