/*
 * One call makes the proxy's modules and directives known by name. It has to run before a
 * configuration is provisioned, because Handler::Provision finds a configured transport or
 * selection policy through LoadModule.
 */
#include "modules/quarnhttp/reverseproxy/register.h"

#include "modules/quarnhttp/reverseproxy/admin.h"
#include "modules/quarnhttp/reverseproxy/command.h"
#include "modules/quarnhttp/reverseproxy/copyresponse.h"
#include "modules/quarnhttp/reverseproxy/httptransport.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "modules/quarnhttp/reverseproxy/selectionpolicies.h"
#include "quarn/modules.h"

namespace reverseproxy {

void RegisterModules() {
  quarn::RegisterModule<Handler>();
  quarn::RegisterModule<HTTPTransport>();
  RegisterSelectionPolicies();
  quarn::RegisterModule<adminUpstreams>();
  RegisterDirectives();
  RegisterCopyResponse();
  RegisterReverseProxyCommand();
}

}  // namespace reverseproxy
