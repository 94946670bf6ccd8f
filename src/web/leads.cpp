/*
 * Serves the leads of a project's board over HTTP. Handlers read the form or JSON fields, check
 * them, make the store call and turn its outcome into a status and a message; the store decides
 * whether a lead belongs to the project. Scripts get JSON, while the add form and the adoption
 * answer with a redirect whose notice waits in the session for the next page. Routes that return a
 * card read the lead again after the write, so the board draws what was saved.
 */
#include "web/leads.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "store/leads.h"
#include "store/projects.h"
#include "web/auth.h"
#include "app/config.h"
#include "web/json.h"
#include "web/projects.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

// Every lead route but the adoption answers 403 {"error": "sem acesso"} when the check fails.
const web::ProjectRefusal k_refusal{"sem acesso", ""};
const char* const k_lead_missing = "Lead não encontrado";

// One shape for a note in the drawer, in the notes list and in the answer to a new note, so the
// page can draw all three alike. A note without an author id sends null there and still carries
// its author_name.
json note_json(const db::Note& n) {
  return {{"id", n.id},
          {"author_id", n.author_id ? json(*n.author_id) : json(nullptr)},
          {"author_name", n.author_name},
          {"body", n.body},
          {"created_at", n.created_at}};
}

// Gets the labels of the whole project and picks out one lead's; a lead with no entry gives an
// empty text.
std::string next_meeting(long long pid, long long lead_id) {
  const auto labels = meeting_labels(pid);
  auto it = labels.find(lead_id);
  return it == labels.end() ? "" : it->second;
}

// The lead's card, as the board draws it.
json card_of(long long pid, long long lead_id) {
  // Reads the lead from the store at the time of the call, so call it after the write it should
  // reflect. It gives null when the project has no such lead, and a caller's answer then carries
  // "lead": null.
  auto d = db::lead_detail(pid, lead_id);
  return d ? card_json(d->lead, projects::stale_days(pid), next_meeting(pid, lead_id)) : json(nullptr);
}

}  // namespace

// The project_route handlers get a pid that has already passed the access check. The adoption uses
// a plain route and has to check access itself, because its refusal is a redirect and not the 403.
void register_lead_routes() {
  using web::Gate;

  // A page's form gets a redirect with a notice; a script that asks for JSON gets the new
  // card (or the refusal) and the page stays where it is.
  web::project_route("POST", "/projects/{pid}/leads/add", Gate::login, [](Request& req, long long pid, const json&) {
    const bool as_json = req.wants_json();
    // The form is read first, and a JSON body replaces it further down. Source and stage are
    // assigned only when the field was sent, so that ManualLead's own defaults stand otherwise.
    db::ManualLead lead{req.form_value("phone"), req.form_value("name")};
    if (req.has_form("source")) lead.source = req.form_value("source");
    if (req.has_form("initial_stage")) lead.stage = req.form_value("initial_stage");
    // A caller that sends if_exists "ask" is told about a lead that has the number already
    // instead of that lead being moved; without it the number's lead comes here at once.
    bool ask = req.form_value("if_exists") == "ask";
    // Only the exact text "1" turns this on in a form; "true" or "on" leaves it off.
    lead.rename = req.form_value("rename") == "1";
    if (req.is_json()) {
      const json body = web::body_json(req);
      // This assigns the whole struct, dropping whatever was read from the form, so source, stage
      // and rename must be set after it.
      lead = {core::text_field(body, "phone"), core::text_field(body, "name")};
      if (body.contains("source")) lead.source = core::text_field(body, "source");
      if (body.contains("initial_stage")) lead.stage = core::text_field(body, "initial_stage");
      ask = core::text_field(body, "if_exists") == "ask";
      lead.rename = body.value("rename", false) == true;
    }
    if (ask) {
      // The lookup and the insertion below are given the same lead_reach(), so that the question
      // asked here covers the same leads the insertion would act on.
      if (auto known = db::existing_lead(pid, lead.phone, lead_reach())) {
        const std::string shown = lead_title(known->name, known->phone);
        std::string text = fmt::format("Este número já é o lead {} ({})", shown, known->stage_label);
        // An empty project_id also compares unequal to pid. With pid 7, a lead of project 7 adds
        // nothing, one of project 9 adds ", do projeto" and its name, and one without a project
        // adds ", sem projeto".
        if (known->project_id != pid)
          text += known->project_id ? fmt::format(", do projeto {}", known->project_name) : ", sem projeto";
        json existing = {{"id", known->id},
                         {"name", known->name},
                         {"display_name", shown},
                         {"phone", known->phone},
                         {"status", known->status},
                         {"stage_label", known->stage_label},
                         {"project_id", known->project_id ? json(*known->project_id) : json(nullptr)},
                         {"project_name", known->project_name},
                         {"same_project", known->project_id == pid}};
        // Both answers leave before add_lead_by_hand, so asking changes no lead. The 409 carries
        // the known lead, from which the caller can offer a choice and then send the request again
        // without "ask".
        if (as_json) return json_response(json{{"error", text + "."}, {"existing", existing}}, 409);
        req.session->flash("error", text + ".");
        return Response::redirect(fmt::format("/projects/{}", pid));
      }
    }
    long long id = 0;
    const auto outcome = db::add_lead_by_hand(pid, lead, &id, lead_reach());
    // A null error means the lead was added or moved; `done` is prepared in any case but shown
    // only then.
    const char* error = outcome == db::Added::invalid_phone ? "Telefone inválido." : nullptr;
    const char* done = outcome == db::Added::moved ? "Este número já era um lead: ele foi trazido para este quadro."
                                                   : "Lead adicionado.";
    if (as_json) {
      // The refusal must come before card_of, since an invalid phone leaves no lead whose card
      // could be read.
      if (error) return json_error(error, 400);
      return json_response(json{{"ok", true}, {"moved", outcome == db::Added::moved}, {"message", done},
                                {"lead", card_of(pid, id)}},
                           outcome == db::Added::added ? 201 : 200);
    }
    if (error) req.session->flash("error", error);
    else req.session->flash("success", done);
    return Response::redirect(fmt::format("/projects/{}", pid));
  }, k_refusal);

  // Everything the lead drawer shows.
  web::project_route("GET", "/projects/{pid}/leads/{lid}", Gate::login, [](Request& req, long long pid, const json&) {
    // The lookup takes the project as well as the lead, so an id from another project's board
    // answers 404 like an unknown one.
    auto d = db::lead_detail(pid, req.path_id("lid"));
    if (!d) return json_error(k_lead_missing, 404);
    json history = json::array(), notes = json::array();
    for (const auto& e : d->history)
      history.push_back({{"from_stage", e.from_stage}, {"to_stage", e.to_stage}, {"reason", e.reason},
                         {"created_at", e.created_at}});
    for (const auto& n : d->notes) notes.push_back(note_json(n));
    json owners = json::array();
    for (const auto& m : db::owner_choices(pid)) owners.push_back({{"id", m.id}, {"name", m.name}});
    return json_response(json{{"lead", card_json(d->lead, projects::stale_days(pid), next_meeting(pid, d->lead.id))},
                              {"history", history},
                              {"notes", notes},
                              {"owners", owners}});
  }, k_refusal);

  // Deal value and owner, each written only when its key is sent (null or "" clears it).
  web::project_route("POST", "/projects/{pid}/leads/{lid}/deal", Gate::login, [](Request& req, long long pid, const json&) {
    bool ok = true;
    const json body = web::body_json(req, &ok);
    // body_json gives an empty object for unreadable text. Without this check that would pass as
    // "no key sent" and answer ok with nothing saved.
    if (!ok || !body.is_object()) return json_error("Requisição inválida: envie um objeto JSON.", 400);
    // Each field has three states: left untouched when its key was not sent, an empty optional to
    // clear it, or a value to write. Keep the first two apart, or saving the owner alone would
    // wipe the deal value.
    db::DealFields f;
    if (auto it = body.find("deal_value"); it != body.end()) {
      if (it->is_null() || (it->is_string() && core::trim(it->get<std::string>()).empty())) {
        f.deal_cents = std::optional<long long>{};
      } else if (it->is_string()) {
        // The parser's own error text goes to the user as it is.
        auto v = db::parse_deal_value(it->get<std::string>());
        if (!v) return json_error(v.error(), 400);
        f.deal_cents = v.value();
      } else {
        // Only texts are parsed, so a JSON number such as 1234.56 is refused here.
        return json_error("Valor inválido: digite no formato 1.234,56.", 400);
      }
    }
    if (auto it = body.find("owner_id"); it != body.end()) {
      if (it->is_null()) f.owner_id = std::optional<long long>{};
      else if (it->is_number_integer() && it->get<long long>() > 0) f.owner_id = it->get<long long>();
      else return json_error("Responsável inválido.", 400);
    }
    // Both fields have been read by now and go in one call, so a malformed owner_id leaves a good
    // deal_value unwritten too.
    switch (db::set_deal_fields(pid, req.path_id("lid"), f)) {
      case db::FieldsSaved::not_found: return json_error(k_lead_missing, 404);
      case db::FieldsSaved::bad_owner: return json_error("Esse usuário não faz parte da equipe deste projeto.", 400);
      case db::FieldsSaved::saved: break;
    }
    return json_response(json{{"ok", true}, {"lead", card_of(pid, req.path_id("lid"))}});
  }, k_refusal);

  web::project_route("GET", "/projects/{pid}/leads/{lid}/notes", Gate::login, [](Request& req, long long pid, const json&) {
    auto list = db::notes(pid, req.path_id("lid"));
    // No list means no such lead; a lead without notes gives an empty list and a 200.
    if (!list) return json_error(k_lead_missing, 404);
    json out = json::array();
    for (const auto& n : *list) out.push_back(note_json(n));
    return json_response(json{{"notes", out}});
  }, k_refusal);

  web::project_route("POST", "/projects/{pid}/leads/{lid}/notes", Gate::login, [](Request& req, long long pid, const json&) {
    const json body = web::body_json(req);
    const std::string text = core::trim(core::text_field(body, "body"));
    if (text.empty()) return json_error("Escreva a nota antes de salvar.", 400);
    // The limit counts characters, not bytes: "ção" is 3 characters in 5 bytes. If cutting to the
    // limit makes the text shorter, it was too long, and it is refused rather than saved cut.
    if (core::utf8_truncate(text, db::k_max_note_chars).size() < text.size())
      return json_error(fmt::format("A nota pode ter no máximo {} caracteres.", db::k_max_note_chars), 400);
    const long long uid = req.session->get_int("user_id");
    // A session without a positive user id saves the note with no author id, but still with the
    // session's name.
    auto note = db::add_note(pid, req.path_id("lid"), uid > 0 ? std::optional<long long>(uid) : std::nullopt,
                             req.session->get_str("name"), text);
    if (!note) return json_error(k_lead_missing, 404);
    return json_response(json{{"ok", true}, {"note", note_json(*note)}}, 201);
  }, k_refusal);

  web::project_route("POST", "/projects/{pid}/leads/{lid}/move", Gate::login, [](Request& req, long long pid, const json&) {
    bool ok = true;
    json body = web::body_json(req, &ok);
    // An empty body means "no stage given"; text that is not a JSON object is refused
    // rather than read as a move to the first stage.
    if (!ok && !core::trim(req.body).empty()) return json_error("Requisição inválida: envie um objeto JSON.", 400);
    // Used when the body is empty or has no "stage" key; a stage that is present but not a text is
    // refused.
    std::string stage = "novo";
    if (body.contains("stage")) {
      if (!body["stage"].is_string()) return json_error("Etapa inválida.", 400);
      stage = body["stage"].get<std::string>();
    }
    const long long lid = req.path_id("lid");
    // "Desfazer" names the change it takes back; one that can no longer be taken back (the
    // lead moved again meanwhile) becomes an ordinary move to the stage given.
    if (auto it = body.find("undo"); it != body.end() && !it->is_null()) {
      if (!it->is_number_integer()) return json_error("Movimento inválido.", 400);
      // A successful undo ends here and returns no event_id. A failed one falls through, so the
      // caller should send "stage" along with "undo", or the lead goes to "novo".
      if (db::undo_move(pid, lid, it->get<long long>())) return json_response(json{{"ok", true}, {"undone", true}});
    }
    // Why a deal was lost, when the user said: it is the change's reason, which the
    // dashboard's loss chart reads; otherwise the reason names who moved the card.
    std::string reason = "crm_move_by=" + req.session->get_str("name");
    if (auto it = body.find("loss_reason"); it != body.end() && !it->is_null()) {
      if (!it->is_string()) return json_error("Motivo inválido.", 400);
      // The text is cut first and trimmed after, so a cut that lands on a space leaves none at the
      // end. A reason sent with a stage other than "perdido" is ignored, though it must still be a
      // text.
      const std::string why = core::trim(core::utf8_truncate(it->get<std::string>(), db::k_max_loss_reason_chars));
      if (stage == "perdido" && !why.empty()) reason = why;
    }
    const auto event = db::move_lead(pid, lid, stage, reason);
    if (!event) return json_error(k_lead_missing, 404);
    // The id names the change just made; it is the number "undo" takes back.
    return json_response(json{{"ok", true}, {"event_id", *event}});
  }, k_refusal);

  web::project_route("POST", "/projects/{pid}/leads/{lid}/edit", Gate::login, [](Request& req, long long pid, const json&) {
    json body = web::body_json(req);
    const db::LeadEdit edit{core::text_field(body, "name"), core::text_field(body, "phone"), core::text_field(body, "source")};
    switch (db::edit_lead(pid, req.path_id("lid"), edit, lead_reach())) {
      case db::Edited::nothing_given: return json_error("Nome ou telefone obrigatório", 400);
      case db::Edited::invalid_phone: return json_error("Telefone inválido.", 400);
      case db::Edited::not_found: return json_error(k_lead_missing, 404);
      // A number held by another lead is a conflict here; unlike the add route, editing does not
      // bring that lead over.
      case db::Edited::phone_taken: return json_error(db::k_phone_taken, 409);
      case db::Edited::saved: break;
    }
    return json_response(json{{"ok", true}});
  }, k_refusal);

  web::project_route("POST", "/projects/{pid}/leads/{lid}/delete", Gate::login, [](Request& req, long long pid, const json&) {
    if (!db::delete_lead(pid, req.path_id("lid"))) return json_error(k_lead_missing, 404);
    return json_response(json{{"ok", true}});
  }, k_refusal);

  web::route("POST", "/projects/{pid}/import", Gate::admin, [](Request& req) -> Response {
    long long pid = req.path_id("pid");
    json proj;
    // Leads without a project belong to no company: on a server only its operator may
    // hand them to one.
    const bool may_adopt = may_adopt_unowned(viewer_of(req));
    // The tests run left to right, so project_access is asked only for a viewer who may adopt. All
    // three failures give the same notice, and `proj` is filled but not needed afterwards.
    if (pid < 0 || !may_adopt || !project_access(req, pid, proj)) {
      req.session->flash("error", "Sem acesso.");
      return Response::redirect("/dashboard");
    }
    const int n = db::adopt_leads_without_project(pid);
    req.session->flash("success", fmt::format("{} leads sem projeto atribuídos a este projeto.", n));
    return Response::redirect(fmt::format("/projects/{}", pid));
  });

  web::project_route("GET", "/projects/{pid}/report", Gate::login, [](Request&, long long pid, const json&) {
    const auto report = db::project_report(pid);
    json pipeline = json::object();
    // As a JSON object the pipeline is sorted by stage key, not by board order; the intents go out
    // as an array and keep the report's order.
    for (const auto& [stage, n] : report.pipeline) pipeline[stage] = n;
    json intents = json::array();
    for (const auto& i : report.intents) intents.push_back({{"intent", i.intent}, {"n", i.n}});
    return json_response(json{{"pipeline", pipeline}, {"intents", intents}});
  }, k_refusal);
}

}  // namespace crm_app
