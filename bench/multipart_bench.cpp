// CPU of the multipart check over 31 MiB bodies fed in 64 KiB pieces (the server's read size):
// parts of many tiny header lines against parts of ordinary content. The check must stay
// linear in the body: both shapes should cost about the same per byte.
//   fee-bench-multipart

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/web/form.h"

namespace {

double CpuSeconds() {
  std::timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Parts until the body holds about `size` bytes; each part's headers stay under the 1 MiB cap.
std::string Body(std::size_t size, bool tiny_headers) {
  std::string part = "--b\r\n";
  if (tiny_headers) {
    while (part.size() < 1000000) part += "a:b\r\n";
    part += "\r\nv\r\n";
  } else {
    part += "Content-Disposition: form-data; name=\"f\"\r\n\r\n";
    part += std::string(1000000, 'x') + "\r\n";
  }
  std::string body;
  while (body.size() + part.size() < size) body += part;
  return body + "--b--\r\n";
}

double Check(const std::string& body, bool& valid) {
  const double start = CpuSeconds();
  platform::web::MultipartChecker c("b");
  for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
    c.Feed(std::string_view(body).substr(at, 64 * 1024));
  }
  valid = c.Finish();
  return CpuSeconds() - start;
}

}  // namespace

int main() {
  const std::size_t size = 31u << 20;
  bool ok_tiny = false, ok_plain = false;
  const std::string tiny = Body(size, true);
  const std::string plain = Body(size, false);
  const double t_tiny = Check(tiny, ok_tiny);
  const double t_plain = Check(plain, ok_plain);
  std::printf(
      "multipart %.1f MiB: tiny header lines %.3f s CPU (valid %d), ordinary parts %.3f s "
      "CPU (valid %d), ratio %.1f\n",
      static_cast<double>(tiny.size()) / (1 << 20), t_tiny, ok_tiny, t_plain, ok_plain,
      t_plain > 0 ? t_tiny / t_plain : 0.0);
  return ok_tiny && ok_plain ? 0 : 1;
}
