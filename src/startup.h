// Start-up sequence: `config` builds the running system in its fixed order,
// `mainloop` runs it and then accepts connections for ever.
#ifndef KORVANTEL_STARTUP_H
#define KORVANTEL_STARTUP_H

#include <string>

void mainloop();

// A start-up that cannot go on as asked: writes why (one line) to standard
// error, or in the background to the process that started the daemon,
// which prints it and exits with 1; then ends the process with status 1.
[[noreturn]] void startup_fail(const std::string &why);
// In the background: the descriptor the start-up reports to (the starting
// process waits on its other end until mainloop is ready or the start fails).
void startup_report_to(int fd);
// The starting process's side: waits for the report on fd and returns the
// exit status to end with (0 once the daemon is ready), having printed a
// failure to standard error.
int startup_wait(int fd);

// A resource limit for a person to read: "current: %ld  maximum: %ld", with
// "unlimited" in place of a value of -1.
std::string print_rlimit(long current, long maximum);

#endif
