#pragma once
// Internal: the parser state shared by parse.cpp and imports.cpp.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quarnconfig/quarnfile/parse.h"

namespace quarnfile {

class importGraph {
 public:
  void addNode(const std::string& name) { nodes_.insert(name); }
  void addNodes(const std::vector<std::string>& names) {
    for (const auto& n : names) addNode(n);
  }
  void removeNode(const std::string& name);
  void removeNodes(const std::vector<std::string>& names) {
    for (const auto& n : names) removeNode(n);
  }
  Error addEdge(const std::string& from, const std::string& to);
  Error addEdges(const std::string& from, const std::vector<std::string>& tos);
  bool willCycle(const std::string& from, const std::string& to) const;
  bool exists(const std::string& name) const { return nodes_.count(name) > 0; }
  // Imports carried out so far in this parse; bounded because snippets that hand
  // blocks holding further imports to each other can expand without end.
  int imports_done = 0;
  // Tokens moved by the splices of those imports: what parsing time grows with.
  std::size_t splice_work = 0;

 private:
  std::set<std::string> nodes_;
  std::map<std::string, std::vector<std::string>> edges_;  // adjacency
};

using SnippetTable = std::map<std::string, std::vector<Token>>;

class parser {
 public:
  Dispenser d;
  ServerBlock block;
  bool eof = false;
  std::shared_ptr<SnippetTable> definedSnippets = std::make_shared<SnippetTable>();
  int nesting = 0;
  std::shared_ptr<importGraph> importGraph_ = std::make_shared<importGraph>();

  Result<std::vector<ServerBlock>> parseAll();
  Error begin();
  Error addresses();
  Error blockContents();
  Error directives();
  Error directive();
  Error openCurlyBrace();
  Error closeCurlyBrace();
  Result<std::vector<Token>> blockTokens(bool retain_braces);
  bool isNamedRoute(std::string& name) const;
  bool isSnippet(std::string& name) const;
  bool valLooksLikeGlobalOptionsAfterImportedSnippets() const;

  // Imports (imports.cpp).
  Error doImport(int nesting_level);
  Result<std::vector<Token>> doSingleImport(const std::string& path);
  Result<std::vector<Token>> expandImportsInBlock(std::vector<Token> tokens);
};

// Go's filepath.Abs: joined with the working directory and cleaned.
Result<std::string> fastAbs(const std::string& path);

}  // namespace quarnfile
