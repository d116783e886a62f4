// The basic_auth directive and the package's registration list.

#include "modules/quarnhttp/quarnauth/quarnauth.h"
#include "quarn/logging.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/quarnconfig.h"

namespace quarnauth {

// Turns a basic_auth block into an authentication handler and registers that directive along with
// the package's modules. parseQuarnfile fills an HTTPBasicAuth from the arguments and the account
// lines, serialises it and stores the JSON under http_basic in an Authentication, so what it
// returns is configuration and not a live provider. RegisterModules ties both spellings of the
// directive to the one parser, which tells them apart by the first token.
void RegisterHashPasswordCommand();

namespace {

//   basic_auth [<matcher>] [<bcrypt|argon2id> [<realm>]] {
//       <username> <hashed_password>
//       ...
//   }
Result<httpquarnfile::HandlerPtr> parseQuarnfile(httpquarnfile::Helper h) {
  h->Next();
  if (h->Val() == "basicauth") {
    quarn::Log().Named("config.adapter.quarnfile")
        .Warn("the 'basicauth' directive is deprecated, please use 'basic_auth' instead!");
  }
  HTTPBasicAuth ba;
  ba.HashCache = HashCacheConfig{};  // the directive always caches

  std::vector<std::string> args = h->RemainingArgs();
  std::string algorithm = "bcrypt";
  if (args.size() > 2) return h->ArgErr();
  if (!args.empty()) algorithm = args[0];
  if (args.size() == 2) ba.Realm = args[1];
  if (algorithm == "bcrypt") {
    // The result is {"algorithm":"bcrypt"}: the key that picks the module sits inside the module's
    // own object.
    ba.HashRaw = json::Raw(quarnconfig::JSONModuleObject(BcryptHash{}, "algorithm", "bcrypt", h.warnings));
  } else if (algorithm == "argon2id") {
    ba.HashRaw = json::Raw(quarnconfig::JSONModuleObject(Argon2idHash{}, "algorithm", "argon2id", h.warnings));
  } else {
    return h->Errf("unrecognized hash algorithm: %s", algorithm);
  }

  // The depth is read before the block opens, so the loop ends at this directive's own closing
  // brace.
  for (int nesting = h->Nesting(); h->NextBlock(nesting);) {
    Account acct;
    acct.Username = h->Val();
    if (h->NextArg()) acct.Password = h->Val();
    // A line holding only "alice" leaves Password empty and is refused here.
    if (acct.Username.empty() || acct.Password.empty()) {
      return h->Err("username and password cannot be empty or missing");
    }
    if (h->NextArg()) return h->ArgErr();
    ba.AccountList.push_back(std::move(acct));
  }

  auto auth = std::make_shared<Authentication>();
  auth->ProvidersRaw["http_basic"] = json::Raw(h.JSON(ba));
  return httpquarnfile::HandlerPtr(auth);
}

}  // namespace

void RegisterModules() {
  quarn::RegisterModule<Authentication>();
  quarn::RegisterModule<HTTPBasicAuth>();
  quarn::RegisterModule<BcryptHash>();
  quarn::RegisterModule<Argon2idHash>();
  httpquarnfile::RegisterHandlerDirective("basicauth", parseQuarnfile);
  httpquarnfile::RegisterHandlerDirective("basic_auth", parseQuarnfile);
  RegisterHashPasswordCommand();
}

}  // namespace quarnauth
