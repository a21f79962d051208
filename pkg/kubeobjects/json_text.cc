/*
 * Reads JSON text in one forward pass with a cursor over the caller's view, decoding escapes into
 * UTF-8 as it goes. Both entry points build on the same string reader and insist that nothing but
 * blanks follows the value. Failures come back as errors, and the output may then hold what was
 * read so far, so callers must check the error first.
 */
#include "pkg/kubeobjects/json_text.h"

#include "pkg/base/format.h"
#include "pkg/base/utf8.h"

namespace corvane::kube::json {
namespace {

// Holds a view, not a copy, so the text must outlive the scanner. The cursor never passes the end
// of the text, which keeps the substr calls from throwing.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  void SkipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }
  bool Eat(char c) {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ == s_.size();
  }
  // A match moves the cursor even when more letters follow, so the caller has to check what comes
  // next.
  bool Literal(std::string_view word) {
    SkipBlanks();
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  base::Error String(std::string* out) {
    out->clear();
    if (!Eat('"')) return base::Error::New("expected a JSON string");
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return {};
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
      // here as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return base::Error::New("control character in JSON string");
      if (static_cast<unsigned char>(c) >= 0x80) {
        // JSON text is UTF-8: a malformed sequence is refused, as every
        // other JSON reader of the process refuses it.
        size_t n = base::Utf8SequenceLength(s_.substr(pos_ - 1));
        if (n == 0) return base::Error::New("invalid UTF-8 in JSON string");
        out->append(s_.substr(pos_ - 1, n));
        // The first byte was consumed when c was read, so only the other n - 1 are skipped.
        pos_ += n - 1;
        continue;
      }
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return base::Error::New("bad \\u escape in JSON string");
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            if (s_.substr(pos_, 2) != "\\u")
              return base::Error::New("lone surrogate in JSON string");
            pos_ += 2;
            if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF)
              return base::Error::New("bad surrogate pair in JSON string");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return base::Error::New("lone surrogate in JSON string");
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          return base::Error::New("bad escape in JSON string");
      }
    }
    return base::Error::New("unterminated JSON string");
  }

 private:
  // On failure the cursor may stand among the digits and *cp be partial; String gives up then, so
  // neither is used.
  bool Hex4(uint32_t* cp) {
    if (pos_ + 4 > s_.size()) return false;
    *cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) return false;
      *cp = *cp << 4 | uint32_t(v);
    }
    return true;
  }
  // Takes no surrogates, as String pairs or refuses them first. Example: 0xE9 gives 0xC0 | 3 and
  // 0x80 | 0x29, the bytes C3 A9.
  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | cp >> 6));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xE0 | cp >> 12));
      out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(char(0xF0 | cp >> 18));
      out->push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Error ParseString(std::string_view raw, std::string* out) {
  scanner s(raw);
  if (auto err = s.String(out)) return err;
  if (!s.AtEnd()) return base::Error::New("trailing text after JSON string");
  return {};
}

base::Error ParseStringPairs(std::string_view raw,
                             std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  scanner s(raw);
  if (s.Literal("null") && s.AtEnd()) return {};
  // Starts again from the beginning, because the test for null may have moved the first scanner.
  scanner m(raw);
  if (!m.Eat('{')) return base::Error::New("expected an object of strings");
  if (m.Eat('}')) return m.AtEnd() ? base::Error() : base::Error::New("trailing text after object");
  for (;;) {
    std::string key, value;
    if (auto err = m.String(&key)) return err;
    if (!m.Eat(':')) return base::Error::New("expected ':' in object");
    if (auto err = m.String(&value)) return base::Errorf("value of %q: %v", key, err);
    // Repeated keys are all kept in text order; Annotations::FromPairs relies on that order to let
    // the last one win.
    out->emplace_back(std::move(key), std::move(value));
    // The next round demands a key, so a comma before the closing brace is an error.
    if (m.Eat(',')) continue;
    if (m.Eat('}')) break;
    return base::Error::New("expected ',' or '}' in object");
  }
  if (!m.AtEnd()) return base::Error::New("trailing text after object");
  return {};
}

}  // namespace corvane::kube::json
