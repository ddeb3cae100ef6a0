// fee-charge: the service's start-up without HTTP and scheduler, then one charging run now.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Nats/Nats.h"
#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "fee_version.h"
#include "logs/LogPrintln.h"
#include "models/Orm.h"
#include "models/Run/FeeAlertRun.h"
#include "models/Warning/NoticeKinds.h"
#include "models/Warning/WarningType.h"
#include "ops/CheckConfig.h"
#include "ops/Metrics.h"
#include "ops/RunHistory.h"
#include "ops/Startup.h"
#include "ops/SummaryJson.h"
#include "platform/base/malloc_arenas.h"
#include "platform/text/value_text.h"

namespace {

constexpr const char* kUsage =
    "usage: fee-charge [--date YYYY-MM-DD] [--dry-run] [--json] [--metrics-file PATH]\n"
    "       fee-charge --history [N] [--json]\n"
    "       fee-charge --check-config | --help | --version\n"
    "\n"
    "Runs one notification charging run with the configuration of ./conf/app.conf:\n"
    "every active company is charged for the SMS and phone notices of one day, gets one\n"
    "bill and a balance warning. A day already charged is skipped. The setting\n"
    "ChargeWorkers (default 1) says how many companies are handled at once. A database\n"
    "that cannot be reached during the run is waited for, up to OutageWaitMinutes\n"
    "(default 10) in all.\n"
    "\n"
    "  --date YYYY-MM-DD  charge that local calendar day (default: yesterday, now - 24 h)\n"
    "  --dry-run          count and compute only; write nothing, send nothing\n"
    "  --json             the summary (per company and totals) as one JSON document on\n"
    "                     standard output; everything else goes to standard error\n"
    "  --metrics-file PATH  the run's figures in the Prometheus text format, for the node\n"
    "                     exporter's text-file collector (PATH replaced atomically through\n"
    "                     a new file in its directory, which must be writable)\n"
    "  --history [N]      list the last N charging runs (default 10) of the run history,\n"
    "                     the service's and fee-charge's, newest first: day, program, host,\n"
    "                     start, end, counts and whether the run was clean; with --json as\n"
    "                     one JSON array. Charges nothing\n"
    "  --check-config     check the configuration, the servers and the database rights as\n"
    "                     the run would use them; exit 0 when all holds, else 1\n"
    "  --help             this text\n"
    "  --version          the release number\n"
    "\n"
    "Exit status:\n"
    "  0  the company list was read, the day counted, no company failed and every\n"
    "     charged company's balance warning was sent\n"
    "  1  otherwise: the run ended, but not all of that holds (the summary says why)\n"
    "  2  a bad command line or configuration, or a --date that is today or later\n"
    "     (nothing is written then)\n"
    "  3  a server (MySQL, Redis or NATS) is unreachable at start\n"
    "  4  the run went as for 0, but the --metrics-file could not be written (a run\n"
    "     that did not go well exits 1 whether or not the file was written)\n";

// A server reached at start but refusing us (wrong password, unknown database) is a
// configuration problem; one that cannot be reached at all is not.
constexpr int kExitPartial = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr int kExitMetricsFile = 4;

struct Options {
  std::optional<std::string> date;
  bool dry_run = false;
  bool help = false;
  bool version = false;
  bool check_config = false;
  bool json = false;
  std::optional<std::string> metrics_file;
  std::optional<int64_t> history;  // --history: how many runs
};

constexpr int64_t kHistoryDefault = 10;

bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// nullopt and a message on a bad command line.
std::optional<Options> ParseArgs(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--check-config") {
      o.check_config = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--metrics-file" || a.rfind("--metrics-file=", 0) == 0) {
      if (a == "--metrics-file") {
        if (i + 1 >= argc) {
          error = "--metrics-file needs a path";
          return std::nullopt;
        }
        o.metrics_file = argv[++i];
      } else {
        o.metrics_file = a.substr(15);
      }
      if (o.metrics_file->empty()) {
        error = "--metrics-file needs a path";
        return std::nullopt;
      }
    } else if (a == "--history") {
      o.history = kHistoryDefault;
      if (i + 1 < argc && AllDigits(argv[i + 1])) o.history = std::stoll(argv[++i]);
    } else if (a.rfind("--history=", 0) == 0) {
      if (!AllDigits(a.substr(10))) {
        error = "--history needs a number of runs";
        return std::nullopt;
      }
      o.history = std::stoll(a.substr(10));
    } else if (a == "--date") {
      if (i + 1 >= argc) {
        error = "--date needs a value YYYY-MM-DD";
        return std::nullopt;
      }
      o.date = argv[++i];
    } else if (a.rfind("--date=", 0) == 0) {
      o.date = a.substr(7);
    } else {
      error = "unknown option \"" + a + "\"";
      return std::nullopt;
    }
  }
  return o;
}

// Columns of the table hold CJK names: count them two wide so the table stays aligned.
size_t DisplayWidth(const std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    w += n >= 3 ? 2 : 1;
    i += n;
  }
  return w;
}

std::string Pad(const std::string& s, size_t width, bool right = false) {
  const size_t w = DisplayWidth(s);
  const std::string fill(w < width ? width - w : 0, ' ');
  return right ? fill + s : s + fill;
}

const char* KindText(TimeMonitor::CompanyOutcome::Kind k) {
  using K = TimeMonitor::CompanyOutcome::Kind;
  switch (k) {
    case K::NoCharge:
      return "nothing to charge";
    case K::Charged:
      return "charged";
    case K::AlreadyCharged:
      return "already charged";
    case K::Failed:
      return "FAILED";
    case K::DryRun:
      return "would charge";
  }
  return "";
}

// A charged company whose warning was not sent is not a plain "charged".
std::string OutcomeText(const TimeMonitor::CompanyOutcome& c) {
  std::string t = KindText(c.kind);
  if (c.kind == TimeMonitor::CompanyOutcome::Kind::Charged && !c.warning_sent) {
    t += ", WARNING NOT SENT";
  }
  return t + (c.error.empty() ? "" : ": " + c.error);
}

std::string Money(float amount) {
  return TimeMonitor::Money_Text(TimeMonitor::Money_Cents(amount));
}

// The companies the table shows: every one that did not simply go through, and the first
// kPlainRows of the others. A night of a million companies keeps no million rows here; the log
// has every company's lines.
constexpr size_t kPlainRows = 1000;
struct Shown {
  std::vector<TimeMonitor::CompanyOutcome> rows;
  size_t plain = 0;
  int64_t left_out = 0;

  void Add(const TimeMonitor::CompanyOutcome& c) {
    using K = TimeMonitor::CompanyOutcome::Kind;
    const bool notable =
        c.kind == K::Failed || (c.kind == K::Charged && !c.warning_sent) || !c.error.empty();
    if (!notable && plain >= kPlainRows) {
      ++left_out;
      return;
    }
    if (!notable) ++plain;
    rows.push_back(c);
  }
};

void PrintSummary(const TimeMonitor::RunSummary& s, bool dry_run, Shown& shown) {
  using K = TimeMonitor::CompanyOutcome::Kind;
  std::cout << "\nday " << s.day.date_text << " (" << s.day.table_name << ")"
            << (s.workers > 1 ? ", " + std::to_string(s.workers) + " companies at once" : "")
            << (dry_run ? ", dry run: nothing written or sent" : "") << "\n";
  std::vector<std::string> head = {"id", "company"};
  for (const models::NoticeKind& k : models::kNoticeKinds) head.push_back(k.name);
  head.insert(head.end(), {"charge", "before", "after", "outcome"});
  std::vector<std::vector<std::string>> rows;
  // List order: the run reads its companies in ID order.
  std::stable_sort(shown.rows.begin(), shown.rows.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& c : shown.rows) {
    const bool has_balance = c.kind == K::Charged || c.kind == K::DryRun;
    std::vector<std::string> row = {std::to_string(c.id), c.name};
    for (const models::NoticeKind& k : models::kNoticeKinds) {
      row.push_back(std::to_string(c.counts.*k.count));
    }
    row.insert(row.end(),
               {Money(c.charge),
                !has_balance ? "-"
                // Exact as "after": the stored balance plus the charge the bill stores.
                : c.kind == K::Charged ? TimeMonitor::Money_Text(c.balance_after_cents +
                                                                 TimeMonitor::Money_Cents(c.charge))
                                       : Money(c.balance_before),
                !has_balance           ? "-"
                : c.kind == K::Charged ? TimeMonitor::Money_Text(c.balance_after_cents)
                                       : Money(c.balance_after),
                OutcomeText(c)});
    rows.push_back(std::move(row));
  }
  std::vector<size_t> width(head.size());
  for (size_t i = 0; i < head.size(); ++i) width[i] = DisplayWidth(head[i]);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], DisplayWidth(r[i]));
  }
  auto line = [&](const std::vector<std::string>& r) {
    std::string out;
    for (size_t i = 0; i < r.size(); ++i) {
      const bool numeric = i != 1 && i + 1 != r.size();
      out += (i ? "  " : "") + (i + 1 == r.size() ? r[i] : Pad(r[i], width[i], numeric));
    }
    std::cout << out << "\n";
  };
  line(head);
  for (const auto& r : rows) line(r);
  if (shown.left_out > 0) {
    std::cout << "... and " << shown.left_out
              << " more companies charged or with nothing to charge (each is in the log)\n";
  }
  if (s.list_failed) std::cout << "the company list could not be read: " << s.list_error << "\n";
  if (s.counting_failed) {
    std::cout << "the day's notices could not be counted: " << s.counting_error << "\n";
  }
  std::cout << "listed " << s.listed << ", " << (dry_run ? "would charge " : "charged ")
            << s.charged << ", already charged " << s.already_charged << ", nothing to charge "
            << s.nothing_to_charge << ", failed " << s.failed;
  if (!dry_run) {
    std::cout << ", warnings sent " << s.warnings_sent << ", not sent " << s.warnings_not_sent;
    if (s.warnings_recovered > 0) std::cout << ", delivered late " << s.warnings_recovered;
  }
  std::cout << ", total " << TimeMonitor::Money_Text(s.total_cents) << "\n";
  std::cout.flush();
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Written to a new file beside the target (mkostemp: a name nobody can have planted a link at,
// created with O_EXCL), flushed to disk, then renamed over the target (a link there is
// replaced, not followed): a collector reading the file sees the old figures or the new ones,
// never a half-written file. The temporary's name begins with "." and does not end in ".prom",
// so the text-file collector never reads it.
platform::Error WriteFileAtomically(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return platform::Error("create a temporary file in " + dir + ": " + std::strerror(errno));
  }
  // mkostemp makes it 0600; the collector runs as another user.
  const bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = written ? errno : saved;
    ::unlink(tmp.c_str());
    return platform::Error("write " + path + ": " + std::strerror(e));
  }
  return platform::Error();
}

// --history: the run history's last records, read with the configured database login alone
// (no schema sync, no other server).
int ShowHistory(const char* argv0, int64_t n, int json_fd) {
  if (const platform::Error err = conf::Load(argv0)) {
    std::cerr << "fee-charge: configuration: " << err.message() << "\n";
    return kExitUsage;
  }
  models::DB().Configure(models::Mysql_Options());
  auto [runs, err] = models::Read_FeeAlertRun_Last(n);
  constexpr unsigned kNoSuchTable = 1146;  // no run recorded yet
  if (err && err.number() != kNoSuchTable) {
    std::cerr << "fee-charge: database: " << err.message() << "\n";
    return err.Is(platform::ErrorCode::kUnreachable) ? kExitUnreachable : kExitUsage;
  }
  if (json_fd >= 0) {
    std::fflush(stdout);
    if (!WriteAll(json_fd, ops::History_Json(runs) + "\n")) return kExitPartial;
  } else if (runs.empty()) {
    std::cout << "no charging run recorded\n";
  } else {
    std::cout << ops::History_Table(runs);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas for the whole run, before any thread exists: with glibc's default (one
  // per thread) each worker kept the freed pages of its own, and the peak grew with the
  // companies. The service keeps the default: its HTTP loops answered 12 % less with two.
  platform::CapMallocArenas(2);
  // As in the service: a reset socket costs one failed write, not the run.
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  const std::optional<Options> opts = ParseArgs(argc, argv, error);
  if (!opts) {
    std::cerr << "fee-charge: " << error << "\n" << kUsage;
    return kExitUsage;
  }
  if (opts->help) {
    std::cout << kUsage;
    return 0;
  }
  if (opts->version) {
    std::cout << "fee-charge " FEE_ALERT_VERSION "\n";
    return 0;
  }
  if (opts->check_config) return ops::Check_Config(argv[0], std::cout);
  if (opts->history && (opts->date || opts->dry_run || opts->metrics_file)) {
    std::cerr << "fee-charge: --history goes with --json alone\n" << kUsage;
    return kExitUsage;
  }
  if (opts->metrics_file && opts->dry_run) {
    // A dry run's figures would read as charges made.
    std::cerr << "fee-charge: --metrics-file cannot go with --dry-run\n" << kUsage;
    return kExitUsage;
  }
  // Standard output carries the JSON document alone: every other line of start-up and run
  // (configuration, banner) goes to standard error.
  int json_fd = -1;
  if (opts->json) {
    std::fflush(stdout);
    json_fd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  if (opts->history) {
    const int status = ShowHistory(argv[0], *opts->history, json_fd);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  TimeMonitor::RunOptions run;
  run.dry_run = opts->dry_run;
  if (opts->date) {
    run.reference = TimeMonitor::Parse_Day(*opts->date);
    // A day still going would be billed for its notices so far, and the next run would find it
    // already charged and never bill the rest. Asked first: a day far ahead (beyond what the
    // clock can hold) is refused as not over yet too.
    const std::string today = TimeMonitor::Charge_Day(platform::SystemNow()).date_text;
    const std::string& d = *opts->date;
    const bool shaped =
        d.size() == 10 && d[4] == '-' && d[7] == '-' && std::all_of(d.begin(), d.end(), [](char c) {
          return c == '-' || std::isdigit(static_cast<unsigned char>(c));
        });
    // Both texts are YYYY-MM-DD: their order is the days' order.
    if (shaped && d >= today) {
      std::cerr << "fee-charge: --date " << d << " is not over yet (today is " << today
                << "); only a day before today can be charged\n";
      return kExitUsage;
    }
    if (!run.reference) {
      std::cerr << "fee-charge: bad --date \"" << d
                << "\": expected a calendar date YYYY-MM-DD, for example 2024-02-29\n";
      return kExitUsage;
    }
  }

  // No configuration file at all is a configuration error, not a server that cannot be reached
  // (the defaults name no server): found out before any server is tried.
  if (const platform::Error err = conf::Load(argv[0])) {
    std::cerr << "fee-charge: configuration: " << err.message() << "\n";
    return kExitUsage;
  }
  if (conf::SettingsFile().empty()) {
    std::cerr << "fee-charge: configuration: no conf/app.conf in the working directory or the "
                 "program's directory\n";
    return kExitUsage;
  }
  // The service's start-up order, without HTTP and scheduler.
  // The first Redis handle (the device cache) decides Redis being unreachable, as in the service.
  if (const platform::Error err = ops::Start_Records(argv[0], kExitUnreachable)) {
    std::cerr << "fee-charge: configuration: " << err.message() << "\n";
    return kExitUsage;
  }
  if (const platform::sql::SqlError err = models::Orm_Register()) {
    std::cerr << "fee-charge: database: " << err.message() << "\n";
    std::fflush(nullptr);
    std::_Exit(err.Is(platform::ErrorCode::kUnreachable) ? kExitUnreachable : kExitUsage);
  }
  // Connected before the run: a run without NATS would journal every warning as undelivered.
  Nats::NatsInit([](std::chrono::milliseconds) {}, kExitUnreachable);
  models::WarningType_Reload();
  ops::Keep_Run_History("fee-charge");
  // The command line's day and dry run, with the run's settings from the configuration.
  run = ops::Run_Options(std::move(run));

  // The outcomes come one at a time (the run calls this under its lock), not as one list.
  Shown shown;
  // The JSON document lists every company: only then are all outcomes kept.
  run.keep_companies = opts->json;
  const bool tty = isatty(STDERR_FILENO);
  run.progress = [&shown, tty](const TimeMonitor::CompanyOutcome& c, int64_t done, int64_t listed) {
    shown.Add(c);
    if (!tty) return;
    std::fprintf(stderr, "\r\033[K[%lld/%lld] %s: %s", static_cast<long long>(done),
                 static_cast<long long>(listed), c.name.c_str(), KindText(c.kind));
    std::fflush(stderr);
  };
  const TimeMonitor::RunSummary summary = TimeMonitor::FeeAlertStatus(run);
  if (tty && summary.listed > 0) std::fputc('\n', stderr);
  int status = summary.ok() ? 0 : kExitPartial;
  if (json_fd >= 0) {
    std::fflush(stdout);
    const std::string doc = ops::Summary_Json(summary) + "\n";
    if (!WriteAll(json_fd, doc)) {
      std::fprintf(stderr, "fee-charge: writing the JSON summary: %s\n", std::strerror(errno));
      status = kExitPartial;
    }
  } else {
    PrintSummary(summary, opts->dry_run, shown);
  }
  if (opts->metrics_file) {
    if (const platform::Error err =
            WriteFileAtomically(*opts->metrics_file, ops::Run_Metrics_Text(summary))) {
      std::fprintf(stderr, "fee-charge: --metrics-file: %s\n", err.message().c_str());
      // A run that did not go well says so first; the message above names the file all the same.
      if (status == 0) status = kExitMetricsFile;
    }
  }
  std::fflush(nullptr);
  // Background tasks (warning-type reload, NATS client) are never stopped; leave at once.
  std::_Exit(status);
}
