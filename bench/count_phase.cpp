// fee-bench-count: the count phase of a charging run, two ways, on the database of
// ./conf/app.conf: the per-company counting (three Get_WarningSandNum queries per company) on a
// sample of companies, and the run's grouped counting (WarningSandDay::Read) for all of them.
// Prints key=value lines for bench/run; exits 1 when the two disagree on a sampled company.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Account/Company.h"
#include "models/Orm.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningSandDay.h"

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<int64_t, int64_t>;  // company id, notice type

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string table, start, end;
  size_t sample = 100;
  int grouped_repeats = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--table") {
      table = v;
    } else if (k == "--start") {
      start = v;
    } else if (k == "--end") {
      end = v;
    } else if (k == "--sample") {
      sample = std::strtoul(v.c_str(), nullptr, 10);
    } else if (k == "--repeats") {
      grouped_repeats = std::max(1, std::atoi(v.c_str()));
    }
  }
  if (table.empty() || start.empty() || end.empty() || sample == 0) {
    std::fputs(
        "usage: fee-bench-count --table warning_sand_YYYYMM --start 'Y-M-D 00:00:00'\n"
        "                       --end 'Y-M-D 23:59:59' [--sample 100] [--repeats 3]\n",
        stderr);
    return 2;
  }
  if (const platform::Error err = conf::Load(argv[0])) {
    std::fprintf(stderr, "fee-bench-count: configuration: %s\n", err.message().c_str());
    return 2;
  }
  logs::LogsInit();
  models::Orm_Init();

  const std::vector<models::Company> companies = models::Read_Company_All();
  if (companies.empty()) {
    std::fputs("fee-bench-count: no active company\n", stderr);
    return 1;
  }
  // Evenly spread over the list, so the sample sees every part of the table's id range.
  std::vector<int64_t> ids;
  const size_t take = std::min(sample, companies.size());
  for (size_t i = 0; i < take; ++i) ids.push_back(companies[i * companies.size() / take].Id);

  std::map<Key, int64_t> per_company;
  int mismatches = 0;
  const auto t0 = Clock::now();
  for (int64_t id : ids) {
    for (int64_t ntype = 0; ntype < 3; ++ntype) {
      per_company[{id, ntype}] = models::Get_WarningSandNum(table, id, ntype, start, end);
    }
  }
  const double per_company_seconds = Since(t0) / static_cast<double>(ids.size());

  std::vector<double> grouped_seconds;
  for (int i = 0; i < grouped_repeats; ++i) {
    const auto t1 = Clock::now();
    const models::WarningSandDay day = models::WarningSandDay::Read(table, start, end);
    grouped_seconds.push_back(Since(t1));
    if (day.failed()) {
      std::fprintf(stderr, "fee-bench-count: grouped: %s\n", day.err().message().c_str());
      return 1;
    }
    if (i + 1 < grouped_repeats) continue;
    for (const auto& [key, n] : per_company) {
      if (day.Count(key.first, key.second) != n) ++mismatches;
    }
  }
  std::sort(grouped_seconds.begin(), grouped_seconds.end());

  std::printf(
      "companies=%zu\nsample=%zu\nper_company_seconds=%.6f\ngrouped_seconds=%.6f\n"
      "mismatches=%d\n",
      companies.size(), ids.size(), per_company_seconds,
      grouped_seconds[grouped_seconds.size() / 2], mismatches);
  std::fflush(stdout);
  std::_Exit(mismatches == 0 ? 0 : 1);
}
