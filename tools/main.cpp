#include "tools/command_registry.h"

#include <cstdio>
#include <cstdlib>

#include "platform/debug.h"
#include "platform/files.h"
#include "platform/workitem.h"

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
    // Commands end with std::exit. The work a camera's removal queued (its rig is gone by then)
    // ends before the process's tables are torn down: this runs before their destructors.
    std::atexit([] { platform::DrainWorkQueues(); });
    CLI::App app{"tarnocam: USB 2.0 web camera driver stack running against a virtual camera"};
    app.require_subcommand(1);
    app.add_flag("-v,--verbose", tool::globals().verbose, "Print the driver's debug lines to stderr");
    auto* root = app.add_option("--systemroot", tool::globals().systemRoot,
                                "Host folder that stands for \\SystemRoot\\")
                     ->capture_default_str();
    // Runs after the options are parsed and before any subcommand acts on them.
    app.parse_complete_callback([root] {
        if (tool::globals().verbose > 0) {
            platform::SetDebugSink([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        }
        // The default folder is only made when the driver first writes a file there.
        if (root->count() > 0) platform::SetSystemRoot(tool::globals().systemRoot);
    });
    for (auto& r : tool::registrations()) r(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return 0;
}
