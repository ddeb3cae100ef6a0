/*
 * Registers one route on the server; the method list comes from KnownMethods.
 */
#include "routers/router.h"

#include "controllers/MainController.h"

namespace routers {

void Init(platform::web::Server& server) {
  server.Handle<controllers::MainController>("/", platform::web::KnownMethods());
}

}  // namespace routers
