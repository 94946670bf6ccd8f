// The backup and restore command lines.
#pragma once

namespace backup {

// `brenvo backup [DESTINO]`: exit 0 with where the copy went and its size, 1 with the reason.
int backup_main(int argc, char** argv);
// `brenvo restore ARQUIVO`: exit 0 once the backup is in place, 1 with the reason.
int restore_main(int argc, char** argv);

}  // namespace backup
