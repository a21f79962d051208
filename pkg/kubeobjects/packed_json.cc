/*
 * Turns a JSON object into a compact tagged byte string and back. `Pack` walks the text with
 * simdjson, hands the fields that a `Binding` names to that binding, and leaves just a marker with
 * the field id in their place; the other content goes into the bytes. `Unpack` walks the bytes in
 * the same order, asks the binding for the current value at each marker, and adds present fields
 * that had no marker before it closes an object. Both directions keep the path from the root to
 * match fields. Field ids are indexes into `Fields()` and dictionary tags are indexes into
 * `WellKnownTexts()`, so both lists must be the same when packing and unpacking.
 */
#include "pkg/kubeobjects/packed_json.h"

#include <simdjson.h>

#include <array>
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/rfc3339.h"
#include "pkg/kubeobjects/well_known.h"

namespace corvane::kube::packed {
namespace {

namespace od = simdjson::ondemand;

// The first byte of a packed value. An object is kObj, its members and kEnd; a plain member is a
// key followed by a value, while kTyped and kGate stand for both. Tags other than kDict must stay
// below 0x80, because the high bit alone marks a dictionary entry: index 5 is stored as the single
// byte 0x85.
enum Tag : uint8_t {
  kObj = 0x01,
  kEnd = 0x02,  // closes an object or an array
  kArr = 0x03,
  kStr = 0x04,  // varint length, bytes
  kNum = 0x05,  // varint length, the number's text
  kTrue = 0x06,
  kFalse = 0x07,
  kNull = 0x08,
  kUuid = 0x09,   // 16 bytes
  kTyped = 0x0A,  // field id; key and value come from the binding
  kGate = 0x0B,   // field id, then the packed object; key implied
  kTime = 0x0C,   // varint seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ"
  kDict = 0x80,   // | index into WellKnownTexts(), below kPackedWellKnown
};
static_assert(kPackedWellKnown <= 0x80, "the index takes the low seven bits of a tag");

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last. 300
// becomes 0xAC 0x02, and values below 128 take one byte.
void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out->push_back(char(v));
}

// Reads what `PutVarint` wrote and leaves `pos` behind it: 0xAC 0x02 gives 44 + (2 << 7) = 300. It
// stops at the end of the input or after ten bytes, returning the bits gathered so far.
uint64_t GetVarint(std::string_view in, size_t* pos) {
  uint64_t v = 0;
  for (int shift = 0; *pos < in.size() && shift < 64; shift += 7) {
    uint8_t b = uint8_t(in[(*pos)++]);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// Upper-case digits are refused because `UnpackUuid` writes lower case; a text such as
// "ABCDEF00-..." could not be restored exactly.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A canonical lower-case UUID text as 16 bytes.
bool PackUuid(std::string_view s, std::string* out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  char bytes[16];
  int n = 0;
  for (size_t i = 0; i < 36;) {
    if (s[i] == '-') {
      ++i;
      continue;
    }
    // Two digits make one byte, so '9' and 'c' become 0x9c.
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = char(hi << 4 | lo);
    i += 2;
  }
  // Nothing is appended before the checks have passed, so after a refusal `PackText` can go on to
  // the next form with `out` unchanged.
  out->push_back(char(kUuid));
  out->append(bytes, 16);
  return true;
}

// Reverses `PackUuid`: dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
// The quotes are added directly since no character here needs escaping.
void UnpackUuid(const char* bytes, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out->push_back('-');
    uint8_t b = uint8_t(bytes[i]);
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
  }
  out->push_back('"');
}

void FormatTime(uint64_t secs, std::string* out) {
  out->push_back('"');
  base::AppendRfc3339(std::chrono::sys_seconds(std::chrono::seconds(secs)),
                      base::TimePrecision::kSeconds, out);
  out->push_back('"');
}

// "YYYY-MM-DDTHH:MM:SSZ" (the API's time format) as seconds since 1970,
// when the text is written back identically: 20 characters with an
// upper-case "T" and "Z" leave no room for a fraction or an offset.
bool PackTime(std::string_view s, std::string* out) {
  if (s.size() != 20 || s[10] != 'T' || s[19] != 'Z') return false;
  std::chrono::system_clock::time_point t;
  // The parser returns an error, which is true on failure. Times before 1970 are refused too,
  // because the count is stored unsigned; such texts are kept as plain strings.
  // "1970-01-01T00:00:10Z" is stored as 10.
  if (base::ParseRfc3339(s, &t) || t < std::chrono::system_clock::time_point{}) return false;
  out->push_back(char(kTime));
  PutVarint(uint64_t(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()), out);
  return true;
}

// Tries the shortest form first: one dictionary byte, then a UUID or a time, then length and
// bytes. Keys pass false for `tryCompact`, because `KeyText` understands just the dictionary and
// the length-prefixed form.
void PackText(std::string_view s, bool tryCompact, std::string* out) {
  // A known text whose index is too large for the seven bits is written out like any other string.
  if (int known = WellKnownIndex(s); known >= 0 && size_t(known) < kPackedWellKnown) {
    out->push_back(char(kDict | known));
    return;
  }
  if (tryCompact && (PackUuid(s, out) || PackTime(s, out))) return;
  out->push_back(char(kStr));
  PutVarint(s.size(), out);
  out->append(s);
}

// simdjson's raw token may carry the white space that follows it, which must not become part of
// the stored number.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

base::Error JsonError(simdjson::error_code code) {
  return base::Errorf("malformed JSON: %s", simdjson::error_message(code));
}

// Whether the brackets of `json` pair up, strings aside. A value left
// unparsed is skipped by counting brackets of either kind, so a mismatched
// one inside it would shift what the rest of the object means.
bool BracketsPair(std::string_view json) {
  std::string open;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      // With [{"m":1}} the first closing brace pairs with the inner object, and the second meets
      // the open '[' and fails.
      if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return false;
      open.pop_back();
    }
  }
  return open.empty() && !inString;
}

// Writes one document as tagged bytes. `path_` holds the keys from the root to the current value
// and is what typed fields are matched against. An error returns at once, leaving `path_` and the
// output as they were, so a packer cannot be used further after one.
class packer {
 public:
  // Whether a value was skipped without being parsed.
  bool skippedUnparsed() const { return skippedUnparsed_; }

  packer(Binding* binding, std::string* out)
      : binding_(binding), fields_(binding->Fields()), out_(out) {}

  base::Error Value(od::value v, int depth) {
    // Bounds the recursion. Values directly in the root are at depth 1, so the first refused depth
    // is 65.
    if (depth > 64) return base::Error::New("malformed JSON: nested too deeply");
    od::json_type type;
    if (auto e = v.type().get(type)) return JsonError(e);
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        if (auto e = v.get_object().get(obj)) return JsonError(e);
        return Object(obj, depth);
      }
      case od::json_type::array: {
        od::array arr;
        if (auto e = v.get_array().get(arr)) return JsonError(e);
        out_->push_back(char(kArr));
        // Keeps members of array elements apart from members of a plain object: "a.[].b" does not
        // match a field at "a.b".
        path_.push_back("[]");
        for (auto item : arr) {
          od::value iv;
          if (auto e = item.get(iv)) return JsonError(e);
          if (auto err = Value(iv, depth + 1)) return err;
        }
        path_.pop_back();
        out_->push_back(char(kEnd));
        return {};
      }
      case od::json_type::string: {
        std::string_view s;
        if (auto e = v.get_string().get(s)) return JsonError(e);
        // The string is stored unescaped; `AppendQuoted` puts the escapes back when it is written.
        PackText(s, true, out_);
        return {};
      }
      case od::json_type::number: {
        // Taken before the number is read, since reading it moves the parser on.
        std::string_view raw = TrimRight(v.raw_json_token());
        // Validates the number; the text is kept as the server wrote it.
        double ignored;
        // A number that cannot be read as a double is still accepted if it fits a signed or
        // unsigned 64-bit integer. The parsed result is dropped, so 1.50 comes back as 1.50.
        if (v.get_double().get(ignored) != simdjson::SUCCESS) {
          int64_t i;
          uint64_t u;
          if (v.get_int64().get(i) != simdjson::SUCCESS &&
              v.get_uint64().get(u) != simdjson::SUCCESS)
            return base::Errorf("malformed JSON: bad number %s", std::string(raw));
        }
        out_->push_back(char(kNum));
        PutVarint(raw.size(), out_);
        out_->append(raw);
        return {};
      }
      case od::json_type::boolean: {
        bool b;
        if (auto e = v.get_bool().get(b)) return JsonError(e);
        out_->push_back(char(b ? kTrue : kFalse));
        return {};
      }
      case od::json_type::null: {
        // The type is judged from the first character, so the whole word still needs checking. If
        // the check says no without an error code, N_ATOM_ERROR stands in for it.
        bool isNull = false;
        if (auto e = v.is_null().get(isNull); e || !isNull)
          return JsonError(e ? e : simdjson::N_ATOM_ERROR);
        out_->push_back(char(kNull));
        return {};
      }
    }
    return base::Error::New("malformed JSON: unknown value");
  }

  // Writes the object's members in their original order, between kObj and kEnd. `depth` is that of
  // the object itself, 0 for the root, and a member's value is one deeper.
  base::Error Object(od::object obj, int depth) {
    out_->push_back(char(kObj));
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return JsonError(e);
      std::string keyCopy(key);
      // Depth and path together limit this to the managedFields of the root's metadata; the same
      // key elsewhere is packed as usual. `Pack` checks the brackets afterwards because of this
      // skip.
      if (depth == 1 && keyCopy == "managedFields" && path_.size() == 1 && path_[0] == "metadata") {
        skippedUnparsed_ = true;
        continue;  // bookkeeping of the server, large and never read: left unparsed
      }
      // Has to come before `FieldAt`, which compares the complete path including this key.
      path_.push_back(keyCopy);
      int id = FieldAt();
      od::value v;
      if (auto e = field.value().get(v)) return JsonError(e);
      // A gate is an object that is typed as a whole but may hold members without a typed field.
      // The binding first learns that it exists, then its members are packed in place and matched
      // by their own paths. An empty gate with id 3 becomes 0x0B 0x03 0x01 0x02, where `Object`
      // writes the last two bytes.
      if (id >= 0 && fields_[size_t(id)].gate) {
        od::object inner;
        if (v.get_object().get(inner) != simdjson::SUCCESS)
          return base::Errorf("field %s is not an object", PathText());
        if (auto err = binding_->Take(id, {FieldValue::kObject, {}})) return err;
        out_->push_back(char(kGate));
        out_->push_back(char(id));
        if (auto err = Object(inner, depth + 1)) return err;
      } else if (id >= 0) {
        // A string reaches the binding unescaped, an object as its raw JSON text, and null as a
        // kind with no text. Numbers, booleans and arrays are refused, so a numeric metadata.name
        // is an error.
        FieldValue fv{FieldValue::kNull, {}};
        od::json_type type;
        if (auto e = v.type().get(type)) return JsonError(e);
        if (type == od::json_type::string) {
          fv.kind = FieldValue::kString;
          // The text points into parser buffers that the next `Pack` on this thread overwrites, so
          // the binding must copy what it wants to keep.
          if (auto e = v.get_string().get(fv.text)) return JsonError(e);
        } else if (type == od::json_type::object) {
          fv.kind = FieldValue::kObject;
          od::object inner;
          if (auto e = v.get_object().get(inner)) return JsonError(e);
          if (auto e = inner.raw_json().get(fv.text)) return JsonError(e);
        } else if (type == od::json_type::null) {
          bool isNull = false;
          if (v.is_null().get(isNull) || !isNull)
            return base::Error::New("malformed JSON: bad null");
        } else {
          return base::Errorf("field %s: expected a string or an object", PathText());
        }
        if (auto err = binding_->Take(id, fv)) return base::Errorf("field %s: %v", PathText(), err);
        // The value itself is not stored. The marker keeps the member's position, and `Unpack`
        // asks the binding for the value at that time.
        out_->push_back(char(kTyped));
        // The id takes a single byte, which limits a binding to 256 fields.
        out_->push_back(char(id));
      } else {
        PackText(keyCopy, false, out_);
        if (auto err = Value(v, depth + 1)) return err;
      }
      path_.pop_back();
    }
    out_->push_back(char(kEnd));
    return {};
  }

 private:
  // Returns the index of the field whose path equals the current one, or -1. That index becomes
  // the id in the packed bytes.
  int FieldAt() const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const auto& p = fields_[i].path;
      if (p.size() != path_.size()) continue;
      bool same = true;
      for (size_t j = 0; j < p.size() && same; ++j) same = p[j] == path_[j];
      if (same) return int(i);
    }
    return -1;
  }
  // Joins the path with dots for error messages, for example "spec.csi".
  std::string PathText() const {
    std::string s;
    for (const auto& p : path_) s += (s.empty() ? "" : ".") + p;
    return s;
  }

  Binding* binding_;
  const std::vector<TypedField>& fields_;
  std::string* out_;
  std::vector<std::string> path_;
  bool skippedUnparsed_ = false;
};

// Reads bytes made by `packer` and writes JSON, using the same path bookkeeping. It keeps a view
// of the bytes and a reference to the binding, so both must outlive it.
class unpacker {
 public:
  unpacker(std::string_view in, const Binding& binding, std::string* out)
      : in_(in),
        binding_(binding),
        fields_(binding.Fields()),
        out_(out),
        written_(fields_.size(), false) {}

  void Value() {
    // Running out of bytes still yields a value, so that a key already written is not left without
    // one.
    if (pos_ >= in_.size()) {
      out_->append("null");
      return;
    }
    uint8_t tag = uint8_t(in_[pos_++]);
    // Tested before the switch because dictionary tags fill the whole range from 0x80 up.
    if (tag & kDict) {
      AppendQuoted(WellKnownTexts()[tag & 0x7f], out_);
      return;
    }
    switch (tag) {
      case kObj:
        Object();
        return;
      case kArr: {
        out_->push_back('[');
        bool first = true;
        path_.push_back("[]");
        while (pos_ < in_.size() && uint8_t(in_[pos_]) != kEnd) {
          if (!first) out_->push_back(',');
          first = false;
          Value();
        }
        path_.pop_back();
        // Steps over the kEnd that stopped the loop.
        ++pos_;
        out_->push_back(']');
        return;
      }
      case kStr: {
        size_t n = GetVarint(in_, &pos_);
        AppendQuoted(in_.substr(pos_, n), out_);
        pos_ += n;
        return;
      }
      case kNum: {
        size_t n = GetVarint(in_, &pos_);
        out_->append(in_.substr(pos_, n));
        pos_ += n;
        return;
      }
      case kTrue:
        out_->append("true");
        return;
      case kFalse:
        out_->append("false");
        return;
      case kNull:
        out_->append("null");
        return;
      case kUuid:
        UnpackUuid(in_.data() + pos_, out_);
        pos_ += 16;
        return;
      case kTime:
        FormatTime(GetVarint(in_, &pos_), out_);
        return;
    }
    out_->append("null");
  }

  // Writes the object whose kObj tag has been read.
  void Object() {
    out_->push_back('{');
    bool first = true;
    while (pos_ < in_.size() && uint8_t(in_[pos_]) != kEnd) {
      uint8_t tag = uint8_t(in_[pos_++]);
      if (tag == kTyped || tag == kGate) {
        int id = uint8_t(in_[pos_++]);
        // Marked even when the value is now absent: the field's place has been dealt with, and
        // `AppendMissing` must not write it again.
        written_[size_t(id)] = true;
        if (tag == kGate) {
          ++pos_;  // kObj
          // A gate that has been cleared takes its untyped members with it. `Present` must then be
          // false for the typed fields below it as well, since `AppendMissing` would otherwise
          // write the object again.
          if (!binding_.Present(id)) {
            Skip();
            continue;
          }
          Comma(&first);
          AppendQuoted(Last(id), out_);
          out_->push_back(':');
          path_.push_back(std::string(Last(id)));
          Object();
          path_.pop_back();
          continue;
        }
        // Comes before `Comma`, so a removed field leaves neither a key nor a stray comma.
        if (!binding_.Present(id)) continue;
        Comma(&first);
        AppendQuoted(Last(id), out_);
        out_->push_back(':');
        binding_.Write(id, out_);
        continue;
      }
      // Gives the tag back, because `KeyText` reads it itself.
      --pos_;
      std::string key = KeyText();
      Comma(&first);
      AppendQuoted(key, out_);
      out_->push_back(':');
      // The key is moved from here, so it has to be written to the output first.
      path_.push_back(std::move(key));
      Value();
      path_.pop_back();
    }
    ++pos_;
    // Runs while `path_` still names this object; added fields therefore follow the original
    // members inside the same braces.
    AppendMissing(&first);
    out_->push_back('}');
  }

 private:
  void Comma(bool* first) {
    if (!*first) out_->push_back(',');
    *first = false;
  }
  // The key of a typed field is not in the packed bytes, so it comes from the end of the field's
  // path.
  std::string_view Last(int id) const { return fields_[size_t(id)].path.back(); }

  // Mirrors `PackText` with `tryCompact` false: a byte with the high bit set is a dictionary
  // entry, and what remains is a length and the bytes.
  std::string KeyText() {
    uint8_t tag = uint8_t(in_[pos_++]);
    if (tag & kDict) return std::string(WellKnownTexts()[tag & 0x7f]);
    size_t n = GetVarint(in_, &pos_);
    std::string key(in_.substr(pos_, n));
    pos_ += n;
    return key;
  }

  // Skips one packed object whose kObj tag has been read.
  void Skip() {
    int depth = 1;
    while (pos_ < in_.size() && depth > 0) {
      // The walk must know the payload of each tag, because payload bytes can look like tags: a
      // two-byte string has the length byte 0x02, which equals kEnd. A new tag that carries a
      // payload needs a case here.
      uint8_t tag = uint8_t(in_[pos_++]);
      if (tag & kDict) continue;
      switch (tag) {
        case kObj:
        case kArr:
          ++depth;
          break;
        case kEnd:
          --depth;
          break;
        case kStr:
        case kNum: {
          size_t n = GetVarint(in_, &pos_);
          pos_ += n;
          break;
        }
        case kUuid:
          pos_ += 16;
          break;
        case kTime:
          GetVarint(in_, &pos_);
          break;
        case kTyped:
          ++pos_;
          break;
        // Skips just the id; the kObj that follows raises the depth when the loop reaches it.
        case kGate:
          ++pos_;
          break;
        default:
          break;
      }
    }
  }

  // Whether the field's path is the current path plus exactly `extra` more keys.
  bool Below(const TypedField& f, size_t extra) const {
    if (f.path.size() != path_.size() + extra) return false;
    for (size_t i = 0; i < path_.size(); ++i)
      if (f.path[i] != path_[i]) return false;
    return true;
  }

  // Is some unwritten typed field below the current path to be written?
  bool PendingBelow() const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      // Fields that end at or above the current path cannot lie below it. This also makes the
      // indexing of `f.path` in the prefix check stay in range.
      if (written_[i] || f.path.size() <= path_.size()) continue;
      bool prefix = true;
      for (size_t j = 0; j < path_.size() && prefix; ++j) prefix = f.path[j] == path_[j];
      if (prefix && binding_.Present(int(i))) return true;
    }
    return false;
  }

  // Writes the typed fields below the current path that the original lacked
  // (an annotation added to an object that had none, say).
  void AppendMissing(bool* first) {
    // Direct children come first. A gate opens its own braces and recurses to collect its members,
    // while a plain field is written at once.
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (written_[i] || !Below(fields_[i], 1)) continue;
      written_[i] = true;
      if (!binding_.Present(int(i))) continue;
      Comma(first);
      AppendQuoted(fields_[i].path.back(), out_);
      out_->push_back(':');
      if (fields_[i].gate) {
        out_->push_back('{');
        path_.push_back(std::string(fields_[i].path.back()));
        bool innerFirst = true;
        AppendMissing(&innerFirst);
        path_.pop_back();
        out_->push_back('}');
      } else {
        binding_.Write(int(i), out_);
      }
    }
    // Parents that the original lacked altogether ("spec" of a bare lease).
    for (size_t i = 0; i < fields_.size(); ++i) {
      // Picks fields with at least one absent parent in between. For a lone field a.b.c in an
      // empty root, this writes "a":{ and recurses, which opens "b" and finally writes c. The
      // length check also gives `std::equal` enough elements to compare.
      if (written_[i] || fields_[i].path.size() <= path_.size() + 1) continue;
      if (!std::equal(path_.begin(), path_.end(), fields_[i].path.begin())) continue;
      std::string child(fields_[i].path[path_.size()]);
      path_.push_back(child);
      // Without a present field below, no parent is opened, so an empty "spec":{} does not appear.
      if (PendingBelow()) {
        Comma(first);
        AppendQuoted(child, out_);
        out_->append(":{");
        bool innerFirst = true;
        AppendMissing(&innerFirst);
        out_->push_back('}');
      }
      path_.pop_back();
      // Settles the field at this level. Inner objects close before outer ones, so fields below an
      // existing parent are already marked when the outer object looks for missing ones, and that
      // parent is not written twice.
      written_[i] = true;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  const Binding& binding_;
  const std::vector<TypedField>& fields_;
  std::string* out_;
  // Indexed by field id; true once the field's place in the output has been settled, whether or
  // not a value was written.
  std::vector<bool> written_;
  std::vector<std::string> path_;
};

// Kept together per thread so that repeated calls reuse the memory. The parser reads from
// `padded`, so that text must stay unchanged while a document is being walked.
struct parseBuffers {
  od::parser parser;
  std::string padded;
};

}  // namespace

// Appends the packed form to `out` without clearing it. On an error `out` may hold a partial
// object and the binding may already have taken some fields, so the caller has to discard both.
base::Error Pack(std::string_view json, Binding* binding, std::string* out) {
  // Shared by calls on the same thread, so `Binding::Take` must not call `Pack`: that would
  // overwrite the text being parsed.
  thread_local parseBuffers buffers;
  buffers.padded.assign(json);
  // simdjson may read past the end of the text and requires this much room after it. The parser
  // gets the real length and the padded size separately.
  buffers.padded.append(simdjson::SIMDJSON_PADDING, ' ');
  od::document doc;
  if (auto e = buffers.parser.iterate(buffers.padded.data(), json.size(), buffers.padded.size())
                   .get(doc))
    return JsonError(e);
  od::object obj;
  if (auto e = doc.get_object().get(obj)) {
    if (e == simdjson::INCORRECT_TYPE) return base::Error::New("malformed JSON: not an object");
    return JsonError(e);
  }
  packer p(binding, out);
  if (auto err = p.Object(obj, 0)) return err;
  // Counted just when something was skipped, which spares other input a second pass over the text.
  if (p.skippedUnparsed() && !BracketsPair(json))
    return base::Error::New("malformed JSON: brackets do not pair up");
  const char* rest = nullptr;
  // Having a current location inside the text means that something follows the object, as in {}
  // {}. At the end of the document the call gives an error, which is the expected outcome here.
  if (doc.current_location().get(rest) == simdjson::SUCCESS && rest != nullptr &&
      rest < buffers.padded.data() + json.size())
    return base::Error::New("malformed JSON: trailing content after the object");
  return {};
}

// Appends the JSON to `out`. Packed bytes start with kObj, which tells them from an object that
// has no packed form.
void Unpack(std::string_view packed, const Binding& binding, std::string* out) {
  unpacker u(packed, binding, out);
  if (packed.empty() || uint8_t(packed[0]) != kObj) {
    // An object built in code, never packed: only its typed fields.
    std::string empty(1, char(kEnd));
    // A lone kEnd reads as an object without members, so `AppendMissing` supplies the whole
    // output. `Object` is called directly because it expects kObj to have been read already.
    unpacker w(empty, binding, out);
    w.Object();
    return;
  }
  u.Value();
}

// Copies runs of ordinary characters in one piece and breaks them just at characters that JSON
// requires to be escaped. `start` marks the first character not yet copied.
void AppendQuoted(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters and pass
    // through as they are.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  // Writes what follows the last escape, or the whole string if nothing needed one.
  out->append(s.substr(start));
  out->push_back('"');
}

}  // namespace corvane::kube::packed
