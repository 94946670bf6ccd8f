#include "core/http.h"

#include <curl/curl.h>

#include "core/env.h"
#include "core/text.h"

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
}  // namespace

void global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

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
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&res.body, req.max_body_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && req.max_body_bytes && res.body.size() <= req.max_body_bytes) {
    res.error = "resposta grande demais";
    res.body.clear();
  } else if (rc != CURLE_OK) {
    res.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return res;
}

std::string base_url(const std::string& var, const std::string& fallback) {
  std::string v = env(var);
  if (v.empty()) v = fallback;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace core::http
