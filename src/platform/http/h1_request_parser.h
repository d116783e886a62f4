#pragma once
// Beast's HTTP/1 request parser with the connection's reused Request as its
// target (internal to the HTTP/1 server).

// Beast's header trips GCC's maybe-uninitialized analysis (a false alarm in
// boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include <cstring>
#include <string_view>

#include "platform/http/field_keys.h"
#include "platform/http/request.h"

namespace http::h1 {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using bsv = boost::beast::string_view;

// What the checks before the handler need to know of a request's fields.
struct FieldFacts {
  int host_count = 0;
  // Fields the checks look at: most requests have none of them, and their
  // lookups are skipped.
  bool saw_transfer_encoding = false;
  bool saw_expect = false;
  bool saw_connection = false;
};

// The usual request header (a request line and plain fields, all of it at hand,
// no body) parsed in one pass into req, as Beast's parser below would leave it.
// Returns the bytes of the header, or 0 when the header is not of that kind
// (incomplete, longer than limit, a body announced, or anything this pass does
// not take: folded lines, bytes beyond ASCII, a Connection value that is not a
// plain list of tokens...): then req may hold part of it, and Beast's parser
// takes the request from its start.
size_t ParsePlainHeader(const char* begin, const char* end, size_t limit, Request& req, FieldFacts& facts);

// An origin-form target whose path is its own decoding ("/a/b.txt?q"), set into u
// as ParseRequestURIInto would set it; false (u untouched) for any other target.
bool PlainOriginTarget(std::string_view target, URL& u);

// Beast's parser with our request as the target. Fields go straight into the
// connection's reused Request; body bytes are copied into the reader's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  bool header_done = false;
  bool finished = false;
  FieldFacts facts;
  char* dst = nullptr;  // where body bytes go during a body read
  size_t dst_cap = 0;
  size_t dst_len = 0;
  bool skip = false;  // body bytes that went past us (a splice) are only counted

 private:
  void on_request_impl(bhttp::verb, bsv method, bsv target, int version,
                       error_code&) override {
    req_.method.assign(method);
    req_.request_uri.assign(target);
    req_.proto_major = 1;
    req_.proto_minor = version == 10 ? 0 : 1;
    req_.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_response_impl(int, bsv, int, error_code&) override {}
  void on_field_impl(bhttp::field f, bsv name, bsv value, error_code&) override {
    if (header_done) {
      req_.trailer.Add(name, value);
      return;
    }
    if (f == bhttp::field::host) {
      if (++facts.host_count == 1) {
        req_.host.assign(value);
      }
      return;
    }
    switch (f) {
      case bhttp::field::transfer_encoding: facts.saw_transfer_encoding = true; break;
      case bhttp::field::expect: facts.saw_expect = true; break;
      case bhttp::field::connection: facts.saw_connection = true; break;
      default: break;
    }
    // A field the parser recognised has its canonical key made once: its letters
    // need no look.
    if (std::string_view key = CanonicalFieldKey(f); !key.empty()) {
      req_.header.AddCanonical(key, std::string_view(value.data(), value.size()));
    } else {
      req_.header.Add(name, value);
    }
  }
  void on_header_impl(error_code&) override { header_done = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(bsv body, error_code&) override { return Take(std::string_view(body.data(), body.size())); }
  void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code&) override {
    return Take(std::string_view(body.data(), body.size()));
  }
  void on_finish_impl(error_code&) override { finished = true; }

  size_t Take(std::string_view body) {
    if (skip) return body.size();
    size_t n = std::min(body.size(), dst_cap - dst_len);
    // Bytes read straight into the destination are in place already.
    if (n && dst + dst_len != body.data()) std::memcpy(dst + dst_len, body.data(), n);
    dst_len += n;
    return n;
  }

  Request& req_;
};

}  // namespace http::h1
