#pragma once

// The service manager's notification protocol (sd_notify): READY=1, STATUS=... . Outside
// systemd (no NOTIFY_SOCKET) every call does nothing.

#include <string_view>

namespace platform::systemd {

// Sends the state lines ("READY=1", "STATUS=text"); false when not sent (no manager or an
// error), which callers may ignore.
bool Notify(std::string_view state);

}  // namespace platform::systemd
