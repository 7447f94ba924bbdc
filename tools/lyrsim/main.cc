// The simulator's programs are one binary that acts by the name it was
// called under; the build installs each name as a link to it.
#include <cstring>

#include "tool.h"

namespace {

using lyrsim::Tool;

struct Program {
    const char* calledAs;  // basename of argv[0]
    const char* tool;      // the name faults and the call log use
    // argv0 is passed for the programs that need the path they were started by; the lambdas in the
    // table drop it for those that take only the arguments.
    int (*run)(Tool&, const std::vector<std::string>&, const char* argv0);
};

const Program kPrograms[] = {
    {"cdrecord-dummy", "cdrecord",
     [](Tool& t, const std::vector<std::string>& a, const char*) { return lyrsim::cdrecordMain(t, a); }},
    {"growisofs-dummy", "growisofs",
     [](Tool& t, const std::vector<std::string>& a, const char*) { return lyrsim::growisofsMain(t, a); }},
    {"dvd+rw-format-dummy", "dvd+rw-format",
     [](Tool& t, const std::vector<std::string>& a, const char*) { return lyrsim::dvdFormatMain(t, a); }},
    {"cdrdao-dummy", "cdrdao",
     [](Tool& t, const std::vector<std::string>& a, const char*) { return lyrsim::cdrdaoMain(t, a); }},
    {"Duveroror-dummy", "Duveroror", lyrsim::verifyMain},
    {"mkisofs-dummy", "mkisofs", lyrsim::mkisofsMain},
    {"mail", "mail",
     [](Tool& t, const std::vector<std::string>& a, const char*) { return lyrsim::mailMain(t, a); }},
    {"lyrsim", "lyrsim",
     [](Tool& t, const std::vector<std::string>& a, const char*) { return lyrsim::controlMain(t, a); }},
};

}  // namespace

int main(int argc, char** argv) {
    std::string called = lyrsim::baseName(argc > 0 ? argv[0] : "lyrsim");
    // With argc 0 there is no program name to skip, so both ends of the range are argv and the
    // list is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (const Program& program : kPrograms) {
        if (called != program.calledAs) continue;
        try {
            // The state is opened inside the try block, so a directory that cannot be used ends in
            // a message and status 2 as well.
            lyrsim::State state(lyrsim::State::defaultDir());
            // The call is logged before the program runs, so calls that fail are recorded too. The
            // line starts with the called name, such as cdrecord-dummy, while Tool gets cdrecord.
            // Control commands are left out.
            if (strcmp(program.tool, "lyrsim") != 0) state.logCall(called, args);
            Tool tool(program.tool, state);
            return program.run(tool, args, argv[0]);
        } catch (const lyrsim::Exit& exit) {
            // A tool can end from deep inside its calls by throwing Exit; its status is passed on
            // without a message.
            return exit.status;
        } catch (const std::exception& e) {
            lyrsim::warn(called + ": " + e.what());
            return 2;
        }
    }
    // Reached only when no table entry has the called name, since a match returns on every path.
    std::string names;
    for (const Program& program : kPrograms) names += std::string(" ") + program.calledAs;
    lyrsim::warn("lyrsim: called as " + called + "; the names of this program are:" + names);
    return 2;
}
