#pragma once

#include "platform/base/clock.h"

namespace Nats {

// Waits 3 s, connects to "nats://" + conf::NatsServer_Url and sets lib::Nats once. A failed
// first connection ends the process with a non-zero status (the error on standard error).
void NatsInit();
// The same with the initial wait injectable (for tests and fee-charge), and the exit status of a
// failed first connection (the service's is 1).
void NatsInit(const platform::Sleeper& sleeper, int exit_status = 1);

}  // namespace Nats
