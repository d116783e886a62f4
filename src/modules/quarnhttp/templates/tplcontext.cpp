/*
 * Gives page templates their data and functions: wrapper objects expose the live request, its URL
 * and headers by member name, and TemplateContext resolves names and builds the function map.
 * NewTemplate binds those functions to one context, and executeTemplateInBuffer then parses a
 * source text and replaces it with its output. The include function repeats this on a copy of the
 * context, while HTTPInclude sends a GET through the server and runs the response body as a
 * template in the same context. File access goes through RootPath, which confines names to Root.
 * The wrappers borrow pointers into the request and response, so those must outlive the values
 * handed to a template.
 */
#include "modules/quarnhttp/templates/tplcontext.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/server.h"
#include "platform/slashpath/slashpath.h"
#include "platform/task/blocking.h"
#include "platform/template/library.h"
#include "platform/timeutil/time.h"
#include "quarn/replacer.h"

namespace templates {

using tmpl::Value;

namespace {

using ArgSpan = std::span<const Value>;
using MemberResult = std::optional<Result<Value>>;

// A MemberResult has three outcomes: nullopt for an unknown name, an error for a failed lookup,
// and a value. This builds the last one.
MemberResult Got(Value v) { return Result<Value>(std::move(v)); }

// Nil and invalid values become an empty string here, before ToText sees them, so a missing
// argument value reads as an empty name or text.
std::string Text(const Value& v) {
  if (v.IsNil() || !v.IsValid()) return "";
  return tmpl::ToText(v);
}

// Reads and writes go straight to the header behind h_, which is not owned. The writable flag
// decides both the reported type name and whether Add, Set and Del take effect.
class HeaderObject final : public tmpl::Object {
 public:
  HeaderObject(http::Header* h, bool writable) : h_(h), writable_(writable) {}
  std::string TypeName() const override { return writable_ ? "templates.WrappedHeader" : "http.Header"; }
  MemberResult Member(std::string_view name, ArgSpan a) override {
    if (name == "Get" && a.size() == 1) return Got(Value(std::string(h_->Get(Text(a[0])))));
    if (name == "Values" && a.size() == 1) {
      tmpl::List l;
      for (auto& v : h_->Values(Text(a[0]))) l.emplace_back(v);
      return Got(Value(std::move(l)));
    }
    // The mutators return an empty string, so a call placed in a page changes the header without
    // printing anything.
    if (writable_ && name == "Add" && a.size() == 2) {
      h_->Add(Text(a[0]), Text(a[1]));
      return Got(Value(""));
    }
    if (writable_ && name == "Set" && a.size() == 2) {
      h_->Set(Text(a[0]), Text(a[1]));
      return Got(Value(""));
    }
    if (writable_ && name == "Del" && a.size() == 1) {
      h_->Del(Text(a[0]));
      return Got(Value(""));
    }
    // A known method name that matched no case above ends in an error; other names give nullopt,
    // which says that this object has no such member.
    if (name == "Get" || name == "Values" || name == "Add" || name == "Set" || name == "Del") {
      return Result<Value>(errors::New("wrong number of arguments for " + std::string(name)));
    }
    return std::nullopt;
  }
  // Builds a new map from name to list of values on each call. It is a snapshot: changing the map
  // does not change the header.
  Value Underlying() const override {
    tmpl::Map m;
    for (const std::string& k : h_->Keys()) {
      tmpl::List l;
      for (auto& v : h_->Values(k)) l.emplace_back(v);
      m[k] = Value(std::move(l));
    }
    return Value(std::move(m));
  }
  std::string String() const override { return Underlying().String(); }

 private:
  http::Header* h_;
  bool writable_;
};

// Query parameters of a URL: .Get NAME and the map of lists.
class QueryObject final : public tmpl::Object {
 public:
  // Keeps its own copy of the undecoded query and parses it again on each lookup, so there is no
  // cached state to keep in step.
  explicit QueryObject(std::string raw) : raw_(std::move(raw)) {}
  std::string TypeName() const override { return "url.Values"; }
  // Decodes '+' to a space and %XX to one byte. A '%' without two hex digits after it is kept as
  // it stands, so "a%20b+c" gives "a b c" and "50%" stays "50%".
  static std::string Unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        // Both digits must lie inside the string: for "%41" the test is 2 < 3 and passes, for "%4"
        // it is 2 < 2 and the '%' is copied literally. The casts matter because isxdigit is
        // undefined for negative char values.
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  // Splits on '&' and '=' before decoding, so an escaped separator stays part of its key or value.
  // "a=1&a=2&b" gives a: ["1", "2"] and b: [""].
  tmpl::Map Parse() const {
    tmpl::Map m;
    std::string_view q = raw_;
    while (!q.empty()) {
      std::size_t amp = q.find('&');
      std::string_view part = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      // Skips the empty pieces left by "&&" or a leading '&', which would otherwise add an entry
      // with an empty key.
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      std::string k = Unescape(part.substr(0, eq));
      std::string v = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
      auto it = m.find(k);
      // The first occurrence of a key creates its list; later ones append to it, which keeps the
      // values in query order.
      if (it == m.end()) it = m.emplace(k, Value(tmpl::List{})).first;
      it->second.MutableList().emplace_back(v);
    }
    return m;
  }
  MemberResult Member(std::string_view name, ArgSpan a) override {
    if (name == "Get" && a.size() == 1) {
      tmpl::Map m = Parse();
      auto it = m.find(Text(a[0]));
      // Gives the first value of a repeated key, and an empty string for a missing one; Has tells
      // an absent key from an empty value.
      return Got(it == m.end() || it->second.AsList().empty() ? Value("") : it->second.AsList()[0]);
    }
    if (name == "Has" && a.size() == 1) return Got(Value(Parse().contains(Text(a[0]))));
    if (name == "Encode") return Got(Value(raw_));
    return std::nullopt;
  }
  Value Underlying() const override { return Value(Parse()); }

 private:
  std::string raw_;
};

class URLObject final : public tmpl::Object {
 public:
  // Borrows the URL, so it must outlive this object.
  explicit URLObject(const http::URL* u) : u_(u) {}
  std::string TypeName() const override { return "*url.URL"; }
  std::string String() const override { return u_->String(); }
  MemberResult Member(std::string_view name, ArgSpan) override {
    if (name == "Path") return Got(Value(u_->path));
    if (name == "RawPath") return Got(Value(u_->raw_path));
    if (name == "RawQuery") return Got(Value(u_->raw_query));
    if (name == "Fragment") return Got(Value(u_->fragment));
    if (name == "Scheme") return Got(Value(u_->scheme));
    if (name == "Host") return Got(Value(u_->host));
    if (name == "Hostname") return Got(Value(u_->Hostname()));
    if (name == "Port") return Got(Value(u_->Port()));
    if (name == "EscapedPath") return Got(Value(u_->EscapedPath()));
    if (name == "RequestURI") return Got(Value(u_->RequestURI()));
    if (name == "String") return Got(Value(u_->String()));
    // The query object receives the raw string rather than a pointer to the URL, so it does not
    // depend on the URL's lifetime.
    if (name == "Query") return Got(Value(std::make_shared<QueryObject>(u_->raw_query)));
    return std::nullopt;
  }

 private:
  const http::URL* u_;
};

class RequestObject final : public tmpl::Object {
 public:
  // For the live request owned stays null and r is only borrowed. A request built on the spot is
  // passed as owned too, which keeps r_ valid as long as this object exists.
  explicit RequestObject(http::Request* r, std::shared_ptr<http::Request> owned = nullptr)
      : r_(r), owned_(std::move(owned)) {}
  std::string TypeName() const override { return "*http.Request"; }
  MemberResult Member(std::string_view name, ArgSpan) override {
    if (name == "Method") return Got(Value(r_->method));
    if (name == "URL") return Got(Value(std::make_shared<URLObject>(&r_->url)));
    // Request headers are exposed read-only; the writable variant is used for RespHeader.
    if (name == "Header") return Got(HeaderValue(&r_->header, false));
    if (name == "Host") return Got(Value(r_->host));
    if (name == "RemoteAddr") return Got(Value(r_->remote_addr));
    if (name == "RequestURI") return Got(Value(r_->request_uri));
    if (name == "Proto") return Got(Value(r_->proto));
    if (name == "ProtoMajor") return Got(Value(r_->proto_major));
    if (name == "ProtoMinor") return Got(Value(r_->proto_minor));
    if (name == "ContentLength") return Got(Value(static_cast<int64_t>(r_->content_length)));
    // Tells only whether the connection state is present: true for a TLS request, nil otherwise,
    // so it works as a condition but has no details to read.
    if (name == "TLS") return Got(r_->tls ? Value(true) : Value());
    if (name == "Trailer") return Got(HeaderValue(&r_->trailer, false));
    return std::nullopt;
  }

 private:
  http::Request* r_;
  std::shared_ptr<http::Request> owned_;
};

// File information of fileStat.
class FileInfoObject final : public tmpl::Object {
 public:
  // Holds a copy of the stat result taken at call time, so later changes to the file do not show.
  // The name comes separately because struct stat has none.
  FileInfoObject(std::string name, const struct stat& st) : name_(std::move(name)), st_(st) {}
  std::string TypeName() const override { return "fs.FileInfo"; }
  MemberResult Member(std::string_view name, ArgSpan) override {
    if (name == "Name") return Got(Value(name_));
    if (name == "Size") return Got(Value(static_cast<int64_t>(st_.st_size)));
    // Keeps the permission, set-id and sticky bits and drops the file type. A regular file with
    // mode 0100644 gives 0644, which is the integer 420.
    if (name == "Mode") return Got(Value(static_cast<int64_t>(st_.st_mode & 07777)));
    if (name == "ModTime") {
      return Got(tmpl::TimeValue(timeutil::Time::Unix(st_.st_mtim.tv_sec, st_.st_mtim.tv_nsec)));
    }
    if (name == "IsDir") return Got(Value(S_ISDIR(st_.st_mode)));
    return std::nullopt;
  }

 private:
  std::string name_;
  struct stat st_;
};

// The response writer of a virtual sub-request.
class VirtualResponseWriter final : public http::ResponseWriter {
 public:
  // Collects the body in the caller's string, which must outlive the writer.
  explicit VirtualResponseWriter(std::string& body) : body_(body) {}
  http::Header& Header() override { return header_; }
  Result<size_t> Write(std::string_view data) override {
    // The size is tested before appending, so a refused chunk leaves the body unchanged and the
    // body never grows past MaxReadFileSize.
    if (body_.size() + data.size() > static_cast<std::size_t>(MaxReadFileSize)) {
      return errors::New("virtual response too large");
    }
    body_.append(data);
    return data.size();
  }
  void WriteHeader(int status) override {
    // The first status wins. Zero means that none was set, since Write does not set one, and
    // HTTPInclude lets zero pass as success.
    if (status_ == 0) status_ = status;
  }
  int status() const { return status_; }

 private:
  int status_ = 0;
  http::Header header_;
  std::string& body_;
};

const char* const kIncludeHeader = "Quarn-Templates-Include";

}  // namespace

Value RequestValue(http::Request* r) { return Value(std::make_shared<RequestObject>(r)); }
Value HeaderValue(http::Header* h, bool writable) { return Value(std::make_shared<HeaderObject>(h, writable)); }

// The general functions are built once, on first use, and the same map is then handed to each new
// template.
const tmpl::FuncMap& LibraryFuncs() {
  static const tmpl::FuncMap m = tmpl::GeneralFunctions();
  return m;
}

// Built-in names are tried first and extra last, so extra cannot replace a name handled here.
// Absent pointers such as Req or Root give nil rather than an error.
std::optional<Result<Value>> TemplateContext::Member(std::string_view name, std::span<const Value> args) {
  if (name == "Req") return Got(Req ? RequestValue(Req) : Value());
  if (name == "Args") return Got(Value(Args));
  if (name == "RespHeader") return Got(RespHeader ? HeaderValue(RespHeader, true) : Value());
  if (name == "Root") return Got(Root ? Value(*Root) : Value());
  // Rebuilds the request from the values saved in its state. The host comes from the current
  // request, and headers are not filled in. Without a request or a state the result is an empty
  // request, not nil.
  if (name == "OriginalReq") {
    auto orig = std::make_shared<http::Request>();
    if (Req) {
      if (quarnhttp::RequestState* st = quarnhttp::StateOf(*Req)) {
        orig->method = st->original.method;
        orig->remote_addr = st->original.remote_addr;
        orig->request_uri = st->original.request_uri;
        orig->url = st->original.url;
        orig->host = Req->host;
      }
    }
    http::Request* raw = orig.get();
    return Got(Value(std::make_shared<RequestObject>(raw, orig)));
  }
  if (name == "Cookie") {
    if (args.size() != 1) return Result<Value>(errors::New("Cookie takes one name"));
    std::string want = Text(args[0]);
    if (Req) return Got(Value(std::string(http::CookieValue(Req->header, want))));
    return Got(Value(""));
  }
  // Strips a port leniently: "h:80" gives "h" and "[a::b]:80" gives "a::b". Text that does not
  // fit, such as "a::b" with several colons or "[a::b]" without a port, comes back unchanged.
  // RemoteIP and ClientIP share it.
  auto host_of = [](std::string_view addr) -> std::string {
    if (!addr.empty() && addr.front() == '[') {
      std::size_t close = addr.find(']');
      if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
        return std::string(addr.substr(1, close - 1));
      }
      return std::string(addr);
    }
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
    return std::string(addr.substr(0, colon));
  };
  if (name == "RemoteIP") return Got(Value(Req ? host_of(Req->remote_addr) : ""));
  if (name == "ClientIP") {
    std::string ip;
    if (Req) {
      if (const quarn::AnyValue* v = quarnhttp::GetVar(*Req, "client_ip")) ip = quarn::ToString(*v);
    }
    return Got(Value(host_of(ip)));
  }
  // Stricter than host_of: once a colon is present, the text must have the form host:port or it is
  // an error. "h:80" gives "h", "a:b:80" fails with too many colons and "[a::b]" fails with a
  // missing port.
  if (name == "Host") {
    std::string_view h = Req ? std::string_view(Req->host) : std::string_view();
    // A host without a colon has no port to remove. This also catches the empty string, for which
    // the front() call below would be undefined.
    if (h.find(':') == std::string_view::npos) return Got(Value(std::string(h)));
    if (h.front() == '[') {
      std::size_t close = h.find(']');
      if (close == std::string_view::npos) return Result<Value>(errors::New("address " + std::string(h) + ": missing ']' in address"));
      if (close + 1 == h.size()) return Result<Value>(errors::New("address " + std::string(h) + ": missing port in address"));
      return Got(Value(std::string(h.substr(1, close - 1))));
    }
    std::size_t colon = h.rfind(':');
    if (h.find(':') != colon) return Result<Value>(errors::New("address " + std::string(h) + ": too many colons in address"));
    return Got(Value(std::string(h.substr(0, colon))));
  }
  if (extra) return extra->Member(name, args);
  return std::nullopt;
}

// Makes a new template for each execution, with function closures that point at this context, and
// records it in tpl.
std::shared_ptr<tmpl::Template> TemplateContext::NewTemplate(const std::string& name) {
  auto t = std::make_shared<tmpl::Template>(name);
  (void)t->Option("missingkey=zero");
  // Custom delimiters apply only as a pair; with any other count the template keeps its defaults.
  if (config && config->delimiters.size() == 2) t->Delims(config->delimiters[0], config->delimiters[1]);
  t->SharedFuncs(LibraryFuncs());
  for (const tmpl::FuncMap& m : CustomFuncs) t->Funcs(m);
  t->Funcs(Functions());
  // The import function parses into tpl, so it has to name the template that is about to run.
  tpl = t;
  return t;
}

// The buffer is both input and output: it holds the source on entry and the rendered text on
// success. The context must be owned by a shared_ptr, because shared_from_this throws otherwise.
// The local t keeps the template alive while it runs, even if a nested HTTPInclude replaces tpl.
Error TemplateContext::executeTemplateInBuffer(const std::string& name, std::string& buf) {
  std::shared_ptr<tmpl::Template> t = NewTemplate(name);
  if (Error e = t->Parse(buf)) return e;
  buf.clear();
  return t->Execute(buf, Value(shared_from_this()));
}

Result<std::string> TemplateContext::RootPath(std::string_view name) const {
  if (!Root) return errors::New("root file system not specified");
  // Cleaned as an absolute path, so "." and ".." stay below the root.
  std::string cleaned = slashpath::Clean("/" + std::string(name));
  // The path is later passed on as a C string, which ends at the first NUL, so the system would
  // open a shorter path than the one checked here.
  if (cleaned.find('\0') != std::string::npos) return errors::New("open " + std::string(name) + ": invalid argument");
  return quarnhttp::SanitizedPathJoin(*Root, cleaned);
}

// Reads a whole file below Root into memory. Error messages carry the name as the template gave
// it, not the joined path on disk.
Result<std::string> TemplateContext::ReadRootFile(std::string_view name) {
  Result<std::string> path = RootPath(name);
  if (!path.ok()) return path.error();
  task::BeforeBlocking();
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::New("open " + std::string(name) + ": " + std::strerror(errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has failed without an end of file, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return errors::New("read " + std::string(name) + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // Counts the bytes actually read, so the limit holds even if the file grows meanwhile. A file
    // of exactly MaxReadFileSize bytes is still accepted.
    if (out.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(MaxReadFileSize)) {
      ::close(fd);
      return errors::New("read " + std::string(name) + ": file too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<Value> TemplateContext::HTTPInclude(const std::string& uri) {
  if (!Req) return errors::New("no request");
  // The nesting depth travels in a request header, because each virtual request is a separate
  // request with its own context. No header means depth 1; a received 1 or 2 becomes 2 or 3, and a
  // received 3 ends the chain with an error.
  int depth = 1;
  if (Req->header.Has(kIncludeHeader)) {
    std::string_view v = Req->header.Get(kIncludeHeader);
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The second test rejects trailing characters: from_chars alone would read "2x" as 2 and
    // report success.
    if (ec != std::errc() || p != v.data() + v.size()) {
      return errors::New(std::string("parsing ") + kIncludeHeader + ": strconv.Atoi: parsing " + text::Quote(v) +
                         ": invalid syntax");
    }
    if (n >= 3) return errors::New("virtual request cycle");
    depth = n + 1;
  }
  quarnhttp::Server* srv = quarnhttp::ServerOf(*Req);
  if (srv == nullptr) return errors::New("no server to serve the virtual request");
  http::Request sub;
  sub.method = "GET";
  sub.request_uri = uri;
  // The target: path and query, as a request line would carry them.
  std::string_view target = uri;
  // The fragment is cut first so that a '?' inside it is not taken for a query. "/a?x=1#f" leaves
  // the path "/a" and the query "x=1".
  std::size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  std::size_t q = target.find('?');
  if (Error e = sub.url.SetPath(target.substr(0, q))) return e;
  if (q != std::string_view::npos) sub.url.raw_query = std::string(target.substr(q + 1));
  sub.host = Req->host;
  // The client's own address: a page must not reach routes kept for loopback callers.
  sub.remote_addr = Req->remote_addr;
  sub.local_addr = Req->local_addr;
  sub.header = Req->header;
  // The body is parsed as template text below, so it is requested without compression. This and
  // the depth must be set after the header assignment, which would otherwise overwrite them.
  sub.header.Set("Accept-Encoding", "identity");
  sub.header.Set(kIncludeHeader, std::to_string(depth));
  sub.trailer = Req->trailer;
  sub.body = http::NoBody::Instance();
  // The virtual request gets a background context of its own instead of the context of Req.
  sub.ctx = context::Background();
  std::string body;
  VirtualResponseWriter w(body);
  srv->ServeHTTP(w, sub);
  // An error status from the inner request fails the calling template instead of placing an error
  // page in its output. The inner response headers stay in the writer and are not passed on.
  if (w.status() >= 400) return errors::New("http " + std::to_string(w.status()));
  // Turns the response body into its rendered form in place, using uri as the template name.
  if (Error e = executeTemplateInBuffer(uri, body)) return e;
  return Value(std::move(body));
}

// Builds a map for this context alone. An included file gets its own map through NewTemplate on
// the copy, so its functions see the copy's arguments and depth.
tmpl::FuncMap TemplateContext::Functions() {
  using tmpl::Fn;
  using tmpl::VarFn;
  // The functions run only while this context executes the template that holds them,
  // so they can reach the context by its address.
  TemplateContext* self = this;
  tmpl::FuncMap m;
  m["include"] = VarFn(1, [self](ArgSpan a) -> Result<Value> {
    if (!self->Root) return errors::New("root file system not specified");
    // Stops a file that includes itself, directly or through others, before the recursion exhausts
    // the stack.
    if (self->include_depth + 1 > MaxIncludeDepth) {
      return errors::New("include nesting exceeds " + std::to_string(MaxIncludeDepth) + " levels");
    }
    std::string name = Text(a[0]);
    Result<std::string> body = self->ReadRootFile(name);
    if (!body.ok()) return body.error();
    // The copy lets Args and include_depth change without affecting the including page, while
    // pointers such as Req and RespHeader still lead to the same objects. It is made as a
    // shared_ptr because executing it calls shared_from_this.
    auto copy = std::make_shared<TemplateContext>(*self);
    // The file name is left out: include "f" 1 2 gives the included file the arguments [1, 2].
    copy->Args = tmpl::List(a.begin() + 1, a.end());
    copy->include_depth = self->include_depth + 1;
    if (Error e = copy->executeTemplateInBuffer(name, *body)) return e;
    return Value(*std::move(body));
  });
  // Returns the file's text as it is, without running it as a template; include is the function
  // that does.
  m["readFile"] = Fn(1, [self](ArgSpan a) -> Result<Value> {
    Result<std::string> body = self->ReadRootFile(Text(a[0]));
    if (!body.ok()) return body.error();
    return Value(*std::move(body));
  });
  m["import"] = Fn(1, [self](ArgSpan a) -> Result<Value> {
    Result<std::string> body = self->ReadRootFile(Text(a[0]));
    if (!body.ok()) return body.error();
    if (!self->tpl) return Value("");
    // The file is parsed into the template in tpl rather than executed, and the call itself yields
    // an empty string, so it prints nothing.
    if (Error e = self->tpl->Parse(*body)) return e;
    return Value("");
  });
  m["httpInclude"] = Fn(1, [self](ArgSpan a) { return self->HTTPInclude(Text(a[0])); });
  m["stripHTML"] = Fn(1, [](ArgSpan a) -> Result<Value> { return Value(StripHTML(Text(a[0]))); });
  m["markdown"] = Fn(1, [](ArgSpan a) -> Result<Value> {
    Result<std::string> html = RenderMarkdown(Text(a[0]));
    if (!html.ok()) return html.error();
    return Value(*std::move(html));
  });
  m["splitFrontMatter"] = Fn(1, [](ArgSpan a) -> Result<Value> {
    Result<ParsedMarkdownDoc> doc = extractFrontMatter(Text(a[0]));
    if (!doc.ok()) return doc.error();
    tmpl::Map out;
    // An empty map rather than nil, so that .Meta.key reads as empty without a front matter.
    out["Meta"] = Value(doc->Meta ? *doc->Meta : tmpl::Map{});
    out["Body"] = Value(doc->Body);
    return Value(std::move(out));
  });
  // Lists one level of names, without sorting and with hidden entries kept; only "." and ".." are
  // left out.
  m["listFiles"] = Fn(1, [self](ArgSpan a) -> Result<Value> {
    std::string name = Text(a[0]);
    Result<std::string> path = self->RootPath(slashpath::Clean(name));
    if (!path.ok()) return path.error();
    task::BeforeBlocking();
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return errors::New("stat " + name + ": " + std::strerror(errno));
    // Checking the type first gives a message in terms of the template's name, before opendir
    // would fail on a plain file.
    if (!S_ISDIR(st.st_mode)) return errors::New(name + " is not a directory");
    DIR* d = ::opendir(path->c_str());
    if (!d) return errors::New("open " + name + ": " + std::strerror(errno));
    tmpl::List names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(std::string(n));
    }
    ::closedir(d);
    return Value(std::move(names));
  });
  m["fileStat"] = Fn(1, [self](ArgSpan a) -> Result<Value> {
    std::string name = Text(a[0]);
    Result<std::string> path = self->RootPath(slashpath::Clean(name));
    if (!path.ok()) return path.error();
    task::BeforeBlocking();
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return errors::New("stat " + name + ": " + std::strerror(errno));
    // Takes the last element of the cleaned name: "a/b/" becomes "/a/b" and gives "b". The root
    // itself has no last element and is reported as ".".
    std::string base = slashpath::Clean("/" + name);
    base = base == "/" ? "." : base.substr(base.rfind('/') + 1);
    return Value(std::make_shared<FileInfoObject>(base, st));
  });
  m["env"] = Fn(1, [](ArgSpan a) -> Result<Value> {
    const char* v = std::getenv(Text(a[0]).c_str());
    // An unset variable and an empty one both read as an empty string; getenv returns null for the
    // first, which must not reach Value.
    return Value(v ? v : "");
  });
  // An unknown placeholder, or a context without a request, gives an empty string. One lambda
  // serves both registered names, so they cannot drift apart.
  auto placeholder = [self](ArgSpan a) -> Result<Value> {
    if (!self->Req) return Value("");
    std::shared_ptr<quarn::Replacer> repl = quarnhttp::GetReplacer(*self->Req).WithoutFile();
    std::optional<quarn::AnyValue> v = repl->Get(Text(a[0]));
    if (!v) return Value("");
    // A value can hold an error instead of text. A body over its limit is turned into a 413 error
    // that ends the template, rather than being printed as page content.
    if (const Error* e = v->As<Error>(); e && *e && errors::As<quarnhttp::RequestBodyLimitError>(*e)) {
      return quarnhttp::HTTPError(413, *e);
    }
    return Value(quarn::ToString(*v));
  };
  m["placeholder"] = Fn(1, placeholder);
  m["ph"] = Fn(1, placeholder);
  // Tests whether the path can be opened for reading, so an unreadable file counts as absent and a
  // readable directory as present. A name that RootPath rejects is an error, not false.
  m["fileExists"] = Fn(1, [self](ArgSpan a) -> Result<Value> {
    Result<std::string> path = self->RootPath(Text(a[0]));
    if (!path.ok()) return path.error();
    task::BeforeBlocking();
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Value(false);
    ::close(fd);
    return Value(true);
  });
  m["httpError"] = Fn(1, [self](ArgSpan a) -> Result<Value> {
    if (a[0].kind() != tmpl::Kind::Int) return errors::New("httpError: status code must be an integer");
    // These headers describe the page that was being rendered, and would be wrong for the error
    // response that takes its place.
    if (self->RespHeader) {
      for (const char* h : {"Content-Length", "Content-Type", "Etag", "Last-Modified", "Accept-Ranges",
                            "Content-Encoding", "Content-Range"}) {
        self->RespHeader->Del(h);
      }
    }
    // The status is returned as an error, which makes the function call fail instead of yielding a
    // value to print.
    return quarnhttp::HTTPError(static_cast<int>(a[0].AsInt()));
  });
  m["humanize"] = Fn(2, [](ArgSpan a) -> Result<Value> {
    Result<std::string> s = Humanize(Text(a[0]), Text(a[1]));
    if (!s.ok()) return s.error();
    return Value(*std::move(s));
  });
  // Calls a custom function by name if one is registered, so that a page can still render where it
  // is absent. The maps are searched in order and the first match wins.
  m["maybe"] = VarFn(1, [self](ArgSpan a) -> Result<Value> {
    std::string name = Text(a[0]);
    for (const tmpl::FuncMap& fm : self->CustomFuncs) {
      auto it = fm.find(name);
      if (it == fm.end()) continue;
      const tmpl::Function& f = it->second;
      auto rest = a.subspan(1);
      int n = static_cast<int>(rest.size());
      // The function is called directly here, so its argument limits have to be checked by hand.
      // The name is not counted, and a negative max_args means no upper limit.
      if (n < f.min_args || (f.max_args >= 0 && n > f.max_args)) {
        return errors::New("maybe " + name + ": wrong number of arguments: " + std::to_string(n));
      }
      return f.fn(rest);
    }
    // Without a config there is no logger, so the missing function is then skipped silently; the
    // result is an empty string either way.
    if (self->config) {
      self->config->logger.Named("maybe").Warn("template function could not be found; ignoring invocation",
                                               logger::String("name", name));
    }
    return Value("");
  });
  m["pathEscape"] = Fn(1, [](ArgSpan a) -> Result<Value> { return Value(PathEscape(Text(a[0]))); });
  return m;
}

}  // namespace templates
