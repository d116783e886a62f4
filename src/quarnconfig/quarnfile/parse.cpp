/*
 * Turns configuration text into server blocks. Parse replaces environment placeholders, tokenizes
 * the result and lets parseAll run begin once for each block: addresses reads the keys, then the
 * rest is taken as a named route, a snippet or plain directives. The methods share one cursor, the
 * block being built and the nesting depth. Each must leave the cursor where the next expects it: a
 * loop that starts with Next needs it one before the token to read.
 */
#include "quarnconfig/quarnfile/parse.h"

#include <cstdlib>

#include "quarnconfig/quarnfile/parser.h"

namespace quarnfile {

std::vector<std::string> ServerBlock::GetKeysText() const {
  std::vector<std::string> out;
  out.reserve(Keys.size());
  for (const Token& k : Keys) out.push_back(k.Text);
  return out;
}

Dispenser ServerBlock::DispenseDirective(std::string_view name) const {
  std::vector<Token> tokens;
  for (const Segment& seg : Segments) {
    if (!seg.empty() && seg.front().Text == name) tokens.insert(tokens.end(), seg.begin(), seg.end());
  }
  return Dispenser(std::move(tokens));
}

std::string replaceEnvVars(std::string_view in) {
  std::string input(in);
  std::size_t offset = 0;
  while (true) {
    const std::size_t begin = input.find("{$", offset);
    if (begin == std::string::npos) break;
    const std::size_t end = input.find('}', begin + 2);
    if (end == std::string::npos) break;
    // "{$}" has no name and stays as it is; without moving offset the same place would be found
    // again forever.
    if (end == begin + 2) {
      offset = end + 1;
      continue;
    }
    const std::string body = input.substr(begin + 2, end - begin - 2);
    // The first colon splits name from default, so "{$X:a:b}" defaults to "a:b". Without a colon
    // the whole body is the name.
    const std::size_t colon = body.find(':');
    const std::string name = body.substr(0, colon);
    std::string value;
    // The name may hold a NUL byte, which no environment variable can.
    const char* env = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    // A variable that is set but empty still wins over the default.
    if (env) {
      value = env;
    } else if (colon != std::string::npos) {
      value = body.substr(colon + 1);
    }
    input.replace(begin, end + 1 - begin, value);
    // Go on behind the inserted value so that it is not expanded again; a value holding its own
    // placeholder would otherwise never finish.
    offset = begin + value.size();
  }
  return input;
}

Result<std::vector<Token>> allTokens(std::string_view filename, std::string_view input) {
  return Tokenize(replaceEnvVars(input), filename);
}

Result<std::vector<ServerBlock>> Parse(std::string_view filename, std::string_view input) {
  Result<std::vector<Token>> tokens = allTokens(filename, input);
  if (!tokens.ok()) return tokens.error();
  parser p;
  p.d = Dispenser(std::move(*tokens));
  return p.parseAll();
}

Result<std::vector<ServerBlock>> parser::parseAll() {
  std::vector<ServerBlock> blocks;
  while (d.Next()) {
    block = ServerBlock{};
    if (Error err = begin()) return err;
    // Snippets and empty braces without keys leave nothing in the block, so they add none to the
    // result.
    if (!block.Keys.empty() || !block.Segments.empty()) blocks.push_back(std::move(block));
    if (nesting > 0) return d.EOFErr();
  }
  return blocks;
}

Error parser::begin() {
  if (d.Tokens().empty()) return {};
  QUARN_RETURN_IF_ERROR(addresses());
  if (eof) return {};

  std::string name;
  if (isNamedRoute(name)) {
    // The cursor is on the opening brace by now, so the key takes its line from the brace, not
    // from the address.
    Token key = d.GetToken();
    key.Text = name;
    block.Keys = {key};
    block.IsNamedRoute = true;
    Result<std::vector<Token>> body = blockTokens(true);
    if (!body.ok()) return body.error();
    Result<std::vector<Token>> expanded = expandImportsInBlock(std::move(*body));
    if (!expanded.ok()) return expanded.error();
    Segment seg{key};
    seg.insert(seg.end(), expanded->begin(), expanded->end());
    block.Segments = {std::move(seg)};
    return {};
  }

  if (isSnippet(name)) {
    if (definedSnippets->count(name)) return d.Errf("redeclaration of previously declared snippet %s", name);
    Result<std::vector<Token>> body = blockTokens(false);
    if (!body.ok()) return body.error();
    for (Token& t : *body) t.snippetName = name;
    (*definedSnippets)[name] = std::move(*body);
    // With its keys cleared the block is empty and parseAll drops it; the snippet lives on in
    // definedSnippets.
    block.Keys.clear();
    return {};
  }

  return blockContents();
}

Error parser::addresses() {
  bool expecting_another = false;
  while (true) {
    const Token& cur = d.GetToken();
    std::string value = d.Val();
    if (!value.empty() && value[0] == '@') {
      return d.Errf("request matchers may not be defined globally, they must be in a site block; found %s",
                    value);
    }
    if (value == "import" && d.isNewLine()) {
      QUARN_RETURN_IF_ERROR(doImport(0));
      // This loop reads the token under the cursor, so unlike directives() it does not step back
      // after an import.
      continue;
    }
    if (cur.IsOpenBrace()) {
      if (expecting_another) {
        return d.Errf("Expected another address but had '%s' - check for extra comma", value);
      }
      block.HasBraces = true;
      break;
    }
    if (!value.empty()) {
      if (value.back() == '{' && cur.wasQuoted == 0) {
        return d.Errf(
            "Site addresses cannot end with a curly brace: '%s' - put a space between the token and "
            "the brace",
            value);
      }
      if (value.back() == ',') {
        // The comma promises another address, which may then stand on the next line. A lone ","
        // becomes empty here: it sets the flag but adds no key.
        value.pop_back();
        expecting_another = true;
      } else {
        expecting_another = false;
      }
      if (value.find(',') != std::string::npos) {
        return d.Errf(
            "Site addresses cannot contain a comma ',': '%s' - put a space after the comma to separate "
            "site addresses",
            value);
      }
      if (!value.empty()) {
        Token key = cur;
        key.Text = value;
        block.Keys.push_back(std::move(key));
      }
    }
    const bool has_next = d.Next();
    if (!has_next) {
      if (expecting_another) return d.EOFErr();
      eof = true;
      break;
    }
    // Without a pending comma a line end closes the address list, with the cursor on the first
    // token of the new line. A brace there is still read by blockContents, but HasBraces stays
    // false.
    if (!expecting_another && d.isNewLine()) break;
  }
  return {};
}

Error parser::blockContents() {
  const Error open_err = openCurlyBrace();
  if (open_err) d.SetCursor(d.Cursor() - 1);  // no braces: directives to the end of the file
  QUARN_RETURN_IF_ERROR(directives());
  if (!open_err) return closeCurlyBrace();
  return {};
}

Error parser::directives() {
  while (d.Next()) {
    const Token& t = d.Tokens()[d.Cursor()];
    if (t.IsCloseBrace()) break;
    if (t.Text == "import") {
      QUARN_RETURN_IF_ERROR(doImport(1));
      d.SetCursor(d.Cursor() - 1);
      continue;
    }
    QUARN_RETURN_IF_ERROR(directive());
  }
  return {};
}

// Collects one directive with its nested blocks as a flat run of tokens. Braces are counted in
// nesting instead of by recursion, so depth costs no stack.
Error parser::directive() {
  Segment seg{d.GetToken()};
  while (d.Next()) {
    const Token& t = d.Tokens()[d.Cursor()];
    if (t.IsOpenBrace()) {
      ++nesting;
      if (!d.isNextOnNewLine()) return d.Err("Unexpected next token after '{' on same line");
      if (d.isNewLine()) {
        return d.Err("Unexpected '{' on a new line; did you mean to place the '{' on the previous line?");
      }
    } else if (t.wasQuoted == 0 && t.Text == "{}") {
      if (d.isNextOnNewLine()) return d.Err("Unexpected '{}' at end of line");
    } else if (d.isNewLine() && nesting == 0) {
      // This token belongs to what follows the directive; step back so that directives() reads it
      // again.
      d.SetCursor(d.Cursor() - 1);
      break;
    } else if (t.IsCloseBrace() && nesting > 0) {
      --nesting;
    } else if (t.IsCloseBrace() && nesting == 0) {
      return d.Err("Unexpected '}' because no matching opening brace");
    } else if (t.Text == "import" && d.isNewLine()) {
      // At depth 0 an import on a new line has already ended the directive, so this runs only
      // inside a nested block.
      QUARN_RETURN_IF_ERROR(doImport(1));
      d.SetCursor(d.Cursor() - 1);
      continue;
    }
    seg.push_back(d.GetToken());
  }
  block.Segments.push_back(std::move(seg));
  if (nesting > 0) return d.EOFErr();
  return {};
}

Error parser::openCurlyBrace() {
  if (d.GetToken().IsOpenBrace()) return {};
  if (valLooksLikeGlobalOptionsAfterImportedSnippets()) {
    return d.Err(
        "global options block must appear before import directives; move the global options block to "
        "the top of the Quarnfile");
  }
  return d.SyntaxErr("{");
}

Error parser::closeCurlyBrace() {
  if (d.GetToken().IsCloseBrace()) return {};
  return d.SyntaxErr("}");
}

// Needs the cursor on the opening brace and leaves it on the matching closing one. Inner braces
// are kept whatever retain_braces says.
Result<std::vector<Token>> parser::blockTokens(bool retain_braces) {
  std::vector<Token> body;
  QUARN_RETURN_IF_ERROR(openCurlyBrace());
  int depth = 1;
  if (retain_braces) body.push_back(d.GetToken());
  while (d.Next()) {
    const Token& t = d.Tokens()[d.Cursor()];
    if (t.IsCloseBrace()) {
      if (--depth == 0) {
        if (retain_braces) body.push_back(t);
        break;
      }
    }
    if (t.IsOpenBrace()) ++depth;
    body.push_back(t);
  }
  if (depth > 0) return d.SyntaxErr("}");
  return body;
}

namespace {
bool wrapped(const std::string& s, std::string_view prefix, std::string& name) {
  // The length check keeps the closing parenthesis apart from the prefix. For "&(route)" with
  // prefix "&(" the name has 8 - 2 - 1 = 5 characters; "()" with prefix "(" passes with an empty
  // name.
  if (s.size() < prefix.size() + 1 || s.compare(0, prefix.size(), prefix) != 0 || s.back() != ')') return false;
  name = s.substr(prefix.size(), s.size() - prefix.size() - 1);
  return true;
}
}  // namespace

bool parser::isNamedRoute(std::string& name) const {
  return block.Keys.size() == 1 && wrapped(block.Keys[0].Text, "&(", name);
}

bool parser::isSnippet(std::string& name) const {
  return block.Keys.size() == 1 && wrapped(block.Keys[0].Text, "(", name);
}

bool parser::valLooksLikeGlobalOptionsAfterImportedSnippets() const {
  if (d.Val() != "import" || block.Keys.empty()) return false;
  std::string name;
  for (const Token& k : block.Keys) {
    if (!wrapped(k.Text, "(", name)) return false;
  }
  return true;
}

}  // namespace quarnfile
