// Live events: the registry of open pages per WhatsApp number and the message stream's
// polling, both kept by one timer thread instead of a thread per page.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/stream.h"
#include "store/messages.h"

namespace whatsapp {

// A page that falls this many events behind is closed (it reconnects and reloads).
inline constexpr size_t k_max_unsent_events = 100;

// Encodes the payload once (values without a JSON form as text) and offers it to every
// open live stream of the instance; a stream 100 events behind, or gone, is closed and
// forgotten. Never waits. Any thread.
void _broadcast(const std::string& instance, const nlohmann::json& payload);
// The same, off the caller's thread: the event goes to the fan-out queue (in order per
// instance), so that a webhook's answer never waits on the pages. Past the queue's bound
// the event is dropped with a log line. Any thread.
void _broadcast_later(const std::string& instance, const nlohmann::json& payload);
// Waits until every event handed to _broadcast_later went out; false after `within`.
// For tests and benchmarks.
bool wait_broadcasts_idle(std::chrono::milliseconds within);

// Registers the stream for the instance's events, then sends `connected`; a `ping`
// follows every 25 s (divided by the timer scale) without an event. Any thread.
void open_live_stream(const std::string& instance, core::StreamPtr stream);
// Open live streams registered for the instance.
size_t live_clients(const std::string& instance);

// Sends `connected`, then every 3 s the inbox and outgoing touches rows past `mark` within
// the scope (20 of each per round) and a `ping`; after a failed round an `error` event and
// 5 s of rest.
void open_message_stream(core::StreamPtr stream, db::StreamMark mark, db::MessageScope scope);

// Read receipts for the messages a conversation just marked read: by default a
// markMessageAsRead call through the gateway; tests set a recording hook.
using ReadReceiptsHook =
    std::function<void(const std::string& instance, const std::string& phone, const std::vector<std::string>& ids)>;
void set_read_receipts_hook(ReadReceiptsHook hook);
// Hands the ids (without empty ones and the test id "TEST123") to the hook on a small
// bounded queue (a full one drops the receipts with a line); returns at once. Nothing happens without a hook or ids.
void _send_read_receipts(const std::string& instance, const std::string& phone, std::vector<std::string> ids);

}  // namespace whatsapp
