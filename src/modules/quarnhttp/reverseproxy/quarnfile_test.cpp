// reverse_proxy through the registered Quarnfile adapter: the handler JSON each form
// produces, and the refusals.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

namespace reverseproxy {
namespace {

// Wraps the text in a site block on port 8080 and runs the adapter on it. The result comes back
// whole, error included, because Forms reads its JSON through handlerOf while Refusals needs the
// error itself.
quarnconfig::AdaptResult adapt(const std::string& body) {
  std::shared_ptr<quarnconfig::Adapter> a = quarnconfig::GetAdapter("quarnfile");
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  // The newlines around body keep the closing brace of the site on a line of its own, even when
  // body ends with a brace.
  return a->Adapt(":8080 {\n" + body + "\n}\n", &opts);
}

// The first handler of the only route of the site.
json::Value handlerOf(const std::string& body) {
  auto r = adapt(body);
  // EXPECT rather than ASSERT: the fatal form returns without a value, which a function returning
  // json::Value cannot do. A failed step is recorded and the function runs on.
  EXPECT_FALSE(r.err) << r.err.Message();
  json::Value v;
  EXPECT_FALSE(json::Unmarshal(r.json, v)) << r.json;
  return v.AsObject().at("apps").AsObject().at("http").AsObject().at("servers").AsObject().at("srv0").AsObject()
      .at("routes").AsArray().at(0).AsObject().at("handle").AsArray().at(0);
}

// Turns the wanted text into a value, so the line breaks and indentation inside the raw strings
// play no part in the comparison.
json::Value parse(const char* s) {
  json::Value v;
  EXPECT_FALSE(json::Unmarshal(s, v)) << s;
  return v;
}

// Each row pairs a directive with the complete handler object it must give. Durations come out in
// nanoseconds (5s is 5000000000), sizes in bytes (4KiB is 4096) and unlimited as -1. A status
// class keeps its first digit, so 2xx becomes 2, while 500 stays 500.
TEST(ReverseProxyQuarnfile, Forms) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The first rows cover addresses: a port range gives one upstream per port, ends included, so
  // 8001-8003 makes three. A missing port becomes 80, or 443 with https, which also adds a tls
  // transport. An empty transport http block must leave no transport key at all.
  const Case cases[] = {
      {"reverse_proxy localhost:8001-8003",
       R"({"handler":"reverse_proxy","upstreams":[{"dial":"localhost:8001"},{"dial":"localhost:8002"},{"dial":"localhost:8003"}]})"},
      {"reverse_proxy unix//run/app.sock", R"({"handler":"reverse_proxy","upstreams":[{"dial":"unix//run/app.sock"}]})"},
      {"reverse_proxy localhost", R"({"handler":"reverse_proxy","upstreams":[{"dial":"localhost:80"}]})"},
      {"reverse_proxy https://app",
       R"({"handler":"reverse_proxy","transport":{"protocol":"http","tls":{}},"upstreams":[{"dial":"app:443"}]})"},
      {"reverse_proxy h2c://app",
       R"({"handler":"reverse_proxy","transport":{"protocol":"http","versions":["h2c","2"]},"upstreams":[{"dial":"app:80"}]})"},
      {"reverse_proxy a:80 {\n transport http {\n }\n}", R"({"handler":"reverse_proxy","upstreams":[{"dial":"a:80"}]})"},
      {"reverse_proxy a:80 b:80 {\n lb_policy weighted_round_robin 3 1\n lb_retries 2\n lb_try_duration 5s\n}",
       R"({"handler":"reverse_proxy","upstreams":[{"dial":"a:80"},{"dial":"b:80"}],
           "load_balancing":{"selection_policy":{"policy":"weighted_round_robin","weights":[3,1]},"retries":2,
           "try_duration":5000000000}})"},
      {"reverse_proxy a:80 {\n lb_policy cookie lb secret {\n  fallback round_robin\n }\n}",
       R"({"handler":"reverse_proxy","upstreams":[{"dial":"a:80"}],
           "load_balancing":{"selection_policy":{"policy":"cookie","name":"lb","secret":"secret",
           "fallback":{"policy":"round_robin"}}}})"},
      {"reverse_proxy a:80 {\n health_uri /healthz\n health_interval 10s\n health_status 2xx\n"
       " max_fails 3\n fail_duration 30s\n unhealthy_status 500 5xx\n}",
       R"({"handler":"reverse_proxy","upstreams":[{"dial":"a:80"}],"health_checks":{
           "active":{"uri":"/healthz","interval":10000000000,"expect_status":2},
           "passive":{"fail_duration":30000000000,"max_fails":3,"unhealthy_status":[500,5]}}})"},
      {"reverse_proxy a:80 {\n flush_interval -1\n request_buffers 4KiB\n response_buffers unlimited\n"
       " trusted_proxies private_ranges 203.0.113.0/24\n verbose_logs\n proxy_status_name edge1\n}",
       R"({"handler":"reverse_proxy","upstreams":[{"dial":"a:80"}],"flush_interval":-1,"request_buffers":4096,
           "response_buffers":-1,"proxy_status_name":"edge1","verbose_logs":true,
           "trusted_proxies":["192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1","203.0.113.0/24"]})"},
      {"reverse_proxy a:80 {\n transport http {\n  proxy_protocol v2\n  dial_timeout 2s\n  keepalive_idle_conns_per_host 64\n }\n}",
       R"({"handler":"reverse_proxy","upstreams":[{"dial":"a:80"}],"transport":{"protocol":"http","proxy_protocol":"v2",
           "dial_timeout":2000000000,"keep_alive":{"max_idle_conns_per_host":64}}})"},
      {"reverse_proxy a:80 {\n header_up X-Real {remote_host}\n header_down -Server\n method GET\n}",
       R"({"handler":"reverse_proxy","upstreams":[{"dial":"a:80"}],"rewrite":{"method":"GET"},
           "headers":{"request":{"set":{"X-Real":["{http.request.remote.host}"]}},"response":{"delete":["Server"]}}})"},
      {"reverse_proxy a:80 {\n @err status 5xx\n replace_status @err 503\n}",
       R"({"handler":"reverse_proxy","upstreams":[{"dial":"a:80"}],
           "handle_response":[{"match":{"status_code":[5]},"status_code":503}]})"},
  };
  for (const Case& c : cases) {
    // Whole values are compared, so an unexpected extra key fails a row just as a missing one
    // does. The failure names the row's body and the loop goes on to the next.
    EXPECT_EQ(handlerOf(c.body), parse(c.want)) << c.body;
  }
}

// Each row must be refused with a message that contains the wanted text.
TEST(ReverseProxyQuarnfile, Refusals) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Several rows are near misses of accepted forms. Forms takes 2xx but 2XX is refused here, and
  // replace_status @err works there only because @err is defined on the line before; here the two
  // lines are swapped. Other rows repeat a subdirective or combine two that exclude each other.
  const Case cases[] = {
      {"reverse_proxy https://a:8443 http://b", "expecting 'https://' but got 'http://'"},
      // Mixed schemes are refused in either order.
      {"reverse_proxy localhost:8080 https://b", "expecting '://' but got 'https://'"},
      {"reverse_proxy https://b localhost:8080", "expecting 'https://' but got '://'"},
      {"reverse_proxy ws://a", "the scheme ws:// is only supported in browsers; use http:// instead"},
      {"reverse_proxy wss://a", "the scheme wss:// is only supported in browsers; use https:// instead"},
      {"reverse_proxy ftp://a", "unsupported URL scheme ftp://"},
      {"reverse_proxy http://app:443", "conflicting scheme (http://) and port (:443, the HTTPS port)"},
      {"reverse_proxy http://app:8080/", "only support scheme, host, and port components"},
      {"reverse_proxy a:80 {\n lb_policy first\n lb_policy random\n}", "load balancing selection policy already specified"},
      {"reverse_proxy a:80 {\n verbose_logs\n verbose_logs\n}", "verbose_logs already specified"},
      {"reverse_proxy a:80 {\n request_buffers 4KiB 1\n}", "wrong argument count"},
      {"reverse_proxy a:80 {\n lb_policy weighted_round_robin 1 -1\n}", "weight should be non-negative"},
      {"reverse_proxy a:80 {\n health_status 2XX\n}", "bad status value '2XX'"},
      {"reverse_proxy a:80 {\n health_upstream b:80\n health_port 9000\n}", "ignored if 'health_upstream' is used"},
      {"reverse_proxy a:80 {\n replace_status @err 502\n @err status 500\n}", "no named response matcher defined with name 'err'"},
      {"reverse_proxy a:80 {\n bogus\n}", "unrecognized subdirective bogus"},
      {"reverse_proxy http://a {\n transport http {\n  tls\n }\n}", "transport is configured for HTTP+TLS"},
  };
  for (const Case& c : cases) {
    auto r = adapt(c.body);
    // Fatal, since without an error there is no message to search: the first body wrongly accepted
    // ends the test, printing the JSON it gave, and later rows do not run.
    ASSERT_TRUE(r.err) << c.body << " gave " << r.json;
    // A substring search leaves room for other text around the wanted part, such as a position in
    // the input.
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos) << c.body << ": " << r.err.Message();
  }
}

}  // namespace
}  // namespace reverseproxy
