#include "platform/metrics/text_format.h"

#include <cmath>

#include "platform/text/float_digits.h"

namespace platform::metrics {

namespace {

// Backslash and line end always; the double quote only where the text stands in quotes.
std::string Escape(std::string_view v, bool quoted) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// HELP text: only backslash and line end are escaped.
std::string EscapeHelp(std::string_view v) { return Escape(v, false); }

}  // namespace

std::string EscapeLabel(std::string_view v) { return Escape(v, true); }

std::string ValueText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";
  const text::ShortestDigits d = text::Shortest(v);
  std::string out;
  // Plain notation for the usual range (timestamps, amounts), exponent form beyond it.
  if (d.exponent >= -6 && d.exponent < 21) {
    text::AppendPlainForm(out, d);
  } else {
    text::AppendExponentForm(out, d, 1);
  }
  return out;
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TextWriter::Head(std::string_view name, const Labels& labels) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) out_ += ',';
      out_ += labels[i].first;
      out_ += "=\"";
      out_ += EscapeLabel(labels[i].second);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  Head(name, labels);
  out_ += ValueText(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, int64_t value) {
  Head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

}  // namespace platform::metrics
