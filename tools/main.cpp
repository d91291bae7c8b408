#include "tools/command_registry.h"

#include <cstdio>

namespace tool {

GlobalOptions& globals() {
    static GlobalOptions g;
    return g;
}

std::vector<Registration>& registrations() {
    static std::vector<Registration> r;
    return r;
}

}  // namespace tool

int main(int argc, char** argv) {
    CLI::App app{"tarnocam: USB 2.0 web camera driver stack running against a virtual camera"};
    app.require_subcommand(1);
    app.add_flag("-v,--verbose", tool::globals().verbose, "Print the driver's debug lines to stderr");
    app.add_option("--systemroot", tool::globals().systemRoot,
                   "Host folder that stands for \\SystemRoot\\")
        ->capture_default_str();
    for (auto& r : tool::registrations()) r(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return 0;
}
