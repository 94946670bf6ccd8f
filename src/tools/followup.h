// The `followup` command line and its cadences.
#pragma once
#include <string>
#include <vector>

namespace followup {

struct Toque {
  int dia = 0;        // days after the scheduling
  std::string texto;  // with {{field}} placeholders
};
struct Cadencia {
  std::string key;
  std::string descricao;
  std::vector<Toque> toques;
};

// The four cadences, in the order they are always listed.
const std::vector<Cadencia>& CADENCIAS();

// `brenvo followup …`: exit 0 done, 1 failed, 2 usage.
int followup_main(int argc, char** argv);

}  // namespace followup
