// The INI reader with include files. The input is up to three files separated by a NUL byte:
// the main file, then a.conf and b.conf beside it, which the main file (and each other, even
// in a cycle) may include. Properties: no crash, no unbounded recursion; a text that parses
// parses the same way twice.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/ini/ini.h"

namespace {

std::string g_dir;

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-ini-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_dir = tmpl;
  setenv("FUZZ_INI_SET", "value", 1);
  unsetenv("FUZZ_INI_UNSET");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t nul = i < 2 ? in.find('\0') : std::string_view::npos;
    parts[i] = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  WriteFile(g_dir + "/main.conf", parts[0]);
  WriteFile(g_dir + "/a.conf", parts[1]);
  WriteFile(g_dir + "/b.conf", parts[2]);

  platform::ini::Config first;
  platform::Error err = first.Load(g_dir + "/main.conf");
  platform::ini::Config second;
  platform::Error again = second.Parse(parts[0], g_dir);
  if (static_cast<bool>(err) != static_cast<bool>(again)) std::abort();
  if (!err) {
    if (first.sections() != second.sections()) std::abort();
    first.set_run_mode("dev");
    for (const auto& [name, keys] : first.sections()) {
      for (const auto& [key, value] : keys) {
        (void)first.String(key);
        (void)first.Int(key);
        (void)first.Where(key, false);
      }
    }
  }
  for (std::string_view v : parts) (void)platform::ini::ParseInt(v.substr(0, 40));
  return 0;
}
