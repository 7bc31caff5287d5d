// Readers of the JSON form of a catalog reference: an object tagged by "type" (or an array whose
// first element is the tag), as the envelope's "ref", the error contexts and the commit records carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "json/json.h"
#include "util/expected.h"

namespace morvane::api {

enum class RefCase : uint8_t { Branch = 0, Tag = 1, Detached = 2 };

// Where a reference is read. Inside the envelope (its "ref" and the error contexts) objects are
// read in document order with repeated members refused, and the variant numbers 0 to 2 stand for
// the tags. Inside "data" objects are maps (sorted, the last of a repeated name wins) and only the
// tag texts count.
enum class RefSource : uint8_t { Envelope, Data };

// The value of a reference other than its tag, set aside for the case reader.
struct RefRest {
  bool sequence = false;
  std::vector<const json::Value::Member*> members;  // object form, in the order they are read
  std::vector<const json::Value*> elements;         // array form: the elements after the tag
};

struct RefHead {
  RefCase which;
  RefRest rest;
};

// A failure and whether it arose in the tag's value (the data readers then add the step "type",
// or [0] for the array form).
struct RefReadFailure {
  std::string text;
  bool in_tag = false;
};

// Finds the tag of an envelope reference (key "type", expectation "internally tagged enum
// CatalogRef") and sets the rest aside. `v` must outlive the result.
Expected<RefHead, std::string> read_catalog_ref_from_map(const json::Value& v);

// The case readers over the rest that read_catalog_ref_from_map set aside.
Expected<BranchRef, std::string> read_catalog_ref_branch(const RefRest& rest, RefSource src = RefSource::Envelope);
Expected<TagRef, std::string> read_catalog_ref_tag(const RefRest& rest, RefSource src = RefSource::Envelope);
Expected<DetachedRef, std::string> read_catalog_ref_detached(const RefRest& rest,
                                                             RefSource src = RefSource::Envelope);

// A whole reference: the tag, then the case reader of the tag found.
Expected<CatalogRef, RefReadFailure> read_catalog_ref_value(const json::Value& v, RefSource src);

// The optional "ref" member of a success envelope: null gives no reference.
Expected<std::optional<CatalogRef>, std::string> read_catalog_ref(const json::Value& v);

}  // namespace morvane::api
