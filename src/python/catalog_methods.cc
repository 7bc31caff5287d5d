// Client methods for tags, branches, merge, namespaces and commits.
#include "python/catalog_args.h"
#include "python/catalog_classes.h"
#include "python/method_frame.h"

namespace morvane::py {
namespace {

using Args = PyObject* const*;

Result<std::optional<std::string>> opt_text(PyObject* obj, const char* name) {
  return optional_arg(obj, name, extract_text);
}

// --- Tags ------------------------------------------------------------------------------------

Result<Object> get_tag(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"tag", true}};
  static const Signature sig = make_signature("Client.get_tag", p);
  PyObject* a[1];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  return rest_result(api::fetch_tag(client->rest, *client->agent, tag), tag_to_python);
}

Result<Object> has_tag(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"tag", true}};
  static const Signature sig = make_signature("Client.has_tag", p);
  PyObject* a[1];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  return rest_result(api::has_tag(client->rest, *client->agent, tag), bool_result);
}

Result<Object> get_tags(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"filter_by_name", false, true}, {"limit", false, true}};
  static const Signature sig = make_signature("Client.get_tags", p);
  PyObject* a[2];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a, true));
  MORVANE_ASSIGN_OR_RETURN(name, opt_text(a[0], "filter_by_name"));
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[1]));
  api::TagsQuery query;
  query.filter_by_name = std::move(name);
  return paginator_result(api::paginate_tags(client->rest, client->agent, std::move(query), limit), tag_to_python);
}

Result<Object> create_tag(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"tag", true}, {"from_ref", true}, {"if_not_exists", false, true}};
  static const Signature sig = make_signature("Client.create_tag", p);
  PyObject* a[3];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  MORVANE_ASSIGN_OR_RETURN(from_ref, required_arg(a[1], "from_ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(if_not_exists, option_flag(a[2], "if_not_exists"));
  return rest_result(api::create_tag(client->rest, *client->agent, tag, from_ref, if_not_exists), tag_to_python);
}

Result<Object> delete_tag(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"tag", true}, {"if_exists", false, true}};
  static const Signature sig = make_signature("Client.delete_tag", p);
  PyObject* a[2];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  MORVANE_ASSIGN_OR_RETURN(if_exists, option_flag(a[1], "if_exists"));
  return rest_result(api::delete_tag(client->rest, *client->agent, tag, if_exists), bool_result);
}

Result<Object> rename_tag(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"tag", true}, {"new_tag", true}};
  static const Signature sig = make_signature("Client.rename_tag", p);
  PyObject* a[2];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(tag, required_arg(a[0], "tag", extract_tag_name));
  MORVANE_ASSIGN_OR_RETURN(new_tag, required_arg(a[1], "new_tag", extract_tag_name));
  return rest_result(api::rename_tag(client->rest, *client->agent, tag, new_tag), tag_to_python);
}

// --- Branches --------------------------------------------------------------------------------

Result<Object> get_branch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"branch", true}};
  static const Signature sig = make_signature("Client.get_branch", p);
  PyObject* a[1];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  return rest_result(api::fetch_branch(client->rest, *client->agent, branch), branch_to_python);
}

Result<Object> has_branch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"branch", true}};
  static const Signature sig = make_signature("Client.has_branch", p);
  PyObject* a[1];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  return rest_result(api::has_branch(client->rest, *client->agent, branch), bool_result);
}

Result<Object> get_branches(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"name", false, true}, {"user", false, true}, {"limit", false, true}};
  static const Signature sig = make_signature("Client.get_branches", p);
  PyObject* a[3];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a, true));
  MORVANE_ASSIGN_OR_RETURN(name, opt_text(a[0], "name"));
  MORVANE_ASSIGN_OR_RETURN(user, opt_text(a[1], "user"));
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[2]));
  api::BranchesQuery query;
  query.filter_by_name = std::move(name);
  query.filter_by_user = std::move(user);
  return paginator_result(api::paginate_branches(client->rest, client->agent, std::move(query), limit), branch_to_python);
}

Result<Object> create_branch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"branch", true}, {"from_ref", true}, {"if_not_exists", false, true}};
  static const Signature sig = make_signature("Client.create_branch", p);
  PyObject* a[3];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(from_ref, required_arg(a[1], "from_ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(if_not_exists, option_flag(a[2], "if_not_exists"));
  return rest_result(api::create_branch(client->rest, *client->agent, branch, from_ref, if_not_exists),
                     branch_to_python);
}

Result<Object> delete_branch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"branch", true}, {"if_exists", false, true}};
  static const Signature sig = make_signature("Client.delete_branch", p);
  PyObject* a[2];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(if_exists, option_flag(a[1], "if_exists"));
  return rest_result(api::delete_branch(client->rest, *client->agent, branch, if_exists), bool_result);
}

Result<Object> rename_branch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"branch", true}, {"new_branch", true}};
  static const Signature sig = make_signature("Client.rename_branch", p);
  PyObject* a[2];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[0], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(new_branch, required_arg(a[1], "new_branch", extract_branch_name));
  return rest_result(api::rename_branch(client->rest, *client->agent, branch, new_branch), branch_to_python);
}

Result<Object> merge_branch(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"source_ref", true},
                            {"into_branch", true},
                            {"commit_message", false, true},
                            {"commit_body", false, true},
                            {"commit_properties", false, true}};
  static const Signature sig = make_signature("Client.merge_branch", p);
  PyObject* a[5];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(source_ref, required_arg(a[0], "source_ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(into_branch, required_arg(a[1], "into_branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(message, opt_text(a[2], "commit_message"));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[3], a[4]));
  return rest_result(api::merge_branch(client->rest, *client->agent, source_ref, into_branch, message, commit),
                     catalog_ref_to_python);
}

// --- Namespaces ------------------------------------------------------------------------------

Result<Object> get_namespace(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"namespace", true}, {"ref", true}};
  static const Signature sig = make_signature("Client.get_namespace", p);
  PyObject* a[2];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[0], "namespace", extract_namespace_name));
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[1], "ref", extract_ref_name));
  return rest_result(api::fetch_namespace(client->rest, *client->agent, ns, ref), namespace_to_python);
}

Result<Object> has_namespace(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"namespace", true}, {"ref", true}};
  static const Signature sig = make_signature("Client.has_namespace", p);
  PyObject* a[2];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[0], "namespace", extract_namespace_name));
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[1], "ref", extract_ref_name));
  return rest_result(api::has_namespace(client->rest, *client->agent, ns, ref), bool_result);
}

Result<Object> get_namespaces(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"ref", true}, {"filter_by_name", false, true}, {"limit", false, true}};
  static const Signature sig = make_signature("Client.get_namespaces", p);
  PyObject* a[3];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a, true));
  api::NamespacesQuery query;
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[0], "ref", extract_ref_name));
  query.ref = std::move(ref);
  MORVANE_ASSIGN_OR_RETURN(name, opt_text(a[1], "filter_by_name"));
  query.filter_by_name = std::move(name);
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[2]));
  return paginator_result(api::paginate_namespaces(client->rest, client->agent, std::move(query), limit), namespace_to_python);
}

Result<Object> create_namespace(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"namespace", true},
                            {"branch", true},
                            {"commit_body", false, true},
                            {"commit_properties", false, true},
                            {"if_not_exists", false, true}};
  static const Signature sig = make_signature("Client.create_namespace", p);
  PyObject* a[5];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[0], "namespace", extract_namespace_name));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[1], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[2], a[3]));
  MORVANE_ASSIGN_OR_RETURN(if_not_exists, option_flag(a[4], "if_not_exists"));
  return rest_result(api::create_namespace(client->rest, *client->agent, ns, branch, commit, if_not_exists),
                     namespace_to_python);
}

Result<Object> delete_namespace(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"namespace", true},
                            {"branch", true},
                            {"if_exists", false, true},
                            {"commit_body", false, true},
                            {"commit_properties", false, true}};
  static const Signature sig = make_signature("Client.delete_namespace", p);
  PyObject* a[5];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[0], "namespace", extract_namespace_name));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[1], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(if_exists, option_flag(a[2], "if_exists"));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[3], a[4]));
  return rest_result(api::delete_namespace(client->rest, *client->agent, ns, branch, commit, if_exists),
                     catalog_ref_to_python);
}

// --- Commits ---------------------------------------------------------------------------------

Result<Object> get_commits(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"ref", true},
                            {"filter_by_message", false, true},
                            {"filter_by_author_username", false, true},
                            {"filter_by_author_name", false, true},
                            {"filter_by_author_email", false, true},
                            {"filter_by_authored_date", false, true},
                            {"filter_by_authored_date_start_at", false, true},
                            {"filter_by_authored_date_end_at", false, true},
                            {"filter_by_parent_hash", false, true},
                            {"filter_by_properties", false, true},
                            {"filter", false, true},
                            {"limit", false, true}};
  static const Signature sig = make_signature("Client.get_commits", p);
  PyObject* a[12];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a, true));
  api::CommitsQuery query;
  api::CommitFilter& f = query.filter;
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[0], "ref", extract_ref_name));
  query.ref = std::move(ref);
  std::optional<std::string>* texts[] = {&f.message, &f.author_username, &f.author_name, &f.author_email};
  for (size_t i = 0; i < 4; ++i) {
    MORVANE_ASSIGN_OR_RETURN(text, opt_text(a[1 + i], p[1 + i].name));
    *texts[i] = std::move(text);
  }
  std::optional<std::string>* dates[] = {&f.authored_date, &f.authored_date_start_at, &f.authored_date_end_at};
  for (size_t i = 0; i < 3; ++i) {
    MORVANE_ASSIGN_OR_RETURN(date, optional_arg(a[5 + i], p[5 + i].name, extract_date_filter));
    *dates[i] = std::move(date);
  }
  MORVANE_ASSIGN_OR_RETURN(parent, opt_text(a[8], "filter_by_parent_hash"));
  f.parent_hash = std::move(parent);
  MORVANE_ASSIGN_OR_RETURN(props, optional_arg(a[9], "filter_by_properties", extract_property_map));
  f.properties = std::move(props);
  MORVANE_ASSIGN_OR_RETURN(expr, opt_text(a[10], "filter"));
  f.filter = std::move(expr);
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[11]));
  return paginator_result(api::paginate_commits(client->rest, client->agent, std::move(query), limit), commit_to_python);
}

PyMethodDef catalog_methods[] = {
    client_method<get_tag>("get_tag", "get_tag($self, tag)\n--\n\nGet the tag."),
    client_method<has_tag>("has_tag", "has_tag($self, tag)\n--\n\nCheck if a tag exists."),
    client_method<get_tags>("get_tags", "get_tags($self, *, filter_by_name=None, limit=None)\n--\n\nGet all the tags."),
    client_method<create_tag>("create_tag", "create_tag($self, tag, from_ref, *, if_not_exists=False)\n--\n\n"
                                            "Create a new tag at a given ref."),
    client_method<delete_tag>("delete_tag", "delete_tag($self, tag, *, if_exists=False)\n--\n\nDelete a tag."),
    client_method<rename_tag>("rename_tag", "rename_tag($self, tag, new_tag)\n--\n\nRename an existing tag."),
    client_method<get_branch>("get_branch", "get_branch($self, branch)\n--\n\nGet the branch."),
    client_method<has_branch>("has_branch", "has_branch($self, branch)\n--\n\nCheck if a branch exists."),
    client_method<get_branches>("get_branches", "get_branches($self, *, name=None, user=None, limit=None)\n--\n\n"
                                                "Get the available data branches in the Morvane catalog."),
    client_method<create_branch>("create_branch",
                                 "create_branch($self, branch, from_ref, *, if_not_exists=False)\n--\n\n"
                                 "Create a new branch at a given ref."),
    client_method<delete_branch>("delete_branch",
                                 "delete_branch($self, branch, *, if_exists=False)\n--\n\nDelete a branch."),
    client_method<rename_branch>("rename_branch",
                                 "rename_branch($self, branch, new_branch)\n--\n\nRename an existing branch."),
    client_method<merge_branch>("merge_branch",
                                "merge_branch($self, source_ref, into_branch, *, commit_message=None, commit_body=None, "
                                "commit_properties=None)\n--\n\nMerge one branch into another."),
    client_method<get_commits>(
        "get_commits",
        "get_commits($self, ref, *, filter_by_message=None, filter_by_author_username=None, "
        "filter_by_author_name=None, filter_by_author_email=None, filter_by_authored_date=None, "
        "filter_by_authored_date_start_at=None, filter_by_authored_date_end_at=None, filter_by_parent_hash=None, "
        "filter_by_properties=None, filter=None, limit=None)\n--\n\n"
        "Get the commits for the target branch or ref.\n\n"
        "The message, author username, author name and author email filters can be a string or a regex like "
        "'^abc.*$'; `filter` is a CEL filter expression to filter the commits."),
    client_method<get_namespace>("get_namespace", "get_namespace($self, namespace, ref)\n--\n\nGet a namespace."),
    client_method<has_namespace>("has_namespace",
                                 "has_namespace($self, namespace, ref)\n--\n\nCheck if a namespace exists."),
    client_method<get_namespaces>("get_namespaces",
                                  "get_namespaces($self, ref, *, filter_by_name=None, limit=None)\n--\n\n"
                                  "Get the available data namespaces in the Morvane catalog branch."),
    client_method<create_namespace>(
        "create_namespace",
        "create_namespace($self, namespace, branch, *, commit_body=None, commit_properties=None, "
        "if_not_exists=False)\n--\n\nCreate a new namespace at a given branch."),
    client_method<delete_namespace>(
        "delete_namespace",
        "delete_namespace($self, namespace, branch, *, if_exists=False, commit_body=None, commit_properties=None)"
        "\n--\n\nDelete a namespace.\n\nReturns the branch pointing to head after the deletion."),
    {nullptr, nullptr, 0, nullptr}};

ClientMethods catalog_block{catalog_methods};

}  // namespace
}  // namespace morvane::py
