// What the in-process benchmarks share: a prepared database file, the desktop app serving
// on a free port, and the percentile of a sample.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "core/template.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"
#include "web/router.h"
#include "web/server.h"

namespace bench {

// Points the store at `file` and creates every table, as a start of the program does.
inline void prepare_store(const std::string& file) {
  store::set_db_path(file);
  db::init();
  crm_db::init();
  crm_app::_init_extra_columns();
}

// The desktop app on a database in `home`, serving the build's templates and static files;
// null when it cannot listen.
inline std::unique_ptr<web::Server> start_desktop_app(const ts::TempDir& home) {
  crm_app::Config cfg;
  cfg.secret = std::string(64, 's');
  cfg.local_mode = true;
  crm_app::set_config(cfg);
  crm_app::load_app();
  prepare_store(home.file("bench.db"));
  web::set_resource_dir(BRENVO_BUILD_DIR);
  core::tpl::set_dir(std::string(BRENVO_BUILD_DIR) + "/templates");
  web::ServeOptions o;
  return web::serve(o);
}

// The value below which the fraction `p` of the sample lies (nearest rank).
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace bench
