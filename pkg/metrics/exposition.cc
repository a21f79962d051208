/*
 * Picks an output format from a scraper's Accept header, renders metric families in it and can
 * compress the result. Negotiate and GzipAccepted share ParseClauses, which turns a header into
 * clauses with parameters and a quality. The Format that Negotiate returns goes to both
 * ContentType and Encode, so that the header describes the body. Encode takes one family at a
 * time: AppendText writes the sample lines directly, while the other formats go through ToProto
 * and differ in how the message is serialized. Gzip works on finished bytes, so it comes after
 * Encode.
 */
#include "pkg/metrics/exposition.h"

#include <google/protobuf/text_format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "pkg/base/format.h"
#include "pkg/metrics/metric_family.pb.h"

namespace corvane::metrics {

namespace pb = ::io::prometheus::client;

namespace {

// Compared with a media type that has been through Lower, so it must stay in lower case.
constexpr std::string_view kProtoMediaType = "application/vnd.google.protobuf";
// Compared exactly, because ParseClauses keeps the case of parameter values.
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

// Strips spaces and tabs, the optional white space of HTTP headers. The result is a view into the
// caller's storage.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char with the high bit set
  // has to pass through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns at least one part even for empty input, so a caller may read the first without a check;
// "a,,b" gives "a", "" and "b". The parts are trimmed views into s and live no longer than its
// storage.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(Trim(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// One element of an Accept or Accept-Encoding header: the value before
// the first ";" and its parameters; q is the quality (1 when absent, 0 when
// unreadable).
struct Clause {
  std::string value;
  // Keyed by lower-case name. The quality is kept out of this map, so it does not count in
  // Specificity.
  std::map<std::string, std::string> params;
  double q = 1;
};

// Cuts the header at commas and each element at semicolons. An empty header gives no clauses, and
// a parameter given twice keeps its last value.
std::vector<Clause> ParseClauses(std::string_view header) {
  std::vector<Clause> clauses;
  for (std::string_view part : Split(header, ',')) {
    if (part.empty()) continue;
    std::vector<std::string_view> fields = Split(part, ';');
    Clause clause;
    clause.value = Lower(fields[0]);
    for (size_t i = 1; i < fields.size(); ++i) {
      size_t eq = fields[i].find('=');
      // A parameter without "=" is dropped and the rest of the clause still counts.
      if (eq == std::string_view::npos) continue;
      std::string name = Lower(Trim(fields[i].substr(0, eq)));
      std::string_view value = Trim(fields[i].substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (name == "q") {
        // strtod needs a terminated string, which a view does not promise.
        std::string text(value);
        char* end = nullptr;
        double q = std::strtod(text.c_str(), &end);
        // The whole text must be a number: "0.7" gives 0.7, while "0.7x" and "" give 0. The form
        // !(q >= 0) also sends NaN to 0, which q < 0 would let through and which would break the
        // ordering in Negotiate's sort. Larger values are capped, so q ends between 0 and 1.
        clause.q = (end == text.c_str() || *end != '\0' || !(q >= 0)) ? 0 : std::min(q, 1.0);
      } else {
        clause.params[name] = std::string(value);
      }
    }
    clauses.push_back(std::move(clause));
  }
  return clauses;
}

// How specific a media range is: "*/*" < "type/*" < "type/sub" < with
// parameters.
int Specificity(const Clause& c) {
  int s = 0;
  if (!c.value.starts_with("*/")) s += 1000;
  if (!c.value.ends_with("/*")) s += 1000;
  return s + static_cast<int>(c.params.size());
}

// Help text runs unquoted to the end of its line, so only backslash and newline are escaped; a
// double quote passes unchanged, unlike in AppendLabelValue.
std::string EscapeHelp(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Label values stand between double quotes, so a quote inside one would end it early and a raw
// newline would break the sample line.
void AppendLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The label pairs of a series as the text format writes them inside the
// braces, made once per series and shared by its lines.
std::string LabelText(const prometheus::ClientMetric& metric) {
  std::string out;
  for (const auto& label : metric.label) {
    // A series without labels gives an empty string, which AppendSample takes as a reason to leave
    // out the braces.
    if (!out.empty()) out += ',';
    out += label.name;
    out += "=\"";
    AppendLabelValue(out, label.value);
    out += '"';
  }
  return out;
}

// Writes one sample line: name+suffix, the labels (and an extra one, such
// as le, when `extra_name` is given), the value and the timestamp.
void AppendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const std::string& labels, int64_t timestamp_ms, std::string_view extra_name,
                  std::string_view extra_value, std::string_view value) {
  out += name;
  out += suffix;
  // The extra label comes last and needs a comma only after other labels: method="/a" with le 0.5
  // gives {method="/a",le="0.5"}, and le alone gives {le="0.5"}.
  if (!labels.empty() || !extra_name.empty()) {
    out += '{';
    out += labels;
    if (!extra_name.empty()) {
      if (!labels.empty()) out += ',';
      out += extra_name;
      out += "=\"";
      AppendLabelValue(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  // Zero stands for no timestamp, a rule ToProto shares.
  if (timestamp_ms != 0) {
    out += ' ';
    out += std::to_string(timestamp_ms);
  }
  out += '\n';
}

std::string_view TypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Untyped:
      break;
  }
  return "untyped";
}

// The family's type, not the series, decides which member of each metric is read, so values held
// in the other members are ignored. A family without series still gets its TYPE line.
void AppendText(std::string& out, const prometheus::MetricFamily& family) {
  const std::string& name = family.name;
  if (!family.help.empty()) {
    out += "# HELP " + name + " " + EscapeHelp(family.help) + "\n";
  }
  out += "# TYPE " + name + " ";
  out += TypeName(family.type);
  out += '\n';
  for (const auto& m : family.metric) {
    const std::string labels = LabelText(m);
    const int64_t ts = m.timestamp_ms;
    switch (family.type) {
      case prometheus::MetricType::Counter:
        AppendSample(out, name, "", labels, ts, "", "", FormatSampleValue(m.counter.value));
        break;
      case prometheus::MetricType::Gauge:
        AppendSample(out, name, "", labels, ts, "", "", FormatSampleValue(m.gauge.value));
        break;
      case prometheus::MetricType::Untyped:
        AppendSample(out, name, "", labels, ts, "", "", FormatSampleValue(m.untyped.value));
        break;
      case prometheus::MetricType::Summary:
        // Each quantile is a line under the bare name, told apart by its quantile label; the sum
        // and count follow under suffixed names.
        for (const auto& q : m.summary.quantile) {
          AppendSample(out, name, "", labels, ts, "quantile", FormatSampleValue(q.quantile),
                       FormatSampleValue(q.value));
        }
        AppendSample(out, name, "_sum", labels, ts, "", "",
                     FormatSampleValue(m.summary.sample_sum));
        AppendSample(out, name, "_count", labels, ts, "", "",
                     std::to_string(m.summary.sample_count));
        break;
      case prometheus::MetricType::Histogram: {
        // The text format needs a +Inf bucket equal to the count. One that is in the input is
        // written by the loop, and repeating it would duplicate a series; otherwise sample_count
        // supplies it. A single bucket {count 1, bound 0.1} with sample_count 2 gives le="0.1" 1
        // and then le="+Inf" 2.
        bool inf_seen = false;
        for (const auto& b : m.histogram.bucket) {
          AppendSample(out, name, "_bucket", labels, ts, "le", FormatSampleValue(b.upper_bound),
                       std::to_string(b.cumulative_count));
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
        }
        if (!inf_seen) {
          AppendSample(out, name, "_bucket", labels, ts, "le", "+Inf",
                       std::to_string(m.histogram.sample_count));
        }
        AppendSample(out, name, "_sum", labels, ts, "", "",
                     FormatSampleValue(m.histogram.sample_sum));
        AppendSample(out, name, "_count", labels, ts, "", "",
                     std::to_string(m.histogram.sample_count));
        break;
      }
    }
  }
}

// Copies a family into a message for the three protocol-buffer formats. Empty help and a zero
// timestamp are left unset, so a reader sees them as absent and not as empty values.
pb::MetricFamily ToProto(const prometheus::MetricFamily& family) {
  pb::MetricFamily out;
  out.set_name(family.name);
  if (!family.help.empty()) out.set_help(family.help);
  switch (family.type) {
    case prometheus::MetricType::Counter:
      out.set_type(pb::COUNTER);
      break;
    case prometheus::MetricType::Gauge:
      out.set_type(pb::GAUGE);
      break;
    case prometheus::MetricType::Summary:
      out.set_type(pb::SUMMARY);
      break;
    case prometheus::MetricType::Histogram:
      out.set_type(pb::HISTOGRAM);
      break;
    case prometheus::MetricType::Untyped:
      out.set_type(pb::UNTYPED);
      break;
  }
  for (const auto& m : family.metric) {
    // The message owns what the add_ and mutable_ calls return, so nothing here is freed.
    pb::Metric* metric = out.add_metric();
    for (const auto& label : m.label) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    if (m.timestamp_ms != 0) metric->set_timestamp_ms(m.timestamp_ms);
    switch (family.type) {
      case prometheus::MetricType::Counter:
        metric->mutable_counter()->set_value(m.counter.value);
        break;
      case prometheus::MetricType::Gauge:
        metric->mutable_gauge()->set_value(m.gauge.value);
        break;
      case prometheus::MetricType::Untyped:
        metric->mutable_untyped()->set_value(m.untyped.value);
        break;
      case prometheus::MetricType::Summary: {
        pb::Summary* s = metric->mutable_summary();
        s->set_sample_count(m.summary.sample_count);
        s->set_sample_sum(m.summary.sample_sum);
        for (const auto& q : m.summary.quantile) {
          pb::Quantile* quantile = s->add_quantile();
          quantile->set_quantile(q.quantile);
          quantile->set_value(q.value);
        }
        break;
      }
      case prometheus::MetricType::Histogram: {
        pb::Histogram* h = metric->mutable_histogram();
        h->set_sample_count(m.histogram.sample_count);
        h->set_sample_sum(m.histogram.sample_sum);
        for (const auto& b : m.histogram.bucket) {
          // The infinite bound is implied by the sample count.
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) continue;
          pb::Bucket* bucket = h->add_bucket();
          bucket->set_cumulative_count(b.cumulative_count);
          bucket->set_upper_bound(b.upper_bound);
        }
        break;
      }
    }
  }
  return out;
}

// Base-128 encoding, low seven bits first, with the high bit set on each byte but the last: 300
// becomes 0xAC 0x02. Zero skips the loop and still takes one byte.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

}  // namespace

Format Negotiate(std::string_view accept) {
  std::vector<Clause> clauses = ParseClauses(accept);
  // The sort is stable, so ranges equal in quality and specificity keep their order in the header.
  std::stable_sort(clauses.begin(), clauses.end(), [](const Clause& a, const Clause& b) {
    if (a.q != b.q) return a.q > b.q;
    return Specificity(a) > Specificity(b);
  });
  for (const Clause& c : clauses) {
    if (c.q <= 0) continue;
    // The view points into the clause's map and stays valid while clauses is unchanged. An absent
    // parameter looks the same as an empty one.
    auto param = [&c](const std::string& name) {
      auto it = c.params.find(name);
      return it == c.params.end() ? std::string_view() : std::string_view(it->second);
    };
    // A missing or unknown encoding chooses nothing, and the search goes on with the next clause.
    if (c.value == kProtoMediaType && param("proto") == kProtoMessage) {
      std::string_view encoding = param("encoding");
      if (encoding == "delimited") return Format::kProtoDelimited;
      if (encoding == "text") return Format::kProtoText;
      if (encoding == "compact-text") return Format::kProtoCompactText;
    }
    if (c.value == "text/plain" && (param("version").empty() || param("version") == "0.0.4")) {
      return Format::kText;
    }
  }
  return Format::kText;
}

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    case Format::kText:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

std::string Encode(const std::vector<prometheus::MetricFamily>& families, Format format) {
  std::string out;
  for (const auto& family : families) {
    switch (format) {
      case Format::kText:
        AppendText(out, family);
        break;
      case Format::kProtoDelimited: {
        std::string message = ToProto(family).SerializeAsString();
        // A serialized message does not mark its own end, so its length goes first and tells the
        // reader where the next one starts.
        AppendVarint(out, message.size());
        out += message;
        break;
      }
      case Format::kProtoText: {
        std::string text;
        google::protobuf::TextFormat::PrintToString(ToProto(family), &text);
        out += text;
        break;
      }
      case Format::kProtoCompactText:
        out += ToProto(family).ShortDebugString();
        // ShortDebugString ends without a newline; this one separates the families.
        out += '\n';
        break;
    }
  }
  return out;
}

std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly. The scientific
  // form comes first because its exponent decides the layout: 600 gives "6e+02", exponent 2, and
  // is rewritten as "600"; 1000000 gives "1e+06", exponent 6, and is kept.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exponent = 0;
  const char* exp_text = text.data() + text.find('e') + 1;
  if (*exp_text == '+') ++exp_text;  // from_chars takes no plus sign
  std::from_chars(exp_text, text.data() + text.size(), exponent);
  // text is a view of buf, so it is copied out here; the fixed form below overwrites it.
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

bool GzipAccepted(std::string_view accept_encoding) {
  bool star = false;
  for (const Clause& c : ParseClauses(accept_encoding)) {
    // A clause that names gzip settles the answer wherever it stands, while "*" is only
    // remembered: both "gzip;q=0, *" and "*, gzip;q=0" give false.
    if (c.value == "gzip" || c.value == "x-gzip") return c.q > 0;
    if (c.value == "*") star = c.q > 0;
  }
  return star;
}

base::Error Gzip(std::string_view data, std::string* out) {
  // Zeroed fields make zlib use its default allocators.
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Error::New("gzip: cannot start the compressor");
  }
  // deflateBound makes room for the whole stream, so one deflate call with Z_FINISH can complete
  // it.
  std::string buf(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(buf.data());
  zs.avail_out = static_cast<uInt>(buf.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = buf.size() - zs.avail_out;
  // Ended before the result is checked, so the compressor's memory is released on failure too;
  // *out is assigned only on success.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Errorf("gzip: compression failed (zlib code %d)", rc);
  buf.resize(written);
  *out = std::move(buf);
  return {};
}

}  // namespace corvane::metrics
