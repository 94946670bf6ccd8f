// The program's version, compared with the published one and reported by telemetry.
#pragma once

namespace versao {
inline constexpr const char* VERSAO = "1.1.0";
}
