// A helper server run as a child process for the C++ tests: started with posix_spawn, it reports
// its port on the first line of its standard output ("PORT <n>" unless the caller reads the line
// itself) and serves until its standard input closes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morvane::testing {

class ChildServer {
 public:
  // Runs argv[0] (a path) with the rest as arguments and waits up to `limit` for its port.
  // Reads the port from the first line of output; throws when the line does not give one.
  using PortReader = int (*)(const std::string& line);

  explicit ChildServer(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(60),
                       PortReader read = port_line) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      stop();
      throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(rc));
    }
    try {
      first_line_ = read_line(limit);
      port_ = read(first_line_);
    } catch (...) {
      stop();
      throw;
    }
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() { stop(); }

  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }

  static int port_line(const std::string& line) {
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected helper output: " + line);
    return std::stoi(line.substr(5));
  }

 private:
  // Closes the child's input, gives it up to 10 s to leave, then kills it.
  void stop() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Bounded, so that a broken helper fails the test instead of hanging it.
  std::string read_line(std::chrono::seconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("helper server did not report its port in time");
      }
      char buf[256];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("helper server exited before reporting its port: " + line);
      line.append(buf, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string first_line_;
};

}  // namespace morvane::testing
