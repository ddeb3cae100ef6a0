#pragma once

// Lines of a warning's journal (T_Log) that one part writes and another reads back: whether a
// warning still has to be delivered is decided by searching its journal for them.

namespace models {

// A company with nobody to notify (WarningNotice::WarningToUser).
inline constexpr const char* kNobodyToNotifyLine = "！！！没有要通知的用户！！！\n";
// A binding (or, from the charging run, a whole warning) not sent because the gateway was
// plainly unreachable (NatsServer); such a warning is delivered later.
inline constexpr const char* kGatewayDownLine = "---->微信服务通讯 不可达！未发送,网关恢复后补发\n";
// Opens a later delivery of a balance warning (the charging run's recovery).
inline constexpr const char* kResendLine = "---->补发: 扣费后未送达的余额报警\n";
// Ends a delivery which left bindings not delivered (no answer, an administrator unreadable);
// warning_delivery names them, and a later run sends those alone.
inline constexpr const char* kNotDeliveredLine = "---->微信通知 未全部送达！待补发\n";

}  // namespace models
