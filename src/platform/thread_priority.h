// Background priority for threads whose work may take long and must never
// slow down the picture or the answers of the local server.
// One implementation per system: thread_priority_posix.cpp, thread_priority_win.cpp.
#pragma once

namespace kp::os {

// Lowers the calling thread's CPU and disk priority to the lowest the system
// grants without privileges (Linux: nice 19 and the idle I/O class; Windows:
// background mode). Best effort: a refusal leaves the priority as it was.
void lowerThreadPriority();

}  // namespace kp::os
