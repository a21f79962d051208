/*
 * Walks a list body once, front to back, with simdjson's on-demand parser, taking the top-level
 * fields in whatever order they come. Metadata strings are copied out, while each item's raw text
 * goes to the decoder and the resulting object into the page's set. The first error ends the walk.
 */
#include "pkg/kubecache/list_page.h"

#include "pkg/base/format.h"
#include "pkg/util/keys.h"

namespace corvane::kube {

base::Error ParseListPage(std::string_view body, const ObjectDecoder& decode,
                          simdjson::ondemand::parser* parser, ListPage* page,
                          std::string* continueToken) {
  namespace od = simdjson::ondemand;
  // Cleared up front, so a body without metadata.continue reads as the last page.
  continueToken->clear();
  // simdjson may read past the end of its input, so it needs this padded copy, which must outlive
  // every view taken below.
  simdjson::padded_string padded(body);
  od::document doc;
  od::object top;
  if (auto e = parser->iterate(padded).get(doc))
    return base::Errorf("malformed list: %s", simdjson::error_message(e));
  if (auto e = doc.get_object().get(top))
    return base::Errorf("malformed list: %s", simdjson::error_message(e));
  bool sawItems = false;
  for (auto field : top) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return base::Error::New("malformed list");
    if (key == "metadata") {
      od::object meta;
      if (field.value().get_object().get(meta))
        return base::Error::New("malformed list: bad metadata");
      for (auto mf : meta) {
        std::string_view mk, mv;
        if (mf.unescaped_key().get(mk)) return base::Error::New("malformed list: bad metadata");
        if (mk == "resourceVersion" || mk == "continue") {
          if (mf.value().get_string().get(mv))
            return base::Errorf("malformed list: metadata.%s", mk);
          (mk == "continue" ? *continueToken : page->resourceVersion) = std::string(mv);
        }
      }
    } else if (key == "items") {
      // Set before the null check: "items":null passes as an empty list, while a missing key is an
      // error.
      sawItems = true;
      od::value v;
      if (field.value().get(v)) return base::Error::New("malformed list: bad items");
      bool isNull = false;  // a result, not a bool: converting it throws on "nul", say
      if (v.is_null().get(isNull)) return base::Error::New("malformed list: bad items");
      if (isNull) continue;
      od::array items;
      if (v.get_array().get(items))
        return base::Error::New("malformed list: items is not an array");
      for (auto item : items) {
        od::object o;
        std::string_view raw;
        if (item.get_object().get(o) || o.raw_json().get(raw))
          return base::Error::New("malformed list: an item is not an object");
        ObjectPtr obj;
        if (auto err = decode.json(raw, &obj)) return err;
        // Upsert hashes the object through Meta(), so null metadata must not reach it.
        if (!obj->Meta()) return base::Error::New("malformed list: an item has no metadata");
        Upsert(&page->items, std::move(obj));
      }
    }
  }
  if (!sawItems) return base::Error::New("malformed list: no items");
  return {};
}

}  // namespace corvane::kube
