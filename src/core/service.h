// Background services: threads that wait, repeat, survive their own errors, and stop
// promptly when the program ends.
#pragma once
#include <functional>
#include <string>

namespace core {

// Divides every background delay and period: the scale of the start-up configuration
// (set_timer_scale), 1 until it is set. Thread-safe.
double timer_scale();
// Sets that scale; a value that is not above 0 counts as 1.
void set_timer_scale(double scale);
// The scale written in `text` (BRENVO_TIMER_SCALE): a positive number, else 1.
double parse_timer_scale(const std::string& text);

// One background service, as the launcher's table lists it.
struct Service {
  std::string name;              // the tag of its log lines
  double first_delay_s = 0;      // before the first run
  double period_s = 0;           // between runs; <= 0 runs once
  std::function<void()> run;     // one round; may throw
};

// Starts a thread for the service: it waits `first_delay_s`, then runs `run` every
// `period_s` seconds, both divided by timer_scale(). Every error of a round is caught
// and printed as "[name] erro: {e}"; the thread never ends the process. Waiting is on
// a condition variable, so stop_services() ends it at once.
void run_service(Service service);

// Wakes every service, lets a round in progress finish, and joins the threads.
// Idempotent; services started afterwards are refused.
void stop_services();

}  // namespace core
