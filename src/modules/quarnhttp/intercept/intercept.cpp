/*
 * Wraps the writer given to the next handler in a recorder whose callback sees the status and
 * header, picks the first response handler that fits, and so decides between holding the body and
 * streaming it. A held response is then replaced by that handler's routes or sent on under another
 * status. A Quarnfile is read in two passes, UnmarshalQuarnfile and then
 * FinalizeUnmarshalQuarnfile, which share the named matchers and the saved segments. Provision has
 * to run before serving, and an entry's position in HandleResponse is also its position in
 * compiled_.
 */
#include "modules/quarnhttp/intercept/intercept.h"

#include <algorithm>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/subroute.h"
#include "modules/quarnhttp/weak_string.h"
#include "platform/errors/errorf.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace intercept {

namespace {

// Held bodies, reused across requests. Each thread keeps a few; a buffer that grew
// large is dropped rather than kept.
constexpr size_t kPoolPerThread = 16;
// 1 << 20 is 1,048,576 bytes: a buffer of exactly that capacity is kept, one byte more and it is
// freed.
constexpr size_t kMaxPooledCapacity = 1 << 20;

// Lends a string to one request and gives it back on destruction, early error returns included. A
// thread can need several at once: an intercept nested inside another borrows its own buffer while
// the outer one is still in use.
struct PooledBuffer {
  PooledBuffer() {
    auto& pool = Pool();
    if (!pool.empty()) {
      buf = std::move(pool.back());
      pool.pop_back();
    } else {
      buf = std::make_unique<std::string>();
    }
    // Drops what the previous request left behind; the capacity is what pooling saves.
    buf->clear();
  }
  ~PooledBuffer() {
    auto& pool = Pool();
    if (pool.size() < kPoolPerThread && buf->capacity() <= kMaxPooledCapacity) pool.push_back(std::move(buf));
  }
  // With neither copies nor moves, buf stays non-null up to the destructor, which dereferences it.
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  // One pool per thread, so taking and returning buffers needs no lock.
  static std::vector<std::unique_ptr<std::string>>& Pool() {
    thread_local std::vector<std::unique_ptr<std::string>> pool;
    return pool;
  }

  std::unique_ptr<std::string> buf;
};

// Ends the routes of a response handler: they never continue into what follows the
// intercept handler.
quarnhttp::Handler& Terminal() {
  static quarnhttp::HandlerFunc h([](http::ResponseWriter&, http::Request&) -> Error { return {}; });
  return h;
}

// Formats the arguments "@a" and "@b" as "[@a @b]", and an empty list as "[]".
std::string Join(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

}  // namespace

quarn::ModuleInfo Intercept::QuarnModule() const {
  return {"http.handlers.intercept", [] { return std::make_shared<Intercept>(); }};
}

Error Intercept::Provision(quarn::Context ctx) {
  // Provisioning again would otherwise append to the old list and break the match of indexes.
  compiled_.clear();
  for (size_t i = 0; i < HandleResponse.size(); i++) {
    quarnhttp::ResponseHandler& rh = HandleResponse[i];
    if (rh.Routes.empty()) {
      // The null entry keeps compiled_ aligned with HandleResponse; without it, ServeHTTP would
      // pick the routes of another response handler.
      compiled_.push_back(nullptr);
      continue;
    }
    if (Error err = rh.Provision(ctx)) return Errorf("provisioning response handler %d: %w", i, err);
    compiled_.push_back(std::make_shared<quarnhttp::CompiledRoutes>(rh.Routes));
  }
  logger_ = ctx.Logger(*this);
  return {};
}

Error Intercept::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  // Declared before rec, which is given a raw pointer to the string, so that the buffer outlives
  // the recorder.
  PooledBuffer pooled;
  quarn::Replacer& repl = quarnhttp::GetReplacer(r);

  const quarnhttp::ResponseHandler* chosen = nullptr;
  size_t chosen_index = 0;
  int status_code = 0;
  // Returns true to hold the response. Entries are tried in order and the first match wins; one
  // without Match fits any response. StatusCode may contain placeholders: "503" gives 503, while
  // text that is no number after replacement gives 500. When nothing matches, chosen stays null
  // and the response streams.
  auto decide = [&](int status, http::Header& header) -> bool {
    for (size_t i = 0; i < HandleResponse.size(); i++) {
      const quarnhttp::ResponseHandler& rh = HandleResponse[i];
      if (rh.Match && !rh.Match->Match(status, header)) continue;
      chosen = &rh;
      chosen_index = i;
      if (!rh.StatusCode.empty()) {
        int64_t code = 0;
        std::string text = repl.ReplaceAll(rh.StatusCode.String(), "");
        status_code = quarnhttp::ParseDecimalInt(text, code) ? static_cast<int>(code) : 500;
        return true;
      }
      return status_code == 0;
    }
    return false;
  };
  quarnhttp::ResponseRecorder rec(w, pooled.buf.get(), decide);
  // On an error the held part is dropped without reaching w, which leaves the caller free to
  // answer with the error.
  if (Error err = next.ServeHTTP(rec, r)) return err;
  if (!rec.Buffered()) return {};

  // The placeholders are set before the routes run, because the routes may read them. Repeated
  // fields are joined with commas: X-A added as 1 and then 2 reads "1,2".
  const http::Header& hdr = w.Header();
  for (const std::string& key : hdr.Keys()) {
    std::vector<std::string> values = hdr.Values(key);
    std::string joined;
    for (size_t i = 0; i < values.size(); i++) {
      if (i) joined += ',';
      joined += values[i];
    }
    repl.Set("http.intercept.header." + key, std::move(joined));
  }
  // The status the inner handler wrote, such as 404, not the one that replaces it.
  repl.Set("http.intercept.status_code", rec.Status());
  logger_.Debug("handling response", logger::Int("handler", chosen_index));

  const std::string& held = *pooled.buf;
  if (chosen != nullptr && !chosen->Routes.empty()) {
    const auto& routes = compiled_.size() > chosen_index ? compiled_[chosen_index] : nullptr;
    // Without a buffer or callback this recorder holds nothing back; it is here to tell whether
    // the routes wrote a status or a body.
    quarnhttp::ResponseRecorder direct(w, nullptr, nullptr);
    if (routes) {
      if (Error err = routes->ServeHTTP(direct, r, Terminal())) return err;
    }
    // What the routes leave out is filled in from the held response. If they write nothing, a held
    // 404 "orig" goes out as it was; if they write only 418, the held body follows under 418. The
    // entry's StatusCode plays no part on this path.
    if (direct.Status() == 0 && rec.Status() != 0) w.WriteHeader(rec.Status());
    if (direct.Size() == 0 && !held.empty()) {
      Result<size_t> n = w.Write(held);
      return n.ok() ? Error{} : n.error();
    }
    return {};
  }
  // Zero means no replacement, as with an empty StatusCode, so the held status is sent; if that is
  // zero too, no status is written.
  if (status_code != 0) {
    w.WriteHeader(status_code);
  } else if (rec.Status() != 0) {
    w.WriteHeader(rec.Status());
  }
  if (!held.empty()) {
    Result<size_t> n = w.Write(held);
    if (!n.ok()) return n.error();
  }
  return {};
}

Error Intercept::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive name
  response_matchers_.clear();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string what = d.Val();
    if (what.starts_with('@')) {
      quarnfile::Dispenser seg = d.NewFromNextSegment();
      if (Error err = quarnhttp::ParseNamedResponseMatcher(seg, response_matchers_)) return err;
      continue;
    }
    if (what == "replace_status") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1 && args.size() != 2) {
        return d.Errf("must have one or two arguments: an optional response matcher, and a status code");
      }
      quarnhttp::ResponseHandler rh;
      if (args.size() == 2) {
        if (!args[0].starts_with('@')) return d.Errf("must use a named response matcher, starting with '@'");
        // Resolved at once, so a matcher must be defined above the replace_status that names it.
        // The keys include the '@', which only the message strips.
        auto it = response_matchers_.find(args[0]);
        if (it == response_matchers_.end()) {
          return d.Errf("no named response matcher defined with name '%s'", args[0].substr(1));
        }
        rh.Match = it->second;
        rh.StatusCode = args[1];
      } else {
        rh.StatusCode = args[0];
      }
      if (int n = d.Nesting(); d.NextBlock(n)) {
        return d.Errf("cannot define routes for 'replace_status', use 'handle_response' instead.");
      }
      HandleResponse.push_back(std::move(rh));
      continue;
    }
    if (what == "handle_response") {
      // Saved for the second pass, because building the routes needs the Helper. This also lets
      // handle_response name a matcher defined further down in the block.
      handle_response_segments_.push_back(d.NewFromNextSegment());
      continue;
    }
    return d.Errf("unrecognized subdirective %s", what);
  }
  return {};
}

Error Intercept::FinalizeUnmarshalQuarnfile(const httpquarnfile::Helper& h) {
  for (quarnfile::Dispenser& d : handle_response_segments_) {
    d.Next();  // "handle_response"
    std::vector<std::string> args = d.RemainingArgs();
    if (args.size() > 1) {
      return d.Errf("too many arguments for 'handle_response': only a single response matcher name is allowed, but "
                    "got: %s",
                    Join(args));
    }
    quarnhttp::ResponseHandler rh;
    if (args.size() == 1) {
      if (!args[0].starts_with('@')) return d.Errf("must use a named response matcher, starting with '@'");
      auto it = response_matchers_.find(args[0]);
      if (it == response_matchers_.end()) {
        return d.Errf("no named response matcher defined with name '%s'", args[0].substr(1));
      }
      rh.Match = it->second;
    }
    // The segment from the last token of the line on: that token stands where a
    // directive name would, so that the block parses as a directive's segment.
    quarnfile::Dispenser block = d.NewFromNextSegment();
    Result<httpquarnfile::HandlerPtr> handler = httpquarnfile::ParseSegmentAsSubroute(h.WithDispenser(&block));
    if (!handler.ok()) return handler.error();
    auto subroute = std::dynamic_pointer_cast<quarnhttp::Subroute>(*handler);
    if (!subroute) return h->Errf("segment was not parsed as a subroute");
    rh.Routes = subroute->Routes;
    HandleResponse.push_back(std::move(rh));
  }
  // An entry without a matcher fits everything and would hide those after it. With
  // handle_response, replace_status @err and handle_response @nf in the file, the list is first
  // @err, none, @nf, as replace_status entries were added in the first pass; it becomes @err, @nf,
  // none. Stability keeps the order within each group.
  std::stable_partition(HandleResponse.begin(), HandleResponse.end(),
                        [](const quarnhttp::ResponseHandler& rh) { return rh.Match.has_value(); });
  response_matchers_.clear();
  handle_response_segments_.clear();
  return {};
}

void RegisterModules() {
  quarn::RegisterModule<Intercept>();
  httpquarnfile::RegisterHandlerDirective("intercept",
                                          [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
                                            auto ic = std::make_shared<Intercept>();
                                            if (Error err = ic->UnmarshalQuarnfile(h.Disp())) return err;
                                            if (Error err = ic->FinalizeUnmarshalQuarnfile(h)) return err;
                                            return httpquarnfile::HandlerPtr(ic);
                                          });
}

}  // namespace intercept
