#pragma once
// The parsed form of a template, shared by the parser and the executor.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/template/value.h"

namespace tmpl {

enum class NodeKind {
  List, Text, Action, If, Range, With, Template, Break, Continue,
  // operands
  Field, Variable, Dot, Nil, Bool, Number, String, Identifier, Chain, Pipe, Command
};

struct Node {
  NodeKind kind;
  std::size_t pos = 0;  // byte offset in the source
  std::size_t end = 0;  // end of the source of commands and actions

  std::string text;                 // Text, String value, Identifier, Template name, Number source
  std::vector<std::string> fields;  // Field chain; Variable: [name, fields...]; Chain fields
  Value constant;                   // Bool, Number, String

  std::vector<std::unique_ptr<Node>> children;  // List items, Command args, Pipe commands
  std::unique_ptr<Node> pipe;                   // Action, If, Range, With, Template; Chain operand
  std::unique_ptr<Node> list;                   // If/Range/With body
  std::unique_ptr<Node> else_list;              // If/Range/With else

  std::vector<std::string> decl;  // Pipe: declared or assigned variables
  bool is_assign = false;         // Pipe: "=" rather than ":="
  const Function* builtin = nullptr;  // Identifier resolved at execution
};

struct Tree {
  std::string name;
  std::shared_ptr<const std::string> source;  // for positions in messages
  std::unique_ptr<Node> root;

  // "NAME:LINE:COL" of a byte offset.
  std::string Location(std::size_t pos) const;
  // The source text of a node ("include \"x\"").
  std::string_view Snippet(const Node& n) const;
};

struct ParseOptions {
  std::string left = "{{";
  std::string right = "}}";
  // Names the parser accepts as functions.
  std::function<bool(std::string_view)> has_function;
};

// Parses text into its main tree (named name) and its definitions.
struct ParseResult {
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> trees;
};
Result<ParseResult> ParseText(std::string_view name, std::string_view text, const ParseOptions& opts);

// Whether a tree holds only white space text (and nothing else).
bool IsEmptyTree(const Node* n);

}  // namespace tmpl
