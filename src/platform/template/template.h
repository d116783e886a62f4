#pragma once
// A text-template engine: text with actions between delimiters ("{{" and "}}" by
// default) executed against a value, the dot.
//
//   {{.Field.Sub}} {{$x := pipeline}} {{$x = pipeline}} {{fn arg | fn2}} {{(pipe).Field}}
//   {{if p}}..{{else if p}}..{{else}}..{{end}}   {{with p}}..{{else with p}}..{{end}}
//   {{range $i, $e := p}}..{{break}}..{{continue}}..{{else}}..{{end}}
//   {{define "name"}}..{{end}}  {{template "name" p}}  {{block "name" p}}..{{end}}
//   {{/* comment */}}  "{{- " and " -}}" trim the white space around an action.
//
// Built-in functions: and or not len index slice print printf println html js urlquery
// eq ne lt le gt ge call. Template invocations nest at most MaxExecDepth deep and
// constructs at most MaxParseDepth deep, so that neither can exhaust a thread's stack.
//
// Error texts follow one form:
//   parse:     "template: NAME:LINE: MESSAGE"
//   execution: "template: NAME:LINE:COL: executing \"NAME\" at <ACTION>: MESSAGE"
// An execution error wraps the error of a failing function, so callers can find details
// (such as an HTTP status) inside it with errors::As.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/template/value.h"

namespace tmpl {

inline constexpr int MaxExecDepth = 100;
inline constexpr int MaxParseDepth = 100;

struct Tree;
struct Common;

// A named template and the set of templates associated with it (its definitions).
// Copies share the set: a definition parsed through one copy is visible to all.
class Template {
 public:
  explicit Template(std::string name);

  const std::string& Name() const { return name_; }

  // Delimiters for the next Parse; empty strings restore "{{" and "}}".
  Template& Delims(std::string left, std::string right);
  // Adds functions for the next Parse and for execution; a later map replaces entries
  // of the same name.
  Template& Funcs(const FuncMap& funcs);
  // A table consulted after those of Funcs, without copying it; it must outlive the
  // template (a process-wide library).
  Template& SharedFuncs(const FuncMap& funcs);
  // "missingkey=default" (or "invalid"): a missing map key gives "<no value>";
  // "missingkey=zero": nil; "missingkey=error": execution stops with an error.
  Error Option(std::string_view option);

  // Parses text as this template's body; every {{define}} and {{block}} in it joins the
  // set. A body of nothing but white space and definitions does not replace a body
  // defined before.
  Error Parse(std::string_view text);

  // Executes this template with data as the dot, appending to out.
  Error Execute(std::string& out, const Value& data) const;
  // Executes the template of that name in the set.
  Error ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

  // Whether the set holds a template of that name.
  bool Defined(std::string_view name) const;

 private:
  std::string name_;
  std::shared_ptr<Common> common_;
};

// The escapers behind html, js and urlquery.
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace tmpl
