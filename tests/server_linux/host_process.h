// QXCorvane3Ux as a child process for the end-to-end tests: a copy of the program in a folder of
// its own (the ini and the log live beside the program), started from another working folder,
// stopped by a signal, every wait bounded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "middleware/qxclient.h"
#include "middleware/qxscram.h"
#include "qxtest.h"

namespace qxhost {

using namespace std::chrono_literals;

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A port that was free a moment ago (the server binds it itself). It is taken below the
// system's ephemeral range (32768 and up): a port the kernel hands out could be handed again, in
// the moment before the server binds it, to another test's server bound to port 0 or to an
// outgoing connection, and this test would then wait for and talk to that one. Each process
// starts at a place of its own in the range, so tests running side by side seldom try the same.
inline int FreePort() {
  constexpr int kFirst = 20000, kSlots = 1200, kPerSlot = 10;
  static int next = 0;
  const int start = static_cast<int>(getpid() % kSlots) * kPerSlot;
  for (int attempt = 0; attempt < kSlots * kPerSlot; ++attempt) {
    const int port = kFirst + (start + next++) % (kSlots * kPerSlot);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
}

// True when something accepts connections on the port.
inline bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline std::string UserLine(const std::string& user, const std::string& password) {
  return qx::mw::FormatUserLine(user, qx::mw::MakeVerifier(password, 4096), {});
}

class HostProcess {
 public:
  HostProcess() { std::filesystem::create_directories(dir_.Path() / "work"); }
  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  const qxtest::TempDir& Dir() const { return dir_; }
  std::string Folder() const { return dir_.Dir(); }

  void WriteIni(const std::string& text) { qxtest::WriteText(dir_.File("qxcorvane.ini"), text); }

  // From another working folder by the full path, or (`fromOwnFolder`) as "./QXCorvane3Ux" in
  // the program's folder: the ini and the log are found beside the program either way.
  void Start(bool fromOwnFolder = false) {
    std::filesystem::copy_file(QX_HOST_BINARY, dir_.Path() / "QXCorvane3Ux",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string program = dir_.File("QXCorvane3Ux");
    const std::string out = dir_.File("stdout.txt");
    const std::string work = dir_.File("work");
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(fromOwnFolder ? dir_.Dir().c_str() : work.c_str()) != 0) _exit(127);
      const char* path = fromOwnFolder ? "./QXCorvane3Ux" : program.c_str();
      execl(path, path, static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
  }

  // Waits until the port accepts connections or the process has ended; false then.
  bool WaitListening(int port, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Listening(port)) return true;
      if (Exited(0ms)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // True when the process has ended within `limit`; its exit status is then in ExitCode().
  bool Exited(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  int ExitCode() const { return exitCode_; }
  void Signal(int sig) { kill(pid_, sig); }

  std::string Log() const { return qxtest::ReadText(dir_.File("QXCorvane3Ux.log")); }
  std::string Output() const { return qxtest::ReadText(dir_.File("stdout.txt")); }

 private:
  qxtest::TempDir dir_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

inline qx::mw::TClientOptions ClientOptions(int port, const std::string& user, const std::string& password) {
  qx::mw::TClientOptions o;
  o.port = static_cast<uint16_t>(port);
  o.user = user;
  o.password = password;
  o.program = "hosttest";
  o.callTimeoutMs = 120000;
  return o;
}

}  // namespace qxhost
