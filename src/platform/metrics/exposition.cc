/*
 * Turns collected metric families into Prometheus text. WriteText walks the families in the order
 * given and writes two header lines for each, then its plain samples, then its histograms, each
 * split into bucket, sum and count lines. All sample lines go through AppendSample, which appends
 * to one shared output string and relies on FormatValue for numbers and Escape for label values.
 * Nothing is kept between calls.
 */
#include "platform/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace platform::metrics {
namespace {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// One pass over the input, so a backslash added here is not escaped again. With `quote` false a
// double quote stays as it is, which is the only difference between help text and label values.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// name{a="x",b="y"[,le="..."]} value\n
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, const std::string* le, double value) {
  out.append(name);
  if (!names.empty() || le != nullptr) {
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!first) out += ',';
      first = false;
      out.append(names[i]).append("=\"");
      // A sample with fewer values than the family has label names gets empty values for the rest.
      out.append(Escape(i < values.size() ? std::string_view(values[i]) : "", true));
      out += '"';
    }
    // `le` is written unescaped: callers pass a formatted number or "+Inf", neither of which holds
    // a character that needs escaping.
    if (le != nullptr) {
      if (!first) out += ',';
      out.append("le=\"").append(*le).append("\"");
    }
    out += '}';
  }
  out += ' ';
  out.append(FormatValue(value));
  out += '\n';
}

}  // namespace

std::string FormatValue(double value) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  std::to_chars_result result{};
  // The limit keeps the cast within long long, where a larger value would be undefined. So 42.0
  // gives "42", while 1e20 takes the other branch and gives "1e+20".
  if (value == std::trunc(value) && std::fabs(value) < 1e18) {
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  return std::string(buffer, result.ptr);
}

std::string EscapeHelp(std::string_view text) { return Escape(text, false); }
std::string EscapeLabelValue(std::string_view text) { return Escape(text, true); }

std::string WriteText(const std::vector<FamilySnapshot>& families) {
  std::string out;
  out.reserve(16 * 1024);
  for (const FamilySnapshot& family : families) {
    const Desc& desc = family.desc;
    out.append("# HELP ").append(desc.name).append(" ").append(EscapeHelp(desc.help)) += '\n';
    out.append("# TYPE ").append(desc.name).append(" ").append(TypeName(family.type)) += '\n';
    for (const Sample& sample : family.samples) {
      AppendSample(out, desc.name, desc.labels, sample.labels, nullptr, sample.value);
    }
    const std::string bucket = desc.name + "_bucket";
    for (const auto& histogram : family.histograms) {
      const auto& cumulative = histogram.values.cumulative;
      // The counts are already cumulative and are written as they stand. An index past the bounds
      // is the "+Inf" bucket: bounds {0.001, 1} go with three counts.
      for (std::size_t i = 0; i < cumulative.size(); ++i) {
        const std::string le =
            i < histogram.bounds.size() ? FormatValue(histogram.bounds[i]) : "+Inf";
        AppendSample(out, bucket, desc.labels, histogram.labels, &le,
                     static_cast<double>(cumulative[i]));
      }
      AppendSample(out, desc.name + "_sum", desc.labels, histogram.labels, nullptr,
                   histogram.values.sum);
      // The total is the last cumulative count, so it agrees with the "+Inf" bucket; without
      // buckets it is 0.
      AppendSample(out, desc.name + "_count", desc.labels, histogram.labels, nullptr,
                   static_cast<double>(cumulative.empty() ? 0 : cumulative.back()));
    }
  }
  return out;
}

}  // namespace platform::metrics
