#pragma once

// The Prometheus text exposition format, version 0.0.4: "# HELP" and "# TYPE" lines per
// family, then one "name{label="value",...} value" line per sample.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::metrics {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

class TextWriter {
 public:
  // Starts a family; type is "counter", "gauge" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  void Sample(std::string_view name, int64_t value) { Sample(name, {}, value); }

  const std::string& text() const { return out_; }

 private:
  void Head(std::string_view name, const Labels& labels);
  std::string out_;
};

// A sample value: integers without a point, others in the shortest form that reads back,
// NaN, +Inf and -Inf as the format spells them.
std::string ValueText(double v);
// A label value with \, " and line ends escaped.
std::string EscapeLabel(std::string_view v);

}  // namespace platform::metrics
