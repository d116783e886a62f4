/*
 * Runs the rest of a route under its own idle timeouts, either by overriding the reader and writer
 * that the request state points to or by building a pair for this request alone. ServeHTTP passes
 * the result on through r.body and the writer handed to next, then undoes its changes to the state
 * and the server's pair in one closure, run on return and on exception alike. The two state
 * pointers are what nested instances share: an inner one overrides what an outer one made. Parsing
 * a directive block only fills the fields that ServeHTTP reads later.
 */
#include "modules/quarnhttp/timeouts/timeouts.h"

#include <memory>
#include <optional>

#include "modules/quarnhttp/idle_timeout.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "quarnconfig/httpquarnfile/serveroptions.h"
#include "platform/timeutil/duration.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/httpquarnfile/numbers.h"

namespace timeouts {

namespace {

// Only a length of exactly 0 rules a body out, so an unknown length of -1 still counts as one. A
// null body and the NoBody placeholder do not count, whatever the length says.
bool HasBody(const http::Request& r) {
  return r.content_length != 0 && r.body != nullptr && dynamic_cast<http::NoBody*>(r.body.get()) == nullptr;
}

}  // namespace

quarn::ModuleInfo Timeouts::QuarnModule() const {
  return {"http.handlers.timeouts", [] { return std::make_shared<Timeouts>(); }};
}

Error Timeouts::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  return {};
}

Error Timeouts::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  // With neither timeout set, minimum rates and MaxWriteChunk have no effect, even if configured.
  if (ReadTimeout <= 0 && WriteTimeout <= 0) return next.ServeHTTP(w, r);

  // Without request state both pointers stay null, so the branches below make their own reader and
  // writer.
  quarnhttp::RequestState* st = quarnhttp::StateOf(r);
  quarnhttp::IdleTimeoutReader* server_reader = st ? st->idle_reader : nullptr;
  quarnhttp::IdleTimeoutWriter* server_writer = st ? st->idle_writer : nullptr;
  const net::Deadline now = net::Clock::now();

  // These live at function scope because wp, the state and the finish closure refer to them until
  // the route has returned. new_writer comes after read_deadline_writer, which it may wrap, and so
  // is destroyed first.
  quarnhttp::RestoreFunc restore_reader, restore_writer;
  std::shared_ptr<quarnhttp::IdleTimeoutReader> new_reader;
  std::optional<quarnhttp::ReadDeadlineWriter> read_deadline_writer;
  std::optional<quarnhttp::IdleTimeoutWriter> new_writer;
  std::shared_ptr<http::Body> old_body;
  http::ResponseWriter* wp = &w;

  if (ReadTimeout > 0 && HasBody(r)) {
    if (server_reader != nullptr) {
      restore_reader = server_reader->Override(timeutil::Duration(ReadTimeout), ReadMinRate);
    } else {
      old_body = r.body;
      new_reader = std::make_shared<quarnhttp::IdleTimeoutReader>(
          r.body, w, quarnhttp::IdleDeadline{now, timeutil::Duration(ReadTimeout), ReadMinRate, {}}, &logger_,
          r.proto_major == 1 && r.content_length != 0, r.proto_major == 2);
      r.body = new_reader;
      // A handler's read deadline goes to the reader, which keeps it in its arithmetic.
      read_deadline_writer.emplace(*wp, *new_reader);
      wp = &*read_deadline_writer;
    }
  }
  if (WriteTimeout > 0) {
    // An override changes the existing writer in place, so wp needs no new layer here.
    if (server_writer != nullptr) {
      restore_writer = server_writer->Override(timeutil::Duration(WriteTimeout), WriteMinRate, MaxWriteChunk);
    } else {
      // Wraps *wp rather than w, so that a read-deadline layer added above stays in the chain,
      // while w itself is passed as the second argument.
      new_writer.emplace(*wp, w, quarnhttp::IdleDeadline{now, timeutil::Duration(WriteTimeout), WriteMinRate, {}},
                         MaxWriteChunk, &logger_, r.proto_major == 2);
      wp = &*new_writer;
    }
  }
  // Later handlers (another timeouts handler among them) find the pair in use.
  if (st != nullptr) {
    // Only a newly made reader or writer is published; an overridden one is already what the state
    // points to.
    if (new_reader) st->idle_reader = new_reader.get();
    if (new_writer) st->idle_writer = &*new_writer;
  }

  // Undoes the setup in reverse, writer before reader, and puts back the pointers found on entry.
  // new_writer is a local, so a state pointer left on it would dangle once this call ends.
  auto finish = [&] {
    if (new_writer) new_writer->HandlerDone();
    if (restore_writer) restore_writer();
    if (new_reader) new_reader->HandlerDone();
    if (restore_reader) restore_reader();
    if (st != nullptr) {
      st->idle_reader = server_reader;
      st->idle_writer = server_writer;
    }
  };
  Error err;
  // finish is a plain closure, not a destructor, so an exception has to be caught to run it and is
  // then passed on unchanged.
  try {
    err = next.ServeHTTP(*wp, r);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return err;
}

// Sets the fields from one directive block. When a subdirective is repeated the last one wins, and
// its rate is reset too: "read_timeout 30s 1000" followed by "read_timeout 10s" leaves 10 seconds
// with a rate of 0.
Error Timeouts::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive's name
  if (d.NextArg()) return d.Errf("unexpected argument '%s'; timeouts takes only a matcher and a block", d.Val());
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "read_timeout" || sub == "write_timeout") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty() || args.size() > 2) return d.ArgErr();
      Result<timeutil::Duration> dur = timeutil::ParseDuration(args[0]);
      if (!dur.ok()) return d.Errf("parsing %s: %v", sub, dur.error());
      int64_t rate = 0;
      if (args.size() == 2) {
        Result<int64_t> n = httpquarnfile::atoi(args[1]);
        if (!n.ok()) return d.Errf("parsing %s min_rate: %v", sub, n.error());
        rate = *n;
      }
      if (sub == "read_timeout") {
        ReadTimeout = dur->ns;
        ReadMinRate = rate;
      } else {
        WriteTimeout = dur->ns;
        WriteMinRate = rate;
      }
    } else if (sub == "max_write_chunk") {
      if (!d.NextArg()) return d.ArgErr();
      // The size is copied before the next NextArg, which moves d to another token if there is
      // one.
      std::string size = d.Val();
      if (d.NextArg()) return d.ArgErr();
      Result<int64_t> n = httpquarnfile::parseByteSize(size);
      if (!n.ok()) return d.Errf("parsing max_write_chunk: %v", n.error());
      MaxWriteChunk = *n;
    } else {
      return d.Errf("unrecognized timeouts subdirective '%s'", sub);
    }
  }
  return {};
}

void RegisterModules() {
  quarn::RegisterModule<Timeouts>();
  httpquarnfile::RegisterHandlerDirective("timeouts", [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
    auto t = std::make_shared<Timeouts>();
    if (Error err = t->UnmarshalQuarnfile(h.Disp())) return err;
    return httpquarnfile::HandlerPtr(t);
  });
}

}  // namespace timeouts
