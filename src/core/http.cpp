#include "core/http.h"

#include <mutex>

#include <curl/curl.h>

#include "core/env.h"
#include "core/text.h"
#include "core/work_queue.h"

namespace core::http {
namespace {
struct BodySink {
  std::string* body;
  size_t cap;  // 0: none
};

size_t on_body(char* ptr, size_t size, size_t n, void* ud) {
  auto* sink = static_cast<BodySink*>(ud);
  // Answering fewer bytes than given makes curl stop with a write error.
  if (sink->cap && sink->body->size() + size * n > sink->cap) return 0;
  sink->body->append(ptr, size * n);
  return size * n;
}

size_t on_header(char* ptr, size_t size, size_t n, void* ud) {
  std::string line(ptr, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    static_cast<Headers*>(ud)->emplace_back(ascii_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * n;
}
constexpr long k_max_idle_connections = 64;

// One share for the whole process: connections, DNS answers and TLS sessions outlive
// the easy handle of one call, so repeated calls to the same host skip the TCP and TLS
// handshakes. Each easy handle is still used by one call alone, with its own time-outs;
// the share's locks are held only while curl looks up or stores an entry, never while a
// request waits on the network.
class Share {
 public:
  Share() : m_share(curl_share_init()) {
    if (!m_share) return;
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Never cleaned up: handles of calls still running at exit may hold it.
  CURLSH* get() const { return m_share; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->m_locks[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->m_locks[slot(data)].unlock(); }
  static size_t slot(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return i < k_slots ? i : 0;
  }
  static constexpr size_t k_slots = CURL_LOCK_DATA_LAST;
  CURLSH* m_share;
  std::mutex m_locks[k_slots];
};

CURLSH* shared() {
  static Share* share = new Share();
  return share->get();
}

}  // namespace

void global_init() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  shared();
}

std::string escape(const std::string& text) {
  static const char* k_hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 15];
    }
  }
  return out;
}

Response send(const Request& req) {
  Response res;
  CURL* c = curl_easy_init();
  if (!c) {
    res.error = "curl indisponível";
    return res;
  }
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* share = shared()) curl_easy_setopt(c, CURLOPT_SHARE, share);
  // Idle connections the shared cache keeps: one per concurrent caller of a busy host
  // (curl's default of 5 closed most of them under load).
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, k_max_idle_connections);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&res.body, req.max_body_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_mime* mime = nullptr;
  if (!req.form.empty()) {
    mime = curl_mime_init(c);
    for (const auto& f : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, f.name.c_str());
      curl_mime_data(part, f.data.data(), f.data.size());
      if (!f.filename.empty()) curl_mime_filename(part, f.filename.c_str());
      if (!f.content_type.empty()) curl_mime_type(part, f.content_type.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (req.ends_on_stop) {
    // libcurl calls this at least once a second, also while the peer says nothing.
    curl_xferinfo_callback give_up = [](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      return core::stopping() ? 1 : 0;
    };
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, give_up);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.ends_on_stop) {
    res.error = "interrompida: o programa está encerrando";
  } else if (rc == CURLE_WRITE_ERROR && req.max_body_bytes && res.body.size() <= req.max_body_bytes) {
    res.error = "resposta grande demais";
    res.body.clear();
  } else if (rc != CURLE_OK) {
    res.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  curl_mime_free(mime);
  return res;
}

std::string unescape(const std::string& text) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex(text[i + 1])) >= 0 && (lo = hex(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base_url(const std::string& var, const std::string& fallback) {
  std::string v = env(var);
  if (v.empty()) v = fallback;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace core::http
