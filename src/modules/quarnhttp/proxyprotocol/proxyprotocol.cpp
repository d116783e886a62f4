/*
 * Decides for each connection how a PROXY protocol header from its peer is treated, and hands that
 * decision to the header-reading listener. Configuration arrives as JSON or as a Quarnfile block
 * and fills the public fields; Provision then parses the prefix texts into the private lists.
 * WrapListener copies those lists into a rule set that its callback consults, so it has to run
 * after Provision. ConnPolicy answers from the same rules without a listener.
 */
#include "modules/quarnhttp/proxyprotocol/proxyprotocol.h"

#include <array>

#include "platform/errors/errorf.h"
#include "platform/json/json.h"
#include "platform/net/socket.h"
#include "platform/proxyproto/proxyproto.h"

namespace proxyprotocol {

namespace {

// Indexed by Policy::v, like the table below, so both must keep the order of Policy::Value: index
// 3 is REQUIRE in all three.
constexpr std::array<std::string_view, 5> kNames = {"IGNORE", "USE", "REJECT", "REQUIRE", "SKIP"};
constexpr std::array<proxyproto::Policy, 5> kReaderPolicies = {proxyproto::Policy::kIgnore, proxyproto::Policy::kUse,
                                                               proxyproto::Policy::kReject,
                                                               proxyproto::Policy::kRequire, proxyproto::Policy::kSkip};

const Error& ErrInvalidPolicy() {
  static const Error e = errors::New("invalid policy");
  return e;
}

}  // namespace

// Only ASCII letters are folded, so "Skip" becomes "SKIP" and yields 4. Empty text matches no name
// and fails. The error quotes the text as it was given, not the folded form.
Result<Policy> parsePolicy(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (size_t i = 0; i < kNames.size(); i++) {
    if (upper == kNames[i]) return Policy{static_cast<int>(i)};
  }
  return Errorf("%s is %w", text, ErrInvalidPolicy());
}

std::string Policy::MarshalText() const {
  if (v < 0 || v >= static_cast<int>(kNames.size())) return {};
  return std::string(kNames[static_cast<size_t>(v)]);
}

// A failed parse leaves the current value as it was.
Error Policy::UnmarshalText(std::string_view text) {
  Result<Policy> p = parsePolicy(text);
  if (!p.ok()) return p.error();
  *this = *p;
  return {};
}

// A value outside the name table is written as an empty JSON string, not reported as an error.
Error Policy::MarshalJSON(std::string& out) const {
  Result<std::string> s = json::Marshal(MarshalText());
  if (!s.ok()) return s.error();
  out = *std::move(s);
  return {};
}

Error Policy::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (Error err = json::Unmarshal(raw, text)) return err;
  return UnmarshalText(text);
}

quarn::ModuleInfo ListenerWrapper::QuarnModule() const {
  return {"quarn.listeners.proxy_protocol", [] { return std::make_shared<ListenerWrapper>(); }};
}

// The first prefix that does not parse ends provisioning with its error.
Error ListenerWrapper::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  for (const std::string& s : Allow) {
    Result<net::IPPrefix> p = net::IPPrefix::Parse(s);
    if (!p.ok()) return p.error();
    allow_.push_back(*p);
  }
  for (const std::string& s : Deny) {
    Result<net::IPPrefix> p = net::IPPrefix::Parse(s);
    if (!p.ok()) return p.error();
    deny_.push_back(*p);
  }
  return {};
}

Result<Policy> ListenerWrapper::ConnPolicy(const net::Addr& remote) const {
  return Rules{allow_, deny_, FallbackPolicy}.Decide(remote);
}

Result<Policy> ListenerWrapper::Rules::Decide(const net::Addr& remote) const {
  // This has to precede the address split: socket paths and descriptor numbers have no host and
  // port to parse. It also means that neither the deny list nor the fallback applies to such
  // peers.
  if (remote.network.starts_with("unix") || remote.network.starts_with("fd")) return Policy{Policy::USE};
  std::string host, port;
  if (Error err = net::SplitHostPort(remote.address, host, port)) return err;
  Result<net::IPAddr> ip = net::ParseIPAddr(host);
  if (!ip.ok()) return ip.error();
  for (const net::IPPrefix& p : deny) {
    if (p.Contains(*ip)) return Policy{Policy::REJECT};
  }
  for (const net::IPPrefix& p : allow) {
    if (p.Contains(*ip)) return Policy{Policy::USE};
  }
  return fallback;
}

std::shared_ptr<net::Listener> ListenerWrapper::WrapListener(std::shared_ptr<net::Listener> l) {
  proxyproto::ListenerOptions opts;
  opts.header_timeout = Timeout;
  // The rules are fixed at provisioning: the listener keeps its own copy.
  auto rules = std::make_shared<const ListenerWrapper::Rules>(Rules{allow_, deny_, FallbackPolicy});
  // The callback owns its rules through the shared pointer and so does not depend on this wrapper
  // staying alive.
  opts.policy = [rules](const net::Addr& remote, const net::Addr&) -> Result<proxyproto::Policy> {
    Result<Policy> p = rules->Decide(remote);
    if (!p.ok()) return p.error();
    // Policy::v is a plain int that code can set to anything, so the range is checked before it
    // indexes the table.
    if (p->v < 0 || p->v >= static_cast<int>(kReaderPolicies.size())) return errors::New("invalid policy");
    return kReaderPolicies[static_cast<size_t>(p->v)];
  };
  opts.on_drop = [logger = logger_](const Error& err) {
    logger.Debug("dropped connection: no policy for its address", logger::Err(err));
  };
  return proxyproto::NewListener(std::move(l), std::move(opts));
}

// Repeated allow and deny lines add to their lists, whereas a repeated timeout or fallback_policy
// replaces the earlier value. An unknown option is reported as an argument error.
Error ListenerWrapper::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // proxy_protocol
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "timeout") {
      if (!d.NextArg()) return d.ArgErr();
      Result<quarn::Duration> dur = quarn::ParseDuration(d.Val());
      if (!dur.ok()) return d.Errf("parsing proxy_protocol timeout duration: %v", dur.error());
      Timeout = *dur;
    } else if (sub == "allow") {
      for (std::string& a : d.RemainingArgs()) Allow.push_back(std::move(a));
    } else if (sub == "deny") {
      for (std::string& a : d.RemainingArgs()) Deny.push_back(std::move(a));
    } else if (sub == "fallback_policy") {
      if (!d.NextArg()) return d.ArgErr();
      Result<Policy> p = parsePolicy(d.Val());
      if (!p.ok()) return d.WrapErr(p.error());
      FallbackPolicy = *p;
    } else {
      return d.ArgErr();
    }
  }
  return {};
}

void RegisterModules() { quarn::RegisterModule<ListenerWrapper>(); }

}  // namespace proxyprotocol
