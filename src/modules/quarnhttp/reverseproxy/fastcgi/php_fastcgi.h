#pragma once
// The php_fastcgi directive: a route group that redirects directory requests
// to their trailing slash, rewrites requests to the PHP file that exists, and
// proxies the script requests to FastCGI upstreams.
//
//   php_fastcgi [<matcher>] <php-fpm_gateways...> {
//       root <path>
//       split <at>
//       env <key> <value>
//       index <filename>|off
//       try_files <files...>
//       resolve_root_symlink
//       capture_stderr
//       dial_timeout  <duration>
//       read_timeout  <duration>
//       write_timeout <duration>
//       <any other reverse_proxy subdirectives...>
//   }

#include <functional>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace fastcgi {

// Reads what is left of the directive as a reverse_proxy directive (the
// upstreams and its subdirectives) with the given transport JSON (protocol
// "fastcgi" included), and gives the handler's JSON. The reverse proxy package
// installs its own reader; without one, the upstream arguments alone are read
// and any other subdirective is refused.
using ReverseProxyReader =
    std::function<Result<std::string>(httpquarnfile::Helper h, const std::string& transport_json)>;
void SetReverseProxyReader(ReverseProxyReader reader);

Result<std::vector<httpquarnfile::ConfigValue>> ParsePHPFastCGI(httpquarnfile::Helper h);

}  // namespace fastcgi
