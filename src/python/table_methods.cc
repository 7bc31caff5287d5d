// Client methods for catalog tables: read, list, delete, revert, register from Iceberg metadata.
#include "python/catalog_args.h"
#include "python/catalog_classes.h"
#include "python/method_frame.h"

namespace morvane::py {
namespace {

using Args = PyObject* const*;

Result<std::optional<std::string>> opt_namespace(PyObject* obj) {
  return optional_arg(obj, "namespace", extract_namespace_name);
}

Result<Object> get_table(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"table", true}, {"ref", true}, {"namespace", false, true}};
  static const Signature sig = make_signature("Client.get_table", p);
  PyObject* a[3];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_table_arg));
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[1], "ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(ns, opt_namespace(a[2]));
  if (!ns) ns = std::move(table.namespace_name);
  return rest_result(api::fetch_table(client->rest, *client->agent, table.name, ref, ns), table_to_python);
}

Result<Object> has_table(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"table", true}, {"ref", true}, {"namespace", false, true}};
  static const Signature sig = make_signature("Client.has_table", p);
  PyObject* a[3];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_table_arg));
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[1], "ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(ns, opt_namespace(a[2]));
  if (!ns) ns = std::move(table.namespace_name);
  return rest_result(api::has_table(client->rest, *client->agent, table.name, ref, ns), bool_result);
}

Result<Object> get_tables(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {
      {"ref", true}, {"filter_by_name", false, true}, {"filter_by_namespace", false, true}, {"limit", false, true}};
  static const Signature sig = make_signature("Client.get_tables", p);
  PyObject* a[4];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a, true));
  api::TablesQuery query;
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[0], "ref", extract_ref_name));
  query.ref = std::move(ref);
  MORVANE_ASSIGN_OR_RETURN(name, optional_arg(a[1], "filter_by_name", extract_text));
  query.filter_by_name = std::move(name);
  MORVANE_ASSIGN_OR_RETURN(ns, optional_arg(a[2], "filter_by_namespace", extract_text));
  query.filter_by_namespace = std::move(ns);
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[3]));
  return rest_list<api::Table>(*client, std::move(query), limit, &api::fetch_tables_page, table_to_python);
}

Result<Object> delete_table(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"table", true},
                            {"branch", true},
                            {"namespace", false, true},
                            {"if_exists", false, true},
                            {"commit_body", false, true},
                            {"commit_properties", false, true}};
  static const Signature sig = make_signature("Client.delete_table", p);
  PyObject* a[6];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_table_arg));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[1], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(ns, opt_namespace(a[2]));
  if (!ns) ns = std::move(table.namespace_name);
  MORVANE_ASSIGN_OR_RETURN(if_exists, option_flag(a[3], "if_exists"));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[4], a[5]));
  return rest_result(api::delete_table(client->rest, *client->agent, table.name, branch, ns, commit, if_exists),
                     catalog_ref_to_python);
}

Result<Object> revert_table(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"table", true},
                            {"namespace", false, true},
                            {"source_ref", true, true},
                            {"into_branch", true, true},
                            {"replace", false, true},
                            {"commit_body", false, true},
                            {"commit_properties", false, true}};
  static const Signature sig = make_signature("Client.revert_table", p);
  PyObject* a[7];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_table_arg));
  MORVANE_ASSIGN_OR_RETURN(ns, opt_namespace(a[1]));
  if (!ns) ns = std::move(table.namespace_name);
  MORVANE_ASSIGN_OR_RETURN(source_ref, required_arg(a[2], "source_ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(into_branch, required_arg(a[3], "into_branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(replace, optional_arg(a[4], "replace", extract_bool));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[5], a[6]));
  return rest_result(api::revert_table(client->rest, *client->agent, table.name, source_ref, into_branch, ns, commit,
                                       replace.value_or(false)),
                     catalog_ref_to_python);
}

Result<Object> create_external_table_from_metadata(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kw) {
  static const Param p[] = {{"table", true},
                            {"metadata_json_uri", true},
                            {"namespace", true, true},
                            {"branch", false, true},
                            {"overwrite", false, true}};
  static const Signature sig = make_signature("Client.create_external_table_from_metadata", p);
  PyObject* a[5];
  MORVANE_ASSIGN_OR_RETURN(client, enter(self, sig, args, nargs, kw, a));
  api::RegisterTableInput input;
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_text));
  input.table_name = std::move(table);
  MORVANE_ASSIGN_OR_RETURN(location, required_arg(a[1], "metadata_json_uri", extract_text));
  input.metadata_location = std::move(location);
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[2], "namespace", extract_text));
  input.namespace_name = std::move(ns);
  MORVANE_ASSIGN_OR_RETURN(branch, optional_arg(a[3], "branch", extract_text));
  MORVANE_ASSIGN_OR_RETURN(overwrite, option_flag(a[4], "overwrite"));
  input.overwrite = overwrite;
  input.branch = api::resolve_register_branch(branch, client->config.active_branch);
  return rest_result(api::create_external_table_from_metadata(client->rest, *client->agent, input),
                     table_to_python);
}

PyMethodDef table_methods[] = {
    client_method<get_table>("get_table", "get_table($self, table, ref, *, namespace=None)\n--\n\n"
                                          "Get the table data and metadata for a table in the target branch."),
    client_method<has_table>("has_table", "has_table($self, table, ref, *, namespace=None)\n--\n\nCheck if a table exists."),
    client_method<get_tables>("get_tables",
                              "get_tables($self, ref, *, filter_by_name=None, filter_by_namespace=None, limit=None)"
                              "\n--\n\nGet the tables and views in the target branch."),
    client_method<delete_table>("delete_table",
                                "delete_table($self, table, branch, *, namespace=None, if_exists=False, "
                                "commit_body=None, commit_properties=None)\n--\n\nDrop a table."),
    client_method<revert_table>("revert_table",
                                "revert_table($self, table, *, namespace=None, source_ref, into_branch, replace=None, "
                                "commit_body=None, commit_properties=None)\n--\n\nRevert a table to a previous state."),
    client_method<create_external_table_from_metadata>(
        "create_external_table_from_metadata",
        "create_external_table_from_metadata($self, table, metadata_json_uri, *, namespace, branch=None, "
        "overwrite=False)\n--\n\nCreate an external table from an Iceberg metadata.json file."),
    {nullptr, nullptr, 0, nullptr}};

ClientMethods table_block{table_methods};

}  // namespace
}  // namespace morvane::py
