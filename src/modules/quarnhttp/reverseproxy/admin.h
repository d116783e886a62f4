#pragma once
// The administration module "admin.api.reverse_proxy": GET /reverse_proxy/upstreams
// lists every upstream address the process knows with its requests in flight and its
// remembered failures.

#include <vector>

#include "quarn/admin.h"
#include "quarn/modules.h"

namespace reverseproxy {

class adminUpstreams final : public quarn::Module, public quarn::AdminRouter {
 public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"
  QUARN_JSON_FIELDS(adminUpstreams)
#pragma GCC diagnostic pop
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.adminUpstreams"; }
  std::vector<quarn::AdminRoute> Routes() override;
};

struct upstreamStatus {
  std::string Address;
  int64_t NumRequests = 0;
  int64_t Fails = 0;
  QUARN_JSON_FIELDS(upstreamStatus, QUARN_FIELD(Address, "address"), QUARN_FIELD(NumRequests, "num_requests"),
                    QUARN_FIELD(Fails, "fails"))
};

// The listing as the endpoint writes it.
std::vector<upstreamStatus> listUpstreams();

}  // namespace reverseproxy
