// The `extrair_leads` command line.
#pragma once
#include <string>

namespace extrair_leads {

// A group member's id as a phone: the digits before "@", "55" in front, and the ninth digit
// put back into a 12-digit mobile number.
std::string _normalizar_phone(const std::string& member_id);

// `brenvo extrair_leads …`: exit 0 done, 1 failed, 2 usage.
int extrair_leads_main(int argc, char** argv);

}  // namespace extrair_leads
