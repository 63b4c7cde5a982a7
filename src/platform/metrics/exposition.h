// The Prometheus text exposition format, version 0.0.4: one "# HELP" and one
// "# TYPE" line per family, then its samples; a histogram gives cumulative
// "_bucket" samples with an "le" label (the last one "+Inf"), "_sum" and
// "_count".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metrics.h"

namespace platform::metrics {

// The Content-Type of the format.
inline constexpr char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The families as text, in the given order.
std::string WriteText(const std::vector<FamilySnapshot>& families);

// A number as the format writes it: integers without a fraction, "+Inf",
// "-Inf" and "NaN" by name, other values in their shortest exact form.
std::string FormatValue(double value);
// Help text escaping (backslash, line feed).
std::string EscapeHelp(std::string_view text);
// Label value escaping (backslash, double quote, line feed).
std::string EscapeLabelValue(std::string_view text);

}  // namespace platform::metrics
