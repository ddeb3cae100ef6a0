#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace platform {

using TimePoint = std::chrono::system_clock::time_point;

// Everything that reads the clock or waits takes one of these, so tests can cross midnight,
// age files and skip retry waits without sleeping.
using Clock = std::function<TimePoint()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

inline TimePoint SystemNow() { return std::chrono::system_clock::now(); }
inline void SystemSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace platform
