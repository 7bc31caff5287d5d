// Catalog references from JSON: tag first, then the fields of the case it names.
#include "api/catalog_ref.h"

#include <array>
#include <string_view>

#include "api/record_reader.h"
#include "log/log.h"

namespace morvane::api {
namespace {

// Each tag's index is its RefCase value (BRANCH 0, TAG 1, DETACHED 2), because read_ref_tag casts
// the index it finds, so this order must follow the enum's.
constexpr std::array<const char*, 3> kTags = {"BRANCH", "TAG", "DETACHED"};

std::string describe(const json::Value& v, RefSource src) {
  return src == RefSource::Data ? reader::describe_found(v) : json::describe(v);
}

// Every type failure in this file is built here as "invalid type: <found>, expected <what>", with
// the found value worded by reader::describe_found inside "data" and by json::describe in the
// envelope.
std::string invalid_type(const json::Value& v, RefSource src, std::string_view expected) {
  std::string out = "invalid type: " + describe(v, src) + ", expected ";
  out += expected;
  return out;
}

// A tag text must match one of kTags exactly, case included. An unsigned number counts as a
// variant index only in the envelope: 2 gives Detached, while 3 fails with "integer `3`, expected
// variant index 0 <= i < 3". Inside "data" a number falls to the invalid-type failure like any
// other non-text.
Expected<RefCase, std::string> read_ref_tag(const json::Value& v, RefSource src) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    for (size_t i = 0; i < kTags.size(); ++i) {
      if (s == kTags[i]) return static_cast<RefCase>(i);
    }
    return unexpected("unknown variant `" + log::quoted_value(s) + "`, expected one of `BRANCH`, `TAG`, `DETACHED`");
  }
  if (src == RefSource::Envelope && v.is_unsigned()) {
    if (v.as_unsigned() < kTags.size()) return static_cast<RefCase>(v.as_unsigned());
    return unexpected("invalid value: integer `" + std::to_string(v.as_unsigned()) +
                      "`, expected variant index 0 <= i < 3");
  }
  return unexpected(invalid_type(v, src, "variant identifier"));
}

// Members other than "type" are set aside in the order given. A second "type" fails even when its
// value is good. A bad tag value is marked in_tag. The starting Branch case is only a placeholder
// that a found tag replaces.
Expected<RefHead, RefReadFailure> head_from_members(std::vector<const json::Value::Member*> members,
                                                    RefSource src) {
  RefHead head{RefCase::Branch, {}};
  bool tagged = false;
  for (const json::Value::Member* m : members) {
    if (m->name != "type") {
      head.rest.members.push_back(m);
      continue;
    }
    if (tagged) return unexpected(RefReadFailure{"duplicate field `type`", false});
    auto tag = read_ref_tag(m->value, src);
    if (!tag) return unexpected(RefReadFailure{std::move(tag).error(), true});
    head.which = *tag;
    tagged = true;
  }
  if (!tagged) return unexpected(RefReadFailure{"missing field `type`", false});
  return head;
}

// Objects yield pointers into `v` (sorted for "data", document order for the envelope). Arrays
// take element 0 as the tag and keep pointers to the rest. An empty array reports the missing tag
// as an object without "type" does, and any other value fails outside the tag.
Expected<RefHead, RefReadFailure> read_head(const json::Value& v, RefSource src) {
  if (v.is_object()) {
    std::vector<const json::Value::Member*> members;
    if (src == RefSource::Data) {
      members = reader::sorted_members(v.as_object());
    } else {
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) members.push_back(&m);
    }
    return head_from_members(std::move(members), src);
  }
  if (v.is_array()) {
    const auto& elements = v.as_array();
    if (elements.empty()) return unexpected(RefReadFailure{"missing field `type`", false});
    auto tag = read_ref_tag(elements[0], src);
    if (!tag) return unexpected(RefReadFailure{std::move(tag).error(), true});
    RefHead head{*tag, {}};
    head.rest.sequence = true;
    for (size_t i = 1; i < elements.size(); ++i) head.rest.elements.push_back(&elements[i]);
    return head;
  }
  return unexpected(RefReadFailure{invalid_type(v, src, "internally tagged enum CatalogRef"), false});
}

// Reads the named text fields of one case into `out` (in declaration order).
template <size_t N>
Expected<Ok, std::string> read_fields(const RefRest& rest, RefSource src, const std::array<const char*, N>& names,
                                      std::string_view variant, std::array<std::string, N>& out) {
  // Sequence form is positional and each element must be a text. For Branch, ["BRANCH", "main"]
  // leaves one element, so i = 1 reaches n = 1: "invalid length 1, expected struct variant
  // CatalogRef::Branch with 2 elements".
  if (rest.sequence) {
    const size_t n = rest.elements.size();
    for (size_t i = 0; i < N; ++i) {
      if (i >= n) {
        return unexpected("invalid length " + std::to_string(i) + ", expected struct variant CatalogRef::" +
                          std::string(variant) + " with " + std::to_string(N) + (N == 1 ? " element" : " elements"));
      }
      const json::Value& e = *rest.elements[i];
      if (!e.is_string()) return unexpected(invalid_type(e, src, "a string"));
      out[i] = e.as_string();
    }
    // Extra elements are reported only after all N were read: ["DETACHED", "h", "x"] leaves n = 2
    // against N = 1, giving "invalid length 2, expected 1 element in sequence".
    if (n > N) {
      return unexpected("invalid length " + std::to_string(n) + ", expected " + std::to_string(N) +
                        (N == 1 ? " element in sequence" : " elements in sequence"));
    }
    return Ok{};
  }
  // Members whose names are not in `names` are skipped, and a repeated wanted name fails.
  std::array<bool, N> set{};
  for (const json::Value::Member* m : rest.members) {
    for (size_t i = 0; i < N; ++i) {
      if (m->name != names[i]) continue;
      if (set[i]) return unexpected("duplicate field `" + std::string(names[i]) + "`");
      if (!m->value.is_string()) return unexpected(invalid_type(m->value, src, "a string"));
      out[i] = m->value.as_string();
      set[i] = true;
      break;
    }
  }
  // Checked after all members, in the order of `names`, so a Branch lacking both fields reports
  // `name`.
  for (size_t i = 0; i < N; ++i) {
    if (!set[i]) return unexpected("missing field `" + std::string(names[i]) + "`");
  }
  return Ok{};
}

// This order fixes the output slots: f[0] is the name, f[1] the hash.
constexpr std::array<const char*, 2> kNameHash = {"name", "hash"};
constexpr std::array<const char*, 1> kHash = {"hash"};

}  // namespace

Expected<RefHead, std::string> read_catalog_ref_from_map(const json::Value& v) {
  auto head = read_head(v, RefSource::Envelope);
  // Only the text is kept; the in_tag mark is dropped.
  if (!head) return unexpected(std::move(head).error().text);
  return std::move(head).value();
}

Expected<BranchRef, std::string> read_catalog_ref_branch(const RefRest& rest, RefSource src) {
  std::array<std::string, 2> f;
  auto st = read_fields(rest, src, kNameHash, "Branch", f);
  if (!st) return unexpected(std::move(st).error());
  return BranchRef{std::move(f[0]), std::move(f[1])};
}

Expected<TagRef, std::string> read_catalog_ref_tag(const RefRest& rest, RefSource src) {
  std::array<std::string, 2> f;
  auto st = read_fields(rest, src, kNameHash, "Tag", f);
  if (!st) return unexpected(std::move(st).error());
  return TagRef{std::move(f[0]), std::move(f[1])};
}

Expected<DetachedRef, std::string> read_catalog_ref_detached(const RefRest& rest, RefSource src) {
  std::array<std::string, 1> f;
  auto st = read_fields(rest, src, kHash, "Detached", f);
  if (!st) return unexpected(std::move(st).error());
  return DetachedRef{std::move(f[0])};
}

// Failures from read_head keep their in_tag mark. A case reader's failure lies in the fields after
// the tag, so as_ref always marks it false.
Expected<CatalogRef, RefReadFailure> read_catalog_ref_value(const json::Value& v, RefSource src) {
  auto head = read_head(v, src);
  if (!head) return unexpected(std::move(head).error());
  auto as_ref = [](auto&& r) -> Expected<CatalogRef, RefReadFailure> {
    if (!r) return unexpected(RefReadFailure{std::move(r).error(), false});
    return CatalogRef(std::move(r).value());
  };
  switch (head->which) {
    case RefCase::Branch:
      return as_ref(read_catalog_ref_branch(head->rest, src));
    case RefCase::Tag:
      return as_ref(read_catalog_ref_tag(head->rest, src));
    case RefCase::Detached:
      return as_ref(read_catalog_ref_detached(head->rest, src));
  }
  return unexpected(RefReadFailure{"unreachable reference case", false});
}

Expected<std::optional<CatalogRef>, std::string> read_catalog_ref(const json::Value& v) {
  // A JSON null means no reference rather than a failure.
  if (v.is_null()) return std::optional<CatalogRef>();
  auto r = read_catalog_ref_value(v, RefSource::Envelope);
  if (!r) return unexpected(std::move(r).error().text);
  return std::optional<CatalogRef>(std::move(r).value());
}

}  // namespace morvane::api
