// The group and single-number send tool: the operations the web application shares
// with the `disparo` command line.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace disparo {

// `text` with every `{{field}}` of the contact record filled: the record's fields,
// overlaid by those of its `custom_fields` (a JSON object in text; anything else counts
// as none). A field whose value is empty, zero, false or null fills nothing; a
// placeholder that names no field stays as written. The text is read once from left to
// right, so a filled value is never read again as a placeholder.
std::string _renderizar(const std::string& text, const nlohmann::json& record);

// The contact record of a number: the stored lead with this phone in either Brazilian
// spelling, or the number as `phone`, `name` and `first_name` with empty `custom_fields`.
// `lead_id` receives the lead's id when one was found. Store failures count as no lead.
nlohmann::json _registro(const std::string& number, long long* lead_id = nullptr);

// Sends `text`, placeholders filled for the number's contact, through the gateway's
// text send of the instance named by INSTANCE (default "morvi"), to the address the
// channel layer knows for the number (the number itself when the lookup finds
// nothing), waiting at most 15 seconds. On success a stored lead gets an outgoing touch
// with the campaign id. An opted-out lead is not written to. Answers whether the send
// succeeded; never throws.
bool x1(const std::string& number, const std::string& text, const std::optional<std::string>& campaign_id = {});

// The same send, answering why it did not leave (empty when it did): an opted-out contact
// (looked up in both Brazilian spellings) is never written to.
std::string x1_motivo(const std::string& number, const std::string& text,
                      const std::optional<std::string>& campaign_id = {});

// Sends `text` as it stands to the number's address (a group address unchanged), with
// `mentionEveryOne` for a group broadcast; answers why it did not leave, empty when it did.
std::string enviar(const std::string& number, const std::string& text, bool mention_all = false);

// The instance the tools act for: INSTANCE, or "morvi" when unset.
std::string instancia();

// The groups of the tools' instance as the gateway lists them (id, subject, size, …):
// the answer when it is a list, else its `data`. A failed call gives an empty list.
nlohmann::json listar_grupos();
// The participants of the group (its address): the answer when it is a list, else its
// `data.participants`. A failed call gives an empty list.
nlohmann::json participantes_grupo(const std::string& group_jid);

}  // namespace disparo
