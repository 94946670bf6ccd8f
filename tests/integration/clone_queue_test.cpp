// The operator's side of the clone through the real routes: approvals that go out once and
// are recorded only when the gateway took them, bulk actions item by item, the queue list,
// the manual send, and the web searches with their three sources.
#include <condition_variable>
#include <thread>

#include "clone/web_search.h"
#include "integration/clone_fixture.h"
#include "store/companies.h"

namespace {

using clone_test::CloneApp;
using nlohmann::json;

class CloneQueue : public CloneApp {
 protected:
  static void SetUpTestSuite() {
    CloneApp::SetUpTestSuite();
    web = new fakes::FakeServer();
    // The three sources share one server and are told apart by path: /search, /html/ and /. That
    // makes the order in which they were asked readable from a single list of requests.
    core::set_runtime_env("TAVILY_BASE_URL", web->base_url());
    core::set_runtime_env("DUCKDUCKGO_HTML_URL", web->base_url());
    core::set_runtime_env("DUCKDUCKGO_API_URL", web->base_url());
  }
  static void TearDownTestSuite() {
    // The variables go before the server they point to is deleted. The API key is in the list
    // because a test sets it as well.
    for (const char* v : {"TAVILY_BASE_URL", "DUCKDUCKGO_HTML_URL", "DUCKDUCKGO_API_URL", "TAVILY_API_KEY"})
      core::unset_env(v);
    delete web;
    web = nullptr;
    CloneApp::TearDownTestSuite();
  }
  void SetUp() override {
    CloneApp::SetUp();
    web->reset();
    // A search key may come from the environment or from the table cleared below. Both must be
    // empty at the start, or a search in a later test would go to Tavily first instead of the
    // results page.
    core::unset_env("TAVILY_API_KEY");
    exec("DELETE FROM system_api_keys");
    // Signed in once and kept for the whole suite, so the tests after the first reuse the session.
    if (!ana) ana = std::make_unique<ts::Client>(signed_in("ana@loja.com"));
  }

  // A queued proposal for Maria on the shop's number; its id.
  static long long queued(const std::string& proposal, const std::string& phone = "5562991125523",
                          const std::string& instance = "loja", long long project = 1,
                          const std::string& status = "pending", const std::string& created = "2027-01-06 12:00:00") {
    // The question, the intimacy level "proximo" and the confidence 60 are fixed, and the tests
    // compare against them. The creation time is a parameter because the queue list is ordered by
    // it.
    exec("INSERT INTO clone_pending (project_id, instance_name, contact_phone, contact_name, message_in,"
         " generated_response, intimacy_level, confidence, status, created_at) VALUES (" +
         std::to_string(project) + ", '" + instance + "', '" + phone + "', 'Maria', 'Tem frete?', '" + proposal +
         "', 'proximo', 60, '" + status + "', '" + created + "')");
    return scalar("SELECT MAX(id) FROM clone_pending");
  }

  // A GET goes out with an empty body and the other methods with JSON, an empty object by default.
  // The CSRF header is sent with each of them.
  ts::Reply call(const std::string& method, const std::string& path, const json& body = json::object()) {
    return ana->send(method, path, method == "GET" ? "" : body.dump(), "application/json", {{"X-CSRFToken", ana->csrf()}});
  }
  // A body that isn't JSON gives a discarded value instead of a parse exception, so a comparison
  // with the expected object fails and can print the reply.
  static json parsed(const ts::Reply& r) { return json::parse(r.body, nullptr, false); }

  // Waits (on the condition, not a fixed time) until the search request leaves "approved".
  static std::string settled_search(long long sid) {
    // The approval route answers before the search has run, so the result has to be waited for. If
    // twenty seconds pass, "approved" is returned and the caller's comparison fails by naming that
    // status.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string status;
    do {
      status = text("SELECT status FROM clone_search_requests WHERE id = " + std::to_string(sid));
      if (status != "approved") return status;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return status;
  }
  static long long search_request(const std::string& status = "pending") {
    // The context column holds the contact's own message, which later appears in the model's
    // prompt as the original message. The query is what the web is asked.
    exec("INSERT INTO clone_search_requests (project_id, instance_name, contact_phone, query, context, status)"
         " VALUES (1, 'loja', '5562991125523', 'frete para Goiânia', 'Vocês entregam em Goiânia?', '" + status + "')");
    return scalar("SELECT MAX(id) FROM clone_search_requests");
  }
  // DuckDuckGo's results page with these snippets.
  static void ddg_page(const std::vector<std::string>& snippets) {
    std::string html = "<html><body>";
    for (const auto& s : snippets)
      html += s.rfind("<", 0) == 0 ? s + "\n" : "<a class=\"result__snippet\" href=\"/x\">" + s + "</a>\n";
    web->reply("GET", "/html/", fakes::text(html + "</body></html>", 200, "text/html"));
  }

  static inline fakes::FakeServer* web = nullptr;
  static inline std::unique_ptr<ts::Client> ana;
};

// Takes one item through its whole life: a refused send, an edited approval, a second approval,
// the gateway's echo of the message and a late rejection. The order matters, since each step
// relies on the status and the rows left by the one before.
TEST_F(CloneQueue, AnApprovalGoesOutOnceAndIsRecordedOnlyWhenTheGatewayTookIt) {
  exec("INSERT INTO leads (phone, name, status, company_id) VALUES ('5562991125523', 'Maria', 'novo', 1)");
  const long long id = queued("Temos sim!");
  const std::string path = "/api/projects/1/clone/queue/" + std::to_string(id);

  // The gateway refuses: the item keeps its status and nothing is logged.
  send_status = 500;
  auto r = call("POST", path + "/approve");
  // The gateway's failure is passed on as 502, with its own answer under detail. The item must
  // still be pending, or the operator could not try again.
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(parsed(r)["error"], "Falha ao enviar via Evolution API");
  EXPECT_EQ(parsed(r)["detail"]["error"], "Connection Closed");
  EXPECT_EQ(text("SELECT status FROM clone_pending WHERE id = " + std::to_string(id)), "pending");
  // The two counts can't be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log") + scalar("SELECT COUNT(*) FROM touches"), 0);

  // An edited text goes out trimmed, recorded as the clone's reply under the gateway's id.
  send_status = 200;
  r = call("POST", path + "/approve", {{"text", "  Temos sim, e o frete é grátis!  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r), json({{"ok", true}}));
  ASSERT_EQ(sends().size(), 2u);
  const json sent = json::parse(sends()[1].body);
  EXPECT_EQ(sent["number"], "5562991125523@s.whatsapp.net");
  EXPECT_EQ(sent["text"], "Temos sim, e o frete é grátis!");
  EXPECT_EQ(text("SELECT status FROM clone_pending WHERE id = " + std::to_string(id)), "sent");
  // An edited text is still logged as the clone's and with was_corrected 0; a correction is a
  // separate matter. In SQL a null in any part would make the joined text null, so the match also
  // shows that all five columns are filled.
  EXPECT_EQ(text("SELECT generated_by || '|' || was_corrected || '|' || message_in || '|' || message_out || '|' ||"
                 " intimacy_level FROM clone_message_log"),
            "clone|0|Tem frete?|Temos sim, e o frete é grátis!|proximo");
  // The id the gateway gave is what links the stored message to its echo. The webhook record below
  // carries it, and that is how the echo is known as already stored.
  const std::string msg_id = text("SELECT msg_id FROM touches");
  EXPECT_EQ(msg_id.rfind("EVO-", 0), 0u) << msg_id;

  // A second approval (a double click) sends nothing.
  r = call("POST", path + "/approve");
  EXPECT_EQ(parsed(r), json({{"ok", true}, {"ja_enviada", true}}));
  EXPECT_EQ(sends().size(), 2u);

  // The echo is ours: no second row, and not the operator's writing.
  ASSERT_EQ(post(upsert(record("5562991125523@s.whatsapp.net", msg_id, {{"conversation", "Temos sim, e o frete é grátis!"}},
                               "Loja", true))).status,
            200);
  // The counts below would look right if the echo hadn't been handled yet, so they mean something
  // just after this wait.
  settle();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'human'"), 0);

  // Rejecting it now leaves it sent; the correction still teaches the clone.
  r = call("POST", path + "/reject", {{"correction", "  Diga o prazo também  "}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text("SELECT status FROM clone_pending WHERE id = " + std::to_string(id)), "sent");
  // The correction is stored against the clone's original proposal, "Temos sim!", and not against
  // the edited text that was sent. Its intimacy level is "formal", although the item itself has
  // "proximo".
  EXPECT_EQ(text("SELECT correction || '|' || message_out || '|' || intimacy_level FROM clone_message_log"
                 " WHERE was_corrected = 1"),
            "Diga o prazo também|Temos sim!|formal");

  // Errors.
  EXPECT_EQ(call("POST", "/api/projects/1/clone/queue/99999/approve").status, 404);
  EXPECT_EQ(call("POST", "/api/projects/1/clone/queue/abc/reject").status, 404);
  // Without a text in the request the stored proposal is what would be sent. This one is blank
  // once trimmed, so it is refused before any send.
  const long long blank = queued("   ");
  r = call("POST", "/api/projects/1/clone/queue/" + std::to_string(blank) + "/approve");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parsed(r)["error"], "texto vazio");
}

// Holds the first approval inside the gateway's handler while a second one arrives. The second
// must be answered from the item's state alone, so the item has to be claimed before the send and
// not after it.
TEST_F(CloneQueue, TwoApprovalsAtOnceSendOneMessage) {
  const long long id = queued("Temos sim!");
  std::mutex mu;
  std::condition_variable cv;
  bool in_send = false, release = false;
  on_send = [&](const fakes::Recorded&) {
    std::unique_lock<std::mutex> lock(mu);
    in_send = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  const std::string path = "/api/projects/1/clone/queue/" + std::to_string(id) + "/approve";
  ts::Reply first;
  std::thread a([&] { first = call("POST", path); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return in_send; }));
  }
  // The second operator, while the first send is under way.
  auto bob = signed_in("ana@loja.com");
  // This call returns while the first send is still held, since release is set further down. If
  // the route waited for the first send to end, the test would not get past this line. A client of
  // its own is used because the shared one is busy in the thread.
  auto second = bob.post_json(path, "{}", {{"X-CSRFToken", bob.csrf()}});
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  // The hook refers to the mutex and flags of this test, so it is removed after the join and
  // before they go out of scope.
  on_send = nullptr;
  EXPECT_EQ(parsed(second), json({{"ok", true}, {"ja_enviada", true}}));
  EXPECT_EQ(parsed(first), json({{"ok", true}}));
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log"), 1);
}

TEST_F(CloneQueue, ABulkActionTakesEachItemOnItsOwn) {
  const long long a = queued("Primeira resposta");
  const long long b = queued("Segunda resposta");
  const long long empty = queued("");
  const long long other = queued("De outro projeto", "5562991125523", "suporte", 2);
  // The gateway refuses the second item only.
  on_send = [](const fakes::Recorded& r) {
    // The status is chosen from the text of each send, so one bulk action meets both a success and
    // a refusal.
    send_status = json::parse(r.body)["text"] == "Segunda resposta" ? 500 : 200;
  };
  // Of these eight entries the first is sent and the second is refused, which gives processed 1
  // and failed 1. The rest count as neither: text that is no number, a negative id, an item with
  // an empty proposal, an unknown id, another project's item and the first id again.
  const json ids = {std::to_string(a), b, "x", -1, empty, 99999, other, std::to_string(a)};
  auto r = call("POST", "/api/projects/1/clone/queue/bulk", {{"action", "approve"}, {"ids", ids}});
  on_send = nullptr;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r), json({{"ok", true}, {"processed", 1}, {"failed", 1}}));
  EXPECT_EQ(sends().size(), 2u);
  EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM clone_pending ORDER BY id)"),
            "sent,pending,pending,pending");
  EXPECT_EQ(text("SELECT group_concat(message_out) FROM clone_message_log"), "Primeira resposta");

  // The last send of the bulk action was the refused one, which left the status at 500.
  send_status = 200;
  r = call("POST", "/api/projects/1/clone/queue/bulk", {{"action", "reject"}, {"ids", {std::to_string(b), "x", -1, other}}});
  EXPECT_EQ(parsed(r)["processed"], 1) << r.body;
  EXPECT_EQ(text("SELECT status FROM clone_pending WHERE id = " + std::to_string(b)), "rejected");
  // Deleting takes items of any status: the first is sent and the second rejected by now. The
  // other project's id is passed over, so two are processed out of three.
  r = call("POST", "/api/projects/1/clone/queue/bulk", {{"action", "delete"}, {"ids", {a, b, other}}});
  EXPECT_EQ(parsed(r)["processed"], 2) << r.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending"), 2) << "the empty one and the other project's stay";

  // A gateway that gives no answer at all: the first approval fails, the rest are not tried.
  const long long c1 = queued("Um"), c2 = queued("Dois"), c3 = queued("Três");
  // Drops the requests recorded so far, so that the single send counted below belongs to this
  // action.
  gateway->clear();
  gateway->reply("POST", "/message/sendText/*", [] {
    fakes::Reply cut = fakes::json("{}");
    // The connection ends in the middle of the body, so the approval has no usable answer. That is
    // treated otherwise than a refusal with a status, after which the bulk action above went on
    // with the remaining items.
    cut.cut_mid_body = true;
    return cut;
  }());
  r = call("POST", "/api/projects/1/clone/queue/bulk", {{"action", "approve"}, {"ids", {c1, c2, c3}}});
  // The two items that were never tried are counted as failed too, so the operator sees 3 although
  // one send was made. All three must be pending again, ready for another attempt.
  EXPECT_EQ(parsed(r), json({{"ok", true}, {"processed", 0}, {"failed", 3}})) << r.body;
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE status = 'pending' AND id IN (" + std::to_string(c1) + ", " +
                   std::to_string(c2) + ", " + std::to_string(c3) + ")"),
            3);
  // Removed so that the count at the end of the test is again the two items left by the delete.
  exec("DELETE FROM clone_pending WHERE id IN (" + std::to_string(c1) + ", " + std::to_string(c2) + ", " +
       std::to_string(c3) + ")");

  struct Bad {
    const char* name;
    json body;
    int status;
    std::string error;
  };
  // Too many ids is an error for the whole request, while unusable ids inside a list of allowed
  // size are passed over with status 200. In the last row true and 1.5 must not be read as the id
  // 1. An empty error means that processed is expected to be 0.
  const std::vector<Bad> bad = {
      {"no action", {{"ids", {1}}}, 400, "action deve ser approve, reject ou delete"},
      {"unknown action", {{"action", "send"}, {"ids", {1}}}, 400, "action deve ser approve, reject ou delete"},
      {"no ids", {{"action", "reject"}}, 400, "ids obrigatório"},
      {"ids not a list", {{"action", "reject"}, {"ids", "1,2"}}, 400, "ids obrigatório"},
      {"empty ids", {{"action", "reject"}, {"ids", json::array()}}, 400, "ids obrigatório"},
      {"100,000 ids", {{"action", "approve"}, {"ids", std::vector<int>(100000, 7)}}, 400,
       "ids: no máximo 500 itens por vez"},
      {"ids that are not numbers", {{"action", "delete"}, {"ids", {"a", true, 1.5, nullptr, json::object()}}}, 200, ""},
  };
  for (const Bad& c : bad) {
    r = call("POST", "/api/projects/1/clone/queue/bulk", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(parsed(r)["error"], c.error) << c.name;
    } else {
      EXPECT_EQ(parsed(r)["processed"], 0) << c.name;
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending"), 2);
}

TEST_F(CloneQueue, TheQueueListFiltersPagesAndNamesABadNumber) {
  // The rows are queued out of time order, so sorting by id would give a different list from
  // sorting by creation time. Newest first, the pending ones of project 1 are b at 11:00, a at
  // 09:00 and e at 08:00.
  queued("a", "5562991125523", "loja", 1, "pending", "2027-01-06 09:00:00");
  const long long newest = queued("b", "5511988887777", "loja", 1, "pending", "2027-01-06 11:00:00");
  queued("c", "5562991125523", "loja", 1, "sent", "2027-01-06 10:00:00");
  queued("d", "5562991125523", "suporte", 2, "pending", "2027-01-06 10:00:00");
  const long long other_number = queued("e", "5562991125523", "loja2", 1, "pending", "2027-01-06 08:00:00");

  struct Case {
    std::string query;
    std::vector<std::string> proposals;
    long long total, limit, offset;
  };
  // Without a status the list shows pending items. The contact filter takes digits from a phone or
  // a part of the name, so "Maria" matches all three. The limit is held at 200 and a negative
  // offset becomes 0, and the page reports the values used.
  const std::vector<Case> cases = {
      {"", {"b", "a", "e"}, 3, 50, 0},
      {"?status=sent", {"c"}, 1, 50, 0},
      {"?instance=loja", {"b", "a"}, 2, 50, 0},
      {"?contact=(62)%209911", {"a", "e"}, 2, 50, 0},
      {"?contact=Maria", {"b", "a", "e"}, 3, 50, 0},
      {"?limit=1&offset=1", {"a"}, 3, 1, 1},
      {"?limit=5000&offset=-4", {"b", "a", "e"}, 3, 200, 0},
  };
  for (const Case& c : cases) {
    auto r = call("GET", "/api/projects/1/clone/queue" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    json page = parsed(r);
    std::vector<std::string> got;
    for (const auto& item : page["items"]) got.push_back(item["generated_response"]);
    EXPECT_EQ(got, c.proposals) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["offset"], c.offset) << c.query;
  }
  for (auto [query, error] : {std::pair{"?limit=dez", "limit inválido: use um número inteiro."},
                              std::pair{"?offset=1.5", "offset inválido: use um número inteiro."}}) {
    auto r = call("GET", std::string("/api/projects/1/clone/queue") + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(parsed(r)["error"], error) << query;
  }

  // An item is queued under "loja2", yet that name isn't in the answer, so the list is not
  // gathered from the queue's rows.
  EXPECT_EQ(parsed(call("GET", "/api/projects/1/clone/queue"))["instances"], json::array({"loja"}))
      << "the numbers whose streams the page listens on";

  // One item: every column; another project's is not found.
  auto r = call("GET", "/api/projects/1/clone/queue/" + std::to_string(newest));
  EXPECT_EQ(parsed(r)["contact_phone"], "5511988887777");
  EXPECT_EQ(parsed(r)["confidence"], 60);
  EXPECT_EQ(call("GET", "/api/projects/2/clone/queue/" + std::to_string(newest)).status, 403) << "Ana is not on project 2";
  EXPECT_EQ(parsed(call("GET", "/api/projects/1/clone/queue/424242"))["error"], "não encontrado");

  // Beside it, the conversation's last stored messages, oldest first.
  exec("INSERT INTO leads (id, phone, name, status, company_id) VALUES (77, '5511988887777', 'Rui', 'novo', 1)");
  for (int i = 1; i <= 8; ++i)
    exec("INSERT INTO inbox (lead_id, remote_jid, content, received_at, instance_name) VALUES (77,"
         " '5511988887777@s.whatsapp.net', 'msg " + std::to_string(i) + "', '2027-01-06 10:0" + std::to_string(i) +
         ":00', 'loja')");
  json conversa = parsed(call("GET", "/api/projects/1/clone/queue/" + std::to_string(newest) + "/conversa"))["messages"];
  // Eight messages are stored and six come back: the newest six are chosen, 3 to 8, and then put
  // in reading order. Taking the oldest six would give 1 to 6.
  ASSERT_EQ(conversa.size(), 6u);
  EXPECT_EQ(conversa[0]["body"], "msg 3");
  EXPECT_EQ(conversa[5]["body"], "msg 8");
  EXPECT_EQ(conversa[5]["from_me"], false);

  // Editing: pending items only, never blank.
  const std::string item = "/api/projects/1/clone/queue/" + std::to_string(newest);
  EXPECT_EQ(call("PATCH", item, {{"generated_response", "  Nova proposta "}}).status, 200);
  EXPECT_EQ(text("SELECT generated_response FROM clone_pending WHERE id = " + std::to_string(newest)), "Nova proposta");
  EXPECT_EQ(parsed(call("PATCH", item, {{"generated_response", "  "}}))["error"], "generated_response obrigatório");
  // One row has this status here, the proposal "c", so the query gives a single id. An edit of it
  // gets 404, the same as an item that doesn't exist.
  const long long sent = scalar("SELECT id FROM clone_pending WHERE status = 'sent'");
  r = call("PATCH", "/api/projects/1/clone/queue/" + std::to_string(sent), {{"generated_response", "x"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parsed(r)["error"], "não encontrado ou já processado");

  // Deleting: any status, also nothing at all.
  EXPECT_EQ(parsed(call("DELETE", "/api/projects/1/clone/queue/" + std::to_string(sent))), json({{"ok", true}}));
  // Repeating the delete gives the same answer, so a double click causes no error.
  EXPECT_EQ(parsed(call("DELETE", "/api/projects/1/clone/queue/" + std::to_string(sent))), json({{"ok", true}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE id = " + std::to_string(sent)), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE id = " + std::to_string(other_number)), 1);

  // Members are not admins.
  auto beto = signed_in("beto@loja.com");
  EXPECT_EQ(beto.get("/api/projects/1/clone/queue").status, 403);
}

TEST_F(CloneQueue, AManualSendGoesFromTheProjectsNumberAndIsLoggedOnce) {
  // The lead has the number in twelve digits, 556299112552, and the waiting item has it in
  // thirteen, with the extra 9 of Brazilian mobiles after the area code. The send must treat both
  // spellings as one contact.
  exec("INSERT INTO leads (phone, name, status, company_id) VALUES ('556299112552', 'Rui', 'novo', 1)");
  const long long waiting = queued("Talvez", "5562999112552");
  const long long other_contact = queued("Talvez", "5511988887777");

  struct Bad {
    json body;
    int status;
    const char* error;
  };
  // The second row has blanks around the instance name and fails on the phone, so the name was
  // trimmed and accepted. A number of another project and one that is unknown get the same 403.
  for (const Bad& b : {Bad{{{"phone", "5562"}, {"text", "oi"}}, 400, "instance_name obrigatório"},
                       Bad{{{"instance_name", " loja "}, {"phone", "sem dígitos"}, {"text", "oi"}}, 400, "phone obrigatório"},
                       Bad{{{"instance_name", "loja"}, {"phone", "5562"}, {"text", "  "}}, 400, "text obrigatório"},
                       Bad{{{"instance_name", "suporte"}, {"phone", "5562"}, {"text", "oi"}}, 403,
                           "sem acesso a esta instância"},
                       Bad{{{"instance_name", "loja-de-outra-empresa"}, {"phone", "5562"}, {"text", "oi"}}, 403,
                           "sem acesso a esta instância"}}) {
    auto r = call("POST", "/api/projects/1/clone/send", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(parsed(r)["error"], b.error) << b.body;
  }
  EXPECT_TRUE(sends().empty());

  // A refused manual send follows the same rule as an approval: 502 with the gateway's answer
  // under detail, and nothing in the log.
  send_status = 500;
  auto r = call("POST", "/api/projects/1/clone/send", {{"instance_name", "loja"}, {"phone", "+55 (62) 9911-2552"}, {"text", "Oi"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsed(r)["detail"]["error"], "Connection Closed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log"), 0);

  send_status = 200;
  r = call("POST", "/api/projects/1/clone/send",
           {{"instance_name", "loja"}, {"phone", "+55 (62) 9911-2552"}, {"text", " Chega amanhã "}, {"context_message", "Quando chega?"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The typed number has twelve digits once its punctuation is gone, and the message goes out to
  // the thirteen-digit form.
  EXPECT_EQ(json::parse(sends().back().body)["number"], "5562999112552@s.whatsapp.net");
  // The operator wrote this text, so it is logged as human, while an approved proposal is logged
  // as the clone's.
  EXPECT_EQ(text("SELECT generated_by || '|' || message_in || '|' || message_out FROM clone_message_log"),
            "human|Quando chega?|Chega amanhã");
  EXPECT_EQ(text("SELECT status FROM clone_pending WHERE id = " + std::to_string(waiting)), "resolved")
      << "the item under the other spelling is closed";
  EXPECT_EQ(text("SELECT status FROM clone_pending WHERE id = " + std::to_string(other_contact)), "pending");

  // Its echo is neither a second log row nor a second message.
  const std::string msg_id = text("SELECT msg_id FROM touches");
  ASSERT_EQ(msg_id.rfind("EVO-", 0), 0u) << msg_id;
  ASSERT_EQ(post(upsert(record("5562999112552@s.whatsapp.net", msg_id, {{"conversation", "Chega amanhã"}}, "Loja", true)))
                .status,
            200);
  // As with an approval, the counts would also be 1 if the echo were still waiting to be handled,
  // so they are read after this.
  settle();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 1);

  // Without a context the message answered is null.
  call("POST", "/api/projects/1/clone/send", {{"instance_name", "loja"}, {"phone", "5511988887777"}, {"text", "Olá"}});
  EXPECT_EQ(text("SELECT message_in FROM clone_message_log ORDER BY id DESC LIMIT 1"), "<null>");
}

// A later source is asked when the ones before it gave nothing. The list of paths checks that as
// closely as the text does: with a Tavily answer the results page must not be fetched at all.
TEST_F(CloneQueue, TheWebSearchTriesItsSourcesInOrder) {
  // The middle result has no content and must be left out together with its title. The answer
  // comes first and each result follows as its title, a colon and its content.
  const json tavily_answer = {{"answer", "Entregamos em todo o Brasil."},
                              {"results",
                               {{{"title", "Frete"}, {"content", "Goiânia em 2 dias"}},
                                {{"title", "Vazio"}, {"content", ""}},
                                {{"title", "Prazo"}, {"content", "Capitais em até 3 dias"}}}}};
  const std::string long_a = "Entrega para Goiânia em dois dias úteis";
  const std::string long_b = "Frete grátis <b>acima</b> de R$ 200 para o Centro-Oeste";
  // The related topics hold a plain string and an object without Text between and after the usable
  // one. Both have to be skipped without spoiling the abstract.
  const json instant = {{"AbstractText", "Goiânia é a capital de Goiás."},
                        {"RelatedTopics", {{{"Text", "Goiás, estado"}}, "não é objeto", {{"Name", "sem texto"}}}}};
  struct Case {
    const char* name;
    std::string key;
    int tavily_status;
    std::vector<std::string> snippets;  // empty: a page without results
    int instant_status;
    std::string expected;
    std::vector<std::string> asked;  // the sources' paths, in order
  };
  // In the second case "curto demais" is dropped for its length and the bold tags are taken out of
  // the long snippet. The third has its tag in capitals and a line break inside the text, and the
  // break is kept in the result. When no source gives anything, a fixed sentence is returned
  // instead of an empty text.
  const std::vector<Case> cases = {
      {"Tavily first when there is a key", "tvly-chave", 200, {long_a}, 200,
       "Entregamos em todo o Brasil.\n\nFrete: Goiânia em 2 dias\n\nPrazo: Capitais em até 3 dias", {"/search"}},
      {"Tavily refuses: the results page", "tvly-chave", 500, {long_a, "curto demais", long_b}, 200,
       long_a + "\n\nFrete grátis acima de R$ 200 para o Centro-Oeste", {"/search", "/html/"}},
      {"a snippet across lines, any case", "", 200, {"<SPAN CLASS=\"result__snippet\">Retire na loja\nem até 2 horas</SPAN>"}, 200,
       "Retire na loja\nem até 2 horas", {"/html/"}},
      {"no key: the results page alone", "", 200, {long_a}, 200, long_a, {"/html/"}},
      {"no snippets: the instant answers", "", 200, {}, 200, "Goiânia é a capital de Goiás.\n\nGoiás, estado",
       {"/html/", "/"}},
      {"nothing anywhere", "tvly-chave", 500, {}, 500, "Sem resultados encontrados.", {"/search", "/html/", "/"}},
  };
  for (const Case& c : cases) {
    web->reset();
    web->reply("POST", "/search", fakes::json(tavily_answer.dump(), c.tavily_status));
    ddg_page(c.snippets);
    web->reply("GET", "/", fakes::json(instant.dump(), c.instant_status));
    EXPECT_EQ(clone_agent::web_search("frete para Goiânia", 4, c.key), c.expected) << c.name;
    std::vector<std::string> asked;
    for (const auto& req : web->requests()) asked.push_back(req.path);
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  // What each source was asked.
  web->reset();
  // Each source is made to give nothing, so that one call reaches all three and the requests can
  // be read in order.
  web->reply("POST", "/search", fakes::json("{}", 500));
  ddg_page({});
  web->reply("GET", "/", fakes::json("{}"));
  clone_agent::web_search("frete para Goiânia", 3, std::string("tvly-chave"));
  auto got = web->requests();
  ASSERT_EQ(got.size(), 3u);
  const json body = json::parse(got[0].body);
  // The second argument of the search, 3, becomes max_results.
  EXPECT_EQ(body, json({{"api_key", "tvly-chave"}, {"query", "frete para Goiânia"}, {"search_depth", "basic"},
                        {"max_results", 3}, {"include_answer", true}, {"include_raw_content", false}}));
  EXPECT_EQ(got[1].param("q"), "frete para Goiânia");
  EXPECT_EQ(got[1].param("kl"), "br-pt");
  EXPECT_EQ(got[1].header("Accept-Language"), "pt-BR,pt;q=0.9");
  EXPECT_NE(got[1].header("User-Agent").find("Firefox/120.0"), std::string::npos);
  EXPECT_EQ(got[2].param("format"), "json");
  EXPECT_EQ(got[2].param("no_redirect"), "1");

  // On a server the project's company key comes first, the environment's after it.
  core::set_runtime_env("TAVILY_API_KEY", "tvly-do-ambiente");
  // Asked before the company's key is saved, so the environment's key is the one found. After the
  // save the same call must give the company's, although the environment still holds its own.
  EXPECT_EQ(clone_agent::tavily_key_for(1), "tvly-do-ambiente");
  crm_db::save_company_key(1, "TAVILY_API_KEY", "tvly-da-empresa", "ia");
  EXPECT_EQ(clone_agent::tavily_key_for(1), "tvly-da-empresa");
}

// The approval answers at once and the work goes on behind it: search the web, have the model
// write a reply, send it. The request becomes done after a successful send and otherwise returns
// to pending, so it can be approved again.
TEST_F(CloneQueue, AnApprovedSearchAnswersTheContactOnceAndOnlyWhenItWentOut) {
  clone_config();
  const std::string snippet = "Entregamos em Goiânia em dois dias úteis";
  ddg_page({snippet});
  struct Case {
    const char* name;
    int model_status;
    int send_status;
    std::string status, result;
    size_t sends;
  };
  // The result column depends on how far the work got. When the reply went out it holds that
  // reply; when the model or the send failed it keeps the search's text, so the operator still
  // sees what was found.
  const std::vector<Case> cases = {
      {"answered and sent", 200, 200, "done", "Sim! Chega em dois dias.", 1},
      {"the model gives nothing", 500, 200, "pending", snippet, 0},
      {"the send fails", 200, 500, "pending", snippet, 1},
  };
  for (const Case& c : cases) {
    // Clears the earlier sends, so that each case counts its own and the first entry is the one to
    // compare.
    gateway->clear();
    model->reset();
    model_says("Sim! Chega em dois dias.", c.model_status);
    send_status = c.send_status;
    const long long sid = search_request();
    auto r = call("POST", "/api/projects/1/clone/searches/" + std::to_string(sid) + "/approve");
    EXPECT_EQ(parsed(r), json({{"ok", true}})) << c.name;
    EXPECT_EQ(settled_search(sid), c.status) << c.name;
    EXPECT_EQ(text("SELECT result FROM clone_search_requests WHERE id = " + std::to_string(sid)), c.result) << c.name;
    ASSERT_EQ(sends().size(), c.sends) << c.name;
    if (c.sends) {
      EXPECT_EQ(json::parse(sends()[0].body)["text"], "Sim! Chega em dois dias.") << c.name;
    }
  }
  send_status = 200;
  // The last request to the model is from the third case. It shows that the search's text goes
  // into the system prompt and the contact's message into the user's.
  const json asked = json::parse(model->requests().back().body)["messages"];
  EXPECT_EQ(asked[0]["content"], "Você é Ana. Com base nos resultados abaixo, responda à mensagem do contato de forma natural,"
                                 " como se você soubesse a resposta. Seja conciso (WhatsApp).\n\nResultados:\n" + snippet);
  EXPECT_EQ(asked[1]["content"], "Mensagem original: Vocês entregam em Goiânia?\n\nResponda como Ana:");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log"), 0);

  // A done request is neither searched again nor rejected; a rejected one may be approved.
  const long long done = scalar("SELECT id FROM clone_search_requests WHERE status = 'done'");
  gateway->clear();
  const std::string done_path = "/api/projects/1/clone/searches/" + std::to_string(done);
  EXPECT_EQ(parsed(call("POST", done_path + "/approve")), json({{"ok", true}, {"ja_aprovada", true}}));
  // Rejecting a finished request answers ok but changes nothing, as the status below shows.
  EXPECT_EQ(parsed(call("POST", done_path + "/reject")), json({{"ok", true}}));
  EXPECT_EQ(text("SELECT status FROM clone_search_requests WHERE id = " + std::to_string(done)), "done");
  const long long rejected = search_request("rejected");
  call("POST", "/api/projects/1/clone/searches/" + std::to_string(rejected) + "/approve");
  EXPECT_EQ(settled_search(rejected), "done");
  EXPECT_EQ(sends().size(), 1u);

  // Another project's request is out of reach; the list is the project's own.
  exec("INSERT INTO clone_search_requests (project_id, instance_name, contact_phone, query)"
       " VALUES (2, 'suporte', '5562991125523', 'x')");
  // The row was inserted without a status and stands at pending. The reject call's answer isn't
  // looked at; what counts is that the status stays the same.
  const long long foreign = scalar("SELECT MAX(id) FROM clone_search_requests");
  EXPECT_EQ(call("POST", "/api/projects/1/clone/searches/" + std::to_string(foreign) + "/approve").status, 404);
  call("POST", "/api/projects/1/clone/searches/" + std::to_string(foreign) + "/reject");
  EXPECT_EQ(text("SELECT status FROM clone_search_requests WHERE id = " + std::to_string(foreign)), "pending");
  auto list = parsed(call("GET", "/api/projects/1/clone/searches"))["items"];
  // Three requests from the cases and the rejected one make four. The other project's has the
  // highest id, so it would come first in a list ordered newest first if it were let in.
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], rejected);
}

}  // namespace
