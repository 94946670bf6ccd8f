// `brenvo gateway-demo`: runs the demo gateway on 127.0.0.1 until Ctrl-C.
#pragma once

namespace gateway_demo {

// argv[0] is the subcommand's name. Answers 0 after Ctrl-C, 1 when the port cannot be
// bound, 2 for bad arguments.
int gateway_demo_main(int argc, char** argv);

}  // namespace gateway_demo
