/*
 * Keeps message content on disk, with writer and reader finding the same file through the path
 * derived from the message id.
 */
#include "whatsapp/received_media.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/crypto.h"
#include "store/received_files.h"

namespace whatsapp {

namespace fs = std::filesystem;

std::string received_media_path(const std::string& msg_id) { return store::received_file(msg_id); }

bool keep_received_media(const std::string& msg_id, const std::string& bytes) {
  const std::string path = received_media_path(msg_id);
  if (path.empty()) return false;
  // The error_code overloads report failures through ec instead of throwing.
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return false;
  // The random suffix keeps simultaneous writers of one message apart, and staying in the target's
  // folder lets the rename work within one file system.
  const std::string tmp = path + ".tmp-" + core::random_hex(6);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      fs::remove(tmp, ec);
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  // Existence decides the result, so a failed rename still succeeds if another writer's file is
  // there.
  return fs::exists(path, ec);
}

std::optional<std::string> read_received_media(const std::string& msg_id) {
  const std::string path = received_media_path(msg_id);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file comes back as an empty string, not as none.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace whatsapp
