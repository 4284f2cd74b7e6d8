// The look at the cached videos' contents that follows each start: every
// file of the playlist is read once, in the background and at low priority,
// and its digest compared with the one recorded when it arrived.
#pragma once

#include <stop_token>

namespace kp {

struct App;

// Reads each file of the playlist once and compares it with its record. A
// file that differs is logged ("повреждён в кэше: %s (содержимое изменилось)
// — скачаю заново"), taken out of the playlist, removed and marked damaged,
// and the sync loop is woken to fetch it again. A file whose record has no
// digest yet (it came before digests were kept) gets the digest it has now.
// Lowers the calling thread's priority; returns early when the token trips.
void verifyCache(std::stop_token stop, App& app);

}  // namespace kp
