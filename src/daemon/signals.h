// The process's signal handlers.
#pragma once

// Installs the handlers, which stay installed and let interrupted system
// calls resume. Each writes its line with Log::signalLine (never the log's
// mutex) and then acts: SIGABRT, SIGBUS and SIGSEGV end the process at once
// with status 128 + the signal number, SIGTERM with status 0; SIGHUP has the
// log file reopened and then the configuration reloaded by a helper thread;
// SIGPIPE only logs (at level 4). Call
// once, from the main thread; throws Exception when the helper thread cannot
// be started.
void installSignalHandlers();
