// `tarnocam registry`: read camera installations and dumps in .reg form and write the hive back
// out, so that what a run leaves behind (or what an installation sets) can be looked at.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "host/installation.h"
#include "platform/registry.h"
#include "tools/command_registry.h"

namespace {

// Files are imported in the order given and the first failure stops the rest, reporting that
// file's name and error.
bool ImportAll(const std::vector<std::string>& files) {
    for (const auto& f : files) {
        platform::RegImportResult r = platform::RegImportFile(f);
        if (!r.ok) {
            std::fprintf(stderr, "%s: %s\n", f.c_str(), r.error.c_str());
            return false;
        }
    }
    return true;
}

// A write counts only once the flush and the close went through (a full disk shows there).
int Write(const std::string& text, const std::string& out) {
    // An empty path or "-" means the standard output, which is flushed but never closed.
    const bool toStdout = out.empty() || out == "-";
    std::FILE* f = toStdout ? stdout : std::fopen(out.c_str(), "wb");
    bool good = f != nullptr;
    if (good) good = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    // fclose runs even after a failed write so the file is always released, and its result is
    // combined with the earlier ones.
    if (f && !toStdout) good = std::fclose(f) == 0 && good;
    if (!good) {
        std::fprintf(stderr, "cannot write %s: %s\n", toStdout ? "the standard output" : out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

// One Options object serves both subcommands; only the chosen one's callback reads it.
struct Options {
    std::vector<std::string> files;
    std::string root;
    std::string out;
};

const tool::CommandRegistrar registrar([](CLI::App& app) {
    auto opts = std::make_shared<Options>();
    CLI::App* reg = app.add_subcommand("registry", "Import .reg files and export the registry");
    reg->require_subcommand(1);

    CLI::App* imp = reg->add_subcommand("import", "Import .reg files (all or nothing each) and print the result");
    imp->add_option("files", opts->files, "Files in .reg form")->required()->check(CLI::ExistingFile);
    imp->add_option("-o,--output", opts->out, "Write the export here instead of stdout");
    imp->callback([opts] {
        if (!ImportAll(opts->files)) std::exit(1);
        std::exit(Write(platform::RegExportText(), opts->out));
    });

    CLI::App* exp = reg->add_subcommand(
        "export", "Export the keys under ROOT as the last run left them (the hive under --systemroot), after importing the given files");
    exp->add_option("root", opts->root, "Key to export, e.g. HKEY_LOCAL_MACHINE\\SYSTEM (default: everything)");
    exp->add_option("-i,--import", opts->files, "Files in .reg form to import first")->check(CLI::ExistingFile);
    exp->add_option("-o,--output", opts->out, "Write the export here instead of stdout");
    exp->callback([opts] {
        // The stored hive is loaded before the given files are imported, so imports are applied on
        // top of what the last run left.
        if (!host::LoadHive()) {
            std::fprintf(stderr, "%s: not in .reg form\n", host::HivePath().c_str());
            std::exit(1);
        }
        if (!ImportAll(opts->files)) std::exit(1);
        // An empty root exports everything; a named root must exist, or nothing is written.
        if (!opts->root.empty() && !platform::RegKeyExists(opts->root)) {
            std::fprintf(stderr, "no key %s\n", opts->root.c_str());
            std::exit(1);
        }
        std::exit(Write(platform::RegExportText(opts->root), opts->out));
    });
});

}  // namespace
