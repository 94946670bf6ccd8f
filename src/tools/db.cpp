// `brenvo db`: prepares the lead ledger's tables; `status` prints their counts.
#include <string>

#include "store/db.h"
#include "tools/tools.h"

namespace db {

int db_main(int argc, char** argv) {
  init();
  if (argc > 1 && std::string(argv[1]) == "status") status_report();
  return 0;
}

}  // namespace db
