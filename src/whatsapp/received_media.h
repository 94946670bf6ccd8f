// Content that arrives inside a message record (Base64) is kept as a file of the media
// folder, under midia/recebidas, named by its message id and written once; rows, caches
// and events carry only the reference, and the media proxy serves the file.
#pragma once
#include <optional>
#include <string>

namespace whatsapp {

// The file of the message's content (store::received_file). Empty for an empty id.
std::string received_media_path(const std::string& msg_id);
// Writes the bytes once (an existing file stays as it is), through a temporary file so a
// reader never sees half of it. False when it could not be written. Any thread.
bool keep_received_media(const std::string& msg_id, const std::string& bytes);
// The content kept for the message, or none.
std::optional<std::string> read_received_media(const std::string& msg_id);

}  // namespace whatsapp
