// Client methods for tags, branches, merge, namespaces and commits.
#include "python/catalog_args.h"
#include "python/catalog_classes.h"
#include "python/method_frame.h"

namespace morvane::py {
namespace {

// --- Tags ------------------------------------------------------------------------------------

constexpr MethodSig kGetTag("get_tag", {required("tag")});
// Each method first converts its bound arguments, returning early on the first failure. Then it
// runs the API call on the client record and converts the result with the function given to
// through(). Single-item calls use self.exclusive; the listings use self.shared. The tag may be a
// str or a Tag object.
Result<Object> get_tag(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  return self.exclusive([&](ClientRecord& c) { return client::call_rest(c, &api::fetch_tag, tag); },
                        through(tag_to_python));
}

constexpr MethodSig kHasTag("has_tag", {required("tag")});
// The REST result is turned into a Python bool by bool_result.
Result<Object> has_tag(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  return self.exclusive([&](ClientRecord& c) { return client::call_rest(c, &api::has_tag, tag); },
                        through(bool_result));
}

// Both parameters are keyword-only and default to None.
constexpr MethodSig kGetTags("get_tags", {keyword("filter_by_name"), keyword("limit")});
// No tag name filter and no limit are sent when the arguments are missing or None, assuming
// opt_text and extract_limit treat them so.
Result<Object> get_tags(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(name, opt_text(a[0], "filter_by_name"));
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[1]));
  api::TagsQuery query;
  query.filter_by_name = std::move(name);
  return self.shared(
      [&](ClientRecord& c) {
        // The query is moved into list_rest, so this lambda must run at most once.
        return client::list_rest(c, std::move(query), limit, &api::fetch_tags_page);
      },
      [](auto pages) { return paginator_result(std::move(pages), tag_to_python); });
}

// from_ref accepts a str or any Ref-family object. A Ref object is sent as "name@hash".
constexpr MethodSig kCreateTag("create_tag", {required("tag"), required("from_ref"),
                                              keyword("if_not_exists", "False")});
Result<Object> create_tag(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  MORVANE_ASSIGN_OR_RETURN(from_ref, required_arg(a[1], "from_ref", extract_ref_name));
  // if_not_exists defaults to False.
  MORVANE_ASSIGN_OR_RETURN(if_not_exists, option_flag(a[2], "if_not_exists"));
  // The created tag comes back as a Tag object.
  return self.exclusive(
      [&](ClientRecord& c) { return client::call_rest(c, &api::create_tag, tag, from_ref, if_not_exists); },
      through(tag_to_python));
}

// if_exists defaults to False. The API call's result comes back as a bool.
constexpr MethodSig kDeleteTag("delete_tag", {required("tag"), keyword("if_exists", "False")});
Result<Object> delete_tag(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  MORVANE_ASSIGN_OR_RETURN(if_exists, option_flag(a[1], "if_exists"));
  return self.exclusive(
      [&](ClientRecord& c) { return client::call_rest(c, &api::delete_tag, tag, if_exists); },
      through(bool_result));
}

// Both the old and the new name accept a str or a Tag object.
constexpr MethodSig kRenameTag("rename_tag", {required("tag"), required("new_tag")});
Result<Object> rename_tag(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  MORVANE_ASSIGN_OR_RETURN(new_tag, required_arg(a[1], "new_tag", extract_tag_name));
  return self.exclusive([&](ClientRecord& c) { return client::call_rest(c, &api::rename_tag, tag, new_tag); },
                        through(tag_to_python));
}

// --- Branches --------------------------------------------------------------------------------

constexpr MethodSig kGetBranch("get_branch", {required("branch")});
// The branch functions mirror the tag ones, converting through extract_branch_name and
// branch_to_python.
Result<Object> get_branch(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  return self.exclusive([&](ClientRecord& c) { return client::call_rest(c, &api::fetch_branch, branch); },
                        through(branch_to_python));
}

constexpr MethodSig kHasBranch("has_branch", {required("branch")});
// Returns a bool through bool_result, like has_tag.
Result<Object> has_branch(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  return self.exclusive([&](ClientRecord& c) { return client::call_rest(c, &api::has_branch, branch); },
                        through(bool_result));
}

// Three keyword-only parameters: the name filter, the user filter and the limit.
constexpr MethodSig kGetBranches("get_branches", {keyword("name"), keyword("user"), keyword("limit")});
// The name and user filters fill the two BranchesQuery fields; a missing filter stays empty.
Result<Object> get_branches(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(name, opt_text(a[0], "name"));
  MORVANE_ASSIGN_OR_RETURN(user, opt_text(a[1], "user"));
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[2]));
  api::BranchesQuery query;
  query.filter_by_name = std::move(name);
  query.filter_by_user = std::move(user);
  return self.shared(
      [&](ClientRecord& c) {
        // The query is moved here, so this lambda runs once.
        return client::list_rest(c, std::move(query), limit, &api::fetch_branches_page);
      },
      [](auto pages) { return paginator_result(std::move(pages), branch_to_python); });
}

// Has the same shape as create_tag, with a Branch object also accepted for the new name.
constexpr MethodSig kCreateBranch("create_branch", {required("branch"), required("from_ref"),
                                                    keyword("if_not_exists", "False")});
Result<Object> create_branch(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(from_ref, required_arg(a[1], "from_ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(if_not_exists, option_flag(a[2], "if_not_exists"));
  return self.exclusive(
      [&](ClientRecord& c) {
        return client::call_rest(c, &api::create_branch, branch, from_ref, if_not_exists);
      },
      through(branch_to_python));
}

constexpr MethodSig kDeleteBranch("delete_branch", {required("branch"), keyword("if_exists", "False")});
// The result is a bool.
Result<Object> delete_branch(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(if_exists, option_flag(a[1], "if_exists"));
  return self.exclusive(
      [&](ClientRecord& c) { return client::call_rest(c, &api::delete_branch, branch, if_exists); },
      through(bool_result));
}

constexpr MethodSig kRenameBranch("rename_branch", {required("branch"), required("new_branch")});
// Both names accept a str or a Branch object.
Result<Object> rename_branch(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(new_branch, required_arg(a[1], "new_branch", extract_branch_name));
  return self.exclusive(
      [&](ClientRecord& c) { return client::call_rest(c, &api::rename_branch, branch, new_branch); },
      through(branch_to_python));
}

// The source may be a str or any Ref-family object; the target is a branch. Only the two refs may
// be given by position.
constexpr MethodSig kMergeBranch("merge_branch", {required("source_ref"), required("into_branch"),
                                                  keyword("commit_message"), keyword("commit_body"),
                                                  keyword("commit_properties")});
// commit_fields combines commit_body (a[3]) and commit_properties (a[4]) into one value. The merge
// result can be a Branch, a Tag or a DetachedRef object, depending on the returned variant.
Result<Object> merge_branch(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(source_ref, required_arg(a[0], "source_ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(into_branch, required_arg(a[1], "into_branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(message, opt_text(a[2], "commit_message"));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[3], a[4]));
  return self.exclusive(
      [&](ClientRecord& c) {
        return client::call_rest(c, &api::merge_branch, source_ref, into_branch, message, commit);
      },
      through(catalog_ref_to_python));
}

// --- Namespaces ------------------------------------------------------------------------------

constexpr MethodSig kGetNamespace("get_namespace", {required("namespace"), required("ref")});
// Both the namespace and the ref are required. The ref accepts a str or any Ref-family object.
Result<Object> get_namespace(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[0], "namespace", extract_namespace_name));
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[1], "ref", extract_ref_name));
  return self.exclusive([&](ClientRecord& c) { return client::call_rest(c, &api::fetch_namespace, ns, ref); },
                        through(namespace_to_python));
}

constexpr MethodSig kHasNamespace("has_namespace", {required("namespace"), required("ref")});
// Same arguments as get_namespace, with a bool result.
Result<Object> has_namespace(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[0], "namespace", extract_namespace_name));
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[1], "ref", extract_ref_name));
  return self.exclusive([&](ClientRecord& c) { return client::call_rest(c, &api::has_namespace, ns, ref); },
                        through(bool_result));
}

// ref is required and may be given by position; the filter and the limit are keyword-only.
constexpr MethodSig kGetNamespaces("get_namespaces", {required("ref"), keyword("filter_by_name"), keyword("limit")});
// Each converted value is stored into the query straight away, in parameter order.
Result<Object> get_namespaces(Receiver self, Bound a) {
  api::NamespacesQuery query;
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[0], "ref", extract_ref_name));
  query.ref = std::move(ref);
  MORVANE_ASSIGN_OR_RETURN(name, opt_text(a[1], "filter_by_name"));
  query.filter_by_name = std::move(name);
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[2]));
  return self.shared(
      [&](ClientRecord& c) {
        return client::list_rest(c, std::move(query), limit, &api::fetch_namespaces_page);
      },
      [](auto pages) { return paginator_result(std::move(pages), namespace_to_python); });
}

// Parameter order here is namespace, branch, commit_body, commit_properties, if_not_exists. The
// API call instead takes the commit fields before the flag.
constexpr MethodSig kCreateNamespace("create_namespace", {required("namespace"), required("branch"),
                                                          keyword("commit_body"), keyword("commit_properties"),
                                                          keyword("if_not_exists", "False")});
// a[2] and a[3] are the commit fields and a[4] is if_not_exists, matching the positions in
// kCreateNamespace.
Result<Object> create_namespace(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[0], "namespace", extract_namespace_name));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[1], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[2], a[3]));
  MORVANE_ASSIGN_OR_RETURN(if_not_exists, option_flag(a[4], "if_not_exists"));
  return self.exclusive(
      [&](ClientRecord& c) {
        return client::call_rest(c, &api::create_namespace, ns, branch, commit, if_not_exists);
      },
      through(namespace_to_python));
}

// Here if_exists comes before the commit fields, unlike create_namespace. The indices below follow
// this order.
constexpr MethodSig kDeleteNamespace("delete_namespace", {required("namespace"), required("branch"),
                                                          keyword("if_exists", "False"), keyword("commit_body"),
                                                          keyword("commit_properties")});
// a[2] is if_exists and a[3], a[4] are the commit fields. The call passes the commit fields before
// if_exists. The result is the returned ref as a Ref-family object.
Result<Object> delete_namespace(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[0], "namespace", extract_namespace_name));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[1], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(if_exists, option_flag(a[2], "if_exists"));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[3], a[4]));
  return self.exclusive(
      [&](ClientRecord& c) {
        return client::call_rest(c, &api::delete_namespace, ns, branch, commit, if_exists);
      },
      through(catalog_ref_to_python));
}

// --- Commits ---------------------------------------------------------------------------------

constexpr MethodSig kGetCommits("get_commits", {required("ref"), keyword("filter_by_message"),
                                                keyword("filter_by_author_username"), keyword("filter_by_author_name"),
                                                keyword("filter_by_author_email"), keyword("filter_by_authored_date"),
                                                keyword("filter_by_authored_date_start_at"),
                                                keyword("filter_by_authored_date_end_at"),
                                                keyword("filter_by_parent_hash"), keyword("filter_by_properties"),
                                                keyword("filter"), keyword("limit")});
// Argument positions are: 0 ref, 1–4 text filters, 5–7 date filters, 8 parent hash, 9 properties,
// 10 filter expression, 11 limit. The loops pair each position with a query field and with the
// parameter name from kGetCommits. Reordering the signature requires reordering these arrays to
// match.
Result<Object> get_commits(Receiver self, Bound a) {
  api::CommitsQuery query;
  api::CommitFilter& f = query.filter;
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[0], "ref", extract_ref_name));
  query.ref = std::move(ref);
  // For example, i=2 reads a[3], names it filter_by_author_name in errors, and stores into
  // f.author_name.
  std::optional<std::string>* texts[] = {&f.message, &f.author_username, &f.author_name, &f.author_email};
  for (size_t i = 0; i < 4; ++i) {
    MORVANE_ASSIGN_OR_RETURN(text, opt_text(a[1 + i], kGetCommits.params[1 + i].name));
    *texts[i] = std::move(text);
  }
  // Each date may be a str or an object with isoformat(). None or missing leaves the field empty.
  // For example, i=1 reads a[6] into authored_date_start_at.
  std::optional<std::string>* dates[] = {&f.authored_date, &f.authored_date_start_at, &f.authored_date_end_at};
  for (size_t i = 0; i < 3; ++i) {
    MORVANE_ASSIGN_OR_RETURN(date, optional_arg(a[5 + i], kGetCommits.params[5 + i].name, extract_date_filter));
    *dates[i] = std::move(date);
  }
  // The parent hash is taken as text only, not as a Ref object.
  MORVANE_ASSIGN_OR_RETURN(parent, opt_text(a[8], "filter_by_parent_hash"));
  f.parent_hash = std::move(parent);
  // Must be a dict of str to str; it is sent ordered by key.
  MORVANE_ASSIGN_OR_RETURN(props, optional_arg(a[9], "filter_by_properties", extract_property_map));
  f.properties = std::move(props);
  // The CEL filter expression is passed on as text.
  MORVANE_ASSIGN_OR_RETURN(expr, opt_text(a[10], "filter"));
  f.filter = std::move(expr);
  // The limit is read last, from position 11.
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[11]));
  // Each listing item becomes a Commit object through paginator_result.
  return self.shared(
      [&](ClientRecord& c) {
        return client::list_rest(c, std::move(query), limit, &api::fetch_commits_page);
      },
      [](auto pages) { return paginator_result(std::move(pages), commit_to_python); });
}

}  // namespace

// Each entry pairs a function with its MethodSig and a doc string. The argument positions each
// function reads come from that MethodSig.
const ClientMethodDef kCatalogMethods[] = {
    client_method<get_tag, kGetTag>("Get the tag."),
    client_method<has_tag, kHasTag>("Check if a tag exists."),
    client_method<get_tags, kGetTags>("Get all the tags."),
    client_method<create_tag, kCreateTag>("Create a new tag at a given ref."),
    client_method<delete_tag, kDeleteTag>("Delete a tag."),
    client_method<rename_tag, kRenameTag>("Rename an existing tag."),
    client_method<get_branch, kGetBranch>("Get the branch."),
    client_method<has_branch, kHasBranch>("Check if a branch exists."),
    client_method<get_branches, kGetBranches>("Get the available data branches in the Morvane catalog."),
    client_method<create_branch, kCreateBranch>("Create a new branch at a given ref."),
    client_method<delete_branch, kDeleteBranch>("Delete a branch."),
    client_method<rename_branch, kRenameBranch>("Rename an existing branch."),
    client_method<merge_branch, kMergeBranch>("Merge one branch into another."),
    client_method<get_commits, kGetCommits>(
        "Get the commits for the target branch or ref.\n\nThe message, author username, author name and author email "
        "filters can be a string or a regex like '^abc.*$'; `filter` is a CEL filter expression to filter the "
        "commits."),
    client_method<get_namespace, kGetNamespace>("Get a namespace."),
    client_method<has_namespace, kHasNamespace>("Check if a namespace exists."),
    client_method<get_namespaces, kGetNamespaces>("Get the available data namespaces in the Morvane catalog branch."),
    client_method<create_namespace, kCreateNamespace>("Create a new namespace at a given branch."),
    client_method<delete_namespace, kDeleteNamespace>(
        "Delete a namespace.\n\nReturns the branch pointing to head after the deletion."),
};

// This family registers only methods; the classes it returns are registered by
// kCatalogClassesFamily.
const Family kCatalogMethodsFamily{"catalog", {}, kCatalogMethods};

}  // namespace morvane::py
