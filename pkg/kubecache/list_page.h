// Reading one page of a list answer ({"metadata":{...},"items":[...]}):
// the items decoded as typed objects, the list's resourceVersion and the
// token of the next page. Stateless apart from the parser passed in, which
// is reused across pages for speed; a parser must not be shared between
// threads, everything else here is thread-safe. Code that includes this
// header links simdjson::simdjson, whose definitions fix the parser's layout.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/error.h"
#include "pkg/kubecache/decoder.h"
#include "pkg/kubecache/object_set.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::kube {

// Accumulates the pages of one listing.
struct ListPage {
  ObjectSet items;              // by util::KeyOf
  std::string resourceVersion;  // of the last page read
};

// Reads `body` into `page` (items are added to those of earlier pages) and
// sets `continueToken` ("" on the last page). A body that is not a list, or
// an item that does not decode, gives an error; `page` may then hold part
// of the body's items.
base::Error ParseListPage(std::string_view body, const ObjectDecoder& decode,
                          simdjson::ondemand::parser* parser, ListPage* page,
                          std::string* continueToken);

}  // namespace corvane::kube
