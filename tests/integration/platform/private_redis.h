#pragma once

// A redis-server of the test's own on a free loopback port, for tests that count the server's
// clients or stop the server; ended by pid in the destructor.

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testsupport {

// A plain client connection for looking at the server from outside the code under test.
class RedisProbe {
 public:
  RedisProbe(const std::string& host, int port, const std::string& password = "") {
    c_ = redisConnect(host.c_str(), port);
    if (!c_ || c_->err) throw std::runtime_error("probe connect failed");
    if (!password.empty()) Command({"AUTH", password});
  }
  ~RedisProbe() { redisFree(c_); }
  RedisProbe(const RedisProbe&) = delete;
  RedisProbe& operator=(const RedisProbe&) = delete;

  // The reply as text: strings and status as is, integers in decimal, nil as "(nil)",
  // errors as "ERR:..."; an I/O failure throws.
  std::string Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!r) throw std::runtime_error("probe command failed");
    std::string out;
    switch (r->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        out.assign(r->str, r->len);
        break;
      case REDIS_REPLY_INTEGER:
        out = std::to_string(r->integer);
        break;
      case REDIS_REPLY_NIL:
        out = "(nil)";
        break;
      case REDIS_REPLY_ERROR:
        out = "ERR:" + std::string(r->str, r->len);
        break;
      default:
        out = "?";
    }
    freeReplyObject(r);
    return out;
  }

  // Client connections other than this probe, as the "id=" values of CLIENT LIST.
  std::vector<std::string> OtherClientIds() {
    std::string me = Command({"CLIENT", "ID"});
    std::string list = Command({"CLIENT", "LIST"});
    std::vector<std::string> ids;
    size_t pos = 0;
    while (pos < list.size()) {
      size_t end = list.find('\n', pos);
      if (end == std::string::npos) end = list.size();
      std::string line = list.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind("id=", 0) != 0) continue;
      std::string id = line.substr(3, line.find(' ') - 3);
      if (id != me) ids.push_back(id);
    }
    return ids;
  }

 private:
  redisContext* c_ = nullptr;
};

class PrivateRedis {
 public:
  explicit PrivateRedis(const std::string& password = "") : password_(password) {
    port_ = FreePort();
    Start();
  }
  // Starts the server (again, after Stop) on the same port; throws when it does not answer.
  void Start() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_);
      std::vector<std::string> args = {"redis-server", "--port",     port,     "--bind",
                                       "127.0.0.1",    "--save",     "",       "--appendonly",
                                       "no",           "--loglevel", "warning"};
      if (!password_.empty()) {
        args.push_back("--requirepass");
        args.push_back(password_);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp("redis-server", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      redisContext* c = redisConnect("127.0.0.1", port_);
      bool up = c && !c->err;
      if (c) redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Stop();
    throw std::runtime_error("private redis-server did not start");
  }
  ~PrivateRedis() { Stop(); }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // kill -9, then reaped.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& password() const { return password_; }

 private:
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
