/*
 * Runs the file server's separate registration steps from one entry point; two are declared by
 * hand below, so those signatures must match their definitions.
 */
#include "modules/quarnhttp/fileserver/register.h"

#include "modules/quarnhttp/fileserver/fileserver.h"
#include "modules/quarnhttp/fileserver/matcher.h"

namespace fileserver {

void RegisterDirectives();
void RegisterFileServerCommand();

void RegisterModules() {
  quarn::RegisterModule<FileServer>();
  quarn::RegisterModule<MatchFile>();
  RegisterFileCELLibrary();
  RegisterFileServerCommand();
  RegisterDirectives();
}

}  // namespace fileserver
