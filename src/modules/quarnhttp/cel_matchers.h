#pragma once
// Request matchers as CEL functions: a matcher offers a library (a macro users write, a
// typed function behind it, and a decorator that builds the matcher once when its
// argument is constant). The expression matcher gathers the libraries of every matcher
// in http.matchers.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "modules/quarnhttp/routes.h"
#include "platform/cel/env.h"
#include "platform/http/request.h"
#include "quarn/context.h"

namespace quarnhttp {

// Build a ready matcher from the function's data argument.
using CELMatcherFactory = std::function<Result<std::shared_ptr<RequestMatcher>>(const cel::Value&)>;
using CELMatcherWithErrorFactory = std::function<Result<std::shared_ptr<RequestMatcherWithError>>(const cel::Value&)>;
using CELMatcherFactoryAny = std::variant<std::monostate, CELMatcherFactory, CELMatcherWithErrorFactory>;

// Environment options (declarations, macros) and program options (decorators).
// natives: the function (overload ID) of each matcher with the factory its decorator
// builds the matcher with, so that the expression matcher can call a matcher of
// constant data itself, without the evaluator.
struct MatcherCELLibrary {
  std::vector<std::function<Error(cel::Env&)>> env_options;
  std::vector<cel::Decorator> program_options;
  std::vector<std::pair<std::string, CELMatcherFactoryAny>> natives;
};

// A matcher built from a factory: one of the two kinds, or neither when the factory
// is empty.
struct CELBuiltMatcher {
  std::shared_ptr<RequestMatcherWithError> with_error;
  std::shared_ptr<RequestMatcher> plain;
};
Result<CELBuiltMatcher> BuildCELMatcher(const CELMatcherFactoryAny& factory, const cel::Value& data);
// The matcher's answer as the CEL function gives it: a bool, or an error value.
cel::Value AskCELMatcher(const CELBuiltMatcher& m, http::Request& r);

MatcherCELLibrary NewMatcherCELLibrary(std::vector<std::function<Error(cel::Env&)>> env_options,
                                       std::vector<cel::Decorator> program_options);
// The two lists of a and then b.
MatcherCELLibrary CombineCELLibraries(MatcherCELLibrary a, const MatcherCELLibrary& b);

// A matcher that can be called as a function inside CEL expressions.
class CELLibraryProducer {
 public:
  virtual ~CELLibraryProducer() = default;
  virtual Result<MatcherCELLibrary> CELLibrary(quarn::Context ctx) = 0;
};

// The CEL object type of the request.
inline constexpr const char* kCELRequestType = "http.Request";

// The library of one argument form: macro_name(...) becomes function_name(req, data).
// data_types: one of list(string), string or the JSON map type; or two or three strings.
Result<MatcherCELLibrary> CELMatcherImpl(std::string macro_name, std::string function_name,
                                         std::vector<cel::TypePtr> data_types, CELMatcherFactoryAny factory);

cel::Decorator CELMatcherDecorator(std::string function_name, CELMatcherFactoryAny factory);
cel::FunctionImpl CELMatcherRuntimeFunction(std::string function_name, CELMatcherFactoryAny factory);

cel::MacroExpander CELMatcherStringMacroExpander(std::string function_name);
cel::MacroExpander CELMatcherStringListMacroExpander(std::string function_name);
cel::MacroExpander CELMatcherJSONMacroExpander(std::string function_name);

// Tests on the parsed tree that the expanders use.
bool IsCELStringLiteral(const cel::Expr& e);
bool IsCELPlaceholderCall(const cel::Expr& e);
bool IsCELConcatCall(const cel::Expr& e);
bool IsCELStringExpr(const cel::Expr& e);
bool IsCELStringListLiteral(const cel::Expr& e);

// A CEL map of strings to a string or a list of strings, as a native map.
Result<std::map<std::string, std::vector<std::string>>> CELValueToMapStrList(const cel::Value& v);
// A CEL list of strings as a native list.
Result<std::vector<std::string>> CELValueToStrList(const cel::Value& v);

// The request as CEL sees it: equal only to itself; conversions are not supported.
class CELHTTPRequest final : public cel::Object {
 public:
  explicit CELHTTPRequest(http::Request& r) : r_(r) {}
  std::string_view TypeName() const override { return kCELRequestType; }
  cel::Value Equal(const cel::Value& other) const override;
  http::Request& request() const { return r_; }

 private:
  http::Request& r_;
};
// The request inside a CEL value; nullptr when it holds none.
http::Request* RequestOf(const cel::Value& v);

// The context key under which the expression matcher passes its name to the libraries.
const void* MatcherNameKey();
std::string MatcherNameFromContext(const quarn::Context& ctx);

// The library of the file matcher, for the static-file package to register with its
// factory (which receives a map: try_files, root, try_policy, split_path). Users write
// file() (an empty map), file('a', '{b}') (try_files) or file({'root': ...}).
Result<MatcherCELLibrary> FileMatcherCELLibrary(CELMatcherFactoryAny factory);

// Libraries of matchers that do not implement CELLibraryProducer themselves, by module
// ID (a later package, such as the file server, adds its matcher here).
using CELLibraryFunc = std::function<Result<MatcherCELLibrary>(quarn::Context ctx)>;
void RegisterCELMatcherLibrary(std::string module_id, CELLibraryFunc fn);
const CELLibraryFunc* FindCELMatcherLibrary(std::string_view module_id);
// Registers the libraries of this package's matchers.
void RegisterBuiltinCELMatcherLibraries();

// Decodes json into a new instance of the module and (unless told not to) provisions it
// with ctx.
Result<quarn::ModulePtr> BuildMatcherModule(const quarn::Context& ctx, std::string_view module_id,
                                            std::string_view json, bool provision = true);

}  // namespace quarnhttp
