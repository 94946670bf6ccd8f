// The command-line tools' entry points, each in a file of its own under tools/ and one row
// of main.cpp's table. argv[0] is the subcommand's name; each answers the exit status.
// The start-up (app::boot with Kind::tool) has run: the working folder's .env is read
// and the configuration set; each tool prepares the tables it works on.
#pragma once
#include <string>

namespace crm_db {
// `brenvo crm_db ARGS…`: 0, 1 when a creation failed, 2 for a wrong form (usage printed)
// or a company id that is not a whole number.
int crm_db_main(int argc, char** argv);
}  // namespace crm_db

namespace db {
// `brenvo db [status]` .
int db_main(int argc, char** argv);
}  // namespace db

namespace crm_agent {
// `brenvo crm_agent testar AGENT_ID [pergunta]`.
int crm_agent_main(int argc, char** argv);
}  // namespace crm_agent

namespace pipeline {
// `brenvo pipeline [kanban|forecast|funil|audit|mover] …`: 0, 1 failed, 2 usage.
int pipeline_main(int argc, char** argv);
}  // namespace pipeline

namespace relatorio {
// The report's Markdown over the last `dias` days, its lines joined by line breaks.
std::string gerar(int dias, double ticket_medio);
// `brenvo relatorio [semana] [salvar]`.
int relatorio_main(int argc, char** argv);
}  // namespace relatorio

namespace health_check {
// `brenvo health_check [--json]`: 1 when a red line shows.
int health_check_main(int argc, char** argv);
}  // namespace health_check

namespace qualificar {
// The points of an answer to question 1, 2 or 3, by keyword found anywhere in it.
int _pontuar_resposta(int question, const std::string& answer);
// `brenvo qualificar iniciar|resposta|score LEAD_ID …`.
int qualificar_main(int argc, char** argv);
}  // namespace qualificar

namespace intent {
// The intent of a received text: the first of the fixed rules that matches, else pergunta.
std::string classificar(const std::string& text);
// The same, every pattern run in turn (no needle pass): what `classificar` must always agree with.
std::string classificar_cada_padrao(const std::string& text);
// The action's description for an intent ("—" for none).
std::string descricao(const std::string& intent);
// Classifies every inbox row not yet handled and applies its action, each row once.
int processar_pendentes();
// `brenvo intent TEXTO…` or `brenvo intent --batch`.
int intent_main(int argc, char** argv);
}  // namespace intent
