#pragma once

#include "platform/web/controller.h"

namespace controllers {

// The controller of "/": no handlers of its own, so every answer is the HTTP layer's default.
class MainController : public platform::web::Controller {};

}  // namespace controllers
