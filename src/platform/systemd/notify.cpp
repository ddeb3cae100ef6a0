#include "platform/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace platform::systemd {

bool Notify(std::string_view state) {
  // unset_environment 0: later notifications (STATUS= after each run) use the same socket.
  return sd_notify(0, std::string(state).c_str()) > 0;
}

}  // namespace platform::systemd
