// Internal: the real session sources behind the WTS calls, with their
// locations as parameters so they can be read from prepared files.
#pragma once

#include <string>
#include <vector>

#include "test_hooks.h"

namespace compat {

// systemd-logind's state files: <runDir>/sessions/<id> and <runDir>/seats/seat0.
// Sessions come sorted by id; the console is marked by state WTSActive with onSeat0.
std::vector<SessionRecord> ReadLogindSessions(const std::string& runDir);

// USER_PROCESS entries of a utmp file, in file order. activeVt names the
// foreground virtual console ("tty2"), empty when unknown.
std::vector<SessionRecord> ReadUtmpSessions(const std::string& utmpFile, const std::string& activeVt);

// This machine's sessions: logind's when it runs, else the system's utmp.
std::vector<SessionRecord> ReadSystemSessions();

// The uid of a local account; false when there is none of that name.
bool UidOf(const std::string& user, unsigned& uid);

}  // namespace compat
