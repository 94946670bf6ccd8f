/*
 * Turns a message id into the path of its content file, and deletes that file through the same
 * mapping.
 */
#include "store/received_files.h"

#include <cctype>
#include <filesystem>

#include "core/crypto.h"
#include "store/schema.h"

namespace store {

namespace fs = std::filesystem;

namespace {
bool plain_name(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  // The unsigned type matters: std::isalnum is undefined for the negative values other bytes could
  // give.
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}
}  // namespace

std::string received_folder() {
  std::error_code ec;
  fs::path db = fs::absolute(store::db_path(), ec);
  if (ec) db = store::db_path();
  return (db.parent_path() / "midia" / "recebidas").string();
}

std::string received_file(const std::string& msg_id) {
  if (msg_id.empty()) return "";
  // An id such as "../x" is hashed, so its separators and dots never reach the path.
  return (fs::path(received_folder()) / (plain_name(msg_id) ? msg_id : core::sha256_hex(msg_id))).string();
}

bool remove_received_file(const std::string& msg_id) {
  const std::string path = received_file(msg_id);
  if (path.empty()) return false;
  // With error codes, a missing file or a failed delete answers false instead of throwing.
  std::error_code ec;
  // Only a plain file of the folder itself: never a link's target, never a folder.
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::path(path).parent_path() != fs::path(received_folder()))
    return false;
  return fs::remove(path, ec) && !ec;
}

}  // namespace store
