/*
 * Finds ports for helper programs, starts them, watches their output and ends them. FreePort
 * chooses a port, a server is started on it, and CanConnect tells when it accepts connections.
 * Child and ChildProcess read their program through pipes, while RedirectedChild and RunProgram go
 * through SpawnRedirected and read files instead. The classes that own a process also reap it, so
 * no zombie stays behind after their destructors. HttpGet and NotifySocket are the test's own ends
 * for talking to a running service.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

extern char** environ;

namespace testsupport {

namespace {

// The first port of the kernel's ephemeral range: ports below it are never handed to an outgoing
// connection's local end or to a bind of port 0.
int EphemeralLow() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A partial parse may already have overwritten low, so it is set back to the default.
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  // FreePort draws from 10000 up to this value, so the bound leaves it more than 1000 candidates
  // and a divisor above zero. A range that starts at 1024 gives 32768 instead.
  return low > 11000 ? low : 32768;
}

// Tries the bind and closes the socket again, which leaves the port free for the program under
// test. Without SO_REUSEADDR, a port that another socket is listening on is refused.
bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);  // the service listens on every address
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Claims the port among the test processes on this machine for the rest of this process's life:
// an abstract socket name, gone with the process that holds it.
bool Claim(int port) {
  // Close-on-exec keeps started programs from inheriting the claim and holding it after this
  // process has ended.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "fee-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  // An abstract name is exactly as long as this length says, zeros included, so sizeof a would
  // make the padding part of it. For port 12345 the name has 19 characters, counted after the
  // family field and the leading zero byte.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // fd kept open on purpose
}

}  // namespace

int FreePort() {
  // A port from bind(0) lies in the ephemeral range, where any outgoing connection of any
  // process may take it before the program under test binds it (seen under load). Below that
  // range only listeners take ports, and the claim keeps two tests from picking the same one.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int low = 10000, high = EphemeralLow();
  for (int i = 0; i < 1000; ++i) {
    // With high at 32768 the remainder runs from 0 to 22767, giving ports 10000 to 32767.
    const int port = low + static_cast<int>(rng() % static_cast<unsigned>(high - low));
    // Bindable comes first because a claim lasts as long as the process and would be wasted on a
    // port in use. An earlier claim by this same process also makes Claim fail, so no port is
    // returned twice.
    if (Bindable(port) && Claim(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The deadline is checked before each attempt, so a timeout of zero returns false without trying
// to connect.
bool WaitTcp(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (CanConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ToolPath(const std::string& name) {
  for (const auto& p : {BinaryDir() / "tools" / name, BinaryDir() / name}) {
    if (std::filesystem::exists(p)) return p.string();
  }
  // A bare name leaves the search to PATH, which both posix_spawnp and execvp use.
  return name;
}

// Only stderr is piped; stdin and stdout go to /dev/null. With a ready text, the constructor
// returns once that text has appeared and throws if the program ends or the time runs out first.
Child::Child(const std::vector<std::string>& argv, const std::string& ready_text,
             std::chrono::milliseconds ready_timeout) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  err_fd_ = pipefd[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  if (ready_text.empty()) return;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  // The search covers everything read so far, so a ready text split between two reads is still
  // found.
  while (seen.find(ready_text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(argv[0] + " not ready: " + seen);
    }
    // Waiting in slices of 100 ms brings the loop back to the deadline check even when the program
    // prints nothing.
    pollfd p{err_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      // The parent closed its own write end after the spawn, so zero bytes means the program has
      // ended or closed its stderr.
      if (n <= 0) throw std::runtime_error(argv[0] + " ended: " + seen);
      seen.append(buf, static_cast<size_t>(n));
    }
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int out[2], err[2];
  // Close-on-exec removes the original pipe ends from the new program. The copies that dup2 makes
  // at 1 and 2 do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  // Built before fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time. 127 is the shell's status for a command that was not found.
    _exit(127);
  }
  // While the parent held a write end, Line could not see end of file after the child's death.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  Stop();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Sends SIGTERM, polls for about 5 s (500 times 10 ms), then uses SIGKILL. The result is the exit
// code, or -1 if a signal ended the process. Clearing pid_ makes later calls return the stored
// status instead of signalling a number the system may have reused.
int ChildProcess::Stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  int st = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = -1;
  return status_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = -1;
}

std::optional<std::string> ChildProcess::StdoutLine(std::chrono::milliseconds timeout) {
  return Line(out_, out_buf_, timeout);
}

// Lines read here are consumed, so a later call does not see them again. The timeout covers the
// whole search, and each line gets only what is left of it.
bool ChildProcess::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = Line(err_, err_buf_, left);
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
}

// Bytes after the newline stay in buf for the next call: "a\nbc" returns "a" and keeps "bc". An
// unfinished line at end of file is not returned.
std::optional<std::string> ChildProcess::Line(int fd, std::string& buf,
                                              std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Checked after the buffer, so a complete line already read is returned even with no time
    // left.
    if (left.count() <= 0 || fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

PrivateNatsServer::PrivateNatsServer(int port) : port_(port) { Start(); }

// Also serves to start again on the same port: emplace first destroys a process still held, which
// stops it. ready_ stays false if the port does not answer within 10 s.
void PrivateNatsServer::Start() {
  proc_.emplace(
      std::vector<std::string>{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)});
  ready_ = WaitTcp(port_, std::chrono::seconds(10));
}

void PrivateNatsServer::Stop() { proc_.reset(); }

// SIGKILL gives the server no chance to shut down in order, unlike Stop, whose reset sends SIGTERM
// first. The reset here finds the process already reaped.
void PrivateNatsServer::Kill() {
  if (proc_) proc_->Kill();
  proc_.reset();
}

std::unique_ptr<Child> StartNatsServer(int port) {
  auto server = std::make_unique<Child>(
      std::vector<std::string>{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)});
  // Generous: a loaded machine may take long to start it.
  for (int i = 0; i < 1500 && !CanConnect(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

RedirectedChild::RedirectedChild(const std::string& cwd, const std::vector<std::string>& argv,
                                 const std::string& tag)
    : out_(cwd + "/" + tag + ".out"), err_(cwd + "/" + tag + ".err") {
  pid_ = SpawnRedirected(argv, cwd, out_, err_);
}

RedirectedChild::~RedirectedChild() {
  // After Wait the pid is reaped and may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int RedirectedChild::Wait() {
  int st = 0;
  ::waitpid(pid_, &st, 0);
  waited_ = true;
  // A signal is reported as its negative number, so SIGKILL gives -9 and cannot be mistaken for an
  // exit code.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

std::string RedirectedChild::Out() const { return ReadFile(out_); }
std::string RedirectedChild::Err() const { return ReadFile(err_); }

pid_t SpawnRedirected(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& out, const std::string& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The directory changes before the files are opened, so relative output paths land in cwd.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Output goes to files rather than pipes, so a program that prints a lot cannot block while this
// function waits for its end. Death by signal becomes 128 plus the number, as in a shell: SIGTERM
// gives 143.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
  TempDir dir;
  const std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
  const pid_t pid = SpawnRedirected(argv, cwd, out, err);
  ProgramResult r;
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

std::optional<HttpReply> HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Connection: close makes the server end the stream after the reply, so the read loop can run to
  // end of file without looking at a length.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  // "HTTP/1.1 " has 9 characters, so the status code starts at index 9, as 200 does in "HTTP/1.1
  // 200 OK".
  r.status = std::atoi(raw.c_str() + 9);
  const std::string head = raw.substr(0, head_end);
  // pos stands on the line break before a header and next on the one after it. Starting at the
  // first break skips the status line.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    // The comparison covers only colon characters, so a shorter name such as "content" would match
    // too. Requiring 12, the length of "content-type", rules that out.
    if (colon != std::string::npos && strncasecmp(line.c_str(), "content-type", colon) == 0 &&
        colon == 12) {
      r.content_type = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

NotifySocket::NotifySocket(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind " + path);
  }
  timeval tv{120, 0};  // generous: a loaded 2-core machine starts the service slowly
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

NotifySocket::~NotifySocket() { ::close(fd_); }

// Each call takes one datagram. The result is empty when the receive timeout set in the
// constructor passes or the call fails.
std::string NotifySocket::Receive() {
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace testsupport
