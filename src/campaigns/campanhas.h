// The campaign engine: day-spread mass sends that resume after a restart.
#pragma once

namespace campanhas {

// Adds the scheduling and media columns of blast_campaigns, all in one transaction.
// Columns already present are left alone, so it runs on every start.
void migrar();

}  // namespace campanhas
