// Runs the tarnocam tool as a user would and collects what it prints.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace testsupport {

struct ToolRun {
    int exitCode = -1;   // -1 when the tool did not exit normally
    std::string output;  // stdout and stderr together
};

inline ToolRun RunTool(const std::string& args) {
    ToolRun r;
    FILE* p = popen((std::string(TARNOCAM_TOOL) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.output += buf;
    const int status = pclose(p);
    if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

}  // namespace testsupport
