// Fuzzes the readers of what the API server sends besides single objects:
// the Status body of a failed answer, a line of a watch stream and a page
// of a list. Whatever arrives, they give a value or an error, never a crash
// or an escaping exception.
#include <simdjson.h>

#include "fuzz/fuzz_check.h"
#include "pkg/kubecache/list_page.h"
#include "pkg/kubeapi/wire.h"
#include "pkg/util/keys.h"

namespace corvane::kube {
namespace {

template <typename T, bool kReadForm>
base::Error DecodeAs(std::string_view json, ObjectPtr* out) {
  std::shared_ptr<T> obj;
  if (auto err = T::FromJson(json, {.readForm = kReadForm, .annotationPrefix = "a/"}, &obj))
    return err;
  *out = std::move(obj);
  return {};
}

// Each kind in the whole form and in the read form the caches keep.
const ObjectDecoder kDecoders[] = {
    {DecodeAs<PersistentVolume, false>},      {DecodeAs<PersistentVolumeClaim, false>},
    {DecodeAs<Lease, false>},                 {DecodeAs<PersistentVolume, true>},
    {DecodeAs<PersistentVolumeClaim, true>}, {DecodeAs<Lease, true>}};

void StatusBody(fuzz::Fields& in) {
  long code = long(in.Byte()) << 8;
  code |= in.Byte();
  auto body = in.Rest();
  base::Error err = StatusError(code, body);
  FUZZ_CHECK(err, "a failed answer must give an error");
  FUZZ_CHECK(!err.message().empty(), std::string(body));
}

void WatchLine(fuzz::Fields& in) {
  auto line = in.Rest();
  WatchEvent ev;
  bool skip = false;
  base::Error err = ParseWatchLine(line, &ev, &skip);
  if (err) {
    FUZZ_CHECK(!err.message().empty(), std::string(line));
  } else if (!skip) {
    FUZZ_CHECK(!ev.type.empty() && !ev.object.empty(), std::string(line));
  }
}

void ListBody(fuzz::Fields& in) {
  const ObjectDecoder& decode = kDecoders[in.Byte() % std::size(kDecoders)];
  auto body = in.Rest();
  simdjson::ondemand::parser parser;
  ListPage page;
  std::string continueToken;
  base::Error err = ParseListPage(body, decode, &parser, &page, &continueToken);
  if (err) {
    FUZZ_CHECK(!err.message().empty(), std::string(body));
    return;
  }
  for (const ObjectPtr& obj : page.items) {
    FUZZ_CHECK(obj && obj->Meta(), std::string(body));
    const std::string key = util::KeyOf(*obj->Meta());
    FUZZ_CHECK(page.items.find(std::string_view(key)) != page.items.end(), key);
    (void)obj->ToJson();
  }
}

}  // namespace
}  // namespace corvane::kube

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::Fields in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      corvane::kube::StatusBody(in);
      break;
    case 1:
      corvane::kube::WatchLine(in);
      break;
    case 2:
      corvane::kube::ListBody(in);
      break;
  }
  return 0;
}
