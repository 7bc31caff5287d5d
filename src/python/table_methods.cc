// Client methods for catalog tables: read, list, delete, revert, register from Iceberg metadata.
#include "python/catalog_args.h"
#include "python/catalog_classes.h"
#include "python/method_frame.h"

namespace morvane::py {
namespace {

// The namespace sent with a `table` argument: the `namespace` argument when given, else the one
// a Table object names.
Result<std::optional<std::string>> table_namespace(TableArg& table, PyObject* namespace_arg) {
  // An explicit namespace wins over the Table's own. For example, get_table(t, "main",
  // namespace="x") sends "x" even when t names another namespace.
  MORVANE_ASSIGN_OR_RETURN(ns, optional_arg(namespace_arg, "namespace", extract_namespace_name));
  if (ns) return ns;
  // The namespace is moved out of `table`; callers afterwards use only table.name.
  return std::move(table.namespace_name);
}

constexpr MethodSig kGetTable("get_table", {required("table"), required("ref"), keyword("namespace")});
Result<Object> get_table(Receiver self, Bound a) {
  // The table may be given as a name or as a Table object, and extract_table_arg also records the
  // Table's namespace for table_namespace.
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_table_arg));
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[1], "ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(ns, table_namespace(table, a[2]));
  // The REST call receives the name, ref and resolved namespace in the order fetch_table takes
  // them.
  return self.exclusive(
      [&](ClientRecord& c) { return client::call_rest(c, &api::fetch_table, table.name, ref, ns); },
      through(table_to_python));
}

constexpr MethodSig kHasTable("has_table", {required("table"), required("ref"), keyword("namespace")});
Result<Object> has_table(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_table_arg));
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[1], "ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(ns, table_namespace(table, a[2]));
  // has_table resolves its arguments exactly as get_table does; only the REST function and the
  // bool_result conversion differ.
  return self.exclusive(
      [&](ClientRecord& c) { return client::call_rest(c, &api::has_table, table.name, ref, ns); },
      through(bool_result));
}

constexpr MethodSig kGetTables("get_tables", {required("ref"), keyword("filter_by_name"),
                                              keyword("filter_by_namespace"), keyword("limit")});
Result<Object> get_tables(Receiver self, Bound a) {
  // The query is filled field by field from the arguments in signature order. Absent filters stay
  // empty optionals.
  api::TablesQuery query;
  MORVANE_ASSIGN_OR_RETURN(ref, required_arg(a[0], "ref", extract_ref_name));
  query.ref = std::move(ref);
  MORVANE_ASSIGN_OR_RETURN(name, optional_arg(a[1], "filter_by_name", extract_text));
  query.filter_by_name = std::move(name);
  MORVANE_ASSIGN_OR_RETURN(ns, optional_arg(a[2], "filter_by_namespace", extract_text));
  query.filter_by_namespace = std::move(ns);
  MORVANE_ASSIGN_OR_RETURN(limit, extract_limit(a[3]));
  // get_tables runs under self.shared, where every other method in this file uses self.exclusive.
  // The query is moved into list_rest, which fetches pages with fetch_tables_page, and
  // paginator_result turns them into a result using table_to_python for each table.
  return self.shared(
      [&](ClientRecord& c) {
        return client::list_rest(c, std::move(query), limit, &api::fetch_tables_page);
      },
      [](auto pages) { return paginator_result(std::move(pages), table_to_python); });
}

constexpr MethodSig kDeleteTable("delete_table", {required("table"), required("branch"), keyword("namespace"),
                                                  keyword("if_exists", "False"), keyword("commit_body"),
                                                  keyword("commit_properties")});
Result<Object> delete_table(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_table_arg));
  MORVANE_ASSIGN_OR_RETURN(branch, required_arg(a[1], "branch", extract_branch_name));
  MORVANE_ASSIGN_OR_RETURN(ns, table_namespace(table, a[2]));
  // if_exists defaults to False, as the signature shows.
  MORVANE_ASSIGN_OR_RETURN(if_exists, option_flag(a[3], "if_exists"));
  // commit_body and commit_properties are combined by commit_fields into the one commit value the
  // REST call takes.
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[4], a[5]));
  return self.exclusive(
      [&](ClientRecord& c) {
        // The REST argument order (name, branch, namespace, commit, if_exists) differs from the
        // signature order, so the two must not be matched by position.
        return client::call_rest(c, &api::delete_table, table.name, branch, ns, commit, if_exists);
      },
      through(catalog_ref_to_python));
}

// source_ref and into_branch are keyword-only but required. namespace stays second, and so it
// occupies a[1] here rather than a[2].
constexpr MethodSig kRevertTable("revert_table", {required("table"), keyword("namespace"),
                                                  keyword_required("source_ref"), keyword_required("into_branch"),
                                                  keyword("replace"), keyword("commit_body"),
                                                  keyword("commit_properties")});
Result<Object> revert_table(Receiver self, Bound a) {
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_table_arg));
  MORVANE_ASSIGN_OR_RETURN(ns, table_namespace(table, a[1]));
  MORVANE_ASSIGN_OR_RETURN(source_ref, required_arg(a[2], "source_ref", extract_ref_name));
  MORVANE_ASSIGN_OR_RETURN(into_branch, required_arg(a[3], "into_branch", extract_branch_name));
  // replace has no default in the signature, and an absent one is sent as false.
  MORVANE_ASSIGN_OR_RETURN(replace, optional_arg(a[4], "replace", extract_bool));
  MORVANE_ASSIGN_OR_RETURN(commit, commit_fields(a[5], a[6]));
  return self.exclusive(
      [&](ClientRecord& c) {
        return client::call_rest(c, &api::revert_table, table.name, source_ref, into_branch, ns, commit,
                                 replace.value_or(false));
      },
      through(catalog_ref_to_python));
}

// Unlike the other table methods, namespace is a required keyword here and is taken as plain text,
// not through extract_namespace_name or a Table object.
constexpr MethodSig kCreateExternalTableFromMetadata(
    "create_external_table_from_metadata", {required("table"), required("metadata_json_uri"),
                                            keyword_required("namespace"), keyword("branch"),
                                            keyword("overwrite", "False")});
Result<Object> create_external_table_from_metadata(Receiver self, Bound a) {
  api::RegisterTableInput input;
  // `table` must be a str here, since a Table object is not accepted.
  MORVANE_ASSIGN_OR_RETURN(table, required_arg(a[0], "table", extract_text));
  input.table_name = std::move(table);
  MORVANE_ASSIGN_OR_RETURN(location, required_arg(a[1], "metadata_json_uri", extract_text));
  input.metadata_location = std::move(location);
  MORVANE_ASSIGN_OR_RETURN(ns, required_arg(a[2], "namespace", extract_text));
  input.namespace_name = std::move(ns);
  // The branch stays optional until the client record is available.
  MORVANE_ASSIGN_OR_RETURN(branch, optional_arg(a[3], "branch", extract_text));
  MORVANE_ASSIGN_OR_RETURN(overwrite, option_flag(a[4], "overwrite"));
  input.overwrite = overwrite;
  return self.exclusive(
      [&](ClientRecord& c) {
        // The branch is resolved inside the call because it needs the client's configured
        // active_branch, which is only reachable through the ClientRecord.
        input.branch = api::resolve_register_branch(branch, c.config.active_branch);
        return client::call_rest(c, &api::create_external_table_from_metadata, input);
      },
      through(table_to_python));
}

}  // namespace

// Each entry pairs a body with its signature and the docstring Python users see.
const ClientMethodDef kTableMethods[] = {
    client_method<get_table, kGetTable>("Get the table data and metadata for a table in the target branch."),
    client_method<has_table, kHasTable>("Check if a table exists."),
    client_method<get_tables, kGetTables>("Get the tables and views in the target branch."),
    client_method<delete_table, kDeleteTable>("Drop a table."),
    client_method<revert_table, kRevertTable>("Revert a table to a previous state."),
    client_method<create_external_table_from_metadata, kCreateExternalTableFromMetadata>(
        "Create an external table from an Iceberg metadata.json file."),
};

// This groups the methods under the family name "tables".
const Family kTableMethodsFamily{"tables", {}, kTableMethods};

}  // namespace morvane::py
