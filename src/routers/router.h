#pragma once

#include "platform/web/server.h"

namespace routers {

// Binds "/" to MainController for all sixteen methods the HTTP layer accepts.
void Init(platform::web::Server& server);

}  // namespace routers
