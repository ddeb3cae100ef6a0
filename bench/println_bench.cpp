// fee-bench-println: Println throughput against a plain write(2) loop writing the very same
// bytes (the lines Println wrote, read back) into the same kind of file, one write per line
// as the log writer does. Rounds alternate which side goes first; the best round of each
// side counts. Prints key=value lines for bench/run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logs/LogPrintln.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The lines a charging run writes most: one company header, its counts, the count queries.
double RunPrintln(const fs::path& dir, int lines) {
  logs::LogsInit(dir);
  const std::string name = "华东冷链物流有限公司";
  const std::string table = "warning_sand_202412";
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    const int64_t id = 10000 + i / 4;
    switch (i % 4) {
      case 0:
        logs::Println("=======", id, name);
        break;
      case 1:
        logs::Println("Get_WarningSandNum:", table, id, 1, "2024-12-15 00:00:00",
                      "2024-12-15 23:59:59", int64_t{i % 97});
        break;
      case 2:
        logs::Println("短信条数:", int64_t{i % 97}, " 金额：", static_cast<float>(i % 97) * 0.1f);
        break;
      default:
        logs::Println("微信条数:", int64_t{i % 13}, " 金额：", 0);
        break;
    }
  }
  return Since(start);
}

std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size() - 1;
    out.push_back(all.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  return out;
}

// Opened as the log writer opens its file.
double RunPlain(const fs::path& file, const std::vector<std::string>& lines) {
  fs::create_directories(file.parent_path());
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::perror("fee-bench-println: open");
    std::exit(1);
  }
  for (const std::string& l : lines) {
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      std::perror("fee-bench-println: write");
      std::exit(1);
    }
  }
  ::close(fd);
  return Since(start);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  int lines = 200000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    if (k == "--lines") lines = std::atoi(v.c_str());
    if (k == "--rounds") rounds = std::atoi(v.c_str());
  }
  if (dir.empty() || lines <= 0 || rounds <= 0) {
    std::fputs("usage: fee-bench-println --dir DIR [--lines 200000] [--rounds 5]\n", stderr);
    return 2;
  }

  double best_println = 1e100, best_plain = 1e100;
  size_t bytes = 0;
  std::vector<std::string> written;
  for (int r = 0; r < rounds; ++r) {
    const fs::path round_dir = dir / ("round" + std::to_string(r));
    fs::remove_all(round_dir);
    const fs::path plain_file = round_dir / "plain" / "logx" / "logx.log";
    if (r % 2 == 1) best_plain = std::min(best_plain, RunPlain(plain_file, written));
    best_println = std::min(best_println, RunPrintln(round_dir, lines));
    if (r == 0) {
      written = ReadLines(round_dir / "logs" / "logx" / "logx.log");
      if (written.size() != static_cast<size_t>(lines)) {
        std::fprintf(stderr, "fee-bench-println: expected %d lines in the log, found %zu\n", lines,
                     written.size());
        return 1;
      }
      for (const auto& l : written) bytes += l.size();
    }
    if (r % 2 == 0) best_plain = std::min(best_plain, RunPlain(plain_file, written));
    // Keep the disk from filling over many rounds; the first round's log is kept to look at.
    if (r > 0) fs::remove_all(round_dir);
  }
  std::printf(
      "lines=%d\nbytes=%zu\nprintln_seconds=%.6f\nplain_seconds=%.6f\n"
      "println_lines_per_s=%.0f\nplain_lines_per_s=%.0f\nratio_percent=%.1f\n",
      lines, bytes, best_println, best_plain, lines / best_println, lines / best_plain,
      100.0 * best_plain / best_println);
  std::fflush(stdout);
  std::_Exit(0);
}
