#pragma once

// What became of each WeChat binding a balance warning was meant for, kept in the database so
// that a later run (or another instance) resends only what did not arrive, and a claim so that
// two instances never deliver the same warning at once, and a key that lets a warning be stored
// only once. Tables of our own: warning_delivery, warning_delivery_claim and
// warning_delivery_stored, created on first use.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/Warning/Warning.h"
#include "platform/base/clock.h"
#include "platform/base/datetime.h"
#include "platform/sql/sql.h"

namespace models {

// delivered: the gateway answered success; refused: it answered otherwise (final);
// not delivered: no answer, no responders, closed link, breaker open, administrator unreadable.
enum class Delivery { kDelivered, kRefused, kNotDelivered };
const char* Delivery_Text(Delivery d);  // "delivered", "refused", "not_delivered"

// A warning by what names it before it has an id: company, type and T_Ut (a balance warning's
// T_Ut is its charge's moment).
struct DeliveryKey {
  int64_t T_pid = 0;
  int64_t T_tp = 0;
  platform::DateTime T_Ut;
};

// Rows with an empty openid stand for more than one binding: admin_id 0 for the whole fan-out
// (not made: the gateway was known gone), an administrator's id for that administrator (its row
// could not be read).
inline constexpr int64_t kWholeFanOut = 0;
struct DeliveryRow {
  int64_t admin_id = 0;
  std::string openid;
  Delivery outcome = Delivery::kNotDelivered;
};

std::pair<std::vector<DeliveryRow>, platform::sql::SqlError> Read_Deliveries(const DeliveryKey& k);
// Writes (or overwrites) one binding's outcome; tries counts the writes.
platform::sql::SqlError Put_Delivery(const DeliveryKey& k, int64_t admin_id,
                                     const std::string& openid, Delivery outcome,
                                     const platform::Clock& clock);
platform::sql::SqlError Drop_Delivery(const DeliveryKey& k, int64_t admin_id,
                                      const std::string& openid);

// Stores warning w (named by T_pid, T_tp, T_Ut) unless it is stored already: the warning row and,
// in the same transaction, its key in warning_delivery_stored. A store tried again after its
// answer was lost (the first try's commit perhaps still under way), or another instance's store
// of the same warning on another cluster node, stops at that key instead of writing the warning
// a second time. stored: written by this call; false with no error when it was there already.
std::pair<bool, platform::sql::SqlError> Store_Warning_Once(
    const Warning& w, const platform::Clock& clock = platform::SystemNow);

// Takes the warning's claim: true when this caller holds it now, because there was none, or its
// holder's last sign of life (claimed_at) is not after now - stale_after (a killed run), or it is
// this owner's already. Decided by one insert on the primary key or one conditional update, so a
// cluster's certification lets only one node win. owner names the claimant (Claim_Owner()).
std::pair<bool, platform::sql::SqlError> Claim_Delivery(const DeliveryKey& k,
                                                        const std::string& owner,
                                                        platform::TimePoint now,
                                                        std::chrono::seconds stale_after);
// The holder's sign of life: claimed_at = now.
void Renew_Delivery(const DeliveryKey& k, const std::string& owner, platform::TimePoint now);
void Release_Delivery(const DeliveryKey& k, const std::string& owner);
// Host, pid and a number of its own: each call a new owner.
std::string Claim_Owner();

}  // namespace models
