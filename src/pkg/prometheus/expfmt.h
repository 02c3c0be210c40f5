// The Prometheus text format (version 0.0.4): writing families out and
// reading them back.
//
// Written form, per family: "# HELP name text" (backslash and newline
// escaped), "# TYPE name type", then one line per sample:
// name{label="value",...} number [timestamp]. Label values escape backslash,
// double quote and newline. Numbers are the shortest text that reads back as
// the same double (FormatFloat); summaries add name_sum and name_count lines
// after their quantiles, histograms name_bucket lines with "le" (a missing
// +Inf bucket is added) before name_sum and name_count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/prometheus/model.h"

namespace torvan::pkg::prometheus {

namespace base = torvan::base;

// Shortest round-trip text of a double: plain digits up to 999999, exponent
// form from 1e+06 up and below 1e-04 ("1.5e+07", "1e-05"), a decimal point
// otherwise ("0.25"); "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);
void AppendFloat(std::string& out, double v);

// Reads a number as the text format writes it: decimal or exponent form,
// "+Inf", "-Inf", "Inf" and "NaN" in any case.
bool ParseFloat(std::string_view s, double* out);

std::string EscapeLabelValue(std::string_view v);
void AppendEscapedLabelValue(std::string& out, std::string_view v);
std::string EscapeHelp(std::string_view v);

void AppendText(std::string& out, const MetricFamily& f);
std::string WriteText(const std::vector<MetricFamily>& families);

// Parses a whole text. Families come in the order of their first line;
// samples of one family in text order (summary and histogram lines with equal
// labels join into one sample). A line that breaks the format fails the whole
// parse with "text format parsing error in line N: <what>".
base::Result<std::vector<MetricFamily>> ParseText(std::string_view text);

}  // namespace torvan::pkg::prometheus
