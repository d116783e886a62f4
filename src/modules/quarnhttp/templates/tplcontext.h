#pragma once
// TemplateContext: the dot of every template the templates handler renders and of the
// directory listing's HTML page, and the functions the system adds to templates
// (include, readFile, import, httpInclude, stripHTML, markdown, splitFrontMatter,
// listFiles, fileStat, env, placeholder, ph, fileExists, httpError, humanize, maybe,
// pathEscape).
//
// File functions read below Root only: every name is cleaned as an absolute path and
// joined to the root (SanitizedPathJoin), so "..", encoded or not, cannot climb out.
// Includes nest at most MaxIncludeDepth deep, virtual sub-requests three levels.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "platform/http/request.h"
#include "platform/logger/logger.h"
#include "platform/template/template.h"

namespace templates {

inline constexpr int MaxIncludeDepth = 16;
// Longest file a file function reads, so that a template cannot pull a huge file into memory.
inline constexpr int64_t MaxReadFileSize = 64 << 20;

// The settings of the templates handler that a context uses.
struct HandlerConfig {
  std::vector<std::string> delimiters;
  logger::Logger logger;
};

class TemplateContext final : public tmpl::Object, public std::enable_shared_from_this<TemplateContext> {
 public:
  // The directory tree file functions read; nullopt: no root.
  std::optional<std::string> Root;
  http::Request* Req = nullptr;
  tmpl::List Args;
  http::Header* RespHeader = nullptr;
  std::vector<tmpl::FuncMap> CustomFuncs;
  const HandlerConfig* config = nullptr;
  // Members of a wrapping dot (the listing) that templates reach as if they were ours.
  std::shared_ptr<tmpl::Object> extra;

  std::string TypeName() const override { return "templates.TemplateContext"; }
  std::optional<Result<tmpl::Value>> Member(std::string_view name, std::span<const tmpl::Value> args) override;

  // A template of that name with the delimiters and the function layers installed.
  std::shared_ptr<tmpl::Template> NewTemplate(const std::string& name);
  // Parses buf as a template named name and executes it with this context as the dot;
  // on success buf holds the output.
  Error executeTemplateInBuffer(const std::string& name, std::string& buf);

  // The functions this context installs (the last layer).
  tmpl::FuncMap Functions();

  // The page's template, where import adds definitions.
  std::shared_ptr<tmpl::Template> tpl;
  int include_depth = 0;

 private:
  Result<std::string> ReadRootFile(std::string_view name);
  Result<std::string> RootPath(std::string_view name) const;
  Result<tmpl::Value> HTTPInclude(const std::string& uri);
};

// Front matter and body of a Markdown document.
struct ParsedMarkdownDoc {
  std::optional<tmpl::Map> Meta;
  std::string Body;
};
// Splits a leading YAML ("---"), TOML ("+++") or JSON ("{") front matter off the text.
Result<ParsedMarkdownDoc> extractFrontMatter(std::string_view text);
// Markdown to HTML: tables, strikethrough, autolinks, task lists, footnotes, heading ids,
// raw HTML passed through.
Result<std::string> RenderMarkdown(std::string_view markdown);
// The text without HTML tags.
std::string StripHTML(std::string_view s);
// "size" and "time[:layout]" in human-readable form.
Result<std::string> Humanize(std::string_view kind, std::string_view value);
// The text escaped as one URL path segment.
std::string PathEscape(std::string_view s);
// Decimal size units: "999 B", "1.5 kB", "10 kB".
std::string HumanDecimalSize(uint64_t n);

// The request seen from templates (.Method, .URL.Path, .Header.Get ...).
tmpl::Value RequestValue(http::Request* r);
// A header map seen from templates; writable adds Add, Set and Del.
tmpl::Value HeaderValue(http::Header* h, bool writable);

// The general function library, copied once at start-up.
const tmpl::FuncMap& LibraryFuncs();

}  // namespace templates
