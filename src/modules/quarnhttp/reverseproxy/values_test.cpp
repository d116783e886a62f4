#include "modules/quarnhttp/reverseproxy/values.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/reverseproxy/hosts.h"
#include "platform/http/client.h"

namespace reverseproxy {
namespace {

// Every recorded name reads as the value Set would have stored: the same kind, the
// same text.
TEST(ProxyValues, RecordedValuesReadAsSetValues) {
  auto r = quarn::NewReplacer();
  http::Header h;
  h.Add("Content-Type", "text/plain");
  h.Add("Set-Cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.SetEmpty("X-Empty");
  {
    auto v = r->Source<ProxyValues>(kProxyValuesPrefix);
    v->SetUpstream("tcp/10.0.0.1:8080", "10.0.0.1:8080", "10.0.0.1", "8080", 3, 10, 1);
    v->SetLatency(timeutil::Millisecond * 12);
    v->SetUpstreamDuration(timeutil::Millisecond * 1500);
    v->SetDuration(timeutil::Microsecond * 2500);
    v->SetRetries(2);
    v->SetResponse(404, h);
  }
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"upstream.address", "tcp/10.0.0.1:8080"},
      {"upstream.hostport", "10.0.0.1:8080"},
      {"upstream.host", "10.0.0.1"},
      {"upstream.port", "8080"},
      {"upstream.requests", "3"},
      {"upstream.max_requests", "10"},
      {"upstream.fails", "1"},
      {"upstream.latency", "12ms"},
      {"upstream.latency_ms", "12"},
      {"upstream.duration", "1.5s"},
      {"upstream.duration_ms", "1500"},
      {"duration", "2.5ms"},
      {"duration_ms", "2.5"},
      {"retries", "2"},
      {"status_code", "404"},
      {"status_text", "Not Found"},
      {"header.Content-Type", "text/plain"},
      {"header.Set-Cookie", "a=1,b=2"},
      {"header.X-Empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(kProxyValuesPrefix) + c.name;
    auto got = r->GetString(key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.text);
  }
  // The kinds, for what compares or formats them.
  auto kind = [&](const char* name) { return r->Get(std::string(kProxyValuesPrefix) + name)->variant().index(); };
  EXPECT_EQ(kind("status_code"), quarn::AnyValue(int64_t{0}).variant().index());
  EXPECT_EQ(kind("upstream.latency"), quarn::AnyValue(timeutil::Duration{}).variant().index());
  EXPECT_EQ(kind("duration_ms"), quarn::AnyValue(0.0).variant().index());
  EXPECT_EQ(kind("upstream.host"), quarn::AnyValue(std::string()).variant().index());
  // Names never recorded, or not the source's, are unknown.
  for (const char* name : {"header.Server", "header.content-type", "status", "upstream", "is_transport_error"}) {
    EXPECT_FALSE(r->Get(std::string(kProxyValuesPrefix) + name)) << name;
  }
}

// An upstream recorded after another (a later attempt, or the next request of a
// pooled state) reads as the last one, whatever texts the two share; after a
// Clear, none is known until one is recorded again.
TEST(ProxyValues, LaterUpstreamReplacesTheLastOne) {
  struct Up {
    const char* address;
    const char* hostport;
    const char* host;
    const char* port;
  };
  const Up ups[] = {
      {"tcp/10.0.0.1:8080", "10.0.0.1:8080", "10.0.0.1", "8080"},
      {"tcp/10.0.0.1:8080", "10.0.0.1:8080", "10.0.0.1", "8080"},  // the same again
      {"tcp/10.0.0.2:8080", "10.0.0.2:8080", "10.0.0.2", "8080"},  // same lengths, other bytes
      {"tcp/10.0.0.2:8081", "10.0.0.2:8081", "10.0.0.2", "8081"},  // the last byte only
      {"unix//run/a.sock", "", "/run/a.sock", ""},                  // other lengths, empty ones
      {"tcp/[2001:db8::1]:443", "[2001:db8::1]:443", "2001:db8::1", "443"},
  };
  auto r = quarn::NewReplacer();
  int64_t n = 0;
  for (const Up& u : ups) {
    SCOPED_TRACE(u.address);
    n++;
    r->Source<ProxyValues>(kProxyValuesPrefix)->SetUpstream(u.address, u.hostport, u.host, u.port, n, n * 10, n + 1);
    const std::pair<const char*, std::string> want[] = {
        {"upstream.address", u.address},         {"upstream.hostport", u.hostport},
        {"upstream.host", u.host},               {"upstream.port", u.port},
        {"upstream.requests", std::to_string(n)}, {"upstream.max_requests", std::to_string(n * 10)},
        {"upstream.fails", std::to_string(n + 1)},
    };
    for (const auto& [name, text] : want) {
      auto got = r->GetString(std::string(kProxyValuesPrefix) + name);
      ASSERT_TRUE(got.has_value()) << name;
      EXPECT_EQ(*got, text) << name;
    }
    r->Source<ProxyValues>(kProxyValuesPrefix)->Clear();
    EXPECT_FALSE(r->Get(std::string(kProxyValuesPrefix) + "upstream.address"));
    EXPECT_FALSE(r->Get(std::string(kProxyValuesPrefix) + "upstream.requests"));
  }
}

// A static upstream's requests in flight are read from its host when asked for,
// leaving out the asking request's own round trip while that counts.
TEST(ProxyValues, UpstreamRequestsReadFromTheHost) {
  auto r = quarn::NewReplacer();
  Host h;
  (void)h.countRequest(2);  // others in flight before this attempt
  ProxyValues* v = &*r->Source<ProxyValues>(kProxyValuesPrefix);
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetUpstream("tcp/10.0.0.1:80", "10.0.0.1:80", "10.0.0.1", "80", &h, 5, 1);
  const std::string name = std::string(kProxyValuesPrefix) + "upstream.requests";
  struct Step {
    const char* what;
    int host_delta;  // applied to the host before reading
    int counting;    // -1: unchanged, else the request's own round trip counts (1) or not (0)
    const char* want;
  };
  const Step steps[] = {
      {"before the attempt counts", 0, -1, "2"},
      {"own round trip counted", +1, 1, "2"},
      {"another request starts", +1, -1, "3"},
      {"two others end", -2, -1, "1"},
      {"own round trip ended", -1, 0, "1"},
      {"the last other ends", -1, -1, "0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.host_delta > 0) {
      for (int i = 0; i < s.host_delta; i++) h.enterRequest();
    } else {
      for (int i = 0; i < -s.host_delta; i++) h.leaveRequest();
    }
    if (s.counting >= 0) v->SetCounting(s.counting == 1);
    EXPECT_EQ(r->GetString(name), std::optional<std::string>(s.want));
  }
  EXPECT_EQ(r->GetString(std::string(kProxyValuesPrefix) + "upstream.max_requests"), "5");
  EXPECT_EQ(r->GetString(std::string(kProxyValuesPrefix) + "upstream.fails"), "1");
  // A recorded number replaces the host, and a cleared source reads neither.
  h.enterRequest();
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetUpstream("tcp/10.0.0.1:80", "10.0.0.1:80", "10.0.0.1", "80", 7, 5, 1);
  EXPECT_EQ(r->GetString(name), "7");
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetUpstream("tcp/10.0.0.1:80", "10.0.0.1:80", "10.0.0.1", "80", &h, 5, 1);
  EXPECT_EQ(r->GetString(name), "1");
  r->Source<ProxyValues>(kProxyValuesPrefix)->Clear();
  EXPECT_FALSE(r->Get(name));
}

TEST(ProxyValues, UnrecordedAndForgottenNamesAreUnknown) {
  auto r = quarn::NewReplacer();
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetLatency(timeutil::Millisecond);
  EXPECT_TRUE(r->Get("http.reverse_proxy.upstream.latency"));
  EXPECT_FALSE(r->Get("http.reverse_proxy.status_code"));
  EXPECT_FALSE(r->Get("http.reverse_proxy.header.Content-Type"));

  http::Header h;
  h.Add("A", "1");
  h.Add("Ab", "2");
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetResponse(200, h);
  // Deleting by prefix forgets what it covers and nothing else.
  r->DeleteByPrefix("http.reverse_proxy.header.A");
  EXPECT_FALSE(r->Get("http.reverse_proxy.header.A"));
  EXPECT_FALSE(r->Get("http.reverse_proxy.header.Ab"));
  EXPECT_EQ(r->GetString("http.reverse_proxy.status_code"), "200");
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetResponse(200, h);
  r->Delete("http.reverse_proxy.header.A");
  EXPECT_FALSE(r->Get("http.reverse_proxy.header.A"));
  EXPECT_EQ(r->GetString("http.reverse_proxy.header.Ab"), "2");
  // A value set afterwards wins; the latency goes with a delete of its group.
  r->Set("http.reverse_proxy.status_code", "set");
  EXPECT_EQ(r->GetString("http.reverse_proxy.status_code"), "set");
  r->DeleteByPrefix("http.reverse_proxy.upstream.lat");
  EXPECT_FALSE(r->Get("http.reverse_proxy.upstream.latency"));
  EXPECT_FALSE(r->Get("http.reverse_proxy.upstream.latency_ms"));
  EXPECT_EQ(r->GetString("http.reverse_proxy.status_text"), "OK");
  // A replacer reused for another request starts with none of them.
  r->ResetForReuse(r->ProviderCount());
  EXPECT_FALSE(r->Get("http.reverse_proxy.status_text"));
  EXPECT_FALSE(r->Get("http.reverse_proxy.header.Ab"));
}

// A response's header read where it is: as it stands until its owner takes a copy
// for the placeholders before changing it; forgetting a field copies it too, and
// the response is never changed by the placeholders.
TEST(ProxyValues, BorrowedResponseHeader) {
  auto r = quarn::NewReplacer();
  auto res = std::make_shared<http::Response>();
  res->header.Add("Connection", "keep-alive");
  res->header.Add("X-A", "1");
  res->header.Add("X-B", "2");
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetResponse(200, std::shared_ptr<const http::Response>(res));
  EXPECT_EQ(r->GetString("http.reverse_proxy.header.X-A"), "1");
  EXPECT_EQ(r->GetString("http.reverse_proxy.header.Connection"), "keep-alive");
  r->Source<ProxyValues>(kProxyValuesPrefix)->OwnHeader();
  res->header.Del("Connection");
  res->header.Set("X-A", "changed");
  EXPECT_EQ(r->GetString("http.reverse_proxy.header.X-A"), "1");
  EXPECT_EQ(r->GetString("http.reverse_proxy.header.Connection"), "keep-alive");

  auto res2 = std::make_shared<http::Response>();
  res2->header.Add("X-A", "1");
  res2->header.Add("X-B", "2");
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetResponse(201, std::shared_ptr<const http::Response>(res2));
  r->Delete("http.reverse_proxy.header.X-A");
  EXPECT_FALSE(r->Get("http.reverse_proxy.header.X-A"));
  EXPECT_EQ(r->GetString("http.reverse_proxy.header.X-B"), "2");
  EXPECT_EQ(res2->header.Get("X-A"), "1");
  // A copy recorded afterwards replaces the borrowed one; a reset lets it go.
  http::Header h;
  h.Add("X-C", "3");
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetResponse(202, h);
  EXPECT_FALSE(r->Get("http.reverse_proxy.header.X-B"));
  EXPECT_EQ(r->GetString("http.reverse_proxy.header.X-C"), "3");
  r->Source<ProxyValues>(kProxyValuesPrefix)->SetResponse(203, std::shared_ptr<const http::Response>(res2));
  r->ResetForReuse(r->ProviderCount());
  EXPECT_EQ(res2.use_count(), 1) << "the replacer keeps no response once reset";
}

}  // namespace
}  // namespace reverseproxy
