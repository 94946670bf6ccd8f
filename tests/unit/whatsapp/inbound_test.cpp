// What inbound processing reads off a record, the media cache's order, and the registry's
// rule for a page that falls behind (with a stream that reports its own backlog).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/messages.h"
#include "whatsapp/inbound.h"
#include "whatsapp/live.h"

namespace {

using nlohmann::json;

// Calls the inbound helpers directly and compares what they return: text and media read from a
// message, timestamps, number spellings, the media cache and the live registry. The cache and the
// registry are process-wide and reached through free functions, so the cache test fills the cache
// to its limit first, and the registry test keeps to a stream name of its own. The message tests
// are tables, with one row for each rule and the row's name in the failure text. FakeStream stands
// in for a browser page.
TEST(InboundExtract, DisplayTextAndMediaFollowTheFirstMatchingKind) {
  struct Case {
    const char* name;
    json message;
    std::string type;
    std::string text;
    std::string media_type;  // empty: no descriptor
  } cases[] = {
      {"empty", json::object(), "conversation", "", ""},
      {"not an object", "texto solto", "conversation", "", ""},
      {"plain text", {{"conversation", "Oi"}}, "conversation", "Oi", ""},
      {"type says text, nothing there", {{"imageMessage", {{"caption", "x"}}}}, "conversation", "", ""},
      {"extended text", {{"extendedTextMessage", {{"text", "com link"}}}}, "extendedTextMessage", "com link", ""},
      {"image caption", {{"imageMessage", {{"caption", "Olá"}}}}, "imageMessage", "Olá", "imageMessage"},
      {"video file name", {{"videoMessage", {{"fileName", "v.mp4"}}}}, "videoMessage", "v.mp4", "videoMessage"},
      {"audio label", {{"audioMessage", {{"ptt", true}}}}, "audioMessage", "🎵 Áudio", "audioMessage"},
      {"document label", {{"documentMessage", json::object()}}, "documentMessage", "📄 Documento", "documentMessage"},
      {"sticker label", {{"stickerMessage", json::object()}}, "stickerMessage", "😊 Figurinha", "stickerMessage"},
      {"gif by type only", {{"outra", 1}}, "gifPlayback", "🎞️ GIF", "gifPlayback"},
      {"image before audio", {{"audioMessage", json::object()}, {"imageMessage", json::object()}}, "x", "📷 Imagem",
       "imageMessage"},
      {"reaction", {{"reactionMessage", {{"text", "❤️"}}}}, "reactionMessage", "Reação: ❤️", ""},
      {"unknown kind", {{"pollCreationMessage", {{"name", std::string(200, 'p')}}}}, "pollCreationMessage",
       std::string(R"({"pollCreationMessage":{"name":")") + std::string(68, 'p'), ""},
  };
  // The type field outranks the message's keys when it says conversation, so an imageMessage there
  // yields neither text nor media. An unknown kind falls back to its JSON cut at 100 characters:
  // 32 of opening syntax plus 68 of the 200 p's.
  for (const auto& k : cases) {
    auto ex = whatsapp::_extract_message(k.message, k.type);
    EXPECT_EQ(ex.text, k.text) << k.name;
    // A missing descriptor reads as the empty string, so one column covers both the kind of media
    // and its absence.
    EXPECT_EQ(ex.media ? ex.media->type : "", k.media_type) << k.name;
  }
  // Fields of the wrong kind or missing take defaults: the numeric url becomes "", caption and
  // fileName are "", isAnimated is false. The fractional seconds are kept.
  auto voice = whatsapp::_extract_message(
      {{"audioMessage", {{"ptt", true}, {"seconds", 3.5}, {"base64", "QQ=="}, {"mimetype", "audio/ogg"}, {"url", 7}}}},
      "audioMessage");
  // Stops here if there is no descriptor, because the next check dereferences it.
  ASSERT_TRUE(voice.media);
  EXPECT_EQ(whatsapp::media_to_json(*voice.media),
            json({{"type", "audioMessage"}, {"url", ""}, {"base64", "QQ=="}, {"mimetype", "audio/ogg"}, {"caption", ""},
                  {"fileName", ""}, {"ptt", true}, {"seconds", 3.5}, {"isAnimated", false}}));
}

TEST(InboundExtract, MessageTimesReadAsSeconds) {
  struct Case {
    json ts;
    long long seconds;
  } cases[] = {
      {1700000000, 1700000000},        {1700000000999LL, 1700000000}, {"1700000000", 1700000000},
      {" 1700000000 ", 1700000000},    {1700000000.7, 1700000000},     {100000000000LL, 100000000000LL},
      {100000000001LL, 100000000},     {"abc", 0},                      {-1, 0},
      {"-1700000000", 0},              {1e300, 0},                      {json::object({{"low", 5}, {"high", 0}}), 5},
      {json::array({1}), 0},           {true, 0},                       {nullptr, 0},
  };
  // Values above 100000000000 count as milliseconds and are divided down: 1700000000999 gives
  // 1700000000, while 100000000000 itself stays as it is. Negative, huge and non-numeric values
  // give 0, and an object is read through its low part.
  for (const auto& k : cases)
    EXPECT_EQ(whatsapp::message_seconds({{"messageTimestamp", k.ts}}), k.seconds) << k.ts.dump();
  EXPECT_EQ(whatsapp::message_seconds(json::object()), 0);
}

TEST(InboundStore, OtherBrazilianSpelling) {
  // The ninth digit goes in after the first four: 5511 + 9 + 87654321. The reverse drops it,
  // provided the fifth digit is a 9.
  EXPECT_EQ(db::other_spelling("551187654321"), "5511987654321");
  EXPECT_EQ(db::other_spelling("5511987654321"), "551187654321");
  EXPECT_EQ(db::other_spelling("5511887654321"), "") << "13 digits without the 9";
  EXPECT_EQ(db::other_spelling("14155550100"), "");
}

TEST(MediaCache, TheEntryWrittenLongestAgoGoesFirst) {
  // Fills the cache to its limit, so that the next new key has to push one out.
  for (int i = 0; i < 500; ++i) whatsapp::_media_cache_put("m" + std::to_string(i), {{"n", i}});
  EXPECT_EQ(whatsapp::_media_cache_size(), 500u);
  whatsapp::_media_cache_put("m0", {{"n", "de novo"}});  // rewriting protects it
  (void)whatsapp::_media_cache_get("m1");                 // reading does not
  // m0 was rewritten, which leaves m1 as the oldest write although it has just been read.
  whatsapp::_media_cache_put("m500", {{"n", 500}});
  EXPECT_EQ(whatsapp::_media_cache_size(), 500u);
  EXPECT_EQ(whatsapp::_media_cache_get("m1"), nullptr);
  ASSERT_NE(whatsapp::_media_cache_get("m0"), nullptr);
  EXPECT_EQ((*whatsapp::_media_cache_get("m0"))["n"], "de novo");
  EXPECT_NE(whatsapp::_media_cache_get("m2"), nullptr);
}

// A page whose unsent events the test sets.
class FakeStream : public core::EventStream {
 public:
  // Refuses chunks after close, so got holds just what reached the page while it was open.
  bool send(std::string chunk) override {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return false;
    got.push_back(std::move(chunk));
    return true;
  }
  bool is_open() const override {
    std::lock_guard<std::mutex> lock(mu);
    return !closed;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
  // Reports the number the test set, not the size of got, so a lag can be staged without a slow
  // reader.
  size_t unsent() const override {
    std::lock_guard<std::mutex> lock(mu);
    return behind;
  }
  // Mutable because the const methods lock it too.
  mutable std::mutex mu;
  std::vector<std::string> got;
  size_t behind = 0;
  bool closed = false;
};

TEST(LiveRegistry, APageAHundredEventsBehindIsClosedAndForgotten) {
  auto page = std::make_shared<FakeStream>();
  auto other = std::make_shared<FakeStream>();
  whatsapp::open_live_stream("unit-lag", page);
  whatsapp::open_live_stream("unit-lag", other);
  // Opening a stream sends the connected event straight away, which makes it the first chunk.
  ASSERT_EQ(page->got.size(), 1u);
  EXPECT_EQ(page->got[0], "data: {\"type\":\"connected\"}\n\n");
  // One below the limit still gets the event. At the limit the page is closed instead and the
  // event is not sent to it, so got stays at two chunks: connected and n = 1.
  page->behind = whatsapp::k_max_unsent_events - 1;
  whatsapp::_broadcast("unit-lag", {{"type", "message"}, {"n", 1}});
  EXPECT_EQ(page->got.back(), "data: {\"n\":1,\"type\":\"message\"}\n\n");
  page->behind = whatsapp::k_max_unsent_events;
  whatsapp::_broadcast("unit-lag", {{"type", "message"}, {"n", 2}});
  EXPECT_TRUE(page->closed) << "closed, so the page reconnects";
  EXPECT_EQ(page->got.size(), 2u);
  // Closing one page does not keep the same broadcast from the others under that name.
  EXPECT_EQ(other->got.back(), "data: {\"n\":2,\"type\":\"message\"}\n\n");
  EXPECT_EQ(whatsapp::live_clients("unit-lag"), 1u);
  // A page gone on its own is forgotten at the next broadcast.
  other->close();
  whatsapp::_broadcast("unit-lag", {{"type", "message"}, {"n", 3}});
  EXPECT_EQ(whatsapp::live_clients("unit-lag"), 0u);
}

// A page whose every event after `connected` holds the sender until the test lets it go.
class HoldingStream : public FakeStream {
 public:
  bool send(std::string chunk) override {
    std::unique_lock<std::mutex> lock(hold_mu);
    if (++sends > 1) {
      held = true;
      hold_cv.notify_all();
      hold_cv.wait(lock, [this] { return released; });
    }
    lock.unlock();
    return FakeStream::send(std::move(chunk));
  }
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  int sends = 0;
  bool held = false, released = false;
};

// The webhook's broadcast is handed to the fan-out queue: the caller goes on while a page
// still holds the event, and the page gets it afterwards.
TEST(LiveRegistry, ALaterBroadcastNeverWaitsForAPage) {
  auto page = std::make_shared<HoldingStream>();
  whatsapp::open_live_stream("unit-held", page);
  whatsapp::_broadcast_later("unit-held", {{"type", "message"}, {"n", 1}});  // returns at once
  {
    std::unique_lock<std::mutex> lock(page->hold_mu);
    ASSERT_TRUE(page->hold_cv.wait_for(lock, std::chrono::seconds(10), [&] { return page->held; }));
    page->released = true;
    page->hold_cv.notify_all();
  }
  ASSERT_TRUE(whatsapp::wait_broadcasts_idle(std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(page->mu);
  EXPECT_EQ(page->got.back(), "data: {\"n\":1,\"type\":\"message\"}\n\n");
}

}  // namespace
