// The files of received content, beside the database under midia/recebidas: one per
// message id, kept by inbound processing and deleted by the retention cleanup with the
// message's row.
#pragma once
#include <string>

namespace store {

// The folder: `{database folder}/midia/recebidas`.
std::string received_folder();
// The file of the message's content: its id when that is only letters, digits, "-" and
// "_" (at most 100), else the id's SHA-256 in hexadecimal; either way a plain name inside
// the folder. Empty for an empty id.
std::string received_file(const std::string& msg_id);
// Deletes the message's file when there is one; answers whether a file was deleted.
bool remove_received_file(const std::string& msg_id);

}  // namespace store
