/*
 * Registers the request matcher types as modules in a single call; a new matcher type needs a line
 * in this list as well as its header in matchers.h.
 */
#include "modules/quarnhttp/matchers.h"

namespace quarnhttp {

void RegisterMatchers() {
  quarn::RegisterModule<MatchHost>();
  quarn::RegisterModule<MatchPath>();
  quarn::RegisterModule<MatchMethod>();
  quarn::RegisterModule<MatchQuery>();
  quarn::RegisterModule<MatchHeader>();
  quarn::RegisterModule<MatchHeaderRE>();
  quarn::RegisterModule<MatchPathRE>();
  quarn::RegisterModule<MatchProtocol>();
  quarn::RegisterModule<MatchTLS>();
  quarn::RegisterModule<MatchNot>();
  quarn::RegisterModule<MatchRemoteIP>();
  quarn::RegisterModule<MatchClientIP>();
  quarn::RegisterModule<VarsMatcher>();
  quarn::RegisterModule<MatchVarsRE>();
}

}  // namespace quarnhttp
