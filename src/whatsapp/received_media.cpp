#include "whatsapp/received_media.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/crypto.h"
#include "whatsapp/channel.h"

namespace whatsapp {

namespace fs = std::filesystem;

namespace {
bool plain_name(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}
}  // namespace

std::string received_media_path(const std::string& msg_id) {
  if (msg_id.empty()) return "";
  const std::string name = plain_name(msg_id) ? msg_id : core::sha256_hex(msg_id);
  return (fs::path(_pasta_midia()) / "recebidas" / name).string();
}

bool keep_received_media(const std::string& msg_id, const std::string& bytes) {
  const std::string path = received_media_path(msg_id);
  if (path.empty()) return false;
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return false;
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
  return fs::exists(path, ec);
}

std::optional<std::string> read_received_media(const std::string& msg_id) {
  const std::string path = received_media_path(msg_id);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace whatsapp
