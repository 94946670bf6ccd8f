// The clone page of a project: the configuration save and view, the knowledge items and
// uploads, and the two test boxes, against the real server with stand-in models.
#include <string>
#include <vector>

#include "app/settings.h"
#include "clone/context.h"
#include "integration/clone_fixture.h"

namespace {

using clone_test::CloneApp;
using nlohmann::json;

// Reads from the source tree by its absolute path, so the tests find the documents whatever
// directory they are started in.
std::string fixture(const std::string& name) {
  return ts::read_file(std::string(BRENVO_SOURCE_DIR) + "/tests/files/documents/" + name);
}

// Drives the clone endpoints of project 1 over HTTP as one administrator and checks the outcome in
// the database. The helpers return the raw reply, so each test decides which status it expects;
// view() is the exception and expects 200 itself.
class CloneConfig : public CloneApp {
 protected:
  // The base class goes first: it empties the clone tables and sets the clock, so each test starts
  // with these settings and no stored clone.
  void SetUp() override {
    CloneApp::SetUp();
    // The installation's model settings, which every save copies.
    crm_app::save_settings({{"llm_provider", "openai"},
                            {"llm_model", "gpt-4o"},
                            {"llm_keys", R"({"openai":{"main":"sk-main-key-111111","extras":["sk-extra-one-AAAAAA","sk-extra-two-BBBBBB"]}})"}});
    exec("DELETE FROM companies WHERE id = 2; DELETE FROM crm_projects WHERE id = 3");
  }
  // Blanks the key and the model while the base class has yet to wait for background work and
  // release the clock. The provider setting keeps its value.
  void TearDown() override {
    crm_app::save_settings({{"llm_keys", ""}, {"llm_model", ""}});
    CloneApp::TearDown();
  }

  // Signs in once, on first use. All tests in the process then share this session, so a test must
  // not sign it out.
  static ts::Client& ana() {
    static ts::Client c = signed_in("ana@loja.com");
    return c;
  }
  // The token is read from the session at each call and not kept, so a request goes out with the
  // one the client holds at that moment.
  static ts::Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
    return ana().send(method, path, body, "application/json", {{"X-CSRFToken", ana().csrf()}});
  }
  static ts::Reply save(const json& body) { return send("POST", "/api/projects/1/clone/config", body.dump()); }
  // Uses EXPECT because the ASSERT macros need a function that returns void. A test therefore runs
  // on after a bad status, with the body printed.
  static json view(const std::string& instance = "loja") {
    auto r = ana().get("/api/projects/1/clone/config?instance=" + instance);
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions off, an unreadable body gives a discarded value here instead of throwing out
    // of the parser.
    return json::parse(r.body, nullptr, false);
  }
  // Writes the multipart body by hand so the file name and the bytes go out exactly as given,
  // including zero bytes and names that are not valid UTF-8.
  static ts::Reply upload(const std::string& filename, const std::string& bytes, const std::string& instance = "") {
    // The bytes of an upload must not contain this text after two dashes, or the part would end
    // early.
    const std::string b = "----limite-do-teste-7f3a";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    // An empty instance leaves the field out altogether; it is not sent as a blank value.
    if (!instance.empty())
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"instance_name\"\r\n\r\n" + instance + "\r\n";
    // The two dashes after the boundary close the body; without them the last part has no proper
    // end.
    body += "--" + b + "--\r\n";
    return ana().send("POST", "/api/projects/1/clone/knowledge/upload", body, "multipart/form-data; boundary=" + b,
                      {{"X-CSRFToken", ana().csrf()}});
  }
  static json body_of(const ts::Reply& r) { return json::parse(r.body, nullptr, false); }
};

TEST_F(CloneConfig, PageShowsATabPerLinkedNumberWithItsSections) {
  exec("INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'loja2', 'Loja Centro')");
  // The helper inserts a row for 'loja', and its UPDATE has no WHERE, so this moves that one row
  // to 'loja2'. 'loja' is left without a configuration and must still get its tab.
  clone_config("instance_name = 'loja2'");
  auto r = ana().get("/projects/1/clone");
  // Unlinked before the first ASSERT, since a failed ASSERT leaves the test at once and the number
  // would stay linked for later tests.
  exec("DELETE FROM crm_project_instances WHERE instance_name = 'loja2'");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data-instance=\"loja\""), std::string::npos);
  EXPECT_NE(r.body.find("Loja Centro"), std::string::npos) << "a number shows by its display name";
  EXPECT_EQ(r.body.find("data-instance=\"suporte\""), std::string::npos) << "another project's number";
  for (const char* part : {"id=\"clone-queue\"", "id=\"clone-learning\"", "clone-config-form", "/static/js/clone_queue.js",
                           "/static/js/clone_learning.js"})
    EXPECT_NE(r.body.find(part), std::string::npos) << part;
  // This is the prefix of the key that clone_config() stored above, so a leaked key would be
  // found.
  EXPECT_EQ(r.body.find("sk-teste-"), std::string::npos) << "no key reaches the page";
  // A member is no administrator.
  EXPECT_NE(signed_in("beto@loja.com").get("/projects/1/clone").status, 200);
}

// 'nova' has no row, so the view has to fill in each field itself; the null created_at shows that
// nothing was stored.
TEST_F(CloneConfig, UnconfiguredNumberGetsTheDefaults) {
  json v = view("nova");
  EXPECT_EQ(v["instance_name"], "nova");
  EXPECT_EQ(v["project_id"], 1);
  EXPECT_EQ(v["has_api_key"], false);
  EXPECT_EQ(v["min_confidence"], 75);
  // For a number without a row the lists come as JSON text, not as arrays. A stored configuration
  // gives allowed_phones as a real array, as the key test below checks.
  EXPECT_EQ(v["schedule_days"], "[1,2,3,4,5]");
  EXPECT_EQ(v["allowed_phones"], "[]");
  EXPECT_TRUE(v["created_at"].is_null());
}

// Each field as given, and what the save stores for it.
TEST_F(CloneConfig, SaveReadsEachFieldAsStated) {
  // `column` goes into the SELECT as it stands, so it may be an SQL expression such as the joined
  // provider and model. `stored` is compared as text, even for number columns.
  struct Case {
    const char* what;
    json given;
    const char* column;
    std::string stored;
  };
  // A confidence of 0 counts as not given and becomes 75, while -5 is clamped to 0. Phones get the
  // country code and lose the ninth digit: (62) 99112-5523 becomes 55, 62, 91125523. Empty phones
  // and responses with an empty trigger are dropped. A default-on switch is 1 when missing but 0
  // when sent as null. The provider and model in the request are ignored in favour of the
  // settings.
  const Case cases[] = {
      {"confidence 0", {{"min_confidence", 0}}, "min_confidence", "75"},
      {"confidence missing", json::object(), "min_confidence", "75"},
      {"confidence over 100", {{"min_confidence", 150}}, "min_confidence", "100"},
      {"confidence negative", {{"min_confidence", -5}}, "min_confidence", "0"},
      {"confidence fraction", {{"min_confidence", 80.9}}, "min_confidence", "80"},
      {"confidence as text", {{"min_confidence", " 60 "}}, "min_confidence", "60"},
      {"allowed phones", {{"allowed_phones", {"(62) 99112-5523", "", "11 98765-4321"}}}, "allowed_phones",
       R"(["556291125523","551187654321"])"},
      {"allowed phones not a list", {{"allowed_phones", "5562991125523"}}, "allowed_phones", "[]"},
      {"standard responses", {{"standard_responses", {{{"trigger", "pix"}, {"response", "Chave: 123"}}, {{"trigger", ""}}}}},
       "standard_responses", R"([{"response":"Chave: 123","trigger":"pix"}])"},
      {"switch text 0", {{"enabled", "0"}}, "enabled", "0"},
      {"switch text false", {{"auto_respond", "false"}}, "auto_respond", "0"},
      {"switch text 1", {{"enabled", "1"}}, "enabled", "1"},
      {"switch true", {{"allow_web_search", true}}, "allow_web_search", "1"},
      {"default-on switch missing", json::object(), "notify_on_defer", "1"},
      {"default-on switch off", {{"web_search_requires_approval", "false"}}, "web_search_requires_approval", "0"},
      {"default-on switch null", {{"notify_on_defer", nullptr}}, "notify_on_defer", "0"},
      {"time padded", {{"schedule_start", "8:00"}}, "schedule_start", "08:00"},
      {"time empty", {{"schedule_end", ""}}, "schedule_end", "18:00"},
      {"days as numbers and texts", {{"schedule_days", {"1", 3, 3}}}, "schedule_days", "[1,3]"},
      {"days not a list", {{"schedule_days", "seg"}}, "schedule_days", "[1,2,3,4,5]"},
      {"time zone missing", json::object(), "schedule_timezone", "America/Sao_Paulo"},
      {"text stored unchanged", {{"persona_name", "  Ana <b>"}}, "persona_name", "  Ana <b>"},
      {"model from the settings", {{"llm_provider", "claude"}, {"llm_model", "x"}}, "llm_provider || '/' || llm_model",
       "openai/gpt-4o"},
      {"extra keys from the settings", json::object(), "llm_api_keys", R"(["sk-extra-one-AAAAAA","sk-extra-two-BBBBBB"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are const, so the instance name is added to a copy.
    json body = c.given;
    // Padded on purpose: the SELECT below finds the row only if the name was trimmed before it was
    // stored.
    body["instance_name"] = " loja ";
    auto r = save(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text(std::string("SELECT ") + c.column + " FROM clone_configs WHERE project_id = 1 AND instance_name = 'loja'"),
              c.stored);
  }
  // The table was empty at the start, so a count above 1 would mean that a save inserted a second
  // row for the same number.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_configs"), 1) << "every save replaced the one row";
}

// A value that cannot be stored fails the whole save, naming the field.
TEST_F(CloneConfig, BadFieldsFailTheSaveNamingTheField) {
  // The row that must survive the refused saves below; its name and confidence are read back as
  // "Ana70".
  ASSERT_EQ(save({{"instance_name", "loja"}, {"persona_name", "Ana"}, {"min_confidence", 70}}).status, 200);
  struct Case {
    const char* field;
    json value;
  };
  // A wrong type for a whole list falls back to a default, as the test above shows, but a bad
  // element inside a list is an error. Day 7 is out of range, and a time given as the number 800
  // is refused where the text "8:00" is accepted.
  const Case cases[] = {
      {"min_confidence", "alta"},
      {"min_confidence", true},
      {"allowed_phones", json::array({json::object()})},
      {"standard_responses", json::array({"pix"})},
      {"standard_responses", json::array({{{"trigger", 5}}})},
      {"schedule_start", "25:99"},
      {"schedule_end", "18h"},
      {"schedule_start", 800},
      {"schedule_days", json::array({7})},
      {"schedule_days", json::array({"segunda"})},
      {"schedule_days", json::array({1.5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
    // Each request also carries a valid new persona name. If fields were stored one by one,
    // "Outra" would replace "Ana" before the bad field stopped the save.
    auto r = save({{"instance_name", "loja"}, {"persona_name", "Outra"}, {c.field, c.value}});
    EXPECT_EQ(r.status, 400);
    // The default for a missing "error" makes the check fail with the body printed when the reply
    // is an object without that field.
    EXPECT_NE(body_of(r).value("error", "").find(c.field), std::string::npos) << r.body;
  }
  EXPECT_EQ(text("SELECT persona_name || min_confidence FROM clone_configs"), "Ana70") << "nothing stored";
  EXPECT_EQ(save({{"persona_name", "x"}}).status, 400);
  EXPECT_EQ(body_of(save({{"instance_name", "  "}}))["error"], "instance_name obrigatório");
  // Nested past any sane form: refused as unreadable, not a crash.
  auto deep = send("POST", "/api/projects/1/clone/config", std::string(100000, '[') + std::string(100000, ']'));
  // The brackets balance, so the body is well-formed JSON and it is the depth of 100,000 that is
  // put to the test.
  EXPECT_EQ(deep.status, 400);
}

// The order of the saves matters: the first takes the main key from the settings, the second
// replaces it, and the third must keep the second's key and not go back to the main one.
TEST_F(CloneConfig, KeyIsKeptWhenASaveGivesNoneAndNeverShown) {
  ASSERT_EQ(save({{"instance_name", "loja"}}).status, 200);
  EXPECT_EQ(text("SELECT llm_api_key FROM clone_configs"), "sk-main-key-111111") << "the first save takes the main key";
  ASSERT_EQ(save({{"instance_name", "loja"}, {"llm_api_key", "sk-own-key-999999"}}).status, 200);
  EXPECT_EQ(text("SELECT llm_api_key FROM clone_configs"), "sk-own-key-999999");
  // An empty key means "not given", so this request cannot be used to clear a stored key.
  ASSERT_EQ(save({{"instance_name", "loja"}, {"llm_api_key", ""}}).status, 200);
  EXPECT_EQ(text("SELECT llm_api_key FROM clone_configs"), "sk-own-key-999999") << "a save without a key keeps it";
  // Fetched directly and not through view(), because the raw body is searched for keys below.
  auto r = ana().get("/api/projects/1/clone/config?instance=loja");
  json v = body_of(r);
  EXPECT_EQ(v["has_api_key"], true);
  EXPECT_FALSE(v.contains("llm_api_key"));
  EXPECT_EQ(v["llm_api_keys"], json({"…AAAAAA", "…BBBBBB"})) << "extra keys only by their last six characters";
  // These prefixes leave out the last six characters, which the view may show, so a match can only
  // come from more of a key than that.
  for (const char* secret : {"sk-own-key", "sk-extra-one", "sk-extra-two"})
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  EXPECT_EQ(v["allowed_phones"], json::array());
}

TEST_F(CloneConfig, KnowledgeItemsStayWithinTheirProject) {
  auto made = send("POST", "/api/projects/1/clone/knowledge",
                   json({{"title", "  Entrega  "}, {"content", "  Entregamos em 5 dias úteis.  "}, {"tags", {"frete"}},
                         {"instance_name", ""}})
                       .dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const long long id = body_of(made)["id"];
  // COALESCE is needed because joining a NULL makes the whole result NULL in SQL. The count of 27
  // is in characters: "ú" takes two bytes, so the same text is 28 bytes long.
  EXPECT_EQ(text("SELECT title || '|' || content || '|' || content_type || '|' || tags || '|' || char_count ||"
                 " '|' || COALESCE(instance_name, 'null') FROM clone_knowledge"),
            "Entrega|Entregamos em 5 dias úteis.|note|[\"frete\"]|27|null")
      << "blank instance stored as null, counted in characters";
  exec("INSERT INTO clone_knowledge (project_id, title, content) VALUES (2, 'Suporte', 'segredo do outro projeto')");
  const long long other = scalar("SELECT id FROM clone_knowledge WHERE project_id = 2");
  const std::string mine = "/api/projects/1/clone/knowledge/" + std::to_string(id);
  // The other project's item under this project's path: the id exists, so only the project check
  // can refuse it.
  const std::string theirs = "/api/projects/1/clone/knowledge/" + std::to_string(other);

  EXPECT_EQ(body_of(ana().get(mine))["content"], "Entregamos em 5 dias úteis.");
  auto r = ana().get(theirs);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["error"], "não encontrado");
  EXPECT_EQ(ana().get("/api/projects/1/clone/knowledge/abc").status, 404);
  // An edit or delete that matches no item of this project still answers 200. The status proves
  // nothing here; the unchanged content read below does.
  EXPECT_EQ(send("PUT", theirs, R"({"title":"x","content":"y"})").status, 200);
  EXPECT_EQ(send("DELETE", theirs).status, 200);
  EXPECT_EQ(text("SELECT content FROM clone_knowledge WHERE id = " + std::to_string(other)), "segredo do outro projeto");

  auto list = body_of(ana().get("/api/projects/1/clone/knowledge"));
  ASSERT_EQ(list["items"].size(), 1u);
  // The list leaves the content out; a caller has to fetch the single item to get it.
  EXPECT_FALSE(list["items"][0].contains("content"));

  // The replies' kept copy of the knowledge follows the edit.
  EXPECT_EQ(clone_agent::search_knowledge(1, "loja", "dias").text, "**Entrega**\nEntregamos em 5 dias úteis.");
  // An edit stores the content as sent, while creating an item trims it. " 7 dias " keeps both
  // blanks and so counts 8 characters.
  ASSERT_EQ(send("PUT", mine, R"({"title":"Prazo","content":" 7 dias ","tags":[]})").status, 200);
  EXPECT_EQ(text("SELECT title || '|' || content || '|' || char_count FROM clone_knowledge WHERE id = " + std::to_string(id)),
            "Prazo| 7 dias |8");
  // The search before the edit is what fills the kept copy. Without it, this one would pass even
  // if edits left an old copy in place.
  EXPECT_EQ(clone_agent::search_knowledge(1, "loja", "dias").text, "**Prazo**\n 7 dias ");
  ASSERT_EQ(send("DELETE", mine).status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_knowledge WHERE project_id = 1"), 0);
}

TEST_F(CloneConfig, KnowledgeRefusesOversizedNotesAndBadTags) {
  struct Case {
    const char* what;
    json body;
    const char* field;
  };
  const Case cases[] = {
      {"5 MB note", {{"title", "x"}, {"content", std::string(5 * 1024 * 1024, 'a')}}, "content"},
      {"tags not a list", {{"title", "x"}, {"tags", "frete"}}, "tags"},
      {"tag not a text", {{"title", "x"}, {"tags", {1}}}, "tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send("POST", "/api/projects/1/clone/knowledge", c.body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(body_of(r).value("error", "").find(c.field), std::string::npos) << r.body;
  }
  // Checked before the accepted note below, which adds a row of its own.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_knowledge"), 0);
  // With no title, tags or instance the note is still accepted and gets a default title.
  auto r = send("POST", "/api/projects/1/clone/knowledge", R"({"content":"a"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(text("SELECT title FROM clone_knowledge"), "Nova Nota");
}

TEST_F(CloneConfig, UploadsStoreTheTextOfEachDocumentType) {
  // `content_start` is compared as a prefix, so an empty one accepts any content. `text_found` is
  // false where a notice is stored in place of the document's text.
  struct Case {
    const char* what;
    std::string filename, bytes;
    std::string title;
    std::string content_start;  // of the stored content
    bool text_found;
  };
  std::string big_json = "[";
  // Each item takes at least 15 characters, so the 2,000 together pass 30,000, well over the 5,000
  // that are kept.
  for (int i = 0; i < 2000; ++i) big_json += std::string(i ? "," : "") + "\"item número " + std::to_string(i) + "\"";
  big_json += "]";
  // A title loses the folders and the last extension only, dashes and underscores become blanks,
  // and each word is capitalised: "Tabela_de-precos.final.pdf" gives "Tabela De Precos.Final". The
  // renamed program needs an explicit length of 8, since its bytes include zeros that would
  // otherwise end the string.
  const Case cases[] = {
      {"pdf", "Tabela_de-precos.final.pdf", fixture("precos.pdf"), "Tabela De Precos.Final", "Tabela de preços\nPlano Básico", true},
      {"docx", "precos.docx", fixture("precos.docx"), "Precos", "Tabela de preços\nPlano Básico", true},
      {"odt", "precos.odt", fixture("precos.odt"), "Precos", "Tabela de preços", true},
      {"xlsx", "precos.xlsx", fixture("precos.xlsx"), "Precos", "", true},
      {"text", "notas.TXT", "  Horário: 8h às 18h  \n", "Notas", "Horário: 8h às 18h", true},
      {"json cut to 5000", "lista.json", big_json, "Lista", "[\n  \"item número 0\"", true},
      {"doc keeps the notice", "antigo.doc", "\xD0\xCF\x11\xE0 qualquer", "Antigo", "(formato não suportado para extração de texto)",
       false},
      {"scanned pdf", "scan.pdf", fixture("digitalizado.pdf"), "Scan", "(Erro ao extrair texto: O PDF não tem texto", false},
      {"encrypted pdf", "senha.pdf", fixture("protegido.pdf"), "Senha", "(Erro ao extrair texto: O PDF está protegido", false},
      {"program renamed pdf", "setup.pdf", std::string("MZ\x90\0\3\0\0\0", 8) + std::string(2000, '\x01'), "Setup",
       "(Erro ao extrair texto:", false},
      {"a path in the name", "../../etc/precos.txt", "conteúdo", "Precos", "conteúdo", true},
      {"accented name", "lista-de-PREÇOS_água 2a.csv", "item;preço", "Lista De Preços Água 2A", "item;preço", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload(c.filename, c.bytes);
    // A document that cannot be read is still accepted and stored, with the notice as its content,
    // so these cases expect 200 as well.
    ASSERT_EQ(r.status, 200) << r.body;
    json a = body_of(r);
    EXPECT_EQ(a["title"], c.title);
    // A reply without the field counts as text found.
    EXPECT_EQ(a.value("text_found", true), c.text_found) << r.body;
    const std::string row = "FROM clone_knowledge WHERE id = " + std::to_string(a["id"].get<long long>());
    const std::string content = text("SELECT content " + row);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(content.rfind(c.content_start, 0), 0u) << content.substr(0, 200);
    EXPECT_EQ(a["chars"], scalar("SELECT char_count " + row));
    EXPECT_EQ(text("SELECT content_type " + row), "document");
  }
  EXPECT_EQ(scalar("SELECT char_count FROM clone_knowledge WHERE title = 'Lista'"), 5000);
  // Several uploads share the title "Precos", so the source file picks the row. The table above
  // sets no expected start for the spreadsheet, and this checks its text instead.
  EXPECT_NE(text("SELECT content FROM clone_knowledge WHERE title = 'Precos' AND source_file = 'precos.xlsx'").find("Plano"),
            std::string::npos);
  // Only the last part of "../../etc/precos.txt" is stored, so the folders in an uploaded name do
  // not survive.
  EXPECT_EQ(text("SELECT source_file FROM clone_knowledge WHERE title = 'Precos' AND content = 'conteúdo'"), "precos.txt");
}

TEST_F(CloneConfig, UploadRefusalsStoreNothing) {
  auto r = upload("notas.exe", "MZ");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"],
            "Tipo de arquivo não permitido. Tipos aceitos: csv, doc, docx, json, md, odt, pdf, rtf, txt, xlsx");
  EXPECT_EQ(upload("semponto", "abc").status, 400);
  // The byte E7 opens a three-byte sequence in UTF-8, but a plain "o" follows it, so the name is
  // invalid although it ends in .txt.
  EXPECT_EQ(upload("pre\xE7os.txt", "abc").status, 400) << "a name that is not UTF-8 has no type to read";
  EXPECT_EQ(upload("vazio.pdf", "").status, 400);
  // Sent without upload(), which always writes a file part; this request has none.
  auto none = ana().send("POST", "/api/projects/1/clone/knowledge/upload", "", "multipart/form-data; boundary=x",
                         {{"X-CSRFToken", ana().csrf()}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(body_of(none)["error"], "arquivo obrigatório");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_knowledge"), 0);
}

// A Word file whose text unpacks to 64 MB from a few hundred kilobytes.
std::string zip_bomb_docx() {
  // A run of one repeated character compresses to a tiny fraction of its size, which is what makes
  // the archive small.
  return ts::zip_archive({{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>" +
                                                     std::string(64 << 20, ' ') + "</w:t></w:r></w:p></w:body></w:document>"}});
}

TEST_F(CloneConfig, HugeAndHostileUploadsAreBounded) {
  const std::string bomb = zip_bomb_docx();
  // Makes sure the upload itself is small, so the test is about the unpacked size and not the size
  // of the request.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto r = upload("precos.docx", bomb);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["text_found"], false) << "only blanks in the part unpacked";
  // The item is stored all the same, with empty content and no error notice.
  EXPECT_EQ(text("SELECT content FROM clone_knowledge"), "");
  // A long Word document: its first 15,000 characters, from the start of its XML alone.
  std::string xml = "<w:document xmlns:w=\"w\"><w:body>";
  while (xml.size() < (12u << 20)) xml += "<w:p><w:r><w:t>Sofá retrátil de três lugares, entrega em cinco dias.</w:t></w:r></w:p>";
  // The XML is over 12 MB before packing, far more than is needed to fill the 15,000 characters.
  r = upload("catalogo.docx", ts::zip_archive({{"word/document.xml", xml + "</w:body></w:document>"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["chars"], 15000);
  // "Sofá retrátil" is 13 characters, and substr counts characters for text. The title is needed
  // because the first upload left a row too, and the query must come before the next upload, whose
  // title is the same.
  EXPECT_EQ(text("SELECT substr(content, 1, 13) FROM clone_knowledge WHERE title = 'Catalogo'"), "Sofá retrátil");
  // 60 MB of text: read only as far as the stored length.
  std::string big;
  // Reserving the space first avoids repeated copying while the text grows to 60 MB.
  big.reserve(60u << 20);
  while (big.size() < (60u << 20)) big += "Linha do catálogo com preço e prazo de entrega.\n";
  r = upload("catalogo.txt", big);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["chars"], 15000);
}

TEST_F(CloneConfig, LongDocumentsAreCutAndScopedToTheirNumber) {
  std::string text_body;
  while (text_body.size() < 200000) text_body += "O sofá retrátil custa R$ 4.500,00 à vista. ";
  auto r = upload("catalogo.md", text_body, "loja");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["chars"], 15000);
  // The instance sent with the form is stored, which ties the document to that number; a blank one
  // would be stored as NULL.
  EXPECT_EQ(text("SELECT instance_name FROM clone_knowledge"), "loja");
}

TEST_F(CloneConfig, SearchTestShowsWhatTheCloneWouldRead) {
  // An item with a NULL instance serves all numbers of the project. Both texts contain "prazo", so
  // it is the number, not the wording, that must keep the second one out.
  exec("INSERT INTO clone_knowledge (project_id, instance_name, title, content) VALUES"
       " (1, NULL, 'Entrega', 'O prazo de entrega é de 5 dias úteis.'),"
       " (1, 'outra', 'Garantia', 'A garantia do prazo é de um ano.')");
  // A limit of 0 must not lead to an empty result, and the blanks around the query are removed
  // before it is echoed.
  auto r = send("POST", "/api/projects/1/clone/knowledge/search-test",
                R"({"instance_name":"loja","query":" prazo de entrega ","limit":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  json a = body_of(r);
  EXPECT_EQ(a["query"], "prazo de entrega");
  EXPECT_EQ(a["found"], true);
  EXPECT_NE(a["result"].get<std::string>().find("5 dias"), std::string::npos);
  EXPECT_EQ(a["result"].get<std::string>().find("garantia"), std::string::npos) << "another number's item";
  EXPECT_EQ(body_of(send("POST", "/api/projects/1/clone/knowledge/search-test", R"({"query":"  "})"))["error"],
            "query obrigatória");
  // A limit that is not a number is refused and named, unlike the 0 above.
  auto bad = send("POST", "/api/projects/1/clone/knowledge/search-test", R"({"query":"prazo","limit":"muitos"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("limit"), std::string::npos);
}

TEST_F(CloneConfig, CloneTestAnswersWithoutSendingOrLogging) {
  // A clone that cannot answer gives status 200 with an "error" field, so callers have to look at
  // the body.
  auto r = send("POST", "/api/projects/1/clone/test", R"({"instance_name":"loja","message":"Oi"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["error"], "LLM não respondeu — verifique a chave API e o modelo") << "no clone configured";
  clone_config("enabled = 0");
  EXPECT_EQ(body_of(send("POST", "/api/projects/1/clone/test", R"({"instance_name":"loja","message":"Oi"})"))["error"],
            "LLM não respondeu — verifique a chave API e o modelo")
      << "a disabled clone";
  // The clock stands at 10:00 in São Paulo, outside this window from 03:00 to 04:00, so an answer
  // shows that the schedule was ignored.
  exec("UPDATE clone_configs SET enabled = 1, schedule_enabled = 1, schedule_start = '03:00', schedule_end = '04:00'");
  model_says(answer("Olá! Como posso ajudar?", 88));
  r = send("POST", "/api/projects/1/clone/test", R"({"instance_name":"loja","message":"Oi"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json a = body_of(r);
  EXPECT_EQ(a["response"], "Olá! Como posso ajudar?") << "the schedule does not apply";
  EXPECT_TRUE(a.contains("confidence"));
  EXPECT_EQ(sends().size(), 0u);
  // Adding the two counts lets one check cover both tables: neither count can be negative, so 0
  // means both are empty.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM clone_message_log) + (SELECT COUNT(*) FROM clone_pending)"), 0);
  EXPECT_EQ(body_of(send("POST", "/api/projects/1/clone/test", R"({"instance_name":"loja","message":" "})"))["error"],
            "mensagem obrigatória");
}

TEST_F(CloneConfig, ProviderListTellsWhichProvidersAreReachable) {
  core::set_runtime_env("OPENAI_API_KEY", "sk-x");
  // A key of blanks only counts as no key, so gemini must come out false below.
  core::set_runtime_env("GEMINI_API_KEY", "  ");
  model->reply("GET", "/api/tags", fakes::json(R"({"models":[]})"));
  json a = body_of(ana().get("/api/clone/providers"));
  EXPECT_EQ(a, json({{"openai", true}, {"claude", false}, {"ollama", true}, {"openrouter", false}, {"gemini", false}}));
  // The server still answers, but an error status is enough to make the provider count as
  // unreachable.
  model->reply("GET", "/api/tags", fakes::json("{}", 404));
  EXPECT_EQ(body_of(ana().get("/api/clone/providers"))["ollama"], false);
  // These variables belong to the whole process and would change what later tests see.
  core::unset_env("OPENAI_API_KEY");
  core::unset_env("GEMINI_API_KEY");
}

}  // namespace
