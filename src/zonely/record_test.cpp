/*
 * Checks the conversions between RR and the typed records in both directions. Most tests are
 * tables whose rows are turned into one line of text by Describe and compared as strings, so a
 * mismatch shows the whole record. Canonical text must survive a full round trip, looser input is
 * checked for the fields it yields, and bad input for its exact error message. The last tests
 * cover a binding with a port, data that must not cross the generic form, and JSON.
 */
#include "zonely/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/text/format.h"
#include "zonely/rrtypes.h"

namespace zonely {
namespace {

using std::chrono::seconds;

// Every field of a typed record as text, so that two records compare in one step.
std::string Describe(const Record& r) {
  using text::Sprintf;
  // Tries the known types one after another, since Record itself offers nothing but ToRR. A field
  // left out of its line here would go unchecked in every table that compares through this
  // function.
  if (auto* a = dynamic_cast<const Address*>(&r)) {
    // "%%" prints a percent sign whether or not there is a zone, so an address without one ends in
    // " %". An address that was never set shows as "-".
    return Sprintf("Address{%s %v %s %%%s}", a->Name, a->TTL, a->IP.Valid() ? a->IP.String() : "-", a->Zone);
  }
  if (auto* c = dynamic_cast<const CAA*>(&r)) {
    return Sprintf("CAA{%s %v %d %q %q}", c->Name, c->TTL, c->Flags, c->Tag, c->Value);
  }
  if (auto* c = dynamic_cast<const CNAME*>(&r)) return Sprintf("CNAME{%s %v %q}", c->Name, c->TTL, c->Target);
  if (auto* m = dynamic_cast<const MX*>(&r)) {
    return Sprintf("MX{%s %v %d %q}", m->Name, m->TTL, m->Preference, m->Target);
  }
  if (auto* n = dynamic_cast<const NS*>(&r)) return Sprintf("NS{%s %v %q}", n->Name, n->TTL, n->Target);
  if (auto* s = dynamic_cast<const SRV*>(&r)) {
    return Sprintf("SRV{%q %q %s %v %d %d %d %q}", s->Service, s->Transport, s->Name, s->TTL, s->Priority,
                   s->Weight, s->Port, s->Target);
  }
  if (auto* b = dynamic_cast<const ServiceBinding*>(&r)) {
    std::string params;
    // Each parameter brings its own leading space, so a binding without any closes right after the
    // target.
    for (const auto& [k, vs] : b->Params) params += Sprintf(" %q:%q", k, vs);
    return Sprintf("ServiceBinding{%q %d %s %v %d %q%s}", b->Scheme, b->URLSchemePort, b->Name, b->TTL,
                   b->Priority, b->Target, params);
  }
  if (auto* t = dynamic_cast<const TXT*>(&r)) return Sprintf("TXT{%s %v %q}", t->Name, t->TTL, t->Text);
  if (auto* g = dynamic_cast<const RR*>(&r)) return Sprintf("RR{%s %v %s %q}", g->Name, g->TTL, g->Type, g->Data);
  // A type missing from the list above ends here, and two such records would compare as equal
  // whatever they hold.
  return "unknown record";
}

// The cast selects the overload above; passing rr itself would select this one again and recurse
// without end.
std::string Describe(const RR& rr) { return Describe(static_cast<const Record&>(rr)); }

// Records in their canonical text: each parses, gives the same text back, and
// that text parses to the same record.
TEST(ZonelyRecord, RoundTrip) {
  // The data must be written exactly as ToRR writes it. A binding without parameters therefore
  // ends in a space, as in "0 svc.example.net. ", and CAA values are quoted. "844._sip._x" has no
  // underscore on its first label, so it is an ordinary name with no port or scheme. LOC has no
  // typed record and makes the trip as a plain copy.
  const RR cases[] = {
      {"www", seconds(300), "A", "192.0.2.1"},
      {"@", seconds(0), "A", "0.0.0.0"},
      {"www", seconds(300), "AAAA", "2001:db8::1"},
      {"ll", seconds(60), "AAAA", "fe80::1%eth0"},
      {"mapped", seconds(60), "AAAA", "::ffff:192.0.2.1"},
      {"@", seconds(3600), "CAA", "0 issue \"ca.example.net\""},
      {"@", seconds(3600), "CAA", "128 iodef \"mailto:security@example.com\""},
      {"@", seconds(3600), "CAA", "0 issue \"ca.example.net; account=1 \\\"q\\\" back\\\\slash\""},
      {"@", seconds(3600), "CAA", "0 issue \"caf\xc3\xa9 \\x01\\t\""},
      {"@", seconds(3600), "CAA", "0 issue \"\""},
      {"www", seconds(300), "CNAME", "example.net."},
      {"@", seconds(300), "MX", "10 mail.example.com."},
      {"@", seconds(300), "MX", "65535 ."},
      {"@", seconds(86400), "NS", "ns1.example.net."},
      {"_sip._tcp", seconds(300), "SRV", "10 60 5060 sip.example.com."},
      {"_xmpp._tcp.chat", seconds(300), "SRV", "0 5 65535 ."},
      {"_sip._udp.a.b", seconds(300), "SRV", "1 2 3 t.example."},
      {"@", seconds(300), "HTTPS", "1 . alpn=h2"},
      {"api", seconds(300), "HTTPS", "1 svc.example.net. alpn=h2,h3 ech=AEn+DQBF no-default-alpn port=8443"},
      {"_8443._https.api", seconds(300), "HTTPS", "1 . alpn=h2"},
      {"_8443._https", seconds(300), "HTTPS", "2 . ipv4hint=192.0.2.1,192.0.2.2"},
      {"api", seconds(300), "HTTPS", "0 svc.example.net. "},
      {"@", seconds(300), "HTTPS", "1 . alpn=a\\,b,h3"},
      {"@", seconds(300), "HTTPS", "1 . key65000=\"with space,x\\\"y\""},
      // Odd names and a target with white space in it (found by fuzzing).
      {".@.@", seconds(300), "HTTPS", "2 1!\v\n2 \x01 1!"},
      {"844._sip._x", seconds(300), "HTTPS", "1 i "},
      {"_dns", seconds(300), "SVCB", "1 dns.example.net. alpn=dot"},
      {"_853._dns.resolver", seconds(300), "SVCB", "1 . alpn=dot port=853"},
      {"_foo.svc.example", seconds(300), "SVCB", "3 target. mandatory=alpn"},
      {"_acme-challenge", seconds(120), "TXT", "pM2h7aD6uKw-token"},
      {"@", seconds(120), "TXT", "v=spf1 include:\"x\" -all"},
      {"loc", seconds(120), "LOC", "52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m"},
  };
  for (const RR& rr : cases) {
    auto first = rr.Parse();
    // Stops the test at a failed parse, because the next line reads the result.
    ASSERT_TRUE(first.ok()) << Describe(rr) << ": " << first.error().Message();
    const RR back = (*first)->ToRR();
    // A difference here does not end the test, so the second parse still runs and shows whether
    // the text that was written can be read at all.
    EXPECT_EQ(Describe(back), Describe(rr));
    auto second = back.Parse();
    ASSERT_TRUE(second.ok()) << Describe(back) << ": " << second.error().Message();
    EXPECT_EQ(Describe(**second), Describe(**first));
  }
}

TEST(ZonelyRecord, ParseGivesFields) {
  struct Case {
    RR in;
    std::string want;
  };
  // These inputs need not be in canonical form, so only the way from text to fields is checked.
  // The CAA rows cover the quoting styles: double quotes are left out of this table, single quotes
  // come off, back quotes come off and leave the backslash alone, and an opening quote without its
  // partner stays in the value. In the SRV and "_dns" rows a name made of prefix labels alone
  // gives "@".
  const Case cases[] = {
      // The family of the address decides, not the type.
      {{"www", seconds(1), "A", "2001:db8::1"}, "Address{www 1s 2001:db8::1 %}"},
      {{"www", seconds(1), "AAAA", "192.0.2.1"}, "Address{www 1s 192.0.2.1 %}"},
      {{"ll", seconds(1), "AAAA", "fe80::1%eth0"}, "Address{ll 1s fe80::1 %eth0}"},
      {{"@", seconds(1), "CAA", "0 issue ca.example.net"}, "CAA{@ 1s 0 \"issue\" \"ca.example.net\"}"},
      {{"@", seconds(1), "CAA", "0 issue 'x'"}, "CAA{@ 1s 0 \"issue\" \"x\"}"},
      {{"@", seconds(1), "CAA", "0 issue `a\\b`"}, "CAA{@ 1s 0 \"issue\" \"a\\\\b\"}"},
      {{"@", seconds(1), "CAA", "0 issue \"unterminated"}, "CAA{@ 1s 0 \"issue\" \"\\\"unterminated\"}"},
      {{"@", seconds(1), "MX", "  10 \t mail. "}, "MX{@ 1s 10 \"mail.\"}"},
      {{"_sip._tcp", seconds(1), "SRV", "10 60 5060 sip."}, "SRV{\"sip\" \"tcp\" @ 1s 10 60 5060 \"sip.\"}"},
      {{"@", seconds(1), "HTTPS", "1 . alpn=h2"}, "ServiceBinding{\"https\" 0 @ 1s 1 \".\" \"alpn\":[\"h2\"]}"},
      {{"_8443._https.api", seconds(1), "HTTPS", "1 ."}, "ServiceBinding{\"https\" 8443 api 1s 1 \".\"}"},
      {{"_dns", seconds(1), "SVCB", "1 ."}, "ServiceBinding{\"dns\" 0 @ 1s 1 \".\"}"},
      {{"@", seconds(1), "HTTPS", "7\t . "}, "ServiceBinding{\"https\" 0 @ 1s 7 \".\"}"},
      {{"@", seconds(1), "HTTPS", "0 alias.example."}, "ServiceBinding{\"https\" 0 @ 1s 0 \"alias.example.\"}"},
      {{"_acme-challenge", seconds(1), "TXT", "a b"}, "TXT{_acme-challenge 1s \"a b\"}"},
      {{"x", seconds(1), "txt", "lower case"}, "RR{x 1s txt \"lower case\"}"},
  };
  for (const Case& c : cases) {
    auto got = c.in.Parse();
    // Guards the dereference in the comparison below; the message names the input, as all rows
    // share this line.
    ASSERT_TRUE(got.ok()) << Describe(c.in) << ": " << got.error().Message();
    EXPECT_EQ(Describe(**got), c.want) << Describe(c.in);
  }
}

TEST(ZonelyRecord, ParseRejects) {
  struct Case {
    RR in;
    std::string want;
  };
  // The messages are compared whole, so the rows also fix which check comes first. "_x._https.api"
  // fails on its port before the scheme is judged, while "_8443.api" has a single prefix label,
  // which makes "8443" the scheme and the name invalid. "0  " does split into three CAA parts, but
  // the tag between the spaces is empty. Empty SVCB data still gives one part, which is fewer than
  // the two required.
  const Case cases[] = {
      {{"a", {}, "A", "x"}, "invalid IP address \"x\": ParseAddr(\"x\"): unable to parse IP"},
      {{"a", {}, "A", ""}, "invalid IP address \"\": ParseAddr(\"\"): unable to parse IP"},
      {{"a", {}, "A", "192.0.2.1%eth0"}, "invalid IP address \"192.0.2.1%eth0\": an IPv4 address cannot have a zone"},
      {{"a", {}, "AAAA", "fe80::1%"}, "invalid IP address \"fe80::1%\": empty zone"},
      {{"a", {}, "CAA", "0 issue"}, "malformed CAA value; expected 3 fields in the form 'flags tag \"value\"'"},
      // No tag, or no target below: such records would not read back (found by fuzzing).
      {{"a", {}, "CAA", "0  \"x\""}, "malformed CAA value; expected 3 fields in the form 'flags tag \"value\"'"},
      {{"a", {}, "CAA", "0  "}, "malformed CAA value; expected 3 fields in the form 'flags tag \"value\"'"},
      {{"a", {}, "CAA", "256 issue \"x\""},
       "invalid flags 256: strconv.ParseUint: parsing \"256\": value out of range"},
      {{"a", {}, "CAA", "-1 issue \"x\""}, "invalid flags -1: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {{"a", {}, "MX", "10"}, "malformed MX value; expected 2 fields in the form 'preference target'"},
      {{"a", {}, "MX", "10 a b"}, "malformed MX value; expected 2 fields in the form 'preference target'"},
      {{"a", {}, "MX", "x mail."}, "invalid priority x: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{"a", {}, "MX", "65536 mail."},
       "invalid priority 65536: strconv.ParseUint: parsing \"65536\": value out of range"},
      {{"_sip._tcp", {}, "SRV", "1 2 3"},
       "malformed SRV value; expected 4 fields in the form 'priority weight port target'"},
      {{"_sip._tcp", {}, "SRV", "x 2 3 t."}, "invalid priority x: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{"_sip._tcp", {}, "SRV", "10 x 5060 t."}, "invalid weight x: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{"_sip._tcp", {}, "SRV", "1 2 99999 t."},
       "invalid port 99999: strconv.ParseUint: parsing \"99999\": value out of range"},
      {{"sip", {}, "SRV", "1 2 3 t."},
       "name sip does not contain enough fields; expected format: '_service._proto.name' or '_service._proto'"},
      // Empty service or transport labels (found by fuzzing).
      {{"_._", {}, "SRV", "0 2 3 t."},
       "name _._ does not contain enough fields; expected format: '_service._proto.name' or '_service._proto'"},
      {{"_sip._.x", {}, "SRV", "0 2 3 t."},
       "name _sip._.x does not contain enough fields; expected format: '_service._proto.name' or '_service._proto'"},
      {{"sip.tcp.x", {}, "SRV", "1 2 3 t."},
       "name sip.tcp.x does not contain enough fields; expected format: '_service._proto.name' or "
       "'_service._proto'"},
      {{"@", {}, "HTTPS", "1"},
       "malformed HTTPS value; expected at least 2 fields in the form 'priority target [SvcParams]'"},
      {{"_dns", {}, "SVCB", ""},
       "malformed SVCB value; expected at least 2 fields in the form 'priority target [SvcParams]'"},
      {{"@", {}, "HTTPS", "0  alpn=h2"},
       "malformed HTTPS value; expected at least 2 fields in the form 'priority target [SvcParams]'"},
      {{"_dns", {}, "SVCB", "x ."}, "invalid priority x: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{"@", {}, "HTTPS", "1 . key=a\"b"}, "invalid SvcParams: illegal DQUOTE at position 5"},
      {{"_https.api", {}, "HTTPS", "1 ."},
       "invalid name \"_https.api\"; expected format: '_port._proto.name' or '_proto.name'"},
      {{"_8443.api", {}, "HTTPS", "1 ."},
       "invalid name \"_8443.api\"; expected format: '_port._proto.name' or '_proto.name'"},
      {{"_8443._http.api", {}, "HTTPS", "1 ."},
       "invalid name \"_8443._http.api\"; expected format: '_port._proto.name' or '_proto.name'"},
      {{"api", {}, "SVCB", "1 ."}, "invalid name \"api\"; expected format: '_port._proto.name' or '_proto.name'"},
      {{"_x._https.api", {}, "HTTPS", "1 ."}, "invalid port x: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{"_.api", {}, "HTTPS", "1 ."}, "invalid name \"_.api\"; expected format: '_port._proto.name' or '_proto.name'"},
      {{"_", {}, "SVCB", "1 ."}, "invalid name \"_\"; expected format: '_port._proto.name' or '_proto.name'"},
      {{"_8443._.api", {}, "HTTPS", "1 ."},
       "invalid name \"_8443._.api\"; expected format: '_port._proto.name' or '_proto.name'"},
  };
  for (const Case& c : cases) {
    auto got = c.in.Parse();
    // The streamed text is evaluated only when the assertion fails, that is, when got does hold a
    // record, so reading it there is valid.
    ASSERT_FALSE(got.ok()) << Describe(c.in) << " gave " << Describe(**got);
    EXPECT_EQ(got.error().Message(), c.want) << Describe(c.in);
  }
}

TEST(ZonelyRecord, SvcParamsErrorStaysTestable) {
  // In the data this is a backslash and three digits, read as one decimal octet; 999 is more than
  // an octet can hold.
  auto got = RR("@", {}, "HTTPS", "1 . key=\\999").Parse();
  ASSERT_FALSE(got.ok());
  // One wrapped error is expected, and the test stops here otherwise, since the next line indexes
  // the list.
  ASSERT_EQ(got.error().Unwrap().size(), 1u);
  // The cause carries its own message, without the "invalid SvcParams: " that the outer error puts
  // in front.
  EXPECT_EQ(got.error().Unwrap()[0].Message(), "invalid decimal octet in escape sequence: 999 (999)");
}

TEST(ZonelyRecord, TypedToRR) {
  struct Case {
    // The pointer is to the base type, so one table can hold every kind of record and each ToRR
    // call is virtual.
    std::shared_ptr<Record> in;
    std::string want;
  };
  auto addr = [](const char* ip, const char* zone = "") {
    auto a = std::make_shared<Address>();
    a->Name = "h";
    // An empty string leaves the address unset. Other text is dereferenced without a check, so the
    // rows must pass addresses that parse.
    if (*ip) a->IP = *net::IPAddr::Parse(ip);
    a->Zone = zone;
    return a;
  };
  // The target is always "." and the TTL stays unset, so the rows differ only in what decides the
  // name, the type and the parameters.
  auto binding = [](const char* scheme, uint16_t port, const char* name, uint16_t prio, SvcParams params = {}) {
    auto b = std::make_shared<ServiceBinding>();
    b->Scheme = scheme;
    b->URLSchemePort = port;
    b->Name = name;
    b->Priority = prio;
    b->Target = ".";
    b->Params = std::move(params);
    return b;
  };
  // Numbers and target are left alone and the rows expect empty data, so they are about how the
  // name is put together.
  auto srv = [](const char* service, const char* transport, const char* name) {
    auto s = std::make_shared<SRV>();
    s->Service = service;
    s->Transport = transport;
    s->Name = name;
    return s;
  };
  const Case cases[] = {
      {addr(""), "RR{h 0s A \"\"}"},
      {addr("192.0.2.1"), "RR{h 0s A \"192.0.2.1\"}"},
      {addr("::ffff:192.0.2.1"), "RR{h 0s AAAA \"::ffff:192.0.2.1\"}"},
      {addr("fe80::1", "eth0"), "RR{h 0s AAAA \"fe80::1%eth0\"}"},
      {std::make_shared<CAA>(), "RR{ 0s CAA \"\"}"},
      {std::make_shared<MX>(), "RR{ 0s MX \"\"}"},
      {srv("", "", "@"), "RR{@ 0s SRV \"\"}"},
      {srv("sip", "tcp", "@"), "RR{_sip._tcp 0s SRV \"\"}"},
      {srv("sip", "tcp", "voice"), "RR{_sip._tcp.voice 0s SRV \"\"}"},
      // Only the apex itself is left out, not a name that merely ends in "@".
      {srv("sip", "tcp", "x.@"), "RR{_sip._tcp.x.@ 0s SRV \"\"}"},
      {binding("dns", 0, "x.@", 1), "RR{_dns.x.@ 0s SVCB \"1 . \"}"},
      {binding("https", 0, "@", 1, {{"alpn", {"h2"}}}), "RR{@ 0s HTTPS \"1 . alpn=h2\"}"},
      // A port keeps the "_https" label, so that the name reads back.
      {binding("https", 8443, "api", 1), "RR{_8443._https.api 0s HTTPS \"1 . \"}"},
      {binding("https", 8443, "@", 1), "RR{_8443._https 0s HTTPS \"1 . \"}"},
      {binding("wss", 8443, "api", 1), "RR{_8443._https.api 0s HTTPS \"1 . \"}"},
      {binding("https", 443, "api", 1), "RR{api 0s HTTPS \"1 . \"}"},
      {binding("http", 80, "api", 1), "RR{api 0s HTTPS \"1 . \"}"},
      {binding("dns", 0, "@", 1), "RR{_dns 0s SVCB \"1 . \"}"},
      {binding("dns", 853, "r", 1), "RR{_853._dns.r 0s SVCB \"1 . \"}"},
      {binding("dns", 443, "r", 1), "RR{_443._dns.r 0s SVCB \"1 . \"}"},
      // Alias mode writes no parameters.
      {binding("https", 0, "api", 0, {{"alpn", {"h2"}}}), "RR{api 0s HTTPS \"0 . \"}"},
  };
  for (const Case& c : cases) {
    // The result is not parsed again, because not every row could be: an unset address gives empty
    // data, which Parse refuses.
    EXPECT_EQ(Describe(c.in->ToRR()), c.want);
  }
}

TEST(ZonelyRecord, HTTPSWithPortReadsBack) {
  ServiceBinding b;
  b.Scheme = "https";
  // The generic form has no field for the port, so it travels in the name as "_8443._https.api"
  // and has to be split off again on reading.
  b.URLSchemePort = 8443;
  b.Name = "api";
  b.TTL = seconds(5);
  b.Priority = 1;
  b.Target = "svc.example.";
  // Two parameters, one of them with a "+" in its value, check that the list is separated and read
  // back whole.
  b.Params = {{"alpn", {"h2"}}, {"ech", {"AEn+"}}};
  auto back = b.ToRR().Parse();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Compares every field that Describe prints, the TTL of 5 seconds among them.
  EXPECT_EQ(Describe(**back), Describe(b));
}

TEST(ZonelyRecord, ProviderDataStaysBehind) {
  TXT t;
  t.Name = "x";
  t.Text = "v";
  // Any value would do; RR has only a name, a TTL, a type and data, so there is nowhere for it to
  // go.
  t.ProviderData = 42;
  auto back = t.ToRR().Parse();
  ASSERT_TRUE(back.ok());
  // A cast to a reference throws if the record is not a TXT, so a wrong type fails the test too.
  EXPECT_FALSE(dynamic_cast<const TXT&>(**back).ProviderData.has_value());
}

TEST(ZonelyRecord, RRJSON) {
  const RR rr("_acme-challenge", seconds(120), "TXT", "tok");
  auto text = json::Marshal(rr);
  ASSERT_TRUE(text.ok());
  // The TTL is written in nanoseconds: 120 seconds are 120000000000. Comparing the whole text also
  // fixes the names and the order of the keys.
  EXPECT_EQ(*text, R"({"name":"_acme-challenge","ttl":120000000000,"type":"TXT","data":"tok"})");
  RR back;
  // Unmarshal gives back an error that tests true when there is one, so false means success.
  ASSERT_FALSE(json::Unmarshal(*text, back));
  // Uses RR's own comparison of its four fields, not Describe.
  EXPECT_EQ(back, rr);
}

}  // namespace
}  // namespace zonely
