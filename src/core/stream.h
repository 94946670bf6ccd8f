// An open event stream (text/event-stream): the frame makes one per live page, and any
// thread may write events to it.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace core {

class EventStream {
 public:
  virtual ~EventStream() = default;
  // Queues already formatted event text ("data: …\n\n") for the client. Never blocks;
  // answers false once the client is gone or too slow to keep up (the stream is then
  // closed for good and the caller should forget it).
  virtual bool send(std::string chunk) = 0;
  virtual bool is_open() const = 0;
  virtual void close() = 0;
  // Chunks handed to send() that have not reached the socket yet: how far the client
  // has fallen behind.
  virtual size_t unsent() const { return 0; }
};
using StreamPtr = std::shared_ptr<EventStream>;

}  // namespace core
