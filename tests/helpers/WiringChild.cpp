// A child process for the tests of the engine's wiring check: wires the layers up to the one its
// first argument names (none, cloud, transfer, daemon or localrest), as a program that forgot part
// of the engine's wiring would, then takes one of the engine's start paths: "cli" runs the command
// line's "hash sha256" of an empty input (its exit code is the child's), "engine" makes the backup
// process (Dispatcher) and prints "CONSTRUCTED", or the refusal on standard error and exits 1.

#include "cli/Cli.h"
#include "cloud/Wiring.h"
#include "daemon/Dispatcher.h"
#include "daemon/Wiring.h"
#include "localrest/Wiring.h"
#include "transfer/Wiring.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qs_wiring_child none|cloud|transfer|daemon|localrest cli|engine" << std::endl;
        return 2;
    }
    const std::string layer = argv[1];
    const std::string start = argv[2];
    if (layer == "cloud") {
        qs::wireCloudLayer();
    } else if (layer == "transfer") {
        qs::wireTransferLayer();
    } else if (layer == "daemon") {
        qs::wireDaemonLayer();
    } else if (layer == "localrest") {
        qs::wireLocalRestLayer();
    }
    if (start == "cli") {
        if (!std::freopen("/dev/null", "r", stdin)) {
            return 3;
        }
        const char* command[] = {"qs_wiring_child", "cli", "hash", "sha256"};
        qs::CliArgs args;
        args.parse(4, command);
        return qs::runCliCommand(args);
    }
    try {
        qs::Dispatcher dispatcher(qs::localServerHooks());
        std::cout << "CONSTRUCTED" << std::endl;
    } catch (const std::logic_error& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 0;
}
