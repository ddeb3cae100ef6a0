// wx-gateway-sim: a stand-in for the platform's WeChat gateway. Subscribes to
// "Wx_MessageTemplate" and answers every request with one text message.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <msgpack.hpp>
#include <string>
#include <thread>

#include "fee_version.h"
#include "platform/base/mutex.h"
#include "platform/bus/connection.h"

namespace {

struct Settings {
  std::string server = "127.0.0.1:4222";
  std::string reply = "发送成功";
  bool refuse = false;
  bool silent = false;
  long delay_ms = 0;
  std::string refuse_prefix;
  bool print = false;
  bool help = false;
  bool version = false;
};

// Never contains "成功", so the service counts it as a refusal.
constexpr const char* kRefusal = "发送失败：用户拒收";

const char* kUsage =
    "usage: wx-gateway-sim --server host:port [--reply TEXT] [--refuse] [--silent]\n"
    "                      [--delay-ms N] [--refuse-prefix P] [--print]\n"
    "       wx-gateway-sim --help | --version\n"
    "\n"
    "Answers every request on \"Wx_MessageTemplate\" like the WeChat gateway.\n"
    "  --server host:port  the NATS server (default 127.0.0.1:4222)\n"
    "  --reply TEXT        the answer's text (default 发送成功)\n"
    "  --refuse            answer a refusal instead\n"
    "  --silent            never answer\n"
    "  --delay-ms N        answer N ms late\n"
    "  --refuse-prefix P   refuse openids that begin with P\n"
    "  --print             print each request received\n";

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      s.help = true;
    } else if (a == "--version") {
      s.version = true;
    } else if (a == "--server" && has_value) {
      s.server = argv[++i];
    } else if (a == "--reply" && has_value) {
      s.reply = argv[++i];
    } else if (a == "--refuse") {
      s.refuse = true;
    } else if (a == "--silent") {
      s.silent = true;
    } else if (a == "--delay-ms" && has_value) {
      char* end = nullptr;
      s.delay_ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || s.delay_ms < 0) return false;
    } else if (a == "--refuse-prefix" && has_value) {
      s.refuse_prefix = argv[++i];
    } else if (a == "--print") {
      s.print = true;
    } else {
      return false;
    }
  }
  return true;
}

// JSON string with the escapes JSON requires; other bytes (UTF-8 included) unchanged.
void AppendJsonString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The request's map of texts; false when the payload is not a MessagePack map of strings.
bool Decode(const std::string& data, std::map<std::string, std::string>& fields) {
  try {
    msgpack::object_handle oh = msgpack::unpack(data.data(), data.size());
    const msgpack::object& o = oh.get();
    if (o.type != msgpack::type::MAP) return false;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
      const auto& kv = o.via.map.ptr[i];
      fields[kv.key.as<std::string>()] = kv.val.as<std::string>();
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (s.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (s.version) {
    std::fputs("wx-gateway-sim " FEE_ALERT_VERSION "\n", stdout);
    return 0;
  }

  // Blocked before the client starts its threads, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  platform::bus::Options options;
  options.send_asap = true;  // one reply per request: send it now, not at the next flush
  auto [conn, err] = platform::bus::Connection::Connect(s.server, options);
  if (err) {
    std::fprintf(stderr, "wx-gateway-sim: connect %s: %s\n", s.server.c_str(),
                 err.message().c_str());
    return 1;
  }

  // The handler runs on the client's threads: whole lines, one at a time on each stream.
  struct Output {
    platform::Mutex mu;
    std::FILE* const out GUARDED_BY(mu) = stdout;
    std::FILE* const err GUARDED_BY(mu) = stderr;
  } output;
  platform::bus::Connection* c = conn.get();
  auto handle = [&s, &output, c](const platform::bus::Message& m) {
    std::map<std::string, std::string> f;
    const bool decoded = Decode(m.data, f);
    if (!decoded) {
      platform::MutexLock lock(output.mu);
      std::fprintf(output.err, "wx-gateway-sim: undecodable request of %zu bytes\n", m.data.size());
    } else if (s.print) {
      std::string line = "{\"Openid\":";
      AppendJsonString(line, f["Openid"]);
      line += ",\"Templateid\":";
      AppendJsonString(line, f["Templateid"]);
      line += ",\"Parameter\":";
      AppendJsonString(line, f["Parameter"]);
      line += ",\"Reqdata\":";
      AppendJsonString(line, f["Reqdata"]);
      line += "}\n";
      platform::MutexLock lock(output.mu);
      std::fputs(line.c_str(), output.out);
      std::fflush(output.out);
    }
    if (s.silent || m.reply.empty()) return;
    const std::string& openid = f["Openid"];
    const bool refused =
        !decoded || s.refuse || (!s.refuse_prefix.empty() && openid.rfind(s.refuse_prefix, 0) == 0);
    std::string text = refused ? std::string(kRefusal) : s.reply;
    if (s.delay_ms > 0) {
      // A thread per delayed answer, so one slow answer does not hold back the next request.
      std::thread([c, reply = m.reply, text, d = s.delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(d));
        // A requester that gave up has nobody to answer to.
        (void)c->Publish(reply, text);
      }).detach();
    } else {
      (void)c->Publish(m.reply, text);
    }
  };

  auto [sub, sub_err] = conn->Subscribe("Wx_MessageTemplate", handle);
  if (!sub_err) sub_err = conn->Flush(std::chrono::seconds(5));
  platform::MutexLock lock(output.mu);  // requests may be handled already
  if (sub_err) {
    std::fprintf(output.err, "wx-gateway-sim: subscribe: %s\n", sub_err.message().c_str());
    return 1;
  }
  std::fprintf(output.err, "wx-gateway-sim: ready, subscribed to Wx_MessageTemplate on %s\n",
               s.server.c_str());
  std::fflush(output.err);
  lock.Unlock();

  int sig = 0;
  sigwait(&stop, &sig);
  // Leave without tearing down: delayed answers may still hold the connection.
  std::fflush(nullptr);
  std::_Exit(0);
}
