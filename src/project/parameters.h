// Run parameters: the caller's values resolved against the project's declarations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "project/project_file.h"
#include "project/secret.h"
#include "util/interrupt.h"

namespace morvane::project {

// A value as the caller gave it.
struct RawParameterValue {
  std::variant<bool, int64_t, double, std::string> v;
};

struct Parameter {
  std::string name;
  ParameterValue value;
};

// The caller's map: a name given as None has no value.
using CallerParameters = std::unordered_map<std::string, std::optional<RawParameterValue>>;

// The organization's key for secret parameters: its name and public half.
struct OrganizationKey {
  std::string name;
  PublicKey key;
};

// Why resolution failed: the exception class the user sees and its text, or a stop by the calling
// thread's interrupt check.
struct ParameterError {
  enum class Kind : uint8_t { Value, Job, Interrupted } kind;  // ValueError, MorvaneJobError, KeyboardInterrupt
  std::string message;
};

// Fetches the organization key; a failure is the text of the MorvaneJobError to raise.
using KeyFetcher = std::function<Expected<OrganizationKey, std::string>()>;

// The text form of a YAML value in "invalid value" texts: Null, Bool(true), Number(1.5),
// String("x"), Sequence [...], Mapping {k: v}, TaggedValue { tag: !t, value: ... }. Like a value in
// a log event it is cut to its first 1,024 characters followed by "...", and rendering stops there,
// so aliases that repeat a large subtree cost no more than the kept text. `check` counts the text
// read (a number's whole text, however little of it is kept); none where it fires.
std::optional<std::string> yaml_value_text(const yaml::Node& node, interrupt::WorkCheck& check);

// What a file's declarations keep of the defaults that their types cannot take: one text per node
// of the document, whatever the types of the declarations whose defaults it is (through aliases),
// each counted as its bytes on `budget`, what the file's scalars left of the reader's text bound.
// Lives no longer than the document's tree.
class InvalidDefaultTexts {
 public:
  explicit InvalidDefaultTexts(size_t budget) : left_(budget) {}

  // The kept text of `node`, rendered on its first use: an error where it would pass the budget
  // ("text length limit exceeded"), or where `check` fires ("interrupted", told by check.stopped()).
  Expected<std::shared_ptr<const std::string>, std::string> text_of(const yaml::Node& node,
                                                                     interrupt::WorkCheck& check);

 private:
  size_t left_;
  std::map<const yaml::Node*, std::shared_ptr<const std::string>> kept_;
};

// The default `node` declared for a parameter of type `type` (a secret's with a key, when `has_key`),
// converted by that type: none for a YAML null, else the value, or an InvalidDefault whose text
// `texts` keeps. Fails as texts.text_of() does.
Expected<DeclaredDefault, std::string> convert_parameter_default(const yaml::Node& node, ParameterType type,
                                                                 bool has_key, InvalidDefaultTexts& texts,
                                                                 interrupt::WorkCheck& check);

// Resolves the caller's values against the project's declarations, in name order; both are
// consumed: each name, default, secret and key moves into its parameter, and each declaration is
// gone once its parameter is made. `fetch_key` is called at most once, and only when the caller
// gives a secret value. The names may repeat long texts through the project file's aliases: the
// calling thread's interrupt check runs after every MiB of them hashed and compared, and where it
// fires the resolution stops (Interrupted).
Expected<std::vector<Parameter>, ParameterError> resolve_run_parameters(ProjectFile project, CallerParameters caller,
                                                                        const KeyFetcher& fetch_key);

}  // namespace morvane::project
