#include "pkg/kubeobjects/annotations.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "pkg/kubeobjects/packed_json.h"
#include "pkg/kubeobjects/well_known.h"

namespace corvane::kube {
namespace {

void PutVarint(size_t n, std::string* out) {
  do {
    uint8_t b = uint8_t(n & 0x7f);
    n >>= 7;
    out->push_back(char(n ? (b | 0x80) : b));
  } while (n);
}

size_t GetVarint(const uint8_t** p) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b = *(*p)++;
    n |= size_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return n;
  }
}

// An entry: a well-known key (most that provisioning and binding put on
// volumes and claims) as varint 0 and its index, another key as varint
// (length+1) and its bytes; then the value as varint length and its bytes.
void PutEntry(std::string_view key, std::string_view value, std::string* out) {
  int known = WellKnownIndex(key);
  if (known >= 0) {
    out->push_back('\0');
    out->push_back(char(known));
  } else {
    PutVarint(key.size() + 1, out);
    out->append(key);
  }
  PutVarint(value.size(), out);
  out->append(value);
}

bool KeyLess(const Annotations::value_type& a, const Annotations::value_type& b) {
  return a.first < b.first;
}

}  // namespace

void Annotations::const_iterator::Load() {
  if (at_ == end_) return;
  const uint8_t* p = at_;
  size_t k = GetVarint(&p);
  if (k == 0) {
    cur_.first = WellKnownTexts()[*p++];
  } else {
    cur_.first = std::string_view(reinterpret_cast<const char*>(p), k - 1);
    p += k - 1;
  }
  size_t v = GetVarint(&p);
  cur_.second = std::string_view(reinterpret_cast<const char*>(p), v);
  next_ = p + v;
}

Annotations::const_iterator& Annotations::const_iterator::operator++() {
  at_ = next_;
  Load();
  return *this;
}

Annotations::Annotations(std::initializer_list<value_type> entries) {
  std::vector<std::pair<std::string, std::string>> v;
  v.reserve(entries.size());
  for (const auto& [k, val] : entries) v.emplace_back(k, val);
  *this = FromPairs(std::move(v));
}

Annotations::Annotations(const Annotations& other) {
  std::string_view b = other.Block();
  if (b.empty()) return;
  data_ = std::make_unique_for_overwrite<uint8_t[]>(b.size());
  memcpy(data_.get(), b.data(), b.size());
}

Annotations& Annotations::operator=(const Annotations& other) {
  if (this != &other) *this = Annotations(other);
  return *this;
}

Annotations Annotations::FromPairs(std::vector<std::pair<std::string, std::string>> entries) {
  std::vector<value_type> views;
  views.reserve(entries.size());
  for (const auto& [k, v] : entries) views.emplace_back(k, v);
  // Stable, so that of equal keys the last one given is the last one here;
  // then each run of equal keys keeps its last entry.
  std::stable_sort(views.begin(), views.end(), KeyLess);
  size_t kept = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    if (kept > 0 && views[kept - 1].first == views[i].first)
      views[kept - 1] = views[i];
    else
      views[kept++] = views[i];
  }
  views.resize(kept);
  Annotations out;
  out.Assign(views);
  return out;
}

void Annotations::Assign(const std::vector<value_type>& sorted) {
  if (sorted.empty()) {
    data_.reset();
    return;
  }
  // The entries are written after room for the largest size prefix, and the
  // prefix put right before them.
  constexpr size_t kRoom = 10;
  std::string buf(kRoom, '\0');
  for (const auto& [k, v] : sorted) PutEntry(k, v, &buf);
  std::string header;
  PutVarint(buf.size() - kRoom, &header);
  const size_t start = kRoom - header.size();
  memcpy(buf.data() + start, header.data(), header.size());
  auto block = std::make_unique_for_overwrite<uint8_t[]>(buf.size() - start);
  memcpy(block.get(), buf.data() + start, buf.size() - start);
  data_ = std::move(block);
}

std::string_view Annotations::Block() const {
  if (!data_) return {};
  const uint8_t* p = data_.get();
  size_t n = GetVarint(&p);
  return std::string_view(reinterpret_cast<const char*>(data_.get()), size_t(p - data_.get()) + n);
}

Annotations::const_iterator Annotations::begin() const {
  if (!data_) return const_iterator();
  const uint8_t* p = data_.get();
  size_t n = GetVarint(&p);
  return const_iterator(p, p + n);
}

Annotations::const_iterator Annotations::end() const {
  if (!data_) return const_iterator();
  const uint8_t* p = data_.get();
  size_t n = GetVarint(&p);
  return const_iterator(p + n, p + n);
}

Annotations::const_iterator Annotations::find(std::string_view key) const {
  const_iterator it = begin(), last = end();
  for (; it != last; ++it) {
    if (it->first == key) return it;
    if (it->first > key) break;  // sorted: it is not further on
  }
  return last;
}

size_t Annotations::size() const {
  size_t n = 0;
  for (auto it = begin(), last = end(); it != last; ++it) ++n;
  return n;
}

std::string_view Annotations::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no annotation " + std::string(key));
  return it->second;
}

void Annotations::Set(std::string_view key, std::string_view value) {
  // The views point into the old block, which lives until Assign replaces it.
  std::vector<value_type> entries(begin(), end());
  auto pos = std::lower_bound(entries.begin(), entries.end(), value_type(key, {}), KeyLess);
  if (pos != entries.end() && pos->first == key)
    pos->second = value;
  else
    entries.insert(pos, value_type(key, value));
  Assign(entries);
}

bool Annotations::Erase(std::string_view key) {
  std::vector<value_type> entries(begin(), end());
  auto pos = std::lower_bound(entries.begin(), entries.end(), value_type(key, {}), KeyLess);
  if (pos == entries.end() || pos->first != key) return false;
  entries.erase(pos);
  Assign(entries);
  return true;
}

bool operator==(const Annotations& a, const Annotations& b) {
  // The encoding is canonical: sorted, one entry per key, one form per key.
  return a.Block() == b.Block();
}

std::ostream& operator<<(std::ostream& os, const Annotations& a) {
  std::string out = "{";
  for (const auto& [k, v] : a) {
    if (out.size() > 1) out.push_back(',');
    packed::AppendQuoted(k, &out);
    out.push_back(':');
    packed::AppendQuoted(v, &out);
  }
  out.push_back('}');
  return os << out;
}

}  // namespace corvane::kube
