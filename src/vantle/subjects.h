#pragma once
// What a subject name is: whether a certificate can be had for it, whether a public
// CA could issue one, whether it names an IP address or an internal host, and
// whether it matches a wildcard pattern. Pure functions on plain strings.

#include <string>
#include <string_view>
#include <vector>

namespace vantle {

bool SubjectQualifiesForCert(std::string_view subj);
bool SubjectQualifiesForPublicCert(std::string_view subj);
// A plain IPv4 or IPv6 address: no brackets, port or zone.
bool SubjectIsIP(std::string_view subj);
// localhost, .localhost, .local, .internal, .home.arpa, or an internal IP address.
bool SubjectIsInternal(std::string_view subj);
// Loopback, private and link-local ranges (see the table in the source).
bool isInternalIP(std::string_view addr);
// host:port, [v6]:port or [v6] to the host; anything else unchanged.
std::string hostOnly(std::string_view hostport);
// Subject (port stripped, lower-cased) against a pattern whose leftmost labels may be "*".
bool MatchWildcard(std::string_view subject, std::string_view wildcard);

// The wildcard forms of a name, cumulative from the left: a.b.c gives *.b.c, *.*.c
// and *.*.*; a single label gives "*". Empty labels are replaced too.
std::vector<std::string> WildcardCandidates(std::string_view name);

}  // namespace vantle
