// Background services: daemon threads that wait, repeat, and survive their own errors.
#pragma once
#include <functional>
#include <string>

namespace core {

// Divides every background delay and period (BRENVO_TIMER_SCALE, default 1).
double timer_scale();

// Starts a detached thread that waits `first_delay_s`, then runs `fn` every `period_s`
// seconds (once when period_s <= 0). Every error of `fn` is caught and printed as
// "[name] erro: {e}"; the thread never ends the process.
void run_service(const std::string& name, double first_delay_s, double period_s, std::function<void()> fn);

}  // namespace core
