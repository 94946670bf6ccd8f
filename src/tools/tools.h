// The command-line tools' entry points, each in a file of its own under tools/ and one row
// of main.cpp's table. argv[0] is the subcommand's name; each answers the exit status.
// The start-up (app::boot with Kind::tool) has run: the working folder's .env is read
// and the configuration set; each tool prepares the tables it works on.
#pragma once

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
