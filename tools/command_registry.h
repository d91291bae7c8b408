// Subcommands of the tarnocam tool register themselves here, one file per subcommand, so that
// adding a subcommand never touches main.cpp.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace tool {

struct GlobalOptions {
    int verbose = 0;           // -v: driver debug print to stderr
    std::string systemRoot = "./systemroot";
};

GlobalOptions& globals();

using Registration = std::function<void(CLI::App&)>;
std::vector<Registration>& registrations();

struct CommandRegistrar {
    explicit CommandRegistrar(Registration r) { registrations().push_back(std::move(r)); }
};

}  // namespace tool
