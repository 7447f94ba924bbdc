// rtboost PID RR PRIORITY: gives process PID the real-time round-robin
// scheduling policy (SCHED_RR) with PRIORITY.
// Exit status 0 when the kernel accepted it; 1 when it refused (the reason
// goes to standard error); 2 for bad arguments (with the usage text).

#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

const char kUsage[] = "usage: rtboost PID RR PRIORITY\n";

struct Request {
    pid_t pid = 0;
    int priority = 0;
};

// A decimal number that is the whole of `text` and lies in [low, high].
std::optional<long> number(const char* text, long low, long high) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

int badArgument(const std::string& what) {
    std::fprintf(stderr, "rtboost: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// Fills `request` from the arguments; returns 0, or the exit status after
// telling what is wrong.
int parse(int argc, char** argv, Request& request) {
    if (argc != 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::optional<long> pid = number(argv[1], 1, INT_MAX);
    if (!pid) return badArgument(std::string("bad process id: ") + argv[1]);
    if (std::strcmp(argv[2], "RR") != 0) {
        return badArgument(std::string("the policy must be RR, not ") + argv[2]);
    }
    int low = sched_get_priority_min(SCHED_RR);
    int high = sched_get_priority_max(SCHED_RR);
    std::optional<long> priority = number(argv[3], low, high);
    if (!priority) {
        return badArgument("the priority must be a number from " + std::to_string(low) + " to " +
                           std::to_string(high) + ": " + argv[3]);
    }
    request.pid = static_cast<pid_t>(*pid);
    request.priority = static_cast<int>(*priority);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Request request;
    if (int status = parse(argc, argv, request)) return status;
    sched_param param{};
    param.sched_priority = request.priority;
    if (sched_setscheduler(request.pid, SCHED_RR, &param) != 0) {
        std::fprintf(stderr, "rtboost: cannot set SCHED_RR with priority %d for process %d: %s\n",
                     request.priority, static_cast<int>(request.pid), std::strerror(errno));
        return 1;
    }
    return 0;
}
